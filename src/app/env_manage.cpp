// Managing environments themselves: listing, creating (optionally seeded), duplicating,
// renaming, deleting, generating a key layout, and removing local env files from the project
// root.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/access_output.h"
#include "app/env_files.h"
#include "app/helpers.h"
#include "app/json_output.h"
#include "app/output.h"
#include "app/runner.h"
#include "app/write_lock.h"
#include "base/quote.h"
#include "base/streams.h"
#include "base/text.h"
#include "cli/flags.h"
#include "layout/names.h"
#include "layout/paths.h"
#include "prompt/session.h"
#include "store/repository.h"

namespace quillsafe::app {

namespace {

// The choices the interactive type question offers, in this order; picking "custom" leads to a
// free-text answer instead.
constexpr std::string_view kEnvironmentTypes[] = {"local",   "development", "preview",
                                                  "staging", "production",  "custom"};

// One row of the environment list.
struct envListRow {
  std::string name;
  std::string type;
  // Number of variables stored for the environment, whatever their update times.
  std::size_t variables = 0;
  // Empty when no variable has a non-blank update time; the JSON row then omits lastUpdated.
  std::string lastUpdated;
};

// latestUpdate is the greatest time among the variables that reads as RFC 3339; until one
// does, an unreadable time is kept when it sorts after the current candidate. Blank times do
// not count.
std::string latestUpdate(const std::map<std::string, domain::Variable>& variables) {
  // Holds the returned text exactly as stored, untrimmed, even though blankness is tested on the
  // trimmed text.
  std::string best;
  // Set once any time parses; from then on unreadable times no longer compete.
  std::optional<store::StoredInstant> bestInstant;
  for (const auto& [key, variable] : variables) {
    const std::string_view text = TrimSpace(variable.updatedAt);
    if (text.empty()) continue;
    if (std::optional<store::StoredInstant> instant = store::ParseStoredTime(variable.updatedAt)) {
      if (!bestInstant || *instant > *bestInstant) {
        best = variable.updatedAt;
        bestInstant = instant;
      }
    } else if (!bestInstant && variable.updatedAt > best) {
      best = variable.updatedAt;
    }
  }
  return best;
}

// ordered_json keeps insertion order, so each object lists name, type, variables and lastUpdated
// in that order, and rows stay in the order given. No rows gives an empty array.
nlohmann::ordered_json envListJSON(const std::vector<envListRow>& rows) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const envListRow& row : rows) {
    nlohmann::ordered_json item = nlohmann::ordered_json::object();
    item["name"] = row.name;
    item["type"] = row.type;
    item["variables"] = row.variables;
    if (!row.lastUpdated.empty()) item["lastUpdated"] = row.lastUpdated;
    out.push_back(std::move(item));
  }
  return out;
}

void printEnvList(Output& out, const std::vector<envListRow>& rows) {
  // Each starting width is its header's length ("Name" 4, "Type" 4, "Variables" 9, "Last updated"
  // 12), so a column is never narrower than its heading.
  std::size_t nameWidth = 4, typeWidth = 4, countWidth = 9, timeWidth = 12;
  std::vector<std::string> names, types, counts, times;
  for (const envListRow& row : rows) {
    // Cells are cleaned before they are measured, so widths match the text actually printed.
    names.push_back(terminalSafeText(row.name));
    types.push_back(terminalSafeText(row.type));
    counts.push_back(std::to_string(row.variables));
    times.push_back(terminalSafeText(envListLastUpdatedDisplay(row.lastUpdated)));
    nameWidth = std::max(nameWidth, names.back().size());
    typeWidth = std::max(typeWidth, types.back().size());
    countWidth = std::max(countWidth, counts.back().size());
    timeWidth = std::max(timeWidth, times.back().size());
  }
  // Name and type are left-aligned, the count right-aligned, and the last column is not padded
  // because nothing follows it.
  out << warn(fmt::format("{:<{}}  {:<{}}  {:>{}}  {}", "Name", nameWidth, "Type", typeWidth,
                          "Variables", countWidth, "Last updated"))
      << '\n';
  out << fmt::format("{}  {}  {}  {}", std::string(nameWidth, '-'), std::string(typeWidth, '-'),
                     std::string(countWidth, '-'), std::string(timeWidth, '-'))
      << '\n';
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // The type cell gets its width from coloredCell rather than from the format string, which
    // prints it as given.
    out << fmt::format("{:<{}}  {}  {:>{}}  {}", names[i], nameWidth,
                       coloredCell(types[i], typeWidth, accessNameColor), counts[i], countWidth,
                       times[i])
        << '\n';
  }
}

