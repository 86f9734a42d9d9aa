#include "domain/json.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "domain/internal/json_parse.h"

namespace quillsafe::domain {

namespace {

// Deeper documents are refused: no record comes close, and the tree's destructor and the
// writers recurse.
constexpr std::size_t kMaxDepth = 512;

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

bool isContinuation(unsigned char c) {
  return (c & 0xC0) == 0x80;
}

// validSequenceLength returns the length of the valid UTF-8 sequence starting at text[i] (a
// byte of 0x80 or above), or 0 when that byte does not start one: truncated, overlong,
// surrogate and above-U+10FFFF forms are all invalid, each byte on its own.
std::size_t validSequenceLength(std::string_view text, std::size_t i) {
  const auto at = [&](std::size_t k) -> unsigned char {
    return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0;
  };
  const unsigned char c = at(0);
  if (c >= 0xC2 && c <= 0xDF) return isContinuation(at(1)) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = c == 0xED ? 0x9F : 0xBF;
    return at(1) >= lo && at(1) <= hi && isContinuation(at(2)) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    const unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
    return at(1) >= lo && at(1) <= hi && isContinuation(at(2)) && isContinuation(at(3)) ? 4 : 0;
  }
  return 0;
}

// hex4 reads four hexadecimal digits at text[i], or returns -1.
long hex4(std::string_view text, std::size_t i) {
  if (i + 4 > text.size()) return -1;
  long value = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    const char c = text[i + k];
    int digit = 0;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return -1;
    }
    value = value * 16 + digit;
  }
  return value;
}

bool isNumberChar(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// The JSON library refuses invalid UTF-8 and lone surrogate escapes, and hands integers over
// as binary values, which loses texts such as "-0". prepared is the text the library parses:
// inside string literals each invalid byte is replaced by U+FFFD and each lone surrogate
// escape by \uFFFD; numbers holds every number token outside strings in document order, so
// the tree keeps exactly the text that was written.
struct Prepared {
  std::string text;
  std::vector<std::string> numbers;
};

// Bytes that prepare copies as they are, inside string literals (ASCII but the quote and the
// backslash) and outside them (all but a quote, a minus or a digit, which start a literal or a
// number).
constexpr std::array<bool, 256> plainBytes(bool inString) {
  std::array<bool, 256> plain{};
  for (int c = 0; c < 256; ++c) {
    plain[static_cast<std::size_t>(c)] = inString ? (c < 0x80 && c != '"' && c != '\\')
                                                  : (c != '"' && c != '-' && (c < '0' || c > '9'));
  }
  return plain;
}
constexpr std::array<bool, 256> kPlainInString = plainBytes(true);
constexpr std::array<bool, 256> kPlainOutside = plainBytes(false);

// plainRunEnd is where the run of bytes plain by the table that starts at text[i] ends: such
// runs, nearly all of a record, are copied whole instead of a byte at a time.
std::size_t plainRunEnd(std::string_view text, std::size_t i, const std::array<bool, 256>& plain) {
  while (i < text.size() && plain[static_cast<unsigned char>(text[i])])
    ++i;
  return i;
}

// copyString copies the string literal starting at the quote text[i] and returns the index
// after it. An unterminated literal is copied as it is for the library to refuse.
std::size_t copyString(std::string_view text, std::size_t i, std::string& out) {
  out += '"';
  ++i;
  while (i < text.size()) {
    if (const std::size_t run = plainRunEnd(text, i, kPlainInString); run > i) {
      out.append(text.substr(i, run - i));
      i = run;
      continue;
    }
    const char c = text[i];
    if (c == '"') {
      out += '"';
      return i + 1;
    }
    if (c == '\\') {
      if (i + 1 < text.size() && text[i + 1] == 'u') {
        const long unit = hex4(text, i + 2);
        if (unit >= 0xD800 && unit <= 0xDBFF) {
          const bool pairFollows = i + 7 < text.size() && text[i + 6] == '\\' &&
                                   text[i + 7] == 'u' && hex4(text, i + 8) >= 0xDC00 &&
                                   hex4(text, i + 8) <= 0xDFFF;
          if (pairFollows) {
            out.append(text.substr(i, 12));
            i += 12;
          } else {
            out += "\\uFFFD";
            i += 6;
          }
          continue;
        }
        if (unit >= 0xDC00 && unit <= 0xDFFF) {
          out += "\\uFFFD";
          i += 6;
          continue;
        }
      }
      // Any other escape is copied whole so that an escaped quote does not end the literal;
      // malformed ones are left for the library to refuse.
      out.append(text.substr(i, 2));
      i += 2;
      continue;
    }
    if (static_cast<unsigned char>(c) < 0x80) {
      out += c;
      ++i;
      continue;
    }
    const std::size_t len = validSequenceLength(text, i);
    if (len == 0) {
      out += kReplacement;
      ++i;
    } else {
      out.append(text.substr(i, len));
      i += len;
    }
  }
  return i;
}

Prepared prepare(std::string_view text) {
  Prepared p;
  p.text.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') {
      i = copyString(text, i, p.text);
      continue;
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
      std::size_t end = i;
      while (end < text.size() && isNumberChar(text[end]))
        ++end;
      p.numbers.emplace_back(text.substr(i, end - i));
      p.text.append(text.substr(i, end - i));
      i = end;
      continue;
    }
    const std::size_t run = plainRunEnd(text, i + 1, kPlainOutside);  // to a string or number
    p.text.append(text.substr(i, run - i));
    i = run;
  }
  return p;
}

