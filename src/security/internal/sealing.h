// Seams of the sealing functions that take what the public functions draw at random or from the
// clock (nonce, ephemeral key, id, time), so that known answers can be reproduced.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "domain/records.h"
#include "security/secret_bytes.h"

namespace quillsafe::security::internal {

// encryptXChaChaWithNonce is EncryptXChaCha with the given 24-byte nonce.
Result<domain::EncryptedPayload> encryptXChaChaWithNonce(const SecretBytes& key,
                                                         std::string_view plaintext,
                                                         std::string_view aad,
                                                         std::string_view nonce);

// What EncryptForDevice draws for one envelope.
struct EnvelopeDraws {
  const SecretBytes& ephemeralPrivateKey;  // 32 bytes
  std::string_view nonce;                  // 24 bytes
  std::string_view id;
  std::string_view createdAt;
};

// encryptForDeviceWith is EncryptForDevice with the given draws.
Result<domain::EnvelopeJSON> encryptForDeviceWith(std::string_view recipientPublicKeyText,
                                                  const SecretBytes& secret,
                                                  const std::map<std::string, std::string>& meta,
                                                  const domain::LocalIdentityRecord& sender,
                                                  const EnvelopeDraws& draws);

// envelopeSignedPayload is the text an envelope signature covers.
std::string envelopeSignedPayload(const domain::EnvelopeJSON& envelope);

// secretFromBase64 decodes a key text with UB64 straight into a wiped buffer.
Result<SecretBytes> secretFromBase64(std::string_view text);

}  // namespace quillsafe::security::internal
