#include "layout/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_set>

#include "base/quote.h"
#include "base/text.h"
#include "layout/paths.h"
#include "layout/state_directories.h"
#include "layout/tree.h"
#include "platform/git_head.h"
#include "platform/rename.h"

namespace quillsafe::layout {
namespace {

bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// eachEntry calls visit for every entry of dir; a missing directory has none.
template <typename Visit>
Error eachEntry(const std::string& dir, const Visit& visit) {
  struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  std::unique_ptr<DIR, DirCloser> handle(::opendir(dir.c_str()));
  if (!handle) {
    if (errno == ENOENT) return {};
    return OsError("open", dir, errno);
  }
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(handle.get());
    if (entry == nullptr) {
      if (errno != 0) return OsError("readdirent", dir, errno);
      return {};
    }
    visit(*entry);
  }
}

// What the StateDirectoryMemo scopes remember. A function-level static, so that a command
// that never writes pays nothing for it at start-up.
struct DirectoryMemory {
  // The worker threads of a large read look up the same few directories for every record:
  // they share the lock instead of waiting for each other.
  std::shared_mutex mutex;
  int scopes = 0;
  std::unordered_set<std::string> unlinked;  // real directories the link guard looked at
  std::unordered_set<std::string> made;      // directories ensureStateDirectory made or found
};

DirectoryMemory& directoryMemory() {
  static DirectoryMemory memory;
  return memory;
}

// Both answer false, and remember nothing, outside every scope.
bool remembered(std::unordered_set<std::string> DirectoryMemory::*set, const std::string& dir) {
  DirectoryMemory& memory = directoryMemory();
  std::shared_lock<std::shared_mutex> lock(memory.mutex);
  return memory.scopes > 0 && (memory.*set).contains(dir);
}

void remember(std::unordered_set<std::string> DirectoryMemory::*set, const std::string& dir) {
  DirectoryMemory& memory = directoryMemory();
  std::lock_guard<std::shared_mutex> lock(memory.mutex);
  if (memory.scopes > 0) (memory.*set).insert(dir);
}

void forgetDirectories() {
  DirectoryMemory& memory = directoryMemory();
  std::lock_guard<std::shared_mutex> lock(memory.mutex);
  memory.unlinked.clear();
  memory.made.clear();
}

}  // namespace

StateDirectoryMemo::StateDirectoryMemo() {
  DirectoryMemory& memory = directoryMemory();
  std::lock_guard<std::shared_mutex> lock(memory.mutex);
  ++memory.scopes;
}

StateDirectoryMemo::~StateDirectoryMemo() {
  DirectoryMemory& memory = directoryMemory();
  std::lock_guard<std::shared_mutex> lock(memory.mutex);
  if (--memory.scopes == 0) {
    memory.unlinked.clear();
    memory.made.clear();
  }
}

Error writeFileAtomicWithTempPrefix(const std::string& path, std::string_view data, mode_t mode,
                                    std::string_view tempPrefix) {
  return WriteFileAtomic(path, data, mode, tempPrefix);
}

Error writeFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  return writeFileAtomicWithTempPrefix(path, data, mode, "." + BaseName(path) + ".");
}

Error writeJSONAtomic(const std::string& path, const domain::JSON& value, mode_t mode) {
  if (Error err = ensureQuillsafeStatePath(path); err) return err;
  if (Error err = ensureStateDirectory(DirName(path)); err) return err;
  return writeFileAtomic(path, domain::WriteIndented(value), mode);
}

Result<PreparedFile> prepareStateFile(const std::string& path, std::string_view data, mode_t mode) {
  if (Error err = ensureQuillsafeStatePath(path); err) return err;
  if (Error err = ensureStateDirectory(DirName(path)); err) return err;
  return PreparedFile::Write(path, data, mode, "." + BaseName(path) + ".");
}

