// The hygiene group: the report, rotating an environment key, the variable rotation rules of
// the hygiene policy file and signed suppressions of hygiene findings.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/helpers.h"
#include "app/hygiene_report.h"
#include "app/json_output.h"
#include "app/output.h"
#include "app/runner.h"
#include "app/write_lock.h"
#include "base/quote.h"
#include "base/streams.h"
#include "base/text.h"
#include "cli/flags.h"
#include "dotenv/dotenv.h"
#include "hygiene/policy.h"
#include "review/suppression_labels.h"
#include "store/repository.h"

namespace quillsafe::app {

namespace {

// Relative policy path, used only as the "file" value in the mutation JSON; the set and remove
// commands write through hygiene::PolicyPath(repo.Root) instead.
constexpr std::string_view kPolicyFile = ".quillsafe/hygiene.yaml";
// These two words are the "scope" values in the rule JSON and also the option values of the scope
// menu in runHygieneRotationSet, which compares the answer with kEnvironmentScope.
constexpr std::string_view kProjectScope = "project";
constexpr std::string_view kEnvironmentScope = "environment";

// One rule as listed and printed.
struct RotationRuleEntry {
  std::string scope;
  std::string environment;
  std::string key;
  std::int64_t days = 0;
};

// ordered_json keeps the fields in insertion order. A project rule for KEY with 90 days gives
// {"scope":"project","key":"KEY","rotationAfterDays":90}, and an environment rule adds
// "environment" between scope and key.
nlohmann::ordered_json ruleJSON(const RotationRuleEntry& rule) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["scope"] = rule.scope;
  if (!rule.environment.empty()) o["environment"] = rule.environment;
  o["key"] = rule.key;
  o["rotationAfterDays"] = rule.days;
  return o;
}

// Both set and remove print this shape, so a script reads the same fields whichever change was
// made.
nlohmann::ordered_json mutationJSON(const RotationRuleEntry& rule) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["file"] = kPolicyFile;
  o["rule"] = ruleJSON(rule);
  return o;
}

// 1 gives "1 day" and 90 gives "90 days"; every other value, 0 included, takes the plural.
std::string daysText(std::int64_t days) {
  return days == 1 ? "1 day" : fmt::format("{} days", days);
}

// The subject names the environment, or the word "project" for a project rule: "project
// STRIPE_SECRET_KEY" or "production STRIPE_SECRET_KEY". Callers pass it through terminalSafeText
// before printing.
std::string ruleSubject(const RotationRuleEntry& rule) {
  return (rule.environment.empty() ? std::string(kProjectScope) : rule.environment) + " " +
         rule.key;
}

// hygieneRotationRuleEntries lists the rules in force: the project's by key, then each
// environment's by name and key.
std::vector<RotationRuleEntry> hygieneRotationRuleEntries(const hygiene::RotationPolicy& policy) {
  // A rule whose RotationAfterDays is zero or negative is left out, so it is neither listed nor
  // offered in the removal menu.
  std::vector<RotationRuleEntry> entries;
  for (const auto& [key, rule] : policy.Keys) {
    if (rule.RotationAfterDays > 0) {
      entries.push_back({std::string(kProjectScope), "", key, rule.RotationAfterDays});
    }
  }
  for (const auto& [environment, rules] : policy.Environments) {
    for (const auto& [key, rule] : rules.Keys) {
      if (rule.RotationAfterDays > 0) {
        entries.push_back(
            {std::string(kEnvironmentScope), environment, key, rule.RotationAfterDays});
      }
    }
  }
  return entries;
}

// parseRotationDays reads a whole number of days greater than zero.
Result<std::int64_t> parseRotationDays(std::string_view text) {
  // std::from_chars takes no leading '+', so one is skipped by hand; "+90" reads as 90. Trailing
  // text such as "90d" leaves end short of the input and fails. An out-of-range number sets ec and
  // fails in the same way. "0" and "-5" parse but are turned down by the second check.
  const std::string_view t = TrimSpace(text);
  std::int64_t days = 0;
  const char* begin = t.data();
  if (!t.empty() && t.front() == '+') ++begin;
  const auto [end, ec] = std::from_chars(begin, t.data() + t.size(), days);
  if (t.empty() || ec != std::errc() || end != t.data() + t.size()) {
    return Errorf("rotation interval must be a whole number of days");
  }
  if (days <= 0) return Errorf("rotation interval must be greater than zero days");
  return days;
}

