#include "dotenv/dotenv.h"

#include <cstddef>
#include <istream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <utf8proc.h>

#include "base/error.h"
#include "base/quote.h"
#include "base/text.h"
#include "base/utf8.h"

namespace quillsafe::dotenv {
namespace {

constexpr std::string_view kExportPrefix = "export ";
constexpr std::string_view kCommentPrefix = "# ";

bool isASCIILetter(char32_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
bool isASCIIDigit(char32_t c) {
  return c >= '0' && c <= '9';
}

utf8proc_category_t category(char32_t c) {
  return utf8proc_category(static_cast<utf8proc_int32_t>(c));
}

bool isLetter(char32_t c) {
  if (c < 0x80) return isASCIILetter(c);
  const utf8proc_category_t cat = category(c);
  return cat >= UTF8PROC_CATEGORY_LU && cat <= UTF8PROC_CATEGORY_LO;
}

bool isDecimalDigit(char32_t c) {
  if (c < 0x80) return isASCIIDigit(c);
  return category(c) == UTF8PROC_CATEGORY_ND;
}

// toUpper is the simple (one code point) upper-case mapping; a few non-ASCII letters map to
// ASCII ones (dotless i, long s), which then make a valid key.
char32_t toUpper(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') ? c - 'a' + 'A' : c;
  return static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(c)));
}

// matchesKeyPattern is ^[A-Za-z_][A-Za-z0-9_]*$.
bool matchesKeyPattern(std::string_view key) {
  if (key.empty()) return false;
  if (!isASCIILetter(static_cast<unsigned char>(key[0])) && key[0] != '_') return false;
  for (const char ch : key) {
    const auto c = static_cast<unsigned char>(ch);
    if (!isASCIILetter(c) && !isASCIIDigit(c) && c != '_') return false;
  }
  return true;
}

bool isSafeValueByte(unsigned char c) {
  return isASCIILetter(c) || isASCIIDigit(c) || c == '-' || c == '.' || c == '/' || c == ':' ||
         c == '@' || c == '_';
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// unquoteDouble reads text that begins with a double quote as one double-quoted literal in the
// escape syntax that FormatValue writes (plus three-digit octal escapes). It fails unless the
// closing quote is the last character. Bytes between the quotes are taken as they are, invalid
// UTF-8 included, so that nothing a file holds is altered.
std::optional<std::string> unquoteDouble(std::string_view s) {
  std::string out;
  std::size_t i = 1;
  while (i < s.size() && s[i] != '"') {
    if (s[i] != '\\') {
      out += s[i++];
      continue;
    }
    if (i + 1 >= s.size()) return std::nullopt;
    const char e = s[i + 1];
    i += 2;
    switch (e) {
      case 'a':
        out += '\a';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'v':
        out += '\v';
        break;
      case '\\':
        out += '\\';
        break;
      case '"':
        out += '"';
        break;
      case 'x':
      case 'u':
      case 'U': {
        const std::size_t n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
        if (s.size() - i < n) return std::nullopt;
        char32_t v = 0;
        for (std::size_t j = 0; j < n; ++j) {
          const int d = hexDigit(s[i + j]);
          if (d < 0) return std::nullopt;
          v = (v << 4) | static_cast<char32_t>(d);
        }
        i += n;
        if (e == 'x') {
          out += static_cast<char>(v);  // one byte, not necessarily UTF-8
          break;
        }
        if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return std::nullopt;
        AppendRune(out, v);
        break;
      }
      default: {
        if (e < '0' || e > '7') return std::nullopt;
        unsigned v = static_cast<unsigned>(e - '0');
        for (int j = 0; j < 2; ++j, ++i) {
          if (i >= s.size() || s[i] < '0' || s[i] > '7') return std::nullopt;
          v = v * 8 + static_cast<unsigned>(s[i] - '0');
        }
        if (v > 255) return std::nullopt;
        out += static_cast<char>(v);
        break;
      }
    }
  }
  if (i + 1 != s.size()) return std::nullopt;  // no closing quote, or text after it
  return out;
}

// parseValue unquotes the trimmed text after "=".
std::string parseValue(std::string_view text) {
  if (text.empty()) return {};
  if (text.front() == '"') {
    if (std::optional<std::string> unquoted = unquoteDouble(text)) return *std::move(unquoted);
  } else if (text.size() >= 2 && text.front() == '\'' && text.back() == '\'') {
    return std::string(text.substr(1, text.size() - 2));
  }
  // An inline comment needs a space before its "#", so URLs with fragments stay whole.
  if (const std::size_t hash = text.find(" #"); hash != std::string_view::npos) {
    return std::string(TrimSpace(text.substr(0, hash)));
  }
  return std::string(text);
}

// parseLine returns the assignment a line holds, if any; a line whose key cannot be
// normalised holds none.
std::optional<Entry> parseLine(std::string_view raw, int number) {
  Entry entry;
  entry.Line = number;
  std::string_view line = TrimSpace(raw);
  if (!line.empty() && line.front() == '#') {
    line = TrimSpace(line.substr(1));
    if (line.find('=') == std::string_view::npos) return std::nullopt;  // a plain comment
    entry.Disabled = true;
  }
  if (line.size() > kExportPrefix.size() - 1 && line.starts_with(kExportPrefix)) {
    entry.Export = true;
    line = TrimSpace(line.substr(kExportPrefix.size()));
  }
  const std::size_t eq = line.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  Result<FormattedKey> key = FormatKey(line.substr(0, eq));
  if (!key) return std::nullopt;
  entry.Key = std::move(key->Key);
  entry.Value = parseValue(TrimSpace(line.substr(eq + 1)));
  return entry;
}

// splitLines splits at line feeds, dropping one carriage return before each; a last line
// without a line feed counts, an empty text has no lines.
std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const std::size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    text.remove_prefix(lf == std::string_view::npos ? text.size() : lf + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
  }
  return lines;
}

void addLine(File& file, std::string line) {
  const int number = static_cast<int>(file.Lines.size()) + 1;
  if (std::optional<Entry> entry = parseLine(line, number)) {
    std::string key = entry->Key;
    file.Entries.insert_or_assign(std::move(key), *std::move(entry));
  }
  file.Lines.push_back(std::move(line));
}

// orderedKeys lists the keys of order that are in values, each once, then the remaining keys
// in ascending byte order.
std::vector<std::string> orderedKeys(const std::map<std::string, std::string>& values,
                                     const std::vector<std::string>& order) {
  std::vector<std::string> keys;
  std::set<std::string_view> taken;
  for (const std::string& key : order) {
    if (values.contains(key) && taken.insert(key).second) keys.push_back(key);
  }
  for (const auto& [key, value] : values) {
    if (!taken.contains(key)) keys.push_back(key);
  }
  return keys;
}

std::string assignment(std::string_view key, std::string_view value) {
  std::string line(key);
  line += '=';
  line += FormatValue(value);
  return line;
}

}  // namespace

