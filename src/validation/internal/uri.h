// URLs are parsed by liburiparser, which is opened the first time a value is checked against
// the url rule: few commands check one, and every command would otherwise pay for loading it
// at start-up.
#pragma once

#include <string_view>

#include "base/error.h"

namespace quillsafe::validation::internal {

// hasSchemeAndHost reports whether value parses as a URI with a scheme and a host; an error
// when liburiparser cannot be opened. (The Result is named in full: validation has a result
// type of its own.)
quillsafe::Result<bool> hasSchemeAndHost(std::string_view value);

}  // namespace quillsafe::validation::internal
