// Value records on projects made by Setup: many values read back verified and decrypted, and
// every way a record moved, copied, edited or signed by the wrong device is refused.
#include "security/values.h"

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.h"
#include "domain/records.h"
#include "security/identities.h"
#include "store/repository.h"
#include "unit/store/values_fixture.h"

namespace quillsafe::store {
namespace {

namespace fs = std::filesystem;
using testfixture::ValuesTest;

TEST_F(ValuesTest, ThousandValuesReadBackVerifiedAndDecrypted) {
  std::map<std::string, std::string> values;
  for (int i = 0; i < 1000; ++i)
    values["KEY_" + std::to_string(i)] = "value " + std::to_string(i);
  // Every one of the 1000 keys is new, so each is reported as created; the push runs with sync
  // off.
  Result<PushResult> pushed = repo().PutVariables("local", values, {"first", false});
  ASSERT_TRUE(pushed.Ok()) << pushed.Err().Message();
  EXPECT_EQ(pushed->created.size(), 1000u);

  Result<std::map<std::string, domain::Variable>> read = repo().ReadVariables("local");
  ASSERT_TRUE(read.Ok()) << read.Err().Message();
  ASSERT_EQ(read->size(), 1000u);
  for (const auto& [key, value] : values) {
    const domain::Variable& v = read->at(key);
    EXPECT_EQ(v.value, value);
    // Pushed values come back as having a value, sensitive and not commented.
    EXPECT_TRUE(v.hasValue && v.sensitive);
    EXPECT_FALSE(v.commented);
  }

  // A first write is version 1 by this device, and if_version 0 means it replaces no earlier
  // version.
  const domain::ValueRecord record = readRecord(valueFile("local", "KEY_7"));
  EXPECT_EQ(record.version, 1);
  EXPECT_EQ(record.updatedByDeviceId, repo().DeviceID());
  EXPECT_EQ(record.secret.if_version, 0);
  ASSERT_TRUE(record.secret.change.has_value());
  // Value files get mode 0600, readable and writable by the owner only.
  struct stat st {};
  ASSERT_EQ(::stat(valueFile("local", "KEY_7").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ValuesTest, VersionsRiseAndAnUnreadableRecordStartsAgain) {
  ASSERT_FALSE(repo().SetVariable("local", "API", "one", ""));
  // The second set makes version 2, and if_version 1 names the version it replaced.
  ASSERT_FALSE(repo().SetVariable("local", "API", "two", "rotate"));
  domain::ValueRecord record = readRecord(valueFile("local", "API"));
  EXPECT_EQ(record.version, 2);
  EXPECT_EQ(record.secret.if_version, 1);

  // A changed schema makes the stored record unreadable; writeVariable then starts again at
  // version 1 with if_version 0 instead of failing.
  record.schema = "other";
  writeRecord(valueFile("local", "API"), record);
  ASSERT_FALSE(repo().writeVariable("local", "API", "three", true, ""));
  record = readRecord(valueFile("local", "API"));
  EXPECT_EQ(record.version, 1);
  EXPECT_EQ(record.secret.if_version, 0);
}

// Each case edits the files of a valid environment and names the message a read then gives.
TEST_F(ValuesTest, MovedCopiedAndEditedRecordsAreRefused) {
  struct Case {
    std::string name;
    std::string environment;  // read after the edit
    // edit receives the fixture and the file paths of A and B.
    void (*edit)(ValuesTest&, const std::string&, const std::string&);
    std::string want;
  };
  const std::vector<Case> cases = {
      {"renamed", "local",
       [](ValuesTest&, const std::string& a, const std::string&) {
         fs::rename(a, fs::path(a).parent_path() / "B.json");
       },
       "value A is stored in B.json but expected A.json"},
      {"copied to another environment", "production",
       [](ValuesTest& t, const std::string& a, const std::string&) {
         fs::copy_file(a, t.valueFile("production", "A"));
       },
       "value A belongs to environment local, not production"},
      {"copied under a second name", "local",
       [](ValuesTest&, const std::string& a, const std::string&) {
         fs::copy_file(a, fs::path(a).parent_path() / "Z.json");
       },
       "duplicate value record for A in A.json and Z.json"},
      {"key and file name edited together", "local",
       [](ValuesTest& t, const std::string& a, const std::string&) {
         domain::ValueRecord record = t.readRecord(a);
         record.key = "C";
         t.writeRecord(t.valueFile("local", "C"), record);
         fs::remove(a);
         // Key metadata for C is created, so the read fails on the record's binding to its path
         // and not on missing metadata.
         ASSERT_FALSE(t.repo().updateKeyMetadata("local", "C", nullptr));
       },
       "value C is not bound to its Quillsafe storage path"},
      {"body moved to another key", "local",
       [](ValuesTest& t, const std::string& a, const std::string& b) {
         domain::ValueRecord record = t.readRecord(b);
         // Only A's secret body is put into B's record, so the read names B as not bound to its
         // storage path.
         record.secret = t.readRecord(a).secret;
         t.writeRecord(b, record);
       },
       "value B is not bound to its Quillsafe storage path"},
      {"other project", "local",
       [](ValuesTest& t, const std::string& a, const std::string&) {
         domain::ValueRecord record = t.readRecord(a);
         record.projectId = "other";
         t.writeRecord(a, record);
       },
       ""},  // the path is part of the message; checked below
      {"sealed under another key version", "local",
       [](ValuesTest& t, const std::string& a, const std::string&) {
         domain::ValueRecord record = t.readRecord(a);
         // Raising env_kek_version alone makes the record claim a key version other than the
         // current one.
         record.secret.env_kek_version += 1;
         t.writeRecord(a, record);
       },
       "value A does not match current environment key"},
      {"signature broken", "local",
       [](ValuesTest& t, const std::string& a, const std::string&) {
         domain::ValueRecord record = t.readRecord(a);
         // Putting B's nonce into A's body breaks A's device signature.
         record.secret.nonce = t.readRecord(t.valueFile("local", "B")).secret.nonce;
         t.writeRecord(a, record);
       },
       "value A has an invalid device signature"},
  };
  ASSERT_FALSE(repo().SetVariable("local", "A", "alpha", ""));
  ASSERT_FALSE(repo().SetVariable("local", "B", "beta", ""));
  const std::string a = valueFile("local", "A");
  const std::string b = valueFile("local", "B");
  // Pristine copies of both files let every case start from the same valid state.
  const std::string keep = a + ".keep", keepB = b + ".keep";
  fs::copy_file(a, keep);
  fs::copy_file(b, keepB);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.edit(*this, a, b);
    // An empty want stands for the message that begins with A's full path, which the table cannot
    // hold as a fixed string.
    const std::string want =
        c.want.empty() ? a + " belongs to a different Quillsafe project" : c.want;
    EXPECT_EQ(failure(repo().ReadVariables(c.environment)), want);
    // Put everything back.
    for (const char* env : {"local", "production"}) {
      for (const auto& entry : fs::directory_iterator(repo().valuesDir(env))) {
        if (entry.path().extension() == ".json") fs::remove(entry.path());
      }
    }
    // fs::remove returns false without throwing when the file is absent, so this works for cases
    // that never created C's metadata.
    fs::remove(repo().keyMetadataPath("local", "C"));
    fs::copy_file(keep, a);
    fs::copy_file(keepB, b);
    // Each case must leave local readable again before the next one runs.
    ASSERT_TRUE(repo().ReadVariables("local").Ok());
  }
}

TEST_F(ValuesTest, ASignerNeedsWriteAccessWhenTheValueIsRead) {
  ASSERT_FALSE(repo().SetVariable("local", "A", "alpha", ""));
  Result<security::NewIdentity> other =
      security::NewDeviceIdentity(repo().Manifest.id, "writer", "linux-amd64");
  ASSERT_TRUE(other.Ok());
  // The other device is registered but has no writer grant yet.
  ASSERT_FALSE(repo().writeDevice(other->device));

  // The same body signed by the other device.
  domain::ValueRecord record = readRecord(valueFile("local", "A"));
  record.updatedByDeviceId = other->identity.deviceId;
  // Only the secret body is re-signed by the other device, and updatedByDeviceId names it, so the
  // signature itself is valid and the read fails on the write-access check alone.
  ASSERT_FALSE(security::SignSecretBody(record.secret, other->identity));
  writeRecord(valueFile("local", "A"), record);
  EXPECT_EQ(failure(repo().ReadVariables("local")),
            "value A was signed by a device without write access");

  Result<domain::Policy> policy = repo().readPolicy();
  ASSERT_TRUE(policy.Ok());
  (*policy->environments)["local"].writers = std::vector<std::string>{other->identity.deviceId};
  ASSERT_FALSE(repo().signAndWritePolicy(*policy));
  Result<std::map<std::string, domain::Variable>> read = repo().ReadVariables("local");
  ASSERT_TRUE(read.Ok()) << read.Err().Message();
  EXPECT_EQ(read->at("A").value, "alpha");
  // Writing to production was never granted, and the local grant is taken away again.
  (*policy->environments)["local"].writers = std::vector<std::string>{};
  ASSERT_FALSE(repo().signAndWritePolicy(*policy));
  // Access is checked when the value is read, so revoking it after the write makes the read fail
  // again.
  EXPECT_EQ(failure(repo().ReadVariables("local")),
            "value A was signed by a device without write access");
}

}  // namespace
}  // namespace quillsafe::store
