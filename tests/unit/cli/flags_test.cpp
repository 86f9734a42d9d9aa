/*
 * Tests the command-line flag layer. FlagSet binds typed flags to caller variables and prints its
 * usage listing to an Output. Parse takes a FlagSet, the arguments and a BoolNames list, and
 * returns the positional arguments or an error. The flags named in BoolNames take no separate
 * value, and the other flags take the argument after them. PushFlags builds one realistic leaf
 * command. Most tests make a fresh StringOutput and PushFlags for each case, so Changed state and
 * error text from one case do not carry into the next.
 */
#include "cli/flags.h"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/streams.h"

namespace quillsafe::cli {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// The flags of a typical leaf command.
struct PushFlags {
  // Each declaration writes its default into the bound field at once. The member initialisers
  // below are therefore overwritten before any parsing, which DeclarationsStoreDefaults checks.
  explicit PushFlags(Output& errOut) : set("env push", errOut) {
    set.String(&env, "env", "", "Environment name");
    // The backquoted word becomes the value name in the usage listing ("-file env-file"). The
    // backquotes are dropped from the printed description.
    set.String(&file, "file", ".env", "Path to the `env-file`");
    set.Bool(&json, "json", false, "Print JSON");
    set.Bool(&yes, "assume-yes", false, "Do not ask for confirmation");
    // Two names are bound to one variable. Changed still records each name separately, as the
    // Values test shows for "y" and "assume-yes".
    set.Bool(&yes, "y", false, "Shorthand for --assume-yes");
    set.Int(&limit, "limit", 20, "Maximum number of entries");
    set.Int64(&since, "since", 0, "Start time");
    // The newline makes the usage listing print a second tab-indented description line for -only.
    set.Var(&only, "only", "Only these keys\nmay be repeated");
  }
  FlagSet set;
  std::string env, file;
  // These initialisers differ from the declared defaults. DeclarationsStoreDefaults relies on that
  // difference to see that the constructor replaced them.
  bool json = true;
  bool yes = true;
  int limit = 0;
  long long since = 7;
  Strings only;
};

// The flags that take no separate value. "y" is listed beside "assume-yes" because each name is
// matched on its own.
const BoolNames kBools = {"json", "assume-yes", "y"};

TEST(Parse, DeclarationsStoreDefaults) {
  StringOutput errOut;
  PushFlags f(errOut);
  EXPECT_EQ(f.file, ".env");
  EXPECT_FALSE(f.json);
  EXPECT_FALSE(f.yes);
  EXPECT_EQ(f.limit, 20);
  EXPECT_EQ(f.since, 0);
}

// Each ordering leaves "staging" as the only positional, sets file and writes nothing to the error
// stream. "-file=x" shows that one dash works like two.
TEST(Parse, FlagsAndPositionalsMixInAnyOrder) {
  const Args orders[] = {
      {"staging", "--file", "x"}, {"--file", "x", "staging"}, {"-file=x", "staging"}};
  for (const Args& args : orders) {
    SCOPED_TRACE(testing::PrintToString(args));
    StringOutput errOut;
    PushFlags f(errOut);
    Result<Args> got = Parse(f.set, args, kBools);
    ASSERT_TRUE(got.Ok()) << got.Err().Message();
    EXPECT_THAT(*got, ElementsAre("staging"));
    EXPECT_EQ(f.file, "x");
    EXPECT_TRUE(f.set.Changed("file"));
    EXPECT_FALSE(f.set.Changed("env"));
    EXPECT_EQ(errOut.str(), "");
  }
}

TEST(Parse, Values) {
  StringOutput errOut;
  PushFlags f(errOut);
  // Trace of the arguments: "0x10" reads as hex, giving 16. The minimum 64-bit value is accepted.
  // "--env a" then "--env=b" leaves "b". After "--", both "--file" and "-" are positionals, so
  // file keeps ".env".
  Result<Args> got = Parse(f.set,
                           {"--json", "p1", "-y", "--limit", "0x10", "--since=-9223372036854775808",
                            "--env", "a", "--env=b", "--", "--file", "-"},
                           kBools);
  ASSERT_TRUE(got.Ok()) << got.Err().Message();
  EXPECT_THAT(*got, ElementsAre("p1", "--file", "-"));
  EXPECT_TRUE(f.json);
  EXPECT_TRUE(f.yes);
  EXPECT_TRUE(f.set.Changed("y"));
  EXPECT_FALSE(f.set.Changed("assume-yes"));  // each name counts on its own
  EXPECT_EQ(f.limit, 16);
  EXPECT_EQ(f.since, -9223372036854775807LL - 1);
  EXPECT_EQ(f.env, "b");  // the last occurrence wins
  EXPECT_EQ(f.file, ".env");
}

TEST(Parse, BooleanSpellings) {
  struct Case {
    std::string arg;
    bool want;
  };
  const Case cases[] = {{"--json", true},        {"--json=true", true},   {"--json=1", true},
                        {"--json=t", true},      {"--json=T", true},      {"--json=TRUE", true},
                        {"--json=True", true},   {"--json=false", false}, {"--json=0", false},
                        {"--json=f", false},     {"--json=F", false},     {"--json=FALSE", false},
                        {"--json=False", false}, {"-json=false", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arg);
    StringOutput errOut;
    PushFlags f(errOut);
    // json starts opposite to the wanted value, so a spelling that had no effect would fail. The
    // leading bare "--json" sets true, and the case's equals form then decides the final value.
    f.json = !c.want;
    Result<Args> got = Parse(f.set, {"--json", c.arg, "pos"}, kBools);
    ASSERT_TRUE(got.Ok()) << got.Err().Message();
    EXPECT_EQ(f.json, c.want);
    EXPECT_THAT(*got, ElementsAre("pos"));
  }
}

// Each --only value is split on commas and each piece is trimmed. Empty pieces are dropped,
// including one that holds only a no-break space. String() joins the kept values back with commas.
TEST(Parse, StringsCollectEveryPiece) {
  StringOutput errOut;
  PushFlags f(errOut);
  Result<Args> got = Parse(
      f.set, {"--only", "A,B", "--only", " C ", "--only", ",", "--only=,D,,\xc2\xa0"}, kBools);
  ASSERT_TRUE(got.Ok()) << got.Err().Message();
  EXPECT_THAT(f.only.Values, ElementsAre("A", "B", "C", "D"));
  EXPECT_EQ(f.only.String(), "A,B,C,D");
  EXPECT_TRUE(f.set.Changed("only"));
}

// The cases show that an unknown flag is reported with a single dash, and that 3000000000 is out
// of range for the int flag. An undecodable byte is quoted as an escape in the message. Only a
// value-taking flag at the very end fails before any usage is printed.
TEST(Parse, Failures) {
  struct Case {
    Args args;
    std::string error;
    bool usage;  // whether the usage listing follows the message on the error stream
  };
  const Case cases[] = {
      {{"--env"}, "flag --env requires a value", false},
      {{"-5", "x"}, "flag provided but not defined: -5", true},
      {{"--nope", "x"}, "flag provided but not defined: -nope", true},
      {{"p", "--json=maybe"}, "invalid boolean value \"maybe\" for -json: parse error", true},
      {{"--json="}, "invalid boolean value \"\" for -json: parse error", true},
      {{"--limit", "ten"}, "invalid value \"ten\" for flag -limit: parse error", true},
      {{"--limit=3000000000"},
       "invalid value \"3000000000\" for flag -limit: value out of range",
       true},
      {{"--limit=1__0"}, "invalid value \"1__0\" for flag -limit: parse error", true},
      {{"--limit=\xff"}, "invalid value \"\\xff\" for flag -limit: parse error", true},
      {{"--since=9223372036854775808"},
       "invalid value \"9223372036854775808\" for flag -since: value out of range",
       true},
      {{"---env", "x"}, "bad flag syntax: ---env", true},
      {{"-=x"}, "bad flag syntax: -=x", true},
      {{"--=x"}, "bad flag syntax: --=x", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    StringOutput errOut;
    PushFlags f(errOut);
    Result<Args> got = Parse(f.set, c.args, kBools);
    ASSERT_FALSE(got.Ok());
    EXPECT_EQ(got.Err().Message(), c.error);
    EXPECT_EQ(got.Err().Kind(), ErrorKind::Plain);
    if (c.usage) {
      // The message comes first, then the usage header naming the flag set.
      EXPECT_THAT(errOut.str(), StartsWith(c.error + "\nUsage of env push:\n"));
    } else {
      EXPECT_EQ(errOut.str(), "");
    }
  }
}

// When no flag named h or help is declared, -h, --help and -help in any position, even "--help=1",
// give a HelpRequested error. The usage listing then goes to the error stream in name order, so
// -assume-yes comes first.
TEST(Parse, HelpRequest) {
  const Args helps[] = {{"-h"}, {"--help"}, {"-help"}, {"staging", "--h"}, {"--help=1"}};
  for (const Args& args : helps) {
    SCOPED_TRACE(testing::PrintToString(args));
    StringOutput errOut;
    PushFlags f(errOut);
    Result<Args> got = Parse(f.set, args, kBools);
    ASSERT_FALSE(got.Ok());
    EXPECT_TRUE(got.Err().Is(ErrorKind::HelpRequested));
    EXPECT_EQ(got.Err().Message(), "flag: help requested");
    EXPECT_THAT(errOut.str(), StartsWith("Usage of env push:\n  -assume-yes\n"));
  }
}

// Once h is declared as a boolean flag, -h only sets it: no HelpRequested error and no usage
// output.
TEST(Parse, DeclaredHelpIsAnOrdinaryFlag) {
  StringOutput errOut;
  FlagSet set("x", errOut);
  bool help = false;
  set.Bool(&help, "h", false, "Show help");
  Result<Args> got = Parse(set, {"-h"}, {"h"});
  ASSERT_TRUE(got.Ok()) << got.Err().Message();
  EXPECT_TRUE(help);
  EXPECT_EQ(errOut.str(), "");
}

// Shows the listing rules. Flags are sorted by name. A one-character boolean keeps its description
// on the same line after a tab, and other flags put it on the next line. Non-boolean flags show a
// value word: string, int, value or the backquoted name. A default appears only when it is not
// false, empty or 0, and a string default is quoted with its inner quotes escaped. -only shows no
// default even though its Values were set before printing.
TEST(FlagSet, UsageListing) {
  StringOutput errOut;
  PushFlags f(errOut);
  bool v = false;
  f.set.Bool(&v, "v", true, "Verbose");
  f.only.Values = {"K"};
  std::string name;
  f.set.String(&name, "name", "a \"b\"", "Device name");
  f.set.PrintUsage();
  EXPECT_EQ(errOut.str(),
            "Usage of env push:\n"
            "  -assume-yes\n"
            "    \tDo not ask for confirmation\n"
            "  -env string\n"
            "    \tEnvironment name\n"
            "  -file env-file\n"
            "    \tPath to the env-file (default \".env\")\n"
            "  -json\n"
            "    \tPrint JSON\n"
            "  -limit int\n"
            "    \tMaximum number of entries (default 20)\n"
            "  -name string\n"
            "    \tDevice name (default \"a \\\"b\\\"\")\n"
            "  -only value\n"
            "    \tOnly these keys\n"
            "    \tmay be repeated\n"
            "  -since int\n"
            "    \tStart time\n"
            "  -v\tVerbose (default true)\n"
            "  -y\tShorthand for --assume-yes\n");
}

TEST(FlagSet, LeftoverAfterAnUnlistedBoolean) {
  // A command that forgot a boolean in its set: the flag set stops at the swallowed argument,
  // which comes back first.
  StringOutput errOut;
  PushFlags f(errOut);
  // With an empty BoolNames list, "--json" is treated as taking "staging" as its value. The flag
  // set then sets json and stops at "staging", so it comes back before "other".
  Result<Args> got = Parse(f.set, {"--json", "staging", "other"}, {});
  ASSERT_TRUE(got.Ok()) << got.Err().Message();
  EXPECT_TRUE(f.json);
  EXPECT_THAT(*got, ElementsAre("staging", "other"));
}

// FlagSet::Parse on its own stops at the first non-flag and returns an Error that is false on
// success. The --env after "a" is never applied. A lone "-" counts as a positional, and a leading
// "--" is consumed and not kept. Each call replaces the Leftover of the previous one.
TEST(FlagSet, ParseStopsAtTheFirstPositional) {
  StringOutput errOut;
  PushFlags f(errOut);
  EXPECT_FALSE(f.set.Parse({"--json", "a", "--env", "b"}));
  EXPECT_THAT(f.set.Leftover(), ElementsAre("a", "--env", "b"));
  EXPECT_EQ(f.env, "");
  EXPECT_FALSE(f.set.Parse({"-", "x"}));
  EXPECT_THAT(f.set.Leftover(), ElementsAre("-", "x"));
  EXPECT_FALSE(f.set.Parse({"--", "--json"}));
  EXPECT_THAT(f.set.Leftover(), ElementsAre("--json"));
  EXPECT_FALSE(f.set.Parse({}));
  EXPECT_THAT(f.set.Leftover(), IsEmpty());
}

// A leading 0 means octal, so "08" fails. Underscores are allowed between digits and right after a
// base prefix, but not at either end. A sign is allowed; spaces and fractions are not. A digit run
// too long for 64 bits reports out of range even with a trailing "x".
TEST(Parse, IntegerForms) {
  struct Case {
    std::string text;
    long long want;
    std::string error;
  };
  const Case cases[] = {
      {"0", 0, ""},
      {"+7", 7, ""},
      {"-7", -7, ""},
      {"010", 8, ""},
      {"0o17", 15, ""},
      {"0b101", 5, ""},
      {"0X1f", 31, ""},
      {"1_000", 1000, ""},
      {"0x_1F", 31, ""},
      {"-0", 0, ""},
      {"", 0, "parse error"},
      {"+", 0, "parse error"},
      {"0x", 0, "parse error"},
      {"08", 0, "parse error"},
      {"_1", 0, "parse error"},
      {"1_", 0, "parse error"},
      {" 1", 0, "parse error"},
      {"1.5", 0, "parse error"},
      {"9223372036854775807", 9223372036854775807LL, ""},
      {"99999999999999999999x", 0, "value out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    StringOutput errOut;
    PushFlags f(errOut);
    // Calls FlagSet::Parse directly, so no splitting step is involved. The returned Error converts
    // to false on success.
    Error err = f.set.Parse({"--since", c.text});
    if (!c.error.empty()) {
      EXPECT_THAT(err.Message(), HasSubstr(": " + c.error));
      continue;
    }
    EXPECT_FALSE(err) << err.Message();
    EXPECT_EQ(f.since, c.want);
  }
}

TEST(Parse, MegabyteArguments) {
  const std::string big(1 << 20, 'q');
  StringOutput errOut;
  PushFlags f(errOut);
  // Megabyte-long positionals, values and comma-separated pieces pass through whole; the two
  // --only pieces give exactly two values. The same set is then reused to show that a
  // megabyte-long undefined flag name is refused.
  Result<Args> got = Parse(f.set, {big, "--env", big, "--only", big + "," + big}, kBools);
  ASSERT_TRUE(got.Ok());
  EXPECT_EQ(f.env, big);
  EXPECT_EQ(f.only.Values.size(), 2u);
  Result<Args> bad = Parse(f.set, {"--" + big}, kBools);
  ASSERT_FALSE(bad.Ok());
}

}  // namespace
}  // namespace quillsafe::cli
