/*
 * Lowers this process's core-file limit and drops dumpability, keeping the earlier limit in
 * file-scope state for RestoreChildLimits, which does nothing unless HardenProcess ran first.
 */
#include "platform/hardening.h"

#include <sys/resource.h>

#if defined(__linux__)
#include <sys/prctl.h>
#endif

namespace quillsafe::platform {
namespace {

// The core-file limit before HardenProcess lowered it; unset until it ran.
struct rlimit savedCoreLimit {};
bool coreLimitSaved = false;

}  // namespace

void HardenProcess() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_CORE, &limit) == 0) {
    savedCoreLimit = limit;
    coreLimitSaved = true;
    // Only the soft limit drops; the hard one stays, so the soft one can be raised back later.
    limit.rlim_cur = 0;
    (void)::setrlimit(RLIMIT_CORE, &limit);
  }
#if defined(__linux__)
  (void)::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
#endif
}

void RestoreChildLimits(pid_t pid) {
  if (!coreLimitSaved || savedCoreLimit.rlim_cur == 0) return;
#if defined(__linux__)
  (void)::prlimit(pid, RLIMIT_CORE, &savedCoreLimit, nullptr);
#else
  (void)pid;
#endif
}

}  // namespace quillsafe::platform
