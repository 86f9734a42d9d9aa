/*
 * Tests RunProcess, which starts a program from an argv without a shell and reports its exit
 * status, whether it died by a signal or timed out, and optionally its captured stdout and stderr.
 * It also tests LookPath, which finds a program along PATH. ProcessSpec fields choose stdin text
 * or descriptors, capture or merging of the output streams, a timeout, a replacement environment
 * and forwarding of interrupts. Each test builds a spec, runs one child to completion and checks
 * the result fields.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quillsafe::platform {
namespace {

using std::chrono::milliseconds;

// Both output streams are captured; every other field keeps its default.
ProcessSpec captured(std::vector<std::string> argv) {
  ProcessSpec spec;
  spec.argv = std::move(argv);
  spec.captureStdout = true;
  spec.captureStderr = true;
  return spec;
}

TEST(RunProcess, ExitStatusAndCapturedStreams) {
  struct Case {
    std::vector<std::string> argv;
    int exitStatus;
    bool signaled;
    std::string out;
    std::string err;
  };
  // A child killed by a signal gets signaled set and exitStatus 1, as the kill -TERM case shows;
  // echo and printf are found by name without a path.
  const Case cases[] = {
      {{"echo", "hello", "world"}, 0, false, "hello world\n", ""},
      {{"sh", "-c", "echo out; echo err >&2; exit 7"}, 7, false, "out\n", "err\n"},
      {{"/bin/sh", "-c", "exit 0"}, 0, false, "", ""},
      {{"sh", "-c", "kill -TERM $$"}, 1, true, "", ""},
      // No shell is involved: the argument reaches the child as it is.
      {{"printf", "%s", "$HOME; `x`"}, 0, false, "$HOME; `x`", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.argv));
    Result<ProcessResult> r = RunProcess(captured(c.argv));
    ASSERT_TRUE(r.Ok()) << r.Err().Message();
    EXPECT_EQ(r->exitStatus, c.exitStatus);
    EXPECT_EQ(r->signaled, c.signaled);
    EXPECT_FALSE(r->timedOut);
    EXPECT_EQ(r->stdoutText, c.out);
    EXPECT_EQ(r->stderrText, c.err);
  }
}

TEST(RunProcess, MissingProgramIsNotFound) {
  for (const char* program : {"quillsafe-test-no-such-program", "/nonexistent/dir/program"}) {
    SCOPED_TRACE(program);
    Result<ProcessResult> r = RunProcess(captured({program}));
    ASSERT_FALSE(r.Ok());
    EXPECT_TRUE(r.Err().Is(ErrorKind::NotFound)) << r.Err().Message();
    EXPECT_NE(r.Err().Message().find(program), std::string::npos);
  }
  // A spec with no argv is refused.
  EXPECT_FALSE(RunProcess(ProcessSpec{}).Ok());
}

TEST(RunProcess, BothStreamsFullDoNotDeadlock) {
  // Each stream carries far more than a pipe holds, interleaved.
  Result<ProcessResult> r = RunProcess(captured(
      {"sh", "-c",
       "i=0; while [ $i -lt 20 ]; do head -c 20000 /dev/zero; head -c 20000 /dev/zero >&2; "
       "i=$((i+1)); done"}));
  // 20 rounds of 20000 bytes give 400000 per stream; if only one pipe were drained, the child
  // would block writing to the other and never exit.
  ASSERT_TRUE(r.Ok()) << r.Err().Message();
  EXPECT_EQ(r->stdoutText.size(), 400000u);
  EXPECT_EQ(r->stderrText.size(), 400000u);
}

TEST(RunProcess, StdinText) {
  std::string big(1 << 20, 'x');
  struct Case {
    std::vector<std::string> argv;
    std::string in;
    std::string out;
  };
  // The 1 MiB input is far more than a pipe holds, so cat's output must be read while its input is
  // still being written.
  const Case cases[] = {
      {{"cat"}, "line one\nline two", "line one\nline two"},
      {{"cat"}, "", ""},
      {{"cat"}, big, big},
      // The child exits without reading: the writer sees a closed pipe, not a fatal SIGPIPE.
      {{"true"}, big, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.argv) + " " + std::to_string(c.in.size()));
    ProcessSpec spec = captured(c.argv);
    spec.stdinText = c.in;
    Result<ProcessResult> r = RunProcess(spec);
    ASSERT_TRUE(r.Ok()) << r.Err().Message();
    EXPECT_EQ(r->exitStatus, 0);
    EXPECT_EQ(r->stdoutText, c.out);
  }
}

TEST(RunProcess, TimeoutKillsTheChild) {
  // exec makes sleep the process the timeout kills, so no shell child is left holding the pipes
  // open.
  ProcessSpec spec = captured({"sh", "-c", "echo started; exec sleep 30"});
  spec.timeout = milliseconds(200);
  auto begin = std::chrono::steady_clock::now();
  Result<ProcessResult> r = RunProcess(spec);
  auto took = std::chrono::steady_clock::now() - begin;
  ASSERT_TRUE(r.Ok()) << r.Err().Message();
  EXPECT_TRUE(r->timedOut);
  EXPECT_TRUE(r->signaled);
  EXPECT_EQ(r->exitStatus, 1);
  EXPECT_EQ(r->stdoutText, "started\n");
  // The child would sleep for 30 seconds; ten is a loose bound showing it was stopped at the
  // deadline.
  EXPECT_LT(took, std::chrono::seconds(10));

  // A child that closes its output but keeps running is still stopped at the deadline.
  spec = captured({"sh", "-c", "exec >/dev/null 2>&1; exec sleep 30"});
  spec.timeout = milliseconds(200);
  r = RunProcess(spec);
  ASSERT_TRUE(r.Ok()) << r.Err().Message();
  EXPECT_TRUE(r->timedOut);

  // A quick child is not marked.
  spec = captured({"true"});
  spec.timeout = milliseconds(5000);
  r = RunProcess(spec);
  ASSERT_TRUE(r.Ok()) << r.Err().Message();
  EXPECT_FALSE(r->timedOut);
  EXPECT_FALSE(r->signaled);
}

TEST(RunProcess, ExplicitEnvironmentReplacesTheParents) {
  ProcessSpec spec = captured({"sh", "-c", "echo \"[$QS_TEST_A][$HOME]\""});
  // $HOME expands to nothing because env replaces the parent's environment entirely rather than
  // adding to it.
  spec.env = std::vector<std::string>{"QS_TEST_A=one two", "PATH=/usr/bin:/bin"};
  Result<ProcessResult> r = RunProcess(spec);
  ASSERT_TRUE(r.Ok()) << r.Err().Message();
  EXPECT_EQ(r->stdoutText, "[one two][]\n");
}

TEST(RunProcess, RedirectedDescriptors) {
  char path[] = "/tmp/qs-process-test-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "from file\n", 10), 10);
  // The write left the offset at the end, so it is rewound for the child to read from the start.
  ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
  int out[2];
  ASSERT_EQ(pipe(out), 0);

  ProcessSpec spec;
  spec.argv = {"sh", "-c", "cat; echo to-err >&2"};
  spec.stdinFd = fd;
  // Both output streams of the child go to the same pipe write end, so the text arrives in the
  // order it was written.
  spec.stdoutFd = out[1];
  spec.stderrFd = out[1];
  Result<ProcessResult> r = RunProcess(spec);
  // The test's own copy of the write end is closed, so the read loop below ends at EOF once the
  // child's copies are gone too.
  close(out[1]);
  ASSERT_TRUE(r.Ok()) << r.Err().Message();
  std::string got;
  char buf[256];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;)
    got.append(buf, std::size_t(n));
  EXPECT_EQ(got, "from file\nto-err\n");
  EXPECT_EQ(r->stdoutText, "");
  close(out[0]);
  close(fd);
  unlink(path);
}

TEST(RunProcess, StderrJoinsTheStdoutCapture) {
  ProcessSpec spec = captured({"sh", "-c", "echo one; echo two >&2; echo three"});
  // Merged into the stdout capture, the lines keep their order and stderrText stays empty.
  spec.stderrToStdout = true;
  Result<ProcessResult> r = RunProcess(spec);
  ASSERT_TRUE(r.Ok()) << r.Err().Message();
  EXPECT_EQ(r->stdoutText, "one\ntwo\nthree\n");
  EXPECT_EQ(r->stderrText, "");
}

TEST(RunProcess, ForwardsInterruptsToTheChild) {
  // The child signals this process once its trap is set; the signal comes back to it.
  ProcessSpec spec = captured(
      {"sh", "-c", "trap 'echo got; exit 3' TERM; kill -TERM $PPID; while :; do sleep 0.01; done"});
  // With forwarding, a TERM sent to this process is recorded in interrupt and passed on to the
  // child, whose trap prints got and exits 3.
  spec.forwardInterrupts = true;
  // The timeout bounds the child's endless loop should the signal never come back to it.
  spec.timeout = milliseconds(20000);
  Result<ProcessResult> r = RunProcess(spec);
  ASSERT_TRUE(r.Ok()) << r.Err().Message();
  EXPECT_EQ(r->interrupt, SIGTERM);
  EXPECT_EQ(r->exitStatus, 3);
  EXPECT_EQ(r->stdoutText, "got\n");

  // Without forwarding nothing is recorded.
  r = RunProcess(captured({"true"}));
  ASSERT_TRUE(r.Ok()) << r.Err().Message();
  EXPECT_EQ(r->interrupt, 0);
}

TEST(RunProcess, ADeferredInterruptReachesTheNextChildAndIsConsumed) {
  // DeferredInterrupts keeps SIGINT from taking effect while it lives, so the raised signal stays
  // pending until RunProcess picks it up.
  DeferredInterrupts deferred;
  ASSERT_EQ(::raise(SIGINT), 0);  // held back: this process goes on
  ProcessSpec spec = captured({"sleep", "30"});
  spec.forwardInterrupts = true;
  Result<ProcessResult> r = RunProcess(spec);
  ASSERT_TRUE(r.Ok()) << r.Err().Message();
  // The pending SIGINT is passed to sleep, which dies of it, so the test ends long before 30
  // seconds.
  EXPECT_EQ(r->interrupt, SIGINT);
  EXPECT_TRUE(r->signaled);
  sigset_t pending;
  sigemptyset(&pending);
  ASSERT_EQ(sigpending(&pending), 0);
  // After the run, SIGINT is no longer pending, so the same interrupt cannot be delivered a second
  // time.
  EXPECT_EQ(sigismember(&pending, SIGINT), 0);
}

TEST(LookPath, SearchPathEntries) {
  char dirTemplate[] = "/tmp/qs-lookpath-XXXXXX";
  ASSERT_NE(mkdtemp(dirTemplate), nullptr);
  const std::string dir = dirTemplate;
  const std::string tool = dir + "/bin/qs-tool";
  ASSERT_EQ(mkdir((dir + "/bin").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((dir + "/dirs").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((dir + "/dirs/qs-tool").c_str(), 0700), 0);  // a directory is skipped
  ASSERT_EQ(mkdir((dir + "/plain").c_str(), 0700), 0);
  int fd = open((dir + "/plain/qs-tool").c_str(), O_CREAT | O_WRONLY, 0600);  // not executable
  ASSERT_GE(fd, 0);
  close(fd);
  fd = open(tool.c_str(), O_CREAT | O_WRONLY, 0700);
  ASSERT_GE(fd, 0);
  close(fd);

  const char* saved = getenv("PATH");
  const std::string savedPath = saved != nullptr ? saved : "";
  // PATH is searched in order: a directory named qs-tool, then a file that is not executable, then
  // an empty entry, and only then the executable in bin.
  setenv("PATH", (dir + "/dirs:" + dir + "/plain::" + dir + "/bin").c_str(), 1);
  Result<std::string> found = LookPath("qs-tool");
  Result<std::string> missing = LookPath("qs-no-such-tool");
  // An absolute path comes back unchanged.
  Result<std::string> direct = LookPath(tool);
  // PATH is restored before any assertion can return early from the test.
  setenv("PATH", savedPath.c_str(), 1);

  ASSERT_TRUE(found.Ok()) << found.Err().Message();
  EXPECT_EQ(*found, tool);
  ASSERT_FALSE(missing.Ok());
  EXPECT_TRUE(missing.Err().Is(ErrorKind::NotFound));
  ASSERT_TRUE(direct.Ok());
  EXPECT_EQ(*direct, tool);
  EXPECT_EQ(system(("rm -rf " + dir).c_str()), 0);
}

}  // namespace
}  // namespace quillsafe::platform
