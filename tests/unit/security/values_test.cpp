/*
 * Checks the sealing of secret values against the fixed vectors in value.json, and a few
 * properties that no vector covers. The fixture loads the vectors once per test and holds the
 * environment key, the key record and the writer identity that every case seals and opens with.
 * OpenCheckAndReseal runs each value through the whole chain: context, derived keys, AAD text,
 * decryption, HMAC claim, signed text and signature. It then rebuilds the body with the vector's
 * nonce and compares it byte for byte, as a body and as written file text. The remaining tests
 * edit one known-good body and check that signature checks and decryption reject the edits or
 * survive them as stated.
 */
#include "security/values.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "domain/records.h"
#include "security/internal/values.h"
#include "security/primitives.h"
#include "security/sealing.h"
#include "unit/security/sealing_vectors.h"

namespace quillsafe::security {
namespace {

using domain::SecretBody;
using testing::FromB64;
using testing::Identity;
using testing::LoadVectors;
using testing::RecordOf;

// Copies the secret's bytes into a std::string, so EXPECT_EQ can compare them with decoded vector
// fields and print both on failure.
std::string str(const SecretBytes& bytes) {
  return std::string(bytes.view());
}
SecretBytes secret(std::string_view bytes) {
  return SecretBytes(bytes);
}
// nlohmann's get<std::string> throws if the member is missing or not a string, so a malformed
// vector fails the test instead of comparing empty text.
std::string text(const nlohmann::json& value) {
  return value.get<std::string>();
}

// Compares member by member, so a failure names the field that differs. The ASSERT on presence
// returns before want.change is dereferenced when only one side has a change.
void expectSameBody(const SecretBody& got, const SecretBody& want) {
  EXPECT_EQ(got.name, want.name);
  EXPECT_EQ(got.env, want.env);
  EXPECT_EQ(got.ciphertext, want.ciphertext);
  EXPECT_EQ(got.nonce, want.nonce);
  EXPECT_EQ(got.alg, want.alg);
  EXPECT_EQ(got.aad.org, want.aad.org);
  EXPECT_EQ(got.aad.project, want.aad.project);
  EXPECT_EQ(got.aad.env, want.aad.env);
  EXPECT_EQ(got.aad.name, want.aad.name);
  EXPECT_EQ(got.claims, want.claims);
  EXPECT_EQ(got.if_version, want.if_version);
  EXPECT_EQ(got.env_kek_version, want.env_kek_version);
  EXPECT_EQ(got.env_kek_fingerprint, want.env_kek_fingerprint);
  EXPECT_EQ(got.line_bytes, want.line_bytes);
  ASSERT_EQ(got.change.has_value(), want.change.has_value());
  if (got.change) {
    EXPECT_EQ(got.change->reason, want.change->reason);
  }
  EXPECT_EQ(got.clientSig, want.clientSig);
}

// Default member initializers run in declaration order, so v must stay first: every later member
// reads from it.
class ValueVectors : public ::testing::Test {
 protected:
  nlohmann::json v = LoadVectors("value.json");
  SecretBytes environmentKey = secret(FromB64(text(v["environment_key_b64"])));
  domain::EnvironmentKeyRecord keyRecord =
      RecordOf<domain::EnvironmentKeyRecord>(v["key_record"]["record"]);
  domain::LocalIdentityRecord alice = Identity("alice");
  std::string writerKey = text(v["writer"]["signing_public_key_b64"]);
  // The secret of the first value vector serves as the baseline that the signature and bad-body
  // tests copy and edit.
  SecretBody firstBody = RecordOf<SecretBody>(v["values"][0]["record"]["secret"]);
};

// Unwrapping encryptedKey with the wrapping key must give the environment key. Both the
// fingerprint computed from it and the one stored in the record must match the expected one.
TEST_F(ValueVectors, KeyRecordOpensToTheEnvironmentKey) {
  const domain::EncryptedPayload& sealed = keyRecord.encryptedKey;
  auto key = DecryptXChaCha(secret(FromB64(text(v["wrapping_key_b64"]))), sealed.alg,
                            sealed.nonceB64, sealed.ciphertextB64);
  ASSERT_TRUE(key.Ok()) << key.Err().Message();
  EXPECT_EQ(*key, environmentKey);
  EXPECT_EQ(Fingerprint(key->view()), text(v["key_record"]["expected_fingerprint"]));
  EXPECT_EQ(keyRecord.fingerprint, text(v["key_record"]["expected_fingerprint"]));
}

// Because the rebuild uses the vector's own nonce and Ed25519 signing is deterministic, the
// rebuilt body, clientSig included, can be compared exactly with the stored one.
TEST_F(ValueVectors, OpenCheckAndReseal) {
  for (const auto& c : v["values"]) {
    SCOPED_TRACE(text(c["name"]));
    const auto record = RecordOf<domain::ValueRecord>(c["record"]);
    const SecretBody& body = record.secret;
    const std::string plaintext = FromB64(text(c["expected_plaintext_b64"]));

    EXPECT_EQ(ValueContext(text(c["inputs"]["project_id"]), text(c["inputs"]["environment"])),
              text(c["context"]));
    auto keys = DeriveValueKeys(environmentKey, text(c["context"]));
    ASSERT_TRUE(keys.Ok());
    EXPECT_EQ(str(keys->encryptionKey), FromB64(text(c["encryption_key_b64"])));
    EXPECT_EQ(str(keys->macKey), FromB64(text(c["mac_key_b64"])));
    // The org is passed as the literal "quillsafe", not body.aad.org, so the vector also pins
    // which org value goes into the AAD.
    EXPECT_EQ(aadBytes("quillsafe", body.aad.project, body.aad.env, body.aad.name),
              text(c["aad_text"]));

    auto opened = DecryptSecret(environmentKey, body);
    ASSERT_TRUE(opened.Ok()) << opened.Err().Message();
    EXPECT_EQ(str(*opened), plaintext);
    EXPECT_EQ(internal::hmacClaim(keys->macKey, plaintext), text(c["hmac_claim"]));
    EXPECT_EQ(internal::secretBodySignedText(body), FromB64(text(c["signed_sorted_compact_b64"])));
    EXPECT_TRUE(VerifySecretBody(text(c["verify_with_public_key"]), body.clientSig, body));

    const auto& in = c["inputs"];
    const std::string plain = text(in["plaintext"]);
    const std::string project = text(in["project_id"]), env = text(in["environment"]),
                      name = text(in["variable"]), reason = text(in["change_reason"]);
    const SecretBytes plainBytes = secret(plain);
    // buildSecretWithNonce takes the nonce as an argument, which makes the result reproducible.
    // BuildSecret picks a fresh nonce per call, as FreshSealsDifferAndOpen checks.
    auto resealed = internal::buildSecretWithNonce(
        {.projectId = project,
         .environment = env,
         .variable = name,
         .plaintext = plainBytes.view(),
         .changeReason = reason,
         .environmentKey = environmentKey,
         .keyRecord = keyRecord,
         .writer = alice,
         .previousVersion = in["previous_version"].get<std::int64_t>()},
        FromB64(text(in["nonce_b64"])));
    ASSERT_TRUE(resealed.Ok()) << resealed.Err().Message();
    expectSameBody(*resealed, body);

    // Every member except secret is copied from the stored record. The comparison with file_text
    // therefore tests how the rebuilt body is serialized.
    domain::ValueRecord written;
    written.schema = std::string(domain::kValueSchema);
    written.projectId = project;
    written.environment = env;
    written.key = name;
    written.version = record.version;
    written.updatedAt = record.updatedAt;
    written.updatedByDeviceId = alice.deviceId;
    written.secret = *resealed;
    EXPECT_EQ(domain::WriteRecord(written), text(c["file_text"]));
  }
}

// The second vector seals an empty value. Its line_bytes is 0, and after the four-character prefix
// the ciphertext decodes to 16 bytes, which is only the ChaCha20-Poly1305 tag. ToJSON leaves the
// zero line_bytes out.
TEST_F(ValueVectors, EmptyValue) {
  const auto body = RecordOf<SecretBody>(v["values"][1]["record"]["secret"]);
  EXPECT_EQ(body.line_bytes, 0);
  EXPECT_EQ(FromB64(body.ciphertext.substr(4)).size(), 16u);
  EXPECT_EQ(domain::ToJSON(body).Find("line_bytes"), nullptr);
}

// Each variant states its signature outcome and its open outcome separately, since
// VerifySecretBody and DecryptSecret are checked independently of each other.
TEST_F(ValueVectors, Variants) {
  for (const auto& c : v["variants"]) {
    SCOPED_TRACE(text(c["name"]));
    const auto body = RecordOf<SecretBody>(c["body"]);
    EXPECT_EQ(VerifySecretBody(writerKey, body.clientSig, body),
              text(c["expect_signature"]) == "valid");
    auto opened = DecryptSecret(environmentKey, body);
    if (text(c["expect_open"]) == "opens") {
      ASSERT_TRUE(opened.Ok()) << opened.Err().Message();
      EXPECT_EQ(str(*opened), FromB64(text(v["values"][0]["expected_plaintext_b64"])));
    } else {
      ASSERT_FALSE(opened.Ok());
      EXPECT_EQ(opened.Err().Message(), text(c["error"]));
    }
  }
}

// Two builds from the same input must differ in nonce and ciphertext yet both verify and open.
// line_bytes is 12, the length of "s3cret value" (6 + 1 + 5). Leaving previousVersion unset gives
// if_version 0.
TEST_F(ValueVectors, FreshSealsDifferAndOpen) {
  const SecretBytes plain = secret("s3cret value");
  BuildSecretInput in{.projectId = "proj",
                      .environment = "production",
                      .variable = "DB_PASSWORD",
                      .plaintext = plain.view(),
                      .changeReason = "  \t ",
                      .environmentKey = environmentKey,
                      .keyRecord = keyRecord,
                      .writer = alice};
  auto first = BuildSecret(in);
  auto second = BuildSecret(in);
  ASSERT_TRUE(first.Ok() && second.Ok()) << first.Err().Message();
  EXPECT_NE(first->nonce, second->nonce);
  EXPECT_NE(first->ciphertext, second->ciphertext);
  EXPECT_EQ(first->if_version, 0);
  EXPECT_FALSE(first->change.has_value());  // a blank reason gives no change member
  EXPECT_EQ(first->line_bytes, 12);
  for (const SecretBody* body : {&*first, &*second}) {
    EXPECT_TRUE(VerifySecretBody(writerKey, body->clientSig, *body));
    auto opened = DecryptSecret(environmentKey, *body);
    ASSERT_TRUE(opened.Ok());
    EXPECT_EQ(*opened, plain);
  }
  // A body without the claim opens on the cipher's authentication alone.
  SecretBody unclaimed = *first;
  unclaimed.claims.reset();
  EXPECT_TRUE(DecryptSecret(environmentKey, unclaimed).Ok());
  // A claims map whose hmac entry is empty opens just as an absent claim does.
  unclaimed.claims = std::map<std::string, std::string>{{"hmac", ""}};
  EXPECT_TRUE(DecryptSecret(environmentKey, unclaimed).Ok());
}

// Each case edits a copy of firstBody. A "b64:" prefix on the signature still verifies. 88
// characters is the base64 length of a 64-byte Ed25519 signature, so that case fails on the
// signature itself rather than on decoding.
TEST_F(ValueVectors, SignatureCoversEveryMemberButTheSignature) {
  struct Case {
    std::string name;
    void (*edit)(SecretBody&);
    bool valid;
  } cases[] = {
      {"unchanged", [](SecretBody&) {}, true},
      {"b64 prefix on the signature", [](SecretBody& b) { b.clientSig = "b64:" + b.clientSig; },
       true},
      {"name", [](SecretBody& b) { b.name = "OTHER"; }, false},
      {"env_kek_version", [](SecretBody& b) { b.env_kek_version = 3; }, false},
      {"if_version removed", [](SecretBody& b) { b.if_version = 0; }, false},
      {"change removed", [](SecretBody& b) { b.change.reset(); }, false},
      {"signature of another body", [](SecretBody& b) { b.clientSig = std::string(88, 'A'); },
       false},
      {"signature not base64", [](SecretBody& b) { b.clientSig = "not base64"; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SecretBody body = firstBody;
    c.edit(body);
    EXPECT_EQ(VerifySecretBody(writerKey, body.clientSig, body), c.valid);
  }
  // A public key that cannot be parsed makes VerifySecretBody return false rather than report an
  // error.
  EXPECT_FALSE(VerifySecretBody("bad key", firstBody.clientSig, firstBody));

  SecretBody resigned = firstBody;
  // SignSecretBody returns an Error that is false on success and rewrites clientSig in place.
  ASSERT_FALSE(SignSecretBody(resigned, alice));
  EXPECT_EQ(resigned.clientSig, firstBody.clientSig);  // Ed25519 signatures are deterministic
  domain::LocalIdentityRecord noKey = alice;
  // "AAAA" decodes to three bytes, far short of a 32-byte Ed25519 seed, so signing fails with the
  // message below.
  noKey.signingPrivateKeyB64 = "AAAA";
  Error err = SignSecretBody(resigned, noKey);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "invalid Ed25519 private key seed");
}

// Each case turns firstBody into a body DecryptSecret must refuse, and checks the exact error
// text. A wrong cipher, a bad nonce and a ciphertext or AAD that fails authentication each give a
// distinct message.
TEST_F(ValueVectors, BadBodies) {
  struct Case {
    std::string name;
    void (*edit)(SecretBody&);
    std::string error;
  } cases[] = {
      {"other cipher", [](SecretBody& b) { b.alg = "aes-256-gcm"; },
       "unsupported cipher \"aes-256-gcm\""},
      {"nonce not base64", [](SecretBody& b) { b.nonce = "b64:***"; },
       "illegal base64 data at input byte 0"},
      {"nonce short", [](SecretBody& b) { b.nonce = "b64:AAAA"; },
       "chacha20poly1305: bad nonce length"},
      {"nonce empty", [](SecretBody& b) { b.nonce.clear(); }, "chacha20poly1305: bad nonce length"},
      {"ciphertext truncated", [](SecretBody& b) { b.ciphertext.resize(b.ciphertext.size() - 2); },
       "illegal base64 data at input byte 88"},
      {"ciphertext empty", [](SecretBody& b) { b.ciphertext.clear(); },
       "chacha20poly1305: message authentication failed"},
      {"ciphertext of another value",
       [](SecretBody& b) { b.ciphertext = "b64:FiVTss1g7jbT3jXioWaNQg=="; },
       "chacha20poly1305: message authentication failed"},
      {"aad org changed", [](SecretBody& b) { b.aad.org = "other"; },
       "chacha20poly1305: message authentication failed"},
      {"empty body", [](SecretBody& b) { b = SecretBody{}; }, "chacha20poly1305: bad nonce length"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SecretBody body = firstBody;
    c.edit(body);
    auto opened = DecryptSecret(environmentKey, body);
    ASSERT_FALSE(opened.Ok());
    EXPECT_EQ(opened.Err().Message(), c.error);
  }
  // Keys of the wrong length, empty included, fail with the same authentication error as a wrong
  // key of the right length.
  for (std::size_t size : {0, 16, 31, 33}) {
    SCOPED_TRACE(size);
    auto opened = DecryptSecret(secret(std::string(size, 'k')), firstBody);
    ASSERT_FALSE(opened.Ok());
    EXPECT_EQ(opened.Err().Message(), "chacha20poly1305: message authentication failed");
  }
}

// A value file cut anywhere or with any one character changed either fails to read, fails to
// open, or opens to the right plaintext.
TEST_F(ValueVectors, MangledBodyFiles) {
  // dump() gives the compact JSON text of the first body. Every third offset is tried twice: cut
  // off at that offset, and with that byte's low bit flipped. Any input that still parses and
  // opens must give the right plaintext.
  const std::string file = v["values"][0]["record"]["secret"].dump();
  const std::string want = FromB64(text(v["values"][0]["expected_plaintext_b64"]));
  for (std::size_t i = 0; i < file.size(); i += 3) {
    std::string flipped = file;
    flipped[i] = static_cast<char>(flipped[i] ^ 0x01);
    for (const std::string& input : {file.substr(0, i), flipped}) {
      auto body = domain::ParseRecord<SecretBody>(input);
      if (!body.Ok()) continue;
      auto opened = DecryptSecret(environmentKey, *body);
      if (opened.Ok()) {
        EXPECT_EQ(str(*opened), want) << input;
      }
    }
  }
}

// The sealed note of a key-metadata record opens with the note key of its environment.
TEST(KeyMetadataNote, Opens) {
  // seen must end at 1, so the test cannot pass by finding no record with a note.
  const auto records = LoadVectors("records.json")["records"];
  int seen = 0;
  for (const auto& r : records) {
    if (!r.contains("note")) continue;
    ++seen;
    const auto& note = r["note"];
    auto keys =
        DeriveValueKeys(secret(FromB64(text(note["environment_key_b64"]))), text(note["context"]));
    ASSERT_TRUE(keys.Ok());
    EXPECT_EQ(str(keys->encryptionKey), FromB64(text(note["encryption_key_b64"])));
    const auto& sealed = r["record"]["encryptedNote"];
    EXPECT_EQ(text(sealed["nonceB64"]), text(note["nonce_b64"]));
    // Unlike the key record above, the note is opened with aad_text as associated data, under the
    // encryption key derived from the note's own context.
    auto opened = DecryptXChaCha(keys->encryptionKey, text(sealed["alg"]), text(sealed["nonceB64"]),
                                 text(sealed["ciphertextB64"]), text(note["aad_text"]));
    ASSERT_TRUE(opened.Ok()) << opened.Err().Message();
    EXPECT_EQ(str(*opened), FromB64(text(note["expected_plaintext_b64"])));
  }
  EXPECT_EQ(seen, 1);
}

// The claim from the state keyed once is the claim keyed for the value, for values of every
// length around the HMAC's blocks.
TEST(ValueClaim, KeyedStateGivesTheSameClaim) {
  Result<SecretBytes> key = RandomBytes(32);
  ASSERT_TRUE(key.Ok());
  Result<ValueKeys> keys = DeriveValueKeys(*key, "quillsafe/p/local");
  ASSERT_TRUE(keys.Ok()) << keys.Err().Message();
  // unkeyed is built directly from the two keys, while *keys comes from DeriveValueKeys. Both must
  // give the same claim that hmacClaim computes from macKey alone.
  ValueKeys unkeyed{keys->encryptionKey, keys->macKey};
  // The sizes cover empty, one byte, pairs either side of block boundaries, and a value spanning
  // many blocks.
  for (std::size_t size : {0, 1, 55, 56, 64, 65, 1000}) {
    const std::string value(size, 'v');
    const std::string claim = internal::hmacClaim(keys->macKey, value);
    EXPECT_EQ(internal::hmacClaimWith(*keys, value), claim) << size;
    EXPECT_EQ(internal::hmacClaimWith(unkeyed, value), claim) << size;
  }
}

// aadBytes writes a JSON object with keys in the order org, project, env, name. A quote becomes
// \", a tab becomes \t and byte 0x01 becomes \x01, while é passes through unchanged.
TEST(ValueAad, QuotesEachText) {
  EXPECT_EQ(aadBytes("quillsafe", "p", "e", "N"),
            R"({"org":"quillsafe","project":"p","env":"e","name":"N"})");
  EXPECT_EQ(aadBytes("o", "a\"b", "t\tab", "é\x01"),
            "{\"org\":\"o\",\"project\":\"a\\\"b\",\"env\":\"t\\tab\",\"name\":\"é\\x01\"}");
}

}  // namespace
}  // namespace quillsafe::security
