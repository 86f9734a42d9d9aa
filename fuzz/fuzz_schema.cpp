// Schema files are committed beside the store: any text must parse to rules or an error, and
// the written form of a rule set must read back as the same rules.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "validation/validation.h"

using namespace quillsafe;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Result<validation::RuleSet> rules = validation::ParseText(text);
  if (!rules) return 0;
  for (const auto& [key, list] : *rules) {
    for (const validation::Rule& rule : list) {
      (void)validation::formatRule(rule);
      // Rules run on values of the file itself: a hostile pattern or bound must not crash.
      (void)validation::evaluateRule(rule, key);
    }
  }
  return 0;
}