// Picks the word by count: 1 gives "1 key", while 0 or 3 give "0 keys" or "3 keys".
std::string countText(std::size_t n, std::string_view one, std::string_view many) {
  if (n == 1) return fmt::format("1 {}", one);
  return fmt::format("{} {}", n, many);
}

// Accepts ".env" and names starting with ".env.", such as ".env.local"; ".envrc" does not match.
// ".env.example" and ".env.example.local" pass only with includeExample.
bool isLocalEnvFileName(std::string_view name, bool includeExample) {
  if (name != ".env" && !name.starts_with(".env.")) return false;
  if (!includeExample && (name == ".env.example" || name.starts_with(".env.example."))) {
    return false;
  }
  return true;
}

// localEnvFiles lists the root's own entries that are local env files: regular files and
// symbolic links (a link is removed itself, never what it points to); directories and other
// kinds of entry are left out. Names are sorted.
Result<std::vector<std::string>> localEnvFiles(const std::string& root, bool includeExample) {
  // The error_code overloads turn filesystem failures into returned errors instead of exceptions.
  std::error_code ec;
  std::filesystem::directory_iterator it(root, ec);
  if (ec) return Wrap(OsError("open", root, ec.value()), "read project root");
  std::vector<std::string> names;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!isLocalEnvFileName(name, includeExample)) continue;
    struct stat st {};
    // lstat inspects the entry itself, so a link is judged as a link and not by its target. A
    // failure here aborts the whole listing.
    if (::lstat(it->path().c_str(), &st) != 0) {
      return Errorf("inspect {}: {}", name, ErrnoText(errno));
    }
    // A link counts even when it points to a directory, because only the link will be unlinked.
    if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) names.push_back(name);
  }
  // Reports an error that occurred while advancing the iterator, after the loop has ended.
  if (ec) return Wrap(OsError("read", root, ec.value()), "read project root");
  // Sorted so that prompts, JSON and removal order do not depend on directory order.
  std::sort(names.begin(), names.end());
  return names;
}

// removeLocalEnvFile unlinks one listed entry. It is looked at again first, so that an entry
// swapped for a directory since the listing is refused; unlink itself never follows a link
// and never removes a directory.
Error removeLocalEnvFile(const std::string& root, const std::string& name) {
  const std::string path = layout::JoinPath({root, name});
  struct stat st {};
  // Looked up again by path rather than reusing the listing's result, so the check reflects the
  // entry as it is now.
  if (::lstat(path.c_str(), &st) != 0) return Errorf("remove {}: {}", name, ErrnoText(errno));
  if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
    return Errorf("remove {}: not a regular file", name);
  }
  // Removes the name only; a link's target is untouched.
  if (::unlink(path.c_str()) != 0) return Errorf("remove {}: {}", name, ErrnoText(errno));
  return {};
}

}  // namespace

// An explicit, non-blank --type wins, trimmed. Without one, a non-interactive run returns an empty
// type. Otherwise a selection opens, preselecting the type layout::environmentType derives from
// the name, or "local" (index 0) when that type is not in the list.
Result<std::string> Runner::chooseEnvironmentType(std::string_view given, std::string_view name,
                                                  std::string_view label, bool& askedCustom) {
  // Reset first, so every early return reports that no custom question was asked.
  askedCustom = false;
  const std::string_view trimmed = TrimSpace(given);
  if (!trimmed.empty()) return std::string(trimmed);
  if (!Interactive()) return std::string();
  std::vector<std::string> choices(std::begin(kEnvironmentTypes), std::end(kEnvironmentTypes));
  const std::string derived = layout::environmentType(name);
  int def = 0;
  for (std::size_t i = 0; i < choices.size(); ++i) {
    // The list's entries are distinct, so at most one index matches.
    if (choices[i] == derived) def = static_cast<int>(i);
  }
  Result<std::string> chosen = prompts().SelectWithHelp(prompt::kHelpLine, label, choices, def);
  if (!chosen) return chosen.Err();
  // Any listed type other than "custom" is returned as chosen.
  if (*chosen != "custom") return chosen;
  askedCustom = true;
  return prompts().askHighlighted("Custom environment type", "custom", false);
}

