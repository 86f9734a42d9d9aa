// Seams of the value functions, for reproducing known answers.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "domain/records.h"
#include "security/values.h"

namespace quillsafe::security::internal {

// buildSecretWithNonce is BuildSecret with the given 24-byte nonce.
Result<domain::SecretBody> buildSecretWithNonce(const BuildSecretInput& input,
                                                std::string_view nonce);

// secretBodySignedText is the text a body's signature covers.
std::string secretBodySignedText(const domain::SecretBody& body);

// hmacClaim is "b64:" + base64 of HMAC-SHA256(macKey, plaintext).
std::string hmacClaim(const SecretBytes& macKey, std::string_view plaintext);
// hmacClaimWith is hmacClaim with keys.macKey, from the keyed state when keys holds one.
std::string hmacClaimWith(const ValueKeys& keys, std::string_view plaintext);

}  // namespace quillsafe::security::internal
