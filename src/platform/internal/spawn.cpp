/*
 * Implements the posix_spawn helpers: pipes whose ends close on exec, signal resets stored in
 * spawn attributes, null-terminated argument arrays, and the start itself, after which a started
 * child gets back the core-file limit this process had before hardening.
 */
#include "platform/internal/spawn.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/error.h"
#include "platform/hardening.h"

namespace quillsafe::platform {

Error makePipe(Pipe& p) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return OsError("create", "pipe", errno);
  p.read.Reset(fds[0]);
  p.write.Reset(fds[1]);
  return {};
}

void Attributes::ResetSignals(const sigset_t& defaults) {
  posix_spawnattr_setsigdefault(&attr_, &defaults);
  sigset_t emptyMask;
  sigemptyset(&emptyMask);
  // Without the empty mask the child would inherit the spawning thread's mask, which may have
  // every signal blocked.
  posix_spawnattr_setsigmask(&attr_, &emptyMask);
  posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
}

std::vector<char*> cStrings(const std::vector<std::string>& items) {
  std::vector<char*> out;
  out.reserve(items.size() + 1);
  for (const std::string& s : items)
    out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

int spawnProgram(pid_t& pid, const std::string& program, FileActions& actions, Attributes& attr,
                 char* const argv[], char* const envp[]) {
  // A name such as git is searched on PATH by posix_spawnp, while ./git is run as given.
  const int rc = program.find('/') == std::string::npos
                     ? posix_spawnp(&pid, program.c_str(), actions.Get(), attr.Get(), argv, envp)
                     : posix_spawn(&pid, program.c_str(), actions.Get(), attr.Get(), argv, envp);
  if (rc == 0) RestoreChildLimits(pid);
  return rc;
}

}  // namespace quillsafe::platform
