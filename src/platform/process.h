// Child processes: posix_spawn from the search path with inherited, redirected or captured
// streams and an optional explicit environment.
#pragma once

#include <signal.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace quillsafe::platform {

struct ProcessSpec {
  std::vector<std::string> argv;                // argv[0] is looked up in PATH unless it has '/'
  std::optional<std::vector<std::string>> env;  // "NAME=value"; the parent's when absent
  int stdinFd = -1;                             // -1: inherit; otherwise dup'd onto fd 0
  int stdoutFd = -1;                            // -1: inherit (unless captured)
  int stderrFd = -1;
  bool captureStdout = false;
  bool captureStderr = false;
  std::optional<std::string> stdinText;              // written to a pipe on fd 0 when set
  std::optional<std::chrono::milliseconds> timeout;  // the child is killed after this long
  // The child's standard error goes into the standard output capture (captureStdout must be
  // set): one stream in the order the child wrote it.
  bool stderrToStdout = false;
  // While the child runs, SIGINT and SIGTERM sent to this process are passed on to it instead
  // of ending this process (also when a DeferredInterrupts holds them back), and
  // ProcessResult::interrupt tells which one arrived.
  bool forwardInterrupts = false;
};

struct ProcessResult {
  int exitStatus = 0;     // the child's exit status; 1 when it was killed by a signal
  bool signaled = false;  // killed by a signal (a time-out included)
  bool timedOut = false;
  std::string stdoutText;  // when captured
  std::string stderrText;
  int interrupt = 0;  // with forwardInterrupts: the signal this process got meanwhile, or 0
};

// RunProcess starts the child (no shell) and waits for it. stdinText wins over stdinFd, and
// capturing a stream wins over its descriptor; both captured streams are read together, so a
// child filling both cannot block. On a time-out the child gets SIGKILL and what it wrote so far
// is kept. The child starts with SIGPIPE at its default action and no blocked signals. An error
// means it could not be started (NotFound when the program does not exist); a non-zero exit is
// a successful result.
Result<ProcessResult> RunProcess(const ProcessSpec& spec);

// LookPath finds an executable on this process's search path as posix_spawnp would: each entry
// of PATH (an empty one is the working directory) joined with name, the first that is not a
// directory and has an execute bit. A name containing '/' is checked alone. Not found gives a
// NotFound error.
Result<std::string> LookPath(const std::string& name);

// DeferredInterrupts holds SIGINT and SIGTERM back from this thread while it lives, so that
// work that must be undone on every way out (a temporary file of secrets) finishes before such
// a signal takes its usual effect when the deferral ends. RunProcess with forwardInterrupts
// still receives them while its child runs.
class DeferredInterrupts {
 public:
  DeferredInterrupts();
  DeferredInterrupts(const DeferredInterrupts&) = delete;
  DeferredInterrupts& operator=(const DeferredInterrupts&) = delete;
  ~DeferredInterrupts();

 private:
  sigset_t old_{};
  bool blocked_ = false;
};

}  // namespace quillsafe::platform
