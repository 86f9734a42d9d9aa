// The built binary as a child process: root help, version, dispatch, exit statuses, streams
// and colour, with every kind of argument vector.
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/child.h"
#include "testing/temp_dir.h"

namespace quillsafe {
namespace {

using testing::HasSubstr;
using testing::StartsWith;
using testutil::ChildOptions;
using testutil::ChildResult;
using testutil::EnvChanges;
using testutil::RunQuillsafe;
using testutil::TempDir;

// Exact plain root help; its version line must agree with the bare version that the Version test
// expects.
const char kRootHelp[] =
    "Quillsafe 3.1.1\n"
    "\n"
    "Manage server-less encrypted environment secrets with local storage and git.\n"
    "\n"
    "Usage:\n"
    "  quillsafe setup [options]\n"
    "  quillsafe status [--json]\n"
    "  quillsafe adopt [options]\n"
    "  quillsafe env <command> [options]\n"
    "  quillsafe var <command> [options]\n"
    "  quillsafe validate [options]\n"
    "  quillsafe schema <command> [options]\n"
    "  quillsafe review [paths...] [options]\n"
    "  quillsafe deploy [environment] [options]\n"
    "  quillsafe example <command> [options]\n"
    "  quillsafe hygiene [command] [options]\n"
    "  quillsafe agent <command> [options]\n"
    "  quillsafe access <command> [options]\n"
    "\n"
    "Core commands:\n"
    "  setup     Initialize .quillsafe for this project\n"
    "  status    Show local project status\n"
    "  adopt     Generate an AI adoption prompt\n"
    "  env       Manage environments and encrypted values\n"
    "  var       Manage individual variables\n"
    "  validate  Check values against schema rules\n"
    "  schema    Manage validation schema files and rules\n"
    "  review    Review ENV state and hard-coded secrets\n"
    "  deploy    Write decrypted values for deploy scripts\n"
    "  example   Generate .env.example from encrypted state and code\n"
    "  hygiene   Report stale, unused, and rotation-due secrets\n"
    "  agent     Print agent guidance\n"
    "  access    Manage devices and access grants\n";

// The same help with colour: yellow headings, green command names.
std::string coloredRootHelp() {
  // Each line of the plain help is rewritten. The two headings are wrapped in yellow, and every
  // line after "Core commands:" has its command name wrapped in green.
  std::istringstream plain(kRootHelp);
  std::string out;
  bool listing = false;
  for (std::string line; std::getline(plain, line);) {
    if (line == "Usage:" || line == "Core commands:") {
      out += "\x1b[33m" + line + "\x1b[0m\n";
      // Listing turns on only at "Core commands:", so the lines under "Usage:" stay uncoloured.
      listing = line == "Core commands:";
      continue;
    }
    if (listing) {
      // The name runs from column 2 to the next space. For "  setup     Initialize..." end is 7,
      // so "setup" is coloured and the padding from column 7 onward is kept as is.
      std::size_t end = line.find(' ', 2);
      line = "  \x1b[32m" + line.substr(2, end - 2) + "\x1b[0m" + line.substr(end);
    }
    out += line + "\n";
  }
  return out;
}

class Binary : public testing::Test {
 protected:
  // Fails before any test body runs if the binary's path is empty.
  void SetUp() override { ASSERT_FALSE(testutil::BinaryPath().empty()) << "QS_BINARY is unset"; }

  // Every run happens in a scratch directory with its own home, colour off unless asked.
  ChildResult run(const std::vector<std::string>& args, EnvChanges env = {},
                  ChildOptions options = {}) {
    options.cwd = dir_.Path();
    // Home and keystore point into the scratch directory and the CI token is removed, so nothing
    // from the real user leaks in.
    options.env = {{"HOME", dir_.Path()},
                   {"QUILLSAFE_KEYSTORE", dir_.Join("identities")},
                   {"QUILLSAFE_CI_TOKEN", std::nullopt},
                   {"NO_COLOR", "1"}};
    // Caller changes go after the defaults; the colour tests rely on a later NO_COLOR entry taking
    // effect.
    options.env.insert(options.env.end(), env.begin(), env.end());
    ChildResult got = RunQuillsafe(args, options);
    // Each run must start, finish within the timeout and exit without a signal. Status and streams
    // are left to the test.
    EXPECT_TRUE(got.started) << got.err;
    EXPECT_FALSE(got.timedOut);
    EXPECT_EQ(got.signal, 0);
    return got;
  }

