/*
 * Provides terminal helpers (detection, width, writing with bells removed) and a guard that saves
 * the terminal's attributes, switches it to raw mode and restores it. Begin stores the saved
 * attributes and a closing text in the file-wide g_guard, then installs handlers for SIGINT,
 * SIGTERM, SIGHUP and SIGQUIT. MakeRaw derives raw settings from that saved copy. End restores the
 * attributes, writes the closing text and puts back the previous handlers. A guarded signal that
 * arrives in between restores the terminal from g_guard, then is re-raised with its default
 * action.
 */
#include "platform/terminal.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace quillsafe::platform {
namespace {

constexpr int kGuardedSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr std::size_t kSignalCount = sizeof kGuardedSignals / sizeof kGuardedSignals[0];

// What a signal handler needs to restore the terminal, kept in plain storage that is set up
// before the handlers are installed and read only with async-signal-safe calls.
struct GuardState {
  volatile sig_atomic_t active;
  int inFd;
  int outFd;
  termios saved;
  // The buffer has a fixed size so the handler never allocates, and Begin rejects closing texts of
  // 64 bytes or more.
  char closing[64];
  std::size_t closingLen;
  struct sigaction previous[kSignalCount];
  bool installed[kSignalCount];
};

constinit GuardState g_guard{};

void restoreFromSignal(int sig) {
  int savedErrno = errno;
  // Once End has cleared the state, the handler only re-raises the signal.
  if (g_guard.active) {
    tcsetattr(g_guard.inFd, TCSANOW, &g_guard.saved);
    if (g_guard.closingLen > 0) {
      ssize_t n = write(g_guard.outFd, g_guard.closing, g_guard.closingLen);
      (void)n;
    }
  }
  struct sigaction dfl;
  std::memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
  // The signal stays blocked until this handler returns, and is then delivered with its
  // default action.
  raise(sig);
  errno = savedErrno;
}

}  // namespace

bool IsTerminal(int fd) {
  return fd >= 0 && isatty(fd) == 1;
}

int TerminalWidth(int fd) {
  winsize ws{};
  // Falls back to 80 columns when fd is negative, is not a terminal, or reports a width of zero.
  if (fd >= 0 && ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

std::string RemoveBells(std::string_view text) {
  std::string out(text);
  out.erase(std::remove(out.begin(), out.end(), '\a'), out.end());
  return out;
}

Result<std::size_t> WriteTerminal(int fd, std::string_view text) {
  std::string filtered = RemoveBells(text);
  std::size_t done = 0;
  while (done < filtered.size()) {
    ssize_t n = write(fd, filtered.data() + done, filtered.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return OsError("write", "terminal", errno);
    }
    done += std::size_t(n);
  }
  // Returns the length of the caller's text, not of the filtered one: for "a\ab" it writes 2 bytes
  // and returns 3.
  return text.size();
}

Error TerminalGuard::Begin(int inFd, int outFd, std::string_view closing) {
  if (active_ || g_guard.active) return Errorf("a terminal prompt is already open");
  if (closing.size() >= sizeof g_guard.closing) return Errorf("terminal closing text too long");
  termios saved{};
  if (tcgetattr(inFd, &saved) != 0) return OsError("read attributes of", "terminal", errno);

  g_guard.inFd = inFd;
  g_guard.outFd = outFd;
  g_guard.saved = saved;
  std::memcpy(g_guard.closing, closing.data(), closing.size());
  g_guard.closingLen = closing.size();
  // All of the state is filled in before any handler is installed, so a signal that arrives during
  // the loop finds it complete.
  g_guard.active = 1;
  active_ = true;

  for (std::size_t i = 0; i < kSignalCount; ++i) {
    g_guard.installed[i] = false;
    struct sigaction previous;
    if (sigaction(kGuardedSignals[i], nullptr, &previous) != 0) continue;
    // An ignored signal stays ignored: whoever ignored it did not want it to end the process.
    if (!(previous.sa_flags & SA_SIGINFO) && previous.sa_handler == SIG_IGN) continue;
    struct sigaction mine;
    std::memset(&mine, 0, sizeof mine);
    mine.sa_handler = restoreFromSignal;
    sigemptyset(&mine.sa_mask);
    for (int s : kGuardedSignals)
      sigaddset(&mine.sa_mask, s);
    if (sigaction(kGuardedSignals[i], &mine, &g_guard.previous[i]) == 0) {
      g_guard.installed[i] = true;
    }
  }
  return Error();
}

Error TerminalGuard::MakeRaw() {
  if (!active_) return Errorf("terminal guard is not active");
  termios raw = g_guard.saved;
  // Starting from the saved attributes keeps the restore exact, and output processing stays on so
  // that a newline still returns the carriage.
  raw.c_iflag &= ~tcflag_t(BRKINT | ICRNL | INLCR | IGNCR | INPCK | ISTRIP | IXON);
  raw.c_oflag |= OPOST | ONLCR;
  raw.c_cflag |= CS8;
  raw.c_lflag &= ~tcflag_t(ECHO | ICANON | IEXTEN | ISIG);
  // A read returns as soon as one byte is available, with no timer between bytes.
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  if (tcsetattr(g_guard.inFd, TCSANOW, &raw) != 0) {
    return OsError("set attributes of", "terminal", errno);
  }
  return Error();
}

void TerminalGuard::End() {
  if (!active_) return;
  active_ = false;
  // The guarded signals wait while the state is taken down, so a handler never sees it half
  // restored.
  sigset_t block, old;
  sigemptyset(&block);
  for (int s : kGuardedSignals)
    sigaddset(&block, s);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  tcsetattr(g_guard.inFd, TCSANOW, &g_guard.saved);
  if (g_guard.closingLen > 0) {
    (void)WriteTerminal(g_guard.outFd, std::string_view(g_guard.closing, g_guard.closingLen));
  }
  for (std::size_t i = 0; i < kSignalCount; ++i) {
    if (g_guard.installed[i]) sigaction(kGuardedSignals[i], &g_guard.previous[i], nullptr);
    g_guard.installed[i] = false;
  }
  // The state is cleared while the signals are still blocked, so a held signal reaches the
  // previous handler once the mask returns.
  g_guard.active = 0;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

}  // namespace quillsafe::platform