// The lookup uses the exact name, so callers trim first. A std::string is built from the view to
// search the manifest's environment map.
bool hasEnvironment(const store::Repository& repo, std::string_view name) {
  return repo.Manifest.environments.contains(std::string(name));
}

// The policy file and the project it belongs to, opened without an identity.
struct OpenedPolicy {
  store::Repository repo;
  hygiene::RotationPolicy policy;
};

// The project is opened without an identity and without the write lock. The policy is loaded from
// the project root, and either failure is passed back unchanged.
Result<OpenedPolicy> openHygienePolicy() {
  Result<store::Repository> repo = store::OpenProject("");
  if (!repo) return repo.Err();
  Result<hygiene::RotationPolicy> policy = hygiene::LoadPolicy(repo->Root);
  if (!policy) return policy.Err();
  return OpenedPolicy{std::move(*repo), std::move(*policy)};
}

// Gives "production KEY" when both fields are set, only the environment or only the key when one
// is set, and "project" when neither is.
std::string findingSuppressionSubject(const HygieneFinding& f) {
  if (!f.environment.empty() && !f.key.empty()) return f.environment + " " + f.key;
  if (!f.environment.empty()) return f.environment;
  if (!f.key.empty()) return f.key;
  return std::string(kProjectScope);
}

// The finding has only a path, so line and column are passed as 0.
std::string hygieneFindingSuppressionDescription(const HygieneFinding& f) {
  return review::suppressionPromptDescription(
      {findingSuppressionSubject(f), review::suppressionPromptLocation(f.path, 0, 0), f.message});
}

}  // namespace

// Names are trimmed, blanks dropped, and duplicates merged by the std::set, which also sorts them.
// For {" prod", "dev", "prod", ""} this gives {"dev", "prod"}. The first unknown name in sorted
// order fails the whole call.
Result<std::vector<std::string>> resolveSelectedEnvironments(const std::vector<std::string>& given,
                                                             const store::Repository& repo) {
  std::set<std::string> names;
  for (const std::string& raw : given) {
    const std::string name(TrimSpace(raw));
    if (!name.empty()) names.insert(name);
  }
  for (const std::string& name : names) {
    if (!hasEnvironment(repo, name)) return Errorf("environment {} was not found", Quote(name));
  }
  return std::vector<std::string>(names.begin(), names.end());
}

// A given list wins, even one made only of blank names, which yields an empty list and no
// fallback. Without one, the manifest's audit environments that still exist are used, sorted, and
// stale names are skipped silently. When none remain, every environment is used, sorted by name.
Result<std::vector<std::string>> resolveHygieneEnvironments(const std::vector<std::string>& given,
                                                            const store::Repository& repo) {
  if (!given.empty()) return resolveSelectedEnvironments(given, repo);
  std::set<std::string> audit;
  for (const std::string& name : repo.Manifest.auditEnvs) {
    if (hasEnvironment(repo, name)) audit.insert(name);
  }
  if (!audit.empty()) return std::vector<std::string>(audit.begin(), audit.end());
  std::vector<std::string> all;
  for (const domain::Environment& env : repo.Environments())
    all.push_back(env.name);
  std::sort(all.begin(), all.end());
  return all;
}

