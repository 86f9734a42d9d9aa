// Ending access: a revocation shuts the device out of every environment, rotating each one it
// could read and re-signing what it wrote there so that the others keep reading and writing;
// owners are revoked project-wide and never the last one; refusals write nothing; leaving
// deletes only this machine's identity; deleting removes the record of a device without roles.
#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.h"
#include "domain/json.h"
#include "domain/records.h"
#include "layout/tree.h"
#include "security/identity_store.h"
#include "store/repository.h"
#include "unit/store/access_fixture.h"
#include "unit/store/fixture.h"

namespace quillsafe::store {
namespace {

using testfixture::AccessTest;
using Ids = std::vector<std::string>;

// Collects the top-level member names in the order Members() yields them, so tests can check the
// field order of a serialized result as well as its field set.
Ids members(const domain::JSON& json) {
  Ids out;
  for (const auto& member : json.Members())
    out.push_back(member.first);
  return out;
}

// Adds helpers to AccessTest for building expected file lists and for writing a revocation
// straight into the signed policy.
class RevocationTest : public AccessTest {
 public:
  // SortedGrants is the grant files of env for the devices, in the order a rotation writes them.
  Ids SortedGrants(const std::string& env, Ids devices) {
    // devices is taken by value, so sorting it leaves the caller's list alone. Ascending device id
    // is the order the expected grant paths must follow.
    std::sort(devices.begin(), devices.end());
    Ids out;
    for (const std::string& id : devices)
      out.push_back(GrantFile(env, id));
    return out;
  }

  // EnvFile gives a path relative to the checkout root, for example EnvFile("local", "key.json")
  // is ".quillsafe/environments/local/key.json".
  static std::string EnvFile(const std::string& env, const std::string& rest) {
    return ".quillsafe/environments/" + env + "/" + rest;
  }

