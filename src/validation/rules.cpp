// The rules a value is checked against, one at a time.
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/quote.h"
#include "base/text.h"
#include "validation/internal/engine.h"
#include "validation/internal/uri.h"
#include "validation/validation.h"

namespace quillsafe::validation {

namespace {

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

bool isHexDigit(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

std::size_t countWhile(std::string_view text, std::size_t from, bool (*pred)(char)) {
  std::size_t n = from;
  while (n < text.size() && pred(text[n]))
    ++n;
  return n - from;
}

// The parts of a finite literal that tell whether it is large or small once the conversion
// reports it out of range.
struct Mantissa {
  std::string_view whole;     // digits before the point
  std::string_view fraction;  // digits after it
  std::int64_t exponent = 0;  // saturated well beyond any double's range
  int digitBits = 1;          // 1 for decimal (powers of ten), 4 for hexadecimal (powers of two)
};

// magnitude is roughly the exponent of the literal's leading digit (in tens, or in twos for
// hexadecimal): non-negative exactly when the value is at least 1.
std::int64_t magnitude(const Mantissa& m) {
  for (std::size_t i = 0; i < m.whole.size(); ++i) {
    if (m.whole[i] != '0') {
      return m.exponent + m.digitBits * static_cast<std::int64_t>(m.whole.size() - i - 1);
    }
  }
  for (std::size_t i = 0; i < m.fraction.size(); ++i) {
    if (m.fraction[i] != '0') return m.exponent - m.digitBits * static_cast<std::int64_t>(i + 1);
  }
  return std::numeric_limits<std::int64_t>::min();
}

// Reads "[+-]digits" at text[pos...] to the end of text into a saturated exponent.
bool readExponent(std::string_view text, std::size_t pos, std::int64_t& exponent) {
  bool negative = false;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    negative = text[pos] == '-';
    ++pos;
  }
  if (pos >= text.size()) return false;
  constexpr std::int64_t kCap = 1'000'000'000;
  std::int64_t value = 0;
  for (; pos < text.size(); ++pos) {
    if (!isDigit(text[pos])) return false;
    if (value < kCap) value = value * 10 + (text[pos] - '0');
  }
  exponent = negative ? -value : value;
  return true;
}

// Checks the syntax of an unsigned finite literal, decimal or (after "0x") hexadecimal, and
// fills m. The conversion itself is left to from_chars, which is laxer than wanted here.
bool scanLiteral(std::string_view body, bool hex, Mantissa& m) {
  bool (*const digit)(char) = hex ? isHexDigit : isDigit;
  std::size_t pos = 0;
  const std::size_t whole = countWhile(body, pos, digit);
  m.whole = body.substr(pos, whole);
  pos += whole;
  if (pos < body.size() && body[pos] == '.') {
    ++pos;
    const std::size_t fraction = countWhile(body, pos, digit);
    m.fraction = body.substr(pos, fraction);
    pos += fraction;
  }
  if (m.whole.empty() && m.fraction.empty()) return false;
  m.digitBits = hex ? 4 : 1;
  if (pos == body.size()) return !hex;  // the binary exponent of a hexadecimal is mandatory
  const char mark = body[pos];
  const bool isMark = hex ? (mark == 'p' || mark == 'P') : (mark == 'e' || mark == 'E');
  return isMark && readExponent(body, pos + 1, m.exponent);
}

std::string checkURL(std::string_view value) {
  quillsafe::Result<bool> url = internal::hasSchemeAndHost(value);
  if (!url) return fmt::format("cannot be checked as a URL: {}", url.Err().Message());
  return *url ? "" : "must be a valid URL";
}

bool isBoolean(std::string_view value) {
  const std::string lower = ToLowerASCII(value);
  return lower == "0" || lower == "1" || lower == "no" || lower == "yes" || lower == "true" ||
         lower == "false";
}

std::string checkRegex(const std::string& pattern, std::string_view value) {
  RE2::Options options;
  options.set_log_errors(false);  // a bad pattern is the rule's failure, not a log line
  const RE2 re(pattern, options);
  if (!re.ok()) return "has invalid regex rule";
  if (RE2::PartialMatch(value, re)) return "";
  return fmt::format("does not match {}", Quote(pattern));
}

std::string checkIn(std::string_view argument, std::string_view value) {
  const std::vector<std::string> items = splitCSV(argument);
  for (const std::string& item : items) {
    if (item == value) return "";
  }
  return fmt::format("must be one of {}", fmt::join(items, ", "));
}

}  // namespace

std::optional<double> parseNumber(std::string_view text) {
  bool negative = false;
  std::string_view body = text;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  if (body.empty()) return std::nullopt;
  const std::string word = ToLowerASCII(body);
  if (word == "inf" || word == "infinity") {
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  if (word == "nan") return std::numeric_limits<double>::quiet_NaN();

  const bool hex = body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X');
  if (hex) body.remove_prefix(2);
  Mantissa m;
  if (!scanLiteral(body, hex, m)) return std::nullopt;

  double value = 0;
  const std::from_chars_result r =
      std::from_chars(body.data(), body.data() + body.size(), value,
                      hex ? std::chars_format::hex : std::chars_format::general);
  if (r.ec == std::errc::result_out_of_range) {
    if (magnitude(m) >= 0) return std::nullopt;  // too large for a double
    value = 0;                                   // too small: it rounds to zero
  } else if (r.ec != std::errc() || r.ptr != body.data() + body.size()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

bool isInteger(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty() || countWhile(digits, 0, isDigit) != digits.size()) return false;
  // from_chars takes a minus sign but not a plus sign.
  const std::string_view parsed = text.front() == '-' ? text : digits;
  std::int64_t value = 0;
  const std::from_chars_result r =
      std::from_chars(parsed.data(), parsed.data() + parsed.size(), value);
  return r.ec == std::errc() && r.ptr == parsed.data() + parsed.size();
}

std::string checkMin(std::string_view argument, std::string_view value) {
  const std::optional<double> bound = parseNumber(argument);
  if (!bound) return "has invalid min rule";
  if (const std::optional<double> number = parseNumber(value)) {
    if (*number < *bound) return fmt::format("must be at least {}", argument);
    return "";
  }
  if (static_cast<double>(value.size()) < *bound) {
    return fmt::format("must be at least {} characters", argument);
  }
  return "";
}

std::string checkMax(std::string_view argument, std::string_view value) {
  const std::optional<double> bound = parseNumber(argument);
  if (!bound) return "has invalid max rule";
  if (const std::optional<double> number = parseNumber(value)) {
    if (*number > *bound) return fmt::format("must be at most {}", argument);
    return "";
  }
  if (static_cast<double>(value.size()) > *bound) {
    return fmt::format("must be at most {} characters", argument);
  }
  return "";
}

std::vector<std::string> splitCSV(std::string_view text) {
  std::vector<std::string> items;
  for (;;) {
    const std::size_t comma = text.find(',');
    const std::string_view piece = TrimSpace(text.substr(0, comma));
    if (!piece.empty()) items.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return items;
}

std::string evaluateRule(const Rule& rule, std::string_view value) {
  const std::string& name = rule.Name;
  const std::string& argument = rule.Argument;
  if (name == "required") return value.empty() ? "is required" : "";
  if (name == "integer") return isInteger(value) ? "" : "must be an integer";
  if (name == "numeric") return parseNumber(value) ? "" : "must be numeric";
  if (name == "boolean") return isBoolean(value) ? "" : "must be boolean";
  if (name == "email") return IsEmailAddress(value) ? "" : "must be a valid email address";
  if (name == "url") return checkURL(value);
  if (name == "starts_with") {
    return value.starts_with(argument) ? "" : fmt::format("must start with {}", Quote(argument));
  }
  if (name == "ends_with") {
    return value.ends_with(argument) ? "" : fmt::format("must end with {}", Quote(argument));
  }
  if (name == "regex") return checkRegex(argument, value);
  if (name == "in") return checkIn(argument, value);
  if (name == "min") return checkMin(argument, value);
  if (name == "max") return checkMax(argument, value);
  // nullable and string never fail; different_from needs another environment (Validate);
  // rules of other names are accepted as they are.
  return "";
}

}  // namespace quillsafe::validation
