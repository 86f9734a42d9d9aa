/*
 * Hands the store's write lock to a command, printing any notice about waiting on it to errOut as
 * a flushed warning.
 */
#include "app/write_lock.h"

#include <string_view>

#include "app/output.h"
#include "base/streams.h"
#include "store/write_lock.h"

namespace quillsafe::app {

Result<layout::FileLock> lockForWriting(Output& errOut) {
  return store::LockForWriting(
      "", [&errOut](std::string_view notice) { (errOut << warn(notice) << '\n').flush(); });
}

}  // namespace quillsafe::app
