/*
 * Starts child processes for tests with posix_spawn, sends them input, and collects their output
 * and exit status. Standard input comes from a pipe or a file, standard output goes to a pipe or a
 * file, and standard error always goes to a pipe. One poll loop then reads both output pipes and
 * feeds input until both output pipes close or the deadline passes, and the child is reaped last.
 * ChildEnvironment builds every child's environment from this process's own.
 * RunQuillsafeKilledAfter is a bare spawn that kills after a fixed delay. KillMoments narrows its
 * random delays whenever a drawn one came too late.
 */
#include "testing/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>

extern char** environ;

namespace quillsafe::testutil {

namespace {

// The pointers point into the strings' own buffers, followed by a nullptr as argv and envp need.
// The strings must stay alive and unresized while the result is in use.
std::vector<char*> cStrings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (std::string& s : strings)
    out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Resetting fd to -1 makes a second close of the same variable do nothing; the cleanup after
// spawning and after the loop relies on this.
void closeFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

}  // namespace

std::string BinaryPath() {
  const char* path = std::getenv("QS_BINARY");
  return path != nullptr ? path : "";
}

// The first pass keeps each parent entry whose name no change mentions; an entry without '=' uses
// its whole text as the name. The second pass appends only the last change of each name, and only
// when it holds a value. Example: {A=1, A unset} drops the parent's A and adds nothing.
std::vector<std::string> ChildEnvironment(const EnvChanges& changes) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    bool changed = false;
    for (const auto& change : changes)
      changed = changed || change.first == name;
    if (!changed) env.emplace_back(entry);
  }
  // The last change of a name wins.
  for (std::size_t i = 0; i < changes.size(); ++i) {
    bool later = false;
    for (std::size_t j = i + 1; j < changes.size(); ++j)
      later = later || changes[j].first == changes[i].first;
    if (!later && changes[i].second) env.push_back(changes[i].first + "=" + *changes[i].second);
  }
  return env;
}

