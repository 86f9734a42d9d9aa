// Running a program on a pseudo-terminal, as a user at a terminal would: send keys, wait for
// text, and read the terminal attributes the program leaves behind.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "testing/child.h"

namespace quillsafe::testutil {

// The key sequences a terminal sends.
inline constexpr std::string_view kKeyEnter = "\r";
inline constexpr std::string_view kKeyInterrupt = "\x03";
inline constexpr std::string_view kKeyEndOfInput = "\x04";
inline constexpr std::string_view kKeyDown = "\x1b[B";
inline constexpr std::string_view kKeyUp = "\x1b[A";

class PtyChild {
 public:
  // Starts argv (argv[0] is the program path) with the pty as its controlling terminal and
  // its standard input, output and error. The terminal starts with the attributes a new
  // pseudo-terminal has, 80 columns by 24 rows.
  PtyChild(const std::vector<std::string>& argv, const EnvChanges& env);
  ~PtyChild();
  PtyChild(const PtyChild&) = delete;
  PtyChild& operator=(const PtyChild&) = delete;

  bool Started() const { return pid_ > 0; }

  // WaitFor reads output until it contains text (searched from the start of all output);
  // false on time-out or when the child closed the terminal first.
  bool WaitFor(std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(10));

  void Send(std::string_view keys);

  // Wait waits for the child to exit, then reads what it wrote last; returns the exit status,
  // or -1 when it was killed by a signal or killed after the time-out.
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));

  const std::string& Output() const { return output_; }

  // Attributes of the terminal as the program sees it; Initial() before it started.
  termios Attributes() const;
  const termios& Initial() const { return initial_; }

 private:
  void readAvailable(int waitMs);
  pid_t pid_ = -1;
  int master_ = -1;
  int slave_ = -1;  // held open so the terminal outlives the child for the final checks
  termios initial_{};
  std::string output_;
};

// SameTerminalMode compares the flag words and control characters of two attribute sets.
bool SameTerminalMode(const termios& a, const termios& b);

}  // namespace quillsafe::testutil
