/*
 * Encodes bytes as base64 and decodes them back, in a padded standard form and an unpadded
 * URL-safe form. The four public functions only choose an alphabet or decode table and whether
 * padding is written or required, then call one shared encoder or decoder. Decoding takes whole
 * four-character groups in a fast loop, and drops to a character-by-character pass for line
 * breaks, padding and the tail.
 */
#include "base/base64.h"

#include <array>
#include <cstddef>
#include <cstdint>

#include <fmt/format.h>

namespace quillsafe {

namespace {

constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURLAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
// Valid indices are at most 63, so any value above that means the character is not in the
// alphabet.
constexpr std::uint8_t kInvalid = 0xFF;

using DecodeMap = std::array<std::uint8_t, 256>;

// Every byte starts invalid, then each alphabet character maps to its position: in the standard
// table 'A' gives 0 and '/' gives 63.
constexpr DecodeMap makeDecodeMap(const char* alphabet) {
  DecodeMap map{};
  for (std::uint8_t& v : map)
    v = kInvalid;
  for (std::uint8_t i = 0; i < 64; ++i)
    map[static_cast<unsigned char>(alphabet[i])] = i;
  return map;
}

constexpr DecodeMap kStdDecode = makeDecodeMap(kStdAlphabet);
constexpr DecodeMap kURLDecode = makeDecodeMap(kURLAlphabet);

std::string encode(std::string_view bytes, const char* alphabet, bool pad) {
  std::string out;
  // The padded length: 5 bytes reserve (5+2)/3*4 = 8 characters, and the unpadded form is never
  // longer.
  out.reserve((bytes.size() + 2) / 3 * 4);
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes make 24 bits, read as four 6-bit alphabet indices from the top.
    const std::uint32_t v = std::uint32_t{p[i]} << 16 | std::uint32_t{p[i + 1]} << 8 | p[i + 2];
    out.push_back(alphabet[v >> 18 & 0x3F]);
    out.push_back(alphabet[v >> 12 & 0x3F]);
    out.push_back(alphabet[v >> 6 & 0x3F]);
    out.push_back(alphabet[v & 0x3F]);
  }
  // One leftover byte yields two characters and "==", two yield three and "=": "ab" becomes
  // "YWI=".
  const std::size_t rest = bytes.size() - i;
  if (rest == 0) return out;
  std::uint32_t v = std::uint32_t{p[i]} << 16;
  if (rest == 2) v |= std::uint32_t{p[i + 1]} << 8;
  out.push_back(alphabet[v >> 18 & 0x3F]);
  out.push_back(alphabet[v >> 12 & 0x3F]);
  if (rest == 2) {
    out.push_back(alphabet[v >> 6 & 0x3F]);
    if (pad) out.push_back('=');
  } else if (pad) {
    out += "==";
  }
  return out;
}

Error corruptAt(std::size_t offset) {
  return Errorf("illegal base64 data at input byte {}", offset);
}

bool isNewline(char c) {
  return c == '\n' || c == '\r';
}

// decode reads quanta of four characters. Bits left over in the last character of a short
// quantum are ignored, as most decoders do.
Result<std::string> decode(std::string_view src, const DecodeMap& map, bool padded) {
  std::string out;
  out.reserve(src.size() / 4 * 3 + 3);
  std::size_t si = 0;
  while (true) {
    // Whole quanta of four alphabet characters, nearly all of any text, go three bytes at a
    // time; line breaks, padding, the end and errors take the way below.
    while (src.size() - si >= 4) {
      const std::uint8_t a = map[static_cast<unsigned char>(src[si])];
      const std::uint8_t b = map[static_cast<unsigned char>(src[si + 1])];
      const std::uint8_t c = map[static_cast<unsigned char>(src[si + 2])];
      const std::uint8_t d = map[static_cast<unsigned char>(src[si + 3])];
      // An OR above 63 means one of the four is kInvalid, so a break, newline or '=' leaves the
      // fast loop.
      if ((a | b | c | d) > 63) break;
      const std::uint32_t v =
          std::uint32_t{a} << 18 | std::uint32_t{b} << 12 | std::uint32_t{c} << 6 | d;
      const char bytes[3] = {static_cast<char>(v >> 16 & 0xFF), static_cast<char>(v >> 8 & 0xFF),
                             static_cast<char>(v & 0xFF)};
      out.append(bytes, 3);
      si += 4;
    }
    std::array<std::uint8_t, 4> quantum{};
    std::size_t got = 4;
    bool end = false;
    for (std::size_t j = 0; j < 4; ++j) {
      if (si == src.size()) {
        // Ending on a quantum boundary is a clean end.
        if (j == 0) return out;
        // One character holds only 6 bits, less than a byte, and the padded form needs whole
        // quanta.
        if (j == 1 || padded) return corruptAt(si - j);
        // Unpadded, two or three trailing characters give one or two bytes.
        got = j;
        end = true;
        break;
      }
      const char c = src[si++];
      const std::uint8_t v = map[static_cast<unsigned char>(c)];
      if (v != kInvalid) {
        quantum[j] = v;
        continue;
      }
      if (isNewline(c)) {
        --j;  // a skipped line break takes no place in the quantum
        continue;
      }
      // Without padding, '=' is refused like any foreign character.
      if (!padded || c != '=') return corruptAt(si - 1);
      // Padding: it may start only at the third or fourth place of the last quantum.
      if (j < 2) return corruptAt(si - 1);
      // Padding at the third place needs a second '=', with line breaks allowed between them.
      if (j == 2) {
        while (si < src.size() && isNewline(src[si]))
          ++si;
        if (si == src.size()) return corruptAt(src.size());
        if (src[si] != '=') return corruptAt(si - 1);
        ++si;
      }
      while (si < src.size() && isNewline(src[si]))
        ++si;
      // After padding only line breaks may remain.
      if (si < src.size()) return corruptAt(si);
      got = j;
      end = true;
      break;
    }
    // Unfilled places stay zero, and leftover low bits of the last character are dropped.
    const std::uint32_t v = std::uint32_t{quantum[0]} << 18 | std::uint32_t{quantum[1]} << 12 |
                            std::uint32_t{quantum[2]} << 6 | quantum[3];
    out.push_back(static_cast<char>(v >> 16 & 0xFF));
    if (got >= 3) out.push_back(static_cast<char>(v >> 8 & 0xFF));
    if (got == 4) out.push_back(static_cast<char>(v & 0xFF));
    // Otherwise the outer loop resumes the fast path, as after a line break.
    if (end) return out;
  }
}

}  // namespace

std::string EncodeBase64(std::string_view bytes) {
  return encode(bytes, kStdAlphabet, true);
}

Result<std::string> DecodeBase64(std::string_view text) {
  return decode(text, kStdDecode, true);
}

std::string EncodeBase64URLNoPad(std::string_view bytes) {
  return encode(bytes, kURLAlphabet, false);
}

Result<std::string> DecodeBase64URLNoPad(std::string_view text) {
  return decode(text, kURLDecode, false);
}

}  // namespace quillsafe
