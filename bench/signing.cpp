// Record signing and verification beside the bare Ed25519 calls they make, so that the cost of
// building the canonical text (and deriving the key from the seed) can be read off.
#include "security/signing.h"

#include <array>
#include <cstddef>
#include <cstdlib>
#include <string>

#include <benchmark/benchmark.h>
#include <sodium.h>

#include "domain/json.h"
#include "domain/records.h"
#include "security/canonical.h"

namespace {

using quillsafe::domain::JSON;
using quillsafe::domain::LocalIdentityRecord;
namespace security = quillsafe::security;

// A typical signed record: an event with details, as a store writes it.
constexpr const char* kRecord = R"({
  "schema": "quillsafe.event.v1",
  "action": "env.pushed",
  "projectId": "98ef8778-4125-a6ff-6c61-2ee61253619b",
  "environment": "staging",
  "deviceId": "dev_565515e84b947d235e53258449b5ba9d",
  "gitHead": "9fceb02",
  "occurredAt": "2026-03-04T12:00:02.0625Z",
  "details": {
    "created": 2,
    "deleted": 0,
    "reason": "rotate <a&b> \"q\" \\ \u00e9\t mid end",
    "updated": 1
  },
  "device_id": "dev_565515e84b947d235e53258449b5ba9d"
}
)";

// Built once and shared read-only by every benchmark below; its constructor aborts on any setup
// failure, so no timed loop runs on a broken key or record.
struct Fixture {
  LocalIdentityRecord identity;
  JSON record;
  std::string canonical;
  std::string signature;  // base64, as stored
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> publicKey{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> privateKey{};
  std::array<unsigned char, crypto_sign_SEEDBYTES> seed{};
  std::array<unsigned char, crypto_sign_BYTES> rawSignature{};

  Fixture() {
    // sodium_init returns -1 on failure and 0 or 1 otherwise; it must run before the key
    // derivation below.
    if (sodium_init() < 0) std::abort();
    // Fixed bytes (seed[0] is 1, seed[1] is 8, seed[2] is 15) so every run derives the same key
    // pair and signs the same text.
    for (std::size_t i = 0; i < seed.size(); ++i)
      seed[i] = static_cast<unsigned char>(i * 7 + 1);
    crypto_sign_seed_keypair(publicKey.data(), privateKey.data(), seed.data());
    identity.deviceId = "dev_565515e84b947d235e53258449b5ba9d";
    // The identity's private-key field holds the base64 of the 32-byte seed rather than the
    // 64-byte secret key.
    identity.signingPrivateKeyB64 = base64(seed.data(), seed.size());
    identity.signingPublicKeyB64 = base64(publicKey.data(), publicKey.size());
    auto parsed = quillsafe::domain::ParseJSON(kRecord);
    if (!parsed) std::abort();
    record = *parsed;
    // Precomputed once so the bare Ed25519 loops below time no JSON work.
    canonical = security::CanonicalJSONWithoutSig(record);
    auto sig = security::SignCanonical(record, identity);
    if (!sig) std::abort();
    signature = *sig;
    // Signed directly with the expanded secret key; BM_BareVerify checks this signature against
    // the same canonical bytes.
    crypto_sign_detached(rawSignature.data(), nullptr, bytes(canonical), canonical.size(),
                         privateKey.data());
    // Checking the stored base64 signature once here means BM_VerifyCanonical times a check that
    // succeeds, not an early rejection.
    if (!security::VerifyCanonical(record, identity.signingPublicKeyB64, signature)) std::abort();
  }

  static const unsigned char* bytes(const std::string& text) {
    return reinterpret_cast<const unsigned char*>(text.data());
  }
  // sodium_base64_ENCODED_LEN counts the terminating NUL: 32 bytes give 4*ceil(32/3)+1 = 45, and
  // pop_back trims the string to the 44 encoded characters.
  static std::string base64(const unsigned char* data, std::size_t size) {
    std::string out(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), data, size, sodium_base64_VARIANT_ORIGINAL);
    out.pop_back();
    return out;
  }
};

// A function-local static, so the fixture is built on the first benchmark's first call, before its
// timed loop, and reused by the rest.
const Fixture& fixture() {
  static const Fixture f;
  return f;
}

void BM_SignCanonical(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state)
    benchmark::DoNotOptimize(security::SignCanonical(f.record, f.identity));
}
BENCHMARK(BM_SignCanonical);

void BM_BareSign(benchmark::State& state) {
  const Fixture& f = fixture();
  // The output buffer lives outside the loop so only the signing is timed.
  std::array<unsigned char, crypto_sign_BYTES> sig{};
  for (auto _ : state) {
    crypto_sign_detached(sig.data(), nullptr, Fixture::bytes(f.canonical), f.canonical.size(),
                         f.privateKey.data());
    benchmark::DoNotOptimize(sig);
  }
}
BENCHMARK(BM_BareSign);

// SignCanonical derives the key pair from the stored seed on every call.
void BM_BareSeedKeypairAndSign(benchmark::State& state) {
  const Fixture& f = fixture();
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk{};
  std::array<unsigned char, crypto_sign_BYTES> sig{};
  for (auto _ : state) {
    // Set beside BM_BareSign, the difference is the cost of expanding the seed on each pass.
    crypto_sign_seed_keypair(pk.data(), sk.data(), f.seed.data());
    crypto_sign_detached(sig.data(), nullptr, Fixture::bytes(f.canonical), f.canonical.size(),
                         sk.data());
    benchmark::DoNotOptimize(sig);
  }
}
BENCHMARK(BM_BareSeedKeypairAndSign);

// Set beside BM_BareVerify, which checks the same canonical bytes, the gap is what VerifyCanonical
// spends beyond one Ed25519 verification.
void BM_VerifyCanonical(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) {
    security::ForgetVerifiedSignatures();  // each check as a fresh process makes it
    benchmark::DoNotOptimize(
        security::VerifyCanonical(f.record, f.identity.signingPublicKeyB64, f.signature));
  }
}
BENCHMARK(BM_VerifyCanonical);

void BM_BareVerify(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) {
    benchmark::DoNotOptimize(crypto_sign_verify_detached(f.rawSignature.data(),
                                                         Fixture::bytes(f.canonical),
                                                         f.canonical.size(), f.publicKey.data()));
  }
}
BENCHMARK(BM_BareVerify);

void BM_CanonicalJSON(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state)
    benchmark::DoNotOptimize(security::CanonicalJSONWithoutSig(f.record));
}
BENCHMARK(BM_CanonicalJSON);

void BM_SortedCompactJSON(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state)
    benchmark::DoNotOptimize(security::SortedCompactJSON(f.record));
}
BENCHMARK(BM_SortedCompactJSON);

}  // namespace
