/*
 * Tests three parts of the validation engine. evaluateRule returns an empty string when a value
 * passes a rule and a message when it does not. parseNumber accepts only strictly formed decimal,
 * hexadecimal-float, infinity and NaN text. splitCSV turns a rule argument into trimmed, non-empty
 * pieces. The "in", "min" and "max" rows below show evaluateRule relying on the other two: the
 * list in "in:a,,b," is read as "a, b", and a min or max bound must parse as a finite number.
 */
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "validation/internal/engine.h"
#include "validation/validation.h"

namespace quillsafe::validation {
namespace {

// Covers every rule name the engine knows. Unknown names, including names that differ only in
// case, pass without a message.
TEST(EvaluateRule, EveryRuleWithPassingAndFailingValues) {
  struct Case {
    Rule rule;
    std::string value;
    std::string message;  // empty: passes
  };
  // "integer" accepts exactly the signed 64-bit range, with an optional sign and leading zeros, so
  // the value one past either end fails. "min" and "max" compare a value as a number when it
  // parses as one, and otherwise compare its byte length and add "characters": for min 8, "1234"
  // passes because 1234 ≥ 8, while "abc" fails because its length is 3. A bound that does not
  // parse, or that overflows such as 1e400, yields "has invalid ... rule" instead.
  const Case cases[] = {
      {{"required", ""}, "x", ""},
      {{"nullable", ""}, "anything", ""},
      {{"string", ""}, "anything at all", ""},
      {{"unknown_rule", "whatever"}, "x", ""},
      {{"Integer", ""}, "x", ""},  // names are case-sensitive: an unknown rule passes

      {{"integer", ""}, "42", ""},
      {{"integer", ""}, "-9223372036854775808", ""},
      {{"integer", ""}, "+9223372036854775807", ""},
      {{"integer", ""}, "007", ""},
      {{"integer", ""}, "9223372036854775808", "must be an integer"},
      {{"integer", ""}, "-9223372036854775809", "must be an integer"},
      {{"integer", ""}, "1.0", "must be an integer"},
      {{"integer", ""}, " 1", "must be an integer"},
      {{"integer", ""}, "1 ", "must be an integer"},
      {{"integer", ""}, "1_000", "must be an integer"},
      {{"integer", ""}, "+", "must be an integer"},
      {{"integer", ""}, "-", "must be an integer"},
      {{"integer", ""}, "+-1", "must be an integer"},
      {{"integer", ""}, "0x10", "must be an integer"},
      {{"integer", ""}, "\xd9\xa3", "must be an integer"},  // a non-ASCII digit

      {{"numeric", ""}, "3.14", ""},
      {{"numeric", ""}, "abc", "must be numeric"},

      {{"boolean", ""}, "TRUE", ""},
      {{"boolean", ""}, "No", ""},
      {{"boolean", ""}, "0", ""},
      {{"boolean", ""}, "1", ""},
      {{"boolean", ""}, "yes", ""},
      {{"boolean", ""}, "False", ""},
      {{"boolean", ""}, "on", "must be boolean"},
      {{"boolean", ""}, "true ", "must be boolean"},
      {{"boolean", ""}, "2", "must be boolean"},

      {{"email", ""}, "dev@example.com", ""},
      {{"email", ""}, "dev@", "must be a valid email address"},

      {{"url", ""}, "https://example.com", ""},
      {{"url", ""}, "https://example.com:8443/a/b?q=1#frag", ""},
      {{"url", ""}, "postgres://user:pw@db.internal:5432/app", ""},
      {{"url", ""}, "http://[::1]:8080/", ""},
      {{"url", ""}, "example.com", "must be a valid URL"},
      {{"url", ""}, "/just/a/path", "must be a valid URL"},
      {{"url", ""}, "mailto:dev@example.com", "must be a valid URL"},
      {{"url", ""}, "file:///etc/hosts", "must be a valid URL"},
      {{"url", ""}, "http://exa mple.com", "must be a valid URL"},
      {{"url", ""}, std::string("http://a.com\0junk", 17), "must be a valid URL"},

      {{"starts_with", "sk_"}, "sk_live_1", ""},
      {{"starts_with", "sk_"}, "pk_live_1", "must start with \"sk_\""},
      {{"starts_with", "sk_"}, "SK_live", "must start with \"sk_\""},
      {{"starts_with", "a\"b\n"}, "x", "must start with \"a\\\"b\\n\""},
      {{"starts_with", ""}, "anything", ""},
      {{"ends_with", ".com"}, "a.com", ""},
      {{"ends_with", ".com"}, "a.org", "must end with \".com\""},
      {{"ends_with", ""}, "anything", ""},

      {{"regex", "^[0-9]+$"}, "123", ""},
      {{"regex", "^[0-9]+$"}, "12a", "does not match \"^[0-9]+$\""},
      {{"regex", "[0-9]"}, "abc1def", ""},  // a search, not a whole match
      {{"regex", "(?i)^abc$"}, "ABC", ""},
      {{"regex", "\\d{3}"}, "ab12", "does not match \"\\\\d{3}\""},
      {{"regex", "["}, "anything", "has invalid regex rule"},
      {{"regex", "(a)\\1"}, "aa", "has invalid regex rule"},  // no back-references
      {{"regex", ""}, "x", ""},                               // the empty pattern matches

      {{"in", "local, staging ,production"}, "staging", ""},
      {{"in", "local, staging ,production"},
       "Staging",
       "must be one of local, staging, production"},
      {{"in", "a,,b,"}, "b", ""},
      {{"in", "a,,b,"}, "c", "must be one of a, b"},
      {{"in", " , "}, "x", "must be one of "},
      {{"in", ""}, "x", "must be one of "},

      {{"min", "8"}, "1234", ""},  // a number is compared as a number
      {{"min", "8"}, "7", "must be at least 8"},
      {{"min", "8"}, "8", ""},
      {{"min", "8"}, "abc", "must be at least 8 characters"},
      {{"min", "8"}, "abcdefgh", ""},
      {{"min", "2"}, "\xc3\xa9", ""},  // length in bytes: é is two
      {{"min", "-1.5"}, "-2", "must be at least -1.5"},
      {{"min", "1e3"}, "999.9", "must be at least 1e3"},
      {{"min", "0x10p0"}, "15", "must be at least 0x10p0"},
      {{"min", "eight"}, "abc", "has invalid min rule"},
      {{"min", ""}, "abc", "has invalid min rule"},
      {{"min", " 8"}, "abc", "has invalid min rule"},
      {{"max", "5"}, "hello!", "must be at most 5 characters"},
      {{"max", "5"}, "5", ""},
      {{"max", "5"}, "hello", ""},
      {{"max", "5"}, "6", "must be at most 5"},
      {{"max", "5"}, "-inf", ""},
      {{"max", "5"}, "inf", "must be at most 5"},
      {{"max", "1e400"}, "x", "has invalid max rule"},
      {{"max", "x"}, "1", "has invalid max rule"},

      // different_from needs another environment, which only Validate can read
      {{"different_from", "production"}, "x", ""},
  };
  // Each row names its expected message exactly, so even a change in wording or in quoting (see
  // the starts_with row with a quote and a line feed) fails here.
  for (const Case& c : cases) {
    // The trace joins the rule name, its argument and the value so that a failing row can be
    // found.
    SCOPED_TRACE(c.rule.Name + ":" + c.rule.Argument + " / " + c.value);
    EXPECT_EQ(evaluateRule(c.rule, c.value), c.message);
  }
}

// A malformed pattern must turn into the rule message and must not leave diagnostics on stderr.
TEST(EvaluateRule, BadPatternsPrintNothing) {
  // Capture has to begin before the calls, since anything printed earlier would not be seen by
  // GetCapturedStderr.
  testing::internal::CaptureStderr();
  EXPECT_EQ(evaluateRule({"regex", "(unclosed"}, "x"), "has invalid regex rule");
  EXPECT_EQ(evaluateRule({"regex", "\xff"}, "x"), "has invalid regex rule");  // not UTF-8
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// Accepted forms, each checked for its exact double value.
TEST(ParseNumber, AcceptedForms) {
  // Infinity is the expected result for the "inf" and "infinity" spellings in any mix of case and
  // with either sign.
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string in;
    double want;
  };
  const Case cases[] = {
      {"0", 0},
      {"-0", -0.0},
      {"+12", 12},
      {"1.", 1},
      {".5", 0.5},
      {"-.5", -0.5},
      {"1.5e3", 1500},
      {"1.5E+3", 1500},
      {"15e-1", 1.5},
      {"1e-400", 0},  // underflow to zero is a number
      {"1.7976931348623157e308", 1.7976931348623157e308},
      {"0.00000000000000000000000000000000000001e-300", 0},
      {"0x1p3", 8},
      {"0X1.8P1", 3},
      {"-0x.8p0", -0.5},
      {"0x1.p-1", 0.5},
      {"0xAbp+0", 171},
      {"inf", inf},
      {"-Inf", -inf},
      {"+INFINITY", inf},
      {"iNfInItY", inf},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    const std::optional<double> got = parseNumber(c.in);
    ASSERT_TRUE(got.has_value());
    // EXPECT_EQ treats -0.0 and 0.0 as equal, so the sign is checked separately on the next line.
    EXPECT_EQ(*got, c.want);
    // This check is what makes the "-0" row mean anything: the result must keep its negative sign.
    EXPECT_EQ(std::signbit(*got), std::signbit(c.want));
  }
  // NaN never compares equal to itself, so these inputs are checked with isnan rather than against
  // a value.
  for (const char* nan : {"nan", "NaN", "-nan", "+NAN"}) {
    SCOPED_TRACE(nan);
    const std::optional<double> got = parseNumber(nan);
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(std::isnan(*got));
  }
}

// Refused forms: any whitespace, separators or stray letters, a hexadecimal number without a "p"
// exponent (so "0x1" and "0x1e5" fail while "0x1p3" passes), a "p" exponent on a decimal number,
// partial spellings of inf or nan, and any finite text whose value overflows a double.
TEST(ParseNumber, RefusedForms) {
  const std::string refused[] = {
      "",
      ".",
      "+",
      "-",
      "+-1",
      "e5",
      "1e",
      "1e+",
      "1.2.3",
      " 1",
      "1 ",
      "\t1",
      "1_000",
      "1,5",
      "0x",
      "0x1",
      "0x1.8",
      "0xp1",
      "0x.p1",
      "0x1p",
      "0x1e5",
      "1p3",
      "infin",
      "nanx",
      "in f",
      "1e400",
      "-1e400",
      "0x1p2000",
      "1e99999999999999999999",
      "9" + std::string(400, '9'),
      "1d",
      "١",
  };
  // Every entry must give an empty optional, never a number.
  for (const std::string& in : refused) {
    SCOPED_TRACE(in);
    EXPECT_FALSE(parseNumber(in).has_value());
  }
  // Enormous exponents on tiny mantissas, and zero with a huge exponent, are still numbers.
  EXPECT_EQ(parseNumber("0e99999999999999999999"), 0.0);
  // Underflow counts as a number and gives zero, in contrast to the overflow rows above, which are
  // refused.
  EXPECT_EQ(parseNumber("1e-99999999999999999999"), 0.0);
  // The single 1 sits 400 places after the point, so the mantissa is 1e-400. Multiplied by 1e400
  // it gives exactly 1.0, which means the parser must combine the mantissa and the exponent before
  // it decides whether the value overflows or underflows.
  EXPECT_EQ(parseNumber("0." + std::string(399, '0') + "1e400"), 1.0);
}

// splitCSV trims each piece and drops empty ones, and it gives quotes no meaning.
TEST(SplitCSV, TrimsAndDropsEmptyPieces) {
  struct Case {
    std::string in;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"", {}},
      {",", {}},
      {"a", {"a"}},
      {" a , b ,c ", {"a", "b", "c"}},
      {"a,,b", {"a", "b"}},
      {"a b, c", {"a b", "c"}},
      {"'a',\"b\"", {"'a'", "\"b\""}},  // no quoting
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    // An empty or comma-only input gives an empty vector, not a vector holding one empty string.
    EXPECT_EQ(splitCSV(c.in), c.want);
  }
}

}  // namespace
}  // namespace quillsafe::validation
