#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <unordered_map>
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
  // Atomic: worker threads write temporary files too.
  static std::atomic<std::uint64_t> state{
      static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
      (static_cast<std::uint64_t>(::getpid()) << 32)};
  std::uint64_t z = state.fetch_add(0x9E3779B97F4A7C15ULL) + 0x9E3779B97F4A7C15ULL;  // splitmix64
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return (z ^ (z >> 31)) % 1000000000000ULL;
}

constexpr int kMaxTempAttempts = 10000;

// The writes of the open batches: one state for the process, since the batch of an operation
// also takes the writes of the worker threads it starts.
struct StagedWrite {
  std::string target;  // empty once a later write of the same target replaced this one
  std::string temp;
};

struct BatchState {
  std::mutex mutex;
  int depth = 0;
  std::vector<StagedWrite> writes;
  std::unordered_map<std::string, std::size_t> byTarget;
};

BatchState& batchState() {
  static BatchState state;
  return state;
}

// The temporary file that holds the staged content of path, when an open batch will write it.
std::optional<std::string> stagedTemp(const std::string& path) {
  BatchState& state = batchState();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (state.depth == 0) return std::nullopt;
  auto found = state.byTarget.find(path);
  if (found == state.byTarget.end()) return std::nullopt;
  return state.writes[found->second].temp;
}

// Keeps a written temporary file for the open batch; false when no batch is open.
bool stage(const std::string& target, const std::string& temp) {
  BatchState& state = batchState();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (state.depth == 0) return false;
  if (auto found = state.byTarget.find(target); found != state.byTarget.end()) {
    StagedWrite& earlier = state.writes[found->second];
    ::unlink(earlier.temp.c_str());
    earlier.target.clear();
  }
  state.byTarget[target] = state.writes.size();
  state.writes.push_back({target, temp});
  return true;
}

bool batchOpen() {
  BatchState& state = batchState();
  std::lock_guard<std::mutex> lock(state.mutex);
  return state.depth > 0;
}

// The file systems of the directories the writes go to, one directory for each.
std::vector<std::string> oneDirectoryPerFileSystem(const std::vector<StagedWrite>& writes) {
  std::set<std::string> dirs;
  for (const StagedWrite& write : writes) {
    if (!write.target.empty()) dirs.insert(splitPath(write.target).first);
  }
  std::set<dev_t> devices;
  std::vector<std::string> picked;
  for (const std::string& dir : dirs) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || devices.insert(st.st_dev).second) picked.push_back(dir);
  }
  return picked;
}

#if defined(__linux__)
// Flushes the file system of each directory; every one is tried, and the first failure returned.
// One flush of a file system costs about what one file's flush costs, and a batch writes
// thousands of files.
Error syncFileSystems(const std::vector<std::string>& dirs) {
  Error first;
  for (const std::string& dir : dirs) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    Error err;
    if (fd < 0) {
      err = OsError("open", dir, errno);
    } else {
      if (::syncfs(fd) != 0) err = OsError("sync", dir, errno);
      ::close(fd);
    }
    if (err && !first) first = err;
  }
  return first;
}
#endif

