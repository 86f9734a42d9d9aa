// Comparing an env file or a second environment with stored values (env diff), and listing
// the signed change history (env history, also var history).
#include <algorithm>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/access_output.h"
#include "app/helpers.h"
#include "app/json_output.h"
#include "app/output.h"
#include "app/runner.h"
#include "base/streams.h"
#include "base/text.h"
#include "cli/flags.h"
#include "dotenv/dotenv.h"
#include "prompt/session.h"
#include "store/repository.h"

namespace quillsafe::app {

namespace {

// The source label is the source environment, else the file, else "source"; the target label is
// the target environment, else the environment, else "target". With only file and environment set,
// the header reads like ".env -> production".
void printDiff(Output& out, const domain::EnvDiff& diff) {
  const std::string source = !diff.sourceEnvironment.empty() ? diff.sourceEnvironment
                             : !diff.file.empty()            ? diff.file
                                                             : "source";
  const std::string target = !diff.targetEnvironment.empty() ? diff.targetEnvironment
                             : !diff.environment.empty()     ? diff.environment
                                                             : "target";
  out << warn("Diff:") << ' ' << accent(terminalSafeText(source)) << " -> "
      << accent(terminalSafeText(target)) << '\n';
  // An absent list is replaced by this empty vector, so it prints no lines.
  const std::vector<domain::DiffEntry> none;
  for (const domain::DiffEntry& entry : diff.added.value_or(none)) {
    out << success("+ " + terminalSafeText(entry.key));
    // A value follows the key only when it is non-empty, so entries without values print the key
    // alone.
    if (!entry.localValue.empty()) out << '=' << dotenv::FormatValue(entry.localValue);
    out << '\n';
  }
  for (const domain::DiffEntry& entry : diff.changed.value_or(none)) {
    out << warn("~ " + terminalSafeText(entry.key));
    // A changed entry shows the local value, then an arrow and the stored value; the stored value
    // is printed only after a non-empty local one.
    if (!entry.localValue.empty()) {
      out << '=' << dotenv::FormatValue(entry.localValue);
      if (!entry.storedValue.empty()) out << " -> " << dotenv::FormatValue(entry.storedValue);
    }
    out << '\n';
  }
  for (const domain::DiffEntry& entry : diff.removed.value_or(none)) {
    out << danger("- " + terminalSafeText(entry.key));
    if (!entry.storedValue.empty()) out << '=' << dotenv::FormatValue(entry.storedValue);
    out << '\n';
  }
  // The counts come from the diff's summary, not from the lengths of the lists above.
  out << warn("Summary:")
      << fmt::format(" {} added, {} changed, {} removed, {} unchanged.", diff.summary.added,
                     diff.summary.changed, diff.summary.removed, diff.summary.unchanged)
      << '\n';
}

// historyDeviceCell names the device that signed an event: "unsigned" without a signature,
// else the signer's short id, with its name when the project knows the device.
std::string historyDeviceCell(const domain::Event& event,
                              const std::map<std::string, std::string>& names) {
  // A missing signature decides the cell before any device id is looked at.
  if (event.clientSig.empty()) return "unsigned";
  // deviceId is preferred and actorDeviceId used only when deviceId is empty; a blank result gives
  // "-".
  const std::string id(TrimSpace(event.deviceId.empty() ? event.actorDeviceId : event.deviceId));
  if (id.empty()) return "-";
  const std::string shortId = accessShortID(terminalSafeText(id), false);
  // The name lookup uses the trimmed id, and a name that is blank after trimming is ignored,
  // leaving the short id alone; otherwise the cell reads "name (short id)".
  if (auto it = names.find(id); it != names.end() && !TrimSpace(it->second).empty()) {
    return fmt::format("{} ({})", it->second, shortId);
  }
  return shortId;
}

std::string dashIfBlank(std::string_view text) {
  // Text is made terminal-safe first, so text that is blank only after cleaning also becomes "-".
  const std::string cleaned = terminalSafeText(text);
  if (TrimSpace(cleaned).empty()) return "-";
  return cleaned;
}

void printHistory(Output& out, const std::vector<domain::Event>& events,
                  const std::map<std::string, std::string>& names) {
  struct Row {
    std::string when, action, environment, key, device;
  };
  std::vector<Row> rows;
  rows.reserve(events.size());
  // Starting widths are the header lengths: When 4, Action 6, Environment 11, Key 3, Device 6;
  // each grows to its longest cell in bytes.
  std::size_t w0 = 4, w1 = 6, w2 = 11, w3 = 3, w4 = 6;
  for (const domain::Event& event : events) {
    Row row{terminalSafeText(historyTimeDisplay(event.occurredAt)), dashIfBlank(event.action),
            dashIfBlank(event.environment), dashIfBlank(event.key),
            historyDeviceCell(event, names)};
    w0 = std::max(w0, row.when.size());
    w1 = std::max(w1, row.action.size());
    w2 = std::max(w2, row.environment.size());
    w3 = std::max(w3, row.key.size());
    w4 = std::max(w4, row.device.size());
    rows.push_back(std::move(row));
  }
  // The header and the dashed rule below use the same widths; the last header column is not
  // padded.
  out << warn(fmt::format("{:<{}}  {:<{}}  {:<{}}  {:<{}}  {}", "When", w0, "Action", w1,
                          "Environment", w2, "Key", w3, "Device"))
      << '\n';
  out << fmt::format("{}  {}  {}  {}  {}", std::string(w0, '-'), std::string(w1, '-'),
                     std::string(w2, '-'), std::string(w3, '-'), std::string(w4, '-'))
      << '\n';
  for (const Row& row : rows) {
    // The when and key columns are padded by fmt; action, environment and device go through
    // coloredCell with their widths instead of fmt padding.
    out << fmt::format("{:<{}}  {}  {}  {:<{}}  {}", row.when, w0,
                       coloredCell(row.action, w1, accessNameColor),
                       coloredCell(row.environment, w2, accessNameColor), row.key, w3,
                       coloredCell(row.device, w4, accessNameColor))
        << '\n';
  }
}

}  // namespace

Error Runner::runEnvDiff(const Args& args) {
  cli::FlagSet flags("env diff", errOut_);
  std::string envName, from, to, file, local;
  cli::Strings only;
  bool showValues = false;
  bool json = false;
  flags.String(&envName, "env", "", "Environment name");
  flags.String(&from, "from", "", "Source environment name");
  flags.String(&to, "to", "", "Target environment name");
  flags.String(&file, "file", "", "Local .env path");
  flags.String(&local, "local", "", "Alias for --file");
  flags.Var(&only, "only", "Only diff these keys");
  flags.Bool(&showValues, "show-values", false, "Print plaintext values in diff output");
  flags.Bool(&json, "json", false, "Print diff result as JSON");
  Result<Args> rest = cli::Parse(flags, args, {"show-values", "json"});
  if (!rest) return rest.Err();
  // Presence of the flags in the raw arguments decides the kind of diff, not whether their values
  // are empty.
  const bool environmentFlags = hasFlag(args, "from") || hasFlag(args, "to");
  const bool fileFlags = hasFlag(args, "env") || hasFlag(args, "file") || hasFlag(args, "local");

  Result<store::Repository> repo = store::Open("");
  if (!repo) return repo.Err();
  // Mixing --from/--to with --env/--file/--local is an error, checked only after the store has
  // opened.
  if (environmentFlags && fileFlags) {
    return Errorf(
        "pass either --from/--to for environment diff or --env/--file for file diff, not both");
  }
  // The prompt between the two kinds appears only with no flags, an interactive session and more
  // than one environment; otherwise it stays a file diff.
  std::string mode = "file";
  if (environmentFlags) {
    mode = "environment";
  } else if (!fileFlags && Interactive() && repo->Environments().size() > 1) {
    const std::vector<prompt::SelectOption> options = {
        {"two environments", "environment", "Compare stored values between environments"},
        {"env file", "file", "Compare a local env file to stored values"},
    };
    Result<std::string> chosen = prompts().SelectOptions("Compare", options, 0);
    if (!chosen) return chosen.Err();
    mode = *chosen;
  }

  // Starts as an error so the variable exists before the branches; both branches below assign it.
  Result<domain::EnvDiff> diff = Errorf("diff was not computed");
  if (mode == "environment") {
    Result<std::string> source =
        selectEnvironmentWithLabel(from, "Select source environment", "from", *repo);
    if (!source) return source.Err();
    Result<std::string> target =
        selectEnvironmentExcept(to, *source, "Select target environment", "to", *repo);
    if (!target) return target.Err();
    // The equality check applies however the two names were obtained.
    if (*source == *target) {
      return Errorf("target environment must be different from source environment");
    }
    diff = repo->DiffEnvironments(*source, *target, only.Values, showValues);
  } else {
    Result<std::string> environment =
        selectEnvironmentWithLabel(envName, "Select an environment", "env", *repo);
    if (!environment) return environment.Err();
    // --file wins over --local when both are given; with both empty an empty path is passed to
    // Diff.
    diff = repo->Diff(*environment, file.empty() ? local : file, only.Values, showValues);
  }
  if (!diff) return diff.Err();
  if (json) return printJSON(out_, toOrderedJSON(domain::ToJSON(*diff)));
  printDiff(out_, *diff);
  return {};
}

Error Runner::runEnvHistory(const Args& args) {
  cli::FlagSet flags("env history", errOut_);
  std::string envName, key, action, limitText;
  bool json = false;
  flags.String(&envName, "env", "", "Environment name");
  flags.String(&key, "key", "", "Only show events for one variable");
  flags.String(&action, "action", "", "Only show one event action");
  flags.String(&limitText, "limit", "50", "Limit the number of events shown");
  flags.Bool(&json, "json", false, "Print history as JSON");
  Result<Args> rest = cli::Parse(flags, args, {"json"});
  if (!rest) return rest.Err();

  Result<store::Repository> repo = store::Open("");
  if (!repo) return repo.Err();
  // The limit text is parsed with 50 given as the fallback value.
  const int limit = parsePositiveInt(limitText, 50);
  Result<std::vector<domain::Event>> events = repo->History(envName, key, action, limit);
  if (!events) return events.Err();
  // JSON output is printed before the device list is read, so it carries raw events without device
  // names.
  if (json) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const domain::Event& event : *events)
      list.push_back(toOrderedJSON(domain::ToJSON(event)));
    return printJSON(out_, list);
  }
  Result<std::vector<domain::DeviceRecord>> devices = repo->Devices();
  if (!devices) return devices.Err();
  // Device ids map to display names for historyDeviceCell.
  std::map<std::string, std::string> names;
  for (const domain::DeviceRecord& device : *devices)
    names[device.id] = statusDeviceName(device);
  // The device list is read even when there are no events to show.
  if (events->empty()) {
    out_ << warn("No history events found.") << '\n';
    return {};
  }
  printHistory(out_, *events, names);
  return {};
}

}  // namespace quillsafe::app
