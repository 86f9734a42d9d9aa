#include "dotenv/dotenv.h"

#include <array>
#include <cstddef>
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
#include "base/streams.h"
#include "base/text.h"
#include "base/utf8.h"

namespace quillsafe::dotenv {
namespace {

constexpr std::string_view kExportPrefix = "export ";
constexpr std::string_view kCommentPrefix = "# ";

constexpr bool isASCIILetter(char32_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
constexpr bool isASCIIDigit(char32_t c) {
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

constexpr bool isSafeValueByte(unsigned char c) {
  return isASCIILetter(c) || isASCIIDigit(c) || c == '-' || c == '.' || c == '/' || c == ':' ||
         c == '@' || c == '_';
}

// What one byte of a value asks of its written form, as bits of kValueBytes.
enum : unsigned char {
  kNeedsQuotes = 1,  // outside the safe set
  kExpanded = 2,     // $ " \ or a backtick: other readers expand or unescape it in double quotes
  kNotLiteral = 4,   // a single quote or a control character: single quotes cannot hold it
};

constexpr std::array<unsigned char, 256> kValueBytes = [] {
  std::array<unsigned char, 256> bytes{};
  for (unsigned c = 0; c < bytes.size(); ++c) {
    if (isSafeValueByte(static_cast<unsigned char>(c))) continue;
    bytes[c] = kNeedsQuotes;
    if (c == '$' || c == '"' || c == '\\' || c == '`') bytes[c] |= kExpanded;
    if (c == '\'' || c < 0x20 || c == 0x7f) bytes[c] |= kNotLiteral;
  }
  return bytes;
}();

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// unescapeDouble reads the text between two double quotes in the escape syntax that
// FormatValue writes (plus three-digit octal escapes). It fails on an unknown or cut escape and
// on an unescaped double quote. Other bytes are taken as they are, invalid UTF-8 and line feeds
// included, so that nothing a file holds is altered.
std::optional<std::string> unescapeDouble(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] == '"') return std::nullopt;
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
  return out;
}

// closingQuote finds the quote that closes a value opened by quote, searching s from `from`:
// inside double quotes a backslash hides the byte after it, inside single quotes nothing is
// special.
std::size_t closingQuote(std::string_view s, std::size_t from, char quote) {
  if (quote == '\'') return s.find('\'', from);
  for (std::size_t i = from; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i;
    }
  }
  return std::string_view::npos;
}

// endsValue tells whether what follows a closing quote lets the quoted text be the value:
// nothing, or white space and a comment.
bool endsValue(std::string_view tail) {
  const std::string_view rest = TrimSpace(tail);
  return rest.empty() || ((tail.front() == ' ' || tail.front() == '\t') && rest.front() == '#');
}

// quotedContent returns the value of the text between two quotes.
std::optional<std::string> quotedContent(std::string_view body, char quote) {
  if (quote == '\'') return std::string(body);
  return unescapeDouble(body);
}

// bareValue is the value of a text that is not one quoted literal.
std::string bareValue(std::string_view text) {
  // An inline comment needs a space before its "#", so URLs with fragments stay whole.
  if (const std::size_t hash = text.find(" #"); hash != std::string_view::npos) {
    return std::string(TrimSpace(text.substr(0, hash)));
  }
  return std::string(text);
}

// parseValue unquotes the trimmed text after "=" of one line. Unclosed sets when the text
// opens a quote that the line does not close.
std::string parseValue(std::string_view text, bool& unclosed) {
  unclosed = false;
  if (text.empty()) return {};
  const char quote = text.front();
  if (quote != '"' && quote != '\'') return bareValue(text);
  const std::size_t close = closingQuote(text, 1, quote);
  if (close == std::string_view::npos) {
    unclosed = true;
  } else if (endsValue(text.substr(close + 1))) {
    if (std::optional<std::string> content = quotedContent(text.substr(1, close - 1), quote)) {
      return *std::move(content);
    }
  }
  // Single quotes around the whole text hold it literally, quotes inside included.
  if (quote == '\'' && text.size() >= 2 && text.back() == '\'') {
    return std::string(text.substr(1, text.size() - 2));
  }
  return bareValue(text);
}

// OpenQuote is where a value opens a quote that its line leaves open: the quote and its
// offset in the raw line. A quote of 0 means none.
struct OpenQuote {
  char quote = 0;
  std::size_t at = 0;
};

// parseLine returns the assignment a line holds, if any; a line whose key cannot be
// normalised holds none. The value is what the line alone gives; open tells whether it opens
// a quote that may close on a later line.
std::optional<Entry> parseLine(std::string_view raw, int number, OpenQuote& open) {
  open = {};
  Entry entry;
  entry.Line = number;
  entry.EndLine = number;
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
  const std::string_view text = TrimSpace(line.substr(eq + 1));
  bool unclosed = false;
  entry.Value = parseValue(text, unclosed);
  // A commented-out assignment is one line: the lines after it are the file's own.
  if (unclosed && !entry.Disabled) {
    open = {text.front(), static_cast<std::size_t>(text.data() - raw.data())};
  }
  return entry;
}

// ClosingSearch remembers the last search for the line that closes a quote: from the line
// after `from`, the first line holding a closing quote is `found` (npos: none up to the end),
// with the quote at `pos`. A later search that starts before `found` has the same answer, so
// a file of many unclosed quotes is still read in one pass.
struct ClosingSearch {
  std::size_t from = std::string_view::npos;
  std::size_t found = std::string_view::npos;
  std::size_t pos = 0;
};

struct Continued {
  std::string value;
  int endLine = 0;
};

// continueValue reads the value that line index i opens and leaves open over the following
// lines, up to the line whose closing quote is followed by nothing or a comment; the line
// breaks are line feeds. Without such a line, or when the double-quoted text does not
// unescape, the value is what the first line gives.
std::optional<Continued> continueValue(const std::vector<std::string>& lines, std::size_t i,
                                       const OpenQuote& open, ClosingSearch& search) {
  const bool known = search.from != std::string_view::npos && search.from <= i &&
                     (search.found == std::string_view::npos || i < search.found);
  if (!known) {
    search = {i, std::string_view::npos, 0};
    for (std::size_t j = i + 1; j < lines.size(); ++j) {
      const std::size_t pos = closingQuote(lines[j], 0, open.quote);
      if (pos != std::string_view::npos) {
        search.found = j;
        search.pos = pos;
        break;
      }
    }
  }
  if (search.found == std::string_view::npos) return std::nullopt;
  const std::string_view last = lines[search.found];
  if (!endsValue(last.substr(search.pos + 1))) return std::nullopt;
  std::string body(std::string_view(lines[i]).substr(open.at + 1));
  for (std::size_t k = i + 1; k < search.found; ++k) {
    body += '\n';
    body += lines[k];
  }
  body += '\n';
  body += last.substr(0, search.pos);
  std::optional<std::string> content = quotedContent(body, open.quote);
  if (!content) return std::nullopt;
  return Continued{*std::move(content), static_cast<int>(search.found) + 1};
}

// readEntries hands every assignment of lines to emit, in line order, with whether its value
// opened a quote that no later line closes: such a line reads differently once a line that
// closes the quote is written after it.
template <typename Emit>
void readEntries(const std::vector<std::string>& lines, Emit&& emit) {
  ClosingSearch doubleQuoted;
  ClosingSearch singleQuoted;
  OpenQuote open;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::optional<Entry> entry = parseLine(lines[i], static_cast<int>(i) + 1, open);
    if (!entry) continue;
    bool unclosed = false;
    if (open.quote != 0) {
      ClosingSearch& search = open.quote == '"' ? doubleQuoted : singleQuoted;
      if (std::optional<Continued> rest = continueValue(lines, i, open, search)) {
        entry->Value = std::move(rest->value);
        entry->EndLine = rest->endLine;
        i = static_cast<std::size_t>(rest->endLine) - 1;
      } else {
        unclosed = true;
      }
    }
    emit(*std::move(entry), unclosed);
  }
}