// With no arguments, a non-interactive run prints the report with default flags and an interactive
// run shows the menu. A help word prints the group help. A subcommand name runs its handler with
// the remaining words.
Error Runner::runHygiene(const Args& args) {
  // Each row pairs a name and its menu text with the member function that runs it. The same table
  // drives the menu, the help text and the dispatch loop below.
  static constexpr CommandRow kHygieneCommands[] = {
      {"report", "Report rotation, stale, and optional unused-variable hygiene",
       &Runner::runHygieneReport},
      {"rotation", "Manage variable rotation hygiene rules", &Runner::runHygieneRotation},
      {"suppress", "Create a signed hygiene finding suppression", &Runner::runHygieneSuppress},
      {"rotate", "Rotate an environment encryption key", &Runner::runHygieneRotate},
  };
  const CommandGroup group{"hygiene", "Select a hygiene command",
                           "Usage: quillsafe hygiene [report|rotation|suppress|rotate] [options]",
                           kHygieneCommands};
  if (args.empty()) {
    if (!Interactive()) return runHygieneReport({});
    return runGroup(group, args);
  }
  if (isHelpWord(args[0])) {
    printGroupHelp(group);
    return {};
  }
  for (const CommandRow& row : kHygieneCommands) {
    if (row.Name == args[0]) return (this->*row.Run)(Args(args.begin() + 1, args.end()));
  }
  // Any other first word is a flag of the report (`hygiene --json`).
  return runHygieneReport(args);
}

// Both thresholds are parsed before the store is opened, so a bad duration fails without touching
// the project. The --stale-after default "0" parses to zero, which the help text describes as
// disabled. The --rotation-after default "180d" becomes 180 days.
Error Runner::runHygieneReport(const Args& args) {
  cli::FlagSet flags("hygiene report", errOut_);
  std::string staleAfter;
  std::string rotationAfter;
  bool unused = false;
  bool includeSuppressed = false;
  bool json = false;
  bool sarif = false;
  cli::Strings envs;
  flags.String(&staleAfter, "stale-after", "0",
               "Legacy variable age threshold, such as 90d; disabled by default");
  flags.String(&rotationAfter, "rotation-after", "180d",
               "Environment key rotation threshold, such as 180d");
  flags.Bool(&unused, "unused", false, "Report stored variables not referenced by scanned code");
  flags.Bool(&includeSuppressed, "include-suppressed", false,
             "Include suppressed findings in human or SARIF output");
  flags.Bool(&json, "json", false, "Print hygiene report as JSON");
  flags.Bool(&sarif, "sarif", false, "Print hygiene report as SARIF");
  flags.Var(&envs, "env", "Environment to check; may be repeated or comma-separated");
  Result<Args> rest = cli::Parse(flags, args, {"unused", "include-suppressed", "json", "sarif"});
  if (!rest) return rest.Err();
  // JSON and SARIF both write to out_, so only one may be asked for.
  if (json && sarif) return Errorf("pass --json or --sarif, not both");
  HygieneReportOptions options;
  Result<std::chrono::nanoseconds> stale = parseAgeThreshold(staleAfter);
  if (!stale) return stale.Err();
  Result<std::chrono::nanoseconds> rotation = parseAgeThreshold(rotationAfter);
  if (!rotation) return rotation.Err();
  options.staleAfter = *stale;
  options.rotationAfter = *rotation;
  options.unused = unused;
  options.includeSuppressed = includeSuppressed;

  // The report only reads, so it opens the store without taking the write lock.
  Result<store::Repository> repo = store::Open("");
  if (!repo) return repo.Err();
  Result<std::vector<std::string>> environments = resolveHygieneEnvironments(envs.Values, *repo);
  if (!environments) return environments.Err();
  Result<HygieneReport> report = buildHygieneReport(*repo, *environments, options);
  if (!report) return report.Err();
  // --json and --sarif return as soon as they print. includeSuppressed is used both by the report
  // builder and by the human printer.
  if (json) return printJSON(out_, hygieneReportJSON(*report));
  if (sarif) return printJSON(out_, hygieneSARIF(*report));
  printHygieneReport(out_, *report, includeSuppressed);
  return {};
}

