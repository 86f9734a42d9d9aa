/*
 * Turns errno values into lower-case, unlocalised text and builds operation errors from it, giving
 * a missing file the NotFound kind.
 */
#include "base/error.h"

#include <cerrno>
#include <cstring>

namespace quillsafe {

std::string ErrnoText(int errnum) {
  // strerrordesc_np is glibc's unlocalised text; messages here are lower case.
#ifdef __GLIBC__
  const char* desc = strerrordesc_np(errnum);
#else
  const char* desc = std::strerror(errnum);
#endif
  // A null description becomes "errno N".
  std::string text = desc != nullptr ? desc : fmt::format("errno {}", errnum);
  // Only an ASCII capital first letter is lowered: "No such file" becomes "no such file".
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = char(text[0] - 'A' + 'a');
  return text;
}

Error OsError(std::string_view op, std::string_view path, int errnum) {
  return Error::New(fmt::format("{} {}: {}", op, path, ErrnoText(errnum)),
                    errnum == ENOENT ? ErrorKind::NotFound : ErrorKind::Plain);
}

}  // namespace quillsafe
