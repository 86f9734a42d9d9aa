// The per-user configuration directory of the platform.
#pragma once

#include <string>

#include "base/error.h"

namespace quillsafe::platform {

// UserConfigDir returns the directory where per-user configuration belongs: on macOS
// "$HOME/Library/Application Support"; elsewhere $XDG_CONFIG_HOME when it holds an absolute
// path (a relative one is ignored, as the XDG rules ask), else "$HOME/.config". Fails when the
// home directory is not known.
Result<std::string> UserConfigDir();

}  // namespace quillsafe::platform
