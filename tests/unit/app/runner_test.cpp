/*
 * Tests the command runner through Run on string streams, collecting exit status, stdout and
 * stderr for the root help, version words, unknown-command hints, alias groups and the mapping of
 * errors to exit statuses. A peer class reaches two non-public runner members: it hands runGroup a
 * fixed demo group of rows, hidden rows and hints, and it builds progress reporters. String
 * streams are not a terminal, so the runner is not interactive and progress writes nothing. Tests
 * that compare text set NO_COLOR through ScopedEnv so that colour codes stay out of the expected
 * output.
 */
#include "app/runner.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/version.h"
#include "base/streams.h"
#include "base/text.h"
#include "prompt/session.h"
#include "testing/temp_dir.h"

namespace quillsafe::app {

// Reaches the group runner, which only command groups call.
class RunnerTestPeer {
 public:
  // The demo group has two listed rows, one hidden row that still runs but is missing from the
  // help text, and a hint for a word that is not a command. Every row runs the status command, so
  // a test can tell that a row was dispatched from the error it returns.
  static Error RunGroup(Runner& runner, const Args& args) {
    static constexpr CommandRow kRows[] = {
        {"first", "Do the first thing", &Runner::runStatus},
        {"second-one", "Do the second thing", &Runner::runStatus},
    };
    static constexpr CommandRow kHidden[] = {{"2nd", "", &Runner::runStatus}};
    static constexpr CommandHint kHints[] = {{"third", "Run `quillsafe demo first` instead."}};
    return runner.runGroup({"demo", "Select a demo command", "Usage: quillsafe demo <command>",
                            kRows, kHidden, kHints},
                           args);
  }
  // Returns the runner's reporter for the given flag, so a test can call it and check Active.
  static ProgressReporter Progress(Runner& runner, bool enabled) {
    return runner.progress(enabled);
  }
};

namespace {

using testutil::ScopedEnv;

// The exit status and everything written to standard output and standard error during one run.
struct Outcome {
  int status;
  std::string out;
  std::string err;
};

// Runs the whole program on fresh string streams whose input is empty.
Outcome run(const Args& args) {
  StringInput in;
  StringOutput out;
  StringOutput err;
  int status = Run(args, in, out, err);
  return {status, out.str(), err.str()};
}

// String streams are not a terminal, so the runner counts as non-interactive, even when out and
// err are the same stream.
TEST(Runner, StringStreamsAreNotInteractive) {
  StringInput in;
  StringOutput out;
  Runner runner({"quillsafe"}, in, out, out);
  EXPECT_FALSE(runner.Interactive());
}

// Even with progress enabled, a reporter on non-terminal streams stays inactive, and calling it
// writes nothing to err.
TEST(Runner, ProgressStaysQuietWithoutATerminal) {
  StringInput in;
  StringOutput out;
  StringOutput err;
  Runner runner({"quillsafe"}, in, out, err);
  RunnerTestPeer::Progress(runner, true)("Scanning");
  EXPECT_FALSE(RunnerTestPeer::Progress(runner, true).Active());
  EXPECT_EQ(err.str(), "");
}

// The bare command prints the root help, which starts with the product name and the version. No
// arguments at all, help, -h, --help, and help followed by a group name all give exactly the same
// stdout with status 0. So "help env" shows the root help, not the env group's help.
TEST(Runner, NoCommandHelpWordsGiveTheRootHelp) {
  ScopedEnv noColor("NO_COLOR", "1");
  const Outcome bare = run({"quillsafe"});
  EXPECT_EQ(bare.status, 0);
  EXPECT_THAT(bare.out, testing::StartsWith("Quillsafe " + currentVersion() + "\n\n"));
  EXPECT_EQ(bare.err, "");
  const std::vector<Args> cases = {{},
                                   {"quillsafe", "help"},
                                   {"quillsafe", "-h"},
                                   {"quillsafe", "--help"},
                                   {"quillsafe", "help", "env"}};
  for (const Args& args : cases) {
    SCOPED_TRACE(testing::PrintToString(args));
    const Outcome got = run(args);
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.out, bare.out);
    EXPECT_EQ(got.err, "");
  }
}

// Each version word prints only the version and a newline.
TEST(Runner, VersionWords) {
  for (const char* word : {"version", "-v", "--version"}) {
    SCOPED_TRACE(word);
    const Outcome got = run({"quillsafe", word});
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.out, currentVersion() + "\n");
    EXPECT_EQ(got.err, "");
  }
}

