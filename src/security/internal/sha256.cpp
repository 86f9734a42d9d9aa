#include "security/internal/sha256.h"

#include <new>
#include <string_view>

// The one-call digest of OpenSSL 3 goes through its provider machinery, which would add
// megabytes to the binary and a millisecond to every start; the block functions behind it,
// kept though marked deprecated, use the processor's SHA instructions where there are any
// (about four times libsodium's portable code here).
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

namespace quillsafe::security::internal {

static_assert(sizeof(SHA256_CTX) <= sizeof(Sha256) && alignof(SHA256_CTX) <= 8,
              "Sha256 holds too little state");

namespace {

SHA256_CTX* context(unsigned char* state) {
  return std::launder(reinterpret_cast<SHA256_CTX*>(state));
}

}  // namespace

Sha256::Sha256() {
  SHA256_Init(new (state_) SHA256_CTX);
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

}  // namespace quillsafe::security::internal