// Only reads: no write lock is taken. One environment whose variables cannot be read fails the
// whole listing.
Error Runner::runEnvList(const Args& args) {
  cli::FlagSet flags("env list", errOut_);
  bool json = false;
  flags.Bool(&json, "json", false, "Print local Quillsafe environments as JSON");
  Result<Args> rest = cli::Parse(flags, args, {"json"});
  if (!rest) return rest.Err();

  Result<store::Repository> repo = store::Open("");
  if (!repo) return repo.Err();
  std::vector<envListRow> rows;
  for (const domain::Environment& env : repo->Environments()) {
    Result<std::map<std::string, domain::Variable>> variables = repo->ReadVariables(env.name);
    if (!variables) return variables.Err();
    rows.push_back({env.name, env.type, variables->size(), latestUpdate(*variables)});
  }
  // JSON mode prints an empty array for no environments; only text mode prints the warning.
  if (json) return printJSON(out_, envListJSON(rows));
  if (rows.empty()) {
    out_ << warn("No environments found.") << '\n';
    return {};
  }
  printEnvList(out_, rows);
  return {};
}

Error Runner::runEnvCreate(const Args& args) {
  cli::FlagSet flags("env create", errOut_);
  std::string type, fromEnv, fromFile, seed;
  bool json = false;
  flags.String(&type, "type", "", "Environment type label");
  flags.String(&fromEnv, "from-env", "", "Source environment for seeding values");
  flags.String(&fromFile, "from-file", "", "Source env file for seeding keys");
  flags.String(&seed, "seed", "none", "Seed mode: keys-only, non-sensitive, all");
  flags.Bool(&json, "json", false, "Print environment creation result as JSON");
  Result<Args> rest = cli::Parse(flags, args, {"json"});
  if (!rest) return rest.Err();

  Result<std::string> mode = normalizeSeedMode(seed);
  if (!mode) return mode.Err();
  // Rejected before the lock is taken or the repository opened.
  if (!fromEnv.empty() && !fromFile.empty()) {
    return Errorf("use --from-env or --from-file, not both");
  }
  // The lock object lives until the function returns, so it spans every repository change below.
  Result<layout::FileLock> lock = lockForWriting(errOut_);
  if (!lock) return lock.Err();
  Result<store::Repository> repo = store::Open("");
  if (!repo) return repo.Err();
  if (Interactive() && !json) out_ << success("Create Environment") << '\n';

  const std::vector<domain::Environment> environments = repo->Environments();
  std::string sourceEnvironment;
  std::string sourceFile;
  if (!fromFile.empty()) {
    sourceFile = fromFile;
  } else if (!fromEnv.empty()) {
    // An environment source must already be declared in the repository, checked against the list
    // read at open time.
    const bool defined =
        std::any_of(environments.begin(), environments.end(),
                    [&](const domain::Environment& e) { return e.name == fromEnv; });
    if (!defined) {
      return Errorf("environment {} is not defined in .quillsafe/quillsafe.yaml", Quote(fromEnv));
    }
    sourceEnvironment = fromEnv;
    // With an environment source and no explicit --seed, a normalized keys-only mode becomes
    // insensitive, so values are copied by default. An explicit --seed keys-only is kept.
    if (!hasFlag(args, "seed") && *mode == "keys-only") *mode = "insensitive";
  } else if (Interactive() && !environments.empty()) {
    constexpr std::string_view kBaseQuestion = "Base this environment on an existing environment?";
    Result<bool> base = prompts().Confirm(kBaseQuestion, false);
    if (!base) return base.Err();
    printPromptAnswer(out_, kBaseQuestion, *base ? "Yes" : "No");
    if (*base) {
      std::vector<std::string> names;
      for (const domain::Environment& env : environments)
        names.push_back(env.name);
      constexpr std::string_view kSourceLabel = "Select source environment";
      Result<std::string> chosen =
          prompts().SelectWithHelp(prompt::kHelpLine, kSourceLabel, names, 0);
      if (!chosen) return chosen.Err();
      printPromptAnswer(out_, kSourceLabel, *chosen);
      sourceEnvironment = *chosen;
      Result<std::string> chosenMode = selectSeedMode("Copy values", "insensitive");
      if (!chosenMode) return chosenMode.Err();
      printPromptAnswer(out_, "Copy values", seedModeLabel(*chosenMode));
      *mode = *chosenMode;
    } else {
      *mode = "keys-only";
    }
  }

  const Args& positional = *rest;
  // A first positional argument prefills the name.
  Result<std::string> name =
      askWithSpacing("Environment name", positional.empty() ? "" : positional[0], "", "env", true);
  if (!name) return name.Err();
  // Checked before creation, so a self-copy leaves nothing behind.
  if (!sourceEnvironment.empty() && sourceEnvironment == *name) {
    return Errorf("source environment must be different from the new environment");
  }
  bool askedCustom = false;
  // The type is asked after the name because its default is derived from the name.
  Result<std::string> envType = chooseEnvironmentType(type, *name, "Environment type", askedCustom);
  if (!envType) return envType.Err();
  // An existing environment is not an error: created->created is then false, and seeding still
  // runs below.
  Result<store::EnvironmentResult> created = repo->CreateEnvironment(*name, *envType);
  if (!created) return created.Err();

  // Names whichever source was used; it is empty when neither was, which seedEnvironment receives
  // as-is.
  const std::string source = !sourceEnvironment.empty() ? sourceEnvironment : sourceFile;
  Result<SeedResult> seeded =
      seedEnvironment(*name, sourceEnvironment, sourceFile, *mode, "Seeded from " + source, *repo);
  if (!seeded) return seeded.Err();

  // Only newly created keys count; a seed that only updated existing keys does not set this.
  const bool createdKeys = seeded->pushed && !seeded->pushed->created.empty();
  if (json) {
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    o["environment"] = toOrderedJSON(domain::ToJSON(created->environment));
    o["created"] = created->created;
    // A negative laidOut means no key layout was seeded, so the seeding fields appear only when
    // something was seeded.
    if (seeded->pushed || seeded->laidOut >= 0) {
      o["seededFrom"] = source;
      o["seedMode"] = *mode;
      if (seeded->pushed) o["seeded"] = toOrderedJSON(store::ToJSON(*seeded->pushed));
      if (seeded->laidOut >= 0) o["seededKeys"] = seeded->laidOut;
    }
    if (Error err = printJSON(out_, o); err) return err;
    return maybePromptGenerateExample(createdKeys, false, true, *repo);
  }

  // Separates the free-text type answer from the result line.
  if (askedCustom && Interactive()) out_ << '\n';
  std::string suffix;
  if (seeded->pushed) {
    // Created and updated keys are counted together: 3 created plus 2 updated prints "seeded 5
    // variables".
    const std::size_t count = seeded->pushed->created.size() + seeded->pushed->updated.size();
    suffix =
        fmt::format(" and seeded {} from {}", countText(count, "variable", "variables"), source);
  } else if (seeded->laidOut >= 0) {
    suffix = fmt::format(" and seeded key layout from {} with {}", source,
                         countText(static_cast<std::size_t>(seeded->laidOut), "key", "keys"));
  }
  if (created->created) {
    out_ << success(fmt::format("Created {} environment{}.", Quote(*name), suffix)) << '\n';
  } else if (!suffix.empty()) {
    out_ << success(fmt::format("{} already exists{}.", *name, suffix)) << '\n';
  } else {
    out_ << warn(fmt::format("{} already exists.", *name)) << '\n';
  }
  return maybePromptGenerateExample(createdKeys, false, false, *repo);
}

