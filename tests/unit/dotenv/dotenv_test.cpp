/*
 * Tests the dotenv module: key normalisation with FormatKey, parsing with ParseText and the
 * streaming Parse over a StringInput or FdInput, quoting with FormatValue, and writing with Render
 * and Merge. Parsing yields a File that keeps every physical line in Lines and maps each
 * normalised key to its last entry, active or commented out, with its first and last line;
 * ParseString keeps only active values. Most parsing tests run both parsers on the same text and
 * require identical results. Writer tests compare exact text and check that everything written
 * reads back, and a randomised test checks those rules on arbitrary bytes.
 */
#include "dotenv/dotenv.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.h"
#include "base/streams.h"

namespace quillsafe::dotenv {
namespace {

using Values = std::map<std::string, std::string>;

// Runs of characters other than ASCII letters and digits collapse to one underscore, letters are
// upper-cased, and a leading digit gets an underscore in front. A non-ASCII letter or digit is
// rejected unless it upper-cases to ASCII, other non-ASCII characters and invalid bytes become
// underscores, and a key made only of separators fails.
TEST(FormatKey, NormalisesOrRejects) {
  struct Case {
    std::string in;
    std::string key;  // empty when an error is expected
    bool changed;
    std::string error;
  };
  const Case cases[] = {
      {"db-host", "DB_HOST", true, ""},
      {"app..name", "APP_NAME", true, ""},
      {"2fa secret", "_2FA_SECRET", true, ""},
      {"--x--", "_X_", true, ""},
      {"A__B", "A_B", true, ""},
      {"FOO", "FOO", false, ""},
      {"  FOO\t", "FOO", false, ""},  // trimming alone is no change
      {"_PRIVATE_1", "_PRIVATE_1", false, ""},
      {"a\xff"
       "b",
       "A_B", true, ""},                          // an invalid byte is an "other" character
      {"price\xe2\x82\xac", "PRICE_", true, ""},  // a symbol outside ASCII
      {"cafe\xcc\x81", "CAFE_", true, ""},        // a combining mark is not a letter
      {"\xc5\xbf"
       "ecret",
       "SECRET", true, ""},  // long s upper-cases to ASCII S
      {"caf\xc3\xa9", "", false, "use letters, numbers, and underscores"},
      {"x\xd9\xa1", "", false, "use letters, numbers, and underscores"},  // Arabic-Indic one
      {"", "", false, "variable key is required"},
      {" \t\r\n", "", false, "variable key is required"},
      {"---", "", false, "variable key must include at least one letter or number"},
      {"_", "", false, "variable key must include at least one letter or number"},
  };
  // Cases with an error check only the message; the others check the key and whether anything
  // beyond trimming changed it.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    Result<FormattedKey> got = FormatKey(c.in);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.Ok());
      EXPECT_EQ(got.Err().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(got.Ok()) << got.Err().Message();
    EXPECT_EQ(got->Key, c.key);
    EXPECT_EQ(got->Changed, c.changed);
  }
}

// One line parsed on its own: the entry it yields, or none.
TEST(Parse, OneLine) {
  struct Case {
    std::string line;
    std::optional<Entry> want;  // Line is always 1
  };
  auto e = [](std::string key, std::string value, bool exp = false, bool disabled = false) {
    return std::optional<Entry>(Entry{std::move(key), std::move(value), 1, exp, disabled});
  };
  // The export prefix needs a following space, and a single leading # marks an entry disabled when
  // the rest still parses as an assignment. Unquoted values drop a trailing comment only when a
  // space precedes the #. A quoted value is unescaped only if it is a valid literal followed by
  // nothing or by white space and a comment; otherwise the whole raw text, quotes included, is the
  // value.
  const Case cases[] = {
      {"FOO=bar", e("FOO", "bar")},
      {"  FOO = bar  ", e("FOO", "bar")},
      {"db-host=x", e("DB_HOST", "x")},
      {"FOO=a=b", e("FOO", "a=b")},
      {"export FOO=bar", e("FOO", "bar", true)},
      {"export  FOO=bar", e("FOO", "bar", true)},
      {"export=1", e("EXPORT", "1")},
      {"exportFOO=1", e("EXPORTFOO", "1")},
      {"export\tFOO=1", e("EXPORT_FOO", "1")},  // only a space makes the prefix
      {"# FOO=bar", e("FOO", "bar", false, true)},
      {"#FOO=bar", e("FOO", "bar", false, true)},
      {"  # export FOO=bar ", e("FOO", "bar", true, true)},
      {"## FOO=bar", e("_FOO", "bar", false, true)},  // only one "#" is a comment mark
      {"# just a note", std::nullopt},
      {"#", std::nullopt},
      {"# a = b is how you assign", e("A", "b is how you assign", false, true)},
      {"NOEQUALS", std::nullopt},
      {"=value", std::nullopt},
      {"caf\xc3\xa9=1", std::nullopt},
      {"---=1", std::nullopt},
      {"", std::nullopt},
      // Values.
      {"FOO=", e("FOO", "")},
      {"FOO=   ", e("FOO", "")},
      {"FOO=\"\"", e("FOO", "")},
      {"FOO=''", e("FOO", "")},
      {"FOO=\"a\\nb\"", e("FOO", "a\nb")},
      {"FOO='a\\nb'", e("FOO", "a\\nb")},
      {"FOO='a # b'", e("FOO", "a # b")},
      {"FOO=\"a # b\"", e("FOO", "a # b")},
      {"FOO=abc # note", e("FOO", "abc")},
      {"FOO=abc#note", e("FOO", "abc#note")},
      {"FOO=abc\t# note", e("FOO", "abc\t# note")},  // only a space starts a comment
      // A quoted value followed by white space and a comment is the quoted content.
      {"FOO=\"abc\" # note", e("FOO", "abc")},
      {"FOO='abc' # note", e("FOO", "abc")},
      {"FOO=\"abc\"\t# note", e("FOO", "abc")},
      {"FOO=\"a # b\" # c", e("FOO", "a # b")},
      {"FOO=\"a\\\"b\" # c \"d\"", e("FOO", "a\"b")},
      {"FOO='a \"b\" $c' #", e("FOO", "a \"b\" $c")},
      {"FOO=\"abc\"# note", e("FOO", "\"abc\"# note")},  // no white space: not a comment
      {"FOO=\"abc\" x # note", e("FOO", "\"abc\" x")},
      {"FOO=\"a\\q\" # note", e("FOO", "\"a\\q\"")},  // not a valid literal
      {"FOO='a'b'", e("FOO", "a'b")},
      {"FOO='it's' # note", e("FOO", "'it's'")},
      {"FOO=\"a\" \"b\"", e("FOO", "\"a\" \"b\"")},
      {"FOO=\"unterminated", e("FOO", "\"unterminated")},
      {"FOO=\"", e("FOO", "\"")},
      {"FOO='", e("FOO", "'")},
      {"FOO=\"\\x41\\u00e9\\U0001F600\\101\\\\\\\"\"", e("FOO",
                                                         "A\xc3\xa9\xf0\x9f\x98\x80"
                                                         "A\\\"")},
      {"FOO=\"\\a\\b\\f\\r\\t\\v\"", e("FOO", "\a\b\f\r\t\v")},
      {"FOO=\"\\xff\\000\"", e("FOO", std::string("\xff\0", 2))},
      {"FOO=\"\xff\"", e("FOO", "\xff")},  // raw bytes are kept as they are
      {"FOO=\"tab\there\"", e("FOO", "tab\there")},
      // Not a valid literal: the text is taken as it is.
      {"FOO=\"a\\'b\"", e("FOO", "\"a\\'b\"")},
      {"FOO=\"\\q\"", e("FOO", "\"\\q\"")},
      {"FOO=\"\\ud800\"", e("FOO", "\"\\ud800\"")},
      {"FOO=\"\\U00110000\"", e("FOO", "\"\\U00110000\"")},
      {"FOO=\"\\400\"", e("FOO", "\"\\400\"")},
      {"FOO=\"\\x4\"", e("FOO", "\"\\x4\"")},
      {"FOO=\"\\18\"", e("FOO", "\"\\18\"")},
      {"FOO=\"a\"b\"", e("FOO", "\"a\"b\"")},
      {"FOO=\"a\\\"", e("FOO", "\"a\\\"")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.line));
    const File file = ParseText(c.line);
    ASSERT_EQ(file.Lines.size(), c.line.empty() ? 0u : 1u);
    if (!c.want) {
      EXPECT_TRUE(file.Entries.empty());
      continue;
    }
    ASSERT_EQ(file.Entries.size(), 1u);
    const Entry& got = file.Entries.begin()->second;
    EXPECT_EQ(file.Entries.begin()->first, c.want->Key);
    EXPECT_EQ(got.Key, c.want->Key);
    EXPECT_EQ(got.Value, c.want->Value);
    EXPECT_EQ(got.Line, 1);
    EXPECT_EQ(got.EndLine, 1);
    EXPECT_EQ(got.Export, c.want->Export);
    EXPECT_EQ(got.Disabled, c.want->Disabled);
  }
}

// LF and CRLF both end lines, and a lone CR at the end of the text is dropped; only one CR is
// removed per line ending, so the line from "A=1" followed by CR CR LF keeps one CR. A later
// occurrence of a key replaces an earlier one even when it is commented out, and keys collide
// after normalisation, so a and A are one key.
TEST(Parse, LinesAndLastOccurrence) {
  struct Case {
    std::string text;
    std::vector<std::string> lines;
    std::map<std::string, std::pair<std::string, int>> entries;  // key: value, line
  };
  const Case cases[] = {
      {"", {}, {}},
      {"\n", {""}, {}},
      {"\n\n", {"", ""}, {}},
      {"A=1", {"A=1"}, {{"A", {"1", 1}}}},
      {"A=1\r\nB=2\r\n", {"A=1", "B=2"}, {{"A", {"1", 1}}, {"B", {"2", 2}}}},
      {"A=1\r", {"A=1"}, {{"A", {"1", 1}}}},
      {"A=1\r\r\n", {"A=1\r"}, {{"A", {"1", 1}}}},  // one carriage return is dropped
      {"A=1\n# note\n\nA=2\n", {"A=1", "# note", "", "A=2"}, {{"A", {"2", 4}}}},
      {"A=1\n# A=old\n", {"A=1", "# A=old"}, {{"A", {"old", 2}}}},  // disabled ones win too
      {"a=1\nA=2\n", {"a=1", "A=2"}, {{"A", {"2", 2}}}},
  };
  // Every case runs through both the streaming Parse and ParseText, and both must give the same
  // lines and the same value and line for each key.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    StringInput in(c.text);
    Result<File> streamed = Parse(in);
    ASSERT_TRUE(streamed.Ok()) << streamed.Err().Message();
    for (const File& file : {ParseText(c.text), *streamed}) {
      EXPECT_EQ(file.Lines, c.lines);
      std::map<std::string, std::pair<std::string, int>> got;
      for (const auto& [key, entry] : file.Entries)
        got[key] = {entry.Value, entry.Line};
      EXPECT_EQ(got, c.entries);
    }
  }
}

