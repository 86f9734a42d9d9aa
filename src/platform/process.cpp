#include "platform/process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/quote.h"
#include "platform/internal/signals.h"
#include "platform/internal/spawn.h"

extern char** environ;

namespace quillsafe::platform {
namespace {

// SigpipeBlock keeps a child that closes its input early from killing this process while the
// stdin text is written: SIGPIPE is blocked in this thread and a SIGPIPE raised meanwhile is
// consumed before the old mask comes back.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    if (sigpending(&pending) == 0) wasPending_ = sigismember(&pending, SIGPIPE) == 1;
    blocked_ = pthread_sigmask(SIG_BLOCK, &set, &old_) == 0;
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;
  ~SigpipeBlock() {
    if (!blocked_) return;
    if (!wasPending_) {
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, SIGPIPE);
      const timespec zero{0, 0};
      while (sigtimedwait(&set, nullptr, &zero) == SIGPIPE) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t old_{};
  bool blocked_ = false;
  bool wasPending_ = false;
};

// copyStreams feeds the stdin text and collects the captured output until every pipe is done
// or the deadline passes; it returns false on a time-out.
bool copyStreams(Fd& in, std::string_view text, Fd& out, std::string& outText, Fd& err,
                 std::string& errText,
                 std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::size_t written = 0;
  if (in.Get() >= 0) {
    if (text.empty()) {
      in.Close();
    } else {
      int flags = ::fcntl(in.Get(), F_GETFL);
      if (flags >= 0) ::fcntl(in.Get(), F_SETFL, flags | O_NONBLOCK);
    }
  }
  char buf[8192];
  for (;;) {
    pollfd fds[3];
    nfds_t n = 0;
    int inIdx = -1, outIdx = -1, errIdx = -1;
    if (in.Get() >= 0) {
      inIdx = int(n);
      fds[n++] = pollfd{in.Get(), POLLOUT, 0};
    }
    if (out.Get() >= 0) {
      outIdx = int(n);
      fds[n++] = pollfd{out.Get(), POLLIN, 0};
    }
    if (err.Get() >= 0) {
      errIdx = int(n);
      fds[n++] = pollfd{err.Get(), POLLIN, 0};
    }
    if (n == 0) return true;
    int waitMs = -1;
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          *deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      waitMs = int(std::min<long long>(left.count() + 1, 1 << 30));
    }
    int ready = ::poll(fds, n, waitMs);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return true;  // nothing more can be copied; the wait for the child still happens
    }
    if (ready == 0) continue;  // the deadline check above decides
    if (inIdx >= 0 && fds[inIdx].revents != 0) {
      ssize_t w = ::write(in.Get(), text.data() + written, text.size() - written);
      if (w > 0) {
        written += std::size_t(w);
        if (written == text.size()) in.Close();
      } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
        in.Close();  // the child stopped reading (EPIPE)
      }
    }
    auto drain = [&](int idx, Fd& fd, std::string& sink) {
      if (idx < 0 || fds[idx].revents == 0) return;
      ssize_t r = ::read(fd.Get(), buf, sizeof buf);
      if (r > 0) {
        sink.append(buf, std::size_t(r));
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        fd.Close();
      }
    };
    drain(outIdx, out, outText);
    drain(errIdx, err, errText);
  }
}

}  // namespace