// The write lock is taken before the store is opened, so the repository is read and rotated under
// that lock. It is held in lock until the function returns.
Error Runner::runHygieneRotate(const Args& args) {
  cli::FlagSet flags("hygiene rotate", errOut_);
  std::string envName;
  std::string reason;
  bool dryRun = false;
  bool json = false;
  flags.String(&envName, "env", "", "Environment name");
  flags.String(&reason, "reason", "", "Reason stored in signed local events");
  flags.Bool(&dryRun, "dry-run", false, "Show the current environment key without rotating");
  flags.Bool(&json, "json", false, "Print rotation result as JSON");
  Result<Args> rest = cli::Parse(flags, args, {"dry-run", "json"});
  if (!rest) return rest.Err();
  // A dry run only reads, and readers take no lock.
  Result<layout::FileLock> lock = dryRun ? layout::FileLock() : lockForWriting(errOut_);
  if (!lock) return lock.Err();
  Result<store::Repository> repo = store::Open("");
  if (!repo) return repo.Err();
  Result<std::string> environment =
      selectEnvironmentWithLabel(envName, "Select an environment", "env", *repo);
  if (!environment) return environment.Err();
  // A dry run prints the current key version and fingerprint, or their JSON, and returns before
  // any rotation.
  if (dryRun) {
    Result<store::EnvironmentKeyMetadata> key = repo->ReadEnvironmentKeyMetadata(*environment);
    if (!key) return key.Err();
    if (json) return printJSON(out_, toOrderedJSON(store::ToJSON(*key)));
    out_ << fmt::format("{} key version {} ({}).", *environment, key->version, key->fingerprint)
         << '\n';
    return {};
  }
  // reason is passed as given, empty included; the flag text calls it the reason stored in signed
  // local events.
  Result<store::EnvironmentKeyRotationResult> rotated =
      repo->RotateEnvironmentKey(*environment, reason);
  if (!rotated) return rotated.Err();
  if (json) return printJSON(out_, toOrderedJSON(store::ToJSON(*rotated)));
  out_ << success(fmt::format("Rotated {} environment key from version {} to {}.", *environment,
                              rotated->previousVersion, rotated->nextVersion))
       << '\n';
  return {};
}

// The aliases run the same handlers as the main names, so "add" and "update" both set a rule and
// "delete" and "unset" both remove one. The group carries the alias table alongside the commands.
Error Runner::runHygieneRotation(const Args& args) {
  static constexpr CommandRow kRotationCommands[] = {
      {"list", "List variable rotation hygiene rules", &Runner::runHygieneRotationList},
      {"set", "Set a project or environment rotation rule", &Runner::runHygieneRotationSet},
      {"remove", "Remove a project or environment rotation rule",
       &Runner::runHygieneRotationRemove},
  };

  static constexpr CommandRow kRotationAliases[] = {
      {"show", "", &Runner::runHygieneRotationList},
      {"add", "", &Runner::runHygieneRotationSet},
      {"update", "", &Runner::runHygieneRotationSet},
      {"delete", "", &Runner::runHygieneRotationRemove},
      {"unset", "", &Runner::runHygieneRotationRemove},
  };
  const CommandGroup group{"hygiene rotation", "Select a rotation command",
                           "Usage: quillsafe hygiene rotation <list|set|remove> [options]",
                           kRotationCommands, kRotationAliases};
  // Unlike runHygiene, a non-interactive run with no arguments prints help and examples here
  // instead of picking a default subcommand.
  if ((args.empty() && !Interactive()) || (!args.empty() && isHelpWord(args[0]))) {
    printGroupHelp(group);
    out_ << "\nExamples:\n"
         << "  quillsafe hygiene rotation set --key STRIPE_SECRET_KEY --days 90\n"
         << "  quillsafe hygiene rotation set --env production --key STRIPE_SECRET_KEY --days 60\n"
         << "  quillsafe hygiene rotation list\n";
    return {};
  }
  return runGroup(group, args);
}

// With --json an empty rule set prints an empty array instead of the warning, so scripts always
// get a list.
Error Runner::runHygieneRotationList(const Args& args) {
  cli::FlagSet flags("hygiene rotation list", errOut_);
  bool json = false;
  flags.Bool(&json, "json", false, "Print rotation rules as JSON");
  Result<Args> rest = cli::Parse(flags, args, {"json"});
  if (!rest) return rest.Err();
  Result<OpenedPolicy> opened = openHygienePolicy();
  if (!opened) return opened.Err();
  const std::vector<RotationRuleEntry> entries = hygieneRotationRuleEntries(opened->policy);
  if (json) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const RotationRuleEntry& entry : entries)
      list.push_back(ruleJSON(entry));
    return printJSON(out_, list);
  }
  if (entries.empty()) {
    out_ << warn("No rotation hygiene rules found.") << '\n';
    return {};
  }
  for (const RotationRuleEntry& entry : entries) {
    // Environment names and keys come from the policy file, so the subject is cleaned for the
    // terminal before printing.
    out_ << terminalSafeText(ruleSubject(entry)) << " rotates after " << daysText(entry.days)
         << '\n';
  }
  return {};
}

