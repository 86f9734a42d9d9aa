// Walking a tree and reading files for the scanners.
#include "scanner/internal/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "scanner/internal/text.h"

namespace quillsafe::scanner::internal {
namespace {

struct DirEntry {
  std::string name;
  unsigned char type;
};

// listDir returns the names of dir sorted by bytes, without "." and "..".
quillsafe::Result<std::vector<DirEntry>> listDir(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return OsError("open", dir, errno);
  std::vector<DirEntry> entries;
  errno = 0;
  while (dirent* e = readdir(d)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") entries.push_back({std::string(name), e->d_type});
    errno = 0;
  }
  int err = errno;
  closedir(d);
  if (err != 0) return OsError("readdirent", dir, err);
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

}  // namespace

std::string joinRel(const std::string& dir, const std::string& name) {
  return dir.empty() ? name : dir + "/" + name;
}

Error walkTree(const std::string& dir, const std::string& rel,
               const std::vector<std::string>& ignore, WalkOutcome& out) {
  quillsafe::Result<std::vector<DirEntry>> entries = listDir(dir);
  if (!entries) return entries.Err();
  for (const DirEntry& entry : *entries) {
    std::string path = dir == "/" ? "/" + entry.name : dir + "/" + entry.name;
    std::string entryRel = joinRel(rel, entry.name);
    if (ignored(entryRel, ignore)) {
      ++out.skipped;
      continue;
    }
    unsigned char type = entry.type;
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (lstat(path.c_str(), &st) != 0) {
        ++out.skipped;
        continue;
      }
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
    }
    if (type == DT_DIR) {
      if (Error err = walkTree(path, entryRel, ignore, out); err) return err;
    } else if (type == DT_REG) {
      out.files.push_back({std::move(path), std::move(entryRel)});
    } else {
      ++out.skipped;  // links, pipes, sockets, devices
    }
  }
  return {};
}

quillsafe::Result<ReadStatus> readRegularFile(const std::string& path, std::int64_t maxSize,
                                              std::string& content, bool followLinks) {
  content.clear();
  // Examined before it is opened: a pipe is never opened, a file above the limit never read.
  struct stat st;
  if ((followLinks ? stat(path.c_str(), &st) : lstat(path.c_str(), &st)) != 0) {
    return ReadStatus::Unopenable;
  }
  if (!S_ISREG(st.st_mode)) return ReadStatus::NotRegular;
  if (st.st_size > maxSize) return ReadStatus::TooLarge;
  // O_NONBLOCK: a pipe put in place of the file after the walk saw it must not hold the scan.
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | (followLinks ? 0 : O_NOFOLLOW));
  if (fd < 0) return ReadStatus::Unopenable;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return ReadStatus::NotRegular;
  }
  if (st.st_size > maxSize) {
    close(fd);
    return ReadStatus::TooLarge;
  }
  // One byte more than the size shows a file that grew since fstat; reading stops at the limit.
  std::size_t want = static_cast<std::size_t>(st.st_size) + 1;
  content.resize(want);
  std::size_t got = 0;
  while (got < want) {
    ssize_t n = read(fd, content.data() + got, want - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      close(fd);
      content.clear();
      return OsError("read", path, err);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  close(fd);
  content.resize(std::min<std::size_t>(got, static_cast<std::size_t>(maxSize)));
  return ReadStatus::Read;
}

}  // namespace quillsafe::scanner::internal
