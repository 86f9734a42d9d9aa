/*
 * Tests the domain JSON layer. ParseJSON reads text into a JSON tree that keeps each number's
 * written text, repairs invalid UTF-8 and lone surrogate escapes to U+FFFD, and keeps repeated
 * member names. WriteIndented writes trees back with two-space indentation. FormatFloat and Decode
 * convert numbers. The one-pass reader ParseCommonJSON is checked against the full reader
 * ParseAnyJSON. compact gives a whitespace-free rendering for comparisons, and shared vectors come
 * from files under QS_TEST_DATA, or tests/data when it is unset.
 */
#include "domain/json.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "domain/codec.h"
#include "domain/internal/json_parse.h"
#include "domain/records.h"

namespace quillsafe::domain {
namespace {

using ::testing::HasSubstr;

// A compact rendering of a tree for comparisons: texts between quotes as raw bytes, numbers as
// their kept text, no white space.
std::string compact(const JSON& v) {
  switch (v.type()) {
    case JSON::Type::Null:
      return "null";
    case JSON::Type::Bool:
      return v.BoolValue() ? "true" : "false";
    case JSON::Type::Number:
      // The "#" keeps a number apart from a string with the same text, since Text() serves both.
      return "#" + v.Text();
    case JSON::Type::String:
      return "\"" + v.Text() + "\"";
    case JSON::Type::Array: {
      std::string out = "[";
      for (const JSON& item : v.Items())
        out += (out.size() > 1 ? "," : "") + compact(item);
      return out + "]";
    }
    case JSON::Type::Object: {
      std::string out = "{";
      for (const auto& [name, member] : v.Members()) {
        out += (out.size() > 1 ? "," : "") + ("\"" + name + "\":") + compact(member);
      }
      return out + "}";
    }
  }
  // Reached only for a type value outside the listed cases.
  return "?";
}

// Uses EXPECT because ASSERT cannot appear in a function returning a value. An unreadable file
// leaves the text empty, and nlohmann's parse then throws, which fails the test.
nlohmann::json loadVectors(const std::string& name) {
  const char* dir = std::getenv("QS_TEST_DATA");
  const std::string path = std::string(dir != nullptr ? dir : "tests/data") + "/" + name;
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << "cannot read " << path;
  std::stringstream text;
  text << in.rdbuf();
  return nlohmann::json::parse(text.str());
}

const std::string kFFFD = "\xEF\xBF\xBD";

TEST(ParseJSON, KeepsTextsAndRepairsStrings) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      // Numbers keep the text they were written with, whatever their size or form.
      {"[-0, 1.50, 1E+2, 0.1e-400, 123456789012345678901234567890]",
       "[#-0,#1.50,#1E+2,#0.1e-400,#123456789012345678901234567890]"},
      {"[9223372036854775807, -9223372036854775809, 18446744073709551616]",
       "[#9223372036854775807,#-9223372036854775809,#18446744073709551616]"},
      {" 12 ", "#12"},
      {"null", "null"},
      {"[true,false,null,{},[]]", "[true,false,null,{},[]]"},
      // Escapes decode; surrogate pairs join.
      {R"("\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00")", "\"\"\\/\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80\""},
      {"\"<a&b>\xE2\x80\xA8\x7F\"", "\"<a&b>\xE2\x80\xA8\x7F\""},
      // Each invalid byte becomes U+FFFD: stray, truncated, overlong, encoded surrogate, too
      // large.
      {"\"a\xFF"
       "b\"",
       "\"a" + kFFFD + "b\""},
      {"\"\xE2\x82\"", "\"" + kFFFD + kFFFD + "\""},
      {"\"\xE2\x82x\"", "\"" + kFFFD + kFFFD + "x\""},
      {"\"\xC0\xAF\"", "\"" + kFFFD + kFFFD + "\""},
      {"\"\xED\xA0\x80\"", "\"" + kFFFD + kFFFD + kFFFD + "\""},
      {"\"\xF4\x90\x80\x80\"", "\"" + kFFFD + kFFFD + kFFFD + kFFFD + "\""},
      {"\"\xEF\xBF\xBD\xF4\x8F\xBF\xBF\"", "\"\xEF\xBF\xBD\xF4\x8F\xBF\xBF\""},
      // Each lone surrogate escape becomes U+FFFD.
      {R"("x\ud800y")", "\"x" + kFFFD + "y\""},
      {R"("\udc00")", "\"" + kFFFD + "\""},
      {R"("\ud800\ud800")", "\"" + kFFFD + kFFFD + "\""},
      {R"("\udc00\ud800\udc00")", "\"" + kFFFD + "\xF0\x90\x80\x80\""},
      {R"("\ud800\u0041")", "\"" + kFFFD + "A\""},
      {R"("\ud800")", "\"" + kFFFD + "\""},
      // Member names are repaired the same way; repeated names are all kept.
      {"{\"\xFF\":1,\"\\udfff\":2,\"a\":3,\"a\":4}",
       "{\"" + kFFFD + "\":#1,\"" + kFFFD + "\":#2,\"a\":#3,\"a\":#4}"},
      // A number-like text inside a string is not a number.
      {R"({"a":"-12e3","b":-12e3})", "{\"a\":\"-12e3\",\"b\":#-12e3}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Result<JSON> got = ParseJSON(c.in);
    ASSERT_TRUE(got.Ok()) << got.Err().Message();
    EXPECT_EQ(compact(*got), c.want);
  }
}

// Every text here is refused with a message containing "invalid JSON". The cases include trailing
// data after a value, even valid UTF-8; leading zeros; a raw tab inside a string; comments; NaN
// and Infinity; and single quotes.
TEST(ParseJSON, RefusesMalformedText) {
  const std::string cases[] = {
      "",           " ",          "[1,2] x",
      "[] []",      "1 2",        "[1,",
      "{\"a\" 1}",  "{\"a\":1,}", "[1,]",
      "tru",        "\"abc",      "[01]",
      "[1.]",       "[-]",        "[+1]",
      "\"\t\"",     "\"\\x\"",    "\"\\u12\"",
      "{1:2}",      "[\"a\"",     "{\"a\":[1}",
      "\xFF",       "// c\n1",    "[NaN]",
      "[Infinity]", "'a'",        "[1] \xEF\xBF\xBD",
      "\"a\"\"b\"", "{\"a\"}",
  };
  for (const std::string& in : cases) {
    SCOPED_TRACE(in);
    Result<JSON> got = ParseJSON(in);
    ASSERT_FALSE(got.Ok());
    EXPECT_THAT(got.Err().Message(), HasSubstr("invalid JSON"));
  }
}

TEST(ParseJSON, ErrorsNeverQuoteTheInput) {
  // A crafted or linked file must not have its bytes (a key, a password) printed back.
  for (const std::string in :
       {"secret-key-material", "{\"a\": secret-key-material}", "[\"ok\", secret-key-material]"}) {
    SCOPED_TRACE(in);
    Result<JSON> got = ParseJSON(in);
    ASSERT_FALSE(got.Ok());
    EXPECT_THAT(got.Err().Message(), HasSubstr("invalid JSON: "));
    EXPECT_THAT(got.Err().Message(), testing::Not(HasSubstr("secret")));
  }
}

// 512 levels of arrays or objects are accepted, and 513 is refused with an exact message. A long
// run of unclosed brackets is refused too.
TEST(ParseJSON, LimitsNesting) {
  const auto nested = [](int depth, char open, char close) {
    return std::string(std::size_t(depth), open) + std::string(std::size_t(depth), close);
  };
  EXPECT_TRUE(ParseJSON(nested(512, '[', ']')).Ok());
  std::string objects;
  for (int i = 0; i < 512; ++i)
    objects += "{\"a\":";
  EXPECT_TRUE(ParseJSON(objects + "1" + std::string(512, '}')).Ok());

  Result<JSON> deep = ParseJSON(nested(513, '[', ']'));
  ASSERT_FALSE(deep.Ok());
  EXPECT_EQ(deep.Err().Message(), "invalid JSON: nesting deeper than 512 levels");
  EXPECT_FALSE(ParseJSON(std::string(100000, '[')).Ok());
}

TEST(ParseJSON, NeverThrowsAndWhatItReadsRoundTrips) {
  // Random texts over JSON's alphabet and some hostile bytes: the reader either refuses or
  // gives a tree that the writer writes back to the same tree.
  const std::string alphabet = "{}[],:\"\\ u0d8Ae.-+1tfn\xFF\xE2\x82\xACnull";
  // The fixed seed makes every run test the same texts.
  std::mt19937 rng(7);
  int parsed = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string text;
    const std::size_t len = rng() % 24;
    for (std::size_t k = 0; k < len; ++k)
      text += alphabet[rng() % alphabet.size()];
    Result<JSON> got = ParseJSON(text);
    if (!got.Ok()) continue;
    ++parsed;
    Result<JSON> again = ParseJSON(WriteIndented(*got));
    ASSERT_TRUE(again.Ok()) << text;
    EXPECT_EQ(*again, *got) << text;
  }
  // Requires at least 100 random texts to parse, so the round-trip check is not passed by refusing
  // everything.
  EXPECT_GT(parsed, 100);
}

