// The user-visible name of this computer, as the operating system's settings show it.
#pragma once

#include <string>

namespace quillsafe::platform {

// ComputerName returns the name the user gave this machine: on macOS the ComputerName of the
// system configuration tool, elsewhere the PRETTY_HOSTNAME of /etc/machine-info. It is the
// empty text on any failure (missing tool or file, a time-out, a failing exit). The text is
// returned as found; callers normalise it.
std::string ComputerName();

}  // namespace quillsafe::platform
