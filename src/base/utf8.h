// UTF-8 decoding helpers shared by quoting, the JSON writers and text cleaning.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quillsafe {

// The replacement character U+FFFD that invalid bytes decode to.
inline constexpr char32_t kRuneError = 0xFFFD;

// DecodeRune decodes the first UTF-8 sequence of text as Go's utf8.DecodeRuneInString does:
// it returns the code point and its byte length, or (kRuneError, 1) for an invalid, truncated,
// overlong or surrogate sequence, and (kRuneError, 0) for empty text.
struct DecodedRune {
  char32_t rune;
  std::size_t size;
};
DecodedRune DecodeRune(std::string_view text);

// DecodeLastRune decodes the last UTF-8 sequence of text as Go's utf8.DecodeLastRuneInString
// does, with the same results for invalid and empty text.
DecodedRune DecodeLastRune(std::string_view text);

// AppendRune appends the UTF-8 encoding of rune (kRuneError for invalid code points).
void AppendRune(std::string& out, char32_t rune);

// ValidUTF8 reports whether text is entirely valid UTF-8.
bool ValidUTF8(std::string_view text);

// ToValidUTF8 replaces each invalid byte with U+FFFD.
std::string ToValidUTF8(std::string_view text);

}  // namespace quillsafe