// TreeBuilder receives the library's parse events and builds the tree.
class TreeBuilder {
 public:
  using Library = nlohmann::json;

  explicit TreeBuilder(const std::vector<std::string>& numbers) : numbers_(numbers) {}

  bool null() { return add(JSON()); }
  bool boolean(bool value) { return add(JSON::Bool(value)); }
  bool number_integer(Library::number_integer_t /*value*/) { return number(); }
  bool number_unsigned(Library::number_unsigned_t /*value*/) { return number(); }
  bool number_float(Library::number_float_t /*value*/, const Library::string_t& /*raw*/) {
    return number();
  }
  bool string(Library::string_t& value) { return add(JSON::String(std::move(value))); }
  bool binary(Library::binary_t& /*value*/) {
    error_ = Errorf("invalid JSON: binary value");
    return false;
  }
  bool start_object(std::size_t /*size*/) { return open(JSON::Object()); }
  bool key(Library::string_t& name) {
    key_ = std::move(name);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t /*size*/) { return open(JSON::Array()); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/,
                   const nlohmann::detail::exception& ex) {
    // The library's text starts with "[json.exception.parse_error.101] ", which says
    // nothing to a user.
    std::string_view what = ex.what();
    if (const std::size_t close = what.find("] ");
        !what.empty() && what[0] == '[' && close != std::string_view::npos) {
      what.remove_prefix(close + 2);
    }
    // The library ends its text with the input it read last ("; last read: '...'", then what
    // it expected). A crafted or linked file would have its bytes (a key, a password, whatever
    // the link points at) printed, so the message stops before them.
    if (const std::size_t cut = what.find("; last read"); cut != std::string_view::npos) {
      what = what.substr(0, cut);
    }
    error_ = Errorf("invalid JSON: {}", what);
    return false;
  }

  Result<JSON> Finish(bool ok) {
    if (error_) return error_;
    if (!ok || !done_) return Errorf("invalid JSON: incomplete document");
    return std::move(root_);
  }

 private:
  bool number() {
    if (nextNumber_ >= numbers_.size()) {
      error_ = Errorf("invalid JSON: unexpected number");
      return false;
    }
    return add(JSON::Number(numbers_[nextNumber_++]));
  }

  // add places a value in the current container, or makes it the root.
  JSON* place(JSON value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      done_ = true;
      return &root_;
    }
    JSON* top = stack_.back();
    if (top->type() == JSON::Type::Array) return &top->Push(std::move(value));
    return &top->Add(std::move(key_), std::move(value));
  }
  bool add(JSON value) {
    place(std::move(value));
    return true;
  }
  bool open(JSON container) {
    if (stack_.size() >= kMaxDepth) {
      error_ = Errorf("invalid JSON: nesting deeper than {} levels", kMaxDepth);
      return false;
    }
    // Pointers into the parent stay valid: nothing is added to a parent while a child is
    // open.
    stack_.push_back(place(std::move(container)));
    done_ = false;
    return true;
  }
  bool close() {
    stack_.pop_back();
    done_ = stack_.empty();
    return true;
  }

  const std::vector<std::string>& numbers_;
  std::size_t nextNumber_ = 0;
  JSON root_;
  std::vector<JSON*> stack_;
  std::string key_;
  bool done_ = false;
  Error error_;
};

// Bytes the one-pass reader takes into a string as they are: printable ASCII but the quote
// and the backslash.
constexpr std::array<bool, 256> commonPlainBytes() {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c)
    plain[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
  return plain;
}
constexpr std::array<bool, 256> kCommonPlain = commonPlainBytes();