ChildResult RunChild(const std::string& program, const std::vector<std::string>& argv,
                     const ChildOptions& options) {
  ChildResult result;
  int inPipe[2] = {-1, -1};
  int outPipe[2] = {-1, -1};
  int errPipe[2] = {-1, -1};
  int inFile = -1;
  int outFile = -1;
  // A set stdinText always gets a pipe, even when it is empty; otherwise stdinPath is opened.
  if (options.stdinText) {
    // Every descriptor is opened close-on-exec, so the child inherits only the three that the file
    // actions dup2 onto 0, 1 and 2.
    if (pipe2(inPipe, O_CLOEXEC) != 0) std::abort();
  } else {
    inFile = open(options.stdinPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (inFile < 0) std::abort();
  }
  if (!options.stdoutPath.empty()) {
    // The output file is created or truncated with mode 0600.
    outFile = open(options.stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (outFile < 0) std::abort();
  } else if (pipe2(outPipe, O_CLOEXEC) != 0) {
    std::abort();
  }
  if (pipe2(errPipe, O_CLOEXEC) != 0) std::abort();

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, options.stdinText ? inPipe[0] : inFile, 0);
  posix_spawn_file_actions_adddup2(&actions, outFile >= 0 ? outFile : outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());

  std::vector<std::string> args = argv;
  std::vector<std::string> env = ChildEnvironment(options.env);
  std::vector<char*> cArgs = cStrings(args);
  std::vector<char*> cEnv = cStrings(env);
  pid_t pid = -1;
  // posix_spawn returns an error number rather than setting errno, hence strerror(rc) below.
  int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, cArgs.data(), cEnv.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent closes the child's ends right away. Its own copies of the output write ends would
  // otherwise keep those pipes open, and the read loop would never see end of file.
  closeFd(inPipe[0]);
  closeFd(inFile);
  closeFd(outFile);
  closeFd(outPipe[1]);
  closeFd(errPipe[1]);
  // On a failed spawn, started is false, err holds the reason and status stays -1.
  if (rc != 0) {
    result.started = false;
    result.err = std::strerror(rc);
    closeFd(inPipe[1]);
    closeFd(outPipe[0]);
    closeFd(errPipe[0]);
    return result;
  }

  std::string_view toWrite = options.stdinText ? std::string_view(*options.stdinText) : "";
  // Empty input closes the write end at once, so the child reads end of file immediately.
  if (inPipe[1] >= 0 && toWrite.empty()) closeFd(inPipe[1]);
  // Non-blocking lets a write larger than the pipe's free space return a partial count instead of
  // stalling the loop.
  if (inPipe[1] >= 0) fcntl(inPipe[1], F_SETFL, O_NONBLOCK);
  // A child that never reads its input must not block the parent on a full pipe.
  signal(SIGPIPE, SIG_IGN);

  // One deadline covers the whole run, so time spent in earlier passes counts against it.
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  bool signalPending = options.signal != 0 && !options.signalWhenExists.empty();
  char buffer[65536];
  // The loop waits only on the two output pipes; unsent input does not keep it going. When stdout
  // goes to a file, outPipe[0] is -1 from the start.
  while (outPipe[0] >= 0 || errPipe[0] >= 0) {
    pollfd fds[3];
    int n = 0;
    int outIndex = -1;
    int errIndex = -1;
    int inIndex = -1;
    // The poll set is rebuilt each pass because closed descriptors drop out; an index of -1 marks
    // a pipe that is not polled.
    if (outPipe[0] >= 0) {
      outIndex = n;
      fds[n++] = {outPipe[0], POLLIN, 0};
    }
    if (errPipe[0] >= 0) {
      errIndex = n;
      fds[n++] = {errPipe[0], POLLIN, 0};
    }
    if (inPipe[1] >= 0) {
      inIndex = n;
      fds[n++] = {inPipe[1], POLLOUT, 0};
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // On time-out the child gets SIGKILL and the loop ends; waitpid below still reaps it, so
    // signal becomes SIGKILL and status stays -1.
    if (left.count() <= 0) {
      result.timedOut = true;
      kill(pid, SIGKILL);
      break;
    }
    if (signalPending && access(options.signalWhenExists.c_str(), F_OK) == 0) {
      kill(pid, options.signal);
      signalPending = false;
    }
    // While a signal waits for its moment, look again every few milliseconds.
    const int waitMs =
        static_cast<int>(signalPending ? std::min<long long>(left.count(), 5) : left.count());
    // Example: with 20000 ms left and a signal still pending, poll waits 5 ms; otherwise it waits
    // the full 20000.
    int ready = poll(fds, static_cast<nfds_t>(n), waitMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    // Any event, POLLHUP or POLLERR included, triggers one read of up to 64 KiB. End of file, or
    // an error other than EINTR, closes that end so later passes stop polling it.
    auto drain = [&](int index, int& fd, std::string& into) {
      if (index < 0 || fds[index].revents == 0) return;
      ssize_t got = read(fd, buffer, sizeof buffer);
      if (got > 0) {
        into.append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        closeFd(fd);
      }
    };
    drain(outIndex, outPipe[0], result.out);
    drain(errIndex, errPipe[0], result.err);
    if (inIndex >= 0 && fds[inIndex].revents != 0) {
      ssize_t wrote = write(inPipe[1], toWrite.data(), toWrite.size());
      if (wrote > 0) toWrite.remove_prefix(static_cast<std::size_t>(wrote));
      // Because SIGPIPE is ignored, a child that closed its input makes this write fail with
      // EPIPE; the rest of the input is then dropped and the pipe closed.
      if (wrote < 0 && errno != EAGAIN && errno != EINTR) toWrite = {};
      if (toWrite.empty()) closeFd(inPipe[1]);
    }
  }
  // After a time-out or a poll error, some ends may still be open here.
  closeFd(inPipe[1]);
  closeFd(outPipe[0]);
  closeFd(errPipe[0]);

  int wstatus = 0;
  // After a time-out the SIGKILL already sent makes this blocking wait return promptly.
  while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(wstatus)) {
    result.status = WEXITSTATUS(wstatus);
  } else if (WIFSIGNALED(wstatus)) {
    result.signal = WTERMSIG(wstatus);
  }
  return result;
}

// The binary path serves both as the program spawned and as argv[0].
ChildResult RunQuillsafe(const std::vector<std::string>& args, const ChildOptions& options) {
  std::string program = BinaryPath();
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunChild(program, argv, options);
}

// Standard input and error are inherited from the test process and there is no time-out. A failed
// spawn also returns false.
bool RunQuillsafeKilledAfter(const std::vector<std::string>& args, const ChildOptions& options,
                             std::chrono::microseconds delay) {
  std::vector<std::string> argv = {BinaryPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> env = ChildEnvironment(options.env);
  std::vector<char*> argp = cStrings(argv);
  std::vector<char*> envp = cStrings(env);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argp[0], &actions, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  // A child that exits before the kill stays a zombie until waitpid, so the kill cannot reach
  // another process; WIFSIGNALED is then false.
  std::this_thread::sleep_for(delay);
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFSIGNALED(status);
}

// Draws are inclusive from 0 to upper_, and upper_ is never below 1 microsecond.
KillMoments::KillMoments(std::chrono::microseconds wholeRun, unsigned seed)
    : random_(seed), upper_(std::max<long>(1, wholeRun.count())) {}

std::chrono::microseconds KillMoments::Next() {
  // Example: wholeRun of 8000 µs draws from 0 to 8000; after a draw of 6000 followed by Finished,
  // draws come from 0 to 6000.
  last_ = std::uniform_int_distribution<long>(0, upper_)(random_);
  return std::chrono::microseconds(last_);
}

// last_ never exceeds upper_, so the bound only ever shrinks; a last draw of 0 becomes 1.
void KillMoments::Finished() {
  upper_ = std::max<long>(1, last_);
}

}  // namespace quillsafe::testutil
