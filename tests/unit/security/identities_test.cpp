/*
 * Tests device identities and the key records built on them: making an identity, building and
 * self-signing its public device record, verifying device records through their checks, rotating
 * environment keys and issuing access grants. Several tests rebuild records from vectors in
 * records.json, envelope.json and value.json and compare the written file text byte for byte. For
 * that, Draws replays the exact random bytes a vector used and stoppedAt freezes the clock; both
 * hold scoped overrides, so they must stay alive until the call under test returns. Failures are
 * checked by their full error messages.
 */
#include "security/identities.h"

#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "domain/records.h"
#include "security/internal/aead.h"
#include "security/primitives.h"
#include "security/sealing.h"
#include "security/signing.h"
#include "unit/security/sealing_vectors.h"

namespace quillsafe::security {
namespace {

using domain::DeviceRecord;
using domain::LocalIdentityRecord;
using testing::FromB64;
using testing::Identity;
using testing::LoadVectors;
using testing::RecordOf;

// Reads a string member of a vector; nlohmann throws if the member is not a string, which fails
// the test.
std::string text(const nlohmann::json& value) {
  return value.get<std::string>();
}
// Wraps raw bytes for calls that take the wrapping key as SecretBytes.
SecretBytes secret(std::string_view bytes) {
  return SecretBytes(bytes);
}

// Replays fixed random draws in order; a draw of another size, or one too many, fails.
class Draws {
 public:
  // left_ is declared before source_, so the queue is built before the source that reads it is
  // installed; the lambda keeps this, so a Draws must stay where it was made.
  explicit Draws(std::vector<std::string> draws)
      : left_(draws.begin(), draws.end()),
        source_([this](std::uint8_t* out, std::size_t count) -> Error {
          // A request of another size, or one after the queue is empty, returns an error, so a
          // change in the order or size of random draws shows as a failed call.
          if (left_.empty() || left_.front().size() != count) {
            return Errorf("unexpected draw of {} bytes", count);
          }
          std::copy(left_.front().begin(), left_.front().end(), out);
          // Each draw is used once; Done lets a test check that every queued draw was taken.
          left_.pop_front();
          return {};
        }) {}
  bool Done() const { return left_.empty(); }

