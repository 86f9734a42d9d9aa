// Environment key rotation on projects made by Setup: values, versions and notes survive under
// the new key, the files written are listed, devices without a role lose the key, and a refused
// or failing rotation writes nothing.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.h"
#include "domain/json.h"
#include "domain/records.h"
#include "layout/tree.h"
#include "security/identities.h"
#include "store/repository.h"
#include "unit/store/fixture.h"
#include "unit/store/values_fixture.h"

namespace quillsafe::store {
namespace {

using testfixture::Files;
using testfixture::ValuesTest;
using Keys = std::vector<std::string>;
using Roles = std::optional<std::vector<std::string>> domain::EnvironmentPolicy::*;

// Gives ValuesTest helpers that add role-holding devices and act as them, so a rotation can be
// checked from every device's side.
class RotationTest : public ValuesTest {
 public:
  // A snapshot of every file under the state directory, compared before and after to show that
  // nothing was written.
  std::map<std::string, std::string> tree() { return Files(repo().stateDir()); }

  // On a read failure this records a non-fatal failure and returns an empty Policy, so the caller
  // keeps going.
  domain::Policy policy() {
    Result<domain::Policy> p = repo().readPolicy();
    EXPECT_TRUE(p.Ok()) << p.Err().Message();
    return p ? *p : domain::Policy{};
  }

  // member makes a device with a role in env (its record, the policy entry signed by the
  // owner, a grant of the current key) and returns its identity.
  domain::LocalIdentityRecord member(const std::string& env, Roles role) {
    // The identity is made for this project and its public record is written to the checkout.
    Result<security::NewIdentity> made =
        security::NewDeviceIdentity(repo().Manifest.id, "member", "linux-amd64");
    EXPECT_TRUE(made.Ok());
    EXPECT_FALSE(repo().writeDevice(made->device));
    domain::Policy p = policy();
    // role is a pointer to the readers, writers or grantors member. operator[] creates the
    // environment entry if it is missing.
    auto& list = (*p.environments)[env].*role;
    // The role list is optional. It is filled in empty first, so push_back has a vector to work
    // on.
    if (!list) list.emplace();
    list->push_back(made->identity.deviceId);
    EXPECT_FALSE(repo().signAndWritePolicy(p));
    // The new device's grant wraps the current key. That needs the owner's unwrapped key and the
    // key record, with the fixture device as grantor.
    Result<security::SecretBytes> wrapping = repo().loadEnvironmentDEK(env);
    Result<domain::EnvironmentKeyRecord> key = repo().readEnvironmentKey(env);
    EXPECT_TRUE(wrapping.Ok() && key.Ok());
    Result<domain::AccessGrantRecord> grant = security::NewAccessGrant(
        repo().Manifest.id, env, *wrapping, repo().Identity, made->device, *key);
    EXPECT_TRUE(grant.Ok());
    EXPECT_FALSE(repo().writeAccessGrant(env, *grant));
    // Set on the returned identity only, so a repository acting as this device accepts the
    // owner-signed policy.
    made->identity.trustedPolicySigners = {repo().DeviceID()};
    return made->identity;
  }

  // Opens the same checkout under another identity. The last two arguments are the same ones the
  // other tests pass.
  Repository as(const domain::LocalIdentityRecord& identity) {
    return Repository(repo().Root, repo().ManifestPath, repo().Manifest, identity, std::nullopt,
                      "");
  }

