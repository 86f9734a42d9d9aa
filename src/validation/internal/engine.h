// Pieces of the validation engine shared between its files and its tests.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quillsafe::validation {

// The longest schema line read, in bytes, line feed excluded.
inline constexpr std::size_t kMaxSchemaLine = 64 * 1024;

// stripComment returns the content of one schema line before its comment: a '#' outside
// single and double quotes that is the first character or follows a space.
std::string_view stripComment(std::string_view line);

// parseNumber reads text as a floating-point number: an optional sign, then a decimal
// literal (digits with an optional fraction and exponent), a hexadecimal literal with a
// binary exponent, or inf, infinity or nan in any letter case. Nothing may surround it, and a
// finite literal too large for a double is not a number.
std::optional<double> parseNumber(std::string_view text);

// isInteger tells whether text is an optional sign and decimal digits within 64 bits.
bool isInteger(std::string_view text);

// checkMin and checkMax compare a value with a bound: as numbers when the value is one,
// otherwise its byte length. They return the failure message or an empty text.
std::string checkMin(std::string_view argument, std::string_view value);
std::string checkMax(std::string_view argument, std::string_view value);

}  // namespace quillsafe::validation
