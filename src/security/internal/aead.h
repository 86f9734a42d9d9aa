// Byte-level sealing primitives shared by the sealing, value and identity code: the AEAD,
// X25519 agreement and the envelope key. Inputs are byte strings viewed as text.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "security/secret_bytes.h"

namespace quillsafe::security::internal {

inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kNonceSize = 24;
inline constexpr std::size_t kTagSize = 16;

// sealXChaCha returns ciphertext with the tag appended.
Result<std::string> sealXChaCha(std::string_view key, std::string_view nonce,
                                std::string_view plaintext, std::string_view aad);

// openXChaCha checks the tag and returns the plaintext.
Result<SecretBytes> openXChaCha(std::string_view key, std::string_view nonce,
                                std::string_view ciphertext, std::string_view aad);

// x25519 returns the shared secret of a private and a public key; a low-order public key
// (all-zero result) is refused.
Result<SecretBytes> x25519(std::string_view privateKey, std::string_view publicKey);

// x25519PublicKey returns the public key of a 32-byte private key.
Result<std::string> x25519PublicKey(std::string_view privateKey);

// envelopeKey derives the key that seals one envelope from its shared secret.
Result<SecretBytes> envelopeKey(const SecretBytes& sharedSecret);

}  // namespace quillsafe::security::internal