// The copy mode defaults to insensitive. Interactive runs without --seed may still change it
// below, starting from that default.
Error Runner::runEnvDuplicate(const Args& args) {
  cli::FlagSet flags("env duplicate", errOut_);
  std::string type, seed, reason;
  bool json = false;
  flags.String(&type, "type", "", "Target environment type label");
  flags.String(&seed, "seed", "insensitive", "Variable copy mode: keys-only, non-sensitive, all");
  flags.String(&reason, "reason", "", "Reason stored in signed local events");
  flags.Bool(&json, "json", false, "Print duplicate summary as JSON");
  Result<Args> rest = cli::Parse(flags, args, {"json"});
  if (!rest) return rest.Err();

  Result<std::string> mode = normalizeSeedMode(seed);
  if (!mode) return mode.Err();
  Result<layout::FileLock> lock = lockForWriting(errOut_);
  if (!lock) return lock.Err();
  Result<store::Repository> repo = store::Open("");
  if (!repo) return repo.Err();
  const Args& positional = *rest;
  Result<std::string> source = selectEnvironmentWithLabel(positional.empty() ? "" : positional[0],
                                                          "Select an environment", "env", *repo);
  if (!source) return source.Err();
  Result<std::string> target = askWithSpacing(
      "New environment name", positional.size() > 1 ? positional[1] : "", "", "to", true);
  if (!target) return target.Err();
  bool askedCustom = false;
  Result<std::string> envType =
      chooseEnvironmentType(type, *target, "New environment type", askedCustom);
  if (!envType) return envType.Err();
  // hasFlag checks the raw arguments, so only an explicitly passed --seed skips the question.
  if (Interactive() && !hasFlag(args, "seed")) {
    Result<std::string> chosen = selectSeedMode("Copy values", *mode);
    if (!chosen) return chosen.Err();
    printPromptAnswer(out_, "Copy values", seedModeLabel(*chosen));
    *mode = *chosen;
  }
  Result<store::EnvironmentResult> created = repo->CreateEnvironment(*target, *envType);
  if (!created) return created.Err();
  // No source file is used, and the --reason text takes the place of a seed message.
  Result<SeedResult> seeded = seedEnvironment(*target, *source, "", *mode, reason, *repo);
  if (!seeded) return seeded.Err();
  const bool createdKeys = seeded->pushed && !seeded->pushed->created.empty();
  if (json) {
    // JSON reports only the creation result, not what was copied.
    if (Error err = printJSON(out_, toOrderedJSON(store::ToJSON(*created))); err) return err;
  } else {
    if (askedCustom && Interactive()) out_ << '\n';
    out_ << success(fmt::format("Duplicated {} to {}.", *source, *target)) << '\n';
  }
  return maybePromptGenerateExample(createdKeys, false, json, *repo);
}

