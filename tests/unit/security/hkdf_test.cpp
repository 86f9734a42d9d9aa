/*
 * Checks HKDF-SHA256 extract and expand against vectors read from hkdf.json: both reference cases
 * and the fixed derivations used for value keys and the envelope key. It also checks the bounds on
 * output length. Inputs arrive as hex, base64 or plain text and are decoded before each call.
 * SecretBytes results are copied to strings so they can be compared and printed.
 */
#include "security/hkdf.h"

#include <string>

#include <gtest/gtest.h>

#include "unit/security/sealing_vectors.h"

namespace quillsafe::security {
namespace {

using testing::FromB64;
using testing::FromHex;
using testing::LoadVectors;

std::string str(const SecretBytes& bytes) {
  return std::string(bytes.view());
}

TEST(HkdfTest, ReferenceCases) {
  const auto vectors = LoadVectors("hkdf.json");
  for (const auto& c : vectors["cases"]) {
    SCOPED_TRACE(c["name"].get<std::string>());
    const std::string ikm = FromHex(c["ikm_hex"].get<std::string>());
    const std::string salt = FromHex(c["salt_hex"].get<std::string>());
    const std::string info = FromHex(c["info_hex"].get<std::string>());
    // HkdfExtract takes the salt before the key, while HkdfSha256 takes key, salt, info and
    // length.
    EXPECT_EQ(str(HkdfExtract(salt, ikm)), FromHex(c["prk_hex"].get<std::string>()));
    auto okm = HkdfSha256(ikm, salt, info, c["length"].get<std::size_t>());
    ASSERT_TRUE(okm.Ok()) << okm.Err().Message();
    EXPECT_EQ(str(*okm), FromHex(c["okm_hex"].get<std::string>()));
  }
}

TEST(HkdfTest, SystemDerivations) {
  const auto v = LoadVectors("hkdf.json");
  for (const auto& d : v["value_key_derivations"]) {
    SCOPED_TRACE(d["name"].get<std::string>());
    const std::string key = FromB64(d["key_b64"].get<std::string>());
    const std::string salt = d["salt_text"].get<std::string>();
    EXPECT_EQ(str(HkdfExtract(salt, key)), FromHex(d["prk_hex"].get<std::string>()));
    // Value keys use the salt text, an empty info and 64 bytes of output. The envelope key below
    // uses an empty salt, an info text and 32 bytes.
    auto okm = HkdfSha256(key, salt, "", 64);
    ASSERT_TRUE(okm.Ok());
    EXPECT_EQ(str(*okm), FromHex(d["okm_hex"].get<std::string>()));
  }
  const auto& e = v["envelope_key_derivation"];
  auto okm = HkdfSha256(FromB64(e["shared_secret_b64"].get<std::string>()), "",
                        e["info_text"].get<std::string>(), 32);
  ASSERT_TRUE(okm.Ok());
  EXPECT_EQ(str(*okm), FromB64(e["okm_b64"].get<std::string>()));
}

TEST(HkdfTest, OutputLengthLimits) {
  const std::string ikm(32, '\x0b');
  // 33 is one byte past a single SHA-256 block, so expansion needs a second round; a length of
  // zero is accepted and gives an empty result.
  for (std::size_t length : {std::size_t{0}, std::size_t{1}, std::size_t{33}, kHkdfMaxLength}) {
    SCOPED_TRACE(length);
    auto okm = HkdfSha256(ikm, "salt", "info", length);
    ASSERT_TRUE(okm.Ok());
    EXPECT_EQ(okm->size(), length);
  }
  // A longer output is a prefix-extension of a shorter one.
  auto shortOkm = HkdfSha256(ikm, "s", "i", 40);
  auto longOkm = HkdfSha256(ikm, "s", "i", 100);
  ASSERT_TRUE(shortOkm.Ok() && longOkm.Ok());
  EXPECT_EQ(str(*longOkm).substr(0, 40), str(*shortOkm));
  auto tooLong = HkdfSha256(ikm, "", "", kHkdfMaxLength + 1);
  ASSERT_FALSE(tooLong.Ok());
  EXPECT_EQ(tooLong.Err().Message(), "hkdf: entropy limit reached");
}

}  // namespace
}  // namespace quillsafe::security
