// Sealing and opening one typical value beside the bare libsodium calls they make (HKDF as
// three HMACs, the AEAD, the HMAC claim, Ed25519 with the key pair derived from the stored
// seed), so that the cost of the JSON tree, the sorted compact text and the base64 around the
// primitives can be read off as a ratio.
#include <array>
#include <cstddef>
#include <cstdlib>
#include <string>
#include <string_view>

#include <benchmark/benchmark.h>
#include <sodium.h>

#include "domain/records.h"
#include "security/internal/values.h"
#include "security/signing.h"
#include "security/values.h"

namespace {

using quillsafe::domain::EnvironmentKeyRecord;
using quillsafe::domain::LocalIdentityRecord;
using quillsafe::domain::SecretBody;
using quillsafe::security::SecretBytes;
namespace security = quillsafe::security;

constexpr std::string_view kPlaintext = "sk_live_51H8xY2eZvKYlo2C0aBcDeFgHiJkLmNoPqRsTuV";
constexpr std::string_view kProject = "98ef8778-4125-a6ff-6c61-2ee61253619b";
constexpr std::string_view kEnvironment = "production";
constexpr std::string_view kVariable = "STRIPE_SECRET_KEY";

const unsigned char* bytes(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

struct Fixture {
  SecretBytes environmentKey = SecretBytes(std::string(32, '\x5a'));
  SecretBytes plaintext = SecretBytes(kPlaintext);
  EnvironmentKeyRecord keyRecord;
  LocalIdentityRecord identity;
  SecretBody body;
  std::string salt =
      "quillsafe:quillsafe/" + std::string(kProject) + "/" + std::string(kEnvironment);
  std::string aad = security::aadBytes("quillsafe", kProject, kEnvironment, kVariable);
  std::string signedText;
  std::array<unsigned char, crypto_sign_SEEDBYTES> seed{};
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> publicKey{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> privateKey{};
  std::array<unsigned char, crypto_sign_BYTES> signature{};
  std::array<unsigned char, 32> encryptionKey{};
  std::array<unsigned char, 32> macKey{};
  std::array<unsigned char, 24> nonce{};
  std::string ciphertext;

  Fixture() {
    if (sodium_init() < 0) std::abort();
    for (std::size_t i = 0; i < seed.size(); ++i)
      seed[i] = static_cast<unsigned char>(i * 7 + 1);
    crypto_sign_seed_keypair(publicKey.data(), privateKey.data(), seed.data());
    identity.deviceId = "dev_565515e84b947d235e53258449b5ba9d";
    identity.signingPrivateKeyB64 = base64(seed.data(), seed.size());
    identity.signingPublicKeyB64 = base64(publicKey.data(), publicKey.size());
    keyRecord.version = 2;
    keyRecord.fingerprint = "600e38ac95ded68fb427d47c5eb5e62128dcf8935af9adf3e4f724f8ebed4b6c";
    auto built = security::BuildSecret(input());
    if (!built) std::abort();
    body = *built;
    signedText = security::internal::secretBodySignedText(body);
    ciphertext.resize(kPlaintext.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES);
    crypto_aead_xchacha20poly1305_ietf_encrypt(
        reinterpret_cast<unsigned char*>(ciphertext.data()), nullptr, bytes(kPlaintext),
        kPlaintext.size(), bytes(aad), aad.size(), nullptr, nonce.data(), encryptionKey.data());
    crypto_sign_detached(signature.data(), nullptr, bytes(signedText), signedText.size(),
                         privateKey.data());
    if (!security::DecryptSecret(environmentKey, body)) std::abort();
    if (!security::VerifySecretBody(identity.signingPublicKeyB64, body.clientSig, body)) {
      std::abort();
    }
  }

  security::BuildSecretInput input() const {
    return {.projectId = kProject,
            .environment = kEnvironment,
            .variable = kVariable,
            .plaintext = plaintext.view(),
            .changeReason = "rotated after the provider's notice",
            .environmentKey = environmentKey,
            .keyRecord = keyRecord,
            .writer = identity,
            .previousVersion = 3};
  }

  static std::string base64(const unsigned char* data, std::size_t size) {
    std::string out(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), data, size, sodium_base64_VARIANT_ORIGINAL);
    out.pop_back();
    return out;
  }
};

const Fixture& fixture() {
  static const Fixture f;
  return f;
}

// HKDF-SHA256 with 64 bytes of output: one extract and two expand blocks.
void bareValueKeys(const Fixture& f, unsigned char* okm) {
  std::array<unsigned char, 32> prk{};
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, bytes(f.salt), f.salt.size());
  crypto_auth_hmacsha256_update(&st, f.environmentKey.data(), f.environmentKey.size());
  crypto_auth_hmacsha256_final(&st, prk.data());
  for (unsigned char counter = 1; counter <= 2; ++counter) {
    crypto_auth_hmacsha256_init(&st, prk.data(), prk.size());
    if (counter == 2) crypto_auth_hmacsha256_update(&st, okm, 32);
    crypto_auth_hmacsha256_update(&st, &counter, 1);
    crypto_auth_hmacsha256_final(&st, okm + 32 * (counter - 1));
  }
}

void BM_BuildSecret(benchmark::State& state) {
  const Fixture& f = fixture();
  const security::BuildSecretInput in = f.input();
  for (auto _ : state)
    benchmark::DoNotOptimize(security::BuildSecret(in));
}
BENCHMARK(BM_BuildSecret);

// What BuildSecret asks of libsodium: the value keys, a nonce, the AEAD, the HMAC claim, the key
// pair from the seed and the signature over the body's text.
void BM_BuildSecretBare(benchmark::State& state) {
  const Fixture& f = fixture();
  std::array<unsigned char, 64> okm{};
  std::array<unsigned char, 24> nonce{};
  std::array<unsigned char, 32> mac{};
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk{};
  std::array<unsigned char, crypto_sign_BYTES> sig{};
  std::string sealed(kPlaintext.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES, '\0');
  for (auto _ : state) {
    bareValueKeys(f, okm.data());
    randombytes_buf(nonce.data(), nonce.size());
    crypto_aead_xchacha20poly1305_ietf_encrypt(
        reinterpret_cast<unsigned char*>(sealed.data()), nullptr, f.plaintext.data(),
        f.plaintext.size(), bytes(f.aad), f.aad.size(), nullptr, nonce.data(), okm.data());
    crypto_auth_hmacsha256(mac.data(), f.plaintext.data(), f.plaintext.size(), okm.data() + 32);
    crypto_sign_seed_keypair(pk.data(), sk.data(), f.seed.data());
    crypto_sign_detached(sig.data(), nullptr, bytes(f.signedText), f.signedText.size(), sk.data());
    benchmark::DoNotOptimize(sig);
    benchmark::DoNotOptimize(sealed);
  }
}
BENCHMARK(BM_BuildSecretBare);

void BM_DecryptSecret(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state)
    benchmark::DoNotOptimize(security::DecryptSecret(f.environmentKey, f.body));
}
BENCHMARK(BM_DecryptSecret);

