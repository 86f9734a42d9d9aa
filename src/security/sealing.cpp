/*
 * Implements symmetric sealing and device envelopes on top of the internal AEAD and X25519
 * functions. EncryptForDevice draws an ephemeral key, nonce, id and timestamp.
 * encryptForDeviceWith then derives the shared secret and the envelope key, seals the secret with
 * the meta text as associated data, fills the envelope and signs it last. DecryptEnvelope repeats
 * the key agreement with the recipient's private key but leaves signature checking to
 * VerifyEnvelope. metaForSignature feeds both the associated data and the signed payload, so
 * sealing and opening must build the same text from the same map.
 */
#include "security/sealing.h"

#include <array>
#include <utility>

#include "base/base64.h"
#include "base/quote.h"
#include "security/internal/aead.h"
#include "security/internal/sealing.h"
#include "security/primitives.h"
#include "security/signing.h"

namespace quillsafe::security {

namespace internal {

// The decoded bytes are copied into SecretBytes and the string's bytes are wiped, so the key does
// not stay readable in the string's buffer after it is freed.
Result<SecretBytes> secretFromBase64(std::string_view text) {
  Result<std::string> decoded = UB64(text);
  if (!decoded) return decoded.Err();
  SecretBytes out(decoded->size());
  for (std::size_t i = 0; i < decoded->size(); ++i) {
    out.data()[i] = static_cast<std::uint8_t>((*decoded)[i]);
  }
  Wipe(decoded->data(), decoded->size());
  return out;
}

Result<domain::EncryptedPayload> encryptXChaChaWithNonce(const SecretBytes& key,
                                                         std::string_view plaintext,
                                                         std::string_view aad,
                                                         std::string_view nonce) {
  Result<std::string> sealed = sealXChaCha(key.view(), nonce, plaintext, aad);
  if (!sealed) return sealed.Err();
  // The nonce and sealed text are stored as base64 without a "b64:" prefix.
  return domain::EncryptedPayload{std::string(kCipherName), EncodeBase64(nonce),
                                  EncodeBase64(*sealed)};
}

Result<domain::EnvelopeJSON> encryptForDeviceWith(std::string_view recipientPublicKeyText,
                                                  const SecretBytes& secret,
                                                  const std::map<std::string, std::string>& meta,
                                                  const domain::LocalIdentityRecord& sender,
                                                  const EnvelopeDraws& draws) {
  Result<std::string> recipient = UB64(recipientPublicKeyText);
  if (!recipient) return recipient.Err();
  // The recipient key is checked before any key work, with the same message x25519 would give.
  if (recipient->size() != kKeySize) return Errorf("crypto/ecdh: invalid public key");

  // The ephemeral public key travels in the envelope so that the recipient can compute the same
  // shared secret from its private key.
  Result<std::string> ephemeralPublic = x25519PublicKey(draws.ephemeralPrivateKey.view());
  if (!ephemeralPublic) return ephemeralPublic.Err();
  Result<SecretBytes> shared = x25519(draws.ephemeralPrivateKey.view(), *recipient);
  if (!shared) return shared.Err();
  Result<SecretBytes> key = envelopeKey(*shared);
  if (!key) return key.Err();

  // An empty meta map gives empty associated data, so the secret is then sealed without any.
  const std::string aad = metaForSignature(meta);
  Result<domain::EncryptedPayload> sealed =
      encryptXChaChaWithNonce(*key, secret.view(), aad, draws.nonce);
  if (!sealed) return sealed.Err();

  Result<std::string> senderKey = UB64(sender.signingPublicKeyB64);
  if (!senderKey) return senderKey.Err();

  domain::EnvelopeJSON envelope;
  envelope.id = std::string(draws.id);
  envelope.version = std::string(kEnvelopeVersion);
  envelope.alg = std::string(kEnvelopeAlg);
  envelope.to_device_public_key = std::string(recipientPublicKeyText);
  envelope.from_ephemeral_public_key = EncodeBase64(*ephemeralPublic);
  envelope.nonce_b64 = std::move(sealed->nonceB64);
  envelope.ciphertext_b64 = std::move(sealed->ciphertextB64);
  envelope.created_at = std::string(draws.createdAt);
  envelope.meta = meta;
  // aad_b64 is written only for non-empty meta. DecryptEnvelope falls back to the meta text when
  // the field is empty, so both paths use the same associated data.
  if (!aad.empty()) envelope.aad_b64 = EncodeBase64(aad);
  // The fingerprint is taken over the decoded key bytes, not over the base64 text.
  envelope.sender_kid = Fingerprint(*senderKey);

  // Signing comes after every covered field is set. Changing one of them afterwards would make
  // VerifyEnvelope fail.
  Result<std::string> signature = SignEnvelope(envelope, sender);
  if (!signature) return signature.Err();
  envelope.signature_b64 = std::move(*signature);
  return envelope;
}

std::string envelopeSignedPayload(const domain::EnvelopeJSON& envelope) {
  const std::string meta = metaForSignature(envelope.meta);
  // Eight parts joined by ":" give seven separators. With empty meta, the payload ends in ":".
  const std::array<std::string_view, 8> parts = {envelope.id,
                                                 envelope.version,
                                                 envelope.to_device_public_key,
                                                 envelope.from_ephemeral_public_key,
                                                 envelope.nonce_b64,
                                                 envelope.ciphertext_b64,
                                                 envelope.created_at,
                                                 meta};
  std::string payload;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) payload += ':';
    payload += parts[i];
  }
  return payload;
}

}  // namespace internal

