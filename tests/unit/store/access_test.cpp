// Devices and access: joining pins the committed policy's signer, sharing writes exactly the
// role lists and grants of its role (an owner's key reaching every environment), a grantor
// seals keys but never re-signs the policy, every refusal writes nothing, and the grant and
// approver listings name, sort and filter their rows.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.h"
#include "base/files.h"
#include "domain/codec.h"
#include "domain/json.h"
#include "domain/records.h"
#include "layout/files.h"
#include "layout/names.h"
#include "layout/tree.h"
#include "security/identities.h"
#include "security/identity_store.h"
#include "store/repository.h"
#include "unit/store/access_fixture.h"
#include "unit/store/fixture.h"

namespace quillsafe::store {
namespace {

using testfixture::AccessTest;
using testfixture::ScratchProject;
using Ids = std::vector<std::string>;

// Collects the member names of a JSON object in the order Members() yields them, so tests can
// check the key order ToJSON writes and not only which keys exist.
Ids members(const domain::JSON& json) {
  Ids out;
  for (const auto& member : json.Members())
    out.push_back(member.first);
  return out;
}

// Joins from a keystore that does not yet exist, with an empty name and platform so the defaults
// apply, then checks what was saved locally, what was written to the project tree and that the new
// device holds no role.
TEST_F(AccessTest, JoinPinsTheCommittedPolicySignerAndWritesTheRecord) {
  const std::int64_t version = PolicyFile().version;
  const std::string keystore = project_.Base() + "/keystore-new";
  // The empty LocalIdentityRecord and the fresh keystore path mean JoinDevice has to create the
  // local key, which createdLocalKey then reports.
  Repository machine(repo().Root, repo().ManifestPath, repo().Manifest, {},
                     security::IdentityStore(keystore, false), "");
  // Snapshot of the state tree, so the writes made by the join can be counted exactly below.
  const auto before = Tree();
  JoinResult joined;
  Error err = machine.JoinDevice("", "", joined);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(joined.createdLocalKey);
  EXPECT_EQ(joined.device.name, "Local device");
  EXPECT_EQ(joined.device.platform, layout::platformLabel());
  EXPECT_EQ(machine.DeviceID(), joined.device.id);

  // A second IdentityStore over the same path reads back what JoinDevice stored, which shows the
  // identity reached disk and is not only held by machine.
  security::IdentityStore store(keystore, false);
  Result<domain::LocalIdentityRecord> saved = store.Load(repo().Manifest.id);
  ASSERT_TRUE(saved.Ok()) << saved.Err().Message();
  EXPECT_EQ(saved->deviceId, joined.device.id);
  // The pinned signer list is exactly the owner's id, the device that signed the committed policy,
  // and the pinned version equals the one read before joining.
  EXPECT_EQ(saved->trustedPolicySigners, Ids{repo().DeviceID()});
  EXPECT_EQ(saved->trustedPolicyVersion, version);
  Result<std::optional<domain::IdentityRegistryEntry>> entry =
      store.ProjectIdentity(repo().Manifest.id);
  ASSERT_TRUE(entry.Ok() && entry->has_value());
  EXPECT_EQ((*entry)->root, repo().Root);
  EXPECT_EQ(machine.KeyPath(), store.Path(repo().Manifest.id));

  // The public record and one event, signed by the new device; the policy is untouched.
  Result<domain::DeviceRecord> record = repo().readDevice(joined.device.id);
  ASSERT_TRUE(record.Ok()) << record.Err().Message();
  Result<std::vector<domain::Event>> events = repo().History("", "", "device.joined", 0);
  ASSERT_TRUE(events.Ok() && events->size() == 1);
  EXPECT_EQ((*events)[0].deviceId, joined.device.id);
  EXPECT_EQ((*events)[0].details.at("deviceId"), domain::JSON::String(joined.device.id));
  // verifyEvent returns an Error that is false on success, so EXPECT_FALSE means the event's
  // signature checks out.
  EXPECT_FALSE(repo().verifyEvent((*events)[0]));
  auto after = Tree();
  // erase returns the number of removed keys, so 1 shows the device record is present; with it
  // removed, one more file than before remains, which is the event.
  EXPECT_EQ(after.erase(repo().devicePath(joined.device.id)), 1u);
  EXPECT_EQ(after.size(), before.size() + 1);  // the event
  // The policy bytes are unchanged: joining never re-signs the policy.
  EXPECT_EQ(after.at(repo().policyPath()), before.at(repo().policyPath()));

  // Joined, the device trusts the owner's policy but holds no role.
  Result<std::vector<DeviceGrant>> grants = machine.DeviceGrants("all");
  ASSERT_TRUE(grants.Ok()) << grants.Err().Message();
  for (const DeviceGrant& grant : *grants)
    EXPECT_NE(grant.deviceId, machine.DeviceID());
}

// Each case spoils the committed policy before a fresh device tries to join; the join must fail
// with the expected prefix, leave the tree and the keystore path untouched, and report no device
// id and no created key.
TEST_F(AccessTest, JoinRefusesAPolicyItCannotVerify) {
  const domain::Policy good = PolicyFile();
  struct Case {
    std::string name;
    std::function<void()> spoil;
    std::string message;  // a prefix of the error
  };
  // The missing case checks only this prefix, because the rest of its message comes from the file
  // system error.
  const std::string prefix = "verify existing policy before joining device: ";
  const std::vector<Case> cases = {
      {"missing", [&] { std::filesystem::remove(repo().policyPath()); }, prefix},
      {"edited",
       [&] {
         domain::Policy edited = good;
         // Adding an owner without re-signing makes the stored signature no longer match the
         // content.
         edited.owners->push_back("dev_00000000000000000000000000000000");
         WriteRawPolicy(edited);
       },
       prefix + "policy signature could not be verified"},
      {"version 0",
       [&] {
         domain::Policy zero = good;
         zero.version = 0;
         // Re-signed by the owner, so the signature verifies and only the version check can refuse
         // this policy.
         WritePolicy(zero, repo().Identity);
       },
       prefix + "policy version is required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.spoil();
    const auto before = Tree();
    // Each case gets its own keystore path, so the existence check below is not confused by an
    // earlier case.
    const std::string keystore = project_.Base() + "/keystore-" + c.name;
    Repository machine(repo().Root, repo().ManifestPath, repo().Manifest, {},
                       security::IdentityStore(keystore, false), "");
    JoinResult joined;
    const std::string message = Failure(machine.JoinDevice("laptop", "", joined));
    // rfind with position 0 only matches at the start, so this is a prefix test.
    EXPECT_EQ(message.rfind(c.message, 0), 0u) << message;
    EXPECT_TRUE(joined.device.id.empty());
    EXPECT_FALSE(joined.createdLocalKey);
    EXPECT_EQ(Tree(), before);
    EXPECT_FALSE(std::filesystem::exists(keystore));
    // Restores the good policy with its original signature, so the next case spoils a policy that
    // verifies.
    WriteRawPolicy(good);
  }
}

// Shares one device per role in local and checks the role lists written: every role lands in
// readers, writer and grantor each also add their own list, and production stays empty.
TEST_F(AccessTest, EachRoleAddsItsListsAndOnlyThose) {
  // A value in local lets each device's read below prove it received the environment key.
  ASSERT_TRUE(repo().PutVariables("local", {{"A", "1"}}, {}).Ok());
  Repository& reader = Join("reader");
  Repository& writer = Join("writer");
  Repository& grantor = Join("grantor");
  // An empty role is shared as reader, as the expected readers list shows.
  Share(reader, "local", "");  // the default role is reader
  Share(writer, "local", "reader");
  // The readers list in the expected value holds the writer's id once although it was shared as
  // reader and again as writer.
  Share(writer, "local", "writer");  // already a reader: readers keeps one entry
  Share(grantor, "local", "grantor");

  const Ids readers = {reader.DeviceID(), writer.DeviceID(), grantor.DeviceID()};
  // Lists returns readers, writers and grantors in that order.
  EXPECT_EQ(Lists("local"), (std::vector<Ids>{readers, {writer.DeviceID()}, {grantor.DeviceID()}}));
  EXPECT_EQ(Lists("production"), (std::vector<Ids>{{}, {}, {}}));

  for (Repository* device : {&reader, &writer, &grantor}) {
    Result<std::map<std::string, domain::Variable>> values = device->ReadVariables("local");
    ASSERT_TRUE(values.Ok()) << values.Err().Message();
    EXPECT_EQ(values->at("A").value, "1");
  }
  // A grantor reads and grants, but does not write.
  EXPECT_FALSE(grantor.requireGrant("local"));
  EXPECT_EQ(Failure(grantor.requireWrite("local")),
            "this device does not have write access to local");
  EXPECT_FALSE(writer.requireWrite("local"));
  // A reader gets an error from requireWrite.
  EXPECT_TRUE(reader.requireWrite("local"));
}

// One share with scope all writes a grant and a device.shared event per environment, yet signs the
// policy only once.
TEST_F(AccessTest, SharingAllGoesThroughEveryEnvironmentAndSignsThePolicyOnce) {
  Repository& device = Join("laptop");
  const std::int64_t version = PolicyFile().version;
  Share(device, "all", "reader");
  // The version rises by exactly one although both environments changed, and the owner is recorded
  // as signer.
  EXPECT_EQ(PolicyFile().version, version + 1);
  EXPECT_EQ(PolicyFile().deviceId, repo().DeviceID());

  Result<std::vector<domain::Event>> events = repo().History("", "", "device.shared", 0);
  ASSERT_TRUE(events.Ok());
  // One event per environment; History returns the newest first.
  ASSERT_EQ(events->size(), 2u);
  // Newest first: local was shared first.
  EXPECT_EQ((*events)[1].environment, "local");
  EXPECT_EQ((*events)[0].environment, "production");
  EXPECT_EQ((*events)[0].details.at("deviceId"), domain::JSON::String(device.DeviceID()));
  EXPECT_EQ((*events)[0].details.at("role"), domain::JSON::String("reader"));
  for (const std::string env : {"local", "production"}) {
    Result<domain::AccessGrantRecord> grant = repo().readAccessGrant(env, device.DeviceID());
    ASSERT_TRUE(grant.Ok()) << grant.Err().Message();
    // The grant exists and the device can open the environment key with its own identity.
    EXPECT_TRUE(device.loadEnvironmentKey(env).Ok());
  }
}

// An owner share names production, yet the new owner is added to the policy's owners, no role list
// changes, and it can open the keys of every environment.
TEST_F(AccessTest, AnOwnerShareSealsEveryEnvironmentWhateverTheScope) {
  ASSERT_TRUE(repo().PutVariables("local", {{"A", "1"}}, {}).Ok());
  Repository& owner = Join("second-owner");
  Share(owner, "production", "owner");
  // The new owner is appended after the first owner, and production's role lists stay empty, so
  // owners are kept only in the owners list.
  EXPECT_EQ(*PolicyFile().owners, (Ids{repo().DeviceID(), owner.DeviceID()}));
  EXPECT_EQ(Lists("production"), (std::vector<Ids>{{}, {}, {}}));
  // The owner reads local, an environment the share did not name, so the owner share sealed that
  // key too.
  Result<std::map<std::string, domain::Variable>> values = owner.ReadVariables("local");
  ASSERT_TRUE(values.Ok()) << values.Err().Message();
  EXPECT_EQ(values->at("A").value, "1");
  EXPECT_TRUE(owner.loadEnvironmentKey("production").Ok());
  // The new owner signs policies that the first owner, pinned to itself, now accepts.
  Repository& other = Join("other");
  ASSERT_FALSE(owner.ShareDevice(other.DeviceID(), "local", "writer"));
  EXPECT_TRUE(repo().readPolicy().Ok());
}

// A grantor may seal an environment key for a device the policy already lists, but any share that
// would change the policy or reach beyond its grant is refused without writing anything.
TEST_F(AccessTest, AGrantorSealsKeysButNeverChangesThePolicy) {
  Repository& grantor = Join("grantor");
  Repository& member = Join("member");
  Share(grantor, "local", "grantor");

  const auto before = Tree();
  // The member is not yet in local's lists, so this share would need a policy change, which only
  // an owner may sign.
  EXPECT_EQ(Failure(grantor.ShareDevice(member.DeviceID(), "local", "reader")),
            "only an owner can change the access policy; ask an owner to share this access");
  EXPECT_EQ(Failure(grantor.ShareDevice(member.DeviceID(), "local", "owner")),
            "this device does not have owner access");
  // The all scope fails on production, where the grantor holds no grant; the tree check below
  // shows local was not written either.
  EXPECT_EQ(Failure(grantor.ShareDevice(member.DeviceID(), "all", "reader")),
            "this device does not have grant access to production");
  EXPECT_EQ(Tree(), before);

  // The member already holds the role: the grantor's share seals the key again and records
  // the share, and the policy file stays byte for byte what the owner signed.
  Share(member, "local", "reader");
  const auto shared = Tree();
  // Removing the owner's grant file makes the grantor's share seal the key anew, so
  // grantedByDeviceId names the grantor.
  std::filesystem::remove(repo().accessGrantPath("local", member.DeviceID()));
  ASSERT_FALSE(grantor.ShareDevice(member.DeviceID(), "local", "reader"));
  auto after = Tree();
  // Compares against the policy as it stood after the owner's share.
  EXPECT_EQ(after.at(repo().policyPath()), shared.at(repo().policyPath()));
  Result<domain::AccessGrantRecord> grant = repo().readAccessGrant("local", member.DeviceID());
  ASSERT_TRUE(grant.Ok()) << grant.Err().Message();
  EXPECT_EQ(grant->grantedByDeviceId, grantor.DeviceID());
  EXPECT_TRUE(member.loadEnvironmentKey("local").Ok());
}

// Every refused share leaves the tree as it was, also when the failure lies in an environment
// after one that would have succeeded.
TEST_F(AccessTest, RefusedSharesWriteNothing) {
  // Two joined devices: laptop is the one shared, and other supplies a valid record and grant to
  // copy into laptop's place.
  Repository& device = Join("laptop");
  Repository& other = Join("other");
  const std::string id = device.DeviceID();
  const std::string devicePath = repo().devicePath(id);
  Result<domain::DeviceRecord> record = repo().readDevice(id);
  Result<domain::DeviceRecord> otherRecord = repo().readDevice(other.DeviceID());
  ASSERT_TRUE(record.Ok() && otherRecord.Ok());
  const domain::Policy policy = PolicyFile();
  // The owner's own production grant, kept as text so the last case can restore it byte for byte.
  const std::string ownGrant = repo().accessGrantPath("production", repo().DeviceID());
  Result<std::string> ownGrantText = ReadFile(ownGrant);
  ASSERT_TRUE(ownGrantText.Ok());
  // Overwrites laptop's record file; the ASSERT inside the lambda returns only from the lambda.
  auto writeDevice = [&](const domain::DeviceRecord& r) {
    ASSERT_FALSE(layout::writeRecordAtomic(devicePath, r, layout::kPublicFileMode));
  };

  // spoil runs before the snapshot and mend after the check, so the spoiled files are part of
  // before and only writes by ShareDevice can show up as a difference.
  struct Case {
    std::string name;
    std::string id, env, role;
    std::function<void()> spoil, mend;
    std::string message;
  };
  // A well-formed id with no record file; the expected message names the path it tried to open.
  const std::string unknown = "dev_0123456789abcdef0123456789abcdef";
  // The first three cases fail on the arguments alone; the later ones pass them and fail on a
  // spoiled record, policy or grant.
  const std::vector<Case> cases = {
      {"no id", "", "all", "reader", {}, {}, "device id is required"},
      {"bad role", id, "all", "admin", {}, {}, "role must be reader, writer, grantor, or owner"},
      {"unknown environment", id, "nope", "reader", {}, {}, "environment \"nope\" was not found"},
      {"unknown device",
       unknown,
       "local",
       "reader",
       {},
       {},
       "open " + repo().devicePath(unknown) + ": no such file or directory"},
      {"copied record", id, "local", "reader", [&] { writeDevice(*otherRecord); },
       [&] { writeDevice(*record); },
       "device file for " + id + " contains " + other.DeviceID() +
           " and does not match requested device"},
      {"forged record", id, "local", "reader",
       [&] {
         // Renaming the record without re-signing it breaks its self-signature.
         domain::DeviceRecord forged = *record;
         forged.name = "renamed";
         writeDevice(forged);
       },
       [&] { writeDevice(*record); }, "device " + id + " self-signature could not be verified"},
      {"id not bound to its key", id, "local", "reader",
       [&] {
         // Other's record relabelled with laptop's id, which the expected message shows is refused
         // by the check that binds an id to its signing key.
         domain::DeviceRecord moved = *otherRecord;
         moved.id = id;
         moved.deviceId = id;
         writeDevice(moved);
       },
       [&] { writeDevice(*record); }, "device " + id + " is not bound to its signing key"},
      {"policy edited by hand", id, "local", "reader",
       [&] {
         // A writer added to local without re-signing the policy.
         domain::Policy edited = policy;
         (*edited.environments)["local"].writers = Ids{id};
         WriteRawPolicy(edited);
       },
       [&] { WriteRawPolicy(policy); }, "policy signature could not be verified"},
      {"own grant copied from another device", id, "all", "reader",
       [&] {
         // The owner's production grant is replaced by the copy made for other; with scope all,
         // local would be shared first, so the unchanged tree shows nothing from local was written
         // when production failed.
         ASSERT_FALSE(repo().ShareDevice(other.DeviceID(), "production", "reader"));
         std::filesystem::copy_file(repo().accessGrantPath("production", other.DeviceID()),
                                    ownGrant, std::filesystem::copy_options::overwrite_existing);
       },
       [&] { ASSERT_FALSE(layout::writeFileAtomic(ownGrant, *ownGrantText, 0644)); },
       "access grant for production/" + repo().DeviceID() + " is not bound to this project"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.spoil) c.spoil();
    const auto before = Tree();
    EXPECT_EQ(Failure(repo().ShareDevice(c.id, c.env, c.role)), c.message);
    EXPECT_EQ(Tree(), before);
    if (c.mend) c.mend();
  }

  // A revoked device is refused by name.
  domain::Policy revoked = PolicyFile();
  revoked.revoked[id] = domain::DeviceRevocation{id, "2026-03-01T09:30:05Z", repo().DeviceID()};
  ASSERT_FALSE(repo().signAndWritePolicy(revoked));
  const auto before = Tree();
  EXPECT_EQ(Failure(repo().ShareDevice(id, "local", "reader")),
            "device " + id + " has been revoked; join again with a new device identity");
  EXPECT_EQ(Tree(), before);
}

// Shares across both environments, blanks one record's name and adds a grantor with no record,
// then checks the listing's rows, their order, the JSON members of a row and the environment
// filter.
TEST_F(AccessTest, GrantListingsNameSortAndMarkTheirRows) {
  Repository& zed = Join("zed");
  Repository& amy = Join("amy");
  Share(zed, "local", "reader");
  Share(amy, "local", "reader");
  Share(amy, "production", "writer");
  // A record with an empty name is listed under its id, a policy entry without any record as
  // "Unknown device".
  Result<domain::DeviceRecord> record = repo().readDevice(zed.DeviceID());
  ASSERT_TRUE(record.Ok());
  // A name of only spaces is treated as empty, so the row shows the device id instead.
  record->name = "  ";
  ASSERT_FALSE(layout::writeRecordAtomic(repo().devicePath(zed.DeviceID()), *record,
                                         layout::kPublicFileMode));
  // A grantor id with no device record, signed into production's policy so it verifies; its row is
  // named "Unknown device".
  const std::string ghost = "dev_ffffffffffffffffffffffffffffffff";
  domain::Policy policy = PolicyFile();
  (*policy.environments)["production"].grantors = Ids{ghost};
  ASSERT_FALSE(repo().signAndWritePolicy(policy));

  // An empty scope lists both environments; rows come by environment, then by roleOrder, and
  // within local's readers amy precedes the row named by zed's id.
  Result<std::vector<DeviceGrant>> grants = repo().DeviceGrants("");
  ASSERT_TRUE(grants.Ok()) << grants.Err().Message();
  std::vector<Ids> rows;
  for (const DeviceGrant& g : *grants)
    rows.push_back({g.environment, g.role, g.deviceName, g.current ? "current" : ""});
  const std::string owner = repo().Identity.name;
  EXPECT_EQ(rows, (std::vector<Ids>{{"local", "owner", owner, "current"},
                                    {"local", "reader", "amy", ""},
                                    {"local", "reader", zed.DeviceID(), ""},
                                    {"production", "owner", owner, "current"},
                                    {"production", "grantor", "Unknown device", ""},
                                    {"production", "writer", "amy", ""}}));
  // Row 1 is amy's local reader row; its platform comes from Join.
  EXPECT_EQ((*grants)[1].platform, "linux-amd64");
  EXPECT_EQ((*grants)[1].status, "active");
  // A row with a device record carries platform and status between deviceName and environment; the
  // ghost's row at index 4 has no record and omits both.
  EXPECT_EQ(members(ToJSON((*grants)[1])), (Ids{"deviceId", "deviceName", "platform", "status",
                                                "environment", "role", "current"}));
  EXPECT_EQ(members(ToJSON((*grants)[4])),
            (Ids{"deviceId", "deviceName", "environment", "role", "current"}));

  Result<std::vector<DeviceGrant>> production = repo().DeviceGrants("production");
  ASSERT_TRUE(production.Ok());
  // Production's three rows: owner, the ghost grantor and amy as writer.
  EXPECT_EQ(production->size(), 3u);
  EXPECT_EQ(failure(repo().DeviceGrants("nope")), "environment \"nope\" was not found");
}

// A device with no identity asks for approvers: owners and unrevoked grantors, each device once
// per environment, and a policy with no signature is refused.
TEST_F(AccessTest, ApproversAreOwnersAndGrantorsOnceEachWithoutTrustingThePolicy) {
  Repository& grantor = Join("grantor");
  Repository& revoked = Join("revoked");
  Share(grantor, "production", "grantor");
  Share(revoked, "production", "grantor");
  domain::Policy policy = PolicyFile();
  // The owner is a grantor of production too; it is listed once, as owner.
  (*policy.environments)["production"].grantors->push_back(repo().DeviceID());
  // The revocation is signed into the policy, so the revoked grantor is left out of the approvers.
  policy.revoked[revoked.DeviceID()] =
      domain::DeviceRevocation{revoked.DeviceID(), "2026-03-01T09:30:05Z", repo().DeviceID()};
  ASSERT_FALSE(repo().signAndWritePolicy(policy));

  // A machine without any identity asks.
  Result<Repository> stranger = OpenProject(repo().Root);
  ASSERT_TRUE(stranger.Ok()) << stranger.Err().Message();
  Result<std::vector<DeviceGrant>> approvers = stranger->AccessApprovers("all");
  ASSERT_TRUE(approvers.Ok()) << approvers.Err().Message();
  std::vector<Ids> rows;
  for (const DeviceGrant& g : *approvers)
    rows.push_back({g.environment, g.role, g.deviceId});
  // Local has only its owner; production has its owner and the one unrevoked grantor.
  EXPECT_EQ(rows, (std::vector<Ids>{{"local", "owner", repo().DeviceID()},
                                    {"production", "owner", repo().DeviceID()},
                                    {"production", "grantor", grantor.DeviceID()}}));

  // Clearing clientSig and writing the policy raw leaves it unsigned.
  domain::Policy unsignedPolicy = PolicyFile();
  unsignedPolicy.clientSig.clear();
  WriteRawPolicy(unsignedPolicy);
  EXPECT_EQ(failure(stranger->AccessApprovers("local")), "policy is not signed");
}

// Devices lists an empty project as an empty success, skips files that do not decode and orders
// the records by id.
TEST_F(AccessTest, DevicesListsDecodableRecordsById) {
  // A project with no devices directory contents still lists without error.
  ScratchProject bare;
  Result<Repository> empty = OpenProject(bare.Root());
  ASSERT_TRUE(empty.Ok()) << empty.Err().Message();
  Result<std::vector<domain::DeviceRecord>> none = empty->Devices();
  ASSERT_TRUE(none.Ok()) << none.Err().Message();
  EXPECT_TRUE(none->empty());

  Repository& a = Join("a");
  Repository& b = Join("b");
  // A file that is not JSON and a directory named like a record sit beside the real records; the
  // listing still succeeds with exactly the three decodable records.
  std::ofstream(repo().devicesDir() + "/broken.json") << "{ not json";
  std::filesystem::create_directories(repo().devicesDir() + "/dir.json");
  Result<std::vector<domain::DeviceRecord>> devices = repo().Devices();
  ASSERT_TRUE(devices.Ok()) << devices.Err().Message();
  Ids ids;
  for (const domain::DeviceRecord& d : *devices)
    ids.push_back(d.id);
  Ids want = {repo().DeviceID(), a.DeviceID(), b.DeviceID()};
  // Devices returns the records sorted by id, so the expected ids are sorted the same way.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(ids, want);
}

// roleOrder ranks the four roles from 0 to 3; any other string, including a wrongly cased role or
// an empty one, gets 4.
TEST(RoleOrder, OwnerGrantorWriterReaderThenAnythingElse) {
  EXPECT_EQ(roleOrder("owner"), 0);
  EXPECT_EQ(roleOrder("grantor"), 1);
  EXPECT_EQ(roleOrder("writer"), 2);
  EXPECT_EQ(roleOrder("reader"), 3);
  EXPECT_EQ(roleOrder("Owner"), 4);
  EXPECT_EQ(roleOrder(""), 4);
}

}  // namespace
}  // namespace quillsafe::store
