// The annotation commands of the variable group: list, set and remove the typed, signed,
// non-secret facts kept in a key's metadata (an owner, a rotation period, a deployment flag).
#include <charconv>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/helpers.h"
#include "app/json_output.h"
#include "app/output.h"
#include "app/runner.h"
#include "app/var.h"
#include "app/write_lock.h"
#include "base/quote.h"
#include "base/streams.h"
#include "base/text.h"
#include "cli/flags.h"
#include "dotenv/dotenv.h"
#include "prompt/session.h"
#include "store/repository.h"

namespace quillsafe::app {

namespace {

// Extra picker entry offered by selectAnnotationKey when allowNew is set. Choosing it leads to
// typing a key by hand.
constexpr std::string_view kNewKey = "New key";

// parseAnnotationNumber reads a decimal floating-point number, all of the trimmed text.
Result<domain::KeyAnnotationValue> parseAnnotationNumber(std::string_view text) {
  // The whole trimmed text must parse as a double. from_chars reads decimal or exponent forms such
  // as "90" or "1.5e3".
  const std::string_view trimmed = TrimSpace(text);
  double number = 0;
  const char* end = trimmed.data() + trimmed.size();
  const std::from_chars_result parsed = std::from_chars(trimmed.data(), end, number);
  // Range is checked before syntax, so "1e999" reports out of range rather than invalid syntax.
  if (parsed.ec == std::errc::result_out_of_range) {
    return Errorf("invalid number annotation value {}: value out of range", Quote(text));
  }
  // A trailing suffix leaves ptr short of end: "90 days" parses 90 but is rejected. An empty or
  // blank text is rejected explicitly.
  if (trimmed.empty() || parsed.ec != std::errc() || parsed.ptr != end) {
    return Errorf("invalid number annotation value {}: invalid syntax", Quote(text));
  }
  return domain::KeyAnnotationValue{.type = "number",
                                    .stringValue = std::nullopt,
                                    .numberValue = number,
                                    .boolValue = std::nullopt};
}

// Builds a typed value. A string is kept exactly as given, untrimmed; a number goes through
// parseAnnotationNumber. Any type other than "string" or "number" is read as a bool.
Result<domain::KeyAnnotationValue> parseAnnotationValue(std::string_view type,
                                                        std::string_view text) {
  if (type == "string") {
    return domain::KeyAnnotationValue{.type = "string",
                                      .stringValue = std::string(text),
                                      .numberValue = std::nullopt,
                                      .boolValue = std::nullopt};
  }
  if (type == "number") return parseAnnotationNumber(text);
  Result<bool> value = parseAnnotationBool(text);
  if (!value) return value.Err();
  return domain::KeyAnnotationValue{.type = "bool",
                                    .stringValue = std::nullopt,
                                    .numberValue = std::nullopt,
                                    .boolValue = *value};
}

// Output for set and remove: environment, key and the annotation as serialized by store::ToJSON.
// "removed": true is added only for removals.
Result<nlohmann::ordered_json> annotationMutationJSON(std::string_view environment,
                                                      std::string_view key,
                                                      const store::KeyAnnotation& annotation,
                                                      bool removed) {
  Result<domain::JSON> tree = store::ToJSON(annotation);
  if (!tree) return tree.Err();
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["environment"] = environment;
  o["key"] = key;
  o["annotation"] = toOrderedJSON(*tree);
  if (removed) o["removed"] = true;
  return o;
}

}  // namespace

// The text is matched after trimming and lower-casing, so " YES " gives true and "Off" gives
// false. Anything else, such as "2", is an error quoting the original text.
Result<bool> parseAnnotationBool(std::string_view text) {
  const std::string word = ToLowerASCII(TrimSpace(text));
  for (std::string_view yes : {"1", "t", "y", "on", "yes", "true"}) {
    if (word == yes) return true;
  }
  for (std::string_view no : {"0", "f", "n", "no", "off", "false"}) {
    if (word == no) return false;
  }
  return Errorf("invalid bool annotation value {}", Quote(text));
}

// Each known type with its field missing prints as "", and an unknown type prints "<invalid>".
// Non-finite numbers are caught before formatting.
std::string formatKeyAnnotationValue(const domain::KeyAnnotationValue& value) {
  if (value.type == "bool") {
    if (!value.boolValue) return "";
    return *value.boolValue ? "true" : "false";
  }
  if (value.type == "number") {
    if (!value.numberValue) return "";
    if (!std::isfinite(*value.numberValue)) return "<invalid>";
    char buf[512];
    const std::to_chars_result written =
        std::to_chars(buf, buf + sizeof buf, *value.numberValue, std::chars_format::fixed);
    // A failed conversion, such as running out of buffer, is shown as "<invalid>" rather than cut
    // off.
    if (written.ec != std::errc()) return "<invalid>";
    return std::string(buf, written.ptr);
  }
  if (value.type == "string") {
    if (!value.stringValue) return "";
    return Quote(*value.stringValue);
  }
  return "<invalid>";
}

// Handles its own help before dispatch, because it prints usage examples. Help is shown when the
// first argument is a help word, or when there are no arguments and no terminal to pick a command.
// Help output returns success.
Error Runner::runVarAnnotation(const Args& args) {
  static constexpr CommandRow kAnnotationCommands[] = {
      {"list", "List annotations for a key", &Runner::runVarAnnotationList},
      {"set", "Set a string, number, or bool annotation", &Runner::runVarAnnotationSet},
      {"remove", "Remove an annotation from a key", &Runner::runVarAnnotationRemove},
  };
  static constexpr CommandRow kAnnotationHidden[] = {
      {"show", "", &Runner::runVarAnnotationList},
      {"put", "", &Runner::runVarAnnotationSet},
      {"delete", "", &Runner::runVarAnnotationRemove},
      {"unset", "", &Runner::runVarAnnotationRemove},
  };

  const bool help = args.empty() ? !Interactive() : isHelpWord(args[0]);
  if (help) {
    out_ << "Usage: quillsafe var annotation <command> [options]\n\n" << warn("Commands:") << '\n';
    printCommandDescriptions(out_, kAnnotationCommands);
    out_ << "\nExamples:\n"
            "  quillsafe var annotation set --env production --key APP_KEY --name owner --string "
            "platform\n"
            "  quillsafe var annotation set --env production --key APP_KEY --name rotation_days "
            "--number 90\n"
            "  quillsafe var annotation set --env production --key APP_KEY --name deploy.managed "
            "--bool true\n"
            "  quillsafe var annotation list --env production --key APP_KEY\n";
    return {};
  }
  // Everything else goes to runGroup with the visible commands and the hidden aliases show, put,
  // delete and unset.
  return runGroup({"var annotation", "Select an annotation command",
                   "Usage: quillsafe var annotation <command> [options]", kAnnotationCommands,
                   kAnnotationHidden},
                  args);
}

// Picks a key from those that already have key metadata in the environment, not from the stored
// variables. A given key is formatted first. allowNew adds "New key" for set; without it, an empty
// list is an error.
Result<std::string> Runner::selectAnnotationKey(std::string_view given,
                                                std::string_view environment, bool allowNew,
                                                store::Repository& repo) {
  if (!given.empty()) {
    Result<dotenv::FormattedKey> formatted = dotenv::FormatKey(given);
    if (!formatted) return formatted.Err();
    return formatted->Key;
  }
  if (!Interactive()) return Errorf("pass --key");
  Result<std::vector<std::string>> keys = repo.ReadKeyMetadataKeys(environment);
  if (!keys) return keys.Err();
  if (!keys->empty()) {
    std::vector<std::string> items = *keys;
    if (allowNew) items.emplace_back(kNewKey);
    Result<std::string> chosen =
        prompts().SelectWithHelp(prompt::kHelpLine, "Select a key", items, 0);
    if (!chosen) return chosen.Err();
    // Any real key is returned. Only "New key", or an empty list when allowNew is set, falls
    // through to manual entry.
    if (!allowNew || *chosen != kNewKey) return chosen;
  } else if (!allowNew) {
    return Errorf("no keys are stored in {}", environment);
  }
  return askManualVariableKey();
}

// Lists one key's annotations without a write lock, since nothing is changed. Existing keys only:
// allowNew is false.
Error Runner::runVarAnnotationList(const Args& args) {
  cli::FlagSet flags("var annotation list", errOut_);
  std::string envName, key;
  bool json = false;
  flags.String(&envName, "env", "", "Environment name");
  flags.String(&key, "key", "", "Variable name");
  flags.Bool(&json, "json", false, "Print annotations as JSON");
  Result<Args> rest = cli::Parse(flags, args, {"json"});
  if (!rest) return rest.Err();

  Result<store::Repository> repo = store::Open("");
  if (!repo) return repo.Err();
  Result<std::string> environment =
      selectEnvironmentWithLabel(envName, "Select an environment", "env", *repo);
  if (!environment) return environment.Err();
  Result<std::string> chosenKey = selectAnnotationKey(key, *environment, false, *repo);
  if (!chosenKey) return chosenKey.Err();
  Result<store::KeyAnnotationsResult> result = repo->ReadKeyAnnotations(*environment, *chosenKey);
  if (!result) return result.Err();
  if (json) {
    Result<domain::JSON> tree = store::ToJSON(*result);
    if (!tree) return tree.Err();
    return printJSON(out_, toOrderedJSON(*tree));
  }
  if (result->annotations.empty()) {
    out_ << warn(fmt::format("{} has no annotations.", *chosenKey)) << '\n';
    return {};
  }
  // Each name and formatted value passes through terminalSafeText, printed as name=value.
  for (const store::KeyAnnotation& annotation : result->annotations) {
    out_ << terminalSafeText(annotation.name) << '='
         << terminalSafeText(formatKeyAnnotationValue(annotation.value)) << '\n';
  }
  return {};
}

// Sets one typed annotation on a key, which may be new. The value's type comes from exactly one of
// --string, --number or --bool, or from prompts when none is given in an interactive session.
Error Runner::runVarAnnotationSet(const Args& args) {
  cli::FlagSet flags("var annotation set", errOut_);
  std::string envName, key, name, stringValue, numberValue, boolValue;
  bool json = false;
  flags.String(&envName, "env", "", "Environment name");
  flags.String(&key, "key", "", "Variable name");
  flags.String(&name, "name", "", "Annotation name");
  flags.String(&stringValue, "string", "", "String annotation value");
  flags.String(&numberValue, "number", "", "Number annotation value");
  flags.String(&boolValue, "bool", "", "Boolean annotation value");
  flags.Bool(&json, "json", false, "Print annotation as JSON");
  Result<Args> rest = cli::Parse(flags, args, {"json"});
  if (!rest) return rest.Err();
  const bool hasString = hasFlag(args, "string");
  const bool hasNumber = hasFlag(args, "number");
  const bool hasBool = hasFlag(args, "bool");
  // Counts how many type flags are present. "--string a --bool true" sums to 2 and fails before
  // the lock is taken.
  if (int(hasString) + int(hasNumber) + int(hasBool) > 1) {
    return Errorf("pass only one of --string, --number, or --bool");
  }

  Result<layout::FileLock> lock = lockForWriting(errOut_);
  if (!lock) return lock.Err();
  Result<store::Repository> repo = store::Open("");
  if (!repo) return repo.Err();
  Result<std::string> environment =
      selectEnvironmentWithLabel(envName, "Select an environment", "env", *repo);
  if (!environment) return environment.Err();
  Result<std::string> chosenKey = selectAnnotationKey(key, *environment, true, *repo);
  if (!chosenKey) return chosenKey.Err();

  // Only the --name text is trimmed here. An empty name falls back to the prompt, or fails when
  // not interactive.
  std::string annotationName(TrimSpace(name));
  if (annotationName.empty()) {
    if (!Interactive()) return Errorf("pass --name");
    Result<std::string> asked = prompts().askPlain("Annotation name", "");
    if (!asked) return asked.Err();
    annotationName = *asked;
  }

  // The value starts out as an error, so a non-interactive run with no type flag reports which
  // flags to pass.
  Result<domain::KeyAnnotationValue> value = Errorf("pass --string, --number, or --bool");
  // Presence is what counts, so "--string" with an empty text sets an empty string.
  if (hasString) {
    value = parseAnnotationValue("string", stringValue);
  } else if (hasNumber) {
    value = parseAnnotationValue("number", numberValue);
  } else if (hasBool) {
    value = parseAnnotationValue("bool", boolValue);
  } else if (Interactive()) {
    Result<std::string> type = prompts().SelectWithHelp(prompt::kHelpLine, "Annotation type",
                                                        {"string", "number", "bool"}, 0);
    if (!type) return type.Err();
    Result<std::string> text = prompts().askPlain("Annotation value", "");
    if (!text) return text.Err();
    value = parseAnnotationValue(*type, *text);
  }
  if (!value) return value.Err();

  // The output uses the annotation the repository returns rather than the input.
  Result<store::KeyAnnotation> stored =
      repo->SetKeyAnnotation(*environment, *chosenKey, annotationName, *value);
  if (!stored) return stored.Err();
  if (json) {
    Result<nlohmann::ordered_json> o =
        annotationMutationJSON(*environment, *chosenKey, *stored, false);
    if (!o) return o.Err();
    return printJSON(out_, *o);
  }
  out_ << success("Set")
       << fmt::format(" {}={} on {} in {}.", terminalSafeText(stored->name),
                      terminalSafeText(formatKeyAnnotationValue(stored->value)), *chosenKey,
                      *environment)
       << '\n';
  return {};
}

// Removes one named annotation. Only keys with metadata can be picked, and without --name an
// interactive session picks from the key's current annotations.
Error Runner::runVarAnnotationRemove(const Args& args) {
  cli::FlagSet flags("var annotation remove", errOut_);
  std::string envName, key, name;
  bool json = false;
  flags.String(&envName, "env", "", "Environment name");
  flags.String(&key, "key", "", "Variable name");
  flags.String(&name, "name", "", "Annotation name");
  flags.Bool(&json, "json", false, "Print removed annotation as JSON");
  Result<Args> rest = cli::Parse(flags, args, {"json"});
  if (!rest) return rest.Err();

  Result<layout::FileLock> lock = lockForWriting(errOut_);
  if (!lock) return lock.Err();
  Result<store::Repository> repo = store::Open("");
  if (!repo) return repo.Err();
  Result<std::string> environment =
      selectEnvironmentWithLabel(envName, "Select an environment", "env", *repo);
  if (!environment) return environment.Err();
  Result<std::string> chosenKey = selectAnnotationKey(key, *environment, false, *repo);
  if (!chosenKey) return chosenKey.Err();

  std::string annotationName(TrimSpace(name));
  if (annotationName.empty()) {
    if (!Interactive()) return Errorf("pass --name");
    Result<store::KeyAnnotationsResult> current =
        repo->ReadKeyAnnotations(*environment, *chosenKey);
    if (!current) return current.Err();
    // A key with no annotations is an error rather than an empty picker.
    if (current->annotations.empty()) return Errorf("{} has no annotations", *chosenKey);
    std::vector<std::string> names;
    for (const store::KeyAnnotation& annotation : current->annotations)
      names.push_back(annotation.name);
    Result<std::string> chosen =
        prompts().SelectWithHelp(prompt::kHelpLine, "Select an annotation", names, 0);
    if (!chosen) return chosen.Err();
    annotationName = *chosen;
  }

  Result<store::KeyAnnotation> removed =
      repo->RemoveKeyAnnotation(*environment, *chosenKey, annotationName);
  // The removed annotation is returned by the repository and is what gets printed.
  if (!removed) return removed.Err();
  if (json) {
    Result<nlohmann::ordered_json> o =
        annotationMutationJSON(*environment, *chosenKey, *removed, true);
    if (!o) return o.Err();
    return printJSON(out_, *o);
  }
  out_ << success("Removed")
       << fmt::format(" {} from {} in {}.", terminalSafeText(removed->name), *chosenKey,
                      *environment)
       << '\n';
  return {};
}

}  // namespace quillsafe::app
