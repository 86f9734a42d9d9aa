// Visiting the candidate lines of a file's content: one search of the whole content for an
// expression that every interesting line holds, instead of a test of every line.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include <re2/re2.h>

namespace quillsafe::scanner::internal {

// forEachCandidateLine calls fn(lineNo, line) for each line of text that holds a match of
// candidates, in order, once per line; lines end at "\n", a "\r" before it is dropped, and a
// last line without "\n" counts. candidates must not match across a line feed.
template <typename Fn>
void forEachCandidateLine(std::string_view text, const RE2& candidates, const Fn& fn) {
  std::int64_t lineNo = 1;
  std::size_t counted = 0;  // the line feeds before this offset are counted in lineNo
  std::size_t pos = 0;      // always the start of a line
  re2::StringPiece match;
  while (pos < text.size() &&
         candidates.Match(text, pos, text.size(), RE2::UNANCHORED, &match, 1)) {
    const char* base = text.data();
    const std::size_t at = static_cast<std::size_t>(match.data() - base);
    const void* before = memrchr(base + pos, '\n', at - pos);
    const std::size_t start = before ? static_cast<const char*>(before) - base + 1 : pos;
    const void* after = std::memchr(base + at, '\n', text.size() - at);
    const std::size_t end = after ? static_cast<const char*>(after) - base : text.size();
    lineNo += std::count(base + counted, base + start, '\n');
    counted = start;
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    fn(lineNo, line);
    pos = end + 1;
  }
}

// longestLine is the length of the longest line of text (without its line feed).
inline std::size_t longestLine(std::string_view text) {
  std::size_t longest = 0;
  std::size_t start = 0;
  while (start <= text.size()) {
    const void* nl = std::memchr(text.data() + start, '\n', text.size() - start);
    const std::size_t end = nl ? static_cast<const char*>(nl) - text.data() : text.size();
    longest = std::max(longest, end - start);
    start = end + 1;
  }
  return longest;
}

}  // namespace quillsafe::scanner::internal
