// Environment keys: key.json as written and read, opening the key through this device's grant,
// and the key metadata result.
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/error.h"
#include "domain/json.h"
#include "domain/records.h"
#include "layout/files.h"
#include "layout/tree.h"
#include "security/identities.h"
#include "security/primitives.h"
#include "security/sealing.h"
#include "store/repository.h"
#include "unit/store/fixture.h"

namespace quillsafe::store {
namespace {

using testfixture::Files;
using testfixture::kProjectId;
using testfixture::ScratchProject;

// Stats the path and masks st_mode with 07777, so only the permission, setuid, setgid and sticky
// bits remain; a regular file with st_mode 0100644 gives 0644. A failed stat is recorded as a test
// failure, but the helper still returns the masked bits of the zeroed struct, which is 0.
mode_t fileMode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class KeysTest : public ::testing::Test {
 protected:
  // project_ is declared before owner_ and repo_, so it is built first; both initializers read
  // from it. Every test then starts with a production key.json and the owner's grant, made through
  // the owner's device.
  KeysTest() : owner_(project_.Owner()), repo_(repoFor(owner_.identity)) {
    Error err = repo_.createEnvironmentKey("production", owner_.device);
    EXPECT_FALSE(err) << err.Message();
  }

  // Builds a Repository over the scratch project for any identity. Its key path is the identity
  // store's path for kProjectId, the same value the Open tests expect from KeyPath().
  Repository repoFor(const domain::LocalIdentityRecord& identity) const {
    return Repository(project_.Root(), layout::manifestPath(project_.Root()), project_.Manifest(),
                      identity, project_.Store(), project_.Store().Path(kProjectId));
  }

  // Reads key.json straight from disk with no repository checks, so tests see the raw record they
  // later edit. A read or parse failure is recorded, and a default-constructed record is returned.
  domain::EnvironmentKeyRecord keyRecord(const std::string& environment = "production") const {
    domain::EnvironmentKeyRecord record;
    Error err = layout::readJSON(layout::environmentKeyPath(project_.Root(), environment), record);
    EXPECT_FALSE(err) << err.Message();
    return record;
  }

  void writeKeyRecord(const domain::EnvironmentKeyRecord& record,
                      const std::string& environment = "production") const {
    // Writes with the public file mode, as createEnvironmentKey leaves key.json. The ASSERT only
    // returns from this void helper; the calling test keeps running.
    Error err = layout::writeRecordAtomic(layout::environmentKeyPath(project_.Root(), environment),
                                          record, layout::kPublicFileMode);
    ASSERT_FALSE(err) << err.Message();
  }

  ScratchProject project_;
  security::NewIdentity owner_;
  Repository repo_;
};

TEST_F(KeysTest, CreateWritesKeyAndOwnGrantAsPublicRecords) {
  const std::string keyPath = layout::environmentKeyPath(project_.Root(), "production");
  const std::string grantPath =
      layout::accessGrantPath(project_.Root(), "production", owner_.identity.deviceId);
  // key.json and the device's grant are world-readable files, and the access directory is 0755.
  EXPECT_EQ(fileMode(keyPath), 0644u);
  EXPECT_EQ(fileMode(grantPath), 0644u);
  EXPECT_EQ(fileMode(layout::accessDir(project_.Root(), "production")), 0755u);

  const domain::EnvironmentKeyRecord record = keyRecord();
  EXPECT_EQ(record.schema, "quillsafe.environment-key.v1");
  EXPECT_EQ(record.projectId, kProjectId);
  EXPECT_EQ(record.environment, "production");
  EXPECT_EQ(record.version, 1);
  EXPECT_EQ(record.createdByDeviceId, owner_.identity.deviceId);
  // The file is the record's indented form, byte for byte.
  Result<std::string> text = ReadFile(keyPath);
  ASSERT_TRUE(text.Ok());
  // WriteIndented(ToJSON(record)) must reproduce the whole file, so any field the writer adds or
  // drops shows up here.
  EXPECT_EQ(*text, domain::WriteIndented(domain::ToJSON(record)));

  Result<domain::AccessGrantRecord> grant =
      repo_.readAccessGrant("production", owner_.identity.deviceId);
  ASSERT_TRUE(grant.Ok()) << grant.Err().Message();
  // The owner's grant names the fingerprint recorded in key.json.
  EXPECT_EQ(grant->envKeyFingerprint, record.fingerprint);
}

TEST_F(KeysTest, LoadOpensTheKeyOfTheRecord) {
  Result<LoadedEnvironmentKey> loaded = repo_.loadEnvironmentKey("production");
  ASSERT_TRUE(loaded.Ok()) << loaded.Err().Message();
  // The opened key is 32 bytes, and its fingerprint matches the one stored in key.json.
  EXPECT_EQ(loaded->key.size(), 32u);
  EXPECT_EQ(security::Fingerprint(loaded->key.view()), keyRecord().fingerprint);
  EXPECT_EQ(loaded->record.fingerprint, keyRecord().fingerprint);
}

TEST_F(KeysTest, ReadRefusesForeignOrMalformedKeyRecords) {
  ASSERT_FALSE(repo_.createEnvironmentKey("local", owner_.device));
  struct Case {
    const char* name;
    void (*edit)(domain::EnvironmentKeyRecord&);
    std::string message;
  };
  // Each case edits one field. A wrong schema gets its own message, while a wrong project id and a
  // wrong environment share the "not bound" message.
  const Case cases[] = {
      {"schema", [](domain::EnvironmentKeyRecord& r) { r.schema = "quillsafe.environment-key.v2"; },
       "environment key for production has invalid schema"},
      {"project", [](domain::EnvironmentKeyRecord& r) { r.projectId = "another"; },
       "environment key for production is not bound to this project"},
      {"environment", [](domain::EnvironmentKeyRecord& r) { r.environment = "local"; },
       "environment key for production is not bound to this project"},
  };
  const domain::EnvironmentKeyRecord good = keyRecord();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from the unedited record, so edits never pile up. Each write replaces the
    // previous case's file.
    domain::EnvironmentKeyRecord edited = good;
    c.edit(edited);
    writeKeyRecord(edited);
    EXPECT_EQ(repo_.readEnvironmentKey("production").Err().Message(), c.message);
    // loadEnvironmentKey refuses with the same message as readEnvironmentKey, so it applies the
    // same record checks.
    EXPECT_EQ(repo_.loadEnvironmentKey("production").Err().Message(), c.message);
  }
  // Another environment's key.json copied in is refused too.
  writeKeyRecord(keyRecord("local"));
  EXPECT_EQ(repo_.readEnvironmentKey("production").Err().Message(),
            "environment key for production is not bound to this project");