  std::string grantFile(const std::string& env, const std::string& deviceId) {
    return layout::accessGrantRelativePath(env, deviceId);
  }
};

// A has two versions and B has one version plus a note, so the rotation must carry both of these
// over.
TEST_F(RotationTest, KeepsValuesVersionsAndNotes) {
  ASSERT_TRUE(repo().PutVariables("local", {{"A", "1"}, {"B", "2"}}, {"", false}).Ok());
  ASSERT_TRUE(repo().PutVariables("local", {{"A", "one"}}, {"", false}).Ok());
  ASSERT_FALSE(repo().SetVariableNote("local", "B", "from the vault"));
  const domain::LocalIdentityRecord reader = member("local", &domain::EnvironmentPolicy::readers);
  Result<domain::EnvironmentKeyRecord> before = repo().readEnvironmentKey("local");
  ASSERT_TRUE(before.Ok());

  Result<EnvironmentKeyRotationResult> rotated = repo().RotateEnvironmentKey("local", "monthly");
  ASSERT_TRUE(rotated.Ok()) << rotated.Err().Message();
  EXPECT_TRUE(rotated->rotated);
  // The version goes up by exactly one. The new fingerprint differs from the old one and is the
  // one now on disk.
  EXPECT_EQ(rotated->previousVersion, before->version);
  EXPECT_EQ(rotated->nextVersion, before->version + 1);
  EXPECT_EQ(rotated->previousFingerprint, before->fingerprint);
  EXPECT_NE(rotated->nextFingerprint, before->fingerprint);
  EXPECT_EQ(rotated->nextFingerprint, repo().readEnvironmentKey("local")->fingerprint);

  // Grant paths follow device id order, so the pair is swapped when the reader's id sorts below
  // the owner's.
  Keys grants = {grantFile("local", repo().DeviceID()), grantFile("local", reader.deviceId)};
  if (reader.deviceId < repo().DeviceID()) std::swap(grants[0], grants[1]);
  // B, the one variable given a note, is the only one with a keys file in the list.
  const Keys want = {".quillsafe/environments/local/key.json",
                     grants[0],
                     grants[1],
                     ".quillsafe/environments/local/values/A.json",
                     ".quillsafe/environments/local/values/B.json",
                     ".quillsafe/environments/local/keys/B.json"};
  EXPECT_EQ(rotated->files, want);

  // Re-encrypting keeps each value's version: A stays at 2 and B at 1.
  EXPECT_EQ(readRecord(valueFile("local", "A")).version, 2);
  EXPECT_EQ(readRecord(valueFile("local", "B")).version, 1);
  const domain::LocalIdentityRecord owner = repo().Identity;
  // Both the owner and the reader read the same values and the note through their rewritten
  // grants.
  for (const domain::LocalIdentityRecord* id : {&owner, &reader}) {
    Repository r = as(*id);
    Result<std::map<std::string, domain::Variable>> read = r.ReadVariables("local");
    ASSERT_TRUE(read.Ok()) << read.Err().Message();
    EXPECT_EQ(read->at("A").value, "one");
    EXPECT_EQ(read->at("B").value, "2");
    EXPECT_EQ(read->at("B").note, "from the vault");
  }

  // Exactly one rotation event, carrying the reason and both versions.
  Result<std::vector<domain::Event>> events =
      repo().History("local", "", "environment.key_rotated", 0);
  ASSERT_TRUE(events.Ok() && events->size() == 1);
  const auto& details = (*events)[0].details;
  EXPECT_EQ(details.at("reason"), domain::JSON::String("monthly"));
  EXPECT_EQ(details.at("previousVersion"), domain::JSON::Int(rotated->previousVersion));
  EXPECT_EQ(details.at("nextVersion"), domain::JSON::Int(rotated->nextVersion));
  EXPECT_EQ(details.at("nextFingerprint"), domain::JSON::String(rotated->nextFingerprint));

  const domain::JSON json = ToJSON(*rotated);
  Keys members;
  for (const auto& m : json.Members())
    members.push_back(m.first);
  EXPECT_EQ(members, (Keys{"environment", "previousVersion", "nextVersion", "previousFingerprint",
                           "nextFingerprint", "files", "rotated"}));
}

// The second member holds a role only in local, so rotating production must give it no grant.
TEST_F(RotationTest, EmptyEnvironmentWritesKeyAndOneGrantPerRole) {
  const domain::LocalIdentityRecord writer =
      member("production", &domain::EnvironmentPolicy::writers);
  (void)member("local", &domain::EnvironmentPolicy::readers);  // no role in production
  Result<EnvironmentKeyRotationResult> rotated = repo().RotateEnvironmentKey("production", "");
  ASSERT_TRUE(rotated.Ok()) << rotated.Err().Message();
  Keys grants = {grantFile("production", repo().DeviceID()),
                 grantFile("production", writer.deviceId)};
  if (writer.deviceId < repo().DeviceID()) std::swap(grants[0], grants[1]);
  // With no values, the list is the key plus the two role holders' grants in id order.
  EXPECT_EQ(rotated->files,
            (Keys{".quillsafe/environments/production/key.json", grants[0], grants[1]}));
  Repository w = as(writer);
  EXPECT_TRUE(w.loadEnvironmentKey("production").Ok());
}

// The reader is removed from the policy but its grant file is left in place, and the rotation then
// writes no grant for it.
TEST_F(RotationTest, DeviceLeftOutOfThePolicyLosesTheKey) {
  ASSERT_TRUE(repo().PutVariables("local", {{"A", "1"}}, {"", false}).Ok());
  const domain::LocalIdentityRecord reader = member("local", &domain::EnvironmentPolicy::readers);
  domain::Policy p = policy();
  (*p.environments)["local"].readers = Keys{};
  ASSERT_FALSE(repo().signAndWritePolicy(p));

  Result<EnvironmentKeyRotationResult> rotated = repo().RotateEnvironmentKey("local", "left");
  ASSERT_TRUE(rotated.Ok()) << rotated.Err().Message();
  // Only three files: key.json, the owner's grant and A's value.
  EXPECT_EQ(rotated->files.size(), 3u);  // key.json, the owner's grant, A
  // The old grant file is still there but names the old key.
  Result<domain::AccessGrantRecord> stale = repo().readAccessGrant("local", reader.deviceId);
  EXPECT_EQ(failure(stale), "access grant for local/" + reader.deviceId +
                                " does not match current environment key");
  Repository r = as(reader);
  EXPECT_NE(failure(r.loadEnvironmentKey("local")).find("does not match current environment key"),
            std::string::npos);
}

// A device without grant access is refused first, then a value whose ciphertext was changed by
// hand.
TEST_F(RotationTest, RefusedOrFailingRotationWritesNothing) {
  ASSERT_TRUE(repo().PutVariables("local", {{"A", "1"}, {"B", "2"}}, {"", false}).Ok());
  const domain::LocalIdentityRecord writer = member("local", &domain::EnvironmentPolicy::writers);

  const auto before = tree();
  Repository w = as(writer);
  EXPECT_EQ(failure(w.RotateEnvironmentKey("local", "")),
            "this device does not have grant access to local");
  EXPECT_EQ(tree(), before);

  domain::ValueRecord record = readRecord(valueFile("local", "B"));
  // The last ciphertext byte is flipped between 'A' and 'B', so it always differs from what was
  // signed.
  record.secret.ciphertext.back() = record.secret.ciphertext.back() == 'A' ? 'B' : 'A';
  writeRecord(valueFile("local", "B"), record);
  const auto tampered = tree();
  // The tampered signature is found before anything is written, so the tree stays exactly as
  // tampered.
  EXPECT_EQ(failure(repo().RotateEnvironmentKey("local", "")),
            "value B has an invalid device signature");
  EXPECT_EQ(tree(), tampered);
}

}  // namespace
}  // namespace quillsafe::store
