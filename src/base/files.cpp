#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace quillsafe {
namespace {

// Splits path into its directory ("." when there is none) and its last element.
std::pair<std::string, std::string> splitPath(const std::string& path) {
  std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return {".", path};
  if (slash == 0) return {"/", path.substr(1)};
  return {path.substr(0, slash), path.substr(slash + 1)};
}

std::uint64_t nextTempSuffix() {
  static std::uint64_t state =
      static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
      (static_cast<std::uint64_t>(::getpid()) << 32);
  state += 0x9E3779B97F4A7C15ULL;  // splitmix64
  std::uint64_t z = state;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return (z ^ (z >> 31)) % 1000000000000ULL;
}

constexpr int kMaxTempAttempts = 10000;

// Flushes a directory entry change (the rename) to disk where the system allows it; some file
// systems refuse fsync on directories, which leaves the rename merely not yet durable.
void syncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

Result<TempFile> CreateTempFile(const std::string& dir, std::string_view prefix,
                                std::string_view suffix) {
  const std::string base = dir.empty() ? std::string() : (dir.back() == '/' ? dir : dir + "/");
  for (int attempt = 0;; ++attempt) {
    std::string path =
        base + std::string(prefix) + std::to_string(nextTempSuffix()) + std::string(suffix);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return TempFile{fd, std::move(path)};
    if (errno != EEXIST || attempt >= kMaxTempAttempts) return OsError("open", path, errno);
  }
}

Error WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return OsError("write", path, errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return OsError("open", path, errno);
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return OsError("read", path, err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

Result<std::string> ReadRegularFile(const std::string& path, std::size_t limit, bool followLinks) {
  const int noFollow = followLinks ? 0 : O_NOFOLLOW;
  int fd = ::open(path.c_str(), O_RDONLY | noFollow | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    if (err == ELOOP && !followLinks) {
      // ELOOP is also a loop of links higher up the path; only a link at the end is named so.
      struct stat st {};
      if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        return Errorf("refusing to read symlinked file {}", path);
      }
    }
    return OsError("open", path, err);
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return OsError("stat", path, err);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Errorf("{} is not a regular file", path);
  }
  auto tooLarge = [&] {
    ::close(fd);
    return Errorf("{} is larger than the limit of {} bytes", path, limit);
  };
  if (static_cast<std::uint64_t>(st.st_size) > limit) return tooLarge();
  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return OsError("read", path, err);
    }
    if (n == 0) break;
    if (out.size() + static_cast<std::size_t>(n) > limit) return tooLarge();
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  auto [dir, name] = splitPath(path);
  Result<TempFile> created = CreateTempFile(dir, "." + name + ".");
  if (!created) return created.Err();
  const int fd = created->fd;
  const std::string& temp = created->path;

  auto fail = [&](Error err, bool open) -> Error {
    if (open) ::close(fd);
    ::unlink(temp.c_str());
    return err;
  };
  if (Error err = WriteAll(fd, data, temp); err) return fail(err, true);
  if (::fchmod(fd, mode) != 0) return fail(OsError("chmod", temp, errno), true);
  if (::fsync(fd) != 0) return fail(OsError("sync", temp, errno), true);
  if (::close(fd) != 0) return fail(OsError("close", temp, errno), false);
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    return fail(OsError("rename", path, errno), false);
  }
  syncDir(dir);
  return {};
}

Error MakeDirs(const std::string& path, mode_t mode) {
  if (path.empty()) return OsError("mkdir", path, ENOENT);
  // Most calls find the whole path made already: one look instead of a step per element.
  if (struct stat st{}; ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  std::size_t pos = 0;
  for (;;) {
    std::size_t slash = path.find('/', pos);
    std::string prefix = path.substr(0, slash);
    pos = slash == std::string::npos ? path.size() : slash + 1;
    if (!prefix.empty() && prefix != "." && prefix != "..") {
      if (::mkdir(prefix.c_str(), mode) != 0) {
        int err = errno;
        struct stat st {};
        if (err != EEXIST && err != EISDIR) return OsError("mkdir", prefix, err);
        if (::stat(prefix.c_str(), &st) != 0) return OsError("mkdir", prefix, errno);
        if (!S_ISDIR(st.st_mode)) return OsError("mkdir", prefix, ENOTDIR);
      }
    }
    if (slash == std::string::npos) break;
  }
  return {};
}

}  // namespace quillsafe
