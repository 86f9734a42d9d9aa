// The selection labels of the suppress commands.
#include "review/suppression_labels.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"
#include "base/utf8.h"
#include "store/repository.h"

namespace quillsafe::review {
namespace {

// The byte length of the first count code points of text.
std::size_t prefixBytes(std::string_view text, std::size_t count) {
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < count && bytes < text.size(); ++i) {
    bytes += DecodeRune(text.substr(bytes)).size;
  }
  return bytes;
}

std::size_t runeCount(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t at = 0; at < text.size(); at += DecodeRune(text.substr(at)).size)
    ++n;
  return n;
}

bool isSpace(char32_t r) {
  return r == ' ' || r == '\t' || r == '\n' || r == '\v' || r == '\f' || r == '\r' || r == 0x85 ||
         r == 0xA0 || r == 0x1680 || (r >= 0x2000 && r <= 0x200A) || r == 0x2028 || r == 0x2029 ||
         r == 0x202F || r == 0x205F || r == 0x3000;
}

// collapseSpace joins the white-space separated fields of text with single spaces.
std::string collapseSpace(std::string_view text) {
  std::string out;
  bool pending = false;
  while (!text.empty()) {
    DecodedRune d = DecodeRune(text);
    if (isSpace(d.rune)) {
      pending = !out.empty();
    } else {
      if (pending) out += ' ';
      pending = false;
      out.append(text.substr(0, d.size));
    }
    text.remove_prefix(d.size);
  }
  return out;
}

}  // namespace

std::string joinPromptParts(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& part : parts) {
    std::string collapsed = collapseSpace(part);
    if (collapsed.empty()) continue;
    if (!out.empty()) out += ' ';
    out += collapsed;
  }
  return out;
}

std::string truncatePromptText(std::string_view text, std::size_t limit) {
  text = TrimSpace(text);
  if (runeCount(text) <= limit) return std::string(text);
  if (limit <= 3) return std::string(text.substr(0, prefixBytes(text, limit)));
  return std::string(TrimSpace(text.substr(0, prefixBytes(text, limit - 3)))) + "...";
}

std::string suppressionPromptLabel(const std::vector<std::string>& parts) {
  return truncatePromptText(joinPromptParts(parts), 30);
}

std::string suppressionPromptDescription(const std::vector<std::string>& parts) {
  return truncatePromptText(joinPromptParts(parts), 34);
}

std::string compactPromptPath(std::string_view path, std::size_t limit) {
  const std::string normal = store::normalizeSuppressionPathForMatch(path);
  if (runeCount(normal) <= limit) return normal;
  const std::size_t slash = normal.rfind('/');
  const std::string last = slash == std::string::npos ? normal : normal.substr(slash + 1);
  const std::string shortened = ".../" + last;
  if (runeCount(shortened) <= limit) return shortened;
  const std::size_t keep = limit > 3 ? limit - 3 : 0;
  const std::size_t total = runeCount(normal);
  return "..." + normal.substr(prefixBytes(normal, total - keep));
}

std::string suppressionPromptLocation(std::string_view path, std::int64_t line,
                                      std::int64_t column) {
  const std::string shown = compactPromptPath(path);
  if (shown.empty()) return "";
  if (line > 0 && column > 0) return fmt::format("{}:{}:{}", shown, line, column);
  if (line > 0) return fmt::format("{}:{}", shown, line);
  return shown;
}

}  // namespace quillsafe::review
