// The git client: the committed history of one file of a checkout, read through the user's
// `git` program (argument vectors, never a shell, each run under a time limit).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quillsafe::platform {

// GitLog returns the ids of the commits that changed path (relative to root), children before
// their parents, newest first: `git -C <root> log --topo-order --format=%H -- <path>`. A
// repository without commits gives an empty list. Fails with NotFound when git is not installed
// or root is not inside a git repository; any other failure of git is a Plain error carrying
// git's own message.
Result<std::vector<std::string>> GitLog(std::string_view root, std::string_view path);

// GitShow returns the content of path (relative to root) as committed in commit, a hexadecimal
// commit id: `git -C <root> show <commit>:./<path>`. Fails with NotFound when git is not
// installed or root is not inside a git repository, and with a Plain error for an id that is
// not hexadecimal, a commit without the file and any other failure of git.
Result<std::string> GitShow(std::string_view root, std::string_view commit, std::string_view path);

}  // namespace quillsafe::platform