// CommonParser reads a document in one pass straight into the tree, for the shapes every
// record has. At the first thing outside them it stops and says so, and the full reader takes
// the document from the start: it alone decides what is an error and how that is said.
class CommonParser {
 public:
  explicit CommonParser(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  std::optional<JSON> Run() {
    JSON root;
    skipSpace();
    if (!value(root, 0)) return std::nullopt;
    skipSpace();
    if (p_ != end_) return std::nullopt;
    return root;
  }

 private:
  // Records nest three levels; deeper documents are rare enough to leave to the full reader.
  static constexpr std::size_t kDepth = 32;

  bool more() const { return p_ != end_; }

  void skipSpace() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t'))
      ++p_;
  }

  bool value(JSON& out, std::size_t depth) {
    if (!more()) return false;
    switch (*p_) {
      case '{':
        return object(out, depth);
      case '[':
        return array(out, depth);
      case '"': {
        std::string text;
        if (!string(text)) return false;
        out = JSON::String(std::move(text));
        return true;
      }
      case 't':
        return literal("true", JSON::Bool(true), out);
      case 'f':
        return literal("false", JSON::Bool(false), out);
      case 'n':
        return literal("null", JSON(), out);
      default:
        return number(out);
    }
  }

  bool literal(std::string_view word, JSON literalValue, JSON& out) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() ||
        std::string_view(p_, word.size()) != word) {
      return false;
    }
    p_ += word.size();
    out = std::move(literalValue);
    return true;
  }

  bool digits() {
    const char* start = p_;
    while (more() && *p_ >= '0' && *p_ <= '9')
      ++p_;
    return p_ != start;
  }

  // A number the full reader takes: JSON's grammar, and a value a double can hold (the full
  // reader refuses one out of range). Long integers are left to it too.
  bool number(JSON& out) {
    const char* start = p_;
    if (*p_ == '-') ++p_;
    if (!more()) return false;
    if (*p_ == '0') {
      ++p_;
    } else if (*p_ < '1' || *p_ > '9' || !digits()) {
      return false;
    }
    const char* integerEnd = p_;
    if (more() && *p_ == '.' && (++p_, !digits())) return false;
    if (more() && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (more() && (*p_ == '+' || *p_ == '-')) ++p_;
      if (!digits()) return false;
    }
    // A number character right after the number ("01", "1-", "1.5.") is not this reader's.
    if (more() && isNumberChar(*p_)) return false;
    if (p_ == integerEnd) {
      if (p_ - start > 18) return false;
    } else {
      double value = 0;
      if (std::from_chars(start, p_, value).ec != std::errc()) return false;
    }
    out = JSON::Number(std::string(start, p_));
    return true;
  }

  bool string(std::string& out) {
    ++p_;  // the opening quote
    for (;;) {
      const char* run = p_;
      while (p_ != end_ && kCommonPlain[static_cast<unsigned char>(*p_)])
        ++p_;
      out.append(run, p_);
      if (!more()) return false;
      const unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c == '\\') {
        if (end_ - p_ < 2) return false;
        char decoded = 0;
        switch (p_[1]) {
          case '"':
            decoded = '"';
            break;
          case '\\':
            decoded = '\\';
            break;
          case '/':
            decoded = '/';
            break;
          case 'b':
            decoded = '\b';
            break;
          case 'f':
            decoded = '\f';
            break;
          case 'n':
            decoded = '\n';
            break;
          case 'r':
            decoded = '\r';
            break;
          case 't':
            decoded = '\t';
            break;
          case 'u':
            if (!unicodeEscape(out)) return false;
            continue;
          default:
            return false;
        }
        out += decoded;
        p_ += 2;
        continue;
      }
      if (c < 0x80) return false;  // a control character
      const std::size_t len =
          validSequenceLength(std::string_view(p_, static_cast<std::size_t>(end_ - p_)), 0);
      if (len == 0) return false;  // replaced by the full reader
      out.append(p_, len);
      p_ += len;
    }
  }

  // unicodeEscape decodes \uXXXX at p_, a surrogate pair as one character. A lone surrogate
  // is left to the full reader, which makes it U+FFFD.
  bool unicodeEscape(std::string& out) {
    const std::string_view rest(p_, static_cast<std::size_t>(end_ - p_));
    long unit = hex4(rest, 2);
    std::size_t used = 6;
    if (unit < 0 || (unit >= 0xDC00 && unit <= 0xDFFF)) return false;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (rest.size() < 12 || rest[6] != '\\' || rest[7] != 'u') return false;
      const long low = hex4(rest, 8);
      if (low < 0xDC00 || low > 0xDFFF) return false;
      unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
      used = 12;
    }
    const auto byte = [&out](long b) { out += static_cast<char>(b); };
    if (unit < 0x80) {
      byte(unit);
    } else if (unit < 0x800) {
      byte(0xC0 | (unit >> 6));
      byte(0x80 | (unit & 0x3F));
    } else if (unit < 0x10000) {
      byte(0xE0 | (unit >> 12));
      byte(0x80 | ((unit >> 6) & 0x3F));
      byte(0x80 | (unit & 0x3F));
    } else {
      byte(0xF0 | (unit >> 18));
      byte(0x80 | ((unit >> 12) & 0x3F));
      byte(0x80 | ((unit >> 6) & 0x3F));
      byte(0x80 | (unit & 0x3F));
    }
    p_ += used;
    return true;
  }

  bool object(JSON& out, std::size_t depth) {
    if (depth >= kDepth) return false;
    ++p_;
    out = JSON::Object();
    skipSpace();
    // Room for a record's usual object at once, instead of growing one member at a time.
    if (more() && *p_ != '}') out.Members().reserve(16);
    if (more() && *p_ == '}') {
      ++p_;
      return true;
    }
    for (;;) {
      if (!more() || *p_ != '"') return false;
      std::string name;
      if (!string(name)) return false;
      skipSpace();
      if (!more() || *p_ != ':') return false;
      ++p_;
      skipSpace();
      // The member's own children go into its own containers, so the reference stays valid.
      JSON& member = out.Add(std::move(name), JSON());
      if (!value(member, depth + 1)) return false;
      skipSpace();
      if (!more()) return false;
      if (*p_ == '}') {
        ++p_;
        return true;
      }
      if (*p_ != ',') return false;
      ++p_;
      skipSpace();
    }
  }

  bool array(JSON& out, std::size_t depth) {
    if (depth >= kDepth) return false;
    ++p_;
    out = JSON::Array();
    skipSpace();
    if (more() && *p_ == ']') {
      ++p_;
      return true;
    }
    for (;;) {
      JSON& item = out.Push(JSON());
      if (!value(item, depth + 1)) return false;
      skipSpace();
      if (!more()) return false;
      if (*p_ == ']') {
        ++p_;
        return true;
      }
      if (*p_ != ',') return false;
      ++p_;
      skipSpace();
    }
  }

  const char* p_;
  const char* end_;
};

