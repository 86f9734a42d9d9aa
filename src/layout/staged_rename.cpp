/*
 * Implements the marker and the final move of a staged rename. The marker is a JSON object holding
 * the "from" and "to" strings, written atomically as the hidden sibling of the target directory
 * and read back with type checks, so a later run can tell the rename's own unfinished work from
 * foreign files; removing it tolerates a missing file. moveStagedDirectory applies the state-path
 * guard, refuses unless the target is missing or holds only directories, clears it through
 * removeTree, renames the staged tree in, then calls SyncDirectory on the parent.
 */
#include "layout/staged_rename.h"

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "domain/json.h"
#include "layout/files.h"

namespace quillsafe::layout {
namespace {

// holdsOnlyDirectories reports whether nothing but directories lies under dir (true when it is
// missing), so that taking it away loses no file.
Result<bool> holdsOnlyDirectories(const std::string& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // symlink_status does not follow a link at dir, so a link to a directory is reported as a
  // non-directory and refuses the move.
  const fs::file_status status = fs::symlink_status(dir, ec);
  if (!fs::exists(status)) return true;
  if (!fs::is_directory(status)) return false;
  // The recursive iterator does not descend into directory links, and each entry that is a link or
  // is not a directory ends the walk with false.
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_symlink(ec) || !it->is_directory(ec)) return false;
  }
  // A walk stopped by an error reports it instead of answering true, so an unreadable subtree
  // never passes as empty.
  if (ec) return OsError("list", dir, ec.value());
  return true;
}

}  // namespace

std::string renameMarkerPath(const std::string& dir) {
  const std::filesystem::path path(dir);
  // Example: "/p/.quillsafe/environments/prod" gives "/p/.quillsafe/environments/.prod.renaming",
  // beside the directory rather than inside it, so the rename onto dir does not replace it.
  return (path.parent_path() / ("." + path.filename().string() + ".renaming")).string();
}

Error writeRenameMarker(const std::string& dir, const RenameMarker& marker) {
  domain::JSON tree = domain::JSON::Object();
  tree.Add("from", domain::JSON::String(marker.from));
  tree.Add("to", domain::JSON::String(marker.to));
  return writeJSONAtomic(renameMarkerPath(dir), tree, kPrivateFileMode);
}

Result<RenameMarker> readRenameMarker(const std::string& dir) {
  const std::string path = renameMarkerPath(dir);
  Result<std::string> text = readStoreFile(path);
  if (!text) return text.Err();
  Result<domain::JSON> tree = domain::ParseJSON(*text);
  if (!tree) return Wrapf(tree.Err(), "rename marker {}", path);
  const domain::JSON* from = tree->Find("from");
  const domain::JSON* to = tree->Find("to");
  if (from == nullptr || to == nullptr || from->type() != domain::JSON::Type::String ||
      to->type() != domain::JSON::Type::String) {
    return Errorf("rename marker {} is not valid", path);
  }
  return RenameMarker{from->Text(), to->Text()};
}

Error removeRenameMarker(const std::string& dir) {
  const std::string path = renameMarkerPath(dir);
  // ENOENT counts as success, so a cleanup interrupted after the unlink can run again.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return OsError("remove", path, errno);
  return {};
}

Error moveStagedDirectory(const std::string& staged, const std::string& dir) {
  if (Error err = ensureQuillsafeStatePath(dir); err) return err;
  Result<bool> empty = holdsOnlyDirectories(dir);
  if (!empty) return empty.Err();
  // Any file or link under dir means someone else's data, so the move fails with ENOTEMPTY before
  // anything is removed.
  if (!*empty) return OsError("rename", staged, ENOTEMPTY);
  // Through removeTree, which also forgets the directories this command already looked at.
  if (Error err = removeTree(dir); err) return err;
  if (::rename(staged.c_str(), dir.c_str()) != 0) return OsError("rename", staged, errno);
  SyncDirectory(std::filesystem::path(dir).parent_path().string());
  return {};
}

}  // namespace quillsafe::layout
