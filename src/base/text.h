// Text helpers: cleaning stored text for the terminal, trimming.
#pragma once

#include <string>
#include <string_view>

namespace quillsafe {

// TerminalSafeText cleans text that came from project files before it is shown: newline,
// carriage return and tab become one space; other characters below 32 and the characters 127
// to 159 are dropped; everything else is kept.
std::string TerminalSafeText(std::string_view text);

// TrimSpace removes leading and trailing Unicode white space, as Go's strings.TrimSpace.
std::string_view TrimSpace(std::string_view text);

// ToLowerASCII lower-cases ASCII letters only.
std::string ToLowerASCII(std::string_view text);

}  // namespace quillsafe
