/*
 * Drives envelope sealing and the XChaCha helpers from the recorded vectors in envelope.json. Each
 * stored envelope is opened by the recipient identity, and its X25519 agreement and derived key
 * are recomputed from both sides. Its signature is checked against the sender key, and it is
 * resealed with the recorded ephemeral key, nonce, id and time to reproduce it field for field.
 * Further cases alter single fields, the metadata or whole file bytes, and expect an exact error
 * or a failed check, never a wrong secret. Alice, read from records.json, signs fresh seals and
 * also acts as a non-recipient who must not open them.
 */
#include "security/sealing.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "domain/records.h"
#include "security/internal/aead.h"
#include "security/internal/sealing.h"
#include "security/primitives.h"
#include "security/signing.h"
#include "unit/security/sealing_vectors.h"

namespace quillsafe::security {
namespace {

using domain::EnvelopeJSON;
using domain::LocalIdentityRecord;
using testing::FromB64;
using testing::Identity;
using testing::LoadVectors;
using testing::RecordOf;

// Byte views are turned into std::string so gtest can compare and print them.
std::string str(const SecretBytes& bytes) {
  return std::string(bytes.view());
}
SecretBytes secret(std::string_view bytes) {
  return SecretBytes(bytes);
}
std::string text(const nlohmann::json& value) {
  return value.get<std::string>();
}

// Compares field by field so that a mismatch names the differing field rather than dumping two
// whole records.
void expectSameEnvelope(const EnvelopeJSON& got, const EnvelopeJSON& want) {
  EXPECT_EQ(got.id, want.id);
  EXPECT_EQ(got.version, want.version);
  EXPECT_EQ(got.alg, want.alg);
  EXPECT_EQ(got.to_device_public_key, want.to_device_public_key);
  EXPECT_EQ(got.from_ephemeral_public_key, want.from_ephemeral_public_key);
  EXPECT_EQ(got.nonce_b64, want.nonce_b64);
  EXPECT_EQ(got.ciphertext_b64, want.ciphertext_b64);
  EXPECT_EQ(got.created_at, want.created_at);
  EXPECT_EQ(got.meta, want.meta);
  EXPECT_EQ(got.aad_b64, want.aad_b64);
  EXPECT_EQ(got.sender_kid, want.sender_kid);
  EXPECT_EQ(got.signature_b64, want.signature_b64);
}

// Each test gets fresh copies of the vectors and identities. The recipient record holds the
// encryption private key that opens every stored envelope.
class EnvelopeVectors : public ::testing::Test {
 protected:
  nlohmann::json v = LoadVectors("envelope.json");
  LocalIdentityRecord recipient =
      RecordOf<LocalIdentityRecord>(v["recipient"]["identity"]["record"]);
  LocalIdentityRecord alice = Identity("alice");
  // The key used for every VerifyEnvelope call. SignEnvelope with alice reproduces the stored
  // signatures, so this key verifies her signatures.
  std::string senderKey = text(v["sender"]["signing_public_key_b64"]);
};

TEST_F(EnvelopeVectors, OpenVerifyAndReseal) {
  for (const auto& c : v["envelopes"]) {
    SCOPED_TRACE(text(c["name"]));
    const auto envelope = RecordOf<EnvelopeJSON>(c["envelope"]);
    const std::string want = FromB64(text(c["expected_secret_b64"]));

    // The intermediate values, from both sides of the agreement.
    const std::string ephemeralPrivate = FromB64(text(c["ephemeral_private_key_b64"]));
    // The sender side combines the recorded ephemeral private key with the recipient's public key,
    // and the recipient side combines its private key with the envelope's ephemeral public key.
    // Both must give the recorded shared secret.
    auto fromSender = internal::x25519(ephemeralPrivate, FromB64(recipient.encryptionPublicKeyB64));
    auto fromRecipient = internal::x25519(FromB64(recipient.encryptionPrivateKeyB64),
                                          FromB64(envelope.from_ephemeral_public_key));
    ASSERT_TRUE(fromSender.Ok() && fromRecipient.Ok());
    EXPECT_EQ(str(*fromSender), FromB64(text(c["shared_secret_b64"])));
    EXPECT_EQ(str(*fromRecipient), str(*fromSender));
    // The envelope key is derived from the shared secret rather than using it raw, and it is
    // pinned byte for byte by the vector.
    auto key = internal::envelopeKey(*fromSender);
    ASSERT_TRUE(key.Ok());
    EXPECT_EQ(str(*key), FromB64(text(c["envelope_key_b64"])));

    auto opened = DecryptEnvelope(recipient, envelope);
    ASSERT_TRUE(opened.Ok()) << opened.Err().Message();
    EXPECT_EQ(str(*opened), want);

    // The signature covers the canonical meta text and the signed payload text, and the vector
    // pins both exactly.
    EXPECT_EQ(metaForSignature(envelope.meta), text(c["meta_text"]));
    EXPECT_EQ(internal::envelopeSignedPayload(envelope), text(c["signed_payload_text"]));
    EXPECT_TRUE(VerifyEnvelope(senderKey, envelope));
    auto signature = SignEnvelope(envelope, alice);
    ASSERT_TRUE(signature.Ok());
    // Re-signing gives the stored signature, so signing an envelope is deterministic.
    EXPECT_EQ(*signature, envelope.signature_b64);

    const SecretBytes ephemeralKey = secret(ephemeralPrivate);
    // Passing the recorded ephemeral key, nonce, id and creation time removes every random input,
    // so the reseal must match the stored envelope exactly, ciphertext and signature included.
    auto resealed = internal::encryptForDeviceWith(
        envelope.to_device_public_key, secret(want), envelope.meta, alice,
        {ephemeralKey, FromB64(text(c["nonce_b64"])), envelope.id, envelope.created_at});
    ASSERT_TRUE(resealed.Ok()) << resealed.Err().Message();
    EXPECT_EQ(resealed->from_ephemeral_public_key, text(c["ephemeral_public_key_b64"]));
    expectSameEnvelope(*resealed, envelope);

    // Only the recipient's key opens it, not the sender's own.
    auto bySender = DecryptEnvelope(alice, envelope);
    ASSERT_FALSE(bySender.Ok());
    // A wrong private key gives a different agreement and so a different envelope key. This shows
    // up as the AEAD's authentication failure, not as a dedicated error.
    EXPECT_EQ(bySender.Err().Message(), "chacha20poly1305: message authentication failed");
  }
}

TEST_F(EnvelopeVectors, EmptyMetaHasNoAssociatedData) {
  // The second stored envelope is the one recorded with empty meta.
  const auto envelope = RecordOf<EnvelopeJSON>(v["envelopes"][1]["envelope"]);
  ASSERT_TRUE(envelope.meta.empty());
  EXPECT_TRUE(envelope.aad_b64.empty());
  const std::string payload = internal::envelopeSignedPayload(envelope);
  // The meta text is the payload's last field, so with empty meta the payload ends in the creation
  // time and a trailing colon.
  EXPECT_EQ(payload.back(), ':');
  EXPECT_EQ(payload.substr(payload.size() - 1 - envelope.created_at.size()),
            envelope.created_at + ":");
}

TEST_F(EnvelopeVectors, GrantEnvelopeGivesTheWrappingKey) {
  // A grant carries an envelope whose secret is the wrapping key recorded beside it.
  const auto grant = RecordOf<domain::AccessGrantRecord>(v["grant"]["record"]);
  auto opened = DecryptEnvelope(recipient, grant.envelope);
  ASSERT_TRUE(opened.Ok());
  EXPECT_EQ(str(*opened), FromB64(text(v["grant"]["opens_to_wrapping_key_b64"])));
  EXPECT_TRUE(VerifyEnvelope(senderKey, grant.envelope));
}

TEST_F(EnvelopeVectors, Variants) {
  for (const auto& c : v["variants"]) {
    SCOPED_TRACE(text(c["name"]));
    const auto envelope = RecordOf<EnvelopeJSON>(c["envelope"]);
    // Signature validity and openability are expected independently: a variant may verify yet fail
    // to open, or open yet fail to verify, as its vector states.
    EXPECT_EQ(VerifyEnvelope(senderKey, envelope), text(c["expect_signature"]) == "valid");
    auto opened = DecryptEnvelope(recipient, envelope);
    if (text(c["expect_open"]) == "opens") {
      ASSERT_TRUE(opened.Ok()) << opened.Err().Message();
      // Every variant that opens must still give the first envelope's secret.
      EXPECT_EQ(str(*opened), FromB64(text(v["envelopes"][0]["expected_secret_b64"])));
    } else {
      ASSERT_FALSE(opened.Ok());
      EXPECT_EQ(opened.Err().Message(), "chacha20poly1305: message authentication failed");
    }
  }
}

TEST_F(EnvelopeVectors, MetaTextBreaksSignatureAndOpeningWithoutAad) {
  auto envelope = RecordOf<EnvelopeJSON>(v["envelopes"][0]["envelope"]);
  envelope.aad_b64.clear();  // the meta text is then the associated data
  ASSERT_TRUE(DecryptEnvelope(recipient, envelope).Ok());
  // Adding any meta entry changes the meta text. That text is signed and, with no stored AAD, also
  // serves as the associated data, so both checks fail.
  envelope.meta["environment"] = "production";
  EXPECT_FALSE(VerifyEnvelope(senderKey, envelope));
  auto opened = DecryptEnvelope(recipient, envelope);
  ASSERT_FALSE(opened.Ok());
  EXPECT_EQ(opened.Err().Message(), "chacha20poly1305: message authentication failed");
}

TEST_F(EnvelopeVectors, FreshSealsDifferAndOpen) {
  // A fixed wrapping key, so any difference between the two seals comes from sealing itself.
  const SecretBytes wrapping = secret(std::string(32, '\x42'));
  const std::map<std::string, std::string> meta = {{"project_id", "p"}, {"environment", "e"}};
  auto first = EncryptForDevice(recipient.encryptionPublicKeyB64, wrapping, meta, alice);
  auto second = EncryptForDevice(recipient.encryptionPublicKeyB64, wrapping, meta, alice);
  ASSERT_TRUE(first.Ok() && second.Ok()) << first.Err().Message();
  // Each seal draws its own id, ephemeral key and nonce.
  EXPECT_NE(first->id, second->id);
  EXPECT_NE(first->from_ephemeral_public_key, second->from_ephemeral_public_key);
  EXPECT_NE(first->nonce_b64, second->nonce_b64);
  EXPECT_EQ(first->sender_kid, text(v["sender"]["sender_kid"]));
  // The stored AAD is the base64 of the canonical meta text.
  EXPECT_EQ(first->aad_b64, testing::ToB64(metaForSignature(meta)));
  for (const EnvelopeJSON* envelope : {&*first, &*second}) {
    EXPECT_TRUE(VerifyEnvelope(senderKey, *envelope));
    auto opened = DecryptEnvelope(recipient, *envelope);
    ASSERT_TRUE(opened.Ok());
    EXPECT_EQ(*opened, wrapping);
    // The sender's own identity cannot open what it sealed for another device.
    EXPECT_FALSE(DecryptEnvelope(alice, *envelope).Ok());
  }
}

// project_id, environment and key_fingerprint come first in that fixed order, then the other keys
// in the map's sorted order. Empty meta gives an empty text rather than {}. Quotes and backslashes
// are escaped, and byte 0x0b is written as \v.
TEST(MetaText, OrderAndQuoting) {
  struct Case {
    std::map<std::string, std::string> meta;
    std::string want;
  } cases[] = {
      {{}, ""},
      {{{"b", "2"}, {"a", "1"}}, R"({"a":"1","b":"2"})"},
      {{{"key_fingerprint", "f"}, {"environment", "e"}, {"project_id", "p"}, {"aa", "x"}},
       R"({"project_id":"p","environment":"e","key_fingerprint":"f","aa":"x"})"},
      {{{"environment", "a\"b\\c\x0b"}}, R"({"environment":"a\"b\\c\v"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(metaForSignature(c.meta), c.want);
  }
}

TEST(XChaCha, SealAndOpen) {
  const SecretBytes key = secret(std::string(32, '\x07'));
  auto first = EncryptXChaCha(key, "value", "bound");
  auto second = EncryptXChaCha(key, "value", "bound");
  ASSERT_TRUE(first.Ok() && second.Ok());
  EXPECT_EQ(first->alg, "xchacha20-poly1305");
  // The nonce is 24 bytes, and the ciphertext is the 5-byte value plus a 16-byte tag, 21 bytes in
  // all.
  EXPECT_EQ(FromB64(first->nonceB64).size(), 24u);
  EXPECT_EQ(FromB64(first->ciphertextB64).size(), 5u + 16u);
  // Each seal uses a fresh nonce, so equal key and plaintext still give different ciphertexts.
  EXPECT_NE(first->nonceB64, second->nonceB64);
  EXPECT_NE(first->ciphertextB64, second->ciphertextB64);
  for (const auto* sealed : {&*first, &*second}) {
    // An empty algorithm name is accepted as the default, and the ciphertext text may carry the
    // b64: prefix.
    for (std::string alg : {"", "xchacha20-poly1305"}) {
      auto opened =
          DecryptXChaCha(key, alg, sealed->nonceB64, "b64:" + sealed->ciphertextB64, "bound");
      ASSERT_TRUE(opened.Ok()) << opened.Err().Message();
      EXPECT_EQ(str(*opened), "value");
    }
  }
}

// Every decoder takes arbitrary text and answers with an error value, never a crash and never
// a partial result.
TEST(XChaCha, BadInput) {
  const SecretBytes key = secret(std::string(32, '\x07'));
  auto sealed = EncryptXChaCha(key, "value", "bound");
  ASSERT_TRUE(sealed.Ok());
  const std::string nonce = sealed->nonceB64;
  const std::string ct = sealed->ciphertextB64;
  // Each case changes one input from a good seal. Most cases pin the exact message, but the
  // truncated ciphertext only has to fail. A 3-byte ciphertext, shorter than the 16-byte tag, and
  // an empty one both report an authentication failure rather than a length error.
  struct Case {
    std::string name;
    SecretBytes key;
    std::string alg, nonce, ciphertext, aad, error;
  } cases[] = {
      {"other cipher", secret(key.view()), "aes-gcm", nonce, ct, "bound",
       "unsupported cipher \"aes-gcm\""},
      {"cipher name quoted", secret(key.view()), "x\ny", nonce, ct, "bound",
       "unsupported cipher \"x\\ny\""},
      {"nonce not base64", secret(key.view()), "", "%%%%", ct, "bound",
       "illegal base64 data at input byte 0"},
      {"ciphertext truncated", secret(key.view()), "", nonce, ct.substr(0, ct.size() - 3), "bound",
       ""},
      {"short key", secret("short"), "", nonce, ct, "bound", "chacha20poly1305: bad key length"},
      {"short nonce", secret(key.view()), "", testing::ToB64("0123456789"), ct, "bound",
       "chacha20poly1305: bad nonce length"},
      {"shorter than a tag", secret(key.view()), "", nonce, testing::ToB64("abc"), "bound",
       "chacha20poly1305: message authentication failed"},
      {"empty ciphertext", secret(key.view()), "", nonce, "", "bound",
       "chacha20poly1305: message authentication failed"},
      {"other associated data", secret(key.view()), "", nonce, ct, "other",
       "chacha20poly1305: message authentication failed"},
      {"other key", secret(std::string(32, '\x08')), "", nonce, ct, "bound",
       "chacha20poly1305: message authentication failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = DecryptXChaCha(c.key, c.alg, c.nonce, c.ciphertext, c.aad);
    ASSERT_FALSE(opened.Ok());
    if (!c.error.empty()) {
      EXPECT_EQ(opened.Err().Message(), c.error);
    }
  }
  // Sealing checks the key length too, and refuses 31 bytes before any encryption.
  auto badKey = EncryptXChaCha(secret(std::string(31, 'k')), "value");
  ASSERT_FALSE(badKey.Ok());
  EXPECT_EQ(badKey.Err().Message(), "chacha20poly1305: bad key length");
}

TEST_F(EnvelopeVectors, BadEnvelopeInput) {
  const auto good = RecordOf<EnvelopeJSON>(v["envelopes"][0]["envelope"]);
  // Each case overwrites one string member, chosen by member pointer, in either the identity or
  // the envelope; the other pointer is null.
  struct Case {
    std::string name;
    std::string LocalIdentityRecord::*identityMember;
    std::string EnvelopeJSON::*envelopeMember;
    std::string value, error;
  } cases[] = {
      {"private key not base64", &LocalIdentityRecord::encryptionPrivateKeyB64, nullptr, "@@@@",
       "illegal base64 data at input byte 0"},
      {"private key short", &LocalIdentityRecord::encryptionPrivateKeyB64, nullptr,
       testing::ToB64("short"), "crypto/ecdh: invalid private key size"},
      {"private key empty", &LocalIdentityRecord::encryptionPrivateKeyB64, nullptr, "",
       "crypto/ecdh: invalid private key size"},
      {"ephemeral key short", nullptr, &EnvelopeJSON::from_ephemeral_public_key,
       testing::ToB64(std::string(31, 'e')), "crypto/ecdh: invalid public key"},
      {"ephemeral key not base64", nullptr, &EnvelopeJSON::from_ephemeral_public_key, "abc",
       "illegal base64 data at input byte 0"},
      {"ephemeral key of low order", nullptr, &EnvelopeJSON::from_ephemeral_public_key,
       testing::ToB64(std::string(32, '\0')),
       "crypto/ecdh: bad X25519 remote ECDH input: low order point"},
      {"nonce short", nullptr, &EnvelopeJSON::nonce_b64, testing::ToB64("nonce"),
       "chacha20poly1305: bad nonce length"},
      {"ciphertext truncated", nullptr, &EnvelopeJSON::ciphertext_b64,
       good.ciphertext_b64.substr(0, 20), "chacha20poly1305: message authentication failed"},
      {"ciphertext not base64", nullptr, &EnvelopeJSON::ciphertext_b64, "N5os!",
       "illegal base64 data at input byte 4"},
      {"aad not base64", nullptr, &EnvelopeJSON::aad_b64, "eyJ=x",
       "illegal base64 data at input byte 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from untouched copies, so exactly one field differs from a good opening.
    LocalIdentityRecord identity = recipient;
    EnvelopeJSON envelope = good;
    if (c.identityMember != nullptr) identity.*c.identityMember = c.value;
    if (c.envelopeMember != nullptr) envelope.*c.envelopeMember = c.value;
    // An empty private key decodes to zero bytes and reports a size error. A 32-byte all-zero
    // ephemeral key is refused as a low-order point before any decryption.
    auto opened = DecryptEnvelope(identity, envelope);
    ASSERT_FALSE(opened.Ok());
    EXPECT_EQ(opened.Err().Message(), c.error);
  }

  // Recipient keys that cannot be sealed to, and a sender without a usable key.
  const SecretBytes wrapping = secret(std::string(32, 'w'));
  // An empty text, invalid base64 and 33 decoded bytes are all refused as recipient keys; only the
  // empty text's message is pinned below.
  for (const std::string& bad :
       std::vector<std::string>{"", "abc", testing::ToB64(std::string(33, 'r'))}) {
    SCOPED_TRACE(bad);
    auto sealed = EncryptForDevice(bad, wrapping, {}, alice);
    ASSERT_FALSE(sealed.Ok());
  }
  EXPECT_EQ(EncryptForDevice("", wrapping, {}, alice).Err().Message(),
            "crypto/ecdh: invalid public key");
  // A signing seed that decodes to only 5 bytes makes sealing fail, because every envelope is
  // signed.
  LocalIdentityRecord noKey = alice;
  noKey.signingPrivateKeyB64 = testing::ToB64("short");
  auto unsigned_ = EncryptForDevice(recipient.encryptionPublicKeyB64, wrapping, {}, noKey);
  ASSERT_FALSE(unsigned_.Ok());
  EXPECT_EQ(unsigned_.Err().Message(), "invalid Ed25519 private key seed");
  EXPECT_FALSE(VerifyEnvelope("not a key", good));
  // A default-constructed envelope never verifies.
  EXPECT_FALSE(VerifyEnvelope(senderKey, EnvelopeJSON{}));
}

// Cutting the file of an envelope anywhere, or changing any one character, gives an envelope
// that either fails to read, fails to open, or opens to the right secret.
TEST_F(EnvelopeVectors, MangledEnvelopeFiles) {
  // The first stored envelope as compact JSON text, the base for every mutation.
  const std::string file = v["envelopes"][0]["envelope"].dump();
  const std::string want = FromB64(text(v["envelopes"][0]["expected_secret_b64"]));
  std::vector<std::string> mangled;
  // For each index i there are two inputs: the first i bytes, and a copy with the lowest bit of
  // byte i flipped. A file of n bytes therefore gives 2n inputs.
  for (std::size_t i = 0; i < file.size(); ++i) {
    mangled.push_back(file.substr(0, i));
    std::string flipped = file;
    flipped[i] = static_cast<char>(flipped[i] ^ 0x01);
    mangled.push_back(flipped);
  }
  for (const std::string& input : mangled) {
    auto envelope = domain::ParseRecord<EnvelopeJSON>(input);
    // Inputs that no longer parse are allowed; only those that parse are opened.
    if (!envelope.Ok()) continue;
    auto opened = DecryptEnvelope(recipient, *envelope);
    // Opening may fail, but a success must never give anything other than the recorded secret.
    if (opened.Ok()) {
      EXPECT_EQ(str(*opened), want) << input;
    }
  }
}

}  // namespace
}  // namespace quillsafe::security
