/*
 * Tests ReadHelpText, which reads printed help back into a HelpText with Usage lines, About text,
 * Commands, Choices and Flags. The first test feeds it the usage listing a FlagSet prints, so the
 * two formats are checked against each other. The other tests use hand-written group and root help
 * with colour escapes, several headings and continuation lines. flagNames flattens each flag to
 * "name|value|description" so whole lists compare in one expectation.
 */
#include "cli/help_text.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/streams.h"
#include "cli/flags.h"

namespace quillsafe::cli {
namespace {

// One string per flag, in HelpText order. An empty value name shows as nothing between the bars,
// as for boolean flags.
std::vector<std::string> flagNames(const HelpText& help) {
  std::vector<std::string> out;
  for (const HelpFlag& flag : help.Flags)
    out.push_back(flag.Name + "|" + flag.Value + "|" + flag.Description);
  return out;
}

// The flag-set usage reads back into the flags that were declared, whatever their type.
TEST(ReadHelpText, FlagSetUsageRoundTrip) {
  StringOutput errOut;
  FlagSet flags("env pull", errOut);
  bool json = false;
  bool yes = false;
  std::string env;
  std::string file;
  int count = 0;
  Strings only;
  flags.String(&env, "env", "", "Environment name");
  // The backquoted PATH becomes the value name. When the listing is read back, the line break in
  // the description becomes a single space.
  flags.String(&file, "file", ".env", "Output `PATH`,\nrelative to the root");
  flags.Bool(&json, "json", false, "Print as JSON");
  flags.Bool(&yes, "y", false, "Skip questions");
  flags.Int(&count, "count", 3, "How many");
  flags.Var(&only, "only", "Only these keys");
  flags.PrintUsage();

  // The flags come back in the listing's sorted order, with the printed default kept at the end of
  // the description and an empty value name for booleans.
  const HelpText help = ReadHelpText(errOut.str());
  EXPECT_EQ(flagNames(help), (std::vector<std::string>{
                                 "count|int|How many (default 3)",
                                 "env|string|Environment name",
                                 "file|PATH|Output PATH, relative to the root (default \".env\")",
                                 "json||Print as JSON",
                                 "only|value|Only these keys",
                                 "y||Skip questions",
                             }));
  EXPECT_TRUE(help.Commands.empty());
}

// The colour escapes are stripped from headings and names. Rows under "Commands:" and under
// "Advanced views:" become commands, giving three in order, while rows under "Targets:" become
// Choices. Option rows lose their dashes and angle brackets. An indented line with no name
// continues the previous description, and a later row repeating a name is dropped.
TEST(ReadHelpText, GroupHelpWithColourAndOptions) {
  const std::string text =
      "Usage: quillsafe review [paths...] [options]\n"
      "       quillsafe review suppress [options]\n"
      "\n"
      "Review encrypted state.\n"
      "\n"
      "\x1b[33mCommands:\x1b[0m\n"
      "  \x1b[32mrun\x1b[0m       Run the review\n"
      "  \x1b[32msuppress\x1b[0m  Suppress a finding\n"
      "\n"
      "Targets:\n"
      "  local  Write a local file\n"
      "\n"
      "Advanced views:\n"
      "  matrix  Show roles\n"
      "\n"
      "Options:\n"
      "  --base <REF>        Base git ref\n"
      "  --staged            Review staged changes\n"
      "  --install-hook      Write a hook\n"
      "                      and refuse commits\n"
      "  --staged            A second row of a name is ignored\n";
  const HelpText help = ReadHelpText(text);
  EXPECT_EQ(help.Usage, (std::vector<std::string>{"quillsafe review [paths...] [options]",
                                                  "quillsafe review suppress [options]"}));
  EXPECT_EQ(help.About, std::vector<std::string>{"Review encrypted state."});
  ASSERT_EQ(help.Commands.size(), 3u);
  EXPECT_EQ(help.Commands[0].Name, "run");
  EXPECT_EQ(help.Commands[0].Description, "Run the review");
  EXPECT_EQ(help.Commands[1].Name, "suppress");
  EXPECT_EQ(help.Commands[2].Name, "matrix");
  ASSERT_EQ(help.Choices.size(), 1u);
  EXPECT_EQ(help.Choices[0].Name, "local");
  EXPECT_EQ(flagNames(help),
            (std::vector<std::string>{"base|REF|Base git ref", "staged||Review staged changes",
                                      "install-hook||Write a hook and refuse commits"}));
}

// The indented lines under "Usage:" become usage entries, not commands, and the banner before them
// is in neither list. The alignment padding between a command name and its description is removed.
TEST(ReadHelpText, RootUsageLinesAreNotCommands) {
  const HelpText help = ReadHelpText(
      "Quillsafe 1.0\n\nUsage:\n  quillsafe setup [options]\n  quillsafe env <command>\n\n"
      "Core commands:\n  setup  Initialize\n  env    Manage\n");
  EXPECT_EQ(help.Usage,
            (std::vector<std::string>{"quillsafe setup [options]", "quillsafe env <command>"}));
  ASSERT_EQ(help.Commands.size(), 2u);
  EXPECT_EQ(help.Commands[1].Name, "env");
  EXPECT_EQ(help.Commands[1].Description, "Manage");
}

// Empty input, and text with no heading ReadHelpText knows, produce empty lists.
TEST(ReadHelpText, EmptyAndUnknownText) {
  EXPECT_TRUE(ReadHelpText("").Flags.empty());
  const HelpText help = ReadHelpText("Error: something\n  indented without a heading\n");
  EXPECT_TRUE(help.Commands.empty());
  EXPECT_TRUE(help.Flags.empty());
}

}  // namespace
}  // namespace quillsafe::cli
