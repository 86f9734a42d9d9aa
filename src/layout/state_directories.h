// The state directories one command has checked for links and made, remembered so that each is
// checked and made once however many records the command writes.
#pragma once

#include <string>

#include "base/error.h"

namespace quillsafe::layout {

// While a StateDirectoryMemo lives, the state directories that ensureQuillsafeStatePath found
// to be real directories (not links) and those ensureStateDirectory made are remembered.
// Removing or replacing a tree through this layer (removeTree, prepareStagedDirectory,
// replaceDirectory) forgets everything remembered. Scopes nest (the outermost one owns the
// memory) and may be used from several threads. A scope must never outlive its command: a link
// planted between two commands is refused by the next one.
class StateDirectoryMemo {
 public:
  StateDirectoryMemo();
  ~StateDirectoryMemo();
  StateDirectoryMemo(const StateDirectoryMemo&) = delete;
  StateDirectoryMemo& operator=(const StateDirectoryMemo&) = delete;
};

// ensureStateDirectory applies ensureQuillsafeStatePath to dir and creates it (kDirMode, with
// parents); under a StateDirectoryMemo, a directory already checked and made costs nothing.
Error ensureStateDirectory(const std::string& dir);

}  // namespace quillsafe::layout
