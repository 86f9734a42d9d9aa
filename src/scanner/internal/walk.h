// Walking a tree for the scanners: lexical order, links never followed, ignored directories
// pruned before they are entered; reading one file without blocking on special files; and
// spreading per-file work over the cores.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/error.h"

namespace quillsafe::scanner::internal {

// One regular file found by a walk.
struct WalkFile {
  std::string path;  // absolute
  std::string rel;   // relative to the scan root
};

struct WalkOutcome {
  std::vector<WalkFile> files;  // in walk order
  std::int64_t skipped = 0;     // ignored entries, links, special files, unreadable entries
};

// walkTree walks the directory dir (whose path relative to the scan root is rel, "" for the
// root) and appends every regular file below it. An entry whose relative path an ignore pattern
// matches is skipped and, if a directory, not entered. Symbolic links, special files (pipes,
// sockets, devices) and entries that cannot be examined are skipped. A directory that cannot be
// listed is an error ("open <dir>: permission denied").
Error walkTree(const std::string& dir, const std::string& rel,
               const std::vector<std::string>& ignore, WalkOutcome& out);

// joinRel joins a relative directory and a name ("" stays out).
std::string joinRel(const std::string& dir, const std::string& name);

// Outcome of reading one file.
enum class ReadStatus { Read, NotRegular, TooLarge, Unopenable };

// readRegularFile examines path (following a final link only when followLinks) and reads it
// whole with one read when it is a regular file of at most maxSize bytes; it never opens a
// pipe and never waits on one. Only a failing read is an error; the rest is a status.
quillsafe::Result<ReadStatus> readRegularFile(const std::string& path, std::int64_t maxSize,
                                              std::string& content, bool followLinks = false);

// parallelFor calls fn(i) for every i below n on all cores (inline when threads cannot be
// started). fn must only touch what belongs to i.
template <typename Fn>
void parallelFor(std::size_t n, const Fn& fn) {
  std::size_t threads = std::max(1u, std::thread::hardware_concurrency());
  threads = std::min(threads, n);
  std::atomic<std::size_t> next{0};
  auto work = [&]() {
    for (std::size_t i = next++; i < n; i = next++)
      fn(i);
  };
  std::vector<std::thread> pool;
  for (std::size_t t = 1; t < threads; ++t) {
    try {
      pool.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // fewer threads; the work is shared by those that started
    }
  }
  work();
  for (std::thread& thread : pool)
    thread.join();
}

}  // namespace quillsafe::scanner::internal
