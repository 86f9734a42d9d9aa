// Running the built quillsafe binary as a child: given arguments, environment changes and
// standard input; captured standard output, standard error and exit status.
#pragma once

#include <chrono>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace quillsafe::testutil {

// BinaryPath is the program under test, from QS_BINARY (set by ctest); empty when unset.
std::string BinaryPath();

// EnvChanges edits the parent's environment for a child: a value sets, nullopt unsets; the
// last change of a name wins.
using EnvChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

// ChildEnvironment returns this process's environment with the changes applied, as
// "NAME=value" entries.
std::vector<std::string> ChildEnvironment(const EnvChanges& changes);

struct ChildOptions {
  EnvChanges env;
  std::optional<std::string> stdinText;  // written to a pipe; otherwise stdinPath is opened
  std::string stdinPath = "/dev/null";
  std::string stdoutPath;  // when set, standard output goes to this file instead of a pipe
  std::string cwd;         // the child's working directory; the parent's when empty
  std::chrono::milliseconds timeout{20000};
  // When both are set, the child is sent signal once something exists at signalWhenExists
  // (looked for while it runs, e.g. a file a fake tool writes when it has started).
  std::string signalWhenExists;
  int signal = 0;
};

struct ChildResult {
  std::string out;
  std::string err;
  int status = -1;  // exit status, or -1 when killed by a signal
  int signal = 0;   // the signal that ended the child
  bool timedOut = false;
  bool started = true;
};

// RunChild runs program with argv (argv[0] included) and waits for it, killing it after the
// time-out.
ChildResult RunChild(const std::string& program, const std::vector<std::string>& argv,
                     const ChildOptions& options = {});

// RunQuillsafe runs BinaryPath() with the given arguments (the program name is added).
ChildResult RunQuillsafe(const std::vector<std::string>& args, const ChildOptions& options = {});

// RunQuillsafeKilledAfter starts BinaryPath() with args, the environment changes and working
// directory of options and standard output discarded, sends it SIGKILL after delay and reaps
// it; returns whether the signal ended it (false when it had finished first).
bool RunQuillsafeKilledAfter(const std::vector<std::string>& args, const ChildOptions& options,
                             std::chrono::microseconds delay);

// KillMoments draws the moments at which a command is killed, at random within the time one
// whole run of it took. A command that finished before its kill shows that it now runs faster
// than that (a warm cache, a quieter machine), so later moments are drawn before that one: most
// kills must land inside a run, or a kill test shows nothing.
class KillMoments {
 public:
  KillMoments(std::chrono::microseconds wholeRun, unsigned seed);

  std::chrono::microseconds Next();
  // Finished tells that the last moment came after the command had finished.
  void Finished();

 private:
  std::mt19937 random_;
  long upper_;
  long last_ = 0;
};

}  // namespace quillsafe::testutil
