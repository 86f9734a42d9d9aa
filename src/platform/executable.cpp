/*
 * Finds the running program's file path: on macOS from dyld, with links then resolved by realpath,
 * and elsewhere from the /proc/self/exe link.
 */
#include "platform/executable.h"

#include <unistd.h>

#include <cerrno>
#include <climits>

#if defined(__APPLE__)
#include <stdlib.h>

#include <mach-o/dyld.h>
#endif

namespace quillsafe::platform {

Result<std::string> ExecutablePath() {
#if defined(__APPLE__)
  char raw[PATH_MAX];
  uint32_t size = sizeof raw;
  if (_NSGetExecutablePath(raw, &size) != 0) return Errorf("executable path is too long");
  char resolved[PATH_MAX];
  if (::realpath(raw, resolved) == nullptr) return OsError("realpath", raw, errno);
  return std::string(resolved);
#else
  char buffer[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer);
  if (n < 0) return OsError("readlink", "/proc/self/exe", errno);
  // readlink adds no terminating NUL and cuts a long target short without saying so, so a result
  // that fills the whole buffer may be truncated and is refused.
  if (static_cast<std::size_t>(n) >= sizeof buffer) return Errorf("executable path is too long");
  return std::string(buffer, static_cast<std::size_t>(n));
#endif
}

}  // namespace quillsafe::platform
