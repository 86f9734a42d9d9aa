// The variable group: one variable at a time. Save one value (from a file, or typed in
// hidden: never from an argument), read one, promote one between environments, delete one,
// switch it between enabled and disabled, and view or change its encrypted note.
#include "app/var.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/env_files.h"
#include "app/helpers.h"
#include "app/json_output.h"
#include "app/output.h"
#include "app/runner.h"
#include "app/write_lock.h"
#include "base/files.h"
#include "base/quote.h"
#include "base/streams.h"
#include "base/text.h"
#include "cli/flags.h"
#include "dotenv/dotenv.h"
#include "layout/paths.h"
#include "prompt/session.h"
#include "store/repository.h"

namespace quillsafe::app {

namespace {

// Text of the extra last entry in the push pick list. Choosing it sends selectVariableKeyForPush
// on to typing a key by hand, and the check is a plain text comparison with the chosen item.
constexpr std::string_view kNewVariable = "New variable";

// Shared "not found" error for push, pull, promote and context. `where` is an environment name, or
// for push the path of the .env file the key was missing from.
Error variableNotFound(std::string_view key, std::string_view where) {
  return Errorf("{} was not found in {}", key, where);
}

// Copies the map keys into a vector in the map's own order, which is byte order for std::string.
// For example {"b", "A", "a"} gives A, a, b, because uppercase ASCII sorts before lowercase.
std::vector<std::string> sortedKeys(const std::map<std::string, domain::Variable>& variables) {
  std::vector<std::string> keys;
  keys.reserve(variables.size());
  for (const auto& [key, variable] : variables)
    keys.push_back(key);
  return keys;  // a map is already in ascending order
}

// variableJSON is a variable as printed: its value only when asked for.
Result<nlohmann::ordered_json> variableJSON(domain::Variable variable, bool withValue) {
  // The variable arrives by value, so clearing it here leaves the caller's copy untouched. Both
  // the text and the hasValue flag are cleared together.
  if (!withValue) {
    variable.value.clear();
    variable.hasValue = false;
  }
  // A serialization failure passes straight back to the caller. The tree is converted to ordered
  // JSON only for printing.
  Result<domain::JSON> tree = domain::ToJSON(variable);
  if (!tree) return tree.Err();
  return toOrderedJSON(*tree);
}

// detectedPushFile is the first existing non-directory of the files an environment's values
// usually live in: .env for local and default, else .env.<name>, then <name>.env.
std::string detectedPushFile(const std::string& root, std::string_view environment) {
  // Order matters because the first usable candidate wins. For "staging" the candidates are
  // .env.staging, then staging.env; for "local" or "default" only .env is tried.
  std::vector<std::string> candidates;
  if (environment == "local" || environment == "default") {
    candidates.push_back(".env");
  } else {
    candidates.push_back(fmt::format(".env.{}", environment));
    candidates.push_back(fmt::format("{}.env", environment));
  }
  for (const std::string& name : candidates) {
    // The error_code overload of status reports a missing or unreadable path through ec instead of
    // throwing, and that candidate is simply skipped.
    std::error_code ec;
    const std::filesystem::file_status st = std::filesystem::status(repoFilePath(root, name), ec);
    // A directory named like a candidate is passed over, so only a file-like entry can be picked.
    if (!ec && std::filesystem::exists(st) && !std::filesystem::is_directory(st)) return name;
  }
  // An empty name means nothing was found. runVarPush then treats the source as absent and asks
  // for the value in hidden input.
  return "";
}

}  // namespace

// Trims and lower-cases the text before matching. " Key Only " becomes "key only" and maps to
// "key-only", and an empty or blank text maps to "value". The error quotes the text as given,
// untrimmed.
Result<std::string> normalizeVariablePromotionMode(std::string_view mode) {
  const std::string word = ToLowerASCII(TrimSpace(mode));
  if (word.empty() || word == "value" || word == "values") return std::string("value");
  if (word == "none" || word == "layout" || word == "key only" || word == "key-only" ||
      word == "keys only" || word == "keys-only") {
    return std::string("key-only");
  }
  return Errorf("invalid variable promotion mode {}; use value or key-only", Quote(mode));
}

// The result is the stored "commented" flag, not "enabled". "Enabled" lower-cases to "enabled" and
// returns false; "COMMENTED" returns true. Any other word is an error that quotes the original
// text.
Result<bool> parseVarStatus(std::string_view word) {
  const std::string w = ToLowerASCII(TrimSpace(word));
  if (w == "on" || w == "active" || w == "enable" || w == "enabled") return false;
  if (w == "off" || w == "disable" || w == "disabled" || w == "commented") return true;
  return Errorf("invalid variable status {}; use enabled or disabled", Quote(word));
}

// Dispatch table for "var". The hidden rows hold aliases (copy for promote; annotate and
// annotations for annotation) and the status, enable and disable commands. history reuses
// runEnvHistory.
Error Runner::runVar(const Args& args) {
  static constexpr CommandRow kVarCommands[] = {
      {"push", "Save one variable", &Runner::runVarPush},
      {"pull", "Read or write one variable", &Runner::runVarPull},
      {"promote", "Promote a variable between environments", &Runner::runVarPromote},
      {"delete", "Remove one variable", &Runner::runVarDelete},
      {"history", "Show change history", &Runner::runEnvHistory},
      {"context", "View or update the encrypted note", &Runner::runVarContext},
      {"annotation", "Manage typed key annotations", &Runner::runVarAnnotation},
  };
  static constexpr CommandRow kVarHidden[] = {
      {"copy", "", &Runner::runVarPromote},           {"annotate", "", &Runner::runVarAnnotation},
      {"annotations", "", &Runner::runVarAnnotation}, {"status", "", &Runner::runVarStatus},
      {"enable", "", &Runner::runVarEnable},          {"disable", "", &Runner::runVarDisable},
  };
  // runGroup gets the group name, the picker title, the usage line and both tables, and is handed
  // the remaining arguments.
  return runGroup({"var", "Select a variable command", "Usage: quillsafe var <command> [options]",
                   kVarCommands, kVarHidden},
                  args);
}

// Unlike the push variant, a given key is returned exactly as typed, with no FormatKey. Without a
// key, only an interactive session may pick from the stored keys, with the first key preselected.
Result<std::string> Runner::selectVariableKey(std::string_view given, std::string_view environment,
                                              store::Repository& repo) {
  if (!given.empty()) return std::string(given);
  if (!Interactive()) return Errorf("pass --key");
  Result<std::map<std::string, domain::Variable>> variables = repo.ReadVariables(environment);
  if (!variables) return variables.Err();
  // An empty environment is an error rather than an empty picker.
  if (variables->empty()) return Errorf("no variables are stored in {}", environment);
  return prompts().SelectWithHelp(prompt::kHelpLine, "Select a variable", sortedKeys(*variables),
                                  0);
}

// A given key goes through FormatKey, so it may come back rewritten. skipList is set by push when
// a detected .env file had no entries, and it jumps straight to typing a key.
Result<std::string> Runner::selectVariableKeyForPush(std::string_view given,
                                                     std::string_view environment, bool skipList,
                                                     store::Repository& repo) {
  if (!given.empty()) {
    Result<dotenv::FormattedKey> formatted = dotenv::FormatKey(given);
    if (!formatted) return formatted.Err();
    return formatted->Key;
  }
  if (!Interactive()) return Errorf("pass --key");
  if (!skipList) {
    Result<std::map<std::string, domain::Variable>> variables = repo.ReadVariables(environment);
    if (!variables) return variables.Err();
    // With nothing stored there is no list to show, so control falls to manual entry.
    if (!variables->empty()) {
      std::vector<std::string> items = sortedKeys(*variables);
      items.emplace_back(kNewVariable);
      Result<std::string> chosen =
          prompts().SelectWithHelp(prompt::kHelpLine, "Select a variable", items, 0);
      if (!chosen) return chosen.Err();
      // Only the "New variable" entry continues to manual entry; any stored key is returned as
      // chosen.
      if (*chosen != kNewVariable) return chosen;
    }
  }
  return askManualVariableKey();
}

// Loops until a key formats cleanly. When formatting rewrote the input, the final key is shown as
// a warning before it is returned.
Result<std::string> Runner::askManualVariableKey() {
  for (;;) {
    Result<std::string> answer = askWithSpacing("Variable key", "", "", "key", true);
    if (!answer) return answer.Err();
    Result<dotenv::FormattedKey> formatted = dotenv::FormatKey(*answer);
    if (formatted) {
      if (formatted->Changed)
        out_ << warn("Formatted key:") << ' ' << success(formatted->Key) << '\n';
      return formatted->Key;
    }
    // Outside an interactive session a bad key cannot be re-asked, so the first formatting error
    // is returned instead of looping.
    if (!Interactive()) return formatted.Err();
    out_ << danger("Invalid key:") << ' ' << formatted.Err().Message() << '\n';
  }
}

// The keys are offered in the caller's order; push passes the entry names of the parsed .env file.
Result<std::string> Runner::selectKeyFromValues(std::string_view given,
                                                const std::vector<std::string>& keys,
                                                std::string_view label) {
  if (!given.empty()) return std::string(given);
  if (!Interactive()) return Errorf("pass --key");
  if (keys.empty()) return Errorf("no variables were found");
  return prompts().SelectWithHelp(prompt::kHelpLine, label, keys, 0);
}

// Saves one value taken either from a .env file (given with --file, or detected in interactive
// mode) or from hidden input. There is no flag for the value itself. The file path is tried first;
// the prompt path runs only when nothing was saved from a file.
Error Runner::runVarPush(const Args& args) {
  cli::FlagSet flags("var push", errOut_);
  std::string envName, key, file, reason;
  bool json = false;
  flags.String(&envName, "env", "", "Environment name");
  flags.String(&key, "key", "", "Variable name");
  flags.String(&file, "file", "", "Path to .env file");
  flags.String(&reason, "reason", "", "Reason stored in signed value changes and local events");
  flags.Bool(&json, "json", false, "Print mutation result as JSON");
  Result<Args> rest = cli::Parse(flags, args, {"json"});
  if (!rest) return rest.Err();

  // The write lock is taken before the repository is opened. Because `lock` lives until the
  // function returns, every read-compare-write below happens under it.
  Result<layout::FileLock> lock = lockForWriting(errOut_);
  if (!lock) return lock.Err();
  Result<store::Repository> repo = store::Open("");
  if (!repo) return repo.Err();
  Result<std::string> environment =
      selectEnvironmentWithLabel(envName, "Select an environment", "env", *repo);
  if (!environment) return environment.Err();

  std::string source(TrimSpace(file));
  // Detection only runs when no --file was given in an interactive session. A non-interactive run
  // without --file skips it and later fails with the shell-history error.
  const bool detected = source.empty() && Interactive();
  if (detected) source = detectedPushFile(repo->Root, *environment);

  std::string chosenKey;
  bool skipList = false;
  std::optional<bool> commented;
  bool created = false;
  bool saved = false;
  if (!source.empty()) {
    // typedByUser tells readDotenvEntries whether the path came from the user (true) or from
    // detectedPushFile (false).
    Result<dotenv::File> parsed = readDotenvEntries(repo->Root, source, /*typedByUser=*/!detected);
    if (!parsed) return parsed.Err();
    // An explicit --key is formatted the same way as keys typed by hand, then looked up among the
    // file's entries.
    if (!key.empty()) {
      Result<dotenv::FormattedKey> formatted = dotenv::FormatKey(key);
      if (!formatted) return formatted.Err();
      chosenKey = formatted->Key;
    } else if (parsed->Entries.empty() && detected) {
      skipList = true;
    } else {
      std::vector<std::string> keys;
      for (const auto& [name, entry] : parsed->Entries)
        keys.push_back(name);
      Result<std::string> chosen = selectKeyFromValues("", keys, "Select a variable");
      if (!chosen) return chosen.Err();
      chosenKey = *chosen;
    }
    // Saving from the file needs both a chosen key and a matching entry. A key missing from a
    // detected file is not fatal and falls through to the prompt path.
    if (auto it = parsed->Entries.find(chosenKey);
        !chosenKey.empty() && it != parsed->Entries.end()) {
      Result<std::optional<domain::Variable>> stored = repo->GetVariable(*environment, chosenKey);
      if (!stored) return stored.Err();
      // The value counts as changed when the key is new or its stored value differs. Pushing an
      // unchanged value gives false, which is then passed to the reason prompt.
      const bool changed = !*stored || (*stored)->value != it->second.Value;
      Result<std::string> finalReason = maybePromptValueChangeReason(reason, json, changed);
      if (!finalReason) return finalReason.Err();
      // The entry's Disabled state is stored with the value, so a commented-out line in the file
      // saves a disabled variable.
      commented = it->second.Disabled;
      if (Error err = repo->SetVariableWithOptions(
              *environment, chosenKey, it->second.Value,
              store::VariableWriteOptions{.reason = *finalReason, .commented = commented});
          err) {
        return err;
      }
      // created is true only when the key had no stored value before. It is later handed to
      // maybePromptGenerateExample.
      created = !*stored;
      saved = true;
    } else if (!chosenKey.empty() && !detected) {
      // A key missing from a file the user named is an error. A detected file is only a
      // convenience, so there it falls through instead.
      return variableNotFound(chosenKey, source);
    }
  }

  if (!saved) {
    // This path is reached when no file value was saved, and it needs a terminal for the hidden
    // prompt.
    if (!Interactive()) return Errorf("pass --file so the value does not appear in shell history");
    // A key already chosen or formatted from the file is preferred over the raw --key text. Either
    // way selectVariableKeyForPush formats it again.
    Result<std::string> pushKey = selectVariableKeyForPush(chosenKey.empty() ? key : chosenKey,
                                                           *environment, skipList, *repo);
    if (!pushKey) return pushKey.Err();
    chosenKey = *pushKey;
    Result<std::optional<domain::Variable>> stored = repo->GetVariable(*environment, chosenKey);
    if (!stored) return stored.Err();
    Result<std::string> value = prompts().Secret("Variable value");
    if (!value) return value.Err();
    const bool changed = !*stored || (*stored)->value != *value;
    Result<std::string> finalReason = maybePromptValueChangeReason(reason, json, changed);
    if (!finalReason) return finalReason.Err();
    // Unlike the file path, no status is passed (std::nullopt), and the JSON output omits
    // "commented".
    if (Error err = repo->SetVariableWithOptions(
            *environment, chosenKey, *value,
            store::VariableWriteOptions{.reason = *finalReason, .commented = std::nullopt});
        err) {
      return err;
    }
    created = !*stored;
  }

  if (json) {
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    o["environment"] = *environment;
    o["key"] = chosenKey;
    o["saved"] = true;
    // "commented" appears only when the value came from a file entry.
    if (commented) o["commented"] = *commented;
    if (Error err = printJSON(out_, o); err) return err;
  } else {
    out_ << success(fmt::format("Saved {} in {}.", chosenKey, *environment)) << '\n';
  }
  // Runs after the success output, told whether the key was newly created. Delete calls the same
  // helper with both flags true.
  return maybePromptGenerateExample(created, false, json, *repo);
}

// Reads one variable and either writes it into a .env file, prints it, or only reports that it
// exists. No write lock is taken, because the repository is only read.
Error Runner::runVarPull(const Args& args) {
  cli::FlagSet flags("var pull", errOut_);
  std::string envName, key, file;
  bool showValues = false;
  bool json = false;
  flags.String(&envName, "env", "", "Environment name");
  flags.String(&key, "key", "", "Variable name");
  flags.String(&file, "file", "", "Output .env file");
  flags.Bool(&showValues, "show-values", false, "Print plaintext value to stdout");
  flags.Bool(&json, "json", false, "Print mutation result as JSON");
  Result<Args> rest = cli::Parse(flags, args, {"show-values", "json"});
  if (!rest) return rest.Err();

  Result<store::Repository> repo = store::Open("");
  if (!repo) return repo.Err();
  Result<std::string> environment =
      selectEnvironmentWithLabel(envName, "Select an environment", "env", *repo);
  if (!environment) return environment.Err();
  // The protected-environment check runs before any key is listed or read, under the "var.pull"
  // action name.
  if (Error err = requireProtectedEnvironmentAccess(*environment, "var.pull", *repo); err) {
    return err;
  }
  Result<std::string> chosenKey = selectVariableKey(key, *environment, *repo);
  if (!chosenKey) return chosenKey.Err();
  Result<std::optional<domain::Variable>> variable = repo->GetVariable(*environment, *chosenKey);
  if (!variable) return variable.Err();
  // GetVariable reports a missing key as an empty optional, not as an error, so the absence is
  // turned into an error here.
  if (!*variable) return variableNotFound(*chosenKey, *environment);
  const domain::Variable& found = **variable;

  if (!file.empty()) {
    Result<std::string> path = resolveEnvFileSavePath(repo->Root, file);
    if (!path) return path.Err();
    std::string existing;
    // A missing target file merges into empty text and so gets created. Any other read failure
    // aborts before anything is written.
    if (Result<std::string> text = ReadRegularFile(*path); text) {
      existing = std::move(*text);
    } else if (!text.Err().Is(ErrorKind::NotFound)) {
      return text.Err();
    }
    // A disabled variable is written commented out, so pushing the file keeps it disabled.
    std::set<std::string> commented;
    if (found.commented) commented.insert(found.key);
    const std::string merged =
        dotenv::Merge(existing, {{found.key, found.value}}, {found.key}, false, commented);
    if (Error err = writeEnvFileSave(*path, merged); err) return err;
  }

  // JSON output wins over every text message. The value is included only with --show-values, and
  // the file is still written first when --file was given.
  if (json) {
    Result<nlohmann::ordered_json> o = variableJSON(found, showValues);
    if (!o) return o.Err();
    return printJSON(out_, *o);
  }
  // The text messages are exclusive: a file write is reported instead of printing the value, even
  // when --show-values is also passed.
  if (!file.empty()) {
    out_ << success(fmt::format("Wrote {} to {}.", found.key, file)) << '\n';
  } else if (showValues) {
    // The value is printed through dotenv::FormatValue, so the line reads as KEY=value in .env
    // form.
    out_ << found.key << '=' << dotenv::FormatValue(found.value) << '\n';
  } else {
    out_ << warn(fmt::format(
                "{} exists in {}. Pass --file to write it or --show-values to print it.", found.key,
                *environment))
         << '\n';
  }
  return {};
}

// Copies a variable from a source environment to a different target. In value mode it copies the
// value and commented flag; in key-only mode it only adds the key to the target's layout. The key
// must exist in the source in both modes.
Error Runner::runVarPromote(const Args& args) {
  cli::FlagSet flags("var promote", errOut_);
  std::string from, to, key, modeText, reason;
  bool json = false;
  flags.String(&from, "from", "", "Source environment name");
  flags.String(&to, "to", "", "Target environment name");
  flags.String(&key, "key", "", "Variable name");
  flags.String(&modeText, "mode", "value", "Promotion mode: value or key-only");
  flags.String(&reason, "reason", "", "Reason stored in signed value changes and local events");
  flags.Bool(&json, "json", false, "Print promotion result as JSON");
  Result<Args> rest = cli::Parse(flags, args, {"json"});
  if (!rest) return rest.Err();
  // The mode is checked before the lock and repository are touched, so a bad --mode fails early.
  Result<std::string> mode = normalizeVariablePromotionMode(modeText);
  if (!mode) return mode.Err();

  Result<layout::FileLock> lock = lockForWriting(errOut_);
  if (!lock) return lock.Err();
  Result<store::Repository> repo = store::Open("");
  if (!repo) return repo.Err();
  Result<std::string> source =
      selectEnvironmentWithLabel(from, "Select source environment", "from", *repo);
  if (!source) return source.Err();
  // selectEnvironmentExcept is given the source name, so the target is a different environment.
  Result<std::string> target =
      selectEnvironmentExcept(to, *source, "Select target environment", "to", *repo);
  if (!target) return target.Err();
  Result<std::string> chosenKey = selectVariableKey(key, *source, *repo);
  if (!chosenKey) return chosenKey.Err();
  Result<std::optional<domain::Variable>> variable = repo->GetVariable(*source, *chosenKey);
  if (!variable) return variable.Err();
  if (!*variable) return variableNotFound(*chosenKey, *source);

  // hasFlag looks at the raw arguments, so even an explicit --mode value suppresses this prompt.
  // Only an omitted flag, which defaults to "value", asks the user.
  if (Interactive() && !hasFlag(args, "mode")) {
    const std::vector<prompt::SelectOption> options = {
        {"value", "value", "Promote the value and variable flags"},
        {"key only", "key-only", "Add the key to target layout without copying its value"},
    };
    // The preselected index follows the current mode: 1 for key-only, otherwise 0. The returned
    // text is the option's second column, such as "key-only".
    Result<std::string> chosen =
        prompts().SelectOptions("Promotion mode", options, *mode == "key-only" ? 1 : 0);
    if (!chosen) return chosen.Err();
    *mode = *chosen;
    printPromptAnswer(out_, "Promotion mode", *mode == "key-only" ? "key only" : "value");
  }

  // Key-only copies no value, so no change reason is asked for.
  if (*mode == "key-only") {
    if (Error err = repo->AddLayoutKey(*target, *chosenKey); err) return err;
  } else {
    Result<std::optional<domain::Variable>> current = repo->GetVariable(*target, *chosenKey);
    if (!current) return current.Err();
    // changed compares against the target's current value. An identical value already in the
    // target gives false.
    const bool changed = !*current || (*current)->value != (*variable)->value;
    Result<std::string> finalReason = maybePromptValueChangeReason(reason, json, changed);
    if (!finalReason) return finalReason.Err();
    if (Error err = repo->SetVariableWithOptions(
            *target, *chosenKey, (*variable)->value,
            store::VariableWriteOptions{.reason = *finalReason,
                                        .commented = (*variable)->commented});
        err) {
      return err;
    }
  }
  if (json) {
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    o["source"] = *source;
    o["environment"] = *target;
    o["key"] = *chosenKey;
    o["mode"] = *mode;
    o["promoted"] = true;
    return printJSON(out_, o);
  }
  if (*mode == "key-only") {
    out_ << success(fmt::format("Added {} to {} layout from {}.", *chosenKey, *target, *source))
         << '\n';
  } else {
    out_ << success(fmt::format("Promoted {} from {} to {}.", *chosenKey, *source, *target))
         << '\n';
  }
  return {};
}

// Deletes one key after a confirmation. --assume-yes and -y write the same bool. The reason is
// passed straight to DeleteVariable, with no change-reason prompt.
Error Runner::runVarDelete(const Args& args) {
  cli::FlagSet flags("var delete", errOut_);
  std::string envName, key, reason;
  bool assumeYes = false;
  bool json = false;
  flags.String(&envName, "env", "", "Environment name");
  flags.String(&key, "key", "", "Variable name");
  flags.String(&reason, "reason", "", "Reason stored in signed local events");
  flags.Bool(&assumeYes, "assume-yes", false, "Skip confirmation prompt");
  flags.Bool(&assumeYes, "y", false, "Skip confirmation prompt");
  flags.Bool(&json, "json", false, "Print mutation result as JSON");
  Result<Args> rest = cli::Parse(flags, args, {"assume-yes", "y", "json"});
  if (!rest) return rest.Err();

  Result<layout::FileLock> lock = lockForWriting(errOut_);
  if (!lock) return lock.Err();
  Result<store::Repository> repo = store::Open("");
  if (!repo) return repo.Err();
  Result<std::string> environment =
      selectEnvironmentWithLabel(envName, "Select an environment", "env", *repo);
  if (!environment) return environment.Err();
  Result<std::string> chosenKey = selectVariableKey(key, *environment, *repo);
  if (!chosenKey) return chosenKey.Err();
  Result<bool> yes =
      confirm(fmt::format("Delete {} from {}?", *chosenKey, *environment), assumeYes);
  if (!yes) return yes.Err();
  // Declining the confirmation is returned as an error, so the command does not exit as a success.
  if (!*yes) return Errorf("canceled");
  if (Error err = repo->DeleteVariable(*environment, *chosenKey, reason); err) return err;
  if (json) {
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    o["environment"] = *environment;
    o["key"] = *chosenKey;
    o["deleted"] = true;
    if (Error err = printJSON(out_, o); err) return err;
  } else {
    out_ << danger(fmt::format("Deleted {} from {}.", *chosenKey, *environment)) << '\n';
  }
  // Both flags are true here, while push passes its created flag and false.
  return maybePromptGenerateExample(true, true, json, *repo);
}

Error Runner::runVarStatus(const Args& args) {
  // No implied status, so the state must come from a flag or a positional word.
  return runVarStatusWithTarget(args, std::nullopt);
}

Error Runner::runVarEnable(const Args& args) {
  // false is the commented flag, meaning "store as enabled".
  return runVarStatusWithTarget(args, false);
}

Error Runner::runVarDisable(const Args& args) {
  // true is the commented flag, meaning "store as disabled".
  return runVarStatusWithTarget(args, true);
}

// Collects every way of naming the target state: the implied value from enable or disable, the
// three flags, and any positional words. It requires them all to agree, then makes one
// UpdateVariableCommented call under the write lock.
Error Runner::runVarStatusWithTarget(const Args& args, std::optional<bool> implied) {
  cli::FlagSet flags("var status", errOut_);
  std::string envName, key, reason;
  bool commentedFlag = false, enabledFlag = false, disabledFlag = false, json = false;
  flags.String(&envName, "env", "", "Environment name");
  flags.String(&key, "key", "", "Variable name");
  flags.Bool(&commentedFlag, "commented", false, "Store the variable as commented/disabled");
  flags.Bool(&enabledFlag, "enabled", false, "Store the variable as enabled");
  flags.Bool(&disabledFlag, "disabled", false, "Store the variable as disabled");
  flags.String(&reason, "reason", "", "Reason stored in signed local events");
  flags.Bool(&json, "json", false, "Print mutation result as JSON");
  Result<Args> rest = cli::Parse(flags, args, {"commented", "enabled", "disabled", "json"});
  if (!rest) return rest.Err();

  // Each target is "commented": true means disabled.
  std::vector<bool> targets;
  if (implied) targets.push_back(*implied);
  // hasFlag checks the raw arguments, so only flags actually present add a target.
  if (hasFlag(args, "commented")) targets.push_back(commentedFlag);
  // --enabled is inverted into the commented sense; a set --enabled pushes false.
  if (hasFlag(args, "enabled")) targets.push_back(!enabledFlag);
  if (hasFlag(args, "disabled")) targets.push_back(disabledFlag);
  for (const std::string& word : *rest) {
    Result<bool> parsed = parseVarStatus(word);
    if (!parsed) return parsed.Err();
    targets.push_back(*parsed);
  }
  if (targets.empty()) return Errorf("pass --enabled or --disabled");
  // adjacent_find with not_equal_to finds the first neighbouring pair that differ, so no match
  // means all targets are equal. "var disable on" gives [true, false] and is rejected, while "var
  // enable --enabled" gives [false, false] and passes.
  if (std::adjacent_find(targets.begin(), targets.end(), std::not_equal_to<>()) != targets.end()) {
    return Errorf("conflicting variable status options");
  }
  const bool commented = targets.front();

  Result<layout::FileLock> lock = lockForWriting(errOut_);
  if (!lock) return lock.Err();
  Result<store::Repository> repo = store::Open("");
  if (!repo) return repo.Err();
  Result<std::string> environment =
      selectEnvironmentWithLabel(envName, "Select an environment", "env", *repo);
  if (!environment) return environment.Err();
  Result<std::string> chosenKey = selectVariableKey(key, *environment, *repo);
  if (!chosenKey) return chosenKey.Err();
  // The result carries updated=false when the variable already had this state, and the text output
  // below reports that case separately.
  Result<store::VariableStatusUpdateResult> result =
      repo->UpdateVariableCommented(*environment, *chosenKey, commented, reason);
  if (!result) return result.Err();
  if (json) {
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    // The JSON uses the environment and key returned by the repository, while the text messages
    // use the chosen names.
    o["environment"] = result->environment;
    o["key"] = result->key;
    o["commented"] = result->commented;
    o["enabled"] = !result->commented;
    o["updated"] = result->updated;
    return printJSON(out_, o);
  }
  if (result->updated) {
    out_ << success(fmt::format("{} {} in {}.", commented ? "Disabled" : "Enabled", *chosenKey,
                                *environment))
         << '\n';
  } else {
    out_ << fmt::format("{} is already {} in {}.", *chosenKey, commented ? "disabled" : "enabled",
                        *environment)
         << '\n';
  }
  return {};
}

// Shows, and optionally replaces, a variable's note. The value itself is never shown. --note
// replaces the note directly; otherwise an interactive session can view or edit it.
Error Runner::runVarContext(const Args& args) {
  cli::FlagSet flags("var context", errOut_);
  std::string envName, key, note;
  bool json = false;
  flags.String(&envName, "env", "", "Environment name");
  flags.String(&key, "key", "", "Variable name");
  flags.String(&note, "note", "", "Replace the encrypted note for this variable");
  flags.Bool(&json, "json", false, "Print decrypted context as JSON");
  Result<Args> rest = cli::Parse(flags, args, {"json"});
  if (!rest) return rest.Err();
  const bool noteGiven = hasFlag(args, "note");

  // The write lock is taken only when --note was passed; a view alone uses a default FileLock.
  Result<layout::FileLock> lock = noteGiven ? lockForWriting(errOut_) : layout::FileLock();
  if (!lock) return lock.Err();
  Result<store::Repository> repo = store::Open("");
  if (!repo) return repo.Err();
  Result<std::string> environment =
      selectEnvironmentWithLabel(envName, "Select an environment", "env", *repo);
  if (!environment) return environment.Err();
  Result<std::string> chosenKey = selectVariableKey(key, *environment, *repo);
  if (!chosenKey) return chosenKey.Err();
  if (noteGiven) {
    // The note is written before the variable is read back, so the output below shows the new
    // note.
    if (Error err = repo->SetVariableNote(*environment, *chosenKey, note); err) return err;
  }
  Result<std::optional<domain::Variable>> variable = repo->GetVariable(*environment, *chosenKey);
  if (!variable) return variable.Err();
  if (!*variable) return variableNotFound(*chosenKey, *environment);
  // The value is dropped here so neither the JSON nor the text output can carry it.
  domain::Variable found = std::move(**variable);
  found.value.clear();
  found.hasValue = false;
  if (json) {
    Result<nlohmann::ordered_json> o = variableJSON(found, false);
    if (!o) return o.Err();
    return printJSON(out_, *o);
  }

  // The menu appears only in an interactive session when --note was not passed. An existing note
  // offers View or Update; a missing one asks whether to add one, with No preselected.
  if (Interactive() && !noteGiven) {
    bool update = false;
    if (!found.note.empty()) {
      Result<std::string> choice = prompts().SelectWithHelp(prompt::kHelpLine, "Variable note",
                                                            {"View note", "Update note"}, 0);
      if (!choice) return choice.Err();
      update = *choice == "Update note";
    } else {
      Result<bool> add =
          prompts().Confirm(fmt::format("{} has no note. Add one now?", found.key), false);
      if (!add) return add.Err();
      update = *add;
    }
    if (update) {
      Result<std::string> answer = prompts().askPlain("Variable note", found.note);
      if (!answer) return answer.Err();
      // The repository is written only when the edited text differs from the current note.
      if (*answer != found.note) {
        if (Error err = repo->SetVariableNote(*environment, found.key, *answer); err) return err;
        found.note = *answer;
      }
    }
  }
  if (!found.note.empty()) {
    // The note passes through terminalSafeText before printing; the key is printed as it is.
    out_ << fmt::format("{} note: {}", found.key, terminalSafeText(found.note)) << '\n';
  } else {
    out_ << warn(fmt::format("{} has no note.", found.key)) << '\n';
  }
  return {};
}

}  // namespace quillsafe::app