Result<std::vector<std::string>> listJSONFiles(const std::string& dir) {
  std::vector<std::string> names;
  Error listed = eachEntry(dir, [&](const dirent& entry) {
    std::string_view name = entry.d_name;
    if (name == "." || name == ".." || !endsWith(name, ".json")) return;
    bool isDir = entry.d_type == DT_DIR;
    if (entry.d_type == DT_UNKNOWN) {
      struct stat st {};
      isDir = ::lstat(JoinPath({dir, name}).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    if (!isDir) names.emplace_back(name);
  });
  if (listed) return listed;
  // Files an open write batch will create belong to the listing already.
  for (std::string& staged : StagedFileNames(dir)) {
    if (endsWith(staged, ".json")) names.push_back(std::move(staged));
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

namespace {

// ".<name>.json.<digits>": the name writeFileAtomic gives the temporary file of a record.
bool isRecordTempName(std::string_view name) {
  if (name.size() < 8 || name[0] != '.') return false;
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == name.size()) return false;
  for (const char c : name.substr(dot + 1)) {
    if (c < '0' || c > '9') return false;
  }
  return endsWith(name.substr(0, dot), ".json");
}

}  // namespace

Error removeLeftoverTempFiles(const std::string& dir) {
  if (Error err = ensureQuillsafeStatePath(dir); err) return err;
  std::vector<std::string> leftovers;
  Error listed = eachEntry(dir, [&](const dirent& entry) {
    if (isRecordTempName(entry.d_name)) leftovers.push_back(JoinPath({dir, entry.d_name}));
  });
  if (listed) return listed;
  for (const std::string& path : leftovers) {
    // Files only: a link or directory of that name is left to whoever made it.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return OsError("remove", path, errno);
  }
  return {};
}

Error ensureQuillsafeStatePath(const std::string& path) {
  Result<std::string> abs = AbsPath(path);
  if (!abs) return abs.Err();
  const std::string_view full = *abs;
  bool inState = false;
  std::size_t pos = 1;  // past the root's "/"
  while (pos <= full.size()) {
    std::size_t end = full.find('/', pos);
    if (end == std::string_view::npos) end = full.size();
    std::string_view component = full.substr(pos, end - pos);
    if (component == kStateDirName) inState = true;
    if (inState && !component.empty()) {
      const std::string prefix(full.substr(0, end));
      if (!remembered(&DirectoryMemory::unlinked, prefix)) {
        struct stat st {};
        if (::lstat(prefix.c_str(), &st) != 0) {
          if (errno == ENOENT) return {};  // nothing below a missing prefix exists either
          return OsError("lstat", prefix, errno);
        }
        if (S_ISLNK(st.st_mode)) {
          return Errorf("refusing to use symlinked Quillsafe state path {}", prefix);
        }
        if (S_ISDIR(st.st_mode)) remember(&DirectoryMemory::unlinked, prefix);
      }
    }
    pos = end + 1;
  }
  return {};
}

Result<std::string> readStoreFile(const std::string& path) {
  return readStoreFileIn(-1, path);
}

Result<std::string> readStoreFileIn(int dir, const std::string& path) {
  // The directories are checked (once per command, see StateDirectoryMemo); the file itself is
  // opened without following a link, which refuses one there without a look of its own.
  const std::string name = BaseName(path);
  if (name == kStateDirName || name.empty() || name == "." || name == "..") {
    if (Error err = ensureQuillsafeStatePath(path); err) return err;
    return ReadRegularFile(path);
  }
  if (Error err = ensureQuillsafeStatePath(DirName(path)); err) return err;
  Result<std::string> text = ReadRegularFileIn(dir, path);
  if (!text && !text.Err().Is(ErrorKind::NotFound)) {
    // A link in the file's place (never a missing file: a dangling link is not followed) gets
    // the refusal every state path gets.
    if (Error err = ensureQuillsafeStatePath(path); err) return err;
  }
  return text;
}

Error ensureStateDirectory(const std::string& dir) {
  Result<std::string> abs = AbsPath(dir);
  if (!abs) return abs.Err();
  if (remembered(&DirectoryMemory::made, *abs)) return {};
  if (Error err = ensureQuillsafeStatePath(*abs); err) return err;
  if (Error err = MakeDirs(*abs, kDirMode); err) return err;
  remember(&DirectoryMemory::made, *abs);
  return {};
}

Error ensureEnvironmentDirs(std::string_view root, std::string_view environment) {
  const std::string dirs[] = {environmentDir(root, environment),
                              accessDir(root, environment),
                              valuesDir(root, environment),
                              keyMetadataDir(root, environment),
                              devicesDir(root),
                              eventsDir(root)};
  for (const std::string& dir : dirs) {
    if (Error err = ensureStateDirectory(dir); err) return err;
  }
  return {};
}

std::string resolveProjectPath(std::string_view root, std::string_view path) {
  if (!path.empty() && path[0] == '/') return std::string(path);
  return JoinPath({root, path});
}

bool pathIsInsideDirectory(std::string_view directory, std::string_view path) {
  Result<std::string> rel = RelPath(directory, path);
  if (!rel) return false;
  const std::string& r = *rel;
  if (r == ".") return true;
  if (!r.empty() && r[0] == '/') return false;
  return !(r == ".." || r.starts_with("../"));
}

Result<std::string> resolveProjectOutputPath(std::string_view root, std::string_view path) {
  auto outside = [&] {
    return Errorf("dotenv output path {} must stay inside the project", Quote(path));
  };
  Result<std::string> absRoot = AbsPath(root);
  if (!absRoot) return absRoot.Err();
  Result<std::string> absPath = AbsPath(resolveProjectPath(root, path));
  if (!absPath) return absPath.Err();
  if (!pathIsInsideDirectory(*absRoot, *absPath)) return outside();

  Result<std::string> realRoot = RealPath(*absRoot);
  if (!realRoot) return realRoot.Err();
  Result<std::string> realParent = RealPath(DirName(*absPath));
  if (!realParent) return realParent.Err();
  if (!pathIsInsideDirectory(*realRoot, *realParent)) return outside();

  struct stat st {};
  if (::lstat(absPath->c_str(), &st) != 0) {
    if (errno == ENOENT) return absPath;
    return OsError("lstat", *absPath, errno);
  }
  if (S_ISLNK(st.st_mode)) {
    return Errorf("refusing to write through symlinked dotenv output {}", Quote(path));
  }
  if (!S_ISREG(st.st_mode)) {
    return Errorf("dotenv output path {} must be a regular file", Quote(path));
  }
  return absPath;
}

Result<std::string> readDotenvInput(std::string_view root, std::string_view path,
                                    bool typedByUser) {
  const std::string full = resolveProjectPath(root, path);
  struct stat st {};
  if (::stat(full.c_str(), &st) != 0) {
    if (errno != ENOENT) return OsError("stat", full, errno);
    // A dangling link is missing too, and the read below says so.
  } else {
    if (!typedByUser) {
      Result<std::string> absRoot = AbsPath(root);
      if (!absRoot) return absRoot.Err();
      Result<std::string> realRoot = RealPath(*absRoot);
      if (!realRoot) return realRoot.Err();
      Result<std::string> real = RealPath(full);
      if (!real) return real.Err();
      if (!pathIsInsideDirectory(*realRoot, *real)) {
        return Errorf("refusing to read dotenv file {} through a link leaving the project",
                      Quote(path));
      }
    }
    if (!S_ISREG(st.st_mode)) return Errorf("dotenv file {} is not a regular file", Quote(path));
  }
  return ReadRegularFile(full, kMaxRecordFileSize, /*followLinks=*/true);
}

Error removeTree(const std::string& dir) {
  forgetDirectories();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (ec) return OsError("remove", dir, ec.value());
  return {};
}

namespace {

// siblingPath is parent/.<name><suffix> for parent/name.
std::string siblingPath(const std::string& dir, std::string_view suffix) {
  const std::filesystem::path path(dir);
  return (path.parent_path() / ("." + path.filename().string() + std::string(suffix))).string();
}

std::string asidePath(const std::string& dir) {
  return siblingPath(dir, ".previous");
}

bool entryExists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// carryOver links every regular file under from that is missing under to into the same place
// there, copying where a link cannot be made.
Error carryOver(const std::string& from, const std::string& to) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::recursive_directory_iterator it(from, ec), end;
  if (ec) return OsError("list", from, ec.value());
  for (; it != end; it.increment(ec)) {
    if (ec) return OsError("list", from, ec.value());
    const fs::file_status status = it->symlink_status(ec);
    if (ec) return OsError("lstat", it->path().string(), ec.value());
    const fs::path relative = it->path().lexically_relative(from);
    const fs::path target = fs::path(to) / relative;
    if (fs::is_directory(status)) {
      if (::mkdir(target.c_str(), kDirMode) != 0 && errno != EEXIST) {
        return OsError("mkdir", target.string(), errno);
      }
      continue;
    }
    // Store files are regular files; anything else has no place in a rebuilt tree.
    if (!fs::is_regular_file(status) || entryExists(target.string())) continue;
    if (::link(it->path().c_str(), target.c_str()) == 0) continue;
    fs::copy_file(it->path(), target, ec);
    if (ec) return OsError("copy", it->path().string(), ec.value());
  }
  return {};
}

// syncPlacedTree flushes a tree put in place by a rename: the directory that holds it and its
// own directories, whose entries carryOver may have added to.
void syncPlacedTree(const std::string& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) SyncDirectory(it->path().string());
  }
  SyncDirectory(dir);
  SyncDirectory(std::filesystem::path(dir).parent_path().string());
}

}  // namespace

