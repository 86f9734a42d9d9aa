// Moving a directory to a new name in a way a killed process can always finish or undo: the
// tree is built complete in the staged sibling of its new place (prepareStagedDirectory of
// files.h) and put there in one rename, while the caller's own record of the new name (the
// environment manifest) is written only afterwards. Until then the tree under the new name is
// unreferenced, and a hidden marker beside it tells a later run that the tree is a rename's
// own unfinished work, to be taken away or finished, and not files someone else left there.
#pragma once

#include <string>

#include "base/error.h"

namespace quillsafe::layout {

// What a rename marker holds: the name the directory is being renamed from and to.
struct RenameMarker {
  std::string from;
  std::string to;
};

// renameMarkerPath is the marker's path for dir: the hidden sibling ".<name>.renaming".
std::string renameMarkerPath(const std::string& dir);

// writeRenameMarker records that dir is being filled by a rename (atomically, mode 0600).
Error writeRenameMarker(const std::string& dir, const RenameMarker& marker);

// readRenameMarker reads the marker of dir: NotFound when there is none, an error when it is
// not a marker.
Result<RenameMarker> readRenameMarker(const std::string& dir);

// removeRenameMarker removes the marker of dir; a missing marker is not an error.
Error removeRenameMarker(const std::string& dir);

// moveStagedDirectory renames staged onto dir. dir must be missing or hold nothing but empty
// directories, which are removed first; any other entry under it refuses the move.
Error moveStagedDirectory(const std::string& staged, const std::string& dir);

}  // namespace quillsafe::layout