Result<File> Parse(std::istream& in) {
  File file;
  std::string line;
  while (std::getline(in, line)) {
    if (line.ends_with('\r')) line.pop_back();
    addLine(file, std::move(line));
    line.clear();
  }
  if (in.bad()) return Errorf("read dotenv file: input error after line {}", file.Lines.size());
  return file;
}

File ParseText(std::string_view text) {
  File file;
  for (std::string& line : splitLines(text))
    addLine(file, std::move(line));
  return file;
}

std::map<std::string, std::string> ParseString(std::string_view text) {
  std::map<std::string, std::string> values;
  for (auto& [key, entry] : ParseText(text).Entries) {
    if (!entry.Disabled) values.emplace(key, std::move(entry.Value));
  }
  return values;
}

Result<FormattedKey> FormatKey(std::string_view text) {
  const std::string_view trimmed = TrimSpace(text);
  if (trimmed.empty()) return Errorf("variable key is required");
  std::string key;
  bool sawLetterOrDigit = false;
  for (std::string_view rest = trimmed; !rest.empty();) {
    const DecodedRune r = DecodeRune(rest);
    rest.remove_prefix(r.size);
    const bool invalid = r.rune == kRuneError && r.size == 1;
    if (!invalid && isLetter(r.rune)) {
      AppendRune(key, toUpper(r.rune));
      sawLetterOrDigit = true;
    } else if (!invalid && isDecimalDigit(r.rune)) {
      AppendRune(key, r.rune);
      sawLetterOrDigit = true;
    } else if (key.empty() || key.back() != '_') {
      key += '_';
    }
  }
  if (isASCIIDigit(static_cast<unsigned char>(key.front()))) key.insert(key.begin(), '_');
  if (!sawLetterOrDigit) return Errorf("variable key must include at least one letter or number");
  if (!matchesKeyPattern(key)) return Errorf("use letters, numbers, and underscores");
  const bool changed = key != trimmed;
  return FormattedKey{std::move(key), changed};
}

std::string FormatValue(std::string_view value) {
  if (value.empty()) return "\"\"";
  for (const char c : value) {
    if (!isSafeValueByte(static_cast<unsigned char>(c))) return Quote(value);
  }
  return std::string(value);
}

std::string Render(const std::map<std::string, std::string>& values,
                   const std::vector<std::string>& order, const std::set<std::string>& commented) {
  if (values.empty()) return "\n";
  std::string out;
  for (const std::string& key : orderedKeys(values, order)) {
    if (commented.contains(key)) out += kCommentPrefix;
    out += assignment(key, values.at(key));
    out += '\n';
  }
  return out;
}

std::string Merge(std::string_view existing, const std::map<std::string, std::string>& values,
                  const std::vector<std::string>& order, bool replace,
                  const std::set<std::string>& commented) {
  if (replace || TrimSpace(existing).empty()) return Render(values, order, commented);
  const File file = ParseText(existing);
  std::string out;
  for (std::size_t i = 0; i < file.Lines.size(); ++i) {
    const std::string& raw = file.Lines[i];
    const std::optional<Entry> entry = parseLine(raw, static_cast<int>(i) + 1);
    const auto value = entry ? values.find(entry->Key) : values.end();
    if (value == values.end()) {
      out += raw;
      out += '\n';
      continue;
    }
    // Only the last line of a key is rewritten; earlier ones would shadow nothing but would
    // keep stale values in the file.
    const Entry& last = file.Entries.at(entry->Key);
    if (last.Line != entry->Line) continue;
    if (commented.contains(value->first)) out += kCommentPrefix;
    if (last.Export) out += kExportPrefix;
    out += assignment(value->first, value->second);
    out += '\n';
  }
  for (const std::string& key : orderedKeys(values, order)) {
    if (file.Entries.contains(key)) continue;
    if (commented.contains(key)) out += kCommentPrefix;
    out += assignment(key, values.at(key));
    out += '\n';
  }
  return out;
}

}  // namespace quillsafe::dotenv