std::string stagedDirectory(const std::string& dir) {
  return siblingPath(dir, ".next");
}

Result<std::string> prepareStagedDirectory(const std::string& dir) {
  const std::string staged = stagedDirectory(dir);
  const std::string aside = asidePath(dir);
  forgetDirectories();
  if (entryExists(aside)) {
    if (!entryExists(dir)) {
      // Killed between the two renames of a replacement without exchange: the staged tree was
      // complete only if it was already renamed, so the old tree goes back.
      if (::rename(aside.c_str(), dir.c_str()) != 0) return OsError("rename", aside, errno);
    } else if (Error err = removeTree(aside); err) {
      return err;
    }
  }
  if (Error err = ensureQuillsafeStatePath(staged); err) return err;
  if (Error err = removeTree(staged); err) return err;
  if (::mkdir(staged.c_str(), kDirMode) != 0) return OsError("mkdir", staged, errno);
  return staged;
}

Error replaceDirectory(const std::string& staged, const std::string& dir) {
  forgetDirectories();
  if (Error err = carryOver(dir, staged); err) return err;
  Result<bool> exchanged = platform::ExchangePaths(staged, dir);
  if (!exchanged) return exchanged.Err();
  if (*exchanged) {
    syncPlacedTree(dir);
    // staged now holds the old tree; a failure to remove it leaves only a hidden leftover that
    // the next preparation removes.
    (void)removeTree(staged);
    return {};
  }
  const std::string aside = asidePath(dir);
  if (::rename(dir.c_str(), aside.c_str()) != 0) return OsError("rename", dir, errno);
  if (::rename(staged.c_str(), dir.c_str()) != 0) {
    const int err = errno;
    (void)::rename(aside.c_str(), dir.c_str());
    return OsError("rename", staged, err);
  }
  syncPlacedTree(dir);
  (void)removeTree(aside);
  return {};
}

std::string gitHead(std::string_view root) {
  return platform::GitShortHead(root);
}

}  // namespace quillsafe::layout
