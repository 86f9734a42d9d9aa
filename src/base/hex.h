// Hexadecimal text of bytes, as fingerprints and key ids are written.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace quillsafe {

// EncodeHex writes two lower-case hexadecimal digits per byte.
std::string EncodeHex(std::string_view bytes);

// DecodeHex reads hexadecimal digits of either case. Errors (Plain): "invalid hex byte U+0067
// 'g'" for a character that is not a digit (the first one, as a code point), "odd length hex
// string" for an odd number of digits.
Result<std::string> DecodeHex(std::string_view text);

}  // namespace quillsafe