// The one-pass reader either declines or builds exactly the full reader's tree: over record
// files, their mutations and random texts. It must also read the record files themselves, or
// every read would take the slow way.
TEST(ParseJSON, OnePassReaderAgreesWithTheFullReader) {
  std::vector<std::string> records;
  const char* dir = std::getenv("QS_TEST_DATA");
  const std::string corpus = std::string(dir != nullptr ? dir : "tests/data") + "/fuzz/records";
  for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    // The corpus also holds what fuzzing found: broken and deep documents among the records.
    if (text.str().rfind("{\n  \"", 0) == 0) records.push_back(text.str());
  }
  // A hand-written record with a repeated name, escapes and -0. It also keeps the list at two or
  // more entries.
  records.push_back(
      R"({"a": [1, -0, "x\n\"\/"], "b": {"c": null, "d": true, "e": false}, "a": 2})");
  ASSERT_GE(records.size(), 2u);
  for (const std::string& record : records) {
    SCOPED_TRACE(record);
    // Every real record must take the one-pass path.
    EXPECT_TRUE(internal::ParseCommonJSON(record).has_value());
  }

  int agreed = 0;
  // A text the fast reader declines is skipped. A text it accepts must also be accepted by the
  // full reader and give an equal tree.
  const auto check = [&](const std::string& text) {
    std::optional<JSON> fast = internal::ParseCommonJSON(text);
    if (!fast) return;
    Result<JSON> full = internal::ParseAnyJSON(text);
    ASSERT_TRUE(full.Ok()) << text;
    ASSERT_EQ(*fast, *full) << text;
    ++agreed;
  };
  std::mt19937 rng(11);
  const std::string bytes =
      "{}[],:\"\\/ \t\n\r0123456789-+.eEtruefalsn\x01\x7F\xC3\xA9\xFF\xED\xA0u";
  for (const std::string& record : records) {
    for (int i = 0; i < 1000; ++i) {
      std::string text = record;
      // Makes 1 to 3 edits, each replacing, inserting or erasing one byte. The loop stops early if
      // the text becomes empty.
      for (int edits = 1 + int(rng() % 3); edits > 0 && !text.empty(); --edits) {
        const std::size_t at = rng() % text.size();
        const char b = bytes[rng() % bytes.size()];
        switch (rng() % 3) {
          case 0:
            text[at] = b;
            break;
          case 1:
            text.insert(at, 1, b);
            break;
          default:
            text.erase(at, 1);
        }
      }
      check(text);
    }
  }
  for (int i = 0; i < 20000; ++i) {
    std::string text;
    for (std::size_t k = rng() % 24; k > 0; --k)
      text += bytes[rng() % bytes.size()];
    check(text);
  }
  // Requires over 1000 agreements, so the comparison is not passed by the fast reader declining
  // almost everything.
  EXPECT_GT(agreed, 1000);
}

