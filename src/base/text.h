// Text helpers: cleaning stored text for the terminal, trimming, replacing, unquoting.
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

// ReplaceAll replaces every occurrence of from (non-empty) in text with to.
std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to);

// UnquoteScalar reads a scalar of the hand-edited YAML-like files: trimmed, then one level of
// single quotes removed (a doubled '' inside becomes one) or of double quotes removed (\" inside
// becomes "); no other escapes are interpreted.
std::string UnquoteScalar(std::string_view text);

}  // namespace quillsafe