// The prompt repeats until dotenv::FormatKey accepts the answer. A non-interactive run returns the
// first format error instead of looping. When formatting changed the text, the key actually stored
// is shown.
Result<std::string> Runner::askRuleVariableKey() {
  for (;;) {
    Result<std::string> answer = askWithSpacing("Variable key", "", "", "key", false);
    if (!answer) return answer.Err();
    Result<dotenv::FormattedKey> key = dotenv::FormatKey(*answer);
    if (key) {
      if (key->Changed) out_ << warn("Formatted key:") << ' ' << success(key->Key) << '\n';
      return key->Key;
    }
    if (!Interactive()) return key.Err();
    out_ << danger("Invalid key:") << ' ' << key.Err().Message() << '\n';
  }
}

// The scope comes from --env when it is given. Otherwise an interactive run asks for it, and a
// non-interactive run falls back to the project default. The key comes from --key or a prompt, and
// the days from --days or a prompt. An existing rule for the same scope and key is overwritten.
Error Runner::runHygieneRotationSet(const Args& args) {
  cli::FlagSet flags("hygiene rotation set", errOut_);
  std::string envName;
  std::string keyName;
  std::string daysGiven;
  bool json = false;
  flags.String(&envName, "env", "", "Environment override scope; omit for project default");
  flags.String(&keyName, "key", "", "Variable key");
  flags.String(&daysGiven, "days", "", "Rotation interval in days, such as 90");
  flags.Bool(&json, "json", false, "Print mutation result as JSON");
  Result<Args> rest = cli::Parse(flags, args, {"json"});
  if (!rest) return rest.Err();
  Result<OpenedPolicy> opened = openHygienePolicy();
  if (!opened) return opened.Err();

  // Project scope is the default, kept when the interactive user picks "Project default" or when
  // nothing is asked.
  RotationRuleEntry rule{std::string(kProjectScope), "", "", 0};
  const std::string environment(TrimSpace(envName));
  if (!environment.empty()) {
    if (!hasEnvironment(opened->repo, environment)) {
      return Errorf("environment {} was not found", Quote(environment));
    }
    rule = {std::string(kEnvironmentScope), environment, "", 0};
  } else if (Interactive()) {
    Result<std::string> scope =
        prompts().SelectOptions("Rotation rule scope",
                                {{"Project default", std::string(kProjectScope), ""},
                                 {"Environment override", std::string(kEnvironmentScope), ""}},
                                0);
    if (!scope) return scope.Err();
    if (*scope == kEnvironmentScope) {
      Result<std::string> chosen =
          selectEnvironmentWithLabel("", "Select an environment", "env", opened->repo);
      if (!chosen) return chosen.Err();
      rule = {std::string(kEnvironmentScope), *chosen, "", 0};
    }
  }

  // A key given by flag that fails formatting is an error straight away; only the interactive
  // prompt retries.
  if (!TrimSpace(keyName).empty()) {
    Result<dotenv::FormattedKey> key = dotenv::FormatKey(keyName);
    if (!key) return key.Err();
    rule.key = key->Key;
  } else if (Interactive()) {
    Result<std::string> key = askRuleVariableKey();
    if (!key) return key.Err();
    rule.key = *key;
  } else {
    return Errorf("pass --key");
  }

  // The answer to the prompt replaces the flag text, so both paths go through the same check in
  // parseRotationDays.
  std::string daysInput = daysGiven;
  if (TrimSpace(daysInput).empty()) {
    if (!Interactive()) return Errorf("pass --{}", "days");
    Result<std::string> answer = askWithSpacing("Rotation interval (days)", "", "", "days", false);
    if (!answer) return answer.Err();
    daysInput = *answer;
  }
  Result<std::int64_t> days = parseRotationDays(daysInput);
  if (!days) return days.Err();
  rule.days = *days;

  hygiene::RotationPolicy& policy = opened->policy;
  // operator[] creates the key entry, and the environment entry if needed. The whole policy is
  // then written back, so no change reaches the file until this write succeeds.
  if (rule.environment.empty()) {
    policy.Keys[rule.key].RotationAfterDays = rule.days;
  } else {
    policy.Environments[rule.environment].Keys[rule.key].RotationAfterDays = rule.days;
  }
  if (Error err = hygiene::WriteFile(hygiene::PolicyPath(opened->repo.Root), policy); err) {
    return err;
  }
  if (json) return printJSON(out_, mutationJSON(rule));
  out_ << fmt::format("{} {} rotates after {}.", success("Set"),
                      terminalSafeText(ruleSubject(rule)), daysText(rule.days))
       << '\n';
  return {};
}