// The layout shown: members in the order added, empty containers written as {} and [], nesting
// indented by two spaces, a large number written with its exact text, and a trailing newline.
TEST(WriteIndented, FileLayout) {
  JSON inner = JSON::Object();
  // Add returns the newly added value, so Push appends -3 into inner's "list" array.
  inner.Add("list", JSON::Array()).Push(JSON::Int(-3));
  JSON root = JSON::Object();
  root.Add("a", JSON::String("x"));
  root.Add("empty", JSON::Object());
  root.Add("none", JSON::Array());
  root.Add("inner", inner);
  root.Add("n", JSON());
  root.Add("t", JSON::Bool(true));
  root.Add("big", JSON::Number("123456789012345678901234567890"));
  EXPECT_EQ(WriteIndented(root),
            "{\n"
            "  \"a\": \"x\",\n"
            "  \"empty\": {},\n"
            "  \"none\": [],\n"
            "  \"inner\": {\n"
            "    \"list\": [\n"
            "      -3\n"
            "    ]\n"
            "  },\n"
            "  \"n\": null,\n"
            "  \"t\": true,\n"
            "  \"big\": 123456789012345678901234567890\n"
            "}\n");
  EXPECT_EQ(WriteIndented(JSON::Object()), "{}\n");
  EXPECT_EQ(WriteIndented(JSON::Array()), "[]\n");
  // The largest 64-bit unsigned value is written in full.
  EXPECT_EQ(WriteIndented(JSON::Uint(18446744073709551615u)), "18446744073709551615\n");
}

