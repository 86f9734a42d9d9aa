#include "app/completion.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/streams.h"

namespace quillsafe::app {
namespace {

using testing::ElementsAreArray;
using testing::HasSubstr;
using testing::Not;

std::vector<std::string> words(const std::vector<Candidate>& candidates) {
  std::vector<std::string> out;
  for (const Candidate& c : candidates)
    out.push_back(c.Word);
  return out;
}

// Outside a project: commands and flags come from the help alone.
TEST(CompleteWords, Table) {
  struct Case {
    cli::Args in;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {{"env", "pu"}, {"push", "pull"}},
      {{"env", "pull", "--env", "local", "--dr"}, {"--dry-run"}},
      {{"access", "share", "--r"}, {"--role"}},
      {{"env", "push", "-y", "--as"}, {"--assume-yes"}},
      {{"env", "push", "--y"}, {}},  // a one-letter flag is offered with one dash
      {{"env", "push", "-"},
       {"--assume-yes", "--env", "--file", "--json", "--reason", "--sync", "-y"}},
      {{"schema", "rule", "a"}, {"add"}},
      {{"env", "pull", "--file", ""}, {}},  // a path: the shell completes files
      {{"env", "pull", "--file=x"}, {}},
      {{"env", "pull", "--env", ""}, {}},  // no project here
      {{"env", "run", "--", ""}, {}},      // a child command's own words
      {{"completion", "z"}, {"zsh"}},
      {{"deploy", "laravel-f"}, {"laravel-forge"}},
      {{"deploy", "local", "--me"}, {"--merge"}},    // a target leads to its flags
      {{"deploy", "staging", "--me"}, {"--merge"}},  // an argument: the flags of deploy itself
      {{"zzz"}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(words(CompleteWords(c.in)), ElementsAreArray(c.expected)) << c.in.back();
  }
}

TEST(CompleteWords, DescriptionsComeFromTheHelp) {
  const std::vector<Candidate> got = CompleteWords({"env", "pull", "--env"});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Description, "Environment name");
  const std::vector<Candidate> root = CompleteWords({""});
  ASSERT_FALSE(root.empty());
  EXPECT_EQ(root[0].Word, "setup");
  EXPECT_EQ(root[0].Description, "Initialize .quillsafe for this project");
}

TEST(CompletionScript, Shells) {
  EXPECT_THAT(std::string(CompletionScript("bash")),
              HasSubstr("complete -o default -F _quillsafe quillsafe"));
  EXPECT_THAT(std::string(CompletionScript("zsh")), HasSubstr("#compdef quillsafe"));
  EXPECT_THAT(std::string(CompletionScript("fish")), HasSubstr("complete -c quillsafe"));
  EXPECT_TRUE(CompletionScript("tcsh").empty());
}

// The manual lists every command of every listing, nested groups included, with its flags.
TEST(WriteManualPage, EveryCommandAndFlag) {
  StringOutput out;
  WriteManualPage(out, "1.2.3");
  const std::string page = out.str();
  EXPECT_THAT(page, HasSubstr(".TH QUILLSAFE 1 \"\" \"quillsafe 1.2.3\""));
  for (const char* section :
       {".SS \"quillsafe setup\"", ".SS \"quillsafe env pull\"",
        ".SS \"quillsafe schema file save\"", ".SS \"quillsafe schema rule add\"",
        ".SS \"quillsafe access matrix\"", ".SS \"quillsafe completion\"",
        "\\fB\\-\\-env\\fR \\fIENV\\fR", "\\fB\\-y\\fR"}) {
    EXPECT_THAT(page, HasSubstr(section));
  }
  // Nothing of a failed help, no colour codes.
  EXPECT_THAT(page, Not(HasSubstr("Error:")));
  EXPECT_THAT(page, Not(HasSubstr("# Quillsafe")));  // agent instructions print, not help
  EXPECT_THAT(page, Not(HasSubstr("\x1b[")));
}

}  // namespace
}  // namespace quillsafe::app