void appendIndent(std::string& out, int depth) {
  out.append(std::size_t(depth) * 2, ' ');
}

void writeValue(std::string& out, const JSON& value, int depth) {
  switch (value.type()) {
    case JSON::Type::Null:
      out += "null";
      return;
    case JSON::Type::Bool:
      out += value.BoolValue() ? "true" : "false";
      return;
    case JSON::Type::Number:
      out += value.Text();
      return;
    case JSON::Type::String:
      AppendJSONString(out, value.Text());
      return;
    case JSON::Type::Array: {
      if (value.Items().empty()) {
        out += "[]";
        return;
      }
      out += "[\n";
      bool first = true;
      for (const JSON& item : value.Items()) {
        if (!first) out += ",\n";
        first = false;
        appendIndent(out, depth + 1);
        writeValue(out, item, depth + 1);
      }
      out += '\n';
      appendIndent(out, depth);
      out += ']';
      return;
    }
    case JSON::Type::Object: {
      if (value.Members().empty()) {
        out += "{}";
        return;
      }
      out += "{\n";
      bool first = true;
      for (const auto& [name, member] : value.Members()) {
        if (!first) out += ",\n";
        first = false;
        appendIndent(out, depth + 1);
        AppendJSONString(out, name);
        out += ": ";
        writeValue(out, member, depth + 1);
      }
      out += '\n';
      appendIndent(out, depth);
      out += '}';
      return;
    }
  }
}

}  // namespace

JSON JSON::Bool(bool value) {
  JSON j;
  j.type_ = Type::Bool;
  j.bool_ = value;
  return j;
}

JSON JSON::Number(std::string text) {
  JSON j;
  j.type_ = Type::Number;
  j.text_ = std::move(text);
  return j;
}

JSON JSON::Int(std::int64_t value) {
  return Number(std::to_string(value));
}

JSON JSON::Uint(std::uint64_t value) {
  return Number(std::to_string(value));
}