// Flushes the data and metadata of every staged file, where the system allows it.
Error flushStaged(const std::vector<StagedWrite>& writes) {
#if defined(__linux__)
  return syncFileSystems(oneDirectoryPerFileSystem(writes));
#else
  for (const StagedWrite& write : writes) {
    if (write.target.empty()) continue;
    const int fd = ::open(write.temp.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return OsError("open", write.temp, errno);
    const int rc = ::fsync(fd);
    const int err = errno;
    ::close(fd);
    if (rc != 0) return OsError("sync", write.temp, err);
  }
  return {};
#endif
}

// Flushes the directories that received the renames; a refusal leaves them merely not yet
// durable, as for a single write.
void flushDirectories(const std::vector<StagedWrite>& writes) {
#if defined(__linux__)
  (void)syncFileSystems(oneDirectoryPerFileSystem(writes));
#else
  std::set<std::string> flushed;
  for (const StagedWrite& write : writes) {
    if (write.target.empty()) continue;
    const std::string dir = splitPath(write.target).first;
    if (flushed.insert(dir).second) SyncDirectory(dir);
  }
#endif
}

void removeStaged(const std::vector<StagedWrite>& writes, std::size_t from) {
  for (std::size_t i = from; i < writes.size(); ++i) {
    if (!writes[i].target.empty()) ::unlink(writes[i].temp.c_str());
  }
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
  if (std::optional<std::string> staged = stagedTemp(path); staged) return ReadFile(*staged);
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

namespace {

// readRegularFile opens name in dir (a path from the working directory when dir is AT_FDCWD)
// and reads it; path names the file in messages and in the batch's staged writes.
Result<std::string> readRegularFile(int dir, const char* name, const std::string& path,
                                    std::size_t limit, bool followLinks) {
  if (std::optional<std::string> staged = stagedTemp(path); staged) {
    Result<std::string> text = ReadFile(*staged);
    if (text && text->size() > limit) {
      return Errorf("{} is larger than the limit of {} bytes", path, limit);
    }
    return text;
  }
  const int noFollow = followLinks ? 0 : O_NOFOLLOW;
  int fd = ::openat(dir, name, O_RDONLY | noFollow | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    if (err == ELOOP && !followLinks) {
      // ELOOP is also a loop of links higher up the path; only a link at the end is named so.
      struct stat st {};
      if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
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
  // The content goes straight into the result, asked for with a byte of room past the size
  // fstat gave: a read that returns exactly that size has met the end, and the read that
  // would only confirm it (a system call for each of the thousands of records a pull reads)
  // is left out. A file that grew or returned less meanwhile is read on to its end.
  const std::size_t expected = static_cast<std::size_t>(st.st_size);
  std::string out(expected + 1, '\0');
  std::size_t have = 0;
  for (;;) {
    if (have == out.size()) out.resize(out.size() + std::max<std::size_t>(out.size(), 16384));
    ssize_t n = ::read(fd, out.data() + have, out.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return OsError("read", path, err);
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
    if (have > limit) return tooLarge();
    if (have == expected && have < out.size()) break;
  }
  ::close(fd);
  out.resize(have);
  return out;
}

}  // namespace

Result<std::string> ReadRegularFile(const std::string& path, std::size_t limit, bool followLinks) {
  return readRegularFile(AT_FDCWD, path.c_str(), path, limit, followLinks);
}

Result<std::string> ReadRegularFileIn(int dir, const std::string& path, std::size_t limit) {
  if (dir < 0) return ReadRegularFile(path, limit);
  const std::string name = splitPath(path).second;
  return readRegularFile(dir, name.c_str(), path, limit, false);
}

int OpenDirectory(const std::string& dir) {
  // Not through a link: a linked directory is left to the path checks of the caller's reads.
  return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

void CloseDirectory(int fd) {
  if (fd >= 0) ::close(fd);
}

void SyncDirectory(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

Result<std::optional<UnnamedFile>> UnnamedFile::Write(const std::string& dir,
                                                      const std::string& path,
                                                      std::string_view data, mode_t mode) {
#if defined(__linux__) && defined(O_TMPFILE)
  const int fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) return std::nullopt;
    return OsError("open", dir, errno);
  }
  UnnamedFile file(fd);
  // Until it is linked the file has no name of its own: errors name the one it is meant for.
  if (Error err = WriteAll(fd, data, path); err) return err;
  if (::fchmod(fd, mode) != 0) return OsError("chmod", path, errno);
  // The content reaches the disk before any name publishes it.
  if (::fsync(fd) != 0) return OsError("sync", path, errno);
  return std::optional<UnnamedFile>(std::move(file));
#else
  (void)dir, (void)path, (void)data, (void)mode;
  return std::nullopt;
#endif
}

UnnamedFile::UnnamedFile(UnnamedFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

UnnamedFile::~UnnamedFile() {
  if (fd_ >= 0) ::close(fd_);
}

int UnnamedFile::Link(const std::string& target) const {
  const std::string self = "/proc/self/fd/" + std::to_string(fd_);
  return ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, target.c_str(), AT_SYMLINK_FOLLOW) == 0 ? 0
                                                                                            : errno;
}

namespace {

// writeUnnamed is a single write that gives the new content a name only once it is on disk: an
// unnamed file is written, flushed, linked under a temporary name and renamed over path, so a
// process killed while writing or flushing leaves nothing behind. false (and no error) when
// the file system or a missing /proc rules it out and a named temporary file must do.
Result<bool> writeUnnamed(const std::string& path, const std::string& dir,
                          const std::string& prefix, std::string_view data, mode_t mode) {
  Result<std::optional<UnnamedFile>> file = UnnamedFile::Write(dir, path, data, mode);
  if (!file) return file.Err();
  if (!*file) return false;
  const std::string base = dir.back() == '/' ? dir : dir + "/";
  for (int attempt = 0;; ++attempt) {
    const std::string temp = base + prefix + std::to_string(nextTempSuffix());
    if (const int err = (*file)->Link(temp); err != 0) {
      if (err == EEXIST && attempt < kMaxTempAttempts) continue;
      if (err == ENOENT) return false;  // no /proc
      return OsError("link", temp, err);
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
      Error err = OsError("rename", temp + " " + path, errno);
      ::unlink(temp.c_str());
      return err;
    }
    return true;
  }
}

// replaceThroughTemp replaces path by way of a named temporary file in dir: written, given
// mode, flushed to disk when flush says so, then renamed over path (unflushed, path is
// removed just before). On any failure the temporary file is removed; path is unchanged,
// unless the rename of an unflushed file failed after the removal.
Error replaceThroughTemp(const std::string& path, const std::string& dir, const std::string& prefix,
                         std::string_view data, mode_t mode, bool flush) {
  Result<TempFile> created = CreateTempFile(dir, prefix);
  if (!created) return created.Err();
  const int fd = created->fd;
  const std::string& temp = created->path;
  Error err = WriteAll(fd, data, temp);
  if (!err && ::fchmod(fd, mode) != 0) err = OsError("chmod", temp, errno);
  if (!err && flush && ::fsync(fd) != 0) err = OsError("sync", temp, errno);
  if (::close(fd) != 0 && !err) err = OsError("close", temp, errno);
  // Renamed over an existing file, unflushed data makes ext4 start writing it out on the spot
  // (its guard for programs that replace a file without flushing it), 0.5 ms for half a
  // megabyte. A file left to the system goes out later with everything else, so the old one
  // is taken away first and the rename replaces nothing; a reader in between finds no file.
  if (!err && !flush) (void)::unlink(path.c_str());
  if (!err && ::rename(temp.c_str(), path.c_str()) != 0) {
    err = OsError("rename", temp + " " + path, errno);
  }
  if (err) ::unlink(temp.c_str());
  return err;
}

}  // namespace

Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode,
                      std::string_view tempPrefix) {
  auto [dir, name] = splitPath(path);
  const std::string prefix = tempPrefix.empty() ? "." + name + "." : std::string(tempPrefix);
  const bool batched = batchOpen();
  if (!batched) {
    Result<bool> written = writeUnnamed(path, dir, prefix, data, mode);
    if (!written) return written.Err();
    if (*written) {
      SyncDirectory(dir);
      return {};
    }
  }
  if (batched) {
    Result<PreparedFile> prepared = PreparedFile::Write(path, data, mode, prefix);
    if (!prepared) return prepared.Err();
    return prepared->Place();
  }
  if (Error err = replaceThroughTemp(path, dir, prefix, data, mode, true); err) return err;
  SyncDirectory(dir);
  return {};
}

Error ReplaceFile(const std::string& path, std::string_view data, mode_t mode) {
  auto [dir, name] = splitPath(path);
  return replaceThroughTemp(path, dir, "." + name + ".", data, mode, false);
}

PreparedFile::PreparedFile(std::string path, std::string temp)
    : path_(std::move(path)), temp_(std::move(temp)) {}

PreparedFile::PreparedFile(PreparedFile&& other) noexcept
    : path_(std::move(other.path_)), temp_(std::exchange(other.temp_, {})) {}

PreparedFile& PreparedFile::operator=(PreparedFile&& other) noexcept {
  if (this != &other) {
    if (!temp_.empty()) ::unlink(temp_.c_str());
    path_ = std::move(other.path_);
    temp_ = std::exchange(other.temp_, {});
  }
  return *this;
}

PreparedFile::~PreparedFile() {
  if (!temp_.empty()) ::unlink(temp_.c_str());
}

namespace {

// The process's file-creation mask as the kernel reports it, read once (the program never
// changes it); nothing when it cannot be read. Asking umask(2) itself would set it for a
// moment, under threads that create files.
std::optional<mode_t> processUmask() {
  static const std::optional<mode_t> mask = []() -> std::optional<mode_t> {
    Result<std::string> status = ReadFile("/proc/self/status");
    if (!status) return std::nullopt;
    const std::size_t at = status->find("\nUmask:");
    if (at == std::string::npos) return std::nullopt;
    const char* first = status->data() + at + 7;
    const char* last = status->data() + status->size();
    while (first != last && (*first == ' ' || *first == '\t'))
      ++first;
    mode_t value = 0;
    if (std::from_chars(first, last, value, 8).ec != std::errc()) return std::nullopt;
    return value;
  }();
  return mask;
}

// A temporary file is created with mode 0600 less the mask: for a private file under a mask
// that leaves the owner's bits alone (022, 027, 077) that is already its mode, and the chmod
// of every one of the thousands of records a large push writes can go.
bool createdWithMode(mode_t mode) {
  if (mode != 0600) return false;
  const std::optional<mode_t> mask = processUmask();
  return mask && (*mask & 0600) == 0;
}

}  // namespace

Result<PreparedFile> PreparedFile::Write(const std::string& path, std::string_view data,
                                         mode_t mode, std::string_view tempPrefix) {
  auto [dir, name] = splitPath(path);
  const std::string prefix = tempPrefix.empty() ? "." + name + "." : std::string(tempPrefix);
  Result<TempFile> created = CreateTempFile(dir, prefix);
  if (!created) return created.Err();
  const int fd = created->fd;
  // From here the temporary file is this object's: every way out removes it unless placed.
  PreparedFile file(path, created->path);
  if (Error err = WriteAll(fd, data, file.temp_); err) {
    ::close(fd);
    return err;
  }
  if (!createdWithMode(mode) && ::fchmod(fd, mode) != 0) {
    Error err = OsError("chmod", file.temp_, errno);
    ::close(fd);
    return err;
  }
  // Flushed with the others when the batch commits, or on its own by Place.
  if (::close(fd) != 0) return OsError("close", file.temp_, errno);
  return file;
}

Error PreparedFile::Place() {
  if (temp_.empty()) return Errorf("{} was already placed", path_);
  const std::string temp = std::exchange(temp_, {});
  if (stage(path_, temp)) return {};
  // No batch is open (or another thread committed it meanwhile): this write stands alone.
  auto fail = [&temp](Error err) {
    ::unlink(temp.c_str());
    return err;
  };
  if (Error err = flushStaged({{path_, temp}}); err) return fail(err);
  if (::rename(temp.c_str(), path_.c_str()) != 0) {
    return fail(OsError("rename", temp + " " + path_, errno));
  }
  SyncDirectory(splitPath(path_).first);
  return {};
}

WriteBatch::WriteBatch() {
  BatchState& state = batchState();
  std::lock_guard<std::mutex> lock(state.mutex);
  outermost_ = state.depth++ == 0;
}

WriteBatch::~WriteBatch() {
  if (!open_) return;
  BatchState& state = batchState();
  std::vector<StagedWrite> abandoned;
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    --state.depth;
    if (!outermost_) return;
    abandoned = std::move(state.writes);
    state.writes.clear();
    state.byTarget.clear();
  }
  removeStaged(abandoned, 0);
}

Error WriteBatch::Commit() {
  if (!outermost_ || !open_) return {};
  BatchState& state = batchState();
  std::vector<StagedWrite> writes;
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    --state.depth;
    open_ = false;
    writes = std::move(state.writes);
    state.writes.clear();
    state.byTarget.clear();
  }
  if (writes.empty()) return {};
  if (Error err = flushStaged(writes); err) {
    removeStaged(writes, 0);
    return err;
  }
  for (std::size_t i = 0; i < writes.size(); ++i) {
    const StagedWrite& write = writes[i];
    if (write.target.empty()) continue;
    if (::rename(write.temp.c_str(), write.target.c_str()) != 0) {
      Error err = OsError("rename", write.temp + " " + write.target, errno);
      removeStaged(writes, i);
      flushDirectories(writes);
      return err;
    }
  }
  flushDirectories(writes);
  return {};
}

std::vector<std::string> StagedFileNames(const std::string& dir) {
  std::string prefix = dir;
  while (prefix.size() > 1 && prefix.back() == '/')
    prefix.pop_back();
  if (prefix != "/") prefix += '/';
  std::vector<std::string> names;
  BatchState& state = batchState();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (state.depth == 0) return names;
  for (const auto& [target, index] : state.byTarget) {
    if (target.size() > prefix.size() && target.compare(0, prefix.size(), prefix) == 0 &&
        target.find('/', prefix.size()) == std::string::npos) {
      names.push_back(target.substr(prefix.size()));
    }
  }
  return names;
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
