/*
 * Tests splitFlags, which separates flag arguments from positionals ahead of the flag set. A name
 * listed in BoolNames takes no value. Any other flag token takes the next argument as its value
 * unless it carries one after "=", and fails if no argument follows. A "--" in a positional
 * position ends the flags and is dropped, and any later "--" is kept. Whether a flag name is valid
 * is left to the flag set.
 */
#include "cli/internal/split.h"

#include <string>

#include <gtest/gtest.h>

namespace quillsafe::cli {
namespace {

// A notable case is "-5", which is treated as a flag needing a value. "--env --" takes "--" as the
// value. "-h" and "--help" take no value here even though they are not listed. A lone "---" still
// needs a value.
TEST(SplitFlags, Table) {
  struct Case {
    Args in;
    Args flags;
    Args positional;
    std::string error;
  };
  const Case cases[] = {
      {{}, {}, {}, ""},
      {{"staging", "--file", "x"}, {"--file", "x"}, {"staging"}, ""},
      {{"--file", "x", "staging"}, {"--file", "x"}, {"staging"}, ""},
      {{"a", "--file=x", "b"}, {"--file=x"}, {"a", "b"}, ""},
      {{"-5"}, {}, {}, "flag -5 requires a value"},
      {{"-5", "x"}, {"-5", "x"}, {}, ""},  // a flag named 5; the flag set refuses it
      {{"--", "-5"}, {}, {"-5"}, ""},
      {{"--n", "-5"}, {"--n", "-5"}, {}, ""},
      {{"-"}, {}, {"-"}, ""},
      {{""}, {}, {""}, ""},
      {{"a", "--", "--json", "--", "-x"}, {}, {"a", "--json", "--", "-x"}, ""},
      {{"--json", "staging"}, {"--json"}, {"staging"}, ""},
      {{"-json", "staging"}, {"-json"}, {"staging"}, ""},
      {{"--json=false", "staging"}, {"--json=false"}, {"staging"}, ""},
      {{"--reason", "-x"}, {"--reason", "-x"}, {}, ""},
      {{"--env", "--"}, {"--env", "--"}, {}, ""},
      {{"--env", "--", "x"}, {"--env", "--"}, {"x"}, ""},
      {{"--env"}, {}, {}, "flag --env requires a value"},
      {{"staging", "-env"}, {}, {}, "flag -env requires a value"},
      {{"--env=", "x"}, {"--env="}, {"x"}, ""},
      {{"-h", "x"}, {"-h"}, {"x"}, ""},
      {{"--help", "x"}, {"--help"}, {"x"}, ""},
      {{"---env", "x"}, {"---env", "x"}, {}, ""},  // the flag set then refuses the syntax
      {{"---"}, {}, {}, "flag --- requires a value"},
      {{"-y", "--file", "f", "p1", "--only", "A,B", "p2"},
       {"-y", "--file", "f", "--only", "A,B"},
       {"p1", "p2"},
       ""},
  };
  // Only json and y take no value in this table. Every other name, including ones the flag set
  // would refuse, takes the following argument.
  const BoolNames boolNames = {"json", "y"};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    Result<SplitArgs> got = splitFlags(c.in, boolNames);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.Ok());
      EXPECT_EQ(got.Err().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(got.Ok()) << got.Err().Message();
    EXPECT_EQ(got->Flags, c.flags);
    EXPECT_EQ(got->Positional, c.positional);
  }
}

TEST(SplitFlags, MegabyteArguments) {
  const std::string big(1 << 20, 'v');
  // The first token, a long flag, takes the megabyte positional as its value. The third token
  // carries its value after "=", so all three land in Flags.
  Result<SplitArgs> got = splitFlags({"--" + big, big, "-" + big + "=x"}, {});
  ASSERT_TRUE(got.Ok());
  EXPECT_EQ(got->Flags.size(), 3u);
}

}  // namespace
}  // namespace quillsafe::cli
