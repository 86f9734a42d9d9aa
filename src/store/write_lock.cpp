// The checkout's write lock. Every command that changes the store holds it from before its
// first read to its exit, so that two such commands run one after another: interleaved, each
// would write versions computed from what the other is replacing, and one update would be lost.
// The lock file lives where git never sees it: in the checkout's git directory, or for a
// project outside git beside the identity registry, named by the project id.
#include "store/write_lock.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/files.h"
#include "base/text.h"
#include "layout/file_lock.h"
#include "layout/paths.h"
#include "manifest/manifest.h"
#include "security/identity_store.h"
#include "store/repository.h"

namespace quillsafe::store {

namespace {

constexpr std::string_view kLockFileName = "quillsafe.lock";
// A wait shorter than this passes unremarked.
constexpr std::chrono::milliseconds kLockPatience{1000};

// gitDirectory finds the git directory of the checkout holding dir: the first ".git" above it,
// a directory itself or a file naming one ("gitdir: <path>", as worktrees and submodules
// have). Empty when there is none.
std::string gitDirectory(const std::string& dir) {
  for (std::string current = dir;;) {
    const std::string dotGit = layout::JoinPath({current, ".git"});
    struct stat st {};
    if (::stat(dotGit.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) return dotGit;
      if (S_ISREG(st.st_mode)) {
        Result<std::string> text = ReadFile(dotGit);
        if (!text) return "";
        std::string_view line = TrimSpace(*text);
        if (!line.starts_with("gitdir:")) return "";
        std::string target(TrimSpace(line.substr(std::string_view("gitdir:").size())));
        if (target.empty()) return "";
        if (!target.starts_with('/')) target = layout::JoinPath({current, target});
        if (::stat(target.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return "";
        return target;
      }
    }
    std::string parent = layout::DirName(current);
    if (parent == current) return "";
    current = std::move(parent);
  }
}

// lockPath is where the lock file of the project at root (manifest at manifestPath) lives.
Result<std::string> lockPath(const FoundRoot& found) {
  if (std::string git = gitDirectory(found.root); !git.empty()) {
    return layout::JoinPath({git, kLockFileName});
  }
  Result<domain::ProjectManifest> manifest = manifest::readManifest(found.manifestPath);
  if (!manifest) return manifest.Err();
  if (manifest->id.empty()) return Errorf("Quillsafe manifest is missing an id");
  Result<security::IdentityStore> store = security::NewIdentityStore();
  if (!store) return store.Err();
  Result<std::string> registry = store->RegistryPath();
  if (!registry) return registry.Err();
  const std::string dir = layout::JoinPath({layout::DirName(*registry), "locks"});
  for (const std::string& made : {layout::DirName(*registry), dir}) {
    if (::mkdir(made.c_str(), 0700) != 0 && errno != EEXIST) return OsError("mkdir", made, errno);
  }
  return layout::JoinPath({dir, manifest->id + ".lock"});
}

}  // namespace

Result<layout::FileLock> LockForWriting(std::string_view start,
                                        const std::function<void(std::string_view)>& notice) {
  Result<FoundRoot> found = FindRoot(start);
  if (!found) return found.Err();
  Result<std::string> path = lockPath(*found);
  if (!path) return path.Err();
  Result<layout::FileLock> lock = layout::LockFile(*path, kLockPatience, [&] {
    if (notice) {
      notice(fmt::format(
          "Another quillsafe command is changing this project; waiting for it to finish ({})",
          *path));
    }
  });
  if (!lock) return Wrapf(lock.Err(), "lock project for writing");
  return lock;
}

}  // namespace quillsafe::store