Error Runner::runEnvRename(const Args& args) {
  cli::FlagSet flags("env rename", errOut_);
  std::string from, to, reason;
  bool json = false;
  flags.String(&from, "from", "", "Source environment name");
  flags.String(&to, "to", "", "Target environment name");
  flags.String(&reason, "reason", "", "Reason stored in signed local events");
  flags.Bool(&json, "json", false, "Print rename summary as JSON");
  Result<Args> rest = cli::Parse(flags, args, {"json"});
  if (!rest) return rest.Err();
  // Flags take precedence; positionals fill only the names the flags left empty, first as source
  // and second as target.
  if (from.empty() && !rest->empty()) from = (*rest)[0];
  if (to.empty() && rest->size() > 1) to = (*rest)[1];

  Result<layout::FileLock> lock = lockForWriting(errOut_);
  if (!lock) return lock.Err();
  Result<store::Repository> repo = store::Open("");
  if (!repo) return repo.Err();
  Result<std::string> source =
      selectEnvironmentWithLabel(from, "Select an environment", "env", *repo);
  if (!source) return source.Err();
  Result<std::string> target = askWithSpacing("New environment name", to, "", "to", true);
  if (!target) return target.Err();
  if (Error err = repo->RenameEnvironment(*source, *target, reason); err) return err;
  if (json) {
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    o["from"] = *source;
    o["to"] = *target;
    return printJSON(out_, o);
  }
  out_ << success(fmt::format("Renamed {} to {}.", *source, *target)) << '\n';
  return {};
}

