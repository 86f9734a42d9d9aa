/*
 * Exercises the platform terminal layer on real pseudo-terminals and pipes: which descriptors
 * IsTerminal accepts, bell stripping in WriteTerminal and RemoveBells, how ReadKey turns byte
 * streams into keys, and TerminalGuard's raw mode and restoration. Pty opens a master/slave pair,
 * so a test can read the slave's termios and see on the master what the guard wrote. The guard
 * tests require the slave's attributes to match the saved ones exactly after scope exit or after
 * SIGINT/SIGTERM, and the closing text given to Begin to arrive. The signal case runs in a forked
 * child so that the parent survives to inspect the terminal.
 */
#include "platform/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/keys.h"

namespace quillsafe::platform {
namespace {

// A pseudo-terminal pair opened with the C library alone.
struct Pty {
  // Both stay -1 when opening fails; callers treat slave >= 0 as the only sign of success.
  int master = -1;
  int slave = -1;
  Pty() {
    // O_NOCTTY keeps the pseudo-terminal from becoming the test process's controlling terminal.
    master = posix_openpt(O_RDWR | O_NOCTTY);
    // An early return leaves slave at -1 while master may still be open; the destructor closes
    // whichever is valid.
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return;
    const char* name = ptsname(master);
    if (name != nullptr) slave = open(name, O_RDWR | O_NOCTTY);
  }
  ~Pty() {
    if (slave >= 0) close(slave);
    if (master >= 0) close(master);
  }
  // Copying is deleted because the destructor closes the descriptors, and a copy would close them
  // twice.
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;
};

// readAvailable collects what arrives on fd until it stays quiet for a moment.
std::string readAvailable(int fd, int quietMs = 200) {
  std::string out;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, quietMs) <= 0) return out;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return out;
    out.append(buf, std::size_t(n));
  }
}

// Compares only the four flag words and the control characters, not any other termios fields.
bool sameAttributes(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

TEST(IsTerminal, OnlyTerminals) {
  Pty pty;
  ASSERT_GE(pty.slave, 0);
  EXPECT_TRUE(IsTerminal(pty.slave));
  int devNull = open("/dev/null", O_RDWR);
  ASSERT_GE(devNull, 0);
  EXPECT_FALSE(IsTerminal(devNull));  // a character device, but not a terminal
  close(devNull);
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  EXPECT_FALSE(IsTerminal(p[0]));
  close(p[0]);
  close(p[1]);
  // -1 is not an open descriptor, so the answer is false rather than an error.
  EXPECT_FALSE(IsTerminal(-1));
}

TEST(WriteTerminal, RemovesBellsAndReportsFullLength) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  // The input holds 6 bytes (four BELs, 'a', 'b'); the count reports all 6 even though only "ab"
  // is written.
  Result<std::size_t> n = WriteTerminal(p[1], "\aa\a\ab\a");
  ASSERT_TRUE(n.Ok()) << n.Err().Message();
  EXPECT_EQ(*n, 6u);
  // The writer is closed before reading, so readAvailable gets end of file instead of waiting out
  // the quiet period.
  close(p[1]);
  EXPECT_EQ(readAvailable(p[0]), "ab");
  close(p[0]);
  EXPECT_EQ(RemoveBells("x\a\ay"), "xy");
}