// What DecryptSecret asks of libsodium: the value keys, the AEAD and the HMAC claim.
void BM_DecryptSecretBare(benchmark::State& state) {
  const Fixture& f = fixture();
  std::array<unsigned char, 64> okm{};
  std::array<unsigned char, 32> mac{};
  std::string opened(kPlaintext.size(), '\0');
  for (auto _ : state) {
    bareValueKeys(f, okm.data());
    int rc = crypto_aead_xchacha20poly1305_ietf_decrypt(
        reinterpret_cast<unsigned char*>(opened.data()), nullptr, nullptr, bytes(f.ciphertext),
        f.ciphertext.size(), bytes(f.aad), f.aad.size(), f.nonce.data(), f.encryptionKey.data());
    crypto_auth_hmacsha256(mac.data(), bytes(opened), opened.size(), okm.data() + 32);
    benchmark::DoNotOptimize(rc);
    benchmark::DoNotOptimize(mac);
  }
}
BENCHMARK(BM_DecryptSecretBare);

// A reader also checks the body's signature.
void BM_VerifySecretBody(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) {
    security::ForgetVerifiedSignatures();  // each check as a fresh process makes it
    benchmark::DoNotOptimize(
        security::VerifySecretBody(f.identity.signingPublicKeyB64, f.body.clientSig, f.body));
  }
}
BENCHMARK(BM_VerifySecretBody);

void BM_VerifySecretBodyBare(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) {
    benchmark::DoNotOptimize(crypto_sign_verify_detached(f.signature.data(), bytes(f.signedText),
                                                         f.signedText.size(), f.publicKey.data()));
  }
}
BENCHMARK(BM_VerifySecretBodyBare);

// The text work alone: the body's sorted compact form.
void BM_SecretBodySignedText(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state)
    benchmark::DoNotOptimize(security::internal::secretBodySignedText(f.body));
}
BENCHMARK(BM_SecretBodySignedText);

}  // namespace
