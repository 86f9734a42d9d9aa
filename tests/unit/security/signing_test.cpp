/*
 * Checks record signing against records.json. Every recorded record must verify with its stored
 * key both as a typed record and as a generic JSON tree. It must also give the recorded canonical
 * bytes and re-sign to the same signature and file text. kKinds maps each vector's kind name to
 * typed check functions, so one loop covers all record types. Further tests cover turning a
 * signing seed into a private key, the device_id that a signature binds, refusals to sign, raw
 * byte signatures, the cache of verified signatures, and arbitrary key, signature and seed texts.
 */
#include "security/signing.h"

#include <map>
#include <string>
#include <type_traits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "domain/json.h"
#include "domain/records.h"
#include "security/canonical.h"
#include "security/primitives.h"
#include "unit/security/sealing_vectors.h"

namespace quillsafe::security {
namespace {

using domain::JSON;
using domain::LocalIdentityRecord;
using testing::FromB64;
using testing::LoadVectors;
using testing::ToB64;

std::string text(const nlohmann::json& value, const char* name) {
  return value[name].get<std::string>();
}

// Reads a signer's private identity from the vector's file text. On a parse failure it records the
// failure and returns an empty identity so callers still run.
LocalIdentityRecord identity(const nlohmann::json& vectors, const std::string& signer) {
  auto parsed =
      domain::ParseRecord<LocalIdentityRecord>(text(vectors["identities"][signer], "file_text"));
  EXPECT_TRUE(parsed.Ok()) << parsed.Err().Message();
  return parsed.Ok() ? *parsed : LocalIdentityRecord{};
}

// The file form as the indented writer escapes it: string literals in the vectors may use any
// correct escaping, everything else is compared byte for byte.
std::string normalised(const std::string& fileText) {
  // An unparsable text gives an empty string, which no written record equals.
  Result<JSON> tree = domain::ParseJSON(fileText);
  EXPECT_TRUE(tree.Ok());
  return tree.Ok() ? domain::WriteIndented(*tree) : "";
}

// Steps 1 to 3 of a signed record: the stored signature verifies, the canonical bytes are the
// signed ones, and signing again gives the same signature and the same file.
template <typename Record>
void checkRecord(const nlohmann::json& vectors, const nlohmann::json& c) {
  const std::string fileText = text(c, "file_text");
  const std::string publicKey = text(c, "verify_with_public_key");
  Result<Record> record = domain::ParseRecord<Record>(fileText);
  ASSERT_TRUE(record.Ok()) << record.Err().Message();

  // The stored client_sig is passed separately. The canonical bytes exclude it, so the signature
  // can sit inside the record it signs.
  EXPECT_TRUE(VerifyCanonical(*record, publicKey, record->clientSig));
  Result<JSON> tree = domain::ParseJSON(fileText);
  ASSERT_TRUE(tree.Ok());
  EXPECT_TRUE(VerifyCanonical(*tree, publicKey, record->clientSig)) << "as a generic tree";

  Result<JSON> recordTree = domain::RecordJSON(*record);
  ASSERT_TRUE(recordTree.Ok());
  const std::string signedBytes = FromB64(text(c, "signed_canonical_b64"));
  // The typed and generic paths must produce identical canonical bytes.
  EXPECT_EQ(CanonicalJSONWithoutSig(*recordTree), signedBytes);
  EXPECT_EQ(CanonicalJSONWithoutSig(*tree), signedBytes);

  const LocalIdentityRecord signer = identity(vectors, text(c, "signer"));
  Record resigned = *record;
  // SignCanonical signs with the signer's device id, not the record's, so these stale values must
  // not change the signature.
  resigned.deviceId = "dev_stale";  // whatever the record held is replaced
  resigned.clientSig = "stale";
  Result<std::string> sig = SignCanonical(resigned, signer);
  ASSERT_TRUE(sig.Ok()) << sig.Err().Message();
  EXPECT_EQ(*sig, record->clientSig);
  // 88 characters is the base64 of a 64-byte signature: 64 bytes round up to 22 groups of 3, and
  // each group becomes 4 characters.
  EXPECT_EQ(sig->size(), 88u);
  resigned.deviceId = signer.deviceId;
  resigned.clientSig = *sig;
  auto written = domain::WriteRecord(resigned);
  // WriteRecord returns plain text for some record types and a Result for others; the branch is
  // picked at compile time.
  if constexpr (std::is_same_v<decltype(written), std::string>) {
    EXPECT_EQ(written, normalised(fileText));
  } else {
    ASSERT_TRUE(written.Ok()) << written.Err().Message();
    EXPECT_EQ(*written, normalised(fileText));
  }
}

template <typename Record>
void checkVariant(const nlohmann::json& c) {
  const std::string fileText = text(c, "file_text");
  const bool valid = text(c, "expect") == "valid";
  Result<Record> record = domain::ParseRecord<Record>(fileText);
  ASSERT_TRUE(record.Ok()) << record.Err().Message();
  const std::string publicKey = text(c, "verify_with_public_key");
  // A variant may be valid or not, and both the typed and generic paths must match the
  // expectation.
  EXPECT_EQ(VerifyCanonical(*record, publicKey, record->clientSig), valid);
  Result<JSON> tree = domain::ParseJSON(fileText);
  ASSERT_TRUE(tree.Ok());
  EXPECT_EQ(VerifyCanonical(*tree, publicKey, record->clientSig), valid) << "as a generic tree";
}

using CheckRecord = void (*)(const nlohmann::json&, const nlohmann::json&);
using CheckVariant = void (*)(const nlohmann::json&);
// A kind's pair of typed checks, so the kind text read at run time selects the template
// instantiation.
struct Kind {
  CheckRecord record;
  CheckVariant variant;
};
const std::map<std::string, Kind> kKinds = {
    {"DeviceRecord", {&checkRecord<domain::DeviceRecord>, &checkVariant<domain::DeviceRecord>}},
    {"Policy", {&checkRecord<domain::Policy>, &checkVariant<domain::Policy>}},
    {"Event", {&checkRecord<domain::Event>, &checkVariant<domain::Event>}},
    {"EnvironmentKeyMetadataRecord",
     {&checkRecord<domain::EnvironmentKeyMetadataRecord>,
      &checkVariant<domain::EnvironmentKeyMetadataRecord>}},
};

TEST(SigningTest, RecordVectors) {
  const auto vectors = LoadVectors("records.json");
  ASSERT_FALSE(vectors["records"].empty());
  for (const auto& c : vectors["records"]) {
    SCOPED_TRACE(text(c, "name"));
    // Primary vectors must all be valid; invalid cases belong among the variants.
    ASSERT_EQ(text(c, "expect"), "valid");
    auto kind = kKinds.find(text(c, "kind"));
    // An unknown kind name fails the test rather than being skipped silently.
    ASSERT_NE(kind, kKinds.end());
    kind->second.record(vectors, c);
  }
}

TEST(SigningTest, VariantVectors) {
  const auto vectors = LoadVectors("records.json");
  ASSERT_FALSE(vectors["variants"].empty());
  for (const auto& c : vectors["variants"]) {
    SCOPED_TRACE(text(c, "name"));
    auto kind = kKinds.find(text(c, "kind"));
    ASSERT_NE(kind, kKinds.end());
    kind->second.variant(c);
  }
}

TEST(SigningTest, PrivateKeyFromSeed) {
  const auto vectors = LoadVectors("records.json");
  const LocalIdentityRecord alice = identity(vectors, "alice");
  Result<SecretBytes> key = signingPrivateKey(alice);
  ASSERT_TRUE(key.Ok()) << key.Err().Message();
  // 64 bytes: the 32-byte seed followed by the 32-byte public key, as the two halves check.
  ASSERT_EQ(key->size(), 64u);
  // libsodium's private key is the seed followed by the public key.
  EXPECT_EQ(ToB64(key->view().substr(0, 32)), alice.signingPrivateKeyB64);
  EXPECT_EQ(ToB64(key->view().substr(32)), alice.signingPublicKeyB64);

  struct Case {
    std::string seed;
    std::string error;  // empty: the key of alice
  };
  // Only exactly 32 decoded bytes form a seed, so 31, 33 and a whole 64-byte key are refused. In
  // not base64! the space at index 3 is the first illegal byte.
  const Case cases[] = {
      {"b64:" + alice.signingPrivateKeyB64, ""},
      {ToB64(std::string(31, 'x')), "invalid Ed25519 private key seed"},
      {ToB64(std::string(33, 'x')), "invalid Ed25519 private key seed"},
      {ToB64(key->view()), "invalid Ed25519 private key seed"},  // a whole private key
      {"", "invalid Ed25519 private key seed"},
      {"not base64!", "illegal base64 data at input byte 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seed);
    LocalIdentityRecord id = alice;
    id.signingPrivateKeyB64 = c.seed;
    Result<SecretBytes> got = signingPrivateKey(id);
    if (!c.error.empty()) {
      EXPECT_EQ(got.Err().Message(), c.error);
      // SignCanonical reports the same seed error instead of a generic signing failure.
      Result<std::string> sig = SignCanonical(JSON::Object(), id);
      EXPECT_EQ(sig.Err().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(got.Ok()) << got.Err().Message();
    // A prefixed seed gives the same key as the unprefixed one.
    EXPECT_TRUE(*got == *key);
  }
}

TEST(SigningTest, SignThenVerify) {
  const auto vectors = LoadVectors("records.json");
  const LocalIdentityRecord alice = identity(vectors, "alice");
  const LocalIdentityRecord carol = identity(vectors, "carol");

  // The record mixes a null, escapes, a non-ASCII character and an exponent number. It also
  // carries an old client_sig that the canonical bytes leave out.
  Result<JSON> parsed = domain::ParseJSON(
      R"({"schema":"quillsafe.example.v1","list":null,"text":"a\"b\\c\té","n":1e+21,"client_sig":"old"})");
  ASSERT_TRUE(parsed.Ok());
  JSON record = *parsed;
  Result<std::string> sig = SignCanonical(record, alice);
  ASSERT_TRUE(sig.Ok()) << sig.Err().Message();
  // The signature names its signer: it verifies once device_id is stored.
  EXPECT_FALSE(VerifyCanonical(record, alice.signingPublicKeyB64, *sig));
  record.Add("device_id", JSON::String(alice.deviceId));
  EXPECT_TRUE(VerifyCanonical(record, alice.signingPublicKeyB64, *sig));
  // Both the key and the signature accept the b64: prefix.
  EXPECT_TRUE(VerifyCanonical(record, "b64:" + alice.signingPublicKeyB64, "b64:" + *sig));

  struct Case {
    const char* name;
    JSON record;
    std::string publicKey;
    std::string sig;
  };
  const std::string aliceKey = alice.signingPublicKeyB64;
  // Each case changes one input, and none may verify. Dropping the first byte of the key or the
  // signature leaves 31 or 63 bytes.
  const Case refused[] = {
      {"another signer device id",
       [&] {
         JSON changed = record.Without("device_id");
         changed.Add("device_id", JSON::String(carol.deviceId));
         return changed;
       }(),
       aliceKey, *sig},
      {"another key", record, carol.signingPublicKeyB64, *sig},
      {"a key of 31 bytes", record, ToB64(FromB64(aliceKey).substr(1)), *sig},
      {"a key that is not base64", record, "xe0U!", *sig},
      {"a signature of 63 bytes", record, aliceKey, ToB64(FromB64(*sig).substr(1))},
      {"a signature with one bit changed", record, aliceKey,
       [&] {
         std::string raw = FromB64(*sig);
         raw[10] ^= 1;
         return ToB64(raw);
       }()},
      {"no signature", record, aliceKey, ""},
      {"a list that is empty rather than unset",
       [&] {
         // An empty array differs from null in canonical form, so replacing null with [] breaks
         // the signature.
         JSON changed = record.Without("list");
         changed.Add("list", JSON::Array());
         return changed;
       }(),
       aliceKey, *sig},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(VerifyCanonical(c.record, c.publicKey, c.sig));
  }
  // A missing list reads the same as an unset one.
  EXPECT_TRUE(VerifyCanonical(record.Without("list"), aliceKey, *sig));
}

TEST(SigningTest, RefusedToSign) {
  const auto vectors = LoadVectors("records.json");
  LocalIdentityRecord alice = identity(vectors, "alice");
  // Only JSON objects can be signed.
  EXPECT_FALSE(SignCanonical(JSON::Array(), alice).Ok());
  EXPECT_FALSE(SignCanonical(JSON::String("x"), alice).Ok());
  // An identity without a device id cannot sign, since that id is part of the signed bytes.
  alice.deviceId.clear();
  EXPECT_EQ(SignCanonical(JSON::Object(), alice).Err().Message(),
            "signing identity has no device id");
}

TEST(SigningTest, BytesSignatures) {
  const auto vectors = LoadVectors("records.json");
  const LocalIdentityRecord alice = identity(vectors, "alice");
  // The length 13 is passed explicitly so the embedded NUL does not end the string: 11 visible
  // bytes, then 0x00 and 0xFF.
  const std::string message("v1:payload\n\x00\xFF", 13);
  Result<std::string> sig = SignBytes(message, alice);
  ASSERT_TRUE(sig.Ok()) << sig.Err().Message();
  EXPECT_TRUE(VerifyBytes(message, alice.signingPublicKeyB64, *sig));
  EXPECT_FALSE(VerifyBytes(message + " ", alice.signingPublicKeyB64, *sig));
  // A record's signature is a signature over its canonical bytes.
  const JSON record = JSON::Object();
  Result<std::string> recordSig = SignCanonical(record, alice);
  ASSERT_TRUE(recordSig.Ok());
  // CanonicalJSONForSigner with alice's device id gives exactly the bytes that a record signature
  // covers.
  EXPECT_TRUE(VerifyBytes(CanonicalJSONForSigner(record, alice.deviceId), alice.signingPublicKeyB64,
                          *recordSig));
}

// A remembered success answers only the very same key, signature and message.
TEST(SigningTest, RememberedVerificationsAreExact) {
  const auto vectors = LoadVectors("records.json");
  const LocalIdentityRecord alice = identity(vectors, "alice");
  const LocalIdentityRecord carol = identity(vectors, "carol");
  const std::string message = "remembered";
  Result<std::string> sig = SignBytes(message, alice);
  ASSERT_TRUE(sig.Ok());
  // The second round runs after the first round's successes may have been remembered. A change of
  // key, message or one signature character must still fail.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_TRUE(VerifyBytes(message, alice.signingPublicKeyB64, *sig));
    EXPECT_FALSE(VerifyBytes(message + "!", alice.signingPublicKeyB64, *sig));
    EXPECT_FALSE(VerifyBytes(message, carol.signingPublicKeyB64, *sig));
    std::string other = *sig;
    // Changes one base64 character, to B if it was A and to A otherwise.
    other[3] = other[3] == 'A' ? 'B' : 'A';
    EXPECT_FALSE(VerifyBytes(message, alice.signingPublicKeyB64, other));
  }
  // After the remembered results are cleared, the genuine signature must still verify.
  ForgetVerifiedSignatures();
  EXPECT_TRUE(VerifyBytes(message, alice.signingPublicKeyB64, *sig));
}

// Key, signature and seed texts come from files anyone can edit: arbitrary bytes give false or
// an error, never a crash.
TEST(SigningTest, ArbitraryTexts) {
  const auto vectors = LoadVectors("records.json");
  LocalIdentityRecord alice = identity(vectors, "alice");
  std::string seed = "arbitrary";
  // Junk lengths cycle from 0 to 96 bytes, and every third case adds the b64: prefix. The bytes
  // come from chained Fingerprint calls, so each run tests the same junk.
  for (int i = 0; i < 200; ++i) {
    std::string junk;
    for (int k = 0; k < i % 97; ++k) {
      seed = Fingerprint(seed);
      junk += static_cast<char>(seed[0] * 31 + seed[1]);
    }
    if (i % 3 == 0) junk = "b64:" + junk;
    SCOPED_TRACE(i);
    // The junk serves first as both key and signature, then as the signature against a real key,
    // then as the signing seed.
    EXPECT_FALSE(VerifyCanonical(JSON::Object(), junk, junk));
    EXPECT_FALSE(VerifyCanonical(JSON::Object(), alice.signingPublicKeyB64, junk));
    alice.signingPrivateKeyB64 = junk;
    EXPECT_FALSE(signingPrivateKey(alice).Ok());
  }
}

}  // namespace
}  // namespace quillsafe::security