TEST(WriteIndented, EscapesStrings) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x00\x01\x08\x0B\x0C\x1F", 6), R"("\u0000\u0001\u0008\u000b\u000c\u001f")"},
      {"\x7F<a&b>/", "\"\x7F<a&b>/\""},
      {"\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\x8B", "\"\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\x8B\""},
      {"\xC3\xA9\xF0\x9F\x98\x80", "\"\xC3\xA9\xF0\x9F\x98\x80\""},
      {"a\xFF\xE2\x82", "\"a" + kFFFD + kFFFD + kFFFD + "\""},
      {"\xED\xA0\x80", "\"" + kFFFD + kFFFD + kFFFD + "\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(WriteIndented(JSON::String(c.in)), c.want + "\n");
    JSON named = JSON::Object();
    named.Add(c.in, JSON());
    EXPECT_EQ(WriteIndented(named), "{\n  " + c.want + ": null\n}\n");
  }
}

// Find returns the last member with a name, giving 3 for the repeated "a", and returns null for a
// missing name or a non-object. Without drops every member with that name. Equality compares type
// and number text, so 1.0 and 1 differ.
TEST(JSON, FindWithoutAndEquality) {
  Result<JSON> got = ParseJSON(R"({"a":1,"b":[2],"a":3})");
  ASSERT_TRUE(got.Ok());
  ASSERT_NE(got->Find("a"), nullptr);
  EXPECT_EQ(got->Find("a")->Text(), "3");
  EXPECT_EQ(got->Find("c"), nullptr);
  EXPECT_EQ(JSON::Array().Find("a"), nullptr);
  EXPECT_EQ(compact(got->Without("a")), "{\"b\":[#2]}");
  EXPECT_EQ(compact(*got), "{\"a\":#1,\"b\":[#2],\"a\":#3}");

  EXPECT_EQ(JSON::Number("1.0"), JSON::Number("1.0"));
  EXPECT_FALSE(JSON::Number("1.0") == JSON::Number("1"));
  EXPECT_FALSE(JSON::String("1") == JSON::Number("1"));
  EXPECT_FALSE(JSON() == JSON::Bool(false));
}

