// Key events read one by one from a terminal in raw mode (see TerminalGuard::MakeRaw).
#pragma once

#include <string>

#include "base/error.h"

namespace quillsafe::platform {

enum class KeyCode {
  Enter,       // CR or LF
  Up,          // ESC [ A or ESC O A
  Down,        // ESC [ B or ESC O B
  Right,       // ESC [ C or ESC O C
  Left,        // ESC [ D or ESC O D
  Backspace,   // DEL (127) or BS (8)
  Char,        // a printable character; text holds its UTF-8 bytes
  Interrupt,   // Ctrl-C (3)
  EndOfInput,  // Ctrl-D (4), or the end of the input
  Other,       // any other key or escape sequence
};

struct Key {
  KeyCode code = KeyCode::Other;
  std::string text;
};

// ReadKey blocks until one whole key has been read from fd. A lone ESC counts as Other once no
// further byte follows within a short pause. Read failures are errors.
Result<Key> ReadKey(int fd);

}  // namespace quillsafe::platform
