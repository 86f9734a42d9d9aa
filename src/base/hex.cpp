#include "base/hex.h"

#include <cstddef>
#include <utility>

#include <fmt/format.h>

#include "base/quote.h"
#include "base/utf8.h"

namespace quillsafe {

namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The byte as a code point, with the character itself when it is printable: "U+0067 'g'".
Error invalidByte(char c) {
  const auto b = static_cast<unsigned char>(c);
  std::string text = fmt::format("invalid hex byte U+{:04X}", b);
  if (IsPrintable(b)) {
    text += " '";
    AppendRune(text, b);
    text += "'";
  }
  return Error::New(std::move(text));
}

}  // namespace

std::string EncodeHex(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    out.push_back(kLowerHex[b >> 4]);
    out.push_back(kLowerHex[b & 0xF]);
  }
  return out;
}

Result<std::string> DecodeHex(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 2);
  std::size_t i = 0;
  for (; i + 1 < text.size(); i += 2) {
    const int hi = hexValue(text[i]);
    if (hi < 0) return invalidByte(text[i]);
    const int lo = hexValue(text[i + 1]);
    if (lo < 0) return invalidByte(text[i + 1]);
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  if (i < text.size()) {
    // A bad last digit is the earlier problem; report it before the length.
    if (hexValue(text[i]) < 0) return invalidByte(text[i]);
    return Errorf("odd length hex string");
  }
  return out;
}

}  // namespace quillsafe
