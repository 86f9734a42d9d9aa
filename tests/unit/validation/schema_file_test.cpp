/*
 * Tests the schema file format. ParseText reads a small YAML subset, made of unindented keys each
 * followed by "  - name:argument" items, into a RuleSet, and ParseFile wraps it with file reading
 * that puts the path into its errors. readScalar and yamlScalar handle quoting in each direction,
 * and parseRule and formatRule split and join a single rule. WriteRules writes a RuleSet that
 * ParseFile reads back to the same rules, apart from an empty key. Line length is capped at
 * kMaxSchemaLine, and this limit applies to comment lines as well.
 */
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/error.h"
#include "base/files.h"
#include "testing/temp_dir.h"
#include "validation/internal/engine.h"
#include "validation/validation.h"

namespace quillsafe::validation {
namespace {

using testing::HasSubstr;

// Anything outside the subset is skipped without an error. Items count only when indented by
// exactly two spaces with a space after the dash, and a later duplicate key replaces the earlier
// key's rules entirely.
TEST(ParseText, TheSubset) {
  struct Case {
    std::string name;
    std::string text;
    RuleSet want;
  };
  // A "#" starts a comment only after a space, and only outside quotes, and a lone apostrophe
  // opens a quote for that scan. So "regex:a#b" keeps its "#", while "min:8 # at least eight"
  // becomes "8".
  const Case cases[] = {
      {"empty", "", {}},
      {"comments only", "# a schema\n  # indented\n\n   \n", {}},
      {"key and items",
       "API_KEY:\n  - required\n  - min:32\nPORT:\n    - integer\n",
       {{"API_KEY", {{"required", ""}, {"min", "32"}}}, {"PORT", {{"integer", ""}}}}},
      {"key without rules", "EMPTY:\n", {{"EMPTY", {}}}},
      {"cut at the first colon only",
       "K:\n  - regex:^[a-z]+:[0-9]$\n",
       {{"K", {{"regex", "^[a-z]+:[0-9]$"}}}}},
      {"quoted items",
       "K:\n  - 'in: a, b'\n  - \"starts_with:x\"\n  - 'regex:it''s'\n  - "
       "\"ends_with:\\\"q\\\"\"\n",
       {{"K", {{"in", "a, b"}, {"starts_with", "x"}, {"regex", "it's"}, {"ends_with", "\"q\""}}}}},
      {"no other escapes in double quotes",
       "K:\n  - \"regex:a\\nb\\\\\"\n",
       {{"K", {{"regex", "a\\nb\\\\"}}}}},
      {"spaces around name and argument", "K:\n  -   min :  8  \n", {{"K", {{"min", "8"}}}}},
      {"quoted keys",
       "'A B':\n  - required\n\"C:D\":\n  - string\n",
       {{"A B", {{"required", ""}}}, {"C:D", {{"string", ""}}}}},
      {"# inside quotes is kept",
       "K:\n  - 'starts_with:a #b'\n  - \"ends_with:c #d\"\n",
       {{"K", {{"starts_with", "a #b"}, {"ends_with", "c #d"}}}}},
      {"# after a letter or a tab is text, after a space a comment",
       "K:\n  - regex:a#b\n  - starts_with:x\t#y\n  - min:8 # at least eight\n",
       {{"K", {{"regex", "a#b"}, {"starts_with", "x\t#y"}, {"min", "8"}}}}},
      {"a comment after a key", "K: # the key\n  - required\n", {{"K", {{"required", ""}}}}},
      {"an apostrophe opens a quote for the comment scan",
       "K:\n  - regex:don't #x\n",
       {{"K", {{"regex", "don't #x"}}}}},
      {"duplicate keys keep the last",
       "K:\n  - required\n  - min:1\nJ:\n  - string\nK:\n  - max:3\n",
       {{"K", {{"max", "3"}}}, {"J", {{"string", ""}}}}},
      {"CRLF", "K:\r\n  - required\r\n  - in:a,b\r\n", {{"K", {{"required", ""}, {"in", "a,b"}}}}},
      {"no final line feed", "K:\n  - required", {{"K", {{"required", ""}}}}},
      {"lines outside the subset are ignored",
       "---\n  - before any key\nINLINE: value\nK:\n - one space\n\t- tab indent\n  -nospace\n"
       "  nested:\n  - required\n    deeper: 1\n  -\n",
       {{"K", {{"required", ""}}}}},
      {"an inline value leaves the current key",
       "K:\n  - required\nOTHER: value\n  - min:2\n",
       {{"K", {{"required", ""}, {"min", "2"}}}}},
      {"a lone colon names no key",
       "K:\n  - required\n:\n  - min:2\n",
       {{"K", {{"required", ""}}}}},
      {"an indented key line is not a key",
       "K:\n  - required\n  J:\n  - min:2\n",
       {{"K", {{"required", ""}, {"min", "2"}}}}},
  };
  // Every row has to parse without an error, because the subset rejects nothing by content, only
  // lines that are too long.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    quillsafe::Result<RuleSet> got = ParseText(c.text);
    ASSERT_TRUE(got.Ok()) << got.Err().Message();
    EXPECT_EQ(*got, c.want);
  }
}

// The argument keeps its full kMaxSchemaLine - 19 bytes, so no limit cuts an item line that stays
// under the maximum.
TEST(ParseText, LineLimit) {
  const std::string longest(kMaxSchemaLine, 'x');
  quillsafe::Result<RuleSet> ok = ParseText("K:\n  - starts_with:" + longest.substr(19) + "\n");
  ASSERT_TRUE(ok.Ok()) << ok.Err().Message();
  EXPECT_EQ((*ok)["K"][0].Argument.size(), kMaxSchemaLine - 19);

  // A line feed does not count; anything else does, a carriage return included.
  EXPECT_TRUE(ParseText(longest + "\n").Ok());
  EXPECT_TRUE(ParseText(longest).Ok());
  // The carriage return is counted, which makes this line kMaxSchemaLine + 1 bytes long and
  // therefore too long.
  EXPECT_FALSE(ParseText(longest + "\r\n").Ok());
  quillsafe::Result<RuleSet> tooLong = ParseText("K:\n  - required\n" + longest + "x\n");
  ASSERT_FALSE(tooLong.Ok());
  EXPECT_THAT(tooLong.Err().Message(), HasSubstr("line 3"));
}

// A missing file gives a NotFound error whose message includes the path.
TEST(ParseFile, ErrorsNameTheFile) {
  testutil::TempDir dir;
  const std::string missing = dir.Join("missing.yaml");
  quillsafe::Result<RuleSet> got = ParseFile(missing);
  ASSERT_FALSE(got.Ok());
  EXPECT_TRUE(got.Err().Is(ErrorKind::NotFound));
  EXPECT_THAT(got.Err().Message(), HasSubstr(missing));

  const std::string big = dir.Join("big.yaml");
  // The second line holds only "#" characters and is one byte over the limit, which shows that a
  // comment line is still measured.
  ASSERT_FALSE(WriteFileAtomic(big, "K:\n" + std::string(kMaxSchemaLine + 1, '#'), 0644));
  got = ParseFile(big);
  ASSERT_FALSE(got.Ok());
  EXPECT_THAT(got.Err().Message(), HasSubstr(big));
  EXPECT_THAT(got.Err().Message(), HasSubstr("line 2"));
}

// Single quotes are removed only when both ends have one, and a doubled '' inside becomes one
// quote. Double quotes unescape only \", leaving \t as two characters. An unmatched quote stays
// literal, as in "'a" → "'a".
TEST(ReadScalar, Quoting) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"  plain  ", "plain"},
      {"''", ""},
      {"\"\"", ""},
      {"'", "'"},
      {"\"", "\""},
      {"'a''b'", "a'b"},
      {"'a'b'", "a'b"},
      {"'a\"b'", "a\"b"},
      {"\"a\\\"b\"", "a\"b"},
      {"\"a\\tb\"", "a\\tb"},
      {"'a", "'a"},
      {"a'", "a'"},
      {"\"a'", "\"a'"},
      {" 'x y' ", "x y"},
      {"'''quoted'''", "'quoted'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(readScalar(c.in), c.want);
  }
}