Result<ProcessResult> RunProcess(const ProcessSpec& spec) {
  if (spec.argv.empty() || spec.argv[0].empty()) return Errorf("no program to run");
  const std::string& program = spec.argv[0];

  Pipe inPipe, outPipe, errPipe;
  if (spec.stdinText) {
    if (Error e = makePipe(inPipe); e) return e;
  }
  if (spec.captureStdout) {
    if (Error e = makePipe(outPipe); e) return e;
  }
  const bool joinStderr = spec.stderrToStdout && spec.captureStdout;
  if (spec.captureStderr && !joinStderr) {
    if (Error e = makePipe(errPipe); e) return e;
  }

  FileActions actions;
  Attributes attr;
  if (!actions.Ok() || !attr.Ok()) return Errorf("start {}: unable to prepare the child", program);
  auto dupOnto = [&](int from, int to) {
    if (from >= 0) posix_spawn_file_actions_adddup2(actions.Get(), from, to);
  };
  dupOnto(spec.stdinText ? inPipe.read.Get() : spec.stdinFd, STDIN_FILENO);
  dupOnto(spec.captureStdout ? outPipe.write.Get() : spec.stdoutFd, STDOUT_FILENO);
  if (joinStderr) {
    dupOnto(outPipe.write.Get(), STDERR_FILENO);
  } else {
    dupOnto(spec.captureStderr ? errPipe.write.Get() : spec.stderrFd, STDERR_FILENO);
  }

  // SIGPIPE is blocked here while the stdin text is written; the child starts unblocked.
  SigpipeBlock sigpipe;
  // Forwarding: every signal waits while the child starts, so that one arriving meanwhile is
  // passed on once the child is known rather than lost or delivered to no one.
  std::optional<AllSignalsBlocked> blocked;
  std::optional<SignalForwarding> forwarding;
  if (spec.forwardInterrupts) {
    blocked.emplace();
    forwarding.emplace();
  }

  // A parent that ignores SIGPIPE must not hand that on: children expect the default; nor do
  // the forwarding handlers survive exec.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  if (forwarding) forwarding->AddDefaults(defaults);
  attr.ResetSignals(defaults);

  std::vector<char*> argv = cStrings(spec.argv);
  std::vector<char*> envp;
  char** env = environ;
  if (spec.env) {
    envp = cStrings(*spec.env);
    env = envp.data();
  }

  pid_t pid = -1;
  int rc = spawnProgram(pid, program, actions, attr, argv.data(), env);
  if (rc != 0) return OsError("start", program, rc);

  // The child holds its own copies; closing ours lets end of file arrive.
  inPipe.read.Close();
  outPipe.write.Close();
  errPipe.write.Close();

  if (forwarding) {
    SignalForwarding::SetChild(pid);
    blocked->LetForwardedThrough();  // a signal held back meanwhile is passed on now
  }

  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (spec.timeout) deadline = std::chrono::steady_clock::now() + *spec.timeout;

  ProcessResult result;
  bool finished =
      copyStreams(inPipe.write, spec.stdinText ? *spec.stdinText : std::string_view(), outPipe.read,
                  result.stdoutText, errPipe.read, result.stderrText, deadline);
  if (!finished) {
    ::kill(pid, SIGKILL);
    result.timedOut = true;
    // A grandchild may still hold the pipes open; what was read so far is kept.
    inPipe.write.Close();
    outPipe.read.Close();
    errPipe.read.Close();
  }
  // Wait without reaping first: until the zombie is reaped its pid cannot be reused, so a
  // signal forwarded at the last moment cannot reach an unrelated process.
  Error waitError;
  // The output ends as the child exits, a moment before it can be waited for: poll briefly
  // and more slowly as time passes, rather than sleeping a fixed stretch after every child.
  std::chrono::microseconds pause{20};
  for (;;) {
    const bool bounded = deadline && !result.timedOut;
    siginfo_t info{};
    if (::waitid(P_PID, id_t(pid), &info, WEXITED | WNOWAIT | (bounded ? WNOHANG : 0)) == 0) {
      if (info.si_pid == pid) break;
    } else if (errno != EINTR) {
      waitError = OsError("wait for", program, errno);
      break;
    }
    if (!bounded) continue;
    if (std::chrono::steady_clock::now() >= *deadline) {
      ::kill(pid, SIGKILL);
      result.timedOut = true;
      continue;
    }
    ::usleep(useconds_t(pause.count()));
    pause = std::min(pause * 2, std::chrono::microseconds{5000});
  }
  if (forwarding) {
    SignalForwarding::SetChild(0);
    blocked->Restore();  // a deferring caller holds later signals back again
    forwarding->Restore();
    result.interrupt = SignalForwarding::Received();
  }
  int status = 0;
  while (!waitError && ::waitpid(pid, &status, 0) != pid) {
    if (errno != EINTR) waitError = OsError("wait for", program, errno);
  }
  if (waitError) return waitError;
  if (WIFEXITED(status)) {
    result.exitStatus = WEXITSTATUS(status);
  } else {
    result.exitStatus = 1;
    result.signaled = true;
  }
  return result;
}

Result<std::string> LookPath(const std::string& name) {
  auto executable = [](const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0;
  };
  auto notFound = [&] {
    return Error::New(fmt::format("exec: {}: executable file not found in $PATH", Quote(name)),
                      ErrorKind::NotFound);
  };
  if (name.empty()) return notFound();
  if (name.find('/') != std::string::npos) {
    if (executable(name)) return name;
    return notFound();
  }
  const char* path = std::getenv("PATH");
  std::string_view entries = path != nullptr ? path : "";
  for (;;) {
    const std::size_t colon = entries.find(':');
    std::string dir(entries.substr(0, colon));
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    if (executable(candidate)) return candidate;
    if (colon == std::string_view::npos) break;
    entries.remove_prefix(colon + 1);
  }
  return notFound();
}

DeferredInterrupts::DeferredInterrupts() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  blocked_ = pthread_sigmask(SIG_BLOCK, &set, &old_) == 0;
}

DeferredInterrupts::~DeferredInterrupts() {
  if (blocked_) pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

}  // namespace quillsafe::platform
