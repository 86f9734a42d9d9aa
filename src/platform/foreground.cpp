#include "platform/foreground.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/internal/signals.h"
#include "platform/internal/spawn.h"

namespace quillsafe::platform {
namespace {

// startError is why a program could not be started; the caller names the program.
Error startError(const std::string& program, int errnum) {
  if (errnum == ENOENT && program.find('/') == std::string::npos) {
    return Error::New("executable file not found in $PATH", ErrorKind::NotFound);
  }
  return Error::New(ErrnoText(errnum), errnum == ENOENT ? ErrorKind::NotFound : ErrorKind::Plain);
}

// copyOutput copies what the child writes on fd into sink, one read of up to 64 KiB at a time,
// until end of file. After a sink error it stops reading and closes fd, so that the child's
// next write fails as on a closed stream instead of blocking on a full pipe. It owns fd.
void copyOutput(int fd, const ByteSink& sink, Error& failure) {
  constexpr std::size_t kChunk = 64 * 1024;
  std::unique_ptr<char[]> buf(new (std::nothrow) char[kChunk]);
  if (!buf) {
    failure = Errorf("copy child output: out of memory");
  } else {
    for (;;) {
      ssize_t n = ::read(fd, buf.get(), kChunk);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        failure = OsError("read", "child output", errno);
        break;
      }
      if (n == 0) break;
      Error err;
      try {
        err = sink(std::string_view(buf.get(), std::size_t(n)));
      } catch (const std::exception& e) {
        err = Errorf("copy child output: {}", e.what());
      }
      if (err) {
        failure = std::move(err);
        break;
      }
    }
  }
  ::close(fd);
}

// Copier is one stream's copy thread; it is joined on every path.
class Copier {
 public:
  Copier() = default;
  Copier(const Copier&) = delete;
  Copier& operator=(const Copier&) = delete;
  ~Copier() { Join(); }

  // Start hands fd to a new thread; fd is closed here when the thread cannot be started.
  Error Start(Fd& fd, const ByteSink& sink) {
    try {
      thread_ = std::thread(copyOutput, fd.Get(), std::cref(sink), std::ref(failure_));
    } catch (const std::system_error& e) {
      fd.Close();
      return Errorf("start output copy: {}", e.what());
    }
    fd.Release();
    return {};
  }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  Error& Failure() { return failure_; }

 private:
  std::thread thread_;
  Error failure_;
};

}  // namespace

Result<ForegroundResult> RunForeground(const ForegroundSpec& spec) {
  if (spec.argv.empty() || spec.argv[0].empty()) return Errorf("no program to run");
  const std::string& program = spec.argv[0];

  // Declared first so that they are joined last, after the pipes' write ends are closed.
  Copier outCopy, errCopy;
  Fd devNull;
  int stdinFd = spec.stdinFd;
  if (stdinFd < 0) {
    devNull.Reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (devNull.Get() < 0) return OsError("open", "/dev/null", errno);
    stdinFd = devNull.Get();
  }
  Pipe outPipe, errPipe;
  if (spec.stdoutSink) {
    if (Error err = makePipe(outPipe); err) return err;
  }
  if (spec.stderrSink) {
    if (Error err = makePipe(errPipe); err) return err;
  }

  FileActions actions;
  Attributes attr;
  if (!actions.Ok() || !attr.Ok()) return Errorf("unable to prepare the child process");
  // dup2 onto the same descriptor also clears its close-on-exec flag.
  posix_spawn_file_actions_adddup2(actions.Get(), stdinFd, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(
      actions.Get(), spec.stdoutSink ? outPipe.write.Get() : spec.stdoutFd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(
      actions.Get(), spec.stderrSink ? errPipe.write.Get() : spec.stderrFd, STDERR_FILENO);

  std::vector<char*> argv = cStrings(spec.argv);
  std::vector<char*> envp = cStrings(spec.env);

  AllSignalsBlocked blocked;
  SignalForwarding forwarding;

  // Handlers do not survive exec; SIGPIPE is reset too, in case this process's libraries
  // ignore it. This thread blocks everything right now, the child blocks nothing.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  forwarding.AddDefaults(defaults);
  attr.ResetSignals(defaults);

  // The copy threads start before the child so that a failure to start one leaves no child.
  if (spec.stdoutSink) {
    if (Error err = outCopy.Start(outPipe.read, spec.stdoutSink); err) return err;
  }
  if (spec.stderrSink) {
    if (Error err = errCopy.Start(errPipe.read, spec.stderrSink); err) return err;
  }

  // The search path is this process's, not the one in the child's environment.
  pid_t pid = -1;
  const int rc = spawnProgram(pid, program, actions, attr, argv.data(), envp.data());
  // The child holds its own copies; closing ours lets end of file reach the copy threads.
  outPipe.write.Close();
  errPipe.write.Close();
  devNull.Close();
  if (rc != 0) return startError(program, rc);

  SignalForwarding::SetChild(pid);
  blocked.Restore();  // a signal held back meanwhile is forwarded now

  // Wait without reaping first: until the zombie is reaped its pid cannot be reused, so a
  // signal forwarded at the last moment cannot reach an unrelated process.
  Error waitError;
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, id_t(pid), &info, WEXITED | WNOWAIT) == 0) break;
    if (errno == EINTR) continue;
    waitError = OsError("wait for", program, errno);
    break;
  }
  SignalForwarding::SetChild(0);
  forwarding.Restore();
  int status = 0;
  while (!waitError && ::waitpid(pid, &status, 0) != pid) {
    if (errno != EINTR) waitError = OsError("wait for", program, errno);
  }
  // A process the child started may still hold the pipes; the copies end when it closes them.
  outCopy.Join();
  errCopy.Join();
  if (waitError) return waitError;

  ForegroundResult result;
  if (WIFEXITED(status)) {
    result.exitStatus = WEXITSTATUS(status);
  } else {
    result.exitStatus = 1;
    result.signaled = WIFSIGNALED(status);
    result.signal = result.signaled ? WTERMSIG(status) : 0;
  }
  result.outputError = outCopy.Failure() ? outCopy.Failure() : errCopy.Failure();
  return result;
}

}  // namespace quillsafe::platform
