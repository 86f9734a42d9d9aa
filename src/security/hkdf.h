// HKDF with SHA-256 (RFC 5869), built on HMAC-SHA256.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/error.h"
#include "security/secret_bytes.h"

namespace quillsafe::security {

// The longest output HKDF-SHA256 can give: 255 blocks of 32 bytes.
inline constexpr std::size_t kHkdfMaxLength = 255 * 32;

// HkdfExtract returns the 32-byte pseudorandom key HMAC-SHA256(salt, ikm); an empty salt
// stands for 32 zero bytes.
SecretBytes HkdfExtract(std::string_view salt, std::string_view ikm);

// HkdfExpand stretches a pseudorandom key to length bytes bound to info.
Result<SecretBytes> HkdfExpand(const SecretBytes& prk, std::string_view info, std::size_t length);

// HkdfSha256 is extract then expand. The inputs are byte strings (text views over bytes).
Result<SecretBytes> HkdfSha256(std::string_view ikm, std::string_view salt, std::string_view info,
                               std::size_t length);

}  // namespace quillsafe::security
