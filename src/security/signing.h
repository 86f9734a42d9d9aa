// Record signatures: Ed25519 over the canonical form of a record, made with a device's local
// identity and checked against the signer's public key text.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "domain/json.h"
#include "domain/records.h"
#include "security/canonical.h"
#include "security/secret_bytes.h"

namespace quillsafe::security {

// signingPrivateKey derives the 64-byte Ed25519 private key from the identity's 32-byte seed
// (`signingPrivateKeyB64`, read with UB64). A seed of another length fails with "invalid
// Ed25519 private key seed"; a base64 error comes back unchanged.
Result<SecretBytes> signingPrivateKey(const domain::LocalIdentityRecord& identity);

// SignCanonical signs the canonical form of a record object with its `device_id` member set to
// the identity's `deviceId` and without `client_sig`, and returns the 64-byte signature as
// standard padded base64 (88 characters). The caller stores the identity's device id in the
// record's `device_id` and the result in `client_sig`. Fails for a value that is not an
// object, for an identity without a device id and for signingPrivateKey's errors.
Result<std::string> SignCanonical(const domain::JSON& record,
                                  const domain::LocalIdentityRecord& identity);

// VerifyCanonical checks signatureText against the canonical form of the record without its
// `client_sig` (`device_id` as stored). Both texts are read with UB64; any failure on the way
// (decoding, a key not 32 bytes, a signature not 64 bytes, a bad signature) is false.
bool VerifyCanonical(const domain::JSON& record, std::string_view publicKeyText,
                     std::string_view signatureText);

// Records with a codec are signed and verified through their JSON tree; a record without a
// JSON text fails to sign and does not verify.
template <EncodableRecord Record>
Result<std::string> SignCanonical(const Record& record,
                                  const domain::LocalIdentityRecord& identity) {
  Result<domain::JSON> tree = ToJSON(record);
  if (!tree) return tree.Err();
  return SignCanonical(*tree, identity);
}

template <EncodableRecord Record>
bool VerifyCanonical(const Record& record, std::string_view publicKeyText,
                     std::string_view signatureText) {
  Result<domain::JSON> tree = ToJSON(record);
  return tree && VerifyCanonical(*tree, publicKeyText, signatureText);
}

// SignBytes signs message as it stands (plain Ed25519, no pre-hash, no context) with the
// identity's key and returns the signature as standard padded base64; errors as
// signingPrivateKey. For texts other than records: value bodies, envelope payloads.
Result<std::string> SignBytes(std::string_view message,
                              const domain::LocalIdentityRecord& identity);

// VerifyBytes checks a signature over message as VerifyCanonical does over a record.
// A signature that verified once is not checked again in the same process.
bool VerifyBytes(std::string_view message, std::string_view publicKeyText,
                 std::string_view signatureText);

// ForgetVerifiedSignatures empties the memo of verified signatures, so that a benchmark
// measures each check as a fresh process would.
void ForgetVerifiedSignatures();

}  // namespace quillsafe::security
