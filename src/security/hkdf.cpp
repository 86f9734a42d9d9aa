/*
 * Derives keys with HKDF over libsodium's HMAC-SHA256. Extract keys an HMAC with the salt over the
 * input material to get a 32-byte key; expand chains blocks of HMAC(prk, previous block || info ||
 * counter) and copies them out until length bytes are filled; HkdfSha256 runs the two in order.
 */
#include "security/hkdf.h"

#include <algorithm>
#include <cstdint>

#include <sodium.h>

namespace quillsafe::security {

namespace {

const unsigned char* bytesOf(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

}  // namespace

SecretBytes HkdfExtract(std::string_view salt, std::string_view ikm) {
  // HMAC pads a short key with zeros, so no salt and 32 zero bytes give the same key.
  SecretBytes prk(crypto_auth_hmacsha256_BYTES);
  crypto_auth_hmacsha256_state state;
  crypto_auth_hmacsha256_init(&state, bytesOf(salt), salt.size());
  crypto_auth_hmacsha256_update(&state, bytesOf(ikm), ikm.size());
  crypto_auth_hmacsha256_final(&state, prk.data());
  // The HMAC state holds keyed material, so it is wiped.
  Wipe(&state, sizeof state);
  return prk;
}

Result<SecretBytes> HkdfExpand(const SecretBytes& prk, std::string_view info, std::size_t length) {
  // The one-byte counter allows at most 255 blocks.
  if (length > kHkdfMaxLength) return Errorf("hkdf: entropy limit reached");
  SecretBytes okm(length);
  SecretBytes block(crypto_auth_hmacsha256_BYTES);
  std::size_t done = 0;
  for (std::uint8_t counter = 1; done < length; ++counter) {
    crypto_auth_hmacsha256_state state;
    crypto_auth_hmacsha256_init(&state, prk.data(), prk.size());
    // The first block has no previous block before info.
    if (counter > 1) crypto_auth_hmacsha256_update(&state, block.data(), block.size());
    crypto_auth_hmacsha256_update(&state, bytesOf(info), info.size());
    crypto_auth_hmacsha256_update(&state, &counter, 1);
    crypto_auth_hmacsha256_final(&state, block.data());
    Wipe(&state, sizeof state);
    // The last block is cut short: 40 bytes take 32, then 8.
    const std::size_t take = std::min(block.size(), length - done);
    std::copy_n(block.data(), take, okm.data() + done);
    done += take;
  }
  return okm;
}

Result<SecretBytes> HkdfSha256(std::string_view ikm, std::string_view salt, std::string_view info,
                               std::size_t length) {
  return HkdfExpand(HkdfExtract(salt, ikm), info, length);
}

}  // namespace quillsafe::security
