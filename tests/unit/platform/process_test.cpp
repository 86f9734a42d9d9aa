#include "platform/process.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quillsafe::platform {
namespace {

using std::chrono::milliseconds;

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
  EXPECT_FALSE(RunProcess(ProcessSpec{}).Ok());
}

TEST(RunProcess, BothStreamsFullDoNotDeadlock) {
  // Each stream carries far more than a pipe holds, interleaved.
  Result<ProcessResult> r = RunProcess(captured(
      {"sh", "-c",
       "i=0; while [ $i -lt 20 ]; do head -c 20000 /dev/zero; head -c 20000 /dev/zero >&2; "
       "i=$((i+1)); done"}));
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
  ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
  int out[2];
  ASSERT_EQ(pipe(out), 0);

  ProcessSpec spec;
  spec.argv = {"sh", "-c", "cat; echo to-err >&2"};
  spec.stdinFd = fd;
  spec.stdoutFd = out[1];
  spec.stderrFd = out[1];
  Result<ProcessResult> r = RunProcess(spec);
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

}  // namespace
}  // namespace quillsafe::platform
