// Access grants: the whole verification order, the device's own key through its grant, and the
// metadata checks of committed grant and device files.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.h"
#include "domain/records.h"
#include "layout/files.h"
#include "layout/tree.h"
#include "security/identities.h"
#include "security/primitives.h"
#include "security/signing.h"
#include "store/repository.h"
#include "unit/store/fixture.h"

namespace quillsafe::store {
namespace {

using testfixture::Files;
using testfixture::kProjectId;
using testfixture::ScratchProject;

// The environment that every test here grants and reads. It must be one of the manifest's
// environments (the fixture defaults to local and production) so that Policy() gives it an entry.
constexpr char kEnv[] = "production";

// The owner holds the key of production; the policy (version 2) makes one device a reader and
// another a grantor; a third device has no role.
class GrantsTest : public ::testing::Test {
 protected:
  // Members are built in declaration order: project_ first, then the four devices, then
  // ownerRepo_, which needs owner_ already saved and registered by Owner(). NewDevice writes each
  // device's public record, so granters and grantees can be looked up in the checkout.
  GrantsTest()
      : owner_(project_.Owner()),
        reader_(project_.NewDevice("reader")),
        grantor_(project_.NewDevice("grantor")),
        stranger_(project_.NewDevice("stranger")),
        ownerRepo_(repoFor(owner_.identity)) {
    // Version 2 replaces the version 1 policy that Owner() signed. The owner stays sole owner, and
    // only production gets a reader and a grantor.
    domain::Policy policy = project_.Policy({owner_.identity.deviceId}, 2);
    (*policy.environments)[kEnv].readers = std::vector<std::string>{reader_.identity.deviceId};
    (*policy.environments)[kEnv].grantors = std::vector<std::string>{grantor_.identity.deviceId};
    // WritePolicy takes its own copy, so policy_ keeps the fields set here without the owner's
    // signature. Later tests edit it and sign it again under a higher version.
    project_.WritePolicy(policy, owner_.identity);
    policy_ = policy;
    // Production's key is created by the owner before any test runs, because grant() loads the
    // wrapping key through this repository.
    Error err = ownerRepo_.createEnvironmentKey(kEnv, owner_.device);
    EXPECT_FALSE(err) << err.Message();
  }

  // Devices other than the owner trust the owner's policies and are not in the identity store.
  Repository repoFor(domain::LocalIdentityRecord identity) const {
    // The identity is taken by value, so adding the owner as trusted signer does not touch the
    // caller's record. These repositories get no identity store and an empty path, so their key
    // can only come from a grant file.
    if (identity.deviceId != owner_.identity.deviceId) {
      identity.trustedPolicySigners = {owner_.identity.deviceId};
      return Repository(project_.Root(), layout::manifestPath(project_.Root()), project_.Manifest(),
                        identity, std::nullopt, "");
    }
    // Only the owner's repository opens the keystore where SaveIdentity put its identity, which
    // gives it direct access to production's key.
    return Repository(project_.Root(), layout::manifestPath(project_.Root()), project_.Manifest(),
                      identity, project_.Store(), project_.Store().Path(kProjectId));
  }

  // If the read fails, a test failure is recorded and an empty record is returned, so callers keep
  // running instead of crashing.
  domain::EnvironmentKeyRecord keyRecord() const {
    Result<domain::EnvironmentKeyRecord> key = ownerRepo_.readEnvironmentKey(kEnv);
    EXPECT_TRUE(key.Ok()) << key.Err().Message();
    return key ? *key : domain::EnvironmentKeyRecord{};
  }

