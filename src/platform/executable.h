// Where the running program lives, for tools that must call it back (git's diff and merge
// drivers).
#pragma once

#include <string>

#include "base/error.h"

namespace quillsafe::platform {

// ExecutablePath is the absolute path of the running program's file, links resolved.
Result<std::string> ExecutablePath();

}  // namespace quillsafe::platform
