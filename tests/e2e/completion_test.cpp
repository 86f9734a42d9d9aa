// The completion scripts run in the shells they are for, in a scratch project: each shell is
// asked for the completions of a command line, as a user's TAB would ask. A missing shell
// fails the test with what to install.
#include <unistd.h>

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/child.h"
#include "testing/files.h"
#include "testing/project.h"

namespace quillsafe {
namespace {

using testing::ElementsAreArray;
using testing::HasSubstr;
using testutil::BinaryPath;
using testutil::ChildResult;
using testutil::RunChild;

struct CompletionCase {
  std::vector<std::string> words;  // after the program name; the last is under the cursor
  std::vector<std::string> expected;
};

const CompletionCase kCases[] = {
    {{"env", "pull", "--env", ""}, {"local", "staging"}},
    {{"env", "pull", "--env", "st"}, {"staging"}},
    {{"env", "p"}, {"push", "pull"}},
    {{"env", "pull", "--e"}, {"--env"}},
    {{"completion", ""}, {"bash", "zsh", "fish"}},
    {{"device", "ma"}, {"matrix"}},
    {{"se"}, {"setup"}},
};

// shellWord single-quotes a word for any of the three shells.
std::string shellWord(const std::string& word) {
  std::string out = "'";
  for (const char c : word) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  return out + "'";
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::string line;
  for (const char c : text) {
    if (c != '\n') {
      line.push_back(c);
      continue;
    }
    if (!line.empty()) out.push_back(line.substr(0, line.find('\t')));
    line.clear();
  }
  return out;
}

class CompletionTest : public testutil::ProjectTest {
 protected:
  CompletionTest() : ProjectTest({.environments = "local,staging"}) {}

  // scriptFor writes the shell's script into the scratch directory.
  std::string scriptFor(const std::string& shell) {
    ChildResult printed = Run({"completion", shell});
    EXPECT_EQ(printed.status, 0) << printed.err;
    const std::string path = dir_.Join("completion." + shell);
    testutil::WriteText(path, printed.out);
    return path;
  }

  // runShell runs program (an absolute path) with a script; a missing shell is a failure.
  ChildResult runShell(const std::string& program, const std::vector<std::string>& argv) {
    if (::access(program.c_str(), X_OK) != 0) {
      ADD_FAILURE() << program << " is missing: run scripts/install-deps.sh to install it";
      return {};
    }
    testutil::ChildOptions options = options_;
    const std::string binary = BinaryPath();
    options.env.emplace_back("PATH", binary.substr(0, binary.rfind('/')) + ":/usr/bin:/bin");
    return RunChild(program, argv, options);
  }
};

TEST_F(CompletionTest, BashAsksTheEngine) {
  const std::string script = scriptFor("bash");
  for (const CompletionCase& c : kCases) {
    std::string words = shellWord(BinaryPath());
    for (const std::string& w : c.words)
      words += " " + shellWord(w);
    const ChildResult r = runShell(
        "/usr/bin/bash",
        {"bash", "--norc", "-c",
         "source " + shellWord(script) + " && COMP_WORDS=(" + words +
             ") && COMP_CWORD=" + std::to_string(c.words.size()) +
             " && _quillsafe && printf '%s\\n' \"${COMPREPLY[@]}\" && complete -p quillsafe"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> got = lines(r.out);
    ASSERT_FALSE(got.empty());
    EXPECT_THAT(got.back(), HasSubstr("-F _quillsafe quillsafe"));
    got.pop_back();
    EXPECT_THAT(got, ElementsAreArray(c.expected)) << c.words.front();
  }
}

// bash breaks words at "=": the value after "--env=" still completes.
TEST_F(CompletionTest, BashValueAfterEquals) {
  const std::string script = scriptFor("bash");
  for (const auto& [words, cword] : {std::pair<std::string, int>{"env pull --env = st", 5},
                                     std::pair<std::string, int>{"env pull --env =", 4}}) {
    const ChildResult r =
        runShell("/usr/bin/bash",
                 {"bash", "--norc", "-c",
                  "source " + shellWord(script) + " && COMP_WORDS=(" + shellWord(BinaryPath()) +
                      " " + words + ") && COMP_CWORD=" + std::to_string(cword) +
                      " && _quillsafe && printf '%s\\n' \"${COMPREPLY[@]}\""});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, cword == 5 ? "staging\n" : "local\nstaging\n") << words;
  }
}

TEST_F(CompletionTest, ZshAsksTheEngine) {
  const std::string script = scriptFor("zsh");
  for (const CompletionCase& c : kCases) {
    std::string words = shellWord(BinaryPath());
    for (const std::string& w : c.words)
      words += " " + shellWord(w);
    // _describe and _files come from the completion system; these stand-ins print what the
    // script hands them, one "word:description" per line.
    const ChildResult r = runShell(
        "/usr/bin/zsh",
        {"zsh", "-f", "-c",
         "_describe() { print -rl -- \"${(@P)${argv[-1]}}\"; }; _files() { print -r -- FILES; }; "
         "source " +
             shellWord(script) + " && words=(" + words +
             ") && CURRENT=" + std::to_string(c.words.size() + 1) + " && _quillsafe"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> got;
    for (const std::string& line : lines(r.out))
      got.push_back(line.substr(0, line.find(':')));
    EXPECT_THAT(got, ElementsAreArray(c.expected)) << c.words.front();
  }
}

TEST_F(CompletionTest, FishAsksTheEngine) {
  const std::string script = scriptFor("fish");
  for (const CompletionCase& c : kCases) {
    std::string line = "quillsafe";
    for (const std::string& w : c.words)
      line += " " + w;
    const ChildResult r = runShell(
        "/usr/bin/fish", {"fish", "--no-config", "-c",
                          "source " + shellWord(script) + "; complete -C " + shellWord(line)});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> got = lines(r.out);
    // fish sorts what it offers.
    EXPECT_THAT(got, testing::UnorderedElementsAreArray(c.expected)) << line;
  }
}

// Environment names come from the manifest alone: no identity store is opened, so a missing
// one changes nothing and is not created.
TEST_F(CompletionTest, EnvironmentsWithoutTheIdentityStore) {
  testutil::ChildOptions options = options_;
  const std::string absent = dir_.Join("no-identities");
  options.env.emplace_back("QUILLSAFE_KEYSTORE", absent);
  const ChildResult r = testutil::RunQuillsafe({"__complete", "env", "pull", "--env", ""}, options);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "local\tlocal\nstaging\tstaging\n");
  EXPECT_FALSE(testutil::Exists(absent));
}

// Without a project there is nothing to offer for an environment, and the shells fall back to
// file names; an unknown shell is refused.
TEST_F(CompletionTest, OutsideAProjectAndUnknownShell) {
  testutil::ChildOptions outside = options_;
  outside.cwd = dir_.Path();
  ChildResult r = testutil::RunQuillsafe({"__complete", "env", "pull", "--env", ""}, outside);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  r = Run({"completion", "tcsh"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: unknown shell \"tcsh\"; pass bash, zsh or fish\n");
  r = Run({"completion"});
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.out, HasSubstr("Usage: quillsafe completion <bash|zsh|fish>"));
}

}  // namespace
}  // namespace quillsafe
