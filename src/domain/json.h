// A generic JSON tree whose numbers keep the text they were written with, the reader that
// builds it from arbitrary bytes, and the indented file writer. Record codecs map records to
// and from this tree; the canonical and sorted compact writers live in security/.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace quillsafe::domain {

class JSON {
 public:
  enum class Type { Null, Bool, Number, String, Array, Object };
  using Member = std::pair<std::string, JSON>;

  JSON() = default;  // null
  static JSON Bool(bool value);
  static JSON Number(std::string text);  // the text as written, e.g. "12", "1e+21"
  static JSON Int(std::int64_t value);
  static JSON Uint(std::uint64_t value);
  static JSON String(std::string text);  // kept as given; writers replace invalid UTF-8
  static JSON Array();
  static JSON Object();

  Type type() const { return type_; }
  bool IsNull() const { return type_ == Type::Null; }
  bool BoolValue() const { return bool_; }
  // The string's text, or the number's text.
  const std::string& Text() const { return text_; }

  const std::vector<JSON>& Items() const { return items_; }
  std::vector<JSON>& Items() { return items_; }
  const std::vector<Member>& Members() const { return members_; }  // in insertion order
  std::vector<Member>& Members() { return members_; }

  // Find returns the member of an object with that name (the last one when repeated), or null.
  const JSON* Find(std::string_view name) const;
  // Add appends a member to an object (no check for duplicates: callers write table order).
  JSON& Add(std::string name, JSON value);
  // Push appends an element to an array.
  JSON& Push(JSON value);
  // Without returns a copy of an object without the named member.
  JSON Without(std::string_view name) const;

  // Structural equality: same type, same texts (numbers compare by text), same members in the
  // same order.
  friend bool operator==(const JSON& a, const JSON& b);

 private:
  Type type_ = Type::Null;
  bool bool_ = false;
  std::string text_;
  std::vector<JSON> items_;
  std::vector<Member> members_;
};

// TypeName names a type for messages: "null", "boolean", "number", "string", "array",
// "object".
const char* TypeName(JSON::Type type);

// ParseJSON reads one JSON text. Invalid UTF-8 bytes and lone surrogate escapes in strings
// become U+FFFD; numbers keep their text; nesting deeper than a fixed limit and trailing
// content are errors. Never throws.
Result<JSON> ParseJSON(std::string_view text);

// WriteIndented writes the file form: two-space indentation, members in tree order, strings
// escaped as JSON (invalid UTF-8 replaced by U+FFFD), and a final line feed.
std::string WriteIndented(const JSON& value);

// FormatFloat writes a finite double with the shortest round-trip digits in ECMAScript
// notation: 0.000001, 1e-7, 123456789012345680000, 1e+21, 100; negative zero is 0. A value
// that is not finite has no such text and gives the empty text: callers refuse it first.
std::string FormatFloat(double value);

// AppendJSONString appends text as a JSON string literal with the file form's escaping:
// backslash escapes for the quote, the backslash, LF, CR and TAB, \u00XX for other controls,
// every other character (U+007F, <, >, &, U+2028 and U+2029 included) as its UTF-8 bytes, and
// each invalid byte as U+FFFD.
void AppendJSONString(std::string& out, std::string_view text);

}  // namespace quillsafe::domain