  TempDir dir_;
};

TEST_F(Binary, RootHelp) {
  // The empty vector covers running with no arguments at all.
  const std::vector<std::vector<std::string>> cases = {{"--help"}, {"-h"}, {"help"}, {}};
  for (const auto& args : cases) {
    SCOPED_TRACE(testing::PrintToString(args));
    ChildResult got = run(args);
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.out, kRootHelp);
    EXPECT_EQ(got.err, "");
  }
}

TEST_F(Binary, RootHelpInColour) {
  // An empty NO_COLOR leaves colour on.
  for (const std::optional<std::string>& noColor :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    // An empty optional unsets NO_COLOR; the other sets it to the empty string.
    SCOPED_TRACE(noColor ? "empty" : "unset");
    ChildResult got = run({"--help"}, {{"NO_COLOR", noColor}});
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.out, coloredRootHelp());
  }
}

TEST_F(Binary, NoCommandWithoutTerminalPrintsHelp) {
  // Standard input from a pipe, and output to a file: neither is a terminal, so no menu.
  ChildOptions piped;
  // "1\n" would pick a menu entry if a menu were shown. Plain help shows that none was.
  piped.stdinText = "1\n";
  ChildResult got = run({}, {}, piped);
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(got.out, kRootHelp);

  ChildOptions toFile;
  // Output goes to a file, so it is read back from there rather than from the captured stream.
  toFile.stdoutPath = dir_.Join("out.txt");
  got = run({}, {}, toFile);
  EXPECT_EQ(got.status, 0);
  std::ifstream file(toFile.stdoutPath);
  std::stringstream written;
  written << file.rdbuf();
  EXPECT_EQ(written.str(), kRootHelp);

  // /dev/null is a character device but not a terminal.
  ChildOptions devNull;
  devNull.stdoutPath = "/dev/null";
  // The only check is that setup does not report a cancellation when its output is not a terminal.
  got = run({"setup"}, {}, devNull);
  EXPECT_THAT(got.err, testing::Not(HasSubstr("Canceled")));
}

TEST_F(Binary, Version) {
  for (const char* word : {"-v", "version", "--version"}) {
    SCOPED_TRACE(word);
    ChildResult got = run({word});
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.out, "3.1.1\n");
    EXPECT_EQ(got.err, "");
  }
}

TEST_F(Binary, AliasesBehaveAlike) {
  // Each pair is a canonical word and its alias. Both must give the same status, standard error
  // and (after renaming) output.
  const std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> cases = {
      {{"env"}, {"environment"}},
      {{"env", "list"}, {"environment", "list"}},
      {{"var", "list"}, {"variable", "list"}},
      {{"agent"}, {"agents"}},
      {{"access"}, {"device"}},
      {{"access", "list", "--json"}, {"device", "list", "--json"}},
  };
  for (const auto& [word, alias] : cases) {
    SCOPED_TRACE(testing::PrintToString(alias));
    ChildResult a = run(word);
    ChildResult b = run(alias);
    EXPECT_EQ(a.status, b.status);
    // The access group's help names the group by the word typed.
    std::string aliasOut = b.out;
    // Every "quillsafe <alias> " becomes "quillsafe <word> "; for example, "quillsafe device list"
    // reads "quillsafe access list". The search restarts from the start each time, so the
    // replacement must never contain the search text.
    const std::string typed = "quillsafe " + alias[0] + " ";
    for (std::size_t at; (at = aliasOut.find(typed)) != std::string::npos;)
      aliasOut.replace(at, typed.size(), "quillsafe " + word[0] + " ");
    EXPECT_EQ(a.out, aliasOut);
    EXPECT_EQ(a.err, b.err);
    // The alias itself must be accepted, not merely fail the same way as the canonical word.
    EXPECT_THAT(b.err, testing::Not(HasSubstr("unknown command")));
  }
}

