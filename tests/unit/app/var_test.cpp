/*
 * Checks the app's word parsers and its annotation formatter against tables of inputs. Promotion
 * modes and status words are each mapped to one canonical result or to an error that quotes the
 * input. Annotation booleans are tried with their true and false spellings. The `boolValue`,
 * `numberValue` and `stringValue` helpers build typed annotation values, and the last test checks
 * how `formatKeyAnnotationValue` prints each of them.
 */
#include "app/var.h"

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quillsafe::app {
namespace {

TEST(VarWords, PromotionModes) {
  struct Case {
    std::string in;
    std::string want;  // empty: an error
  };
  // The empty string maps to the default "value". Case, surrounding spaces, "none", "LAYOUT" and
  // the plural or spaced "keys only" spellings all collapse to one of two canonical modes.
  const Case cases[] = {{"", "value"},
                        {" Values ", "value"},
                        {"value", "value"},
                        {"none", "key-only"},
                        {"LAYOUT", "key-only"},
                        {"key only", "key-only"},
                        {"keys-only", "key-only"},
                        {"keys only", "key-only"},
                        {"all", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Result<std::string> got = normalizeVariablePromotionMode(c.in);
    if (c.want.empty()) {
      ASSERT_FALSE(got.Ok());
      // "all" is the only error row, so the expected message can quote it literally.
      EXPECT_EQ(got.Err().Message(),
                "invalid variable promotion mode \"all\"; use value or key-only");
      continue;
    }
    ASSERT_TRUE(got.Ok()) << got.Err().Message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(VarWords, StatusWordsMeanDisabledOrEnabled) {
  // The parsed bool is true for the disabling words, so every enabling word here must yield false.
  for (const char* word : {"on", "Active", " enable ", "enabled"}) {
    SCOPED_TRACE(word);
    Result<bool> got = parseVarStatus(word);
    ASSERT_TRUE(got.Ok());
    EXPECT_FALSE(*got);
  }
  for (const char* word : {"off", "disable", "DISABLED", "commented"}) {
    SCOPED_TRACE(word);
    Result<bool> got = parseVarStatus(word);
    ASSERT_TRUE(got.Ok());
    EXPECT_TRUE(*got);
  }
  // The error quotes the input as given, leading space included, so input is trimmed only for
  // matching.
  EXPECT_EQ(parseVarStatus(" Maybe").Err().Message(),
            "invalid variable status \" Maybe\"; use enabled or disabled");
}

TEST(VarWords, AnnotationBooleans) {
  // Single letters, digits and mixed case are accepted, and surrounding spaces are ignored.
  for (const char* word : {"1", "t", "Y", "on", "yes", " TRUE "}) {
    SCOPED_TRACE(word);
    Result<bool> got = parseAnnotationBool(word);
    ASSERT_TRUE(got.Ok());
    EXPECT_TRUE(*got);
  }
  for (const char* word : {"0", "f", "n", "no", "Off", "false"}) {
    SCOPED_TRACE(word);
    Result<bool> got = parseAnnotationBool(word);
    ASSERT_TRUE(got.Ok());
    EXPECT_FALSE(*got);
  }
  EXPECT_EQ(parseAnnotationBool("yep").Err().Message(), "invalid bool annotation value \"yep\"");
}

// Only `type` and the matching value field are set; the other fields keep their defaults.
domain::KeyAnnotationValue boolValue(bool b) {
  domain::KeyAnnotationValue v;
  v.type = "bool";
  v.boolValue = b;
  return v;
}

domain::KeyAnnotationValue numberValue(double d) {
  domain::KeyAnnotationValue v;
  v.type = "number";
  v.numberValue = d;
  return v;
}

domain::KeyAnnotationValue stringValue(std::string type, std::optional<std::string> text) {
  domain::KeyAnnotationValue v;
  v.type = std::move(type);
  v.stringValue = std::move(text);
  return v;
}

TEST(VarWords, AnnotationValuesAsShown) {
  struct Case {
    domain::KeyAnnotationValue value;
    std::string want;
  };
  // Whole numbers print without a fraction, and 1e21 is printed in full digits rather than in
  // exponent form. 0.1 prints as written, and infinity prints as "<invalid>". Strings are quoted
  // with quotes and newlines escaped. An empty optional prints as nothing, while an empty string
  // prints as "". An unknown type prints as "<invalid>".
  const Case cases[] = {
      {boolValue(true), "true"},
      {boolValue(false), "false"},
      {numberValue(90), "90"},
      {numberValue(0.5), "0.5"},
      {numberValue(1e21), "1000000000000000000000"},
      {numberValue(0.1), "0.1"},
      {numberValue(-2.25), "-2.25"},
      {numberValue(std::numeric_limits<double>::infinity()), "<invalid>"},
      {stringValue("string", "say \"hi\"\n"), "\"say \\\"hi\\\"\\n\""},
      {stringValue("string", ""), "\"\""},
      {stringValue("string", std::nullopt), ""},
      {stringValue("date", "x"), "<invalid>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(formatKeyAnnotationValue(c.value), c.want);
  }
}

}  // namespace
}  // namespace quillsafe::app
