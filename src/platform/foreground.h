// The user's own command run in the foreground: the parent waits for it and hands it the
// interrupt and termination signals instead of dying first.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quillsafe::platform {

// ByteSink receives a piped output stream of the child in the order it was written.
using ByteSink = std::function<Error(std::string_view bytes)>;

struct ForegroundSpec {
  // argv[0] is looked up on this process's search path unless it contains '/'.
  std::vector<std::string> argv;
  // The child's whole environment, "NAME=value" entries.
  std::vector<std::string> env;
  int stdinFd = 0;
  // Used when the matching sink is empty: the child writes straight to these descriptors.
  int stdoutFd = 1;
  int stderrFd = 2;
  // When set, the stream is a pipe that its own thread copies into the sink while the child
  // runs; both copies are complete when RunForeground returns.
  ByteSink stdoutSink;
  ByteSink stderrSink;
};

struct ForegroundResult {
  int exitStatus = 0;     // the child's exit status; 1 when a signal ended it
  bool signaled = false;  // ended by a signal
  int signal = 0;
  // The first error a sink returned; the pipe is still drained after it so the child never
  // blocks on a full pipe.
  Error outputError;
};

// RunForeground starts the child and waits for it. While it runs, SIGINT and SIGTERM received
// by this process are passed on to the child (a terminal's Ctrl-C already reaches both) and do
// not end this process; the previous dispositions are restored before returning. The child
// starts with default signal dispositions and no blocked signals. An error means the child
// could not be started (NotFound when the program does not exist).
Result<ForegroundResult> RunForeground(const ForegroundSpec& spec);

}  // namespace quillsafe::platform
