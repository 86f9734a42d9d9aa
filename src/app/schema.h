// Schema files as the schema commands edit them: paths given by the user kept inside the
// project and never written through a symbolic link, whole-file saves through a temporary
// file, and the rule edits of a key.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "validation/validation.h"

namespace quillsafe::app {

// The schema file the rule and key commands edit when no --file is given.
inline constexpr std::string_view kDefaultSchemaFile = ".quillsafe/schema.yaml";

// resolveSchemaFilePath returns the absolute (cleaned, links not resolved) path of a schema
// file named relative to root, or absolutely. Refused: a blank path ("schema file path is
// required"), one outside root, also after resolving the links of root and of the file's
// nearest existing directory ("schema file path %q must stay inside the project"), and an
// existing symbolic link or directory at the file itself. Messages quote path as given.
Result<std::string> resolveSchemaFilePath(std::string_view root, std::string_view path);

// ensureSchemaFilePathContained is the link-resolving half of resolveSchemaFilePath for the
// absolute path target (given is the user's spelling, for messages).
Error ensureSchemaFilePathContained(std::string_view root, const std::string& target,
                                    std::string_view given);

// ensureSchemaParentContained checks that the nearest existing ancestor of dir is a directory
// (or a link) whose resolved path lies inside the resolved root.
Error ensureSchemaParentContained(std::string_view root, const std::string& dir,
                                  std::string_view given);

// nearestExistingSchemaPath walks up from dir, looking at each element without following
// links, and returns the first that exists; root itself is returned without a look. The file
// system root fails with "schema file path is outside the project"; look-up errors other than
// non-existence come back unchanged.
Result<std::string> nearestExistingSchemaPath(const std::string& root, const std::string& dir);

// prepareSchemaFileWrite creates the file's directory with its parents (0755) and checks
// containment again on what now exists.
Error prepareSchemaFileWrite(std::string_view root, const std::string& target,
                             std::string_view given);

// writeSchemaFile replaces target with bytes through ".<base>.<random>" in the same directory,
// mode 0644; the temporary file is removed on failure and target keeps its previous content.
Error writeSchemaFile(const std::string& target, std::string_view bytes);

// writeSchemaRules prepares the write and replaces target with the written form of rules,
// also through a temporary file, so that a failed write never leaves half a file.
Error writeSchemaRules(std::string_view root, const std::string& target, std::string_view given,
                       const validation::RuleSet& rules);

// loadSchemaRules reads target; a missing file is an empty rule set.
Result<validation::RuleSet> loadSchemaRules(const std::string& target);

// listSchemaFiles lists, as paths relative to root and sorted, .quillsafe/schema.yaml and
// .quillsafe/schema.yml when present and the non-directory .yaml and .yml entries of
// .quillsafe/schemas/.
Result<std::vector<std::string>> listSchemaFiles(std::string_view root);

// parseSchemaRule cuts a rule text at its first colon into a trimmed name and argument.
validation::Rule parseSchemaRule(std::string_view text);

// schemaRuleText is a rule's written form for matching: the name, or name:argument.
std::string schemaRuleText(const validation::Rule& rule);

// removeSchemaRule drops every rule whose written form is text; replaceSchemaRule puts
// replacement in place of each. Both return how many rules matched.
std::size_t removeSchemaRule(std::vector<validation::Rule>& rules, std::string_view text);
std::size_t replaceSchemaRule(std::vector<validation::Rule>& rules, std::string_view text,
                              const validation::Rule& replacement);

}  // namespace quillsafe::app