// Compares raw bit patterns, so negative zero and zero differ.
std::uint64_t bitsOf(double d) {
  std::uint64_t bits = 0;
  std::memcpy(&bits, &d, sizeof bits);
  return bits;
}

// Reads a hex bit pattern into a double. A parse failure leaves the bits at 0.
double fromBits(const std::string& hex) {
  std::uint64_t bits = 0;
  (void)std::from_chars(hex.data(), hex.data() + hex.size(), bits, 16);
  double d = 0;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

// FormatFloat must give the vector's text. Decoding the vector's decimal and decoding that text
// must both give the same bits.
TEST(FormatFloat, NumberVectors) {
  const nlohmann::json vectors = loadVectors("numbers.json");
  ASSERT_FALSE(vectors["cases"].empty());
  for (const auto& c : vectors["cases"]) {
    const std::string bits = c["bits"].get<std::string>();
    const std::string want = c["text"].get<std::string>();
    SCOPED_TRACE(bits + " " + want);
    const double value = fromBits(bits);
    EXPECT_EQ(FormatFloat(value), want);

    // Reading the decimal gives exactly the bits; reading the text gives them too, with
    // negative zero reading back as zero.
    double fromDecimal = 1;
    ASSERT_FALSE(Decode(JSON::Number(c["decimal"].get<std::string>()), fromDecimal));
    EXPECT_EQ(bitsOf(fromDecimal), bitsOf(value));
    double fromText = 1;
    ASSERT_FALSE(Decode(JSON::Number(want), fromText));
    EXPECT_EQ(bitsOf(fromText), bitsOf(value == 0 ? 0.0 : value));
  }
}

// A non-finite value formats as an empty string. Writing it inside a KeyAnnotationValue fails with
// the message stored in the vector.
TEST(FormatFloat, NotFiniteIsRefused) {
  const nlohmann::json vectors = loadVectors("numbers.json");
  ASSERT_FALSE(vectors["not_finite"].empty());
  for (const auto& c : vectors["not_finite"]) {
    SCOPED_TRACE(c["name"].get<std::string>());
    const double value = fromBits(c["bits"].get<std::string>());
    EXPECT_EQ(FormatFloat(value), "");
    KeyAnnotationValue annotation{"number", std::nullopt, value, std::nullopt};
    Result<JSON> written = ToJSON(annotation);
    ASSERT_FALSE(written.Ok());
    EXPECT_EQ(written.Err().Message(), c["error"].get<std::string>());
  }
}

// Decode returns an Error that is false on success. For int64, "-0" gives 0, while fractions and
// exponents are refused even when the value is whole.
TEST(Decode, Numbers) {
  struct Case {
    std::string text;
    bool ok;
    std::int64_t want;
  };
  const Case cases[] = {
      {"9223372036854775807", true, INT64_MAX},
      {"-9223372036854775808", true, INT64_MIN},
      {"-0", true, 0},
      {"9223372036854775808", false, 0},
      {"1.0", false, 0},
      {"1e3", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::int64_t got = 5;
    Error err = Decode(JSON::Number(c.text), got);
    EXPECT_EQ(!err, c.ok);
    if (c.ok) {
      EXPECT_EQ(got, c.want);
    } else {
      EXPECT_EQ(err.Message(), "number " + c.text + " is not a valid 64-bit integer");
    }
  }
  // The unsigned maximum decodes and "-1" is refused. "1e400" is refused for a double, and a
  // string where a number is wanted names both types in the message.
  std::uint64_t u = 0;
  EXPECT_FALSE(Decode(JSON::Number("18446744073709551615"), u));
  EXPECT_EQ(u, UINT64_MAX);
  EXPECT_TRUE(Decode(JSON::Number("-1"), u));
  double d = 0;
  EXPECT_TRUE(Decode(JSON::Number("1e400"), d));
  EXPECT_EQ(Decode(JSON::String("1"), d).Message(),
            "expected 64-bit floating-point number, got string");
}

}  // namespace
}  // namespace quillsafe::domain