// An unknown command fails with status 1, prints nothing on stdout and writes one error line on
// stderr; the arguments after it are ignored. Tailored hints match the word exactly, so HELP and
// Login get the generic hint. The quoted word has quotes, newlines and bytes such as 0xff escaped,
// so "\xff" prints as four characters. A flag such as --json in the command position is also just
// an unknown command.
TEST(Runner, UnknownCommandsCarryTheirHint) {
  ScopedEnv noColor("NO_COLOR", "1");
  const std::string other = ". Run `quillsafe --help` for available commands\n";
  struct Case {
    std::string word;
    std::string err;
  };
  const Case cases[] = {
      {"project",
       "Error: unknown command \"project\". Run `quillsafe status` to inspect the current "
       "project or `quillsafe setup` to initialize one.\n"},
      {"copy",
       "Error: unknown command \"copy\". Run `quillsafe env duplicate <source> <target>` to copy "
       "an environment.\n"},
      {"login",
       "Error: unknown command \"login\". Quillsafe is local-first and does not use login; run "
       "`quillsafe setup` inside a project.\n"},
      {"logout",
       "Error: unknown command \"logout\". Quillsafe is local-first and does not use logout; run "
       "`quillsafe access leave` to remove this machine's local access.\n"},
      {"HELP", "Error: unknown command \"HELP\"" + other},
      {"Login", "Error: unknown command \"Login\"" + other},
      {"", "Error: unknown command \"\"" + other},
      {"\xff", "Error: unknown command \"\\xff\"" + other},
      {"a\"b\n", "Error: unknown command \"a\\\"b\\n\"" + other},
      {"--json", "Error: unknown command \"--json\"" + other},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    const Outcome got = run({"quillsafe", c.word, "ignored"});
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, c.err);
  }
}

// Each pair of spellings must give the same status and stderr for a bare group, for list and for
// --help. Stdout may differ only where the help text repeats the typed word, so the alias's output
// is rewritten before the comparison. The trailing space in the pattern limits the rewrite to
// command lines such as "quillsafe device list".
TEST(Runner, AliasesRunTheSameGroup) {
  ScopedEnv noColor("NO_COLOR", "1");
  const std::pair<std::string, std::string> pairs[] = {
      {"env", "environment"}, {"var", "variable"}, {"agent", "agents"}, {"access", "device"}};
  for (const auto& [word, alias] : pairs) {
    for (const Args& rest : {Args{}, Args{"list"}, Args{"--help"}}) {
      SCOPED_TRACE(alias + " " + testing::PrintToString(rest));
      Args a = {"quillsafe", word};
      Args b = {"quillsafe", alias};
      a.insert(a.end(), rest.begin(), rest.end());
      b.insert(b.end(), rest.begin(), rest.end());
      const Outcome x = run(a);
      const Outcome y = run(b);
      EXPECT_EQ(x.status, y.status);
      // The access group's help names the group by the word typed.
      EXPECT_EQ(x.out, ReplaceAll(y.out, "quillsafe " + alias + " ", "quillsafe " + word + " "));
      EXPECT_EQ(x.err, y.err);
    }
  }
}

// With --help, each top-level word and alias must reach its group. Only the absence of the
// unknown-command error is checked, because groups differ in their output and status.
TEST(Runner, EveryCommandWordIsKnown) {
  for (const char* word :
       {"setup", "status", "adopt", "env", "environment", "var", "variable", "validate", "schema",
        "review", "scan", "deploy", "example", "hygiene", "agent", "agents", "access", "device"}) {
    SCOPED_TRACE(word);
    const Outcome got = run({"quillsafe", word, "--help"});
    EXPECT_THAT(got.err, testing::Not(testing::HasSubstr("unknown command")));
  }
}

// Each name is padded to the longest plain name and followed by two spaces: here the width is 6,
// so "ab" is followed by 4 + 2 = 6 spaces. With colour on, the escape codes wrap the name but do
// not count toward the width, so the columns line up exactly as in the plain form.
TEST(PrintCommandDescriptions, PadsOnThePlainName) {
  const CommandRow rows[] = {{"ab", "First", nullptr}, {"abcdef", "Second", nullptr}};
  {
    ScopedEnv noColor("NO_COLOR", "1");
    StringOutput out;
    printCommandDescriptions(out, rows);
    EXPECT_EQ(out.str(), "  ab      First\n  abcdef  Second\n");
  }
  {
    ScopedEnv color("NO_COLOR", std::nullopt);
    StringOutput out;
    printCommandDescriptions(out, rows);
    EXPECT_EQ(out.str(),
              "  \x1b[32mab\x1b[0m      First\n"
              "  \x1b[32mabcdef\x1b[0m  Second\n");
  }
}