constexpr std::string_view kByteOrderMark = "\xef\xbb\xbf";

// splitLines splits at line feeds, dropping one carriage return before each; a last line
// without a line feed counts, an empty text has no lines. A byte order mark that starts the
// text is dropped.
std::vector<std::string> splitLines(std::string_view text) {
  if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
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

File fileOf(std::vector<std::string> lines) {
  File file;
  file.Lines = std::move(lines);
  readEntries(file.Lines, [&file](Entry&& entry, bool) {
    std::string key = entry.Key;
    file.Entries.insert_or_assign(std::move(key), std::move(entry));
  });
  return file;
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

// MergeInput is an existing file read for Merge and what is written into it.
struct MergeInput {
  std::vector<std::string> lines;
  std::vector<Entry> entries;                // every assignment, in line order
  std::vector<bool> unclosed;                // by entry: its quote is closed by no later line
  std::map<std::string_view, int> lastLine;  // by key: the line of its last assignment
  const std::map<std::string, std::string>& values;
  const std::vector<std::string>& order;
  const std::set<std::string>& commented;
};

// mergeLines writes the values into the lines. With settle, a kept assignment whose quote
// never closes is written as its own value instead of as it stands.
std::string mergeLines(const MergeInput& in, bool settle) {
  std::string out;
  out.reserve(in.lines.size() * 32);
  std::size_t next = 0;
  for (std::size_t i = 0; i < in.lines.size();) {
    if (next == in.entries.size() || static_cast<std::size_t>(in.entries[next].Line) != i + 1) {
      out += in.lines[i++];
      out += '\n';
      continue;
    }
    // An assignment is kept, rewritten or dropped with all of its lines.
    const Entry& entry = in.entries[next];
    const bool unclosed = in.unclosed[next++];
    const auto end = static_cast<std::size_t>(entry.EndLine);
    const auto value = in.values.find(entry.Key);
    if (value == in.values.end()) {
      if (settle && unclosed) {
        if (entry.Export) out += kExportPrefix;
        out += assignment(entry.Key, entry.Value);
        out += '\n';
        i = end;
        continue;
      }
      for (; i < end; ++i) {
        out += in.lines[i];
        out += '\n';
      }
      continue;
    }
    i = end;
    // Only the last occurrence of a key is rewritten; earlier ones would shadow nothing but
    // would keep stale values in the file.
    if (in.lastLine.at(entry.Key) != entry.Line) continue;
    if (in.commented.contains(value->first)) out += kCommentPrefix;
    if (entry.Export) out += kExportPrefix;
    out += assignment(value->first, value->second);
    out += '\n';
  }
  for (const std::string& key : orderedKeys(in.values, in.order)) {
    if (in.lastLine.contains(key)) continue;
    if (in.commented.contains(key)) out += kCommentPrefix;
    out += assignment(key, in.values.at(key));
    out += '\n';
  }
  return out;
}

// readsAsMerged tells whether text reads as the merge means: the written keys with their
// values and states, every other key as the existing file had it.
bool readsAsMerged(std::string_view text, const MergeInput& in) {
  std::map<std::string_view, std::pair<std::string_view, bool>> want;
  for (const Entry& entry : in.entries)
    want.insert_or_assign(entry.Key,
                          std::pair<std::string_view, bool>(entry.Value, entry.Disabled));
  for (const auto& [key, value] : in.values)
    want.insert_or_assign(key,
                          std::pair<std::string_view, bool>(value, in.commented.contains(key)));
  const File got = fileOf(splitLines(text));
  if (got.Entries.size() != want.size()) return false;
  for (const auto& [key, entry] : got.Entries) {
    const auto it = want.find(key);
    if (it == want.end() ||
        it->second != std::pair<std::string_view, bool>(entry.Value, entry.Disabled))
      return false;
  }
  return true;
}

}  // namespace

Result<File> Parse(Input& in) {
  std::vector<std::string> lines;
  for (std::string line; in.getline(line); line.clear()) {
    if (line.ends_with('\r')) line.pop_back();
    if (lines.empty() && line.starts_with(kByteOrderMark)) line.erase(0, kByteOrderMark.size());
    lines.push_back(std::move(line));
  }
  if (in.bad()) return Errorf("read dotenv file: input error after line {}", lines.size());
  return fileOf(std::move(lines));
}

File ParseText(std::string_view text) {
  return fileOf(splitLines(text));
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
  unsigned char needs = 0;
  for (const char c : value)
    needs |= kValueBytes[static_cast<unsigned char>(c)];
  if ((needs & kNeedsQuotes) == 0) return std::string(value);
  // Framework readers expand $NAME and ${NAME} in double quotes and differ in the escapes they
  // know; in single quotes they take the text as it is.
  if ((needs & kExpanded) != 0 && (needs & kNotLiteral) == 0) {
    std::string out;
    out.reserve(value.size() + 2);
    out += '\'';
    out += value;
    out += '\'';
    return out;
  }
  return Quote(value);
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
  MergeInput in{splitLines(existing), {}, {}, {}, values, order, commented};
  bool keptUnclosed = false;
  readEntries(in.lines, [&](Entry&& entry, bool unclosed) {
    keptUnclosed = keptUnclosed || (unclosed && !values.contains(entry.Key));
    in.entries.push_back(std::move(entry));
    in.unclosed.push_back(unclosed);
  });
  for (const Entry& entry : in.entries)
    in.lastLine.insert_or_assign(entry.Key, entry.Line);
  std::string out = mergeLines(in, false);
  // A kept line whose quote never closes may be closed by a line written after it. Only then
  // is that line written again, as its own value in a form that closes.
  if (keptUnclosed && !readsAsMerged(out, in)) out = mergeLines(in, true);
  return out;
}

}  // namespace quillsafe::dotenv