Error Runner::runEnvDelete(const Args& args) {
  cli::FlagSet flags("env delete", errOut_);
  std::string envName;
  bool assumeYes = false;
  bool json = false;
  flags.String(&envName, "env", "", "Environment name");
  flags.Bool(&assumeYes, "assume-yes", false, "Skip confirmation prompt");
  // Both spellings write the same flag, so either one skips the confirmation.
  flags.Bool(&assumeYes, "y", false, "Skip confirmation prompt");
  flags.Bool(&json, "json", false, "Print environment deletion result as JSON");
  Result<Args> rest = cli::Parse(flags, args, {"assume-yes", "y", "json"});
  if (!rest) return rest.Err();

  Result<layout::FileLock> lock = lockForWriting(errOut_);
  if (!lock) return lock.Err();
  Result<store::Repository> repo = store::Open("");
  if (!repo) return repo.Err();
  Result<std::string> environment =
      selectEnvironmentWithLabel(envName, "Select an environment", "env", *repo);
  if (!environment) return environment.Err();
  // Confirmation comes before the protected-environment check, and a "no" ends the command with a
  // "canceled" error.
  Result<bool> yes = confirm(fmt::format("Delete environment {}?", *environment), assumeYes);
  if (!yes) return yes.Err();
  if (!*yes) return Errorf("canceled");
  // Deleting a production-like environment destroys its values for everyone: the person at the
  // keyboard confirms it as for reading them.
  if (Error err = requireProtectedEnvironmentAccess(*environment, "env.delete", *repo); err) {
    return err;
  }
  if (Error err = repo->DeleteEnvironment(*environment); err) return err;
  if (json) {
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    o["environment"] = *environment;
    o["deleted"] = true;
    return printJSON(out_, o);
  }
  out_ << danger(fmt::format("Deleted {}.", *environment)) << '\n';
  return {};
}

Error Runner::runEnvLayout(const Args& args) {
  static constexpr CommandRow kLayoutCommands[] = {
      {"generate", "Create a key layout from stored values", &Runner::runEnvLayoutGenerate},
  };
  // Anything other than a help word or "generate" fails with usage here; no arguments are passed
  // on to runGroup.
  if (!args.empty() && !isHelpWord(args[0]) && args[0] != "generate") {
    return Errorf("usage: quillsafe env layout generate --env <ENV> [--file <PATH>]");
  }
  return runGroup({"env layout", "Select a layout command",
                   "Usage: quillsafe env layout <command> [options]", kLayoutCommands},
                  args);
}

