// The words and values the variable and annotation commands read and show, apart from the
// commands themselves so that they can be checked on their own.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "domain/records.h"

namespace quillsafe::app {

// normalizeVariablePromotionMode maps the spellings of the two promotion modes, trimmed and
// lower-cased, to value (also for the empty text) or key-only.
Result<std::string> normalizeVariablePromotionMode(std::string_view mode);

// parseVarStatus reads a status word, trimmed and lower-cased; true means disabled
// (commented).
Result<bool> parseVarStatus(std::string_view word);

// parseAnnotationBool reads 1, t, y, on, yes, true and 0, f, n, no, off, false, trimmed and
// lower-cased.
Result<bool> parseAnnotationBool(std::string_view text);

// formatKeyAnnotationValue shows a value: a bool as true or false, a number in the shortest
// decimal form without exponent that reads back to the same double, a string double-quoted
// with backslash escapes, a missing value as "", an unknown type as "<invalid>".
std::string formatKeyAnnotationValue(const domain::KeyAnnotationValue& value);

}  // namespace quillsafe::app
