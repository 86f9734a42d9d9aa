#include "platform/foreground.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace quillsafe::platform {
namespace {

using testing::HasSubstr;

// A child environment with only a search path, so that the shell finds its tools.
const std::vector<std::string> kPathOnly = {"PATH=/usr/bin:/bin"};

struct Captured {
  std::mutex mu;
  std::string out;
  std::string err;
};

ForegroundSpec piped(std::vector<std::string> argv, Captured& got) {
  ForegroundSpec spec;
  spec.argv = std::move(argv);
  spec.env = kPathOnly;
  spec.stdinFd = -1;
  spec.stdoutSink = [&got](std::string_view bytes) {
    std::lock_guard<std::mutex> lock(got.mu);
    got.out.append(bytes);
    return Error();
  };
  spec.stderrSink = [&got](std::string_view bytes) {
    std::lock_guard<std::mutex> lock(got.mu);
    got.err.append(bytes);
    return Error();
  };
  return spec;
}

TEST(RunForeground, ExitStatusSignalAndStreams) {
  struct Case {
    std::vector<std::string> argv;
    int exitStatus;
    bool signaled;
    int signal;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {{"sh", "-c", "echo out; echo err >&2"}, 0, false, 0, "out\n", "err\n"},
      {{"sh", "-c", "exit 3"}, 3, false, 0, "", ""},
      {{"sh", "-c", "printf partial; kill -9 $$"}, 1, true, SIGKILL, "partial", ""},
      {{"/bin/sh", "-c", "kill -TERM $$"}, 1, true, SIGTERM, "", ""},
      // Standard input is /dev/null when no descriptor is given.
      {{"sh", "-c", "cat; echo done"}, 0, false, 0, "done\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.argv));
    Captured got;
    Result<ForegroundResult> r = RunForeground(piped(c.argv, got));
    ASSERT_TRUE(r.Ok()) << r.Err().Message();
    EXPECT_EQ(r->exitStatus, c.exitStatus);
    EXPECT_EQ(r->signaled, c.signaled);
    EXPECT_EQ(r->signal, c.signal);
    EXPECT_FALSE(r->outputError);
    EXPECT_EQ(got.out, c.out);
    EXPECT_EQ(got.err, c.err);
  }
}

TEST(RunForeground, SinksReceiveEveryByteOfBothStreams) {
  // Far more than a pipe holds on each stream, interleaved, with a marker at each end.
  Captured got;
  Result<ForegroundResult> r = RunForeground(
      piped({"sh", "-c",
             "printf '<'; printf '[' >&2; i=0; while [ $i -lt 30 ]; do head -c 40000 /dev/zero; "
             "head -c 30000 /dev/zero >&2; i=$((i+1)); done; printf '>'; printf ']' >&2"},
            got));
  ASSERT_TRUE(r.Ok()) << r.Err().Message();
  EXPECT_EQ(r->exitStatus, 0);
  ASSERT_EQ(got.out.size(), 1200002u);
  ASSERT_EQ(got.err.size(), 900002u);
  EXPECT_EQ(got.out.front(), '<');
  EXPECT_EQ(got.out.back(), '>');
  EXPECT_EQ(got.err.front(), '[');
  EXPECT_EQ(got.err.back(), ']');
}

TEST(RunForeground, SinkErrorClosesTheStreamInsteadOfBlockingTheChild) {
  // The child writes without end; once the sink refuses, its writes fail and it ends.
  ForegroundSpec spec;
  spec.argv = {"sh", "-c", "while :; do echo line || exit 9; done"};
  spec.env = kPathOnly;
  spec.stdinFd = -1;
  spec.stdoutSink = [](std::string_view) { return Errorf("sink is full"); };
  Result<ForegroundResult> r = RunForeground(spec);
  ASSERT_TRUE(r.Ok()) << r.Err().Message();
  EXPECT_EQ(r->outputError.Message(), "sink is full");
  // Killed by SIGPIPE, or the shell's own exit when the write error reached it.
  EXPECT_TRUE(r->signaled ? r->signal == SIGPIPE : r->exitStatus == 9)
      << r->exitStatus << " " << r->signal;
}

TEST(RunForeground, MissingProgramIsNotFound) {
  struct Case {
    std::string program;
    std::string message;
  };
  const Case cases[] = {
      {"quillsafe-test-no-such-program", "executable file not found in $PATH"},
      {"/nonexistent/dir/program", "no such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    Captured got;
    Result<ForegroundResult> r = RunForeground(piped({c.program}, got));
    ASSERT_FALSE(r.Ok());
    EXPECT_TRUE(r.Err().Is(ErrorKind::NotFound)) << r.Err().Message();
    EXPECT_EQ(r.Err().Message(), c.message);
  }
  EXPECT_FALSE(RunForeground(ForegroundSpec{}).Ok());
}

TEST(RunForeground, LooksProgramsUpOnThisProcesssPath) {
  testutil::TempDir dir;
  const std::string tool = dir.Join("qs-foreground-probe");
  std::ofstream(tool) << "#!/bin/sh\necho probe ran\n";
  ASSERT_EQ(::chmod(tool.c_str(), 0755), 0);
  {
    // Found through this process's PATH although the child's environment has none.
    testutil::ScopedEnv path("PATH", dir.Path() + ":/usr/bin:/bin");
    Captured got;
    ForegroundSpec spec = piped({"qs-foreground-probe"}, got);
    spec.env = {};
    Result<ForegroundResult> r = RunForeground(spec);
    ASSERT_TRUE(r.Ok()) << r.Err().Message();
    EXPECT_EQ(got.out, "probe ran\n");
  }
  // A PATH only in the child's environment is not searched.
  Captured got;
  ForegroundSpec spec = piped({"qs-foreground-probe"}, got);
  spec.env = {"PATH=" + dir.Path()};
  Result<ForegroundResult> r = RunForeground(spec);
  ASSERT_FALSE(r.Ok());
  EXPECT_TRUE(r.Err().Is(ErrorKind::NotFound));
}

TEST(RunForeground, ChildGetsExactlyTheGivenEnvironment) {
  Captured got;
  ForegroundSpec spec = piped({"/usr/bin/env"}, got);
  spec.env = {"A=1", "B=two words", "EMPTY="};
  Result<ForegroundResult> r = RunForeground(spec);
  ASSERT_TRUE(r.Ok()) << r.Err().Message();
  EXPECT_EQ(got.out, "A=1\nB=two words\nEMPTY=\n");
}

std::atomic<int> gTestHandlerCalls{0};
void countingHandler(int) {
  gTestHandlerCalls.fetch_add(1);
}

// SavedDisposition puts a signal's disposition back when a test ends.
class SavedDisposition {
 public:
  explicit SavedDisposition(int sig) : sig_(sig) { ::sigaction(sig, nullptr, &old_); }
  ~SavedDisposition() { ::sigaction(sig_, &old_, nullptr); }
  SavedDisposition(const SavedDisposition&) = delete;
  SavedDisposition& operator=(const SavedDisposition&) = delete;

 private:
  int sig_;
  struct sigaction old_ {};
};

TEST(RunForeground, SignalsSentToTheParentReachTheChildWhileItWaits) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    SavedDisposition saved(sig);
    struct sigaction mine {};
    mine.sa_handler = countingHandler;
    sigemptyset(&mine.sa_mask);
    ASSERT_EQ(::sigaction(sig, &mine, nullptr), 0);
    gTestHandlerCalls = 0;

    // The child says it is ready once its trap is set; the sink then signals this process.
    const std::string name = sig == SIGTERM ? "TERM" : "INT";
    ForegroundSpec spec;
    spec.argv = {"sh", "-c",
                 "trap 'echo got " + name + "; exit 7' " + name +
                     "; echo ready; i=0; while [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done"};
    spec.env = kPathOnly;
    spec.stdinFd = -1;
    std::string out;
    spec.stdoutSink = [&out, sig](std::string_view bytes) {
      out.append(bytes);
      if (out == "ready\n") ::kill(::getpid(), sig);
      return Error();
    };
    Result<ForegroundResult> r = RunForeground(spec);
    ASSERT_TRUE(r.Ok()) << r.Err().Message();
    EXPECT_EQ(r->exitStatus, 7);
    EXPECT_FALSE(r->signaled);
    EXPECT_EQ(out, "ready\ngot " + name + "\n");

    // The previous handler is back, and it did not see the forwarded signal.
    struct sigaction after {};
    ASSERT_EQ(::sigaction(sig, nullptr, &after), 0);
    EXPECT_EQ(after.sa_handler, &countingHandler);
    EXPECT_EQ(gTestHandlerCalls.load(), 0);
  }
}

TEST(RunForeground, ChildStartsWithNothingBlockedAndHandledSignalsAtDefault) {
  SavedDisposition savedPipe(SIGPIPE);
  SavedDisposition savedHup(SIGHUP);
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGHUP, SIG_IGN);  // ignored on purpose, as nohup does: it stays so
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old), 0);

  Captured got;
  Result<ForegroundResult> r =
      RunForeground(piped({"sh", "-c", "grep -E '^Sig(Blk|Ign)' /proc/self/status"}, got));
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(r.Ok()) << r.Err().Message();
  EXPECT_THAT(got.out, HasSubstr("SigBlk:\t0000000000000000\n"));
  // Of the standard signals only SIGHUP (bit 0) is ignored; SIGPIPE (bit 12) is back at its
  // default. (The C library's own real-time signals are its business.)
  const std::size_t at = got.out.find("SigIgn:\t");
  ASSERT_NE(at, std::string::npos) << got.out;
  const unsigned long long ignored = std::stoull(got.out.substr(at + 8, 16), nullptr, 16);
  EXPECT_EQ(ignored & 0x7fffffffULL, 1ULL) << got.out;
}

}  // namespace
}  // namespace quillsafe::platform
