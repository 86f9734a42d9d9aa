// Terminal colours that switch off whenever NO_COLOR holds a non-empty value (read on every
// call, so a test or a child can change it at any time).
#pragma once

#include <string>
#include <string_view>

namespace quillsafe {

enum class Color { Red = 31, Green = 32, Yellow = 33, Dim = 2 };

// ColorEnabled is false when NO_COLOR is set to a non-empty value.
bool ColorEnabled();

// Colorize wraps text in the SGR sequence of color and the reset sequence, or returns it
// unchanged when colour is off.
std::string Colorize(Color color, std::string_view text);

}  // namespace quillsafe