 private:
  std::deque<std::string> left_;
  ScopedRandomSource source_;
};

// A clock stopped at an RFC 3339 UTC time such as 2026-03-03T10:16:00.25Z.
std::unique_ptr<ScopedClock> stoppedAt(std::string_view t) {
  using namespace std::chrono;
  // num reads a fixed-width number at a position of the text: year at 0, month at 5, day at 8,
  // hour at 11, minute at 14, second at 17.
  auto num = [&](std::size_t pos, std::size_t len) {
    return std::stoi(std::string(t.substr(pos, len)));
  };
  sys_days day = year(num(0, 4)) / month(num(5, 2)) / num(8, 2);
  nanoseconds frac{0};
  // A fraction follows a dot at position 19 and runs up to the final Z; .25 is padded to 250000000
  // nanoseconds, a quarter second. Without a fraction the time is whole seconds.
  if (t.size() > 20 && t[19] == '.') {
    std::string digits(t.substr(20, t.size() - 21));
    digits.resize(9, '0');
    frac = nanoseconds(std::stoll(digits));
  }
  const system_clock::time_point at =
      day + hours(num(11, 2)) + minutes(num(14, 2)) + seconds(num(17, 2)) + frac;
  // The clock returns the same captured time on every call; the unique_ptr keeps the override
  // alive for the caller's scope.
  return std::make_unique<ScopedClock>([at] { return at; });
}

TEST(DeviceRecords, VectorsVerifyAndAreRebuilt) {
  const auto records = LoadVectors("records.json");
  const auto envelopes = LoadVectors("envelope.json");
  struct Case {
    nlohmann::json vector;
    LocalIdentityRecord signer;
  };
  // The recipient's device from envelope.json plus each DeviceRecord in records.json; the count of
  // 3 checks that no vector was lost.
  std::vector<Case> cases = {
      {envelopes["recipient"]["device_record"],
       RecordOf<LocalIdentityRecord>(envelopes["recipient"]["identity"]["record"])}};
  for (const auto& r : records["records"]) {
    if (text(r["kind"]) == "DeviceRecord") cases.push_back({r, Identity(text(r["signer"]))});
  }
  ASSERT_EQ(cases.size(), 3u);
  for (const Case& c : cases) {
    SCOPED_TRACE(text(c.vector["name"]));
    auto stored = domain::ParseRecord<DeviceRecord>(text(c.vector["file_text"]));
    ASSERT_TRUE(stored.Ok());
    // VerifyDeviceRecord returns an Error that is false on success.
    EXPECT_FALSE(VerifyDeviceRecord(*stored));

    // Rebuilding from the signer's identity gives an unsigned record whose id is derived from the
    // signing public key; signing it must reproduce the stored file text exactly, which holds
    // because Ed25519 signatures are deterministic.
    auto rebuilt = PublicDeviceRecord(c.signer);
    ASSERT_TRUE(rebuilt.Ok()) << rebuilt.Err().Message();
    EXPECT_TRUE(rebuilt->clientSig.empty());
    EXPECT_EQ(rebuilt->id, c.signer.deviceId);
    EXPECT_EQ(rebuilt->id, DeviceIDFor(FromB64(c.signer.signingPublicKeyB64)));
    ASSERT_FALSE(SignDeviceRecord(*rebuilt, c.signer));
    EXPECT_EQ(domain::WriteRecord(*rebuilt), text(c.vector["file_text"]));
  }
}

TEST(DeviceRecords, ChecksInOrder) {
  const auto records = LoadVectors("records.json");
  const auto good = RecordOf<DeviceRecord>(records["records"][0]["record"]);
  const std::string id = good.id;
  struct Case {
    std::string name;
    void (*edit)(DeviceRecord&);
    std::string error;
  } cases[] = {
      {"schema", [](DeviceRecord& d) { d.schema = "quillsafe.device.v2"; },
       "device " + id + " has an invalid schema"},
      {"status, before any key check",
       [](DeviceRecord& d) {
         d.status = "revoked";
         d.signingKey.publicKey = "***";
       },
       "device " + id + " is not active"},
      {"status empty", [](DeviceRecord& d) { d.status.clear(); },
       "device " + id + " is not active"},
      {"signing key not base64", [](DeviceRecord& d) { d.signingKey.publicKey = "xe0U!"; },
       "illegal base64 data at input byte 4"},
      {"signing key byte changed", [](DeviceRecord& d) { d.signingKey.publicKey[0] = 'y'; },
       "device " + id + " is not bound to its signing key"},
      {"signing key of another device",
       [](DeviceRecord& d) {
         d.signingKey.publicKey = "ssBThfrFeumRzPwNLxvTY9dCFp/21uBch/SxptgxRbA=";
       },
       "device " + id + " is not bound to its signing key"},
      {"signed by another device",
       [](DeviceRecord& d) { d.deviceId = "dev_0a132adbc11daa28c89eb8b633b66277"; },
       "device " + id + " is missing a valid self-signature"},
      {"no signature", [](DeviceRecord& d) { d.clientSig.clear(); },
       "device " + id + " is missing a valid self-signature"},
      {"signing fingerprint", [](DeviceRecord& d) { d.signingKey.fingerprint[0] = '0'; },
       "device " + id + " signing fingerprint does not match"},
      {"encryption key not base64", [](DeviceRecord& d) { d.encryptionKey.publicKey = "%"; },
       "illegal base64 data at input byte 0"},
      {"encryption key changed",
       [](DeviceRecord& d) {
         d.encryptionKey.publicKey = "jmtpXjS9z3jZuxWeR0dyjjltpfjlD42u/KFQwtgOclE=";
       },
       "device " + id + " encryption fingerprint does not match"},
      {"name edited", [](DeviceRecord& d) { d.name = "Mallory's laptop"; },
       "device " + id + " self-signature could not be verified"},
      {"signature not base64", [](DeviceRecord& d) { d.clientSig = "!!"; },
       "device " + id + " self-signature could not be verified"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceRecord record = good;
    c.edit(record);
    Error err = VerifyDeviceRecord(record);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.error);
  }
  // An empty record fails on schema, and its empty id leaves two spaces in the message.
  EXPECT_EQ(VerifyDeviceRecord(DeviceRecord{}).Message(), "device  has an invalid schema");

  // The alg members are not checked on their own, but the signature covers them.
  DeviceRecord renamedAlg = good;
  renamedAlg.signingKey.alg = "other";
  EXPECT_EQ(VerifyDeviceRecord(renamedAlg).Message(),
            "device " + id + " self-signature could not be verified");

  // Further broken forms come as file texts in the vectors, each with its expected message.
  for (const auto& variant : records["variants"]) {
    if (text(variant["kind"]) != "DeviceRecord") continue;
    SCOPED_TRACE(text(variant["name"]));
    auto record = domain::ParseRecord<DeviceRecord>(text(variant["file_text"]));
    ASSERT_TRUE(record.Ok());
    EXPECT_EQ(VerifyDeviceRecord(*record).Message(), text(variant["error"]));
  }
}

TEST(DeviceIdentities, NewIdentity) {
  auto made = NewDeviceIdentity("proj-1", "Ada's laptop", "linux-amd64");
  ASSERT_TRUE(made.Ok()) << made.Err().Message();
  const LocalIdentityRecord& id = made->identity;
  EXPECT_EQ(id.schema, "quillsafe.local-identity.go.v1");
  EXPECT_EQ(id.projectId, "proj-1");
  EXPECT_EQ(id.name, "Ada's laptop");
  EXPECT_EQ(id.platform, "linux-amd64");
  EXPECT_FALSE(id.createdAt.empty());
  EXPECT_EQ(FromB64(id.signingPrivateKeyB64).size(), 32u);  // the seed, not the expanded key
  EXPECT_EQ(FromB64(id.encryptionPrivateKeyB64).size(), 32u);
  EXPECT_EQ(id.deviceId, DeviceIDFor(FromB64(id.signingPublicKeyB64)));
  // 36 characters, the shape of the dev_ ids in the vectors: a four-character prefix and 32 more.
  EXPECT_EQ(id.deviceId.size(), 4u + 32u);
  // The stored encryption public key must be the one derived from the private key.
  auto derived = internal::x25519PublicKey(FromB64(id.encryptionPrivateKeyB64));
  ASSERT_TRUE(derived.Ok());
  EXPECT_EQ(testing::ToB64(*derived), id.encryptionPublicKeyB64);

  const DeviceRecord& device = made->device;
  EXPECT_FALSE(VerifyDeviceRecord(device));
  EXPECT_EQ(device.id, id.deviceId);
  EXPECT_EQ(device.createdAt, id.createdAt);
  EXPECT_EQ(device.signingKey.alg, "Ed25519");
  EXPECT_EQ(device.encryptionKey.alg, "X25519");
  EXPECT_TRUE(VerifyCanonical(device, id.signingPublicKeyB64, device.clientSig));

  // A second identity gets a different device id, and an empty name and platform still give a
  // record that verifies.
  auto other = NewDeviceIdentity("proj-1", "", "");
  ASSERT_TRUE(other.Ok());
  EXPECT_NE(other->identity.deviceId, id.deviceId);
  EXPECT_FALSE(VerifyDeviceRecord(other->device));
}

TEST(DeviceIdentities, RandomSourceFailure) {
  // Every draw fails; the source's error reaches the caller unchanged and no identity is returned.
  ScopedRandomSource broken([](std::uint8_t*, std::size_t) { return Errorf("entropy gone"); });
  auto made = NewDeviceIdentity("p", "n", "linux-amd64");
  ASSERT_FALSE(made.Ok());
  EXPECT_EQ(made.Err().Message(), "entropy gone");
}

TEST(DeviceIdentities, BadIdentityTexts) {
  LocalIdentityRecord alice = Identity("alice");
  alice.encryptionPublicKeyB64 = "not base64";
  EXPECT_FALSE(PublicDeviceRecord(alice).Ok());
  alice = Identity("alice");
  alice.signingPublicKeyB64 = "@";
  EXPECT_FALSE(PublicDeviceRecord(alice).Ok());
  alice = Identity("alice");
  DeviceRecord record = *PublicDeviceRecord(alice);
  // A seed of the wrong length is rejected, and the record is left unsigned.
  alice.signingPrivateKeyB64 = "AAAA";
  Error err = SignDeviceRecord(record, alice);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "invalid Ed25519 private key seed");
  EXPECT_TRUE(record.clientSig.empty());
}

class KeyVectors : public ::testing::Test {
 protected:
  // Members are initialised in declaration order, so value and envelopes are loaded before the
  // records read from them.
  nlohmann::json value = LoadVectors("value.json");
  nlohmann::json envelopes = LoadVectors("envelope.json");
  LocalIdentityRecord alice = Identity("alice");
  LocalIdentityRecord recipient =
      RecordOf<LocalIdentityRecord>(envelopes["recipient"]["identity"]["record"]);
  DeviceRecord recipientDevice =
      RecordOf<DeviceRecord>(envelopes["recipient"]["device_record"]["record"]);
  domain::EnvironmentKeyRecord keyRecord =
      RecordOf<domain::EnvironmentKeyRecord>(value["key_record"]["record"]);
};

// With the draws of the vectors, rotation rebuilds the environment key record byte for byte
// and a grant rebuilds the access grant file.
TEST_F(KeyVectors, RebuildKeyRecordAndGrant) {
  const std::string environmentKey = FromB64(text(value["environment_key_b64"]));
  const std::string wrappingKey = FromB64(text(value["wrapping_key_b64"]));
  {
    // Rotation draws, in this order, the environment key, the wrapping key and the nonce for the
    // encrypted key; the clock is stopped at the vector's creation time so the timestamps match.
    Draws draws({environmentKey, wrappingKey, FromB64(text(value["key_record"]["nonce_b64"]))});
    auto clock = stoppedAt(keyRecord.createdAt);
    domain::EnvironmentKeyRecord previous = keyRecord;
    // Rotation gives the previous version plus one, so setting 1 makes the rebuilt record version
    // 2, which the vector's file text must hold.
    previous.version = 1;
    auto rotated = RotateEnvironmentKey(keyRecord.projectId, "staging", alice, previous);
    ASSERT_TRUE(rotated.Ok()) << rotated.Err().Message();
    EXPECT_TRUE(draws.Done());
    EXPECT_EQ(rotated->environmentKey.view(), environmentKey);
    EXPECT_EQ(rotated->wrappingKey.view(), wrappingKey);
    EXPECT_EQ(domain::WriteRecord(rotated->record), text(value["key_record"]["file_text"]));
  }
  {
    const auto& env = envelopes["envelopes"][0];
    const auto& grantVector = envelopes["grant"];
    const auto want = RecordOf<domain::AccessGrantRecord>(grantVector["record"]);
    std::string id = want.envelope.id;
    // The envelope id's hex digits without dashes are the bytes drawn for it, after the ephemeral
    // private key and the nonce.
    std::erase(id, '-');
    Draws draws({FromB64(text(env["ephemeral_private_key_b64"])), FromB64(text(env["nonce_b64"])),
                 testing::FromHex(id)});
    auto clock = stoppedAt(want.grantedAt);
    auto grant = NewAccessGrant(keyRecord.projectId, "staging", secret(wrappingKey), alice,
                                recipientDevice, keyRecord);
    ASSERT_TRUE(grant.Ok()) << grant.Err().Message();
    EXPECT_TRUE(draws.Done());
    EXPECT_EQ(domain::WriteRecord(*grant), text(grantVector["file_text"]));
    EXPECT_TRUE(
        VerifyCanonical(*grant, text(grantVector["verify_with_public_key"]), grant->clientSig));
  }
}

TEST_F(KeyVectors, RotationVersions) {
  // Positive versions go up by one; zero and negative versions restart at 1.
  for (auto [current, next] :
       std::vector<std::pair<std::int64_t, std::int64_t>>{{7, 8}, {1, 2}, {0, 1}, {-3, 1}}) {
    SCOPED_TRACE(current);
    domain::EnvironmentKeyRecord record = keyRecord;
    record.version = current;
    auto rotated = RotateEnvironmentKey("p", "e", alice, record);
    ASSERT_TRUE(rotated.Ok());
    EXPECT_EQ(rotated->record.version, next);
    // A fresh key gives a new fingerprint, equal timestamps, and the signer's device as creator.
    EXPECT_NE(rotated->record.fingerprint, keyRecord.fingerprint);
    EXPECT_EQ(rotated->record.createdAt, rotated->record.updatedAt);
    EXPECT_EQ(rotated->record.createdByDeviceId, alice.deviceId);
  }
}

// The read path: own grant, envelope, wrapping key, key record, environment key, fingerprint.
TEST_F(KeyVectors, NewEnvironmentKeyReadsBack) {
  auto aliceDevice = PublicDeviceRecord(alice);
  ASSERT_TRUE(aliceDevice.Ok());
  ASSERT_FALSE(SignDeviceRecord(*aliceDevice, alice));
  // A new key starts at version 1, with a grant from the signer's own device to itself.
  auto made = NewEnvironmentKey("proj", "production", alice, *aliceDevice);
  ASSERT_TRUE(made.Ok()) << made.Err().Message();
  const auto& record = made->record;
  EXPECT_EQ(record.schema, "quillsafe.environment-key.v1");
  EXPECT_EQ(record.version, 1);
  EXPECT_EQ(record.fingerprint, Fingerprint(made->environmentKey.view()));
  EXPECT_EQ(record.createdAt, record.updatedAt);

  const auto& grant = made->grant;
  EXPECT_EQ(grant.schema, "quillsafe.access-grant.v1");
  EXPECT_EQ(grant.granteeDeviceId, alice.deviceId);
  EXPECT_EQ(grant.grantedByDeviceId, alice.deviceId);
  EXPECT_EQ(grant.deviceId, alice.deviceId);
  EXPECT_EQ(grant.envKeyVersion, 1);
  EXPECT_EQ(grant.envKeyFingerprint, record.fingerprint);
  EXPECT_EQ(grant.envelope.meta,
            (std::map<std::string, std::string>{{"project_id", "proj"},
                                                {"environment", "production"},
                                                {"key_fingerprint", record.fingerprint}}));
  EXPECT_TRUE(VerifyCanonical(grant, alice.signingPublicKeyB64, grant.clientSig));
  EXPECT_TRUE(VerifyEnvelope(alice.signingPublicKeyB64, grant.envelope));

  // The envelope yields the wrapping key, which opens the encrypted environment key held in the
  // record.
  auto wrapping = DecryptEnvelope(alice, grant.envelope);
  ASSERT_TRUE(wrapping.Ok());
  auto key = DecryptXChaCha(*wrapping, record.encryptedKey.alg, record.encryptedKey.nonceB64,
                            record.encryptedKey.ciphertextB64);
  ASSERT_TRUE(key.Ok());
  EXPECT_EQ(*key, made->environmentKey);

  // A further grant to another device opens only for that device.
  auto toRecipient =
      NewAccessGrant("proj", "production", *wrapping, alice, recipientDevice, record);
  ASSERT_TRUE(toRecipient.Ok());
  EXPECT_EQ(toRecipient->granteeDeviceId, recipientDevice.id);
  auto opened = DecryptEnvelope(recipient, toRecipient->envelope);
  ASSERT_TRUE(opened.Ok());
  EXPECT_EQ(*opened, *wrapping);
  EXPECT_FALSE(DecryptEnvelope(alice, toRecipient->envelope).Ok());
  EXPECT_FALSE(DecryptEnvelope(recipient, grant.envelope).Ok());
}

TEST_F(KeyVectors, GrantToAnUnusableDevice) {
  DeviceRecord broken = recipientDevice;
  // A five-byte encryption key is refused by the key-exchange layer, whose message passes through
  // unchanged.
  broken.encryptionKey.publicKey = testing::ToB64("short");
  auto grant = NewAccessGrant("p", "e", secret(std::string(32, 'w')), alice, broken, keyRecord);
  ASSERT_FALSE(grant.Ok());
  EXPECT_EQ(grant.Err().Message(), "crypto/ecdh: invalid public key");
}

}  // namespace
}  // namespace quillsafe::security
