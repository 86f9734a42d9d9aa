// Placeholder until the engine lands: every entry point answers "not built yet".
#include "validation/validation.h"

namespace quillsafe::validation {

namespace {
Error notYet() {
  return Errorf("validation is not built yet");
}
}  // namespace

std::string SharedSchemaPath(std::string_view projectRoot) {
  return std::string(projectRoot) + "/.quillsafe/schema.yaml";
}
std::string EnvironmentSchemaPath(std::string_view projectRoot, std::string_view environment) {
  return std::string(projectRoot) + "/.quillsafe/schemas/" + std::string(environment) + ".yaml";
}
quillsafe::Result<RuleSet> LoadRules(std::string_view, std::string_view,
                                     std::vector<std::string>*) {
  return notYet();
}
quillsafe::Result<Result> Validate(std::string_view, VariableReader&, std::string_view,
                                   const std::map<std::string, std::string>&, std::string_view) {
  return notYet();
}
quillsafe::Result<std::vector<std::string>> ReferencedEnvironments(std::string_view,
                                                                   std::string_view) {
  return notYet();
}
quillsafe::Result<RuleSet> ParseFile(const std::string&) {
  return notYet();
}
quillsafe::Result<RuleSet> ParseText(std::string_view) {
  return notYet();
}
Error WriteRules(const std::string&, const RuleSet&) {
  return notYet();
}
std::string yamlScalar(std::string_view text) {
  return std::string(text);
}
std::string formatRule(const Rule& rule) {
  return rule.Argument.empty() ? rule.Name : rule.Name + ":" + rule.Argument;
}
std::string readScalar(std::string_view text) {
  return std::string(text);
}
Rule parseRule(std::string_view item) {
  return Rule{std::string(item), ""};
}
std::vector<std::string> splitCSV(std::string_view) {
  return {};
}
std::string evaluateRule(const Rule&, std::string_view) {
  return "";
}
bool IsEmailAddress(std::string_view) {
  return false;
}
nlohmann::ordered_json ToJSON(const ValidationError&) {
  return {};
}
nlohmann::ordered_json ToJSON(const Result&) {
  return {};
}
nlohmann::ordered_json ToJSON(const Rule&) {
  return {};
}

}  // namespace quillsafe::validation