JSON JSON::String(std::string text) {
  JSON j;
  j.type_ = Type::String;
  j.text_ = std::move(text);
  return j;
}

JSON JSON::Array() {
  JSON j;
  j.type_ = Type::Array;
  return j;
}

JSON JSON::Object() {
  JSON j;
  j.type_ = Type::Object;
  return j;
}

const JSON* JSON::Find(std::string_view name) const {
  for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
    if (it->first == name) return &it->second;
  }
  return nullptr;
}

JSON& JSON::Add(std::string name, JSON value) {
  members_.emplace_back(std::move(name), std::move(value));
  return members_.back().second;
}

JSON& JSON::Push(JSON value) {
  items_.push_back(std::move(value));
  return items_.back();
}

JSON JSON::Without(std::string_view name) const {
  JSON copy;
  copy.type_ = type_;
  copy.bool_ = bool_;
  copy.text_ = text_;
  copy.items_ = items_;
  for (const Member& m : members_) {
    if (m.first != name) copy.members_.push_back(m);
  }
  return copy;
}

bool operator==(const JSON& a, const JSON& b) {
  return a.type_ == b.type_ && a.bool_ == b.bool_ && a.text_ == b.text_ && a.items_ == b.items_ &&
         a.members_ == b.members_;
}

const char* TypeName(JSON::Type type) {
  switch (type) {
    case JSON::Type::Null:
      return "null";
    case JSON::Type::Bool:
      return "boolean";
    case JSON::Type::Number:
      return "number";
    case JSON::Type::String:
      return "string";
    case JSON::Type::Array:
      return "array";
    case JSON::Type::Object:
      return "object";
  }
  return "unknown";
}

namespace internal {

std::optional<JSON> ParseCommonJSON(std::string_view text) {
  return CommonParser(text).Run();
}

Result<JSON> ParseAnyJSON(std::string_view text) {
  Prepared prepared = prepare(text);
  TreeBuilder builder(prepared.numbers);
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(prepared.text, &builder);
  } catch (const std::exception& ex) {
    return Errorf("invalid JSON: {}", ex.what());
  }
  return builder.Finish(ok);
}

}  // namespace internal

Result<JSON> ParseJSON(std::string_view text) {
  // Every record read goes through here, and nearly all are in the common form, which the one
  // pass reads several times faster than the library's reader.
  if (std::optional<JSON> tree = internal::ParseCommonJSON(text); tree) return std::move(*tree);
  return internal::ParseAnyJSON(text);
}

void AppendJSONString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    if (const std::size_t run = plainRunEnd(text, i, kCommonPlain); run > i) {
      out.append(text.substr(i, run - i));
      i = run;
      continue;
    }
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += char(c);
          }
      }
      ++i;
      continue;
    }
    const std::size_t len = validSequenceLength(text, i);
    if (len == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    out.append(text.substr(i, len));
    i += len;
  }
  out += '"';
}

std::string WriteIndented(const JSON& value) {
  std::string out;
  writeValue(out, value, 0);
  out += '\n';
  return out;
}

std::string FormatFloat(double value) {
  if (!std::isfinite(value)) return "";
  if (value == 0) return "0";  // negative zero too
  std::string out;
  if (value < 0) {
    out += '-';
    value = -value;
  }
  // The shortest round-trip digits in scientific form, e.g. "1.2345e+20", give the digits and
  // the decimal exponent; the notation is then chosen as ECMAScript's Number::toString does.
  std::array<char, 64> buf{};
  const std::to_chars_result res =
      std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::scientific);
  const std::string_view sci(buf.data(), std::size_t(res.ptr - buf.data()));
  const std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  std::string_view expText = sci.substr(e + 1);
  if (!expText.empty() && expText[0] == '+') expText.remove_prefix(1);
  (void)std::from_chars(expText.data(), expText.data() + expText.size(), exponent);

  const int k = int(digits.size());
  const int n = exponent + 1;  // position of the decimal point relative to the digits
  if (k <= n && n <= 21) {
    out += digits;
    out.append(std::size_t(n - k), '0');
  } else if (0 < n && n <= 21) {
    out += digits.substr(0, std::size_t(n));
    out += '.';
    out += digits.substr(std::size_t(n));
  } else if (-6 < n && n <= 0) {
    out += "0.";
    out.append(std::size_t(-n), '0');
    out += digits;
  } else {
    out += digits[0];
    if (k > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += n - 1 >= 0 ? '+' : '-';
    out += std::to_string(std::abs(n - 1));
  }
  return out;
}

}  // namespace quillsafe::domain
