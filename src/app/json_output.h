// The one printer of every --json output.
#pragma once

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/streams.h"
#include "domain/json.h"

namespace quillsafe::app {

// printJSON writes value with two-space indentation, members in insertion order, <, > and &
// as they are, invalid UTF-8 replaced by U+FFFD, and a final newline. Fails only when the
// stream does.
Error printJSON(Output& out, const nlohmann::ordered_json& value);

// toOrderedJSON carries a record tree into the printer's type, member order kept; a number
// keeps its value (its text when nlohmann cannot hold it).
nlohmann::ordered_json toOrderedJSON(const domain::JSON& value);

}  // namespace quillsafe::app
