#include "security/signing.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <string>
#include <unordered_set>

#include <sodium.h>

#include "base/base64.h"
#include "security/canonical.h"
#include "security/primitives.h"

namespace quillsafe::security {
namespace {

const unsigned char* bytes(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

// signWithKey signs message with a 64-byte Ed25519 private key.
std::string signWithKey(std::string_view message, const SecretBytes& privateKey) {
  std::array<unsigned char, crypto_sign_BYTES> signature{};
  crypto_sign_detached(signature.data(), nullptr, bytes(message), message.size(),
                       privateKey.data());
  return EncodeBase64({reinterpret_cast<const char*>(signature.data()), signature.size()});
}

// Verifying is a pure function of key, signature and message, and one command checks the same
// records more than once (a pull verifies each key-metadata record for its value and again for
// the layout order; every policy read checks the same owner and device signatures). Each
// success is remembered for the rest of the process under the SHA-256 of all three, so a
// repeated check costs a hash instead of a curve verification. Failures are never kept.
class VerifiedSignatures {
 public:
  static constexpr std::size_t kMaxEntries = 1 << 17;

  static std::string digest(const std::string& publicKey, const std::string& signature,
                            std::string_view message) {
    // Key and signature have fixed sizes (checked by the caller), so the concatenation is
    // unambiguous.
    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    crypto_hash_sha256_update(&state, bytes(publicKey), publicKey.size());
    crypto_hash_sha256_update(&state, bytes(signature), signature.size());
    crypto_hash_sha256_update(&state, bytes(message), message.size());
    std::string out(crypto_hash_sha256_BYTES, '\0');
    crypto_hash_sha256_final(&state, reinterpret_cast<unsigned char*>(out.data()));
    return out;
  }

  bool contains(const std::string& digest) {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.contains(digest);
  }

  void add(std::string digest) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (entries_.size() >= kMaxEntries) entries_.clear();
    entries_.insert(std::move(digest));
  }

  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.clear();
  }

 private:
  std::mutex mutex_;
  std::unordered_set<std::string> entries_;
};

VerifiedSignatures& verifiedSignatures() {
  static VerifiedSignatures memo;
  return memo;
}

}  // namespace

void ForgetVerifiedSignatures() {
  verifiedSignatures().clear();
}

Result<SecretBytes> signingPrivateKey(const domain::LocalIdentityRecord& identity) {
  if (Error err = EnsureSodium(); err) return err;
  Result<std::string> seed = UB64(identity.signingPrivateKeyB64);
  if (!seed) return seed.Err();
  // The decoded seed is as secret as the key: keep it in a wiped buffer from here on.
  SecretBytes seedBytes(*seed);
  Wipe(seed->data(), seed->size());
  if (seedBytes.size() != crypto_sign_SEEDBYTES) {
    return Errorf("invalid Ed25519 private key seed");
  }
  // The private key is the seed followed by its public key, and deriving that public key is
  // a scalar multiplication as costly as a signature. A command signs many records with one
  // identity, so the public key of the last seed is kept (under the seed's hash, never the
  // seed itself) and reused while the seed is the same.
  struct LastSeed {
    std::mutex mutex;
    std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
    std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> publicKey{};
    bool set = false;
  };
  static LastSeed last;
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), seedBytes.data(), seedBytes.size());
  SecretBytes privateKey(crypto_sign_SECRETKEYBYTES);
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> publicKey{};
  {
    std::lock_guard<std::mutex> lock(last.mutex);
    if (last.set && sodium_memcmp(last.digest.data(), digest.data(), digest.size()) == 0) {
      std::copy(seedBytes.data(), seedBytes.data() + seedBytes.size(), privateKey.data());
      std::copy(last.publicKey.begin(), last.publicKey.end(),
                privateKey.data() + crypto_sign_SEEDBYTES);
      return privateKey;
    }
  }
  crypto_sign_seed_keypair(publicKey.data(), privateKey.data(), seedBytes.data());
  std::lock_guard<std::mutex> lock(last.mutex);
  last.digest = digest;
  last.publicKey = publicKey;
  last.set = true;
  return privateKey;
}

Result<std::string> SignCanonical(const domain::JSON& record,
                                  const domain::LocalIdentityRecord& identity) {
  if (record.type() != domain::JSON::Type::Object) {
    return Errorf("cannot sign a JSON {}: records are objects", domain::TypeName(record.type()));
  }
  // The stored record omits an empty device_id, so a signature naming no device could never
  // be verified.
  if (identity.deviceId.empty()) return Errorf("signing identity has no device id");
  Result<SecretBytes> key = signingPrivateKey(identity);
  if (!key) return key.Err();
  return signWithKey(CanonicalJSONForSigner(record, identity.deviceId), *key);
}

bool VerifyCanonical(const domain::JSON& record, std::string_view publicKeyText,
                     std::string_view signatureText) {
  return VerifyBytes(CanonicalJSONWithoutSig(record), publicKeyText, signatureText);
}

Result<std::string> SignBytes(std::string_view message,
                              const domain::LocalIdentityRecord& identity) {
  Result<SecretBytes> key = signingPrivateKey(identity);
  if (!key) return key.Err();
  return signWithKey(message, *key);
}

bool VerifyBytes(std::string_view message, std::string_view publicKeyText,
                 std::string_view signatureText) {
  if (EnsureSodium()) return false;
  Result<std::string> publicKey = UB64(publicKeyText);
  if (!publicKey || publicKey->size() != crypto_sign_PUBLICKEYBYTES) return false;
  Result<std::string> signature = UB64(signatureText);
  if (!signature || signature->size() != crypto_sign_BYTES) return false;
  std::string digest = VerifiedSignatures::digest(*publicKey, *signature, message);
  if (verifiedSignatures().contains(digest)) return true;
  if (crypto_sign_verify_detached(bytes(*signature), bytes(message), message.size(),
                                  bytes(*publicKey)) != 0) {
    return false;
  }
  verifiedSignatures().add(std::move(digest));
  return true;
}

}  // namespace quillsafe::security
