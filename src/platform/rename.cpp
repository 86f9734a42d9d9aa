/*
 * Swaps two paths in one step, using renameat2 with RENAME_EXCHANGE on Linux or renamex_np with
 * RENAME_SWAP on macOS. It returns false rather than an error when the call reports the swap as
 * unsupported, and it always returns false where neither flag is defined.
 */
#include "platform/rename.h"

#include <cerrno>
#include <cstdio>

#if defined(__linux__)
#include <fcntl.h>
#elif defined(__APPLE__)
#include <stdio.h>
#endif

namespace quillsafe::platform {

Result<bool> ExchangePaths(const std::string& first, const std::string& second) {
#if defined(__linux__) && defined(RENAME_EXCHANGE)
  if (::renameat2(AT_FDCWD, first.c_str(), AT_FDCWD, second.c_str(), RENAME_EXCHANGE) == 0) {
    return true;
  }
  // errno is copied at once so that building the error cannot change it.
  const int err = errno;
  // Older kernels and some file systems (network and FUSE ones) do not implement the exchange.
  if (err == EINVAL || err == ENOSYS || err == ENOTSUP) return false;
  return OsError("exchange", first, err);
#elif defined(__APPLE__) && defined(RENAME_SWAP)
  if (::renamex_np(first.c_str(), second.c_str(), RENAME_SWAP) == 0) return true;
  const int err = errno;
  if (err == EINVAL || err == ENOTSUP) return false;
  return OsError("exchange", first, err);
#else
  (void)first;
  (void)second;
  return false;
#endif
}

}  // namespace quillsafe::platform
