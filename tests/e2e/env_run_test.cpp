// env run and env shell through the built binary in a scratch project: the child's
// environment with and without inheritance, the passthrough list, --only and --strict, exit
// statuses, masking of both streams, output released while the child runs, and the refusals.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/child.h"
#include "testing/files.h"
#include "testing/project.h"

namespace quillsafe {
namespace {

using testing::HasSubstr;
using testing::Not;
using testutil::ChildOptions;
using testutil::ChildResult;
using testutil::RunChild;
using testutil::RunQuillsafe;
using testutil::WriteText;

// Runs env run and env shell without a terminal. Each test starts from a local environment holding
// four keys pushed in SetUp, while the parent passes its own passthrough list and a QS_RUN_MARKER
// that the stored value must override. Most tests use Run and compare the captured streams in
// full. StreamingRun instead forks the binary with its stdout on a pipe, so a test can read lines
// and send signals while the command is still running; its destructor kills and reaps any child
// still left.
class EnvRunBinary : public testutil::ProjectTest {
 protected:
  EnvRunBinary()
      : ProjectTest({.environments = "local",
                     .env = {{"LERD_PASSTHROUGH_ENV", "INHERITED_LIST"},
                             {"QS_RUN_MARKER", "from the parent"}}}) {}

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ProjectTest::SetUp());
    WriteText(Path(".env"),
              "A=alpha-secret-value\nAPI_KEY=abc\nDB_PORT=123\nQS_RUN_MARKER=from the store\n");
    ChildResult push = Run({"env", "push", "--env", "local"});
    ASSERT_EQ(push.status, 0) << push.err;
  }
};

