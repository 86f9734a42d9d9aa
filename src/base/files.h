// Whole-file reading, atomic whole-file replacement and directory creation with a given mode.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quillsafe {

// ReadFile returns the whole content of the file at path. A missing file gives a NotFound
// error ("open <path>: no such file or directory").
Result<std::string> ReadFile(const std::string& path);

// kMaxRecordFileSize bounds every file read from the store: no record, key, policy or schema
// comes near it, and a planted giant (or endless) file is refused instead of filling memory.
inline constexpr std::size_t kMaxRecordFileSize = std::size_t{16} << 20;

// ReadRegularFile returns the whole content of the regular file at path, for files that a
// checkout supplies and so may be crafted. Unless followLinks, the last path element is not
// followed when it is a symbolic link ("refusing to read symlinked file <path>"); the file is
// opened without blocking (a FIFO never hangs the read), anything but a regular file is refused
// ("<path> is not a regular file") and so is one larger than limit ("<path> is larger than the
// limit of <limit> bytes"), also when it grows while being read. A missing file gives NotFound.
Result<std::string> ReadRegularFile(const std::string& path, std::size_t limit = kMaxRecordFileSize,
                                    bool followLinks = false);

// ReadRegularFileIn is ReadRegularFile of path, a file directly inside the open directory dir
// (opened from path's directory): the file is looked up there by its name alone, which spares
// the kernel the walk of the whole path for each of the many records of one directory.
Result<std::string> ReadRegularFileIn(int dir, const std::string& path,
                                      std::size_t limit = kMaxRecordFileSize);

// OpenDirectory opens dir for looking files up in it (ReadRegularFileIn); -1 when it cannot be.
// CloseDirectory closes what it opened.
int OpenDirectory(const std::string& dir);
void CloseDirectory(int fd);

// WriteFileAtomic replaces the file at path with data so that readers see either the old or
// the new content, never a part, and so that a power cut after it returned leaves the new
// content: the data goes to a new temporary file in the same directory (named tempPrefix + a
// random suffix, "." + the file's name + "." by default), which is given mode, flushed to disk
// and renamed over path; then the directory is flushed. On any failure the temporary file is
// removed and path is unchanged. Inside a WriteBatch the flushes and the rename wait for the
// batch's commit.
Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode,
                      std::string_view tempPrefix = {});

// ReplaceFile replaces the file at path with data through a temporary file given mode and
// renamed into place, but leaves the flushing to the system: for a file whose loss or
// truncation by a power cut costs only time (a cache that authenticates its content). Readers
// see the old content or the new one, never a part, and for a moment no file at all; a failed
// rename may leave no file. It stands alone, outside any WriteBatch.
Error ReplaceFile(const std::string& path, std::string_view data, mode_t mode);

// A WriteBatch makes the atomic writes of one operation durable together, at the cost of two
// flushes instead of two per file: while it lives, WriteFileAtomic writes each temporary file
// and keeps it, and Commit flushes them all, renames them over their targets in the order they
// were written (a process killed meanwhile leaves a prefix of the writes done, as unbatched
// writes would), then flushes the directories. Until then ReadFile, ReadRegularFile and
// StagedFileNames see the staged content, so code between the writes reads what it wrote; a
// second write of one path replaces the first. A batch destroyed without Commit removes its
// temporary files and none of its writes happen. Batches nest: an inner one joins the
// outermost, whose Commit does the work. Writes from several threads may share one batch. No
// directory may be moved or removed while it holds staged files for it.
class WriteBatch {
 public:
  WriteBatch();
  ~WriteBatch();
  WriteBatch(const WriteBatch&) = delete;
  WriteBatch& operator=(const WriteBatch&) = delete;

  // Commit ends the batch (later writes stand alone again); it is a no-op for an inner batch.
  // After a failed rename the writes before it stand and the rest are removed.
  Error Commit();

 private:
  bool outermost_ = false;
  bool open_ = true;
};

// A PreparedFile is the first half of a WriteFileAtomic done ahead of time, on any thread: the
// content is in its temporary file (given its mode) and waits for Place, which does the rest in
// the order the caller chooses (inside a WriteBatch it joins the batch then, as a write made at
// that moment would). Dropped without Place, it removes its temporary file.
class PreparedFile {
 public:
  static Result<PreparedFile> Write(const std::string& path, std::string_view data, mode_t mode,
                                    std::string_view tempPrefix = {});
  PreparedFile(PreparedFile&& other) noexcept;
  PreparedFile& operator=(PreparedFile&& other) noexcept;
  PreparedFile(const PreparedFile&) = delete;
  PreparedFile& operator=(const PreparedFile&) = delete;
  ~PreparedFile();

  // Place stages the file in the open batch or, outside one, flushes it and renames it over its
  // path. On failure the temporary file is removed. A file is placed at most once.
  Error Place();

 private:
  PreparedFile(std::string path, std::string temp);
  std::string path_;
  std::string temp_;  // empty once placed or moved from
};

// StagedFileNames lists the names of the files that the open batch will write directly in dir
// (given as in the paths written), for listings that must include them.
std::vector<std::string> StagedFileNames(const std::string& dir);

// SyncDirectory flushes the entries of a directory to disk where the file system allows it.
void SyncDirectory(const std::string& dir);

// TempFile is a new file opened for writing, created exclusively with mode 0600.
struct TempFile {
  int fd = -1;
  std::string path;
};

// CreateTempFile creates dir/<prefix><decimal digits><suffix>, retrying on a name clash. The
// digits need variety, not secrecy, and do not draw on the secure random source (tests script
// that source for keys and nonces).
Result<TempFile> CreateTempFile(const std::string& dir, std::string_view prefix,
                                std::string_view suffix = {});

// WriteAll writes all of data to fd, retrying short writes; errors name path.
Error WriteAll(int fd, std::string_view data, const std::string& path);

// An UnnamedFile is new content in a directory that has no name there yet: written, given its
// mode and flushed to disk, it appears only once Link names it, so a process killed before that
// leaves nothing behind. Dropped unlinked, it is gone.
class UnnamedFile {
 public:
  // Write makes one in dir holding data with mode; errors name path, the file it is meant to
  // become. Nothing (and no error) where the system or the file system has no unnamed files.
  static Result<std::optional<UnnamedFile>> Write(const std::string& dir, const std::string& path,
                                                  std::string_view data, mode_t mode);
  UnnamedFile(UnnamedFile&& other) noexcept;
  UnnamedFile& operator=(UnnamedFile&&) = delete;
  UnnamedFile(const UnnamedFile&) = delete;
  UnnamedFile& operator=(const UnnamedFile&) = delete;
  ~UnnamedFile();

  // Link gives the file the name target, which must not exist yet; 0, or the errno of the
  // refusal (EEXIST: the name is taken; ENOENT: no /proc to link from).
  int Link(const std::string& target) const;

 private:
  explicit UnnamedFile(int fd) : fd_(fd) {}
  int fd_;
};

// MakeDirs creates the directory path and its missing parents with mode (less the umask).
// Directories that already exist are left as they are; a non-directory in the way is an error.
Error MakeDirs(const std::string& path, mode_t mode);

}  // namespace quillsafe
