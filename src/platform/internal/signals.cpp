#include "platform/internal/signals.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstddef>
#include <iterator>

namespace quillsafe::platform {
namespace {

constexpr int kForwarded[] = {SIGINT, SIGTERM};

// The child that forwarded signals go to; 0 while none runs. The signal handler reads it.
std::atomic<pid_t> gForwardedChild{0};
static_assert(std::atomic<pid_t>::is_always_lock_free);
// The last signal the handler saw, for the caller to act on once the child has ended.
std::atomic<int> gReceived{0};
static_assert(std::atomic<int>::is_always_lock_free);

void forwardSignal(int sig, siginfo_t* info, void* /*context*/) {
  const int saved = errno;
  gReceived.store(sig, std::memory_order_relaxed);
  bool fromTerminal = false;
#ifdef SI_KERNEL
  // The terminal sends its interrupt to the whole foreground process group, the child
  // included: passing it on again would deliver it twice (a second Ctrl-C often means "force").
  fromTerminal = info != nullptr && info->si_code == SI_KERNEL;
#else
  (void)info;
#endif
  const pid_t child = gForwardedChild.load(std::memory_order_relaxed);
  if (child > 0 && !fromTerminal) ::kill(child, sig);
  errno = saved;
}

}  // namespace

AllSignalsBlocked::AllSignalsBlocked() {
  sigset_t all;
  sigfillset(&all);
  blocked_ = pthread_sigmask(SIG_BLOCK, &all, &old_) == 0;
}

void AllSignalsBlocked::Restore() {
  if (blocked_) pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  blocked_ = false;
}

void AllSignalsBlocked::LetForwardedThrough() {
  if (!blocked_) return;
  sigset_t mask = old_;
  for (int sig : kForwarded)
    sigdelset(&mask, sig);
  pthread_sigmask(SIG_SETMASK, &mask, nullptr);
}

SignalForwarding::SignalForwarding() {
  static_assert(std::size(kForwarded) == kCount);
  gReceived.store(0);
  for (std::size_t i = 0; i < kCount; ++i) {
    struct sigaction now {};
    now.sa_sigaction = forwardSignal;
    now.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&now.sa_mask);
    if (::sigaction(kForwarded[i], nullptr, &old_[i]) != 0) continue;
    if (!(old_[i].sa_flags & SA_SIGINFO) && old_[i].sa_handler == SIG_IGN) continue;
    installed_[i] = ::sigaction(kForwarded[i], &now, nullptr) == 0;
  }
}

void SignalForwarding::AddDefaults(sigset_t& set) const {
  for (std::size_t i = 0; i < kCount; ++i) {
    if (installed_[i]) sigaddset(&set, kForwarded[i]);
  }
}

void SignalForwarding::SetChild(pid_t pid) {
  gForwardedChild.store(pid);
}

int SignalForwarding::Received() {
  return gReceived.load();
}

void SignalForwarding::Restore() {
  for (std::size_t i = 0; i < kCount; ++i) {
    if (installed_[i]) ::sigaction(kForwarded[i], &old_[i], nullptr);
    installed_[i] = false;
  }
}

}  // namespace quillsafe::platform