// --env limits both the rule scope and the menu. With --key the rule is removed directly.
// Otherwise an interactive run picks from the rules in force. A rule that is not present fails,
// and the error names only the key.
Error Runner::runHygieneRotationRemove(const Args& args) {
  cli::FlagSet flags("hygiene rotation remove", errOut_);
  std::string envName;
  std::string keyName;
  bool json = false;
  flags.String(&envName, "env", "", "Environment override scope; omit for project default");
  flags.String(&keyName, "key", "", "Variable key");
  flags.Bool(&json, "json", false, "Print mutation result as JSON");
  Result<Args> rest = cli::Parse(flags, args, {"json"});
  if (!rest) return rest.Err();
  Result<OpenedPolicy> opened = openHygienePolicy();
  if (!opened) return opened.Err();
  const std::string environment(TrimSpace(envName));
  // An explicit environment must exist in the manifest even for removal, so an override for a
  // deleted environment cannot be removed through --env.
  if (!environment.empty() && !hasEnvironment(opened->repo, environment)) {
    return Errorf("environment {} was not found", Quote(environment));
  }

  RotationRuleEntry rule{
      environment.empty() ? std::string(kProjectScope) : std::string(kEnvironmentScope),
      environment, "", 0};
  if (!TrimSpace(keyName).empty()) {
    Result<dotenv::FormattedKey> key = dotenv::FormatKey(keyName);
    if (!key) return key.Err();
    rule.key = key->Key;
  } else if (Interactive()) {
    // selectRotationRuleForRemoval
    std::vector<RotationRuleEntry> entries;
    for (const RotationRuleEntry& entry : hygieneRotationRuleEntries(opened->policy)) {
      if (environment.empty() || entry.environment == environment) entries.push_back(entry);
    }
    // The interactive path fails when no rules match, including when --env filters out every rule.
    if (entries.empty()) return Errorf("no rotation hygiene rules were found");
    std::vector<prompt::SelectOption> options;
    // Each option's value is its index as text, and parsePositiveInt turns the answer back into an
    // index. A value of "2" picks entries[2], and text it cannot read gives 0.
    for (std::size_t i = 0; i < entries.size(); ++i) {
      options.push_back(
          {terminalSafeText(ruleSubject(entries[i])) + " after " + daysText(entries[i].days),
           std::to_string(i), ""});
    }
    Result<std::string> chosen = prompts().SelectOptions("Select a rotation rule", options, 0);
    if (!chosen) return chosen.Err();
    rule = entries[static_cast<std::size_t>(parsePositiveInt(*chosen, 0))];
    // days is reset so the removal output reports 0 instead of the interval that was removed.
    rule.days = 0;
  } else {
    return Errorf("pass --key");
  }

  const bool removed =
      rule.environment.empty()
          ? hygiene::RemoveProjectRotationRule(opened->policy, rule.key)
          : hygiene::RemoveEnvironmentRotationRule(opened->policy, rule.environment, rule.key);
  if (!removed) return Errorf("rotation rule for {} was not found", rule.key);
  if (Error err = hygiene::WriteFile(hygiene::PolicyPath(opened->repo.Root), opened->policy); err) {
    return err;
  }
  if (json) return printJSON(out_, mutationJSON(rule));
  out_ << fmt::format("{} {} rotation rule.", success("Removed"),
                      terminalSafeText(ruleSubject(rule)))
       << '\n';
  return {};
}