TEST(ReadKey, DecodesKeys) {
  struct Case {
    std::string bytes;
    std::vector<Key> keys;
  };
  using K = KeyCode;
  // Each case lists the bytes written up front and the keys expected in order; "\r\n" gives two
  // Enter keys, so the '\n' after '\r' is not swallowed.
  const Case cases[] = {
      {"\r\n", {{K::Enter, ""}, {K::Enter, ""}}},
      {"\x1b[A\x1b[B\x1b[C\x1b[D", {{K::Up, ""}, {K::Down, ""}, {K::Right, ""}, {K::Left, ""}}},
      {"\x1bOA\x1bOB\x1bOC\x1bOD", {{K::Up, ""}, {K::Down, ""}, {K::Right, ""}, {K::Left, ""}}},
      {"\x7f\x08", {{K::Backspace, ""}, {K::Backspace, ""}}},
      {"\x03\x04", {{K::Interrupt, ""}, {K::EndOfInput, ""}}},
      {"aZ ", {{K::Char, "a"}, {K::Char, "Z"}, {K::Char, " "}}},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x94\x91",
       {{K::Char, "\xc3\xa9"}, {K::Char, "\xe2\x82\xac"}, {K::Char, "\xf0\x9f\x94\x91"}}},
      // Other sequences and control bytes are single keys that do nothing.
      {"\x1b[3~x", {{K::Other, ""}, {K::Char, "x"}}},
      {"\x1b[1;5Ay", {{K::Up, ""}, {K::Char, "y"}}},
      {"\x01\x1b", {{K::Other, ""}, {K::Other, ""}}},
      {"\xff", {{K::Other, ""}}},
      {"", {{K::EndOfInput, ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    // All bytes go in before the first ReadKey, so multi-byte sequences arrive in one piece.
    ASSERT_EQ(write(p[1], c.bytes.data(), c.bytes.size()), ssize_t(c.bytes.size()));
    // The lone-ESC case needs the writer open, so the reader waits and gives up.
    if (c.bytes.empty()) close(p[1]);
    for (const Key& want : c.keys) {
      // One ReadKey call per expected key; bytes left unread at the end of a case are dropped with
      // the pipe.
      Result<Key> got = ReadKey(p[0]);
      ASSERT_TRUE(got.Ok()) << got.Err().Message();
      EXPECT_EQ(got->code, want.code);
      EXPECT_EQ(got->text, want.text);
    }
    close(p[0]);
    if (!c.bytes.empty()) close(p[1]);
  }
}

TEST(ReadKey, ReadFailureIsAnError) {
  // A failed read on an invalid descriptor is reported as an error, not as EndOfInput.
  Result<Key> got = ReadKey(-1);
  EXPECT_FALSE(got.Ok());
}

TEST(TerminalGuard, RawModeAndRestoration) {
  Pty pty;
  ASSERT_GE(pty.slave, 0);
  termios before{};
  ASSERT_EQ(tcgetattr(pty.slave, &before), 0);
  {
    TerminalGuard guard;
    // Begin's result is truthy on failure; "<closing>" is written to the output descriptor when
    // the guard ends.
    ASSERT_FALSE(guard.Begin(pty.slave, pty.slave, "<closing>"));
    TerminalGuard second;
    // A second guard's Begin fails while the first one is active.
    EXPECT_TRUE(second.Begin(pty.slave, pty.slave, ""));  // one guard at a time
    ASSERT_FALSE(guard.MakeRaw());
    termios raw{};
    ASSERT_EQ(tcgetattr(pty.slave, &raw), 0);
    // Raw mode turns off echo, line editing and signal keys, and also CR-to-NL input translation,
    // but keeps output processing; VMIN 1 makes each read wait for a single byte.
    EXPECT_EQ(raw.c_lflag & (ECHO | ICANON | ISIG), 0u);
    EXPECT_EQ(raw.c_iflag & ICRNL, 0u);
    EXPECT_NE(raw.c_oflag & OPOST, 0u);
    EXPECT_EQ(raw.c_cc[VMIN], 1);
  }
  termios after{};
  ASSERT_EQ(tcgetattr(pty.slave, &after), 0);
  EXPECT_TRUE(sameAttributes(before, after));
  // The closing text reaches the master only after the guard has left scope.
  EXPECT_EQ(readAvailable(pty.master), "<closing>");

  // The previous handler is back once the guard is gone.
  struct sigaction now;
  ASSERT_EQ(sigaction(SIGTERM, nullptr, &now), 0);
  // SIGTERM is back to the default disposition, so nothing the guard installed outlives it.
  EXPECT_EQ(now.sa_handler, SIG_DFL);
}

TEST(TerminalGuard, SignalRestoresTheTerminalThenTerminates) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    Pty pty;
    ASSERT_GE(pty.slave, 0);
    termios before{};
    ASSERT_EQ(tcgetattr(pty.slave, &before), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      TerminalGuard guard;
      // Exit status 50 marks a failed setup; the parent then sees a normal exit and the
      // WIFSIGNALED check fails.
      if (guard.Begin(pty.slave, pty.slave, "<closing>") || guard.MakeRaw()) _exit(50);
      // The guard's handler must restore the terminal, write the closing text and still end the
      // process with the same signal, which WTERMSIG confirms.
      raise(sig);
      _exit(51);  // not reached: the signal ends the process
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), sig);
    termios after{};
    ASSERT_EQ(tcgetattr(pty.slave, &after), 0);
    EXPECT_TRUE(sameAttributes(before, after));
    // The closing text comes from the child's handler, since the child never returns normally.
    EXPECT_EQ(readAvailable(pty.master), "<closing>");
  }
}

}  // namespace
}  // namespace quillsafe::platform
