/*
 * Wraps libsodium's XChaCha20-Poly1305 AEAD and X25519 scalar multiplication behind functions that
 * take raw bytes as string_view, and derives each envelope's key with HKDF-SHA256. Each function
 * checks its input lengths before calling EnsureSodium, so a wrong length fails without touching
 * the library. A sealed text is the ciphertext followed by the 16-byte tag. Opened plaintexts and
 * shared secrets come back in SecretBytes.
 */
#include "security/internal/aead.h"

#include <sodium.h>

#include "security/hkdf.h"
#include "security/primitives.h"

namespace quillsafe::security::internal {

namespace {

// Only reinterprets the view's characters as unsigned bytes for libsodium; nothing is copied, so
// the viewed storage must outlive the call.
const unsigned char* bytesOf(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

// HKDF info for every envelope key: any change to it changes every derived key, and envelopes
// sealed before could no longer be opened.
constexpr std::string_view kEnvelopeLabel = "quillsafe:v1:envelope";

}  // namespace

Result<std::string> sealXChaCha(std::string_view key, std::string_view nonce,
                                std::string_view plaintext, std::string_view aad) {
  if (key.size() != kKeySize) return Errorf("chacha20poly1305: bad key length");
  if (nonce.size() != kNonceSize) return Errorf("chacha20poly1305: bad nonce length");
  if (Error err = EnsureSodium()) return err;
  // Sized for the plaintext plus the tag: a 10-byte plaintext gives 26 bytes.
  std::string out(plaintext.size() + kTagSize, '\0');
  unsigned long long written = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(
      reinterpret_cast<unsigned char*>(out.data()), &written, bytesOf(plaintext), plaintext.size(),
      aad.empty() ? nullptr : bytesOf(aad), aad.size(), nullptr, bytesOf(nonce), bytesOf(key));
  // Trims to the length libsodium reports, which for this construction is the whole plaintext plus
  // the tag.
  out.resize(written);
  return out;
}

Result<SecretBytes> openXChaCha(std::string_view key, std::string_view nonce,
                                std::string_view ciphertext, std::string_view aad) {
  if (key.size() != kKeySize) return Errorf("chacha20poly1305: bad key length");
  if (nonce.size() != kNonceSize) return Errorf("chacha20poly1305: bad nonce length");
  // A text shorter than a tag cannot hold one. It gets the same message as a bad tag, and
  // rejecting it here keeps the subtraction below from wrapping: 15 bytes fail, while 16 bytes
  // open to an empty plaintext.
  if (ciphertext.size() < kTagSize)
    return Errorf("chacha20poly1305: message authentication failed");
  if (Error err = EnsureSodium()) return err;
  SecretBytes out(ciphertext.size() - kTagSize);
  unsigned long long written = 0;
  // A nonzero return means the tag did not match the key, nonce, ciphertext and associated data.
  // The partly written buffer is then dropped.
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(
          out.data(), &written, nullptr, bytesOf(ciphertext), ciphertext.size(),
          aad.empty() ? nullptr : bytesOf(aad), aad.size(), bytesOf(nonce), bytesOf(key)) != 0) {
    return Errorf("chacha20poly1305: message authentication failed");
  }
  return out;
}

Result<SecretBytes> x25519(std::string_view privateKey, std::string_view publicKey) {
  if (privateKey.size() != crypto_scalarmult_SCALARBYTES) {
    return Errorf("crypto/ecdh: invalid private key size");
  }
  if (publicKey.size() != crypto_scalarmult_BYTES) return Errorf("crypto/ecdh: invalid public key");
  if (Error err = EnsureSodium()) return err;
  SecretBytes shared(crypto_scalarmult_BYTES);
  // libsodium returns nonzero when the result is all zero, which happens for a low-order public
  // key.
  if (crypto_scalarmult(shared.data(), bytesOf(privateKey), bytesOf(publicKey)) != 0) {
    return Errorf("crypto/ecdh: bad X25519 remote ECDH input: low order point");
  }
  return shared;
}

Result<std::string> x25519PublicKey(std::string_view privateKey) {
  if (privateKey.size() != crypto_scalarmult_SCALARBYTES) {
    return Errorf("crypto/ecdh: invalid private key size");
  }
  if (Error err = EnsureSodium()) return err;
  std::string pub(crypto_scalarmult_BYTES, '\0');
  if (crypto_scalarmult_base(reinterpret_cast<unsigned char*>(pub.data()), bytesOf(privateKey)) !=
      0) {
    return Errorf("crypto/ecdh: invalid private key");
  }
  return pub;
}

Result<SecretBytes> envelopeKey(const SecretBytes& sharedSecret) {
  // Empty salt, fixed label and 32 output bytes: the key depends only on the shared secret, so
  // both ends derive the same one.
  return HkdfSha256(sharedSecret.view(), "", kEnvelopeLabel, kKeySize);
}

}  // namespace quillsafe::security::internal
