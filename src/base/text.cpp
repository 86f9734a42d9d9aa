#include "base/text.h"

#include <cstddef>

#include "base/utf8.h"

namespace quillsafe {

namespace {

// Unicode White_Space, the set Go's unicode.IsSpace reports.
bool isSpace(char32_t rune) {
  switch (rune) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return rune >= 0x2000 && rune <= 0x200A;
  }
}

// What a byte or character becomes on the terminal: kept, replaced by a space, or dropped.
enum class Treatment { Keep, Space, Drop };

Treatment treatRune(char32_t rune) {
  if (rune == '\n' || rune == '\r' || rune == '\t') return Treatment::Space;
  if (rune < 32 || (rune >= 127 && rune <= 159)) return Treatment::Drop;
  return Treatment::Keep;
}

// The treatment of the sequence at the start of text and its length in bytes. A byte that is
// not part of valid UTF-8 is kept as it is, except 0x80 to 0x9F: a terminal that reads bytes
// as Latin-1 takes those for C1 controls (0x9B opens a control sequence), so they are dropped
// like the characters they would be.
Treatment treatAt(std::string_view text, std::size_t& size) {
  const auto b = static_cast<unsigned char>(text[0]);
  if (b < 0x80) {
    size = 1;
    return treatRune(b);
  }
  const DecodedRune r = DecodeRune(text);
  size = r.size;
  if (r.size == 1) return b <= 0x9F ? Treatment::Drop : Treatment::Keep;
  return treatRune(r.rune);
}

}  // namespace

std::string TerminalSafeText(std::string_view text) {
  // Most texts need no cleaning: find the first byte that does before copying anything.
  std::size_t first = 0;
  std::size_t size = 0;
  while (first < text.size()) {
    const auto b = static_cast<unsigned char>(text[first]);
    if (b >= 32 && b < 127) {
      ++first;
      continue;
    }
    if (treatAt(text.substr(first), size) != Treatment::Keep) break;
    first += size;
  }
  if (first == text.size()) return std::string(text);

  std::string out;
  out.reserve(text.size());
  out.append(text.substr(0, first));
  for (std::size_t i = first; i < text.size(); i += size) {
    switch (treatAt(text.substr(i), size)) {
      case Treatment::Keep:
        out.append(text.substr(i, size));
        break;
      case Treatment::Space:
        out.push_back(' ');
        break;
      case Treatment::Drop:
        break;
    }
  }
  return out;
}

std::string_view TrimSpace(std::string_view text) {
  while (!text.empty()) {
    const auto b = static_cast<unsigned char>(text.front());
    if (b < 0x80) {
      if (!isSpace(b)) break;
      text.remove_prefix(1);
      continue;
    }
    const DecodedRune r = DecodeRune(text);
    if (r.size == 1 || !isSpace(r.rune)) break;
    text.remove_prefix(r.size);
  }
  while (!text.empty()) {
    const auto b = static_cast<unsigned char>(text.back());
    if (b < 0x80) {
      if (!isSpace(b)) break;
      text.remove_suffix(1);
      continue;
    }
    const DecodedRune r = DecodeLastRune(text);
    if (r.size == 1 || !isSpace(r.rune)) break;
    text.remove_suffix(r.size);
  }
  return text;
}

std::string ToLowerASCII(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  std::size_t start = 0;
  for (std::size_t at = text.find(from); at != std::string_view::npos;
       at = text.find(from, start)) {
    out.append(text.substr(start, at - start));
    out.append(to);
    start = at + from.size();
  }
  out.append(text.substr(start));
  return out;
}

std::string UnquoteScalar(std::string_view text) {
  text = TrimSpace(text);
  if (text.size() >= 2 && text.front() == '\'' && text.back() == '\'') {
    return ReplaceAll(text.substr(1, text.size() - 2), "''", "'");
  }
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
    return ReplaceAll(text.substr(1, text.size() - 2), "\\\"", "\"");
  }
  return std::string(text);
}

}  // namespace quillsafe
