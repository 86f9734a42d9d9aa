// Base64 in the two forms the program stores: the standard alphabet with padding (record
// members) and the unpadded URL-safe alphabet (file names derived from ids).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace quillsafe {

// EncodeBase64 encodes bytes with the standard alphabet and "=" padding.
std::string EncodeBase64(std::string_view bytes);

// DecodeBase64 decodes the standard padded form. Line feeds and carriage returns are skipped;
// a wrong character, missing or misplaced padding, or anything after the padding is a Plain
// error "illegal base64 data at input byte N" (N counts from 0).
Result<std::string> DecodeBase64(std::string_view text);

// EncodeBase64URLNoPad encodes bytes with the URL-safe alphabet ("-" and "_") and no padding.
std::string EncodeBase64URLNoPad(std::string_view bytes);

// DecodeBase64URLNoPad decodes the unpadded URL-safe form; "=" is refused like any other
// character outside the alphabet. Errors as DecodeBase64.
Result<std::string> DecodeBase64URLNoPad(std::string_view text);

}  // namespace quillsafe
