// SHA-256 for the hashing done in bulk: every record a command reads is hashed, whole, for the
// memo of verified signatures, whose file (up to a megabyte, read by every command that opens
// a project) is authenticated with HMAC-SHA-256.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace quillsafe::security::internal {

using Sha256Digest = std::array<unsigned char, 32>;

// Room for the library's hashing state, which its header must not bring into every caller.
inline constexpr std::size_t kSha256StateSize = 128;

// Sha256 hashes the concatenation of what it is given, in order.
class Sha256 {
 public:
  Sha256();
  // The state is wiped: it may have taken in a key (an HMAC key longer than a block).
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  Sha256& Update(std::string_view bytes);
  Sha256Digest Final();

 private:
  alignas(8) unsigned char state_[kSha256StateSize];
};

// HmacSha256 is HMAC-SHA-256 (RFC 2104) of data under key.
Sha256Digest HmacSha256(std::string_view key, std::string_view data);

// A key taken in once for many HMACs: the hash states after the key's inner and outer pads,
// from which each HMAC under it hashes only its message and the outer digest. The states are
// as secret as the key.
inline constexpr std::size_t kHmacSha256StatesSize = 2 * kSha256StateSize;
// KeyHmacSha256 writes the states of key to states (kHmacSha256StatesSize bytes).
void KeyHmacSha256(std::string_view key, unsigned char* states);
// HmacSha256Keyed is HmacSha256 of data under the key whose states KeyHmacSha256 wrote.
Sha256Digest HmacSha256Keyed(const unsigned char* states, std::string_view data);

}  // namespace quillsafe::security::internal
