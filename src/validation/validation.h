// Schema files and the validation engine: the shared and per-environment rule files of the
// state directory (a small YAML subset of their own), merged into one rule set that values are
// checked against.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "domain/records.h"

namespace quillsafe::validation {

// One rule of a key: a name (case-sensitive) and its argument, which may be empty.
struct Rule {
  std::string Name;
  std::string Argument;

  bool operator==(const Rule&) const = default;
};

// RuleSet maps a variable key to its rules in the order they were read. A key may be present
// with no rules.
using RuleSet = std::map<std::string, std::vector<Rule>>;

struct ValidationError {
  std::string Key;
  std::string Rule;  // the rule as written (formatRule)
  std::string Message;

  bool operator==(const ValidationError&) const = default;
};

struct Result {
  std::string Environment;
  std::string File;  // the .env file checked, as the caller named it; empty for stored values
  bool Passed = true;
  std::vector<ValidationError> Errors;
  std::vector<std::string> Warnings;
};

// VariableReader serves the different_from rule: the values of another environment. The
// opened project satisfies it through an adapter in the command layer.
class VariableReader {
 public:
  virtual ~VariableReader() = default;
  virtual quillsafe::Result<std::map<std::string, domain::Variable>> ReadVariables(
      std::string_view environment) = 0;
};

// The two schema file locations under a project root.
std::string SharedSchemaPath(std::string_view projectRoot);
std::string EnvironmentSchemaPath(std::string_view projectRoot, std::string_view environment);

// LoadRules merges the shared file's rules with the environment file's (appended after them)
// and warns "No schema rules found." when no key remains. Missing files are not errors.
quillsafe::Result<RuleSet> LoadRules(std::string_view projectRoot, std::string_view environment,
                                     std::vector<std::string>* warnings = nullptr);

// Validate checks values against the environment's rule set. file is copied into the result.
quillsafe::Result<Result> Validate(std::string_view projectRoot, VariableReader& reader,
                                   std::string_view environment,
                                   const std::map<std::string, std::string>& values,
                                   std::string_view file);

// ReferencedEnvironments lists, sorted and without duplicates, the other environments that the
// environment's different_from rules name.
quillsafe::Result<std::vector<std::string>> ReferencedEnvironments(std::string_view projectRoot,
                                                                   std::string_view environment);

// ParseFile reads one schema file. A missing file is a NotFound error.
quillsafe::Result<RuleSet> ParseFile(const std::string& path);
// ParseText reads schema text already in memory (ParseFile's parser).
quillsafe::Result<RuleSet> ParseText(std::string_view text);

// WriteRules writes one schema file directly (mode 0644, parents 0755), keys in byte order.
Error WriteRules(const std::string& path, const RuleSet& rules);

// The written forms: yamlScalar of a text, and formatRule of a rule (both the file form and
// the Rule member of a ValidationError).
std::string yamlScalar(std::string_view text);
std::string formatRule(const Rule& rule);
// readScalar undoes yamlScalar (and reads the other quoting the files allow).
std::string readScalar(std::string_view text);
// parseRule reads an item text: a scalar cut at its first colon into name and argument.
Rule parseRule(std::string_view item);
// splitCSV splits at every comma, trims, and drops empty pieces.
std::vector<std::string> splitCSV(std::string_view text);

// evaluateRule checks one rule against a non-empty value; it returns the failure message, or
// an empty text when the rule passes. different_from is evaluated by Validate, not here.
std::string evaluateRule(const Rule& rule, std::string_view value);

// IsEmailAddress tells whether text is exactly one RFC 5322 address: a bare local-part@domain,
// or a display name followed by that address in angle brackets.
bool IsEmailAddress(std::string_view text);

// JSON forms ("key", "rule", "message"; "environment", "file" when set, "passed", "errors"
// always an array, "warnings" when any; "name", "argument" when set).
nlohmann::ordered_json ToJSON(const ValidationError& error);
nlohmann::ordered_json ToJSON(const Result& result);
nlohmann::ordered_json ToJSON(const Rule& rule);

}  // namespace quillsafe::validation
