// Test helpers for the sealing vectors: reading a vector file from QS_TEST_DATA and decoding
// its hex and base64 members with libsodium, independently of the code under test.
#pragma once

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sodium.h>

#include "domain/records.h"

namespace quillsafe::security::testing {

inline nlohmann::json LoadVectors(std::string_view name) {
  const char* dir = std::getenv("QS_TEST_DATA");
  std::string path = std::string(dir != nullptr ? dir : "tests/data") + "/" + std::string(name);
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << "cannot read " << path;
  std::stringstream text;
  text << in.rdbuf();
  return nlohmann::json::parse(text.str());
}

inline std::string FromHex(std::string_view hex) {
  std::string out(hex.size() / 2, '\0');
  std::size_t len = 0;
  EXPECT_EQ(sodium_hex2bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), hex.data(),
                           hex.size(), nullptr, &len, nullptr),
            0);
  out.resize(len);
  return out;
}

inline std::string FromB64(std::string_view b64) {
  std::string out(b64.size(), '\0');
  std::size_t len = 0;
  EXPECT_EQ(sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), b64.data(),
                              b64.size(), nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL),
            0)
      << b64;
  out.resize(len);
  return out;
}

inline std::string ToB64(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

// RecordOf reads a vector's JSON object as a record through the record's own codec.
template <typename R>
R RecordOf(const nlohmann::json& value) {
  Result<R> record = domain::ParseRecord<R>(value.dump());
  EXPECT_TRUE(record.Ok()) << record.Err().Message();
  return record.Ok() ? *record : R{};
}

// Identity is a signer's private identity from records.json (alice, carol).
inline domain::LocalIdentityRecord Identity(std::string_view who) {
  return RecordOf<domain::LocalIdentityRecord>(
      LoadVectors("records.json")["identities"][std::string(who)]["record"]);
}

}  // namespace quillsafe::security::testing