  // grant seals the owner's wrapping key to grantee, signed by granter.
  domain::AccessGrantRecord grant(const security::NewIdentity& granter,
                                  const security::NewIdentity& grantee) {
    // The wrapping key always comes from the owner's repository, whoever signs. A grant signed by
    // a device without a role therefore still carries a working key, and only the role check can
    // refuse it.
    Result<security::SecretBytes> dek = ownerRepo_.loadEnvironmentDEK(kEnv);
    EXPECT_TRUE(dek.Ok()) << dek.Err().Message();
    if (!dek) return {};
    // keyRecord() ties the grant to the key version current at this moment, so rotating the key
    // later leaves the grant pointing at an older key.
    Result<domain::AccessGrantRecord> made = security::NewAccessGrant(
        kProjectId, kEnv, *dek, granter.identity, grantee.device, keyRecord());
    EXPECT_TRUE(made.Ok()) << made.Err().Message();
    return made ? *made : domain::AccessGrantRecord{};
  }

  // writeGrantAs writes a grant record as the grant file of deviceId, whatever it holds.
  void writeGrantAs(const domain::AccessGrantRecord& record, const std::string& deviceId) const {
    // The file name comes from deviceId and not from record.granteeDeviceId. This lets a test put
    // one device's grant under another device's name.
    Error err = layout::writeRecordAtomic(layout::accessGrantPath(project_.Root(), kEnv, deviceId),
                                          record, layout::kPublicFileMode);
    ASSERT_FALSE(err) << err.Message();
  }

  // Used after an edit to make the outer signature valid again. The signer's id goes into deviceId
  // and clientSig is cleared before SignCanonical, the same steps WritePolicy takes for a policy.
  void resign(domain::AccessGrantRecord& record, const security::NewIdentity& signer) const {
    record.deviceId = signer.identity.deviceId;
    record.clientSig.clear();
    Result<std::string> sig = security::SignCanonical(record, signer.identity);
    ASSERT_TRUE(sig.Ok());
    record.clientSig = *sig;
  }

  // Signed by the owner and kept in policy_, so a further change can start from the latest written
  // policy.
  void writePolicyVersion(domain::Policy policy, std::int64_t version) {
    policy.version = version;
    project_.WritePolicy(policy, owner_.identity);
    policy_ = policy;
  }

