#include "app/write_lock.h"

#include <ostream>
#include <string_view>

#include "app/output.h"
#include "store/write_lock.h"

namespace quillsafe::app {

Result<layout::FileLock> lockForWriting(std::ostream& errOut) {
  return store::LockForWriting("", [&errOut](std::string_view notice) {
    errOut << warn(notice) << '\n' << std::flush;
  });
}

}  // namespace quillsafe::app
