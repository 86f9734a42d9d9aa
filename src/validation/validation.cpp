/*
 * Merges the shared schema file and then the environment's schema file into one RuleSet, and
 * checks a map of values against it. Validate walks keys in byte order and each key's rules in
 * file order. An empty or absent value fails only "required", and "nullable" is always skipped.
 * different_from reads another environment through the VariableReader, and every other rule goes
 * to evaluateRule. ReferencedEnvironments loads rules the same way to list the environments that
 * different_from needs. The ToJSON overloads render errors, results and rules.
 */
#include "validation/validation.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/text.h"

namespace quillsafe::validation {

namespace {

constexpr std::string_view kNoRulesWarning = "No schema rules found.";

// mergeFile appends the rules of the schema file at path, when there is one, to rules.
Error mergeFile(const std::string& path, RuleSet& rules) {
  struct stat st {};
  // stat runs first so that a missing file is skipped quietly, while any other stat failure is
  // reported.
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return OsError("stat", path, errno);
  }
  quillsafe::Result<RuleSet> file = ParseFile(path);
  if (!file) return file.Err();
  // Unlike a repeated key inside one file, a key present in both files keeps all its rules: the
  // shared file's rules come first, followed by the environment file's.
  for (auto& [key, list] : *file) {
    std::vector<Rule>& merged = rules[key];
    merged.insert(merged.end(), std::make_move_iterator(list.begin()),
                  std::make_move_iterator(list.end()));
  }
  return {};
}

// The environment a different_from rule names, or empty when it names none to read.
std::string otherEnvironment(const Rule& rule, std::string_view environment) {
  const std::string_view other = TrimSpace(rule.Argument);
  // A rule that names no environment, or names the one being checked, gives an empty name, and the
  // rule then passes without reading anything.
  if (other.empty() || other == environment) return "";
  return std::string(other);
}

std::string checkDifferentFrom(const Rule& rule, std::string_view key, std::string_view value,
                               VariableReader& reader, std::string_view environment) {
  const std::string other = otherEnvironment(rule, environment);
  if (other.empty()) return "";
  // The cause (no such environment, no access) stays out of the report on purpose: the rule
  // only says it could not compare.
  quillsafe::Result<std::map<std::string, domain::Variable>> variables =
      reader.ReadVariables(other);
  // The message shows the argument as written, not the trimmed name.
  if (!variables) return "could not compare with " + rule.Argument;
  const auto found = variables->find(std::string(key));
  // A key missing from the other environment counts as different, so the rule passes.
  if (found != variables->end() && found->second.value == value) {
    return "must be different from " + rule.Argument;
  }
  return "";
}

}  // namespace

std::string SharedSchemaPath(std::string_view projectRoot) {
  return std::string(projectRoot) + "/.quillsafe/schema.yaml";
}

std::string EnvironmentSchemaPath(std::string_view projectRoot, std::string_view environment) {
  // EnvironmentSchemaPath("/p", "production") gives "/p/.quillsafe/schemas/production.yaml".
  return std::string(projectRoot) + "/.quillsafe/schemas/" + std::string(environment) + ".yaml";
}

quillsafe::Result<RuleSet> LoadRules(std::string_view projectRoot, std::string_view environment,
                                     std::vector<std::string>* warnings) {
  RuleSet rules;
  if (Error err = mergeFile(SharedSchemaPath(projectRoot), rules); err) return err;
  if (Error err = mergeFile(EnvironmentSchemaPath(projectRoot, environment), rules); err) {
    return err;
  }
  if (warnings != nullptr) {
    // Warnings are cleared only when a vector is given, so a call with a null pointer reports
    // none.
    warnings->clear();
    if (rules.empty()) warnings->emplace_back(kNoRulesWarning);
  }
  return rules;
}

quillsafe::Result<Result> Validate(std::string_view projectRoot, VariableReader& reader,
                                   std::string_view environment,
                                   const std::map<std::string, std::string>& values,
                                   std::string_view file) {
  Result result;
  quillsafe::Result<RuleSet> rules = LoadRules(projectRoot, environment, &result.Warnings);
  if (!rules) return rules.Err();
  result.Environment = std::string(environment);
  result.File = std::string(file);

  for (const auto& [key, list] : *rules) {
    const auto found = values.find(key);
    // A key absent from values is treated the same as an empty value.
    const std::string_view value =
        found == values.end() ? std::string_view() : std::string_view(found->second);
    for (const Rule& rule : list) {
      if (rule.Name == "nullable") continue;
      std::string message;
      // With an empty value, rules [required, min_length:3] give one error, "is required", and
      // min_length is skipped.
      if (value.empty()) {
        if (rule.Name != "required") continue;
        message = "is required";
      } else if (rule.Name == "different_from") {
        message = checkDifferentFrom(rule, key, value, reader, environment);
      } else {
        message = evaluateRule(rule, value);
      }
      // The rule column uses formatRule, so it matches the form written in the schema file.
      if (!message.empty()) result.Errors.push_back({key, formatRule(rule), std::move(message)});
    }
  }
  result.Passed = result.Errors.empty();
  return result;
}

quillsafe::Result<std::vector<std::string>> ReferencedEnvironments(std::string_view projectRoot,
                                                                   std::string_view environment) {
  quillsafe::Result<RuleSet> rules = LoadRules(projectRoot, environment);
  if (!rules) return rules.Err();
  std::vector<std::string> names;
  for (const auto& [key, list] : *rules) {
    for (const Rule& rule : list) {
      if (rule.Name != "different_from") continue;
      std::string other = otherEnvironment(rule, environment);
      if (!other.empty()) names.push_back(std::move(other));
    }
  }
  // Sorting followed by unique drops names repeated across keys or rules.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

nlohmann::ordered_json ToJSON(const ValidationError& error) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["key"] = error.Key;
  out["rule"] = error.Rule;
  out["message"] = error.Message;
  return out;
}

nlohmann::ordered_json ToJSON(const Result& result) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["environment"] = result.Environment;
  if (!result.File.empty()) out["file"] = result.File;
  // "passed" is derived from Errors, not from result.Passed.
  out["passed"] = result.Errors.empty();
  nlohmann::ordered_json errors = nlohmann::ordered_json::array();
  for (const ValidationError& e : result.Errors)
    errors.push_back(ToJSON(e));
  out["errors"] = std::move(errors);
  if (!result.Warnings.empty()) out["warnings"] = result.Warnings;
  return out;
}

nlohmann::ordered_json ToJSON(const Rule& rule) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["name"] = rule.Name;
  if (!rule.Argument.empty()) out["argument"] = rule.Argument;
  return out;
}

}  // namespace quillsafe::validation