TEST_F(Binary, MatchingIsCaseSensitive) {
  // Each capitalised spelling is unknown: status 1, nothing on standard output and the standard
  // message.
  for (const char* word : {"HELP", "Help", "VERSION", "-V", "-H", "Env", "--HELP"}) {
    SCOPED_TRACE(word);
    ChildResult got = run({word});
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, std::string("Error: unknown command \"") + word +
                           "\". Run `quillsafe --help` for available commands\n");
  }
}

// "login" gets its own hint in place of the usual pointer to --help.
TEST_F(Binary, LoginHasAHint) {
  ChildResult got = run({"login"});
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.out, "");
  EXPECT_EQ(got.err,
            "Error: unknown command \"login\". Quillsafe is local-first and does not use login; "
            "run `quillsafe setup` inside a project.\n");
}

TEST_F(Binary, NoColorLeavesNoEscapeByte) {
  // Cases cover help on standard output and two kinds of errors on standard error. Each must print
  // something without any escape byte.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--help"}, {"login"}, {"env", "nope"}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    ChildResult plain = run(args, {{"NO_COLOR", "1"}});
    EXPECT_EQ(plain.out.find('\x1b'), std::string::npos);
    EXPECT_EQ(plain.err.find('\x1b'), std::string::npos);
    EXPECT_FALSE(plain.out.empty() && plain.err.empty());
  }
  // With NO_COLOR unset, only the "Error:" prefix is coloured red.
  ChildResult colored = run({"login"}, {{"NO_COLOR", std::nullopt}});
  EXPECT_THAT(colored.err, StartsWith("\x1b[31mError:\x1b[0m unknown command \"login\""));
}

TEST_F(Binary, AnyArgumentVectorEndsInOutputOrAClearError) {
  // One argument can be at most 128 KiB on Linux; 1 MB arrives as several of them.
  const std::string longest(128 * 1024 - 1, 'a');
  std::vector<std::string> megabyte(8, longest);
  // Empty words, non-ASCII byte strings and oversized arguments, alone and after real commands,
  // must each end in status 0 or 1 with some output.
  const std::vector<std::vector<std::string>> cases = {
      {""},
      {"", ""},
      {"\xff\xfe"},
      {"\xc3("},
      {"\xed\xa0\x80"},
      {longest},
      megabyte,
      {"env", longest},
      {"env", ""},
      {"var", "\xff"},
      {"--version", longest},
      {"help", "\xff", ""},
      {"access", "--", longest, "\xff"},
  };
  for (const auto& args : cases) {
    // The trace shows only the count and the first 16 bytes, so a 128 KiB argument does not flood
    // the log.
    SCOPED_TRACE(testing::PrintToString(args.size()) + " arguments, first " +
                 testing::PrintToString(args[0].substr(0, 16)));
    ChildResult got = run(args);
    // Any failure must be a single "Error: " message ending in a newline, never a crash or some
    // other status.
    EXPECT_TRUE(got.status == 0 || got.status == 1) << got.status;
    EXPECT_FALSE(got.out.empty() && got.err.empty());
    if (got.status == 1) {
      EXPECT_TRUE(got.err.starts_with("Error: ")) << got.err.substr(0, 100);
      EXPECT_TRUE(got.err.ends_with("\n"));
    }
  }
  const std::string tail = "\". Run `quillsafe --help` for available commands\n";
  ChildResult huge = run(megabyte);
  // Only the first word is echoed back in full. EXPECT_TRUE keeps a failure message down to the
  // size instead of printing the megabyte.
  EXPECT_TRUE(huge.err == "Error: unknown command \"" + longest + tail) << huge.err.size();
  ChildResult invalid = run({"\xff\xfe"});
  // Bytes that cannot be printed are echoed as backslash-x hex escapes.
  EXPECT_EQ(invalid.err, "Error: unknown command \"\\xff\\xfe" + tail);
  ChildResult empty = run({""});
  // An empty command word shows as empty quotes.
  EXPECT_EQ(empty.err, "Error: unknown command \"" + tail);
}

}  // namespace
}  // namespace quillsafe