// An empty string is written as "" and plain text is left bare. Single quotes are used when the
// text holds a comma, "^", ": ", "#", a quote, a tab, a leading "- ", outer spaces or non-ASCII
// bytes. A trailing colon, as in "a:", and "-a" stay plain.
TEST(YamlScalar, PlainOrSingleQuoted) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", "\"\""},
      {"API_KEY", "API_KEY"},
      {"min:8", "min:8"},
      {"a b-c_d.e/f*g@h:i", "a b-c_d.e/f*g@h:i"},
      {"in:a,b", "'in:a,b'"},
      {"regex:^x$", "'regex:^x$'"},
      {"a: b", "'a: b'"},
      {"a:", "a:"},
      {"- a", "'- a'"},
      {"-a", "-a"},
      {"it's", "'it''s'"},
      {"a#b", "'a#b'"},
      {"a\"b", "'a\"b'"},
      {"tab\there", "'tab\there'"},
      {" lead", "' lead'"},
      {"trail ", "'trail '"},
      {"caf\xc3\xa9", "'caf\xc3\xa9'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(yamlScalar(c.in), c.want);
  }
}

// The rule is cut at the first colon only and both sides are trimmed, so "in:" gives an empty
// argument and ":x" gives an empty name.
TEST(ParseRule, NameAndArgument) {
  struct Case {
    std::string in;
    Rule want;
  };
  const Case cases[] = {
      {"required", {"required", ""}},
      {"  min : 8 ", {"min", "8"}},
      {"regex:^[a-z]+:[0-9]$", {"regex", "^[a-z]+:[0-9]$"}},
      {"'in: a, b'", {"in", "a, b"}},
      {"in:", {"in", ""}},
      {":x", {"", "x"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(parseRule(c.in), c.want);
  }
  // formatRule leaves out the colon when there is no argument, and it quotes with yamlScalar, as
  // the "in" and "regex" cases show.
  EXPECT_EQ(formatRule({"min", "8"}), "min:8");
  EXPECT_EQ(formatRule({"required", ""}), "required");
  EXPECT_EQ(formatRule({"in", "a,b"}), "'in:a,b'");
  EXPECT_EQ(formatRule({"regex", "^[0-9]+$"}), "'regex:^[0-9]+$'");
}

// The written keys come out in byte order, not in the order listed: the empty key comes first and
// Z_LAST last. Keys and items are quoted only where yamlScalar requires it.
TEST(WriteRules, RoundTripAndLayout) {
  testutil::TempDir dir;
  const std::string path = dir.Join("nested/dirs/schema.yaml");
  const RuleSet rules = {
      {"Z_LAST", {{"required", ""}}},
      {"A_FIRST", {{"min", "8"}, {"max", "64"}, {"regex", "^[a-z]+:[0-9]$ #x"}}},
      {"HAS,COMMA", {{"in", "a, b,c"}}},
      {"HAS#HASH", {{"starts_with", "it's"}}},
      {"NO_RULES", {}},
      {"- dash", {{"ends_with", "\"q\""}}},
      {" spaced ", {{"different_from", "production"}}},
      {"", {{"string", ""}}},
  };
  // A falsy Error means success, and the write has to create the nested parent directories itself.
  ASSERT_FALSE(WriteRules(path, rules));

  quillsafe::Result<std::string> text = ReadFile(path);
  ASSERT_TRUE(text.Ok());
  EXPECT_TRUE(text->starts_with(
      "\"\":\n  - string\n' spaced ':\n  - different_from:production\n'- dash':\n"
      "  - 'ends_with:\"q\"'\nA_FIRST:\n  - min:8\n  - max:64\n  - 'regex:^[a-z]+:[0-9]$ #x'\n"
      "'HAS#HASH':\n  - 'starts_with:it''s'\n'HAS,COMMA':\n  - 'in:a, b,c'\nNO_RULES:\n"
      "Z_LAST:\n  - required\n"))
      << *text;

  quillsafe::Result<RuleSet> back = ParseFile(path);
  ASSERT_TRUE(back.Ok()) << back.Err().Message();
  RuleSet want = rules;
  // The empty key is written as "" but reads back as no key at all, so it is removed from the
  // expected set.
  want.erase("");  // an empty key reads as no key
  EXPECT_EQ(*back, want);

  // The file mode must be 0644 with the process umask applied.
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(
      st.st_mode & 0777, 0644 & ~[] {
        // umask cannot be read without also being set, so it is set to 0 and then put back to the
        // value returned.
        const mode_t mask = ::umask(0);
        ::umask(mask);
        return mask;
      }());

  // A second write replaces the content.
  ASSERT_FALSE(WriteRules(path, {{"ONLY", {}}}));
  EXPECT_EQ(*ReadFile(path), "ONLY:\n");
  ASSERT_FALSE(WriteRules(path, {}));
  EXPECT_EQ(*ReadFile(path), "");
}

// A line feed in a key or a carriage return in an argument makes WriteRules fail, and in that case
// no file is written.
TEST(WriteRules, Refusals) {
  testutil::TempDir dir;
  const std::string path = dir.Join("schema.yaml");
  EXPECT_TRUE(WriteRules(path, {{"A\nB", {}}}));
  EXPECT_TRUE(WriteRules(path, {{"K", {{"regex", "a\rb"}}}}));
  EXPECT_FALSE(ReadFile(path).Ok());  // nothing was written

  // A regular file named "file" makes "file/schema.yaml" impossible to create, so the write must
  // report an error.
  ASSERT_FALSE(WriteFileAtomic(dir.Join("file"), "x", 0644));
  Error err = WriteRules(dir.Join("file/schema.yaml"), {{"K", {}}});
  EXPECT_TRUE(err);
}

}  // namespace
}  // namespace quillsafe::validation
