// Dotenv files as store inputs, and the save path of env file content: resolved against the
// project root, kept inside it, never written through a link.
#include "app/env_files.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <utility>

#include "app/helpers.h"
#include "base/files.h"
#include "base/quote.h"
#include "base/text.h"
#include "layout/files.h"
#include "layout/paths.h"

namespace quillsafe::app {

namespace {

// absolutePath joins a relative path onto the working directory.
Result<std::string> absolutePath(std::string_view path) {
  // An absolute path is only cleaned; a relative one is joined onto the working directory, and a
  // failing getcwd becomes an OS error.
  if (path.starts_with('/')) return layout::CleanPath(path);
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return OsError("getcwd", ".", errno);
  return layout::JoinPath({buf, path});
}

Result<std::string> resolveLinks(const std::string& path) {
  // With a null buffer realpath allocates the result, which is copied and freed; a path that does
  // not exist fails here.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return OsError("resolve", path, errno);
  std::string out(resolved);
  std::free(resolved);
  return out;
}

std::string parentDir(const std::string& path) {
  // Examples: "env" gives ".", "/env" gives "/", "/p/a/.env" gives "/p/a".
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Both paths are absolute with their links resolved, so a prefix test on whole elements is
// the containment test.
bool insideOrEqual(const std::string& root, const std::string& path) {
  // The slash check stops a sibling with a longer name from passing: root "/p" contains "/p/x" but
  // not "/p2". A root of "/" contains every path.
  if (path == root) return true;
  if (root == "/") return true;
  return path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
         path[root.size()] == '/';
}

}  // namespace

Result<dotenv::File> readDotenvEntries(std::string_view root, std::string_view path,
                                       bool typedByUser) {
  Result<std::string> text = layout::readDotenvInput(root, path, typedByUser);
  if (!text) return text.Err();
  return dotenv::ParseText(*text);
}

Result<std::map<std::string, std::string>> readDotenvFile(std::string_view root,
                                                          std::string_view path, bool typedByUser) {
  Result<std::string> text = layout::readDotenvInput(root, path, typedByUser);
  if (!text) return text.Err();
  return dotenv::ParseString(*text);
}

Result<DotenvInputs> readDotenvVariableInputsAndKeys(std::string_view root, std::string_view path,
                                                     bool typedByUser) {
  Result<dotenv::File> file = readDotenvEntries(root, path, typedByUser);
  if (!file) return file.Err();
  DotenvInputs out;
  std::vector<std::pair<int, std::string>> lines;
  lines.reserve(file->Entries.size());
  for (const auto& [key, entry] : file->Entries) {
    out.inputs[key] = store::VariablePutInput{entry.Value, entry.Disabled};
    // Each key is paired with its entry's line so the sort below orders keys by line number, ties
    // broken by key.
    lines.emplace_back(entry.Line, key);
  }
  std::sort(lines.begin(), lines.end());
  out.order.reserve(lines.size());
  for (auto& [line, key] : lines)
    out.order.push_back(std::move(key));
  return out;
}

Result<std::string> resolveEnvFileSavePath(std::string_view root, std::string_view path) {
  // Only the parent directory is resolved through links; the final name is checked separately with
  // lstat so a link there is seen rather than followed.
  Result<std::string> target = absolutePath(repoFilePath(root, path));
  if (!target) return target.Err();
  Result<std::string> absRoot = absolutePath(root);
  if (!absRoot) return absRoot.Err();
  Result<std::string> realRoot = resolveLinks(*absRoot);
  if (!realRoot) return realRoot.Err();
  // The parent must already exist, since resolving a missing directory fails.
  Result<std::string> realParent = resolveLinks(parentDir(*target));
  if (!realParent) return realParent.Err();
  // Comparing resolved paths means a linked directory inside the project that points outside it is
  // caught.
  if (!insideOrEqual(*realRoot, *realParent)) {
    return Errorf("env file save path {} must stay inside the project", Quote(path));
  }
  struct stat st {};
  // A missing target (ENOENT) is a new file and is accepted; any other lstat failure is returned.
  if (::lstat(target->c_str(), &st) != 0) {
    if (errno != ENOENT) return OsError("lstat", *target, errno);
    return *target;
  }
  if (S_ISLNK(st.st_mode)) {
    return Errorf("refusing to write through symlinked env file {}", Quote(path));
  }
  if (S_ISDIR(st.st_mode)) return Errorf("env file save path {} is a directory", Quote(path));
  return *target;
}

Error writeEnvFileSave(const std::string& path, std::string_view bytes) {
  // A new exclusive temporary file beside the target, mode 0600 before the rename: the
  // decrypted content is never readable by others, and a link at the target is replaced, not
  // followed.
  return WriteFileAtomic(path, bytes, 0600);
}

bool looksSensitiveSeedKey(std::string_view key) {
  // Only ASCII letters are upper-cased, and the words match anywhere in the key: "api_key" becomes
  // "API_KEY" and matches KEY, as does "MONKEY".
  std::string upper(key);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  for (std::string_view word : {"SECRET", "TOKEN", "PASSWORD", "PRIVATE", "KEY"}) {
    if (upper.find(word) != std::string::npos) return true;
  }
  return false;
}

Result<std::string> normalizeSeedMode(std::string_view mode) {
  // Matching ignores case and surrounding space: " Key Only " and an empty mode both give
  // keys-only, "Non-Sensitive" gives insensitive.
  const std::string m = ToLowerASCII(TrimSpace(mode));
  if (m == "all") return std::string("all");
  if (m.empty() || m == "none" || m == "key only" || m == "key-only" || m == "keys only" ||
      m == "keys-only") {
    return std::string("keys-only");
  }
  if (m == "insensitive" || m == "nonsensitive" || m == "non-sensitive") {
    return std::string("insensitive");
  }
  return Errorf("invalid seed mode {}; use keys-only, non-sensitive, or all", Quote(mode));
}

}  // namespace quillsafe::app
