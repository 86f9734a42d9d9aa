#include "layout/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <utility>

#include "base/error.h"

namespace quillsafe::layout {

namespace {

constexpr std::chrono::milliseconds kPollInterval{10};

// tryLock takes the lock without waiting: true when taken, false when another holds it.
Result<bool> tryLock(int fd, const std::string& path) {
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EWOULDBLOCK) return false;
    if (errno != EINTR) return OsError("flock", path, errno);
  }
}

}  // namespace

FileLock::~FileLock() {
  // Closing the last descriptor of the open file releases the lock.
  if (fd_ >= 0) ::close(fd_);
}

FileLock::FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Result<FileLock> LockFile(const std::string& path, std::chrono::milliseconds patience,
                          const std::function<void()>& onWait) {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return OsError("open", path, errno);
  FileLock lock(fd);

  // Polling until patience runs out, then a blocking wait: the notice comes only when the
  // wait is long enough to be noticed.
  const auto started = std::chrono::steady_clock::now();
  for (;;) {
    Result<bool> taken = tryLock(fd, path);
    if (!taken) return taken.Err();
    if (*taken) return lock;
    if (std::chrono::steady_clock::now() - started >= patience) break;
    std::this_thread::sleep_for(kPollInterval);
  }
  if (onWait) onWait();
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return OsError("flock", path, errno);
  }
  return lock;
}

}  // namespace quillsafe::layout
