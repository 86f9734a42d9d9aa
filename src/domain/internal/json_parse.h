// The two readers behind ParseJSON, apart so that tests can hold one against the other.
#pragma once

#include <optional>
#include <string_view>

#include "base/error.h"
#include "domain/json.h"

namespace quillsafe::domain::internal {

// ParseCommonJSON reads, in one pass, the JSON that records are written in: valid UTF-8,
// escapes but lone surrogates, numbers a double holds, shallow nesting. Anything else (an
// error among it) gives nothing, and the full reader decides. What it does read is the tree
// the full reader would build.
std::optional<JSON> ParseCommonJSON(std::string_view text);

// ParseAnyJSON is the full reader: every JSON text, invalid UTF-8 and lone surrogate escapes
// made U+FFFD, and the library's own message for an invalid text.
Result<JSON> ParseAnyJSON(std::string_view text);

}  // namespace quillsafe::domain::internal
