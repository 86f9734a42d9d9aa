#include "platform/terminal.h"

#include <unistd.h>

namespace quillsafe::platform {

bool IsTerminal(int fd) { return fd >= 0 && isatty(fd) == 1; }

}  // namespace quillsafe::platform