// A quoted value left open on its line goes on to the line that closes it; every line of the
// file stays in Lines, and the entry carries its first and last line.
TEST(Parse, QuotedValuesOverSeveralLines) {
  // Entryish holds only the compared parts of an Entry; disabled defaults to false so most cases
  // can leave it out.
  struct Entryish {
    std::string value;
    int line;
    int endLine;
    bool disabled = false;
  };
  struct Case {
    std::string name;
    std::string text;
    std::map<std::string, Entryish> entries;
  };
  const std::string pem =
      "-----BEGIN PUBLIC KEY-----\n"
      "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEb3J0aG9nb25hbGl0eSBpcyBhIGdv\n"
      "b2QgdGhpbmc=\n"
      "-----END PUBLIC KEY-----";
  // A value whose opening quote isn't closed on its line continues only when a later line closes
  // it with nothing but white space or a comment after; otherwise the opening line is read alone
  // with its raw text, and the following lines are parsed as their own. Lines inside a continued
  // value are never read as keys, a backslash doesn't join lines, an escaped quote doesn't close,
  // and a commented-out assignment never continues.
  const Case cases[] = {
      {"a key, its base64 lines ending in = are no keys",
       "BEFORE=1\nKEY=\"" + pem + "\"\nAFTER=2\n",
       {{"BEFORE", {"1", 1, 1}}, {"KEY", {pem, 2, 5}}, {"AFTER", {"2", 6, 6}}}},
      {"single quotes literal",
       "A='one \\n\n  two $x \"q\"\n'\n",
       {{"A", {"one \\n\n  two $x \"q\"\n", 1, 3}}}},
      {"escapes over lines",
       "A=\"x\\ty\n\\\"z\\\" \\\\\" # done\nB=3",
       {{"A", {"x\ty\n\"z\" \\", 1, 2}}, {"B", {"3", 3, 3}}}},
      {"export, indentation and trailing blanks kept inside",
       "  export A=\"one  \n  two\t\n\"  \n",
       {{"A", {"one  \n  two\t\n", 1, 3}}}},
      {"carriage returns dropped",
       "A=\"one\r\ntwo\"\r\nB=1\r\n",
       {{"A", {"one\ntwo", 1, 2}}, {"B", {"1", 3, 3}}}},
      {"opening quote alone", "A=\"\nx\n\"\n", {{"A", {"\nx\n", 1, 3}}}},
      {"a closing quote with text after it closes nothing",
       "A='a\nB='b'\n",
       {{"A", {"'a", 1, 1}}, {"B", {"b", 2, 2}}}},
      {"never closed: read as one line, the rest as their own",
       "A=\"abc\nB=2\nC='x\n",
       {{"A", {"\"abc", 1, 1}}, {"B", {"2", 2, 2}}, {"C", {"'x", 3, 3}}}},
      {"text after the closing quote",
       "A=\"abc\ndef\" ghi\nB=2\n",
       {{"A", {"\"abc", 1, 1}}, {"B", {"2", 3, 3}}}},
      {"not a valid literal",
       "A=\"a\\q\nb\"\nB=2\n",
       {{"A", {"\"a\\q", 1, 1}}, {"B", {"2", 3, 3}}}},
      {"a backslash does not join lines", "A=\"a\\\nb\"\n", {{"A", {"\"a\\", 1, 1}}}},
      {"an escaped quote does not close", "A=\"a\\\"\nb\"\n", {{"A", {"a\"\nb", 1, 2}}}},
      {"a commented-out assignment is one line",
       "# A=\"x\nB=1\n\"\n",
       {{"A", {"\"x", 1, 1, true}}, {"B", {"1", 2, 2}}}},
      {"continued value of an active one ends in a comment line",
       "A='x\n# y'\nB=1\n",
       {{"A", {"x\n# y", 1, 2}}, {"B", {"1", 3, 3}}}},
      {"later duplicate wins", "A=\"1\n2\"\nA=3\n", {{"A", {"3", 3, 3}}}},
  };
  // Lines must equal what ParseText gives, so both parsers agree on line splitting, and each
  // expected entry is checked for value, first and last line, and disabled flag.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StringInput in(c.text);
    Result<File> streamed = Parse(in);
    ASSERT_TRUE(streamed.Ok()) << streamed.Err().Message();
    for (const File& file : {ParseText(c.text), *streamed}) {
      EXPECT_EQ(file.Lines, ParseText(c.text).Lines);
      ASSERT_EQ(file.Entries.size(), c.entries.size());
      for (const auto& [key, want] : c.entries) {
        SCOPED_TRACE(key);
        ASSERT_TRUE(file.Entries.contains(key));
        const Entry& got = file.Entries.at(key);
        EXPECT_EQ(got.Value, want.value);
        EXPECT_EQ(got.Line, want.line);
        EXPECT_EQ(got.EndLine, want.endLine);
        EXPECT_EQ(got.Disabled, want.disabled);
      }
    }
  }
}

