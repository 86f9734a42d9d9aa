// The text rules of the scanners.
#include "scanner/internal/text.h"

#include <cmath>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>

#include "base/text.h"
#include "base/utf8.h"
#include "security/primitives.h"

namespace quillsafe::scanner::internal {
namespace {

// Substrings shared by placeholder, where finding any one is enough, and placeholderBody, which
// cuts them out; broad entries such as "test" also hit ordinary words like "latest".
constexpr std::string_view kPlaceholderWords[] = {
    "your_",  "example", "placeholder",  "changeme", "change-me", "todo",  "xxx",    "dummy",
    "sample", "test",    "not-a-secret", "secret",   "password",  "token", "apikey", "api_key"};

// Quotes are stripped from both ends as one set, as a trim of the two characters.
std::string_view trimQuotes(std::string_view text) {
  // Any number and mix of quote characters goes from each end, paired or not: "'ab becomes ab.
  while (!text.empty() && (text.front() == '"' || text.front() == '\''))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == '"' || text.back() == '\''))
    text.remove_suffix(1);
  return text;
}

// classEnd returns the index just past the "]" closing the class that starts at p[0] == '[',
// or npos when the class is malformed (unclosed, empty, a bad range or a dangling escape).
std::size_t classEnd(std::string_view p) {
  std::size_t i = 1;
  if (i < p.size() && p[i] == '^') ++i;
  bool any = false;
  while (true) {
    if (i >= p.size()) return std::string_view::npos;
    // A "]" closes the class only after at least one member, so "[]" and "[^]" are malformed
    // instead of holding a literal "]".
    if (p[i] == ']' && any) return i + 1;
    if (p[i] == ']') return std::string_view::npos;
    // One range: lo, optionally "-" hi; either may be escaped.
    for (int side = 0; side < 2; ++side) {
      // A backslash makes the next rune literal, as in "[\]]"; DecodeRune steps over a whole UTF-8
      // sequence.
      if (i < p.size() && p[i] == '\\') ++i;
      if (i >= p.size()) return std::string_view::npos;
      i += DecodeRune(p.substr(i)).size;
      // A "-" opens a range only when something other than the closing "]" follows; in "[a-]" it
      // is a member of its own.
      if (side == 0 && i + 1 < p.size() && p[i] == '-' && p[i + 1] != ']') {
        ++i;
        continue;
      }
      break;
    }
    any = true;
  }
}

// classMatches tests rune r against the class p (as delimited by classEnd).
bool classMatches(std::string_view p, char32_t r) {
  std::size_t i = 1;
  bool negated = false;
  if (p[i] == '^') {
    negated = true;
    ++i;
  }
  bool matched = false;
  auto next = [&]() {
    if (p[i] == '\\') ++i;
    DecodedRune d = DecodeRune(p.substr(i));
    i += d.size;
    return d.rune;
  };
  while (p[i] != ']') {
    char32_t lo = next();
    char32_t hi = lo;
    if (p[i] == '-' && p[i + 1] != ']') {
      ++i;
      hi = next();
    }
    if (lo <= r && r <= hi) matched = true;
  }
  // Negation flips the result: "[^a-c]" rejects "b" and accepts "z".
  return matched != negated;
}

// Rejects a trailing backslash, a class classEnd cannot close, or a descending range such as
// "[z-a]".
bool validGlob(std::string_view p) {
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (p[i] == '\\') {
      if (++i >= p.size()) return false;
    } else if (p[i] == '[') {
      std::size_t end = classEnd(p.substr(i));
      if (end == std::string_view::npos) return false;
      // Ranges must run upwards.
      std::string_view cls = p.substr(i, end);
      std::size_t j = (cls.size() > 1 && cls[1] == '^') ? 2 : 1;
      while (j < cls.size() - 1) {
        if (cls[j] == '\\') ++j;
        DecodedRune lo = DecodeRune(cls.substr(j));
        j += lo.size;
        if (cls[j] == '-' && j + 1 < cls.size() - 1) {
          ++j;
          if (cls[j] == '\\') ++j;
          DecodedRune hi = DecodeRune(cls.substr(j));
          j += hi.size;
          if (hi.rune < lo.rune) return false;
        }
      }
      // Lands on the "]" so the loop's ++i resumes just past it: in "[ab]x", end is 4, i becomes
      // 3, then 4.
      i += end - 1;
    }
  }
  return true;
}

// Matches all of s; stars, "?" and classes never consume a "/", so each stays within one path
// segment.
bool matchFrom(std::string_view p, std::string_view s) {
  while (!p.empty()) {
    switch (p[0]) {
      case '*': {
        while (!p.empty() && p[0] == '*')
          p.remove_prefix(1);
        if (p.empty()) return s.find('/') == std::string_view::npos;
        for (std::size_t i = 0; i <= s.size(); ++i) {
          if (matchFrom(p, s.substr(i))) return true;
          if (i < s.size() && s[i] == '/') return false;
        }
        return false;
      }
      case '?': {
        if (s.empty() || s[0] == '/') return false;
        s.remove_prefix(DecodeRune(s).size);
        p.remove_prefix(1);
        break;
      }
      case '[': {
        if (s.empty() || s[0] == '/') return false;
        // classEnd cannot fail here because globMatch validated the pattern first.
        std::size_t end = classEnd(p);
        DecodedRune d = DecodeRune(s);
        if (!classMatches(p.substr(0, end), d.rune)) return false;
        s.remove_prefix(d.size);
        p.remove_prefix(end);
        break;
      }
      case '\\':
        p.remove_prefix(1);
        [[fallthrough]];
      default:
        if (s.empty() || s[0] != p[0]) return false;
        s.remove_prefix(1);
        p.remove_prefix(1);
    }
  }
  return s.empty();
}

