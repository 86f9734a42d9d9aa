// Swapping two directory entries in one step, so that a reader sees either the old tree or the
// new one and never a mix or a gap.
#pragma once

#include <string>

#include "base/error.h"

namespace quillsafe::platform {

// ExchangePaths swaps two existing entries of one file system atomically: afterwards each name
// refers to what the other one did. false (and no error) when this system or file system has no
// such operation, so that the caller can fall back to two renames; other failures are errors.
Result<bool> ExchangePaths(const std::string& first, const std::string& second);

}  // namespace quillsafe::platform