// Many quotes that never close still read in one pass, each as its own line.
TEST(Parse, ManyUnclosedQuotes) {
  // Odd i writes an unclosed double quote and even i an unclosed single quote; the two final lines
  // begin with each quote kind but have text after it, so neither closes anything.
  std::string text;
  for (int i = 0; i < 20000; ++i)
    text += "K" + std::to_string(i) + (i % 2 ? "=\"x\n" : "='x\n");
  text += "\" junk\n' junk\n";
  const File file = ParseText(text);
  ASSERT_EQ(file.Entries.size(), 20000u);
  EXPECT_EQ(file.Entries.at("K7").Value, "\"x");
  EXPECT_EQ(file.Entries.at("K7").EndLine, 8);
  EXPECT_EQ(file.Lines.size(), 20002u);
}

// A UTF-8 byte order mark is removed from the very start of the input for both line ending styles;
// left in place it would turn BASIC into _BASIC, as the mark in the middle of the text below turns
// B into _B.
TEST(Parse, ByteOrderMarkAtTheStart) {
  const std::string bom = "\xef\xbb\xbf";
  for (const std::string& text : {bom + "BASIC=1\nB=2\n", bom + "BASIC=1\r\nB=2"}) {
    StringInput in(text);
    Result<File> streamed = Parse(in);
    ASSERT_TRUE(streamed.Ok());
    for (const File& file : {ParseText(text), *streamed}) {
      EXPECT_EQ(file.Lines, (std::vector<std::string>{"BASIC=1", "B=2"}));
      EXPECT_EQ(file.Entries.at("BASIC").Value, "1");
      EXPECT_FALSE(file.Entries.contains("_BASIC"));
    }
  }
  // Only at the start of the file: elsewhere it is part of the key.
  EXPECT_EQ(ParseString("A=1\n" + bom + "B=2\n"), (Values{{"A", "1"}, {"_B", "2"}}));
  // Merge also drops a leading mark from the existing text, so the rewritten file begins with the
  // comment line.
  EXPECT_EQ(Merge(bom + "# top\nA=1\n", {{"A", "2"}}, {}, false), "# top\nA=2\n");
}

