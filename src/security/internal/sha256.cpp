#include "security/internal/sha256.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string_view>

// The one-call digest of OpenSSL 3 goes through its provider machinery, which would add
// megabytes to the binary and a millisecond to every start; the block functions behind it,
// kept though marked deprecated, use the processor's SHA instructions where there are any
// (about four times libsodium's portable code here).
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/crypto.h>
#include <openssl/sha.h>

namespace quillsafe::security::internal {

static_assert(sizeof(SHA256_CTX) <= kSha256StateSize && alignof(SHA256_CTX) <= 8,
              "Sha256 holds too little state");

namespace {

SHA256_CTX* context(unsigned char* state) {
  return std::launder(reinterpret_cast<SHA256_CTX*>(state));
}

}  // namespace

Sha256::Sha256() {
  SHA256_Init(new (state_) SHA256_CTX);
}

Sha256::~Sha256() {
  OPENSSL_cleanse(state_, sizeof state_);
}

Sha256& Sha256::Update(std::string_view bytes) {
  SHA256_Update(context(state_), bytes.data(), bytes.size());
  return *this;
}

Sha256Digest Sha256::Final() {
  Sha256Digest out{};
  SHA256_Final(out.data(), context(state_));
  return out;
}

void KeyHmacSha256(std::string_view key, unsigned char* states) {
  constexpr std::size_t kBlock = 64;
  unsigned char pad[kBlock] = {};
  Sha256Digest hashedKey{};
  if (key.size() > kBlock) {
    hashedKey = Sha256().Update(key).Final();
    key = std::string_view(reinterpret_cast<const char*>(hashedKey.data()), hashedKey.size());
  }
  std::copy(key.begin(), key.end(), pad);
  // The inner state first, then the outer one, each in its own half of states.
  SHA256_CTX state;
  const unsigned char masks[2] = {0x36, 0x5c};
  for (std::size_t half = 0; half < 2; ++half) {
    for (unsigned char& byte : pad)
      byte ^= masks[half];
    SHA256_Init(&state);
    SHA256_Update(&state, pad, kBlock);
    std::memcpy(states + half * kSha256StateSize, &state, sizeof state);
    for (unsigned char& byte : pad)
      byte ^= masks[half];
  }
  OPENSSL_cleanse(&state, sizeof state);
  OPENSSL_cleanse(pad, sizeof pad);
  OPENSSL_cleanse(hashedKey.data(), hashedKey.size());
}

Sha256Digest HmacSha256Keyed(const unsigned char* states, std::string_view data) {
  SHA256_CTX state;
  std::memcpy(&state, states, sizeof state);
  SHA256_Update(&state, data.data(), data.size());
  unsigned char inner[SHA256_DIGEST_LENGTH];
  SHA256_Final(inner, &state);
  std::memcpy(&state, states + kSha256StateSize, sizeof state);
  SHA256_Update(&state, inner, sizeof inner);
  Sha256Digest out{};
  SHA256_Final(out.data(), &state);
  OPENSSL_cleanse(&state, sizeof state);
  OPENSSL_cleanse(inner, sizeof inner);
  return out;
}

Sha256Digest HmacSha256(std::string_view key, std::string_view data) {
  unsigned char states[kHmacSha256StatesSize];
  KeyHmacSha256(key, states);
  const Sha256Digest out = HmacSha256Keyed(states, data);
  OPENSSL_cleanse(states, sizeof states);
  return out;
}

}  // namespace quillsafe::security::internal
