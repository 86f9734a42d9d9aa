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
  int stdinFd = 0;  // -1: /dev/null
  // Used when the matching sink is empty: the child writes straight to these descriptors.
  int stdoutFd = 1;
  int stderrFd = 2;
  // When set, the stream is a pipe that its own thread copies into the sink while the child
  // runs, each read (up to 64 KiB) as soon as it arrives; both copies are complete when
  // RunForeground returns. The copy threads block every signal, so a sink writing to a closed
  // pipe gets EPIPE rather than SIGPIPE.
  ByteSink stdoutSink;
  ByteSink stderrSink;
};

struct ForegroundResult {
  int exitStatus = 0;     // the child's exit status; 1 when a signal ended it
  bool signaled = false;  // ended by a signal
  int signal = 0;
  // The first error a sink (or reading its pipe) gave. That stream is closed after it, so the
  // child's further writes there fail as on a closed stream instead of blocking on a full pipe.
  Error outputError;
};

// RunForeground starts the child and waits for it. While it runs, SIGINT and SIGTERM sent to
// this process are passed on to the child and do not end this process; a terminal's Ctrl-C,
// which already reaches both, is not passed on again. The previous dispositions are restored
// before returning. The child starts with no blocked signals and with handled signals and
// SIGPIPE at their defaults; SIGINT or SIGTERM ignored here stays ignored there (nohup).
// An error means the child could not be started: its message is the cause alone, for the
// caller to prefix with the program (NotFound when the program does not exist). One call at a
// time per process.
Result<ForegroundResult> RunForeground(const ForegroundSpec& spec);

}  // namespace quillsafe::platform