std::string_view dropDotSlash(std::string_view path) {
  if (path.substr(0, 2) == "./") path.remove_prefix(2);
  return path;
}

}  // namespace

bool globMatch(std::string_view pattern, std::string_view name) {
  return validGlob(pattern) && matchFrom(pattern, name);
}

bool ignored(std::string_view rel, const std::vector<std::string>& patterns) {
  // Paths and patterns drop one leading "./"; patterns are also trimmed, and blank ones are
  // skipped.
  rel = dropDotSlash(rel);
  for (const std::string& raw : patterns) {
    std::string_view pattern = dropDotSlash(TrimSpace(raw));
    if (pattern.empty()) continue;
    if (pattern.size() >= 3 && pattern.substr(pattern.size() - 3) == "/**") {
      std::string_view dir = pattern.substr(0, pattern.size() - 3);
      if (rel == dir ||
          (rel.size() > dir.size() && rel.substr(0, dir.size()) == dir && rel[dir.size()] == '/')) {
        return true;
      }
    }
    if (globMatch(pattern, rel)) return true;
    // A pattern with no "/" is tried on every segment, so "*.log" ignores "a/b/x.log" and "cache"
    // ignores a directory of that name at any depth.
    if (pattern.find('/') == std::string_view::npos) {
      std::string_view rest = rel;
      while (true) {
        std::size_t slash = rest.find('/');
        if (globMatch(pattern, rest.substr(0, slash))) return true;
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
      }
    }
  }
  return false;
}

bool placeholder(std::string_view text) {
  std::string_view lower_view = text;
  std::string lower(trimQuotes(lower_view));
  lower = ToLowerASCII(lower);
  // An empty or quotes-only value counts as a placeholder.
  if (lower.empty()) return true;
  // Any listed word anywhere is enough: "MyToken1" hits "token".
  for (std::string_view word : kPlaceholderWords) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

// Holds when, once the listed words are cut from the lowered body, only x, 0, *, ., - and _
// remain: "XXXX-0000" loses "xxx" and leaves "x-0000". An empty body passes.
bool placeholderBody(std::string_view body) {
  std::string rest = ToLowerASCII(body);
  for (std::string_view word : kPlaceholderWords)
    rest = ReplaceAll(rest, word, "");
  for (char c : rest) {
    if (c != 'x' && c != '0' && c != '*' && c != '.' && c != '-' && c != '_') return false;
  }
  return true;
}

// Code when a bracket or brace appears anywhere, as in "getKey()", or the text starts, in any
// ASCII case, with a listed prefix, as in "process.env.KEY".
bool looksCodeExpression(std::string_view value) {
  value = TrimSpace(value);
  if (value.find_first_of("(){}[]") != std::string_view::npos) return true;
  std::string lower = ToLowerASCII(value);
  for (std::string_view prefix :
       {"document.", "window.", "process.", "this.", "event.", "payload.", "options."}) {
    if (lower.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

// Needs a Unicode letter, a decimal digit and a character that is neither: "abc123" fails,
// "abc-123" passes. The patterns compile once; Quiet stops RE2 logging.
bool looksCredentialish(std::string_view value) {
  static const RE2 letter("\\pL", RE2::Quiet);
  static const RE2 digit("\\p{Nd}", RE2::Quiet);
  static const RE2 other("[^\\pL\\p{Nd}]", RE2::Quiet);
  return RE2::PartialMatch(value, letter) && RE2::PartialMatch(value, digit) &&
         RE2::PartialMatch(value, other);
}

// Bits per character over decoded runes, not bytes; empty text returns 0 before n could be zero.
double shannon(std::string_view text) {
  if (text.empty()) return 0;
  std::map<char32_t, int> counts;
  int n = 0;
  while (!text.empty()) {
    DecodedRune d = DecodeRune(text);
    ++counts[d.rune];
    ++n;
    text.remove_prefix(d.size);
  }
  double sum = 0;
  for (const auto& [rune, count] : counts) {
    double p = static_cast<double>(count) / n;
    sum -= p * std::log2(p);
  }
  // "aab" gives about 0.918, returned as 0.92.
  return std::round(sum * 100) / 100;
}

std::string redact(std::string_view text) {
  std::vector<std::string_view> runes;
  while (!text.empty()) {
    std::size_t size = DecodeRune(text).size;
    runes.push_back(text.substr(0, size));
    text.remove_prefix(size);
  }
  // Eight runes or fewer become one star each.
  if (runes.size() <= 8) return std::string(runes.size(), '*');
  std::string out;
  for (std::size_t i = 0; i < 4; ++i)
    out += runes[i];
  // Longer text keeps its first and last four runes with up to 24 stars between: "abcdefghij"
  // gives "abcd**ghij", forty runes give 4 + 24 stars + 4.
  out.append(std::min<std::size_t>(runes.size() - 8, 24), '*');
  for (std::size_t i = runes.size() - 4; i < runes.size(); ++i)
    out += runes[i];
  return out;
}

std::string evidenceDigest(std::string_view text) {
  // Surrounding white space does not change the digest; blank text gives an empty string.
  text = TrimSpace(text);
  if (text.empty()) return "";
  return "sha256:" + security::Fingerprint(text);
}

}  // namespace quillsafe::scanner::internal
