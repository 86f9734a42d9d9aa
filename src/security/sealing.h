// Sealing with XChaCha20-Poly1305: a secret under a symmetric key (EncryptXChaCha), and a secret
// to one device's X25519 key in a signed envelope (EncryptForDevice). Keys and opened secrets
// are SecretBytes; nothing secret ever appears in an error message.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "domain/records.h"
#include "security/secret_bytes.h"

namespace quillsafe::security {

inline constexpr std::string_view kCipherName = "xchacha20-poly1305";
inline constexpr std::string_view kEnvelopeVersion = "v1";
inline constexpr std::string_view kEnvelopeAlg = "XChaCha20-Poly1305+HKDF-SHA256";

// EncryptXChaCha seals plaintext under a 32-byte key with a fresh random 24-byte nonce and the
// associated data (empty means none). The payload holds the cipher name, the nonce and the
// ciphertext with its tag appended, both in padded standard base64 without a prefix. A key of
// another length fails with "chacha20poly1305: bad key length".
Result<domain::EncryptedPayload> EncryptXChaCha(const SecretBytes& key, std::string_view plaintext,
                                                std::string_view aad = {});

// DecryptXChaCha opens a sealed text. The cipher name must be empty or "xchacha20-poly1305"
// ("unsupported cipher %q"); nonce and ciphertext are read with UB64 (a "b64:" prefix is
// accepted, decoding errors come back unchanged); then the key length is checked; a wrong tag
// fails with "chacha20poly1305: message authentication failed".
Result<SecretBytes> DecryptXChaCha(const SecretBytes& key, std::string_view alg,
                                   std::string_view nonceText, std::string_view ciphertextText,
                                   std::string_view aad = {});

// metaForSignature is the text that binds an envelope to its purpose: empty for an empty map,
// else a JSON-like object of project_id, environment and key_fingerprint (those present, in
// this order) followed by the other members by name, names and values quoted with Quote.
std::string metaForSignature(const std::map<std::string, std::string>& meta);

// EncryptForDevice seals secret to the recipient's X25519 public key (base64 text, kept in the
// envelope exactly as given) with a fresh ephemeral key, binds it to the meta text as
// associated data when meta is non-empty, and signs the envelope with the sender's key. A
// recipient key that is not 32 bytes fails with "crypto/ecdh: invalid public key".
Result<domain::EnvelopeJSON> EncryptForDevice(std::string_view recipientPublicKeyText,
                                              const SecretBytes& secret,
                                              const std::map<std::string, std::string>& meta,
                                              const domain::LocalIdentityRecord& sender);

// DecryptEnvelope opens an envelope with the recipient's X25519 private key. The associated data
// is aad_b64 when present, else the meta text. It does not check the signature: the caller
// verifies it and the meta members before trusting the secret.
Result<SecretBytes> DecryptEnvelope(const domain::LocalIdentityRecord& recipient,
                                    const domain::EnvelopeJSON& envelope);

// SignEnvelope signs the envelope's payload (id, version, both public keys, nonce, ciphertext,
// created_at and the meta text, joined by ":") and returns the base64 signature. alg, aad_b64,
// sender_kid and signature_b64 are not covered.
Result<std::string> SignEnvelope(const domain::EnvelopeJSON& envelope,
                                 const domain::LocalIdentityRecord& sender);

// VerifyEnvelope checks signature_b64 against the sender's Ed25519 public key text; any failure
// (decoding, lengths, a bad signature) is false.
bool VerifyEnvelope(std::string_view senderPublicKeyText, const domain::EnvelopeJSON& envelope);

}  // namespace quillsafe::security