Result<domain::EncryptedPayload> EncryptXChaCha(const SecretBytes& key, std::string_view plaintext,
                                                std::string_view aad) {
  // The key length is checked before a nonce is drawn, so a bad key consumes no random bytes.
  if (key.size() != internal::kKeySize) return Errorf("chacha20poly1305: bad key length");
  Result<SecretBytes> nonce = RandomBytes(internal::kNonceSize);
  if (!nonce) return nonce.Err();
  return internal::encryptXChaChaWithNonce(key, plaintext, aad, nonce->view());
}

Result<SecretBytes> DecryptXChaCha(const SecretBytes& key, std::string_view alg,
                                   std::string_view nonceText, std::string_view ciphertextText,
                                   std::string_view aad) {
  // An empty name is taken as this cipher.
  if (!alg.empty() && alg != kCipherName) return Errorf("unsupported cipher {}", Quote(alg));
  Result<std::string> nonce = UB64(nonceText);
  if (!nonce) return nonce.Err();
  Result<std::string> ciphertext = UB64(ciphertextText);
  if (!ciphertext) return ciphertext.Err();
  return internal::openXChaCha(key.view(), *nonce, *ciphertext, aad);
}

std::string metaForSignature(const std::map<std::string, std::string>& meta) {
  if (meta.empty()) return {};
  // The three leading names come first in this fixed order, then the rest by byte order. For
  // example, names environment, alpha and project_id come out as project_id, environment, alpha.
  static constexpr std::array<std::string_view, 3> kLeading = {"project_id", "environment",
                                                               "key_fingerprint"};
  std::string out = "{";
  auto append = [&out](std::string_view name, std::string_view value) {
    // out starts as "{", so a comma goes before every pair except the first.
    if (out.size() > 1) out += ',';
    out += Quote(name);
    out += ':';
    out += Quote(value);
  };
  for (std::string_view name : kLeading) {
    if (auto it = meta.find(std::string(name)); it != meta.end()) append(name, it->second);
  }
  for (const auto& [name, value] : meta) {  // std::map orders names by their bytes
    if (name != kLeading[0] && name != kLeading[1] && name != kLeading[2]) append(name, value);
  }
  out += '}';
  return out;
}

Result<domain::EnvelopeJSON> EncryptForDevice(std::string_view recipientPublicKeyText,
                                              const SecretBytes& secret,
                                              const std::map<std::string, std::string>& meta,
                                              const domain::LocalIdentityRecord& sender) {
  // The draws happen in a fixed order: 32 ephemeral bytes, 24 nonce bytes, then 16 UUID bytes. A
  // random seam that replays a sequence depends on this order.
  Result<SecretBytes> ephemeral = RandomBytes(internal::kKeySize);
  if (!ephemeral) return ephemeral.Err();
  Result<SecretBytes> nonce = RandomBytes(internal::kNonceSize);
  if (!nonce) return nonce.Err();
  Result<std::string> id = UUID();
  if (!id) return id.Err();
  const std::string createdAt = Now();
  return internal::encryptForDeviceWith(recipientPublicKeyText, secret, meta, sender,
                                        {*ephemeral, nonce->view(), *id, createdAt});
}

Result<SecretBytes> DecryptEnvelope(const domain::LocalIdentityRecord& recipient,
                                    const domain::EnvelopeJSON& envelope) {
  Result<SecretBytes> privateKey = internal::secretFromBase64(recipient.encryptionPrivateKeyB64);
  if (!privateKey) return privateKey.Err();
  // The decoded key is checked here, before x25519, so a wrong length fails with the private-key
  // message.
  if (privateKey->size() != internal::kKeySize) {
    return Errorf("crypto/ecdh: invalid private key size");
  }
  Result<std::string> ephemeral = UB64(envelope.from_ephemeral_public_key);
  if (!ephemeral) return ephemeral.Err();
  if (ephemeral->size() != internal::kKeySize) return Errorf("crypto/ecdh: invalid public key");
  Result<SecretBytes> shared = internal::x25519(privateKey->view(), *ephemeral);
  if (!shared) return shared.Err();
  Result<SecretBytes> key = internal::envelopeKey(*shared);
  if (!key) return key.Err();

  // aad_b64, when present, replaces the meta text as associated data.
  std::string aad = metaForSignature(envelope.meta);
  if (!envelope.aad_b64.empty()) {
    Result<std::string> decoded = UB64(envelope.aad_b64);
    if (!decoded) return decoded.Err();
    aad = std::move(*decoded);
  }
  // Passing kCipherName means the cipher check always passes; envelope.alg is never consulted.
  return DecryptXChaCha(*key, kCipherName, envelope.nonce_b64, envelope.ciphertext_b64, aad);
}

Result<std::string> SignEnvelope(const domain::EnvelopeJSON& envelope,
                                 const domain::LocalIdentityRecord& sender) {
  return SignBytes(internal::envelopeSignedPayload(envelope), sender);
}

bool VerifyEnvelope(std::string_view senderPublicKeyText, const domain::EnvelopeJSON& envelope) {
  // Rebuilds the payload from the envelope as received, so a change to any covered field fails
  // verification.
  return VerifyBytes(internal::envelopeSignedPayload(envelope), senderPublicKeyText,
                     envelope.signature_b64);
}

}  // namespace quillsafe::security
