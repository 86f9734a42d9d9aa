// Terminals: the terminal test, the guard that puts a terminal back the way it was found, and
// the writer that draws prompts on it.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/error.h"

namespace quillsafe::platform {

// IsTerminal reports whether fd is open on a terminal (isatty), not merely a character device
// such as /dev/null.
bool IsTerminal(int fd);

// TerminalWidth is the column count of the terminal on fd, or 80 when it cannot be told.
int TerminalWidth(int fd);

// RemoveBells returns text without its BEL bytes (7).
std::string RemoveBells(std::string_view text);

// WriteTerminal writes text to fd without its BEL bytes, retrying short writes, and reports the
// full length of text as written.
Result<std::size_t> WriteTerminal(int fd, std::string_view text);

// TerminalGuard saves the attributes of the terminal on inFd and puts them back, followed by a
// closing text written to outFd (for the prompts: show the cursor, reset colours), when End runs
// or the guard is destroyed. While a guard is active, SIGINT, SIGTERM, SIGHUP and SIGQUIT (those
// not ignored) first do the same restoration and then take their default action; the previous
// handlers come back at End. One guard is active at a time in a process.
class TerminalGuard {
 public:
  TerminalGuard() = default;
  TerminalGuard(const TerminalGuard&) = delete;
  TerminalGuard& operator=(const TerminalGuard&) = delete;
  ~TerminalGuard() { End(); }

  // Begin saves the attributes and installs the handlers. closing is at most 63 bytes.
  Error Begin(int inFd, int outFd, std::string_view closing);
  // MakeRaw switches the terminal to reading key by key: no echo, no line editing, no signal
  // keys (Ctrl-C arrives as byte 3), no CR translation. Output processing stays on so that
  // "\n" starts a new line.
  Error MakeRaw();
  // End restores the terminal now; later calls do nothing.
  void End();

 private:
  bool active_ = false;
};

}  // namespace quillsafe::platform
