// The checkout's write lock: every command that changes the store holds it from before its
// first read until it exits, so that two such commands run one after another. Readers take no
// lock.
#pragma once

#include <functional>
#include <string_view>

#include "base/error.h"
#include "layout/file_lock.h"

namespace quillsafe::store {

// LockForWriting takes the write lock of the project above start (empty: the working
// directory), waiting while another command holds it; once the wait is long, notice receives
// the message that says so. The lock is held until the returned object goes.
Result<layout::FileLock> LockForWriting(std::string_view start,
                                        const std::function<void(std::string_view)>& notice);

}  // namespace quillsafe::store