TEST_F(EnvRunBinary, InheritedEnvironmentGetsTheValuesAndThePassthroughList) {
  ChildResult r = Run({"env", "run", "--env", "local", "--", "printenv"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // A leading newline lets every line, the first one included, be matched as a whole
  // "\nNAME=value\n".
  const std::string lines = "\n" + r.out;
  // Inherited variables stay, an injected key wins over one of the same name, and the
  // inherited passthrough list is replaced by the injected keys in byte order.
  EXPECT_THAT(lines, HasSubstr("\nNO_COLOR=1\n"));
  EXPECT_THAT(lines, HasSubstr("\nHOME=" + dir_.Join("home") + "\n"));
  EXPECT_THAT(lines, HasSubstr("\nA=alpha-secret-value\n"));
  EXPECT_THAT(lines, HasSubstr("\nQS_RUN_MARKER=from the store\n"));
  // Byte order puts A before API_KEY because A is a prefix of it.
  EXPECT_THAT(lines, HasSubstr("\nLERD_PASSTHROUGH_ENV=A,API_KEY,DB_PORT,QS_RUN_MARKER\n"));
  EXPECT_THAT(lines, Not(HasSubstr("INHERITED_LIST")));
  EXPECT_THAT(lines, Not(HasSubstr("from the parent")));
}

TEST_F(EnvRunBinary, WithoutInheritanceOnlyTheMinimalSystemVariablesAndTheValues) {
  ChildOptions options = options_;
  // Variables set to std::nullopt are removed from the environment the binary starts with.
  // SystemRoot is set and COMSPEC is removed.
  options.env.insert(options.env.end(), {{"PATH", "/usr/bin:/bin"},
                                         {"USER", "tester"},
                                         {"LOGNAME", "tester"},
                                         {"SHELL", "/bin/sh"},
                                         {"TMPDIR", "/tmp"},
                                         {"TEMP", std::nullopt},
                                         {"TMP", std::nullopt},
                                         {"SystemRoot", "C:\\Windows"},
                                         {"COMSPEC", std::nullopt},
                                         {"PATHEXT", std::nullopt}});
  ChildResult r = RunQuillsafe(
      {"env", "run", "--env", "local", "--no-inherit", "--only", "A,DB_PORT", "--", "/usr/bin/env"},
      options);
  ASSERT_EQ(r.status, 0) << r.err;
  // The environment comes out sorted by byte, and SHELL comes before SystemRoot because 'H' is
  // smaller than 'y'. --only drops API_KEY and QS_RUN_MARKER, and the removed TEMP and TMP stay
  // absent.
  EXPECT_EQ(r.out,
            "A=alpha-secret-value\n"
            "DB_PORT=123\n"
            "HOME=" +
                dir_.Join("home") +
                "\n"
                "LERD_PASSTHROUGH_ENV=A,DB_PORT\n"
                "LOGNAME=tester\n"
                "PATH=/usr/bin:/bin\n"
                "SHELL=/bin/sh\n"
                "SystemRoot=C:\\Windows\n"
                "TMPDIR=/tmp\n"
                "USER=tester\n");
}

TEST_F(EnvRunBinary, OnlyAndStrict) {
  // A requested key that is not stored is left out, unless --strict is given.
  ChildResult loose = Run({"env", "run", "--env", "local", "--only", "A,B", "--", "sh", "-c",
                           "echo \"$A|${B-unset}|${DB_PORT-unset}|$LERD_PASSTHROUGH_ENV\""});
  ASSERT_EQ(loose.status, 0) << loose.err;
  // Without --strict the unstored B is skipped silently, DB_PORT is absent because of --only, and
  // the passthrough list holds only A.
  EXPECT_EQ(loose.out, "alpha-secret-value|unset|unset|A\n");

  struct Case {
    std::vector<std::string> only;
    std::string error;
  };
  // Repeated --only values are merged and trimmed. The missing keys come out sorted and counted,
  // with the plural following the count.
  const Case cases[] = {
      {{"--only", "A,B"}, "Error: missing requested 1 key: B\n"},
      {{"--only", "C , B", "--only", "A,B"}, "Error: missing requested 2 keys: B, C\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    std::vector<std::string> args = {"env", "run", "--env", "local", "--strict"};
    args.insert(args.end(), c.only.begin(), c.only.end());
    args.insert(args.end(), {"--", "sh", "-c", "echo ran"});
    ChildResult r = Run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.error);
  }
}

TEST_F(EnvRunBinary, StrictChecksTheSchemaRulesBeforeStarting) {
  // The stored DB_PORT is 123, below min:1000. The rule violation goes to stdout and the summary
  // error to stderr.
  WriteText(Path(".quillsafe/schema.yaml"), "DB_PORT:\n  - integer\n  - min:1000\n");
  ChildResult failed =
      Run({"env", "run", "--env", "local", "--strict", "--", "sh", "-c", "echo ran > ran.txt"});
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.out, "DB_PORT: must be at least 1000 (min:1000)\n");
  EXPECT_EQ(failed.err, "Error: strict validation failed\n");
  struct stat st {};
  // ran.txt is missing, which shows that the check failed before the child was started.
  EXPECT_NE(::stat(Path("ran.txt").c_str(), &st), 0) << "the child ran";

  WriteText(Path(".quillsafe/schema.yaml"), "DB_PORT:\n  - integer\n  - max:1000\n");
  ChildResult passed = Run({"env", "run", "--env", "local", "--strict", "--", "echo", "ran"});
  EXPECT_EQ(passed.status, 0) << passed.err;
  EXPECT_EQ(passed.out, "ran\n");
}

TEST_F(EnvRunBinary, ExitStatusIsTheChildsAndNothingMoreIsPrinted) {
  struct Case {
    std::string script;
    int status;
  };
  // The kill cases signal the shell itself, and a child killed by a signal gives status 1 whether
  // or not output is masked.
  const Case cases[] = {{"exit 0", 0}, {"exit 3", 3}, {"kill -9 $$", 1}, {"kill -TERM $$", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    for (bool mask : {false, true}) {
      SCOPED_TRACE(mask);
      std::vector<std::string> args = {"env", "run", "--env", "local"};
      if (mask) args.push_back("--mask-output");
      args.insert(args.end(), {"--", "sh", "-c", c.script});
      ChildResult r = Run(args);
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "");
    }
  }
}

TEST_F(EnvRunBinary, MaskOutputHidesValuesOnBothStreams) {
  // The value arrives in two writes split in its middle; a three-byte value is hidden under a
  // key that looks sensitive and shown under one that does not.
  ChildResult r = Run({"env", "run", "--env", "local", "--mask-output", "--", "sh", "-c",
                       "printf 'x alpha-se'; sleep 0.1; printf 'cret-value y\\n'; "
                       "echo \"key $API_KEY port $DB_PORT\"; echo \"err $A\" >&2"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "x [secret] y\nkey [secret] port 123\n");
  EXPECT_EQ(r.err, "err [secret]\n");

  ChildResult plain = Run({"env", "run", "--env", "local", "--", "sh", "-c", "echo $A"});
  EXPECT_EQ(plain.out, "alpha-secret-value\n");
}

// A running quillsafe whose standard output is a pipe this test reads while it runs.
class StreamingRun {
 public:
  StreamingRun(const std::vector<std::string>& args, const ChildOptions& options) {
    int fds[2];
    // If the pipe cannot be made, the object stays inert: pid_ and out_ remain -1, Wait returns -1
    // and ReadLine returns an empty string.
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    std::vector<std::string> argv = {testutil::BinaryPath()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env = testutil::ChildEnvironment(options.env);
    // The argument and environment arrays are built before fork, so the child needs no allocation
    // before execve.
    std::vector<char*> cArgv, cEnv;
    for (std::string& a : argv)
      cArgv.push_back(a.data());
    cArgv.push_back(nullptr);
    for (std::string& e : env)
      cEnv.push_back(e.data());
    cEnv.push_back(nullptr);
    pid_ = ::fork();
    // In the child, stdin and stderr go to /dev/null and stdout to the pipe. Status 126 means
    // chdir failed and 127 means execve failed.
    if (pid_ == 0) {
      int devNull = ::open("/dev/null", O_RDWR);
      if (::chdir(options.cwd.c_str()) != 0) ::_exit(126);
      ::dup2(devNull, 0);
      ::dup2(fds[1], 1);
      ::dup2(devNull, 2);
      ::execve(cArgv[0], cArgv.data(), cEnv.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    // The parent closes its copy of the write end, so reads see end of file once the child's side
    // closes.
    out_ = fds[0];
  }
  ~StreamingRun() {
    // A child still running is killed and reaped here, so a failed assertion cannot leave a
    // process behind.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
    if (out_ >= 0) ::close(out_);
  }
  StreamingRun(const StreamingRun&) = delete;
  StreamingRun& operator=(const StreamingRun&) = delete;

  // ReadLine reads until a newline, end of file or the time-out.
  std::string ReadLine(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string line;
    while (line.empty() || line.back() != '\n') {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{out_, POLLIN, 0};
      // Each poll waits only for the time left. Bytes are read one at a time so nothing after the
      // newline is taken from the pipe, leaving it for the next call.
      if (::poll(&p, 1, int(left.count())) <= 0) break;
      char c;
      if (::read(out_, &c, 1) != 1) break;
      line.push_back(c);
    }
    return line;
  }
  void Signal(int sig) const { ::kill(pid_, sig); }
  int Wait() {
    int status = 0;
    // Wait returns the exit code, or -1 after a signal death or a failed waitpid. It clears pid_
    // so the destructor does not kill or wait again.
    if (pid_ <= 0 || ::waitpid(pid_, &status, 0) != pid_) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

TEST_F(EnvRunBinary, OutputAppearsWhileTheChildStillRuns) {
  for (bool mask : {false, true}) {
    SCOPED_TRACE(mask);
    std::vector<std::string> args = {"env", "run", "--env", "local"};
    if (mask) args.push_back("--mask-output");
    args.insert(args.end(), {"--", "sh", "-c", "echo \"first $A\"; sleep 3; echo second"});
    const auto start = std::chrono::steady_clock::now();
    StreamingRun run(args, options_);
    // Well before the child's second line, even on a loaded machine.
    const std::string first = run.ReadLine(std::chrono::milliseconds(2700));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(first, mask ? "first [secret]\n" : "first alpha-secret-value\n");
    EXPECT_LT(elapsed, std::chrono::milliseconds(2700));
    EXPECT_EQ(run.ReadLine(std::chrono::seconds(10)), "second\n");
    EXPECT_EQ(run.Wait(), 0);
  }
}

TEST_F(EnvRunBinary, TerminationSentToQuillsafeReachesTheChild) {
  for (bool mask : {false, true}) {
    SCOPED_TRACE(mask);
    std::vector<std::string> args = {"env", "run", "--env", "local"};
    if (mask) args.push_back("--mask-output");
    // "ready" is printed after the trap is set. The loop of 200 sleeps of 0.05 s keeps the shell
    // alive for about 10 seconds.
    args.insert(args.end(), {"--", "sh", "-c",
                             "trap 'echo got TERM; exit 7' TERM; echo ready; i=0; "
                             "while [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done"});
    StreamingRun run(args, options_);
    ASSERT_EQ(run.ReadLine(std::chrono::seconds(10)), "ready\n");
    // The signal goes to quillsafe, not to the shell. "got TERM" shows it was passed on, and
    // status 7 shows the child's exit became quillsafe's exit.
    run.Signal(SIGTERM);
    EXPECT_EQ(run.ReadLine(std::chrono::seconds(10)), "got TERM\n");
    EXPECT_EQ(run.Wait(), 7);
  }
}

TEST_F(EnvRunBinary, ShellRunsTheUsersShellWithTheValues) {
  const std::string shell = dir_.Join("test-shell");
  WriteText(shell, "#!/bin/sh\necho \"shell $# $A $LERD_PASSTHROUGH_ENV\"\nexit 4\n");
  ASSERT_EQ(::chmod(shell.c_str(), 0755), 0);
  ChildOptions options = options_;
  // The spaces around the SHELL path are trimmed. The script is run with no arguments ($# is 0),
  // and its status 4 becomes the command's.
  options.env.emplace_back("SHELL", "  " + shell + " ");
  ChildResult r = RunQuillsafe({"env", "shell", "--env", "local", "--only", "A"}, options);
  EXPECT_EQ(r.status, 4) << r.err;
  EXPECT_EQ(r.out, "shell 0 alpha-secret-value A\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(EnvRunBinary, Refusals) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"env", "shell", "--env", "local", "extra"},
       "Error: usage: quillsafe env shell --env <ENV> [options]\n"},
      {{"env", "shell", "--env", "local", "--mask-output=true"}, ""},  // the flag listing follows
      {{"env", "run", "--env", "local", "--inherit", "--no-inherit", "--", "true"},
       "Error: pass either --inherit or --no-inherit, not both\n"},
      {{"env", "shell", "--env", "local", "--no-inherit", "--inherit=false"},
       "Error: pass either --inherit or --no-inherit, not both\n"},
      {{"env", "run", "--env", "local"},
       "Error: usage: quillsafe env run --env <ENV> [options] -- <command> [args...]\n"},
      {{"env", "run", "--env", "local", "--", "quillsafe-no-such-program", "x"},
       "Error: run quillsafe-no-such-program: executable file not found in $PATH\n"},
      {{"env", "run", "--env", "local", "--", "./missing-script"},
       "Error: run ./missing-script: no such file or directory\n"},
  };
  // Every refusal exits with status 1 and prints nothing on stdout.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    ChildResult r = Run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    if (c.err.empty()) {
      // env shell has no --mask-output, and the flag parser's message names it with a single dash.
      EXPECT_THAT(r.err, HasSubstr("flag provided but not defined: -mask-output"));
    } else {
      EXPECT_EQ(r.err, c.err);
    }
  }
  // The command's own arguments are not flags of env run.
  ChildResult own =
      Run({"env", "run", "--env", "local", "--", "echo", "--inherit", "--no-inherit"});
  EXPECT_EQ(own.status, 0) << own.err;
  EXPECT_EQ(own.out, "--inherit --no-inherit\n");
}

TEST_F(EnvRunBinary, HelpTexts) {
  ChildResult run = Run({"env", "run", "--help"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out,
            "Usage: quillsafe env run --env <ENV> [options] -- <command> [args...]\n\n"
            "Run a command with decrypted environment values without writing a .env file.\n\n"
            "Options:\n"
            "  --env <ENV>       Environment name\n"
            "  --only <KEYS>     Only inject these keys; may be repeated or comma-separated\n"
            "  --inherit         Inherit the current process environment (default)\n"
            "  --no-inherit      Run with only Quillsafe values and minimal system env\n"
            "  --mask-output     Redact injected values from child stdout and stderr\n"
            "  --strict          Validate injected values and fail when requested keys are "
            "missing\n");
  // The positional word help prints the same usage as --help, with status 0.
  ChildResult shell = Run({"env", "shell", "help"});
  EXPECT_EQ(shell.status, 0);
  EXPECT_EQ(shell.out,
            "Usage: quillsafe env shell --env <ENV> [options]\n\n"
            "Open a shell with decrypted environment values without writing a .env file.\n\n"
            "Options:\n"
            "  --env <ENV>       Environment name\n"
            "  --only <KEYS>     Only inject these keys; may be repeated or comma-separated\n"
            "  --inherit         Inherit the current process environment (default)\n"
            "  --no-inherit      Run with only Quillsafe values and minimal system env\n"
            "  --strict          Validate injected values and fail when requested keys are "
            "missing\n");
  ChildResult group = Run({"env", "--help"});
  EXPECT_THAT(group.out, HasSubstr("  run      Run a command with decrypted environment values\n"));
  EXPECT_THAT(group.out, HasSubstr("  shell    Open a shell with decrypted environment values\n"));
}

}  // namespace
}  // namespace quillsafe