// The steps run in a fixed order: a finding chosen from the report, then a code, then a scope,
// then the reason and the expiration. Conflicting expiry flags fail before anything is asked. Flag
// values are trimmed but not otherwise checked at this point.
Result<store::CreateSuppressionInput> Runner::resolveHygieneSuppressionInput(
    const HygieneSuppressionFlags& given, store::Repository& repo) {
  if (!TrimSpace(given.expiresAt).empty() && !TrimSpace(given.expiresIn).empty()) {
    return Errorf("pass --expires-at or --expires-in, not both");
  }
  store::CreateSuppressionInput input;
  input.Source = std::string(store::kSuppressionSourceHygiene);
  input.Code = std::string(TrimSpace(given.code));
  input.Environment = std::string(TrimSpace(given.environment));
  input.Key = std::string(TrimSpace(given.key));

  bool picked = false;
  // The report is built as the default report would be, over the default environments with a
  // 180-day rotation threshold. When it has findings, each one becomes an option labelled by its
  // code and described by subject, location and message, followed by a "Custom suppression" entry.
  if (input.Code.empty() && Interactive()) {
    // selectHygieneFindingForSuppression
    Result<std::vector<std::string>> environments = resolveHygieneEnvironments({}, repo);
    if (!environments) return environments.Err();
    HygieneReportOptions options;
    options.rotationAfter = std::chrono::hours(24 * 180);
    Result<HygieneReport> report = buildHygieneReport(repo, *environments, options);
    if (!report) return report.Err();
    if (!report->findings.empty()) {
      std::vector<prompt::SelectOption> choices;
      for (std::size_t i = 0; i < report->findings.size(); ++i) {
        const HygieneFinding& f = report->findings[i];
        choices.push_back({review::suppressionPromptLabel({f.code}), std::to_string(i),
                           terminalSafeText(hygieneFindingSuppressionDescription(f))});
      }
      choices.push_back({"Custom suppression", "custom", ""});
      Result<std::string> chosen =
          prompts().SelectOptions("Select finding to suppress", choices, 0);
      if (!chosen) return chosen.Err();
      // A chosen finding supplies code, environment and key together and marks picked. The scope
      // step is then skipped, so a finding's key is used as the report gave it.
      if (*chosen != "custom") {
        const HygieneFinding& f =
            report->findings[static_cast<std::size_t>(parsePositiveInt(*chosen, 0))];
        input.Code = f.code;
        input.Environment = f.environment;
        input.Key = f.key;
        picked = true;
      }
    }
  }

  // selectSuppressionCode
  if (input.Code.empty()) {
    if (!Interactive()) return Errorf("pass --code");
    std::vector<prompt::SelectOption> codes;
    for (std::string_view code : {kRotationDueCode, kUnusedVariableCode, kStaleVariableCode,
                                  kEnvironmentKeyRotationDueCode}) {
      codes.push_back({std::string(code), std::string(code), ""});
    }
    codes.push_back({"Custom code", "custom", ""});
    Result<std::string> chosen = prompts().SelectOptions("Suppression code", codes, 0);
    if (!chosen) return chosen.Err();
    if (*chosen == "custom") {
      Result<std::string> custom = askWithSpacing("Suppression code", "", "", "code", false);
      if (!custom) return custom.Err();
      input.Code = std::string(TrimSpace(*custom));
    } else {
      input.Code = *chosen;
    }
  }

  // selectSuppressionScope
  if (!picked) {
    if (!input.Key.empty()) {
      Result<dotenv::FormattedKey> key = dotenv::FormatKey(input.Key);
      if (!key) return key.Err();
      input.Key = key->Key;
    } else if (input.Environment.empty() && Interactive()) {
      Result<std::string> scope = prompts().SelectOptions("Suppression scope",
                                                          {{"Project", "project", ""},
                                                           {"Environment", "environment", ""},
                                                           {"Variable", "variable", ""}},
                                                          0);
      if (!scope) return scope.Err();
      // Both the environment and variable scopes need an environment first, because variable keys
      // are read per environment.
      if (*scope == "environment" || *scope == "variable") {
        Result<std::string> environment =
            selectEnvironmentWithLabel("", "Select an environment", "env", repo);
        if (!environment) return environment.Err();
        input.Environment = *environment;
      } else if (*scope != "project") {
        return Errorf("unknown suppression scope {}", Quote(*scope));
      }
      // Stored keys are offered sorted, followed by an entry for a custom key. When the
      // environment has no stored variables, or the custom entry is chosen, chosenKey stays empty
      // and the key is asked for with the same validation as rotation rules.
      if (*scope == "variable") {
        // selectSuppressionKey
        Result<std::vector<store::VariableMetadata>> stored =
            repo.ReadVariableMetadata(input.Environment);
        if (!stored) return stored.Err();
        std::vector<std::string> keys;
        for (const store::VariableMetadata& variable : *stored)
          keys.push_back(variable.key);
        std::sort(keys.begin(), keys.end());
        std::string chosenKey;
        if (!keys.empty()) {
          std::vector<prompt::SelectOption> options;
          for (const std::string& key : keys)
            options.push_back({terminalSafeText(key), key, ""});
          options.push_back({"Custom variable key", "\x01custom", ""});
          Result<std::string> chosen = prompts().SelectOptions("Select a variable", options, 0);
          if (!chosen) return chosen.Err();
          if (*chosen != "\x01custom") chosenKey = *chosen;
        }
        if (chosenKey.empty()) {
          Result<std::string> custom = askRuleVariableKey();
          if (!custom) return custom.Err();
          chosenKey = *custom;
        }
        input.Key = chosenKey;
      }
    }
  }

  // Reason and expiration are resolved last, after every selection, by shared Runner helpers that
  // handle both the flags and prompting.
  Result<std::string> reason = resolveSuppressionReason(given.reason);
  if (!reason) return reason.Err();
  input.Reason = *reason;
  Result<std::string> expires = resolveSuppressionExpiration(given.expiresAt, given.expiresIn);
  if (!expires) return expires.Err();
  input.ExpiresAt = *expires;
  return input;
}

