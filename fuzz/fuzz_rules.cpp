// The mail address and URL rules, and the other rules, run on values from any dotenv file:
// the first byte picks the rule, the bytes up to the first NUL are its argument and the rest
// is the value.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "validation/validation.h"

using namespace quillsafe;

namespace {

constexpr const char* kRules[] = {"email",   "url",         "integer",   "numeric",
                                  "boolean", "starts_with", "ends_with", "regex",
                                  "in",      "min",         "max",       "required"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t cut = rest.find('\0');
  validation::Rule rule;
  rule.Name = kRules[data[0] % (sizeof(kRules) / sizeof(kRules[0]))];
  std::string_view value = rest;
  if (cut != std::string_view::npos) {
    rule.Argument = std::string(rest.substr(0, cut));
    value = rest.substr(cut + 1);
  }
  (void)validation::IsEmailAddress(value);
  (void)validation::evaluateRule(rule, value);
  return 0;
}
