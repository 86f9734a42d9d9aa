/*
 * Colours terminal text with SGR codes, checking the environment again on every call.
 */
#include "base/color.h"

#include <cstdlib>

#include <fmt/format.h>

namespace quillsafe {

bool ColorEnabled() {
  const char* value = std::getenv("NO_COLOR");
  return value == nullptr || value[0] == '\0';
}

std::string Colorize(Color color, std::string_view text) {
  if (!ColorEnabled()) return std::string(text);
  // The enum value is the SGR parameter: Red gives "\x1b[31m", and "\x1b[0m" resets.
  return fmt::format("\x1b[{}m{}\x1b[0m", static_cast<int>(color), text);
}

}  // namespace quillsafe
