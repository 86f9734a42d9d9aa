// .env.example generation: the keys a project needs (stored variables, schema rules, keys read
// in code), the stored values that are safe to show, and an update of the example file that
// keeps what people wrote in it.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "store/repository.h"

namespace quillsafe::app {

inline constexpr std::string_view kDefaultExampleFile = ".env.example";
inline constexpr std::string_view kExampleModeBlank = "blank";
inline constexpr std::string_view kExampleModeNonSensitive = "non-sensitive";
inline constexpr std::string_view kExampleModeAll = "all";

struct ExampleGenerationResult {
  std::string file;
  std::vector<std::string> environments;
  std::string valueMode;
  std::vector<std::string> keys;
  std::vector<std::string> added;
  std::vector<std::string> existing;
  std::vector<std::string> removed;
  bool dryRun = false;
  bool written = false;
};

nlohmann::ordered_json ToJSON(const ExampleGenerationResult& result);

// What collecting found: the discovered keys, sorted, and the values known for them (a key
// whose environments disagree has none).
struct ExampleData {
  std::vector<std::string> keys;
  std::map<std::string, std::string> values;
};

// normalizeExampleValueMode maps the accepted spellings to blank, non-sensitive or all.
Result<std::string> normalizeExampleValueMode(std::string_view mode);

// looksSensitiveExampleValue: a well-known credential prefix, or a URL with a password.
bool looksSensitiveExampleValue(std::string_view value);

// exampleVariableValueAllowed decides whether a stored value may be written. A value whose key
// or content looks sensitive is never written, whatever the mode: the file is committed.
bool exampleVariableValueAllowed(std::string_view key, std::string_view value,
                                 std::string_view mode);

// buildExampleFileContent builds the new file text from the current one and fills the added,
// existing and removed keys of result.
std::string buildExampleFileContent(std::string_view current, const ExampleData& data, bool replace,
                                    bool prune, ExampleGenerationResult& result);

// collectExampleData reads the environments' keys, values and schema keys and one walk of the
// working tree's references.
Result<ExampleData> collectExampleData(store::Repository& repo,
                                       const std::vector<std::string>& environments,
                                       std::string_view mode);

// generateExampleFile generates (and, with write, writes: 0644, through a temporary file and a
// rename) the example file at path (empty: .env.example) for environments (empty: all) and
// returns its text.
Result<std::string> generateExampleFile(std::string_view path,
                                        const std::vector<std::string>& environments, bool replace,
                                        bool prune, bool write, std::string_view mode,
                                        store::Repository& repo, ExampleGenerationResult& result);

// examplePrunableKeys are the keys of the current file that would not be discovered.
Result<std::vector<std::string>> examplePrunableKeys(std::string_view path,
                                                     const std::vector<std::string>& environments,
                                                     std::string_view mode,
                                                     store::Repository& repo);

// keyCount is "1 key" or "<n> keys".
std::string keyCount(std::size_t count);

}  // namespace quillsafe::app