// The write lock is taken before the store is opened and held while the input is resolved, prompts
// included, and while the suppression is created. The result prints the new id and the file it was
// written to.
Error Runner::runHygieneSuppress(const Args& args) {
  cli::FlagSet flags("hygiene suppress", errOut_);
  HygieneSuppressionFlags given;
  bool json = false;
  flags.String(&given.code, "code", "", "Finding code to suppress");
  flags.String(&given.environment, "env", "", "Environment scope");
  flags.String(&given.key, "key", "", "Variable key scope");
  flags.String(&given.reason, "reason", "", "Suppression reason");
  flags.String(&given.expiresAt, "expires-at", "", "Expiration timestamp in RFC3339");
  flags.String(&given.expiresIn, "expires-in", "", "Expiration duration, such as 30d");
  flags.Bool(&json, "json", false, "Print suppression as JSON");
  Result<Args> rest = cli::Parse(flags, args, {"json"});
  if (!rest) return rest.Err();
  Result<layout::FileLock> lock = lockForWriting(errOut_);
  if (!lock) return lock.Err();
  Result<store::Repository> repo = store::Open("");
  if (!repo) return repo.Err();
  Result<store::CreateSuppressionInput> input = resolveHygieneSuppressionInput(given, *repo);
  if (!input) return input.Err();
  Result<store::SuppressionEntry> entry = repo->CreateSuppression(*input);
  if (!entry) return entry.Err();
  if (json) return printJSON(out_, toOrderedJSON(store::ToJSON(*entry)));
  out_ << success(fmt::format("Created suppression {}.", entry->suppression.id)) << '\n'
       << warn("File:") << ' ' << entry->file << '\n';
  return {};
}

}  // namespace quillsafe::app
