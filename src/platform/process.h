// Child processes: posix_spawn from the search path with inherited, redirected or captured
// streams and an optional explicit environment.
#pragma once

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
};

struct ProcessResult {
  int exitStatus = 0;     // the child's exit status; 1 when it was killed by a signal
  bool signaled = false;  // killed by a signal (a time-out included)
  bool timedOut = false;
  std::string stdoutText;  // when captured
  std::string stderrText;
};

// RunProcess starts the child (no shell) and waits for it. stdinText wins over stdinFd, and
// capturing a stream wins over its descriptor; both captured streams are read together, so a
// child filling both cannot block. On a time-out the child gets SIGKILL and what it wrote so far
// is kept. The child starts with SIGPIPE at its default action and no blocked signals. An error
// means it could not be started (NotFound when the program does not exist); a non-zero exit is
// a successful result.
Result<ProcessResult> RunProcess(const ProcessSpec& spec);

}  // namespace quillsafe::platform