  ScratchProject project_;
  security::NewIdentity owner_, reader_, grantor_, stranger_;
  Repository ownerRepo_;
  domain::Policy policy_;
};

// The reader's repository has no identity store, so a successful load proves the key came through
// the grant that the owner sealed to the reader.
TEST_F(GrantsTest, GrantedDeviceOpensTheKey) {
  writeGrantAs(grant(owner_, reader_), reader_.identity.deviceId);
  Repository readerRepo = repoFor(reader_.identity);
  Result<LoadedEnvironmentKey> loaded = readerRepo.loadEnvironmentKey(kEnv);
  ASSERT_TRUE(loaded.Ok()) << loaded.Err().Message();
  // Comparing fingerprints shows the reader opened the same key the owner created, without
  // exposing the key bytes.
  EXPECT_EQ(security::Fingerprint(loaded->key.view()), keyRecord().fingerprint);

  // A grantor's own grant yields the wrapping key it seals to the next device.
  writeGrantAs(grant(owner_, grantor_), grantor_.identity.deviceId);
  // The grantor also has no identity store. Its wrapping key matching the owner's shows the grant
  // hands over exactly the key a grantor would seal to another device.
  Result<security::SecretBytes> mine = repoFor(grantor_.identity).loadEnvironmentDEK(kEnv);
  Result<security::SecretBytes> owners = ownerRepo_.loadEnvironmentDEK(kEnv);
  ASSERT_TRUE(mine.Ok()) << mine.Err().Message();
  ASSERT_TRUE(owners.Ok());
  EXPECT_TRUE(*mine == *owners);

  // Without a grant file, the file system's not-found error.
  EXPECT_TRUE(repoFor(stranger_.identity).loadEnvironmentKey(kEnv).Err().Is(ErrorKind::NotFound));
}

// The key file is restored before each case, and each case writes the reader's grant again, so no
// fault carries into the next case. The Files snapshot proves that a refused read writes nothing.
TEST_F(GrantsTest, VerificationRefusesEachFaultInOrder) {
  const std::string reader = reader_.identity.deviceId;
  const std::string stranger = stranger_.identity.deviceId;
  // Messages from the checks on binding and key version name the grant by environment and grantee.
  // Signature and role messages use other wordings.
  const std::string prefix = std::string("access grant for ") + kEnv + "/" + reader;
  const domain::AccessGrantRecord good = grant(owner_, reader_);
  const std::string keyPath = layout::environmentKeyPath(project_.Root(), kEnv);
  // The key file's raw text is saved once, so the loop can undo the rotation and the version edit
  // that some cases make.
  const Result<std::string> keyText = ReadFile(keyPath);
  ASSERT_TRUE(keyText.Ok());

  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string deviceId;  // whose grant is read
    std::string message;
  };
  // Two cases each carry two faults and expect only the first to be reported: a stale key is
  // reported before an unauthorized signer, and so is a bad signature.
  const Case cases[] = {
      {"schema",
       [&] {
         domain::AccessGrantRecord g = good;
         g.schema = "quillsafe.access-grant.v0";
         writeGrantAs(g, reader);
       },
       reader, prefix + " has invalid schema"},
      {"other project",
       [&] {
         domain::AccessGrantRecord g = good;
         g.projectId = "another-project";
         writeGrantAs(g, reader);
       },
       reader, prefix + " is not bound to this project"},
      {"other environment",
       [&] {
         domain::AccessGrantRecord g = good;
         // A grant for the wrong environment gets the same message as one for the wrong project.
         g.environment = "local";
         writeGrantAs(g, reader);
       },
       reader, prefix + " is not bound to this project"},
      {"copied to another device's name", [&] { writeGrantAs(grant(owner_, stranger_), reader); },
       reader, prefix + " is not bound to this project"},
      {"older key",
       [&] {
         // The grant is written before rotation, so it names the key version that rotation then
         // replaces.
         writeGrantAs(good, reader);
         Result<security::RotatedEnvironmentKey> next =
             security::RotateEnvironmentKey(kProjectId, kEnv, owner_.identity, keyRecord());
         ASSERT_TRUE(next.Ok());
         ASSERT_FALSE(layout::writeRecordAtomic(keyPath, next->record, layout::kPublicFileMode));
       },
       reader, prefix + " does not match current environment key"},
      {"older key comes before an unauthorized signer",
       [&] {
         // Only the version number is raised, with the same key material. The stranger-signed
         // grant is still reported as stale, which puts the key-version check ahead of the role
         // check.
         writeGrantAs(grant(stranger_, reader_), reader);
         domain::EnvironmentKeyRecord key = keyRecord();
         key.version = 2;
         ASSERT_FALSE(layout::writeRecordAtomic(keyPath, key, layout::kPublicFileMode));
       },
       reader, prefix + " does not match current environment key"},
      {"granter without device file",
       [&] {
         // The granter's device record is removed after signing, so looking up the signer fails.
         // The raw file-system message is passed through unchanged.
         writeGrantAs(grant(grantor_, reader_), reader);
         std::filesystem::remove(layout::devicePath(project_.Root(), grantor_.identity.deviceId));
       },
       reader,
       "open " + layout::devicePath(project_.Root(), grantor_.identity.deviceId) +
           ": no such file or directory"},
      {"edited after signing",
       [&] {
         domain::AccessGrantRecord g = good;
         // Changing any signed field, here grantedAt, breaks the grant's own signature.
         g.grantedAt = "2020-01-01T00:00:00Z";
         writeGrantAs(g, reader);
       },
       reader, "access grant signature could not be verified"},
      {"bad signature comes before an unauthorized signer",
       [&] {
         domain::AccessGrantRecord g = grant(stranger_, reader_);
         g.grantedAt = "2020-01-01T00:00:00Z";
         writeGrantAs(g, reader);
       },
       reader, "access grant signature could not be verified"},
      {"envelope edited, grant signed again",
       [&] {
         domain::AccessGrantRecord g = good;
         // The outer record is signed again by the owner, so its signature is valid. The envelope
         // carries its own signature, which still fails because created_at changed.
         g.envelope.created_at = "2020-01-01T00:00:00Z";
         resign(g, owner_);
         writeGrantAs(g, reader);
       },
       reader, "access grant envelope signature could not be verified"},
      {"signed by a device without a role",
       [&] { writeGrantAs(grant(stranger_, reader_), reader); }, reader,
       std::string("access grant for ") + kEnv + " was signed by unauthorized device " + stranger},
      {"signed by a reader", [&] { writeGrantAs(grant(reader_, reader_), reader); }, reader,
       std::string("access grant for ") + kEnv + " was signed by unauthorized device " + reader},
      {"grantee without read right", [&] { writeGrantAs(grant(owner_, stranger_), stranger); },
       stranger, "access grant target " + stranger + " does not have read access to " + kEnv},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts back the original key file so an earlier case's rotation does not change this one's
    // result.
    ASSERT_FALSE(layout::writeFileAtomic(keyPath, *keyText, layout::kPublicFileMode));
    c.arrange();
    // The snapshot is taken after arrange, so only what the read itself might write is compared.
    const auto before = Files(project_.Root());
    // Reads through the owner's repository, which checks the grant of any device named, including
    // a stranger's.
    Result<domain::AccessGrantRecord> read = ownerRepo_.readAccessGrant(kEnv, c.deviceId);
    ASSERT_FALSE(read.Ok());
    EXPECT_EQ(read.Err().Message(), c.message);
    EXPECT_EQ(Files(project_.Root()), before);  // a refused grant writes nothing
  }
}

TEST_F(GrantsTest, RevokedGrantorsGrantsNoLongerVerify) {
  writeGrantAs(grant(grantor_, reader_), reader_.identity.deviceId);
  ASSERT_TRUE(ownerRepo_.readAccessGrant(kEnv, reader_.identity.deviceId).Ok());
  domain::Policy policy = policy_;
  // The revocation entry is keyed by the grantor's id. Version 3 supersedes 2, and the grantor
  // stays listed among grantors.
  policy.revoked[grantor_.identity.deviceId] = {grantor_.identity.deviceId, "2026-03-02T00:00:00Z",
                                                owner_.identity.deviceId};
  writePolicyVersion(policy, 3);
  // The grant's signature is still intact, but a revoked granter no longer counts as authorized.
  EXPECT_EQ(ownerRepo_.readAccessGrant(kEnv, reader_.identity.deviceId).Err().Message(),
            std::string("access grant for ") + kEnv + " was signed by unauthorized device " +
                grantor_.identity.deviceId);
  // The reader's own load runs the same check, so the reader loses the key as soon as the new
  // policy is in place.
  EXPECT_EQ(repoFor(reader_.identity).loadEnvironmentKey(kEnv).Err().Message(),
            std::string("access grant for ") + kEnv + " was signed by unauthorized device " +
                grantor_.identity.deviceId);
}

TEST_F(GrantsTest, MetadataCheckOfGrantFiles) {
  const std::string reader = reader_.identity.deviceId;
  const domain::AccessGrantRecord good = grant(owner_, reader_);
  // A path relative to the checkout root is accepted here; a full path is used further down.
  const std::string relative = layout::accessGrantRelativePath(kEnv, reader);

  struct Case {
    const char* name;
    std::function<void(domain::AccessGrantRecord&)> edit;
    std::string message;  // empty: passes
  };
  // Except for the stale-key case, these messages carry no environment/device prefix. The
  // older-key edit is not signed again, yet it reports the key mismatch, so the key-version check
  // comes before the signature check.
  const Case cases[] = {
      {"good", [](domain::AccessGrantRecord&) {}, ""},
      {"schema", [](domain::AccessGrantRecord& g) { g.schema = "x"; },
       "access grant has invalid schema"},
      {"project", [](domain::AccessGrantRecord& g) { g.projectId = "x"; },
       "access grant is not bound to this project"},
      {"no environment", [](domain::AccessGrantRecord& g) { g.environment.clear(); },
       "access grant is missing its environment or device"},
      {"no device", [](domain::AccessGrantRecord& g) { g.granteeDeviceId.clear(); },
       "access grant is missing its environment or device"},
      {"edited", [](domain::AccessGrantRecord& g) { g.grantedAt = "2020-01-01T00:00:00Z"; },
       "access grant signature could not be verified"},
      {"older key", [](domain::AccessGrantRecord& g) { g.envKeyVersion = 7; },
       std::string("access grant for ") + kEnv + "/" + reader +
           " does not match current environment key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    domain::AccessGrantRecord g = good;
    c.edit(g);
    writeGrantAs(g, reader);
    // For the good case an empty expected message means no error, because a passing check returns
    // an Error whose message is empty.
    EXPECT_EQ(ownerRepo_.VerifyAccessGrantMetadataFile(relative).Message(), c.message);
  }

  // The file's own name is not compared with its content; the roles still are.
  writeGrantAs(good, stranger_.identity.deviceId);
  // The owner's good grant for the reader, stored under the stranger's file name, still passes.
  EXPECT_FALSE(ownerRepo_.VerifyAccessGrantMetadataFile(
      layout::accessGrantPath(project_.Root(), kEnv, stranger_.identity.deviceId)));
  // A stranger-signed grant at the right path is refused only by the role check, since its
  // signature is valid.
  writeGrantAs(grant(stranger_, reader_), reader);
  EXPECT_EQ(ownerRepo_.VerifyAccessGrantMetadataFile(relative).Message(),
            std::string("access grant for ") + kEnv + " was signed by unauthorized device " +
                stranger_.identity.deviceId);
  // A path with no file behind it gives the not-found error rather than a check message.
  EXPECT_TRUE(
      ownerRepo_.VerifyAccessGrantMetadataFile(".quillsafe/none.json").Is(ErrorKind::NotFound));
}

// The device record starts valid. Setting its status to revoked and writing it back as is makes
// the check refuse it by status.
TEST_F(GrantsTest, MetadataCheckOfDeviceFiles) {
  const std::string relative = layout::accessDeviceRelativePath(reader_.identity.deviceId);
  EXPECT_FALSE(ownerRepo_.VerifyDeviceMetadataFile(relative));
  domain::DeviceRecord edited = reader_.device;
  edited.status = "revoked";
  ASSERT_FALSE(
      layout::writeRecordAtomic(layout::devicePath(project_.Root(), reader_.identity.deviceId),
                                edited, layout::kPublicFileMode));
  EXPECT_EQ(ownerRepo_.VerifyDeviceMetadataFile(relative).Message(),
            "device " + reader_.identity.deviceId + " is not active");
  // A device file that does not exist reports not-found, not an inactive device.
  EXPECT_TRUE(
      ownerRepo_.VerifyDeviceMetadataFile(".quillsafe/devices/x.json").Is(ErrorKind::NotFound));
}

// With the grantee id cleared, the write is refused before anything reaches the disk.
TEST_F(GrantsTest, WriteRefusesAGrantWithoutDevice) {
  domain::AccessGrantRecord g = grant(owner_, reader_);
  g.granteeDeviceId.clear();
  EXPECT_EQ(ownerRepo_.writeAccessGrant(kEnv, g).Message(),
            "access grant is missing its environment or device");
  // The empty device id would have produced this path, so its absence shows no file was made.
  EXPECT_FALSE(std::filesystem::exists(layout::accessGrantPath(project_.Root(), kEnv, "")));
}

}  // namespace
}  // namespace quillsafe::store
