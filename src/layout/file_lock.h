// An advisory lock (flock) on a lock file, held for as long as the FileLock lives. Processes
// that take the same lock file run one after another; nothing else is kept from the file.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "base/error.h"

namespace quillsafe::layout {

class FileLock {
 public:
  FileLock() = default;
  explicit FileLock(int fd) : fd_(fd) {}
  ~FileLock();
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  bool Held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// LockFile opens path (created with mode 0600 when missing; a link there is refused) and takes
// an exclusive lock on it. While another process holds the lock it waits; once the wait has
// lasted patience, onWait is called (once) so that the user learns why nothing happens.
Result<FileLock> LockFile(const std::string& path, std::chrono::milliseconds patience,
                          const std::function<void()>& onWait);

}  // namespace quillsafe::layout
