/*
 * PtyChild starts a program with forkpty on a new pseudo-terminal whose starting attributes are
 * copied from a throwaway one. readAvailable does one poll and at most one read into output_;
 * WaitFor and Wait loop over it until text appears, the child exits or a deadline passes. The
 * parent keeps the slave side open so the terminal's attributes can be read after the child exits.
 * The destructor kills and reaps any child that was not waited for.
 */
#include "testing/pty.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace quillsafe::testutil {

namespace {

// The attributes the kernel gives a fresh pseudo-terminal.
termios freshAttributes() {
  // When openpty fails, zeroed attributes are returned.
  termios t{};
  int master = -1;
  int slave = -1;
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) == 0) {
    tcgetattr(slave, &t);
    close(master);
    close(slave);
  }
  return t;
}

}  // namespace

PtyChild::PtyChild(const std::vector<std::string>& argv, const EnvChanges& env) {
  initial_ = freshAttributes();
  winsize size{};
  size.ws_row = 24;
  size.ws_col = 80;
  // Everything the child needs is built before the fork.
  std::vector<std::string> args = argv;
  std::vector<std::string> envStrings = ChildEnvironment(env);
  // The pointers point into args and envStrings, which stay alive in the child until execve.
  std::vector<char*> cArgs;
  for (std::string& a : args)
    cArgs.push_back(a.data());
  cArgs.push_back(nullptr);
  std::vector<char*> cEnv;
  for (std::string& e : envStrings)
    cEnv.push_back(e.data());
  cEnv.push_back(nullptr);

  termios attributes = initial_;
  // forkpty makes the slave the child's controlling terminal and its descriptors 0, 1 and 2, with
  // the given attributes and an 80 by 24 size.
  pid_t pid = forkpty(&master_, nullptr, &attributes, &size);
  if (pid == 0) {
    // execve does no PATH search, so argv[0] must be a path; exit code 127 marks a failed exec.
    execve(cArgs[0], cArgs.data(), cEnv.data());
    _exit(127);
  }
  // pid_ stays -1, so Started() is false and Wait returns -1.
  if (pid < 0) {
    master_ = -1;
    return;
  }
  pid_ = pid;
  // Close-on-exec keeps later children from inheriting the master.
  fcntl(master_, F_SETFD, FD_CLOEXEC);
  // O_NOCTTY keeps the slave from becoming this process's controlling terminal.
  if (const char* name = ptsname(master_)) slave_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
}

PtyChild::~PtyChild() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (master_ >= 0) close(master_);
  if (slave_ >= 0) close(slave_);
}

void PtyChild::readAvailable(int waitMs) {
  pollfd fd = {master_, POLLIN, 0};
  // Returns on time-out, on a poll error, or on an event without POLLIN, such as a bare hang-up.
  // Each call reads at most 4096 bytes.
  if (poll(&fd, 1, waitMs) <= 0 || (fd.revents & POLLIN) == 0) return;
  char buffer[4096];
  ssize_t got = read(master_, buffer, sizeof buffer);
  if (got > 0) output_.append(buffer, static_cast<std::size_t>(got));
}

bool PtyChild::WaitFor(std::string_view text, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The search covers all output so far, so text printed before this call also matches.
  while (output_.find(text) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    // Waits in slices of at most 50 ms until the deadline.
    readAvailable(static_cast<int>(std::min<long long>(left.count(), 50)));
  }
  return true;
}

void PtyChild::Send(std::string_view keys) {
  while (!keys.empty()) {
    // A partial write sends the rest on the next pass; an error other than EINTR gives up
    // silently.
    ssize_t wrote = write(master_, keys.data(), keys.size());
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return;
    keys.remove_prefix(static_cast<std::size_t>(wrote));
  }
}

int PtyChild::Wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return -1;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int wstatus = 0;
  bool exited = false;
  while (!exited) {
    // WNOHANG lets the loop keep reading between checks, so a child writing a lot is not blocked
    // on a full terminal buffer.
    pid_t got = waitpid(pid_, &wstatus, WNOHANG);
    if (got == pid_) {
      exited = true;
      break;
    }
    // On time-out the child is killed and reaped, and -1 is returned.
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &wstatus, 0);
      pid_ = -1;
      return -1;
    }
    readAvailable(20);
  }
  pid_ = -1;
  // The terminal keeps what the child wrote last; read until it stays quiet.
  for (std::size_t before = output_.size() + 1; before != output_.size();) {
    before = output_.size();
    readAvailable(50);
  }
  return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
}

termios PtyChild::Attributes() const {
  termios t{};
  // Falls back to the master when the slave could not be opened.
  tcgetattr(slave_ >= 0 ? slave_ : master_, &t);
  return t;
}

bool SameTerminalMode(const termios& a, const termios& b) {
  // Speeds and the line discipline are not compared.
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

}  // namespace quillsafe::testutil
