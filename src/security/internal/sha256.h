// SHA-256 for the hashing done in bulk: every record a command reads is hashed, whole, for the
// memo of verified signatures.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace quillsafe::security::internal {

using Sha256Digest = std::array<unsigned char, 32>;

// Sha256 hashes the concatenation of what it is given, in order.
class Sha256 {
 public:
  Sha256();
  Sha256& Update(std::string_view bytes);
  Sha256Digest Final();

 private:
  // Room for the library's state, which its header must not bring into every caller.
  alignas(8) unsigned char state_[128];
};

}  // namespace quillsafe::security::internal
