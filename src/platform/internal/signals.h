// Passing SIGINT and SIGTERM on to the one child this process waits for, shared by the
// foreground runner and the captured-output runner.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cstddef>

namespace quillsafe::platform {

// AllSignalsBlocked blocks every signal in this thread until Restore: signals that arrive
// while a child is being started wait until the forwarding knows the child, and threads
// started meanwhile inherit the full mask, so no signal is ever handled on them.
class AllSignalsBlocked {
 public:
  AllSignalsBlocked();
  AllSignalsBlocked(const AllSignalsBlocked&) = delete;
  AllSignalsBlocked& operator=(const AllSignalsBlocked&) = delete;
  ~AllSignalsBlocked() { Restore(); }
  // LetForwardedThrough puts the mask back as it was but with SIGINT and SIGTERM unblocked,
  // for a caller that holds them back while it works (DeferredInterrupts); Restore puts it back
  // exactly as it was.
  void LetForwardedThrough();
  void Restore();

 private:
  sigset_t old_{};
  bool blocked_ = false;
};

// SignalForwarding installs the forwarding handler for SIGINT and SIGTERM and puts the
// previous dispositions back on Restore. While installed, those signals are passed on to the
// child named by SetChild (unless the terminal already sent them to the whole foreground
// process group) and do not end this process; the last one that arrived is remembered. A
// signal this process was started ignoring stays ignored, for this process and for the child:
// whoever ignored it meant both. One at a time per process.
class SignalForwarding {
 public:
  SignalForwarding();
  SignalForwarding(const SignalForwarding&) = delete;
  SignalForwarding& operator=(const SignalForwarding&) = delete;
  ~SignalForwarding() { Restore(); }

  // AddDefaults adds to set the forwarded signals the child must start at their default.
  void AddDefaults(sigset_t& set) const;
  // SetChild names the child signals go to; 0 for none.
  static void SetChild(pid_t pid);
  // Received is the last forwarded signal that arrived since construction, 0 for none.
  static int Received();

  void Restore();

 private:
  static constexpr std::size_t kCount = 2;
  struct sigaction old_[kCount] {};
  bool installed_[kCount] = {};
};

}  // namespace quillsafe::platform