  std::filesystem::remove(layout::environmentKeyPath(project_.Root(), "production"));
  // A missing file is checked by error kind, NotFound, not by message text.
  EXPECT_TRUE(repo_.readEnvironmentKey("production").Err().Is(ErrorKind::NotFound));
}

TEST_F(KeysTest, KeySealedDifferentlyThanItsFingerprintIsRefused) {
  // key.json is not signed: whoever holds the wrapping key can swap the sealed key while keeping
  // the fingerprint the grants name.
  Result<security::SecretBytes> wrapping = repo_.loadEnvironmentDEK("production");
  ASSERT_TRUE(wrapping.Ok()) << wrapping.Err().Message();
  // A random key sealed under the real wrapping key decrypts without error, so only the
  // fingerprint comparison can reject it.
  Result<security::SecretBytes> other = security::RandomBytes(32);
  ASSERT_TRUE(other.Ok());
  Result<domain::EncryptedPayload> sealed = security::EncryptXChaCha(*wrapping, other->view());
  ASSERT_TRUE(sealed.Ok());
  domain::EnvironmentKeyRecord record = keyRecord();
  // record.fingerprint is left as it was, still matching the grants.
  record.encryptedKey = *sealed;
  writeKeyRecord(record);
  EXPECT_EQ(repo_.loadEnvironmentKey("production").Err().Message(),
            "environment key fingerprint mismatch for production");
}

// The policy given, not a second reading of the file, decides both whether the grant's signer
// could grant and whether this device may read.
TEST_F(KeysTest, TheGivenPolicyDecidesTheGrantAndReadAccess) {
  Result<domain::Policy> policy = repo_.readPolicy();
  ASSERT_TRUE(policy.Ok()) << policy.Err().Message();
  ASSERT_TRUE(repo_.loadEnvironmentKeyWithPolicy("production", *policy).Ok());
  domain::Policy without = *policy;
  // The owner device signed its own grant when the key was made. With the owners list naming only
  // an unknown device, that signer, this repo's DeviceID(), is reported as unauthorized.
  without.owners = std::vector<std::string>{"dev_someone_else"};
  EXPECT_EQ(repo_.loadEnvironmentKeyWithPolicy("production", without).Err().Message(),
            "access grant for production was signed by unauthorized device " + repo_.DeviceID());
}

TEST_F(KeysTest, FailedGrantWriteLeavesNoKeyBehind) {
  // A symbolic link for access/ makes the grant write fail after key.json was written.
  std::filesystem::create_directories(layout::environmentDir(project_.Root(), "local"));
  // The link points outside the project at the base directory. Creating the key writes key.json
  // first, then fails on the linked access directory.
  std::filesystem::create_directory_symlink(project_.Base(),
                                            layout::accessDir(project_.Root(), "local"));
  const auto before = Files(project_.Root());
  Error err = repo_.createEnvironmentKey("local", owner_.device);
  EXPECT_EQ(err.Message(), "refusing to use symlinked Quillsafe state path " +
                               layout::accessDir(project_.Root(), "local"));
  // An unchanged file list shows the new local key.json was removed again after the grant write
  // failed.
  EXPECT_EQ(Files(project_.Root()), before);

  // Over an existing key.json, the previous content comes back.
  std::filesystem::remove_all(layout::accessDir(project_.Root(), "production"));
  std::filesystem::create_directory_symlink(project_.Base(),
                                            layout::accessDir(project_.Root(), "production"));
  const auto withKey = Files(project_.Root());
  // The error is expected, and the files must match the snapshot, so the earlier production
  // key.json is put back.
  EXPECT_TRUE(repo_.createEnvironmentKey("production", owner_.device));
  EXPECT_EQ(Files(project_.Root()), withKey);
}

TEST_F(KeysTest, MetadataCopiesTheKeyRecord) {
  Result<EnvironmentKeyMetadata> metadata = repo_.ReadEnvironmentKeyMetadata("production");
  ASSERT_TRUE(metadata.Ok()) << metadata.Err().Message();
  const domain::EnvironmentKeyRecord record = keyRecord();
  // The metadata has exactly these five fields, in this order, with two-space indent and a
  // trailing newline. It includes no encrypted key.
  EXPECT_EQ(domain::WriteIndented(ToJSON(*metadata)),
            "{\n  \"environment\": \"production\",\n  \"version\": 1,\n  \"fingerprint\": \"" +
                record.fingerprint + "\",\n  \"createdAt\": \"" + record.createdAt +
                "\",\n  \"updatedAt\": \"" + record.updatedAt + "\"\n}\n");
  // A name the manifest does not list is reported as not found.
  EXPECT_EQ(repo_.ReadEnvironmentKeyMetadata("staging").Err().Message(),
            "environment \"staging\" was not found");
  // A name with a slash fails the name rules and gets that message, not the not-found one.
  EXPECT_EQ(repo_.ReadEnvironmentKeyMetadata("a/b").Err().Message(),
            "environment name \"a/b\" may only contain letters, numbers, dots, dashes, and "
            "underscores");
}

}  // namespace
}  // namespace quillsafe::store
