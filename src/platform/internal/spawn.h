// The posix_spawn pieces the two child-process runners share: descriptors and spawn objects
// released on every path, close-on-exec pipes, argument vectors and the start itself.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace quillsafe::platform {

// Fd closes a descriptor when it goes out of scope.
class Fd {
 public:
  Fd() = default;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Close(); }
  int Get() const { return fd_; }
  void Reset(int fd) {
    Close();
    fd_ = fd;
  }
  // Release gives up ownership without closing.
  int Release() { return std::exchange(fd_, -1); }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read;
  Fd write;
};

// makePipe fills p with a new pipe whose two ends are close-on-exec.
Error makePipe(Pipe& p);

// FileActions and Attributes free their posix_spawn objects on every path.
class FileActions {
 public:
  FileActions() { ok_ = posix_spawn_file_actions_init(&actions_) == 0; }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  ~FileActions() {
    if (ok_) posix_spawn_file_actions_destroy(&actions_);
  }
  bool Ok() const { return ok_; }
  posix_spawn_file_actions_t* Get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_{};
  bool ok_ = false;
};

class Attributes {
 public:
  Attributes() { ok_ = posix_spawnattr_init(&attr_) == 0; }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
  ~Attributes() {
    if (ok_) posix_spawnattr_destroy(&attr_);
  }
  bool Ok() const { return ok_; }
  posix_spawnattr_t* Get() { return &attr_; }

  // ResetSignals has the child start with the signals of defaults at their default action
  // and with no signal blocked, whatever this thread's mask is at the start.
  void ResetSignals(const sigset_t& defaults);

 private:
  posix_spawnattr_t attr_{};
  bool ok_ = false;
};

// cStrings is the null-terminated array of pointers into items that exec expects; items
// must outlive it.
std::vector<char*> cStrings(const std::vector<std::string>& items);

// spawnProgram starts program with argv and envp: looked up on this process's search path
// (not the one in envp) unless it contains '/'. It returns posix_spawn's error number, 0 on
// success with pid set.
int spawnProgram(pid_t& pid, const std::string& program, FileActions& actions, Attributes& attr,
                 char* const argv[], char* const envp[]);

}  // namespace quillsafe::platform
