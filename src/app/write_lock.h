// The write lock of a command that changes the store.
#pragma once

#include "base/error.h"
#include "base/streams.h"
#include "layout/file_lock.h"

namespace quillsafe::app {

// lockForWriting takes the write lock of the project above the working directory, to be held
// (before the project is opened) until the command ends; while another command holds it for
// long, errOut says so.
Result<layout::FileLock> lockForWriting(Output& errOut);

}  // namespace quillsafe::app
