#include "base/quote.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/utf8.h"

namespace quillsafe {
namespace {

nlohmann::json readVectors(const std::string& name) {
  // The data directory can be overridden through QS_TEST_DATA. Without it, a path relative to the
  // working directory is used.
  const char* dir = std::getenv("QS_TEST_DATA");
  const std::string path = std::string(dir != nullptr ? dir : "tests/data") + "/" + name;
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  // Parsing without exceptions returns a discarded value when the file is missing (empty text) or
  // malformed, and the test checks for that.
  return nlohmann::json::parse(text.str(), nullptr, false);
}

TEST(Quote, KnownAnswers) {
  const nlohmann::json vectors = readVectors("quote.json");
  ASSERT_FALSE(vectors.is_discarded()) << "quote.json missing or unreadable";
  const nlohmann::json& cases = vectors["cases"];
  // A lower bound on the case count catches a truncated or wrong vector file, which would
  // otherwise pass with few or no cases.
  ASSERT_GE(cases.size(), 70u);
  for (const nlohmann::json& c : cases) {
    SCOPED_TRACE(c["name"].get<std::string>());
    Result<std::string> input = DecodeBase64(c["input_b64"].get<std::string>());
    Result<std::string> expected = DecodeBase64(c["expected_b64"].get<std::string>());
    ASSERT_TRUE(input.Ok() && expected.Ok());
    EXPECT_EQ(Quote(*input), *expected);
  }
}

TEST(Quote, OwnCases) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {std::string("\0", 1), R"("\x00")"},
      {"\xc2", R"("\xc2")"},                       // lead byte at the end
      {"\xe2\x82\xac\xe2\x82", R"("€\xe2\x82")"},  // a valid character, then a truncated one
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},        // U+FFFD as a character stays
      {"\xef\xbf\xbe", R"("\ufffe")"},
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},
      {"\xe0\x80\x80", R"("\xe0\x80\x80")"},  // overlong NUL
      {"\\\"", R"("\\\"")"},
      {"'", R"("'")"},  // a single quote needs no escape inside double quotes
      {"tab\there", R"("tab\there")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

TEST(Quote, AppendQuotedBodyAppendsWithoutQuotes) {
  std::string out = "x=";
  AppendQuotedBody(out, "a\nb");
  EXPECT_EQ(out, R"(x=a\nb)");
}

TEST(Quote, LargeInput) {
  const std::string big(1 << 20, 'a');
  EXPECT_EQ(Quote(big), '"' + big + '"');
  const std::string bad(1 << 18, '\xff');
  // Every 0xFF byte is invalid and becomes a four-character `\xff` escape: 2^18 * 4 + 2 quotes.
  EXPECT_EQ(Quote(bad).size(), bad.size() * 4 + 2);
}

// Whatever the input, the quoted text is valid UTF-8 without a raw control character.
TEST(Quote, OutputIsSafeForEveryThreeBytePrefix) {
  // 256 * 256 * 4 = 262144 three-byte inputs, with the third byte chosen from ASCII, continuation
  // and invalid bytes.
  std::string in(3, '\0');
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) {
      for (int c : {0x41, 0x80, 0xBF, 0xFF}) {
        in[0] = static_cast<char>(a);
        in[1] = static_cast<char>(b);
        in[2] = static_cast<char>(c);
        const std::string out = Quote(in);
        ASSERT_TRUE(ValidUTF8(out)) << testing::PrintToString(in);
        for (const char ch : out) {
          const auto u = static_cast<unsigned char>(ch);
          // Bytes of 0x80 and above are allowed here because valid UTF-8 has already been checked.
          // Only C0 controls and DEL are refused.
          ASSERT_TRUE(u >= 0x20 && u != 0x7F) << testing::PrintToString(in);
        }
      }
    }
  }
}

TEST(IsPrintable, Classes) {
  // `IsPrintable` takes a code point, so values past the Unicode range and surrogates must come
  // out false.
  EXPECT_TRUE(IsPrintable(' '));
  EXPECT_TRUE(IsPrintable('~'));
  EXPECT_FALSE(IsPrintable(0x7F));
  EXPECT_FALSE(IsPrintable(0xA0));      // no-break space
  EXPECT_TRUE(IsPrintable(0xE9));       // e acute
  EXPECT_TRUE(IsPrintable(0x301));      // combining mark
  EXPECT_FALSE(IsPrintable(0xD800));    // surrogate
  EXPECT_TRUE(IsPrintable(0xFFFD));     // replacement character
  EXPECT_FALSE(IsPrintable(0x110000));  // beyond Unicode
  EXPECT_FALSE(IsPrintable(0xFFFFFFFF));
}

}  // namespace
}  // namespace quillsafe