// Opening the root directory succeeds but reading from it fails, so Parse must return an error
// naming the last line read, which is 0 because nothing was read.
TEST(Parse, FailingStreamIsAnError) {
  // Reading a directory fails.
  const int dir = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  FdInput in(dir, nullptr);
  Result<File> got = Parse(in);
  ::close(dir);
  ASSERT_FALSE(got.Ok());
  EXPECT_EQ(got.Err().Message(), "read dotenv file: input error after line 0");
}

// B's last occurrence is commented out, so ParseString leaves B out instead of falling back to the
// earlier active value, and the plain note yields no entry.
TEST(ParseString, KeepsOnlyActiveEntries) {
  const Values got = ParseString("# FOO=bar\nexport A=1\n# just a note\nB='x y'\n# B=old\n");
  EXPECT_EQ(got, (Values{{"A", "1"}}));  // B's last occurrence is disabled
}

// Letters, digits and the punctuation shown stay bare, and anything else is quoted. Single quotes
// are used when a value has characters that other readers expand or unescape inside double quotes
// and needs no escape; a single quote or a control byte forces double quotes with escapes. Invalid
// UTF-8 and DEL get hex escapes, while valid non-ASCII text stays raw inside double quotes.
TEST(FormatValue, QuotesOnlyWhatNeedsIt) {
  struct Case {
    std::string value;
    std::string written;
  };
  const Case cases[] = {
      {"", "\"\""},
      {"abc", "abc"},
      {"https://db.example.com:5432/app.v1", "https://db.example.com:5432/app.v1"},
      {"user@host_-.", "user@host_-."},
      {"a b", "\"a b\""},
      {"a?b", "\"a?b\""},
      {"a=b", "\"a=b\""},
      {"a#b", "\"a#b\""},
      {"it's", "\"it's\""},
      // Single quotes for what other readers expand or unescape in double quotes.
      {"$HOME", "'$HOME'"},
      {"pa$$word", "'pa$$word'"},
      {"${APP_NAME}/x", "'${APP_NAME}/x'"},
      {"say \"hi\"", "'say \"hi\"'"},
      {"a\\b", "'a\\b'"},
      {"\\", "'\\'"},
      {"`date`", "'`date`'"},
      {"{\"a\": [1, \"#x\"]}", "'{\"a\": [1, \"#x\"]}'"},
      {"caf\xc3\xa9 $5", "'caf\xc3\xa9 $5'"},
      // ... unless a single quote or a control character needs the escapes of double quotes.
      {"it's $5", "\"it's $5\""},
      {"$a\tb", "\"$a\\tb\""},
      {"\"a\"\nb", "\"\\\"a\\\"\\nb\""},
      {"$\x7f", "\"$\\x7f\""},
      {"a\nb", "\"a\\nb\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"\xff", "\"\\xff\""},
      {"\x7f", "\"\\x7f\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.value));
    EXPECT_EQ(FormatValue(c.value), c.written);
  }
}

// Render writes the keys named in order first, skipping names not in the map and repeated names,
// then the remaining keys in sorted order, each value through FormatValue; with no keys the result
// is a single line feed.
TEST(Render, KeyOrderAndLines) {
  struct Case {
    Values values;
    std::vector<std::string> order;
    std::string text;
  };
  const Case cases[] = {
      {{}, {}, "\n"},
      {{}, {"A"}, "\n"},
      {{{"B", "2"}, {"A", "1"}, {"C", "3"}}, {"C"}, "C=3\nA=1\nB=2\n"},
      {{{"B", "2"}, {"A", "1"}}, {"X", "B", "B", "A"}, "B=2\nA=1\n"},
      {{{"A", ""}, {"B", "x y"}}, {}, "A=\"\"\nB=\"x y\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(Render(c.values, c.order), c.text);
  }
}

// Values chosen to break a careless writer: every one must read back unchanged.
std::vector<std::string> awkwardValues() {
  // The list mixes quote and comment characters, backslashes, line breaks including CRLF,
  // multi-byte and invalid UTF-8 sequences, a byte order mark, an embedded NUL and a line far
  // longer than 64 KiB.
  std::vector<std::string> values = {
      "",
      " ",
      " leading and trailing ",
      "a #not a comment",
      "#",
      "'single'",
      "\"double\"",
      "\"",
      "'",
      "\\",
      "\\n",
      "line1\nline2",
      "crlf\r\n",
      "tab\there",
      "nbsp\xc2\xa0",
      "\xe2\x80\xa8separator",
      "\xef\xbb\xbf"
      "bom",
      "invalid \xff\xfe bytes",
      "\xed\xa0\x80",  // an encoded surrogate
      "export X=1",
      "${OTHER}",
      std::string("nul\0inside", 10),
      std::string(100000, 'x') + " long",  // a line far beyond 64 KiB
  };
  // One more value holds all 256 byte values in order, so every byte the quoting must handle
  // appears at least once.
  std::string everyByte;
  for (int b = 0; b < 256; ++b)
    everyByte += static_cast<char>(b);
  values.push_back(everyByte);
  return values;
}

// Each awkward value goes under KEY_i and is rendered with no order; it must read back unchanged
// through both parsers as an active entry without export, and ParseString must return the whole
// map.
TEST(Render, RoundTrips) {
  const std::vector<std::string> values = awkwardValues();
  Values map;
  for (std::size_t i = 0; i < values.size(); ++i)
    map["KEY_" + std::to_string(i)] = values[i];
  const std::string text = Render(map, {});
  StringInput in(text);
  Result<File> streamed = Parse(in);
  ASSERT_TRUE(streamed.Ok()) << streamed.Err().Message();
  for (const File& file : {ParseText(text), *streamed}) {
    ASSERT_EQ(file.Entries.size(), map.size());
    for (const auto& [key, value] : map) {
      SCOPED_TRACE(testing::PrintToString(value.substr(0, 80)));
      ASSERT_TRUE(file.Entries.contains(key));
      const Entry& entry = file.Entries.at(key);
      EXPECT_EQ(entry.Value, value);
      EXPECT_FALSE(entry.Export);
      EXPECT_FALSE(entry.Disabled);
    }
  }
  EXPECT_EQ(ParseString(text), map);
}

// Merge replaces the last occurrence of each written key in place, whether active or commented
// out, removes earlier occurrences together with all lines of a multi-line value, keeps lines it
// cannot parse as they are, and appends keys not yet present, listed ones first. Output always
// uses LF and ends with a line feed, and with replace set only the new values are written.
TEST(Merge, KeepsTheRestOfTheFile) {
  struct Case {
    std::string name;
    std::string existing;
    Values values;
    std::vector<std::string> order;
    bool replace;
    std::string want;
  };
  // An unclosed quote in the existing text stays as written only while no appended line could
  // close it; once one would, the open line is rewritten in a quoting that closes on its own line
  // and keeps its raw value, as for KEY and C in the last such case.
  const Case cases[] = {
      {"export prefix kept", "export FOO=old\n", {{"FOO", "new"}}, {}, false, "export FOO=new\n"},
      {"last duplicate replaced, earlier dropped",
       "FOO=1\nBAR=2\nFOO=3\n",
       {{"FOO", "x"}},
       {},
       false,
       "BAR=2\nFOO=x\n"},
      {"commented-out line becomes active",
       "# FOO=old\nBAR=1\n",
       {{"FOO", "new"}},
       {},
       false,
       "FOO=new\nBAR=1\n"},
      {"commented-out export",
       "# export FOO=old\n",
       {{"FOO", "new"}},
       {},
       false,
       "export FOO=new\n"},
      {"earlier commented-out duplicate dropped",
       "# FOO=alt\nFOO=cur\n",
       {{"FOO", "new"}},
       {},
       false,
       "FOO=new\n"},
      {"comments, blanks, other keys and order kept",
       "# header\n\nA=1\n# note\nB=2\n\n",
       {{"B", "3"}, {"D", "5"}, {"C", "4"}},
       {"D"},
       false,
       "# header\n\nA=1\n# note\nB=3\n\nD=5\nC=4\n"},
      {"unparsable lines kept verbatim",
       "caf\xc3\xa9=1\n  not an assignment  \n=x\n",
       {{"X", "1"}},
       {},
       false,
       "caf\xc3\xa9=1\n  not an assignment  \n=x\nX=1\n"},
      {"key matched after normalisation",
       "db-host=old # c\n",
       {{"DB_HOST", "new"}},
       {},
       false,
       "DB_HOST=new\n"},
      {"indented line rewritten plainly",
       "   export FOO='old'   # c\n",
       {{"FOO", "a b"}},
       {},
       false,
       "export FOO=\"a b\"\n"},
      {"all lines of a value spanning lines replaced",
       "# k\nexport KEY=\"-----BEGIN\nAB==\n-----END\"\nB=1\n",
       {{"KEY", "new"}},
       {},
       false,
       "# k\nexport KEY=new\nB=1\n"},
      {"an earlier duplicate spanning lines dropped whole",
       "KEY='a\nB=1'\nC=2\nKEY=3\n",
       {{"KEY", "x"}},
       {},
       false,
       "C=2\nKEY=x\n"},
      {"a value spanning lines of another key kept as it is",
       "KEY='a\nAB==\n'\nB=1\n",
       {{"B", "2"}, {"AB", "3"}},
       {},
       false,
       "KEY='a\nAB==\n'\nB=2\nAB=3\n"},
      {"a line that never closes its quote stays, the next ones are their own",
       "KEY=\"a\nB=1\n",
       {{"B", "2"}},
       {},
       false,
       "KEY=\"a\nB=2\n"},
      {"a quote that never closes is left alone while nothing written closes it",
       "KEY='a\n",
       {{"B", "it's"}},
       {},
       false,
       "KEY='a\nB=\"it's\"\n"},
      {"a quote that never closes is written as its value once a written line would close it",
       "export KEY='a\nC=\"b\n",
       {{"B", "it' # x"}, {"D", "say \" # hi"}},
       {},
       false,
       "export KEY=\"'a\"\nC='\"b'\nB=\"it' # x\"\nD='say \" # hi'\n"},
      {"CRLF becomes LF", "A=1\r\nB=2\r\n", {{"A", "x"}}, {}, false, "A=x\nB=2\n"},
      {"no final line feed", "A=1", {{"B", "2"}}, {}, false, "A=1\nB=2\n"},
      {"nothing to write", "# c\r\nA=1", {}, {}, false, "# c\nA=1\n"},
      {"replace", "# c\nA=1\n", {{"B", "2"}}, {}, true, "B=2\n"},
      {"blank existing", " \n\t\r\n", {{"B", "2"}, {"A", ""}}, {"B"}, false, "B=2\nA=\"\"\n"},
      {"empty existing and map", "", {}, {}, false, "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Besides the exact text, every written key must read back with its value, and without replace
    // every active key that was not written keeps its old value.
    const std::string got = Merge(c.existing, c.values, c.order, c.replace);
    EXPECT_EQ(got, c.want);
    // Whatever was written reads back, and keys not written keep their values.
    const Values before = ParseString(c.existing);
    const Values after = ParseString(got);
    for (const auto& [key, value] : c.values) {
      ASSERT_TRUE(after.contains(key)) << key;
      EXPECT_EQ(after.at(key), value);
    }
    // With replace the old keys are discarded, so only the written ones are checked.
    if (c.replace) continue;
    for (const auto& [key, value] : before) {
      if (!c.values.contains(key)) {
        EXPECT_EQ(after.at(key), value) << key;
      }
    }
  }
}

TEST(Merge, RewritesAwkwardValuesSoTheyReadBack) {
  const std::vector<std::string> values = awkwardValues();
  std::string existing = "# keep me\n";
  Values map;
  for (std::size_t i = 0; i < values.size(); ++i) {
    const std::string key = "KEY_" + std::to_string(i);
    // Every key starts out with an old value, commented out for even i and exported for odd i.
    existing += (i % 2 ? "export " : "# ") + key + "=old\n";
    map[key] = values[i];
  }
  const std::string merged = Merge(existing, map, {}, false);
  const File file = ParseText(merged);
  EXPECT_EQ(file.Lines.front(), "# keep me");
  // One line per key plus the header means each awkward value, including those with line breaks,
  // replaced its old line with a single escaped line.
  EXPECT_EQ(file.Lines.size(), values.size() + 1);
  for (const auto& [key, value] : map) {
    SCOPED_TRACE(key);
    const Entry& entry = file.Entries.at(key);
    EXPECT_EQ(entry.Value, value);
    EXPECT_FALSE(entry.Disabled);
  }
}

TEST(Merge, CommentedKeysAreWrittenCommentedOut) {
  struct Case {
    const char* name;
    std::string existing;
    bool replace;
    std::string text;
  };
  // Merging into empty text, or with replace, writes all keys in sorted order with each commented
  // key prefixed by #; merging into existing lines replaces each key where it stood and appends
  // the rest. NOT_WRITTEN is in the commented set but not in the values and has no effect.
  const Values values = {{"A", "1"}, {"B", "two words"}, {"C", "3"}};
  const std::set<std::string> commented = {"A", "B", "NOT_WRITTEN"};
  const Case cases[] = {
      {"rendered", "", false, "# A=1\n# B=\"two words\"\nC=3\n"},
      {"replace", "X=1\n", true, "# A=1\n# B=\"two words\"\nC=3\n"},
      // A disabled key keeps the export prefix of the line it replaces; an active key
      // replacing a commented-out line is active.
      {"merged", "# top\nexport A=old\n# C=old\nX=1\n", false,
       "# top\n# export A=1\nC=3\nX=1\n# B=\"two words\"\n"},
      {"already disabled", "# B=old\n", false, "# B=\"two words\"\n# A=1\nC=3\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = Merge(c.existing, values, {}, c.replace, commented);
    EXPECT_EQ(got, c.text);
    // Read back, the written keys hold their values and the disabled ones stay disabled.
    const File file = ParseText(got);
    // Read back, every key holds its value and is disabled exactly when it is in the commented
    // set.
    for (const auto& [key, value] : values) {
      EXPECT_EQ(file.Entries.at(key).Value, value) << key;
      EXPECT_EQ(file.Entries.at(key).Disabled, commented.contains(key)) << key;
    }
  }
  // Render applies the same set: C, listed in order, leads as active, and A and B follow commented
  // out.
  EXPECT_EQ(Render(values, {"C"}, commented), "C=3\n# A=1\n# B=\"two words\"\n");
}

// Arbitrary bytes, weighted towards the characters the format gives meaning to, never crash
// any operation, and the invariants of keys and merges hold for whatever comes out.
TEST(Dotenv, ArbitraryBytes) {
  // The pieces cover the characters the format gives meaning to: =, #, quotes and escape starts,
  // the export prefix, blanks and line endings, key characters, and multi-byte, invalid and NUL
  // bytes.
  const std::vector<std::string> pieces = {"=",
                                           "#",
                                           " #",
                                           "\"",
                                           "'",
                                           "\\",
                                           "\\x",
                                           "\\u",
                                           "\\U",
                                           "\\0",
                                           "export ",
                                           " ",
                                           "\t",
                                           "\r",
                                           "\n",
                                           "\r\n",
                                           "A",
                                           "b",
                                           "_",
                                           "-",
                                           "1",
                                           "\xc3\xa9",
                                           "\xc5\xbf",
                                           "\xcc\x81",
                                           "\xff",
                                           "\xe2\x80\xa8",
                                           "\xc2\xa0",
                                           "\xf0\x9f\x98\x80",
                                           "\xed\xa0\x80",
                                           std::string(1, '\0')};
  // Any key that FormatKey produces or that appears in Entries must match this ASCII identifier
  // pattern.
  const std::regex keyPattern("^[A-Za-z_][A-Za-z0-9_]*$");
  // A fixed seed makes every run generate the same 3000 inputs, so a failure repeats; each input
  // has 0 to 39 parts, about one in four of them a single random byte.
  std::mt19937 rng(20240611);
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const int n = static_cast<int>(rng() % 40);
    for (int i = 0; i < n; ++i) {
      if (rng() % 4 == 0) {
        text += static_cast<char>(rng() % 256);
      } else {
        text += pieces[rng() % pieces.size()];
      }
    }
    SCOPED_TRACE(testing::PrintToString(text));

    // FormatKey must be idempotent: a key it returned is accepted again unchanged, with Changed
    // false.
    Result<FormattedKey> key = FormatKey(text);
    if (key.Ok()) {
      ASSERT_TRUE(std::regex_match(key->Key, keyPattern)) << key->Key;
      Result<FormattedKey> again = FormatKey(key->Key);
      ASSERT_TRUE(again.Ok());
      EXPECT_EQ(again->Key, key->Key);
      EXPECT_FALSE(again->Changed);
    }

    // Both parsers must split lines alike, and every entry's line range must lie within the file,
    // starting at 1 and ending no earlier than it begins.
    const File file = ParseText(text);
    StringInput in(text);
    Result<File> streamed = Parse(in);
    ASSERT_TRUE(streamed.Ok());
    EXPECT_EQ(streamed->Lines, file.Lines);
    for (const auto& [k, entry] : file.Entries) {
      ASSERT_TRUE(std::regex_match(k, keyPattern)) << k;
      ASSERT_GE(entry.Line, 1);
      ASSERT_GE(entry.EndLine, entry.Line);
      ASSERT_LE(static_cast<std::size_t>(entry.EndLine), file.Lines.size());
    }

    // The random text itself is written as a value, along with a fixed value for A and a
    // three-byte prefix of the text for B, which is listed first; all three must read back
    // exactly.
    const Values values = {{"NEW_KEY", text}, {"A", "x"}, {"B", text.substr(0, 3)}};
    const std::string merged = Merge(text, values, {"B"}, false);
    const Values after = ParseString(merged);
    for (const auto& [k, v] : values) {
      ASSERT_TRUE(after.contains(k)) << k;
      EXPECT_EQ(after.at(k), v);
    }
    // Keys not written read as they did, disabled ones included.
    const File mergedFile = ParseText(merged);
    for (const auto& [k, entry] : file.Entries) {
      if (values.contains(k)) continue;
      ASSERT_TRUE(mergedFile.Entries.contains(k)) << k;
      EXPECT_EQ(mergedFile.Entries.at(k).Value, entry.Value) << k;
      EXPECT_EQ(mergedFile.Entries.at(k).Disabled, entry.Disabled) << k;
    }
    // FormatValue of any text, placed after K=, must parse back to the same text; insert returns
    // the changed string, which is then parsed.
    EXPECT_EQ(ParseString(FormatValue(text).insert(0, "K=")).at("K"), text);
  }
}

}  // namespace
}  // namespace quillsafe::dotenv
