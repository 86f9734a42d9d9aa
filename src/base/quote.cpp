#include "base/quote.h"

#include <cstddef>

#include <utf8proc.h>

#include "base/utf8.h"

namespace quillsafe {

namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

// True for the bytes that stand for themselves: printable ASCII other than the quote and the
// backslash. Runs of these are copied in one piece.
bool isPlainASCII(unsigned char b) {
  return b >= 0x20 && b < 0x7F && b != '"' && b != '\\';
}

void appendHexDigits(std::string& out, char32_t value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out.push_back(kLowerHex[(value >> shift) & 0xF]);
  }
}

void appendEscapedRune(std::string& out, char32_t rune) {
  if (rune == '"' || rune == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(rune));
    return;
  }
  if (IsPrintable(rune)) {
    AppendRune(out, rune);
    return;
  }
  switch (rune) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  if (rune < ' ' || rune == 0x7F) {
    out += "\\x";
    appendHexDigits(out, rune, 2);
  } else if (rune < 0x10000) {
    out += "\\u";
    appendHexDigits(out, rune, 4);
  } else {
    out += "\\U";
    appendHexDigits(out, rune, 8);
  }
}

}  // namespace

bool IsPrintable(char32_t rune) {
  if (rune < 0x80) return rune >= 0x20 && rune < 0x7F;
  if (rune > 0x10FFFF) return false;
  const utf8proc_category_t category = utf8proc_category(static_cast<utf8proc_int32_t>(rune));
  return category >= UTF8PROC_CATEGORY_LU && category <= UTF8PROC_CATEGORY_SO;
}

void AppendQuotedBody(std::string& out, std::string_view text) {
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    std::size_t run = i;
    while (run < n && isPlainASCII(static_cast<unsigned char>(text[run])))
      ++run;
    if (run > i) {
      out.append(text.data() + i, run - i);
      i = run;
      if (i == n) break;
    }
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      appendEscapedRune(out, b);
      ++i;
      continue;
    }
    const DecodedRune r = DecodeRune(text.substr(i));
    if (r.size == 1) {
      // A byte outside any valid sequence is shown as itself; a correctly encoded U+FFFD is
      // an ordinary printable character and takes the branch below.
      out += "\\x";
      appendHexDigits(out, b, 2);
    } else {
      appendEscapedRune(out, r.rune);
    }
    i += r.size;
  }
}

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  AppendQuotedBody(out, text);
  out.push_back('"');
  return out;
}

}  // namespace quillsafe
