// Terminals: the terminal test and raw-mode key reading for the rich prompts.
#pragma once

namespace quillsafe::platform {

// IsTerminal reports whether fd is open on a terminal (isatty), not merely a character device
// such as /dev/null.
bool IsTerminal(int fd);

}  // namespace quillsafe::platform
