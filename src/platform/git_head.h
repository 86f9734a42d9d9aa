// The short commit id of a checkout's HEAD, which every recorded event carries.
#pragma once

#include <string>
#include <string_view>

namespace quillsafe::platform {

// GitShortHead is what `git -C <root> rev-parse --short HEAD` prints, trimmed; empty when git is
// not installed, root is in no repository or HEAD names no commit yet. A checkout of the plain
// layout (a .git directory or file, linked worktrees, loose and packed refs and objects) is read
// directly; anything else (GIT_* variables, configuration that changes the abbreviation or the
// repository format, a bare repository, alternates) is asked of git.
std::string GitShortHead(std::string_view root);

}  // namespace quillsafe::platform
