/*
 * Decodes, encodes and checks UTF-8 strictly, so that an overlong form, an encoded surrogate or a
 * value above U+10FFFF counts as invalid. DecodeRune is the core. DecodeLastRune walks back to a
 * likely start byte, calls DecodeRune and accepts the result only if it reaches the end. ValidUTF8
 * and ToValidUTF8 step over ASCII bytes directly and send every other byte to DecodeRune. For a
 * byte at or above 0x80, a size of 1 means an invalid byte.
 */
#include "base/utf8.h"

namespace quillsafe {

namespace {

// A continuation byte has the bit pattern 10xxxxxx, 0x80 to 0xBF.
bool isContinuation(unsigned char b) {
  return (b & 0xC0) == 0x80;
}

}  // namespace

DecodedRune DecodeRune(std::string_view text) {
  if (text.empty()) return {kRuneError, 0};
  const auto b0 = static_cast<unsigned char>(text[0]);
  if (b0 < 0x80) return {b0, 1};

  // The accepted range of the second byte depends on the first: it is what rules out overlong
  // forms (E0, F0), encoded surrogates (ED) and values above U+10FFFF (F4).
  std::size_t size = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  // C0 and C1 could only start overlong two-byte forms. They fall to the else branch, as do a
  // stray continuation byte (80 to BF) and F5 to FF.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    size = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    size = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    size = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {kRuneError, 1};
  }
  // A truncated sequence gives one byte of error, so callers move on by one byte and try again.
  if (text.size() < size) return {kRuneError, 1};
  const auto b1 = static_cast<unsigned char>(text[1]);
  if (b1 < lo || b1 > hi) return {kRuneError, 1};
  // For example, C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
  if (size == 2) return {(char32_t{b0} & 0x1F) << 6 | (char32_t{b1} & 0x3F), 2};
  const auto b2 = static_cast<unsigned char>(text[2]);
  if (!isContinuation(b2)) return {kRuneError, 1};
  if (size == 3) {
    return {(char32_t{b0} & 0x0F) << 12 | (char32_t{b1} & 0x3F) << 6 | (char32_t{b2} & 0x3F), 3};
  }
  const auto b3 = static_cast<unsigned char>(text[3]);
  if (!isContinuation(b3)) return {kRuneError, 1};
  return {(char32_t{b0} & 0x07) << 18 | (char32_t{b1} & 0x3F) << 12 | (char32_t{b2} & 0x3F) << 6 |
              (char32_t{b3} & 0x3F),
          4};
}

DecodedRune DecodeLastRune(std::string_view text) {
  if (text.empty()) return {kRuneError, 0};
  const std::size_t end = text.size();
  if (static_cast<unsigned char>(text[end - 1]) < 0x80) {
    return {static_cast<unsigned char>(text[end - 1]), 1};
  }
  // Walk back over at most three continuation bytes to the byte that could start the sequence.
  std::size_t start = end - 1;
  // The window is at most four bytes, the longest sequence, so start never goes below end - 4.
  const std::size_t limit = end >= 4 ? end - 4 : 0;
  while (start > limit && isContinuation(static_cast<unsigned char>(text[start])))
    --start;
  const DecodedRune r = DecodeRune(text.substr(start));
  // Here the decoded sequence does not reach the end. For C3 A9 A9, start reaches 0 and decodes
  // two bytes, and 0 + 2 != 3, so the last byte is an error.
  if (start + r.size != end) return {kRuneError, 1};
  return r;
}

void AppendRune(std::string& out, char32_t rune) {
  // Out-of-range values and surrogates become U+FFFD, written as the three bytes EF BF BD.
  if (rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) rune = kRuneError;
  if (rune < 0x80) {
    out.push_back(static_cast<char>(rune));
  } else if (rune < 0x800) {
    // For example, 0xE9 gives 0xC0 | 3 = C3, then 0x80 | 0x29 = A9.
    out.push_back(static_cast<char>(0xC0 | (rune >> 6)));
    out.push_back(static_cast<char>(0x80 | (rune & 0x3F)));
  } else if (rune < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (rune >> 12)));
    out.push_back(static_cast<char>(0x80 | ((rune >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (rune & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (rune >> 18)));
    out.push_back(static_cast<char>(0x80 | ((rune >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((rune >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (rune & 0x3F)));
  }
}

bool ValidUTF8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const DecodedRune r = DecodeRune(text.substr(i));
    if (r.size == 1) return false;  // only an invalid byte decodes to one byte at or above 0x80
    i += r.size;
  }
  return true;
}

std::string ToValidUTF8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      out.push_back(text[i]);
      ++i;
      continue;
    }
    const DecodedRune r = DecodeRune(text.substr(i));
    // Each invalid byte is replaced on its own. The truncated E2 82 gives two U+FFFD, six bytes,
    // so the output can outgrow the reserved size.
    if (r.size == 1) {
      AppendRune(out, kRuneError);
    } else {
      out.append(text.substr(i, r.size));
    }
    i += r.size;
  }
  return out;
}

}  // namespace quillsafe
