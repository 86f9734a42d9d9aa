// Reading and writing store files: atomic replacement, the JSON file form, directory listings,
// the guards against symbolic links under .quillsafe/ and against decrypted output leaving the
// project, environment directory creation, and the checkout's git commit.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/files.h"
#include "domain/json.h"
#include "domain/records.h"

namespace quillsafe::layout {

inline constexpr mode_t kPublicFileMode = 0644;   // records anyone with the checkout may read
inline constexpr mode_t kPrivateFileMode = 0600;  // values, key metadata, decrypted dotenv files
inline constexpr mode_t kDirMode = 0755;

// writeFileAtomic replaces path with data: a new file ".<base>.<random digits>" is created
// exclusively (0600) in the same directory, written, given mode, flushed to disk, closed and
// renamed onto path, and the directory is flushed (WriteFileAtomic of base/files.h; inside a
// WriteBatch the flushes and the rename wait for the batch's commit). When any step after the
// creation fails, the temporary file is removed and that step's error returned; path then keeps
// its previous content (or still does not exist). Neither creates the directory nor applies
// the symbolic-link guard.
Error writeFileAtomic(const std::string& path, std::string_view data, mode_t mode);

// The same with the temporary file named tempPrefix + random digits (the manifest writer uses
// ".quillsafe.yaml." whatever the target's name).
Error writeFileAtomicWithTempPrefix(const std::string& path, std::string_view data, mode_t mode,
                                    std::string_view tempPrefix);

// writeJSONAtomic applies ensureQuillsafeStatePath to path, creates its directory (0755, with
// parents) and writes value in the indented file form (two spaces, final line feed) with
// writeFileAtomic.
Error writeJSONAtomic(const std::string& path, const domain::JSON& value, mode_t mode);

// prepareStateFile is the first half of writeJSONAtomic for a file form already written out:
// the checks, the directory and the temporary file, with the rename left to Place.
Result<PreparedFile> prepareStateFile(const std::string& path, std::string_view data, mode_t mode);

// writeRecordAtomic is writeJSONAtomic of a record's JSON form (ToJSON of domain/records.h).
template <typename R>
Error writeRecordAtomic(const std::string& path, const R& record, mode_t mode) {
  Result<domain::JSON> tree = domain::RecordJSON(record);
  if (!tree) return tree.Err();
  return writeJSONAtomic(path, *tree, mode);
}

// readStoreFile reads a file of the store, which a checkout supplies and so may be crafted: the
// path must pass ensureQuillsafeStatePath (no link from .quillsafe/ on, the file included), and
// ReadRegularFile refuses anything but a regular file of at most kMaxRecordFileSize bytes
// without ever blocking. NotFound for a missing file.
Result<std::string> readStoreFile(const std::string& path);
// readStoreFileIn is readStoreFile of a file directly inside dir, a directory open on path's
// own (OpenDirectory), or -1 for none.
Result<std::string> readStoreFileIn(int dir, const std::string& path);

// readJSON reads the whole file with readStoreFile (readStoreFileIn dir, when one is open) and
// decodes it into record (unknown members ignored). Read errors (NotFound for a missing file)
// and decode errors are returned unchanged.
template <typename R>
Error readJSON(const std::string& path, R& record, int dir = -1) {
  Result<std::string> text = readStoreFileIn(dir, path);
  if (!text) return text.Err();
  Result<domain::JSON> tree = domain::ParseJSON(*text);
  if (!tree) return tree.Err();
  return domain::Decode(*tree, record);
}

// listJSONFiles is a store listing: the names (not paths) of the entries of dir that are not
// directories and end in ".json", with those an open write batch will create, ascending by bytes. A
// missing directory lists as empty; other errors are returned.
Result<std::vector<std::string>> listJSONFiles(const std::string& dir);

// ensureQuillsafeStatePath makes path absolute and clean and, from its first component named
// exactly ".quillsafe" on, looks at each prefix without following links: a missing prefix is
// accepted, another look-up error is returned, and a symbolic link gives "refusing to use
// symlinked Quillsafe state path <prefix>". A path without such a component is not checked.
Error ensureQuillsafeStatePath(const std::string& path);

// ensureEnvironmentDirs creates the directory of the environment, its access/, values/ and
// keys/, then the project's devices/ and events/, in that order (0755, with parents), each
// first passing ensureQuillsafeStatePath.
Error ensureEnvironmentDirs(std::string_view root, std::string_view environment);

// resolveProjectPath returns an absolute path as it is and joins any other onto root.
std::string resolveProjectPath(std::string_view root, std::string_view path);

// pathIsInsideDirectory reports whether path is directory itself or lies under it, compared
// lexically (no links are resolved); false when no relative path between them exists.
bool pathIsInsideDirectory(std::string_view directory, std::string_view path);

// resolveProjectOutputPath checks where a decrypted dotenv file may be written and returns the
// absolute path. Refused: a path outside the root ("dotenv output path \"../x.env\" must stay
// inside the project"), also after resolving links in the root and the target's parent
// directory, whose resolution errors are returned (so the parent must exist); an existing
// symbolic link ("refusing to write through symlinked dotenv output \"...\"") and an existing
// non-regular file ("dotenv output path \"...\" must be a regular file"). Messages quote the
// path as given.
Result<std::string> resolveProjectOutputPath(std::string_view root, std::string_view path);

// readDotenvInput reads a dotenv file that a command takes values from; path is absolute or
// relative to root. A file the checkout picks (the default or a detected name, so whoever
// commits decides what it is) must lead, links resolved, to a place inside the project
// ("refusing to read dotenv file \".env\" through a link leaving the project"); a path the
// user typed (typedByUser) may lead anywhere. Either must be a regular file ("dotenv file
// \".env\" is not a regular file"), which is read without blocking and refused above
// kMaxRecordFileSize bytes. Messages quote the path as given; a missing file gives NotFound
// ("open <absolute path>: no such file or directory").
Result<std::string> readDotenvInput(std::string_view root, std::string_view path, bool typedByUser);

// removeLeftoverTempFiles removes from dir the temporary files of atomic writes (".<name>.json.
// <digits>") that a killed command left behind; reads never see them, but a commit of the
// store would take them in. Only a command that holds the checkout's write lock may call it:
// another writer's temporary files are in flight. A missing directory is not an error.
Error removeLeftoverTempFiles(const std::string& dir);

// removeTree removes a directory with everything in it; links inside are removed, not
// followed. A missing directory is not an error.
Error removeTree(const std::string& dir);

// A directory rewritten as a whole (an environment whose key rotates) is built beside itself
// and then put in place in one step, so that a process killed at any moment leaves either the
// old tree or the new one, each complete, and never a mix that no key opens.
//
// stagedDirectory is the hidden sibling the new tree is built in (".<name>.next"), which no
// store path names. prepareStagedDirectory removes one left by a killed run and finishes or
// undoes a replacement that a killed run left half-done, then returns the staged path.
Result<std::string> prepareStagedDirectory(const std::string& dir);
std::string stagedDirectory(const std::string& dir);

// replaceDirectory first links into staged every file of dir that staged does not hold (so
// only what was rewritten changes), then exchanges the two trees atomically and removes the
// old one. Where the file system cannot exchange, dir is renamed aside and staged renamed in
// its place; prepareStagedDirectory repairs a run killed between the two.
Error replaceDirectory(const std::string& staged, const std::string& dir);

// gitHead is the short commit id of the checkout at root (git rev-parse --short HEAD, trimmed);
// empty, never an error, when there is no git client, repository or commit.
std::string gitHead(std::string_view root);

}  // namespace quillsafe::layout