// printRunError returns the exit status and writes any message. An interrupt or an end of input,
// wrapped or not, means the run was canceled: status 130 and a "Canceled." line. A help request
// exits 0 and prints nothing. A child exit passes its code through any number of wraps and prints
// nothing, but a code of 256 falls back to 1. Any other error gives status 1 and "Error:" followed
// by the wrapped messages joined by ": ", with only the prefix coloured.
TEST(PrintRunError, MapsErrorsToStatuses) {
  struct Case {
    std::string name;
    Error err;
    int status;
    std::string plain;
    std::string colored;
  };
  const Case cases[] = {
      {"interrupt", prompt::InterruptError(), 130, "Canceled.\n", "\x1b[33mCanceled.\x1b[0m\n"},
      {"wrapped end of input", Wrap(prompt::EndOfInputError(), "choose environment"), 130,
       "Canceled.\n", "\x1b[33mCanceled.\x1b[0m\n"},
      {"flag help", Error::New("flag: help requested", ErrorKind::HelpRequested), 0, "", ""},
      {"child exit", ChildExitError(3), 3, "", ""},
      {"wrapped child exit", Wrap(Wrap(ChildExitError(42), "run"), "env run"), 42, "", ""},
      {"child exit out of range", ChildExitError(256), 1, "", ""},
      {"plain", Errorf("no environments are configured"), 1,
       "Error: no environments are configured\n",
       "\x1b[31mError:\x1b[0m no environments are configured\n"},
      {"wrapped plain", Wrap(Errorf("inner"), "outer"), 1, "Error: outer: inner\n",
       "\x1b[31mError:\x1b[0m outer: inner\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case runs once with NO_COLOR set and once with it unset, so both the plain and the
    // coloured message are checked.
    for (bool color : {false, true}) {
      ScopedEnv env("NO_COLOR", color ? std::nullopt : std::optional<std::string>("1"));
      StringOutput err;
      EXPECT_EQ(printRunError(c.err, err), c.status);
      EXPECT_EQ(err.str(), color ? c.colored : c.plain);
    }
  }
}

// The group prints its help on stdout and returns no error when given no arguments, -h, --help, or
// help followed by anything. Listed rows and hidden rows are dispatched with the remaining
// arguments. An unknown word, including an empty one or one that differs only in case, returns an
// error that names the group, and a matching hint is appended to it. Stderr stays empty, because
// the group returns the error instead of printing it.
TEST(RunGroup, FollowsTheGroupConvention) {
  ScopedEnv noColor("NO_COLOR", "1");
  // The rows run the status command, which fails the same way wherever no project is above.
  testutil::TempDir outside;
  // The process moves into an empty temporary directory so that status finds no manifest above it.
  // The old directory is restored at the end, because the working directory is shared by every
  // test in the process.
  const std::filesystem::path previous = std::filesystem::current_path();
  std::filesystem::current_path(outside.Path());
  const std::string kNoProject = "no Quillsafe manifest found; run `quillsafe setup` first";
  const std::string help =
      "Usage: quillsafe demo <command>\n"
      "\n"
      "Commands:\n"
      "  first       Do the first thing\n"
      "  second-one  Do the second thing\n";
  struct Case {
    Args args;
    std::string out;
    std::string error;
  };
  const Case cases[] = {
      {{}, help, ""},
      {{"-h"}, help, ""},
      {{"help", "x"}, help, ""},
      {{"--help"}, help, ""},
      {{"first", "--json"}, "", kNoProject},
      {{"second-one"}, "", kNoProject},
      {{"2nd"}, "", kNoProject},
      {{"First"}, "", "unknown demo command \"First\""},
      {{""}, "", "unknown demo command \"\""},
      {{"third"}, "", "unknown demo command \"third\". Run `quillsafe demo first` instead."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    StringInput in;
    StringOutput out;
    StringOutput err;
    Runner runner({"quillsafe", "demo"}, in, out, err);
    Error got = RunnerTestPeer::RunGroup(runner, c.args);
    EXPECT_EQ(got.Message(), c.error);
    EXPECT_EQ(out.str(), c.out);
    EXPECT_EQ(err.str(), "");
  }
  std::filesystem::current_path(previous);
}

}  // namespace
}  // namespace quillsafe::app