Error Runner::runEnvLayoutGenerate(const Args& args) {
  cli::FlagSet flags("env layout generate", errOut_);
  std::string envName, file;
  bool json = false;
  flags.String(&envName, "env", "", "Environment name");
  flags.String(&file, "file", "", "Use a local .env file as the ordering source");
  flags.Bool(&json, "json", false, "Print layout generation result as JSON");
  Result<Args> rest = cli::Parse(flags, args, {"json"});
  if (!rest) return rest.Err();

  Result<layout::FileLock> lock = lockForWriting(errOut_);
  if (!lock) return lock.Err();
  Result<store::Repository> repo = store::Open("");
  if (!repo) return repo.Err();
  Result<std::string> environment =
      selectEnvironmentWithLabel(envName, "Select an environment", "env", *repo);
  if (!environment) return environment.Err();
  std::vector<std::string> keys;
  // With --file, keys follow the file's order; otherwise they are the stored keys in the map's
  // ascending order.
  if (!file.empty()) {
    Result<dotenv::File> parsed =
        readDotenvEntries(repo->Root, repoFilePath(repo->Root, file), /*typedByUser=*/true);
    if (!parsed) return parsed.Err();
    std::vector<const dotenv::Entry*> entries;
    for (const auto& [key, entry] : parsed->Entries)
      entries.push_back(&entry);
    std::stable_sort(
        entries.begin(), entries.end(),
        [](const dotenv::Entry* a, const dotenv::Entry* b) { return a->Line < b->Line; });
    for (const dotenv::Entry* entry : entries)
      keys.push_back(entry->Key);
  } else {
    Result<std::map<std::string, domain::Variable>> stored = repo->ReadVariables(*environment);
    if (!stored) return stored.Err();
    for (const auto& [key, variable] : *stored)
      keys.push_back(key);
  }
  // The layout is written for the selected environment even when --file supplied keys it does not
  // store.
  if (Error err = repo->GenerateLayout(*environment, keys); err) return err;
  if (json) {
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    o["environment"] = *environment;
    o["keys"] = keys;
    return printJSON(out_, o);
  }
  out_ << success(fmt::format("Generated layout for {} with {} keys.", *environment, keys.size()))
       << '\n';
  return {};
}

Error Runner::runEnvClean(const Args& args) {
  cli::FlagSet flags("env clean", errOut_);
  bool dryRun = false, assumeYes = false, includeExample = false, json = false;
  flags.Bool(&dryRun, "dry-run", false, "Show local env files without removing them");
  flags.Bool(&assumeYes, "assume-yes", false, "Skip confirmation prompt");
  flags.Bool(&assumeYes, "y", false, "Skip confirmation prompt");
  flags.Bool(&includeExample, "include-example", false, "Also remove .env.example files");
  flags.Bool(&json, "json", false, "Print cleanup result as JSON");
  Result<Args> rest =
      cli::Parse(flags, args, {"dry-run", "assume-yes", "y", "include-example", "json"});
  if (!rest) return rest.Err();
  // Positional arguments are refused, so a file name cannot be passed by mistake.
  if (!rest->empty()) return Errorf("usage: quillsafe env clean [options]");

  // No write lock is taken; only files in the project root are touched, not the repository.
  Result<store::Repository> repo = store::Open("");
  if (!repo) return repo.Err();
  Result<std::vector<std::string>> files = localEnvFiles(repo->Root, includeExample);
  if (!files) return files.Err();
  std::vector<std::string> removed;
  // Nothing is asked for a dry run or when no files were found.
  if (!dryRun && !files->empty()) {
    // In JSON mode the list is not printed, but the confirmation is still required unless
    // --assume-yes was given.
    if (!json) {
      for (const std::string& name : *files)
        out_ << "  " << terminalSafeText(name) << '\n';
    }
    Result<bool> yes =
        confirm(fmt::format("Remove {} from the project root?",
                            countText(files->size(), "local env file", "local env files")),
                assumeYes);
    if (!yes) return yes.Err();
    if (!*yes) return Errorf("canceled");
    // Stops at the first failure; files removed before it stay removed and the error is returned
    // instead of a summary.
    for (const std::string& name : *files) {
      if (Error err = removeLocalEnvFile(repo->Root, name); err) return err;
      removed.push_back(name);
    }
  }
  if (json) {
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    o["root"] = repo->Root;
    // files lists every candidate, and removed lists only what was unlinked, which is empty on a
    // dry run.
    o["files"] = *files;
    o["removed"] = removed;
    o["dryRun"] = dryRun;
    o["includeExample"] = includeExample;
    return printJSON(out_, o);
  }
  if (files->empty()) {
    out_ << warn("No local env files found.") << '\n';
  } else if (dryRun) {
    out_ << warn(fmt::format("Dry run: {} would be removed.",
                             countText(files->size(), "local env file", "local env files")))
         << '\n';
    for (const std::string& name : *files)
      out_ << "  " << terminalSafeText(name) << '\n';
  } else {
    out_ << success(fmt::format("Removed {}.",
                                countText(removed.size(), "local env file", "local env files")))
         << '\n';
  }
  return {};
}

}  // namespace quillsafe::app
