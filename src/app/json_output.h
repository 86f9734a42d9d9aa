// The one printer of every --json output.
#pragma once

#include <iosfwd>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace quillsafe::app {

// printJSON writes value with two-space indentation, members in insertion order, <, > and &
// as they are, invalid UTF-8 replaced by U+FFFD, and a final newline. Fails only when the
// stream does.
Error printJSON(std::ostream& out, const nlohmann::ordered_json& value);

}  // namespace quillsafe::app