  // Revoked writes the policy with a revocation entry for id (signed by the owner).
  void Revoked(const std::string& id, std::vector<std::string> extraOwners = {}) {
    // Starts from the policy already on disk, so existing roles and owners are kept.
    domain::Policy policy = PolicyFile();
    // extraOwners lets a caller make the revoked device an owner too, as the leave test does to
    // get an owner entry that must not count.
    for (std::string& owner : extraOwners)
      policy.owners->push_back(std::move(owner));
    // The entry is keyed by id, carries a fixed timestamp and names the fixture device as the one
    // that revoked it.
    policy.revoked[id] = domain::DeviceRevocation{id, "2026-03-01T09:30:05Z", repo().DeviceID()};
    // Revoked signs the policy as the fixture device, so the new revocation entry verifies like
    // any other policy change. An ASSERT failing here returns only from this helper; the calling
    // test keeps running.
    Error err = repo().signAndWritePolicy(policy);
    ASSERT_FALSE(err) << err.Message();
  }
};

// The leaver reads local and writes production, while stays only reads local. Revoking the leaver
// from "local" must still reach production.
TEST_F(RevocationTest, RevokingFromOneEnvironmentShutsTheDeviceOutOfEveryOne) {
  ASSERT_TRUE(repo().PutVariables("local", {{"A", "1"}}, {}).Ok());
  ASSERT_TRUE(repo().PutVariables("production", {{"P", "2"}}, {}).Ok());
  Repository& leaver = Join("leaver");
  Repository& stays = Join("stays");
  Share(leaver, "local", "reader");
  Share(leaver, "production", "writer");
  Share(stays, "local", "reader");
  // Written by the device about to be revoked: its value and key metadata must stay usable.
  ASSERT_TRUE(leaver.PutVariables("production", {{"W", "from leaver"}}, {}).Ok());
  const std::string id = leaver.DeviceID();

  // The id is padded with spaces and the result reports it without them, so the id is trimmed
  // before lookup.
  Result<DeviceRevokeResult> result = repo().RevokeDevice(" " + id + " ", "local");
  ASSERT_TRUE(result.Ok()) << result.Err().Message();
  EXPECT_TRUE(result->revoked);
  EXPECT_EQ(result->deviceId, id);
  EXPECT_EQ(result->environment, "local");
  // Each removed grant is flattened to {environment, role, device}. Local comes before production
  // even though only local was named.
  std::vector<Ids> removed;
  for (const DeviceGrant& g : result->removed)
    removed.push_back({g.environment, g.role, g.deviceId});
  EXPECT_EQ(removed, (std::vector<Ids>{{"local", "reader", id}, {"production", "writer", id}}));

  // Within each environment the expected order is: the revoked grant, the new key.json, the grants
  // rewritten for the devices that remain (sorted by id), all values, then all keys. policy.json
  // comes last.
  Ids want = {GrantFile("local", id), EnvFile("local", "key.json")};
  for (const std::string& grant : SortedGrants("local", {repo().DeviceID(), stays.DeviceID()}))
    want.push_back(grant);
  want.insert(want.end(),
              {EnvFile("local", "values/A.json"), EnvFile("local", "keys/A.json"),
               GrantFile("production", id), EnvFile("production", "key.json"),
               GrantFile("production", repo().DeviceID()), EnvFile("production", "values/P.json"),
               EnvFile("production", "values/W.json"), EnvFile("production", "keys/P.json"),
               EnvFile("production", "keys/W.json"), ".quillsafe/policy.json"});
  EXPECT_EQ(result->files, want);
  // removed and files are serialized alongside the scalar fields, in exactly this order.
  EXPECT_EQ(members(ToJSON(*result)),
            (Ids{"deviceId", "environment", "removed", "files", "revoked"}));

  // The device is refused everywhere, its grants are gone, and a share to it is refused.
  const domain::Policy policy = PolicyFile();
  EXPECT_TRUE(isRevoked(policy, id));
  EXPECT_EQ(policy.revoked.at(id).revokedByDeviceId, repo().DeviceID());
  // Only stays remains in local's first list, and production is left with no one besides the
  // owner.
  EXPECT_EQ(Lists("local"), (std::vector<Ids>{{stays.DeviceID()}, {}, {}}));
  EXPECT_EQ(Lists("production"), (std::vector<Ids>{{}, {}, {}}));
  // In both environments the leaver's grant file is gone, and it cannot load the key.
  for (const std::string env : {"local", "production"}) {
    EXPECT_FALSE(std::filesystem::exists(repo().accessGrantPath(env, id)));
    EXPECT_FALSE(leaver.loadEnvironmentKey(env).Ok());
  }
  EXPECT_EQ(Failure(repo().ShareDevice(id, "production", "reader")),
            "device " + id + " has been revoked; join again with a new device identity");

  // What the revoked device wrote is read and written over by the others.
  Result<std::map<std::string, domain::Variable>> production = repo().ReadVariables("production");
  ASSERT_TRUE(production.Ok()) << production.Err().Message();
  EXPECT_EQ(production->at("W").value, "from leaver");
  ASSERT_TRUE(repo().PutVariables("production", {{"W", "rewritten"}}, {}).Ok());
  // stays still reads local through its rewritten grant, under the rotated key.
  Result<std::map<std::string, domain::Variable>> local = stays.ReadVariables("local");
  ASSERT_TRUE(local.Ok()) << local.Err().Message();
  EXPECT_EQ(local->at("A").value, "1");

  // Filtered by action only. The single revocation leaves exactly two such events, and the newest
  // one names the revoked device.
  Result<std::vector<domain::Event>> events = repo().History("", "", "device.revoked", 0);
  ASSERT_TRUE(events.Ok());
  ASSERT_EQ(events->size(), 2u);
  EXPECT_EQ((*events)[0].details.at("deviceId"), domain::JSON::String(id));

  // Revoking it again finds nothing to remove.
  Result<DeviceRevokeResult> again = repo().RevokeDevice(id, "all");
  ASSERT_TRUE(again.Ok()) << again.Err().Message();
  EXPECT_FALSE(again->revoked);
}

// A device that joined but was never shared has nothing to remove, so the call must leave the tree
// byte-for-byte as it was.
TEST_F(RevocationTest, RevokingADeviceWithoutRolesChangesNothing) {
  Repository& idle = Join("idle");
  const auto before = Tree();
  // An empty environment is reported back as "all".
  Result<DeviceRevokeResult> result = repo().RevokeDevice(idle.DeviceID(), "");
  ASSERT_TRUE(result.Ok()) << result.Err().Message();
  EXPECT_FALSE(result->revoked);
  EXPECT_EQ(result->environment, "all");
  EXPECT_TRUE(result->removed.empty());
  EXPECT_TRUE(result->files.empty());
  EXPECT_EQ(Tree(), before);
  const domain::JSON json = ToJSON(*result);
  // Members 2 and 3, removed and files, are written as empty arrays rather than omitted.
  EXPECT_EQ(json.Members().at(2).second, domain::JSON::Array());
  EXPECT_EQ(json.Members().at(3).second, domain::JSON::Array());
}

// A second owner is made through Share with "all". It must be revoked with "all", and the last
// owner can never be revoked.
TEST_F(RevocationTest, AnOwnerIsRevokedProjectWideAndNeverTheLastOne) {
  Repository& owner = Join("second-owner");
  Share(owner, "all", "owner");
  const std::string id = owner.DeviceID();

  const auto before = Tree();
  // Owner access spans the project, so revoking from one environment is refused before anything is
  // written.
  EXPECT_EQ(failure(repo().RevokeDevice(id, "production")),
            "owner access is project-wide; revoke this device with --env all");
  EXPECT_EQ(Tree(), before);

  Result<DeviceRevokeResult> result = repo().RevokeDevice(id, "all");
  ASSERT_TRUE(result.Ok()) << result.Err().Message();
  ASSERT_FALSE(result->files.empty());
  // For an owner, policy.json leads the list and appears once, even though two environments are
  // rotated. Compare the non-owner case, where it comes last.
  EXPECT_EQ(result->files.front(), ".quillsafe/policy.json");
  EXPECT_EQ(std::count(result->files.begin(), result->files.end(), ".quillsafe/policy.json"), 1);
  // Every environment gets a new key, and the revoked owner can load none of them.
  for (const std::string env : {"local", "production"}) {
    EXPECT_NE(std::find(result->files.begin(), result->files.end(), EnvFile(env, "key.json")),
              result->files.end());
    EXPECT_FALSE(owner.loadEnvironmentKey(env).Ok());
  }
  // One removed grant per environment, each reported with the owner role.
  EXPECT_EQ(result->removed.size(), 2u);
  EXPECT_EQ(result->removed[0].role, "owner");
  EXPECT_EQ(*PolicyFile().owners, Ids{repo().DeviceID()});

  // An owner whose own entry is revoked cannot take away the only owner left.
  Repository& last = Join("last");
  Share(last, "all", "owner");
  // The other owner signs a policy revoking this one, which stays listed among the owners.
  domain::Policy revoking = PolicyFile();
  revoking.revoked[repo().DeviceID()] =
      domain::DeviceRevocation{repo().DeviceID(), "2026-03-01T09:30:05Z", last.DeviceID()};
  ASSERT_FALSE(last.signAndWritePolicy(revoking));
  // This identity is the fixture device, but it also trusts last as a policy signer. The policy
  // that last signed, which revokes this device, therefore verifies when opened through
  // revokedOwner.
  domain::LocalIdentityRecord self = repo().Identity;
  self.trustedPolicySigners = {repo().DeviceID(), last.DeviceID()};
  Repository revokedOwner(repo().Root, repo().ManifestPath, repo().Manifest, self, std::nullopt,
                          "");
  const auto lastBefore = Tree();
  // Both devices are still listed as owners, but this one's entry is revoked, so last is the only
  // owner that counts and cannot be taken away.
  EXPECT_EQ(failure(revokedOwner.RevokeDevice(last.DeviceID(), "all")),
            "cannot revoke the last owner device");
  EXPECT_EQ(Tree(), lastBefore);
}

// Each case must fail with its exact message and leave the whole tree unchanged.
TEST_F(RevocationTest, RefusedRevocationsWriteNothing) {
  Repository& grantor = Join("grantor");
  Repository& reader = Join("reader");
  Share(grantor, "local", "grantor");
  Share(reader, "local", "reader");
  // ghost is placed in local's readers through a signed policy, but no device record is written
  // for it.
  const std::string ghost = "dev_ffffffffffffffffffffffffffffffff";
  domain::Policy policy = PolicyFile();
  (*policy.environments)["local"].readers->push_back(ghost);
  ASSERT_FALSE(repo().signAndWritePolicy(policy));
  // The policy is re-read after signing, so restoring it later writes back the signed form. edited
  // changes writers without being re-signed.
  policy = PolicyFile();
  domain::Policy edited = policy;
  (*edited.environments)["local"].writers = Ids{reader.DeviceID()};

  // by is the repository that attempts the revocation. editPolicy swaps in the unsigned edited
  // policy just for that case.
  struct Case {
    std::string name;
    Repository* by;
    std::string id, env;
    std::string message;
    bool editPolicy = false;
  };
  // The grantor cases differ only by scope. Local needs a policy change only an owner may make,
  // and "all" also reaches production, where the grantor has no grant.
  const std::vector<Case> cases = {
      {"no id", &repo(), "  ", "all", "device id is required"},
      {"current device", &repo(), repo().DeviceID(), "all",
       "cannot revoke the current device; use device leave to remove this machine's local "
       "access"},
      {"unknown environment", &repo(), reader.DeviceID(), "nope",
       "environment \"nope\" was not found"},
      {"listed without a record", &repo(), ghost, "local",
       "open " + repo().devicePath(ghost) + ": no such file or directory"},
      {"grantor changing the policy", &grantor, reader.DeviceID(), "local",
       "only an owner can change the access policy; ask an owner to revoke this device"},
      {"grantor outside its environments", &grantor, reader.DeviceID(), "all",
       "this device does not have grant access to production"},
      {"policy edited by hand", &repo(), reader.DeviceID(), "local",
       "policy signature could not be verified", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The hand-edited policy is written before the tree snapshot, so the snapshot sees it. It is
    // put back afterwards so later cases verify again.
    if (c.editPolicy) WriteRawPolicy(edited);
    const auto before = Tree();
    EXPECT_EQ(failure(c.by->RevokeDevice(c.id, c.env)), c.message);
    EXPECT_EQ(Tree(), before);
    if (c.editPolicy) WriteRawPolicy(policy);
  }
}

// Leaving is refused for the last owner, for a credential token and without a local identity. A
// successful leave touches only the machine's identity store.
TEST_F(RevocationTest, LeavingDeletesOnlyThisMachinesIdentity) {
  // The fixture device is the only owner, so it may not leave.
  EXPECT_EQ(failure(repo().LeaveDevice()),
            "cannot leave as the last owner device; grant owner access to another device first");
  Repository& gone = Join("gone");
  // gone becomes a second owner whose entry is also revoked, and it does not count as an owner the
  // project could fall back on.
  Revoked(gone.DeviceID(), {gone.DeviceID()});  // a second owner, but a revoked one
  EXPECT_EQ(failure(repo().LeaveDevice()),
            "cannot leave as the last owner device; grant owner access to another device first");

  // The same identity opened with the credential token name as its last argument. The refusal
  // names that credential.
  Repository credential(repo().Root, repo().ManifestPath, repo().Manifest, repo().Identity,
                        std::nullopt, std::string(kCredentialTokenVariable));
  EXPECT_EQ(failure(credential.LeaveDevice()),
            "cannot leave using QUILLSAFE_CI_TOKEN; unset it or remove that credential instead");
  // Opened from the root without an identity of its own, so there is nothing to remove.
  Result<Repository> anonymous = OpenProject(repo().Root);
  ASSERT_TRUE(anonymous.Ok());
  EXPECT_EQ(failure(anonymous->LeaveDevice()), "this device has no local Quillsafe identity");

  Repository& reader = Join("reader");
  Share(reader, "local", "reader");
  // The identity's key file is checked to exist first, so its absence after leaving proves the
  // leave removed it.
  const std::string path = reader.KeyPath();
  ASSERT_TRUE(std::filesystem::exists(path));
  const auto before = Tree();
  Result<DeviceLeaveResult> left = reader.LeaveDevice();
  ASSERT_TRUE(left.Ok()) << left.Err().Message();
  EXPECT_EQ(left->deviceId, reader.DeviceID());
  EXPECT_EQ(left->device, "reader");
  EXPECT_EQ(left->identity, path);
  EXPECT_FALSE(left->owner);
  EXPECT_TRUE(left->left);
  EXPECT_FALSE(std::filesystem::exists(path));
  // The registry entry that maps the project to this identity is removed as well.
  Result<std::optional<domain::IdentityRegistryEntry>> entry =
      reader.identityStore()->ProjectIdentity(repo().Manifest.id);
  ASSERT_TRUE(entry.Ok());
  EXPECT_FALSE(entry->has_value());
  // The checkout is untouched: the device record, grants and policy stay as they were.
  EXPECT_EQ(Tree(), before);
  EXPECT_EQ(members(ToJSON(*left)), (Ids{"deviceId", "device", "identity", "owner", "left"}));

  // An owner may leave once another owner, the fixture device, remains. The result reports that it
  // was an owner.
  Repository& owner = Join("owner-two");
  Share(owner, "all", "owner");
  Result<DeviceLeaveResult> ownerLeft = owner.LeaveDevice();
  ASSERT_TRUE(ownerLeft.Ok()) << ownerLeft.Err().Message();
  EXPECT_TRUE(ownerLeft->owner);
}

TEST_F(RevocationTest, DeletingNeedsADeviceWithoutRoles) {
  Repository& reader = Join("reader");
  Repository& grantor = Join("grantor");
  Share(reader, "local", "reader");
  Share(grantor, "local", "grantor");
  const std::string id = reader.DeviceID();

  // None of the four refusals below writes anything: a device that still has a role, an empty id,
  // the current device, and a caller without owner access.
  const auto before = Tree();
  EXPECT_EQ(failure(repo().DeleteDevice(id)), "revoke reader access before deleting this device");
  EXPECT_EQ(failure(repo().DeleteDevice("")), "device id is required");
  EXPECT_EQ(failure(repo().DeleteDevice(repo().DeviceID())), "cannot delete the current device");
  EXPECT_EQ(failure(grantor.DeleteDevice(id)), "this device does not have owner access");
  EXPECT_EQ(Tree(), before);

  // After revocation no role is left, so deletion proceeds.
  ASSERT_TRUE(repo().RevokeDevice(id, "all").Ok());
  Result<DeviceDeleteResult> deleted = repo().DeleteDevice(id);
  ASSERT_TRUE(deleted.Ok()) << deleted.Err().Message();
  EXPECT_EQ(deleted->deviceId, id);
  EXPECT_EQ(deleted->device, "reader");
  // The reported file is relative to the root and sits under the devices directory.
  EXPECT_EQ(deleted->file, layout::accessDeviceRelativePath(id));
  EXPECT_EQ(deleted->file.rfind(".quillsafe/devices/", 0), 0u);
  EXPECT_TRUE(deleted->deleted);
  EXPECT_FALSE(std::filesystem::exists(repo().devicePath(id)));
  // Deleting the record keeps the revocation entry in the policy.
  EXPECT_TRUE(isRevoked(PolicyFile(), id));
  // History reads check every event against its signer's record, and the deleted device's own
  // events name a record that is gone; the event file itself is there.
  int deletedEvents = 0;
  // Each file whose name contains device.deleted adds one, since the bool converts to 0 or 1.
  for (const auto& entry : std::filesystem::directory_iterator(repo().eventsDir()))
    deletedEvents += entry.path().filename().string().find("device.deleted") != std::string::npos;
  EXPECT_EQ(deletedEvents, 1);
  EXPECT_EQ(members(ToJSON(*deleted)), (Ids{"deviceId", "device", "file", "deleted"}));

  // A device that joined and never received a role goes without a revocation.
  Repository& idle = Join("idle");
  EXPECT_TRUE(repo().DeleteDevice(idle.DeviceID()).Ok());
}

}  // namespace
}  // namespace quillsafe::store
