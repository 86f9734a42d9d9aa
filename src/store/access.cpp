// Devices and access: the device records of the project, joining this machine as a new device,
// sharing roles with another device (policy lists and key grants), and the listings of who
// holds which role where.
#include "store/internal/access.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/text.h"
#include "domain/codec.h"
#include "domain/json.h"
#include "domain/records.h"
#include "layout/files.h"
#include "layout/names.h"
#include "security/identities.h"
#include "security/identity_store.h"
#include "security/primitives.h"
#include "store/repository.h"

namespace quillsafe::store {
namespace internal {

// The name shown for a device is its trimmed name, or its id when the name is blank; a record
// named "  " with id "d1" shows as "d1".
std::string deviceName(const domain::DeviceRecord& record) {
  const std::string_view name = TrimSpace(record.name);
  return name.empty() ? record.id : std::string(name);
}

// Returns the store the repository already holds when it has one, and otherwise a new store from
// NewIdentityStore, so callers work the same either way.
Result<security::IdentityStore> identityStoreOf(const Repository& repo) {
  if (repo.identityStore()) return *repo.identityStore();
  return security::NewIdentityStore();
}

}  // namespace internal

namespace {

// Label given to a joining device when JoinDevice gets an empty name.
constexpr std::string_view kDefaultJoinName = "Local device";

// An empty environment and the word "all" both mean every environment of the manifest;
// grantEnvironmentNames expands them, and callers skip the existence check for them.
bool isAllScope(std::string_view environment) {
  return environment.empty() || environment == "all";
}

// Only these four role names pass ShareDevice; any other text is refused.
bool isRole(std::string_view role) {
  return role == kRoleReader || role == kRoleWriter || role == kRoleGrantor || role == kRoleOwner;
}

// addOnce appends id unless the list holds it already, and says whether the list changed.
bool addOnce(std::optional<std::vector<std::string>>& list, const std::string& id) {
  // A list that already holds the id is left alone, so sharing the same role twice reports no
  // change.
  if (list && std::find(list->begin(), list->end(), id) != list->end()) return false;
  // An absent list is created here, so the first id turns a missing list into a list of one.
  if (!list) list.emplace();
  list->push_back(id);
  return true;
}

// addRole puts the device into the lists a share of the role adds it to, and says whether the
// policy changed. Roles only accumulate: nothing is taken out of any list.
bool addRole(domain::Policy& policy, std::string_view environment, std::string_view role,
             const std::string& id) {
  // Owner is project-wide: it goes into the owners list only and touches no environment's lists.
  if (role == kRoleOwner) return addOnce(policy.owners, id);
  // The environment map, and through operator[] the entry for this environment, are created on
  // demand.
  if (!policy.environments) policy.environments.emplace();
  domain::EnvironmentPolicy& lists = (*policy.environments)[std::string(environment)];
  bool changed = false;
  // A writer or grantor is also put into readers below, so every environment role includes
  // reading; a writer is not made a grantor, nor the reverse.
  if (role == kRoleWriter) changed = addOnce(lists.writers, id);
  if (role == kRoleGrantor) changed = addOnce(lists.grantors, id);
  // addOnce comes first so readers is updated even when another list already changed; written the
  // other way round, || would skip it.
  return addOnce(lists.readers, id) || changed;
}

// grantRow is one listing row; devices holds the records by id.
DeviceGrant grantRow(const std::map<std::string, const domain::DeviceRecord*>& devices,
                     const std::string& deviceId, std::string environment, std::string role,
                     const std::string& currentId) {
  DeviceGrant grant;
  grant.deviceId = deviceId;
  grant.environment = std::move(environment);
  grant.role = std::move(role);
  // Marks the row of the device this repository acts as.
  grant.current = deviceId == currentId;
  auto it = devices.find(deviceId);
  // A device named in the policy whose record is missing or does not decode is listed under
  // kUnknownDevice, with platform and status left empty.
  if (it == devices.end()) {
    grant.deviceName = std::string(internal::kUnknownDevice);
    return grant;
  }
  grant.deviceName = internal::deviceName(*it->second);
  grant.platform = it->second->platform;
  grant.status = it->second->status;
  return grant;
}

// The map holds pointers into devices, which must outlive it; for a repeated id the first record
// is kept.
std::map<std::string, const domain::DeviceRecord*> byId(
    const std::vector<domain::DeviceRecord>& devices) {
  std::map<std::string, const domain::DeviceRecord*> out;
  for (const domain::DeviceRecord& device : devices)
    out.emplace(device.id, &device);
  return out;
}

void sortGrants(std::vector<DeviceGrant>& grants) {
  // Rows sort by environment, then role rank (owner, grantor, writer, reader), then name, and last
  // by id, so two devices with one name still come out in the same order each time.
  std::sort(grants.begin(), grants.end(), [](const DeviceGrant& a, const DeviceGrant& b) {
    if (a.environment != b.environment) return a.environment < b.environment;
    if (roleOrder(a.role) != roleOrder(b.role)) return roleOrder(a.role) < roleOrder(b.role);
    if (a.deviceName != b.deviceName) return a.deviceName < b.deviceName;
    return a.deviceId < b.deviceId;
  });
}

}  // namespace

// Rank used for sorting rows; a role outside the four gets 4 and sorts after all of them.
int roleOrder(std::string_view role) {
  if (role == kRoleOwner) return 0;
  if (role == kRoleGrantor) return 1;
  if (role == kRoleWriter) return 2;
  if (role == kRoleReader) return 3;
  return 4;
}

domain::JSON ToJSON(const DeviceGrant& grant) {
  domain::JSON out = domain::JSON::Object();
  domain::AddText(out, "deviceId", grant.deviceId);
  domain::AddText(out, "deviceName", grant.deviceName);
  // Platform and status are left out when empty, as they are for a device without a record.
  domain::AddText(out, "platform", grant.platform, domain::Empty::Omit);
  domain::AddText(out, "status", grant.status, domain::Empty::Omit);
  domain::AddText(out, "environment", grant.environment);
  domain::AddText(out, "role", grant.role);
  domain::AddBool(out, "current", grant.current);
  return out;
}

domain::JSON ToJSON(const DeviceRevokeResult& result) {
  domain::JSON out = domain::JSON::Object();
  domain::AddText(out, "deviceId", result.deviceId);
  domain::AddText(out, "environment", result.environment);
  // Both lists are written even when empty, so readers always find an array.
  domain::AddList(out, "removed", result.removed, domain::Empty::Keep);
  domain::AddList(out, "files", result.files, domain::Empty::Keep);
  domain::AddBool(out, "revoked", result.revoked);
  return out;
}

domain::JSON ToJSON(const DeviceLeaveResult& result) {
  domain::JSON out = domain::JSON::Object();
  domain::AddText(out, "deviceId", result.deviceId);
  domain::AddText(out, "device", result.device);
  domain::AddText(out, "identity", result.identity);
  domain::AddBool(out, "owner", result.owner);
  domain::AddBool(out, "left", result.left);
  return out;
}

domain::JSON ToJSON(const DeviceDeleteResult& result) {
  domain::JSON out = domain::JSON::Object();
  domain::AddText(out, "deviceId", result.deviceId);
  domain::AddText(out, "device", result.device);
  domain::AddText(out, "file", result.file);
  domain::AddBool(out, "deleted", result.deleted);
  return out;
}

std::vector<std::string> Repository::grantEnvironmentNames(std::string_view environment) const {
  // A named environment is returned as is, without checking that the manifest has it; callers
  // check that with requireEnvironment.
  if (!isAllScope(environment)) return {std::string(environment)};
  std::vector<std::string> names;
  names.reserve(Manifest.environments.size());
  // The manifest's map is keyed by name, so the names come sorted.
  for (const auto& entry : Manifest.environments)
    names.push_back(entry.first);
  return names;
}

Result<std::vector<domain::DeviceRecord>> Repository::Devices() const {
  const std::string dir = devicesDir();
  Result<std::vector<std::string>> names = layout::listJSONFiles(dir);
  if (!names) return names.Err();
  std::vector<domain::DeviceRecord> devices;
  devices.reserve(names->size());
  for (const std::string& name : *names) {
    domain::DeviceRecord device;
    // A file that does not decode is no device; listing does not judge signatures.
    if (layout::readJSON(dir + "/" + name, device)) continue;
    devices.push_back(std::move(device));
  }
  // Sorting by id makes the listing independent of the directory's order.
  std::sort(
      devices.begin(), devices.end(),
      [](const domain::DeviceRecord& a, const domain::DeviceRecord& b) { return a.id < b.id; });
  return devices;
}

Error Repository::JoinDevice(std::string_view name, std::string_view platform, JoinResult& result) {
  // The result is reset first, so on any error the caller sees no device and createdLocalKey
  // false.
  result = JoinResult{};
  const std::string label = name.empty() ? std::string(kDefaultJoinName) : std::string(name);
  // Without a given platform, the label of the machine running the command is used.
  const std::string platformLabel =
      platform.empty() ? layout::platformLabel() : std::string(platform);
  // The new identity and record exist only in memory until every policy check below passes;
  // nothing is saved before then.
  Result<security::NewIdentity> made =
      security::NewDeviceIdentity(Manifest.id, label, platformLabel);
  if (!made) return made.Err();

  // The joining machine trusts nothing yet: the committed policy's own signature, by an owner
  // it names, is all there is to check, and its signer becomes the one this identity pins.
  Result<domain::Policy> policy = readPolicyFile();
  if (!policy) return Wrapf(policy.Err(), "verify existing policy before joining device");
  Result<std::string> signer = verifyPolicySignature(*policy);
  if (!signer) return Wrapf(signer.Err(), "verify existing policy before joining device");
  // A policy with version 0 or below is refused even when its signature verifies.
  if (policy->version <= 0) {
    return Errorf("verify existing policy before joining device: policy version is required");
  }
  // The one verified signer becomes the identity's only trusted policy signer, and the verified
  // version is recorded with it.
  made->identity.trustedPolicySigners = layout::trustedPolicySigners({*signer});
  made->identity.trustedPolicyVersion = policy->version;

  Result<security::IdentityStore> store = internal::identityStoreOf(*this);
  if (!store) return store.Err();
  // The identity is saved, then registered under the project's name and root, before the device
  // record is written.
  if (Error err = store->Save(made->identity); err) return err;
  if (Error err = store->RegisterProjectIdentity(made->identity, Manifest.name, Root); err) {
    return err;
  }
  // The repository switches to the new identity and its store here, before writeDevice and
  // recordEvent run.
  Identity = made->identity;
  identityPath_ = store->Path(Manifest.id);
  identityStore_ = std::move(*store);

  // If this write fails, the identity saved above stays in the store.
  if (Error err = writeDevice(made->device); err) return err;
  result.device = made->device;
  result.createdLocalKey = true;
  return recordEvent("device.joined", "", "",
                     {{"deviceId", domain::JSON::String(made->device.id)}});
}

Error Repository::ShareDevice(std::string_view deviceId, std::string_view environment,
                              std::string_view role) {
  if (deviceId.empty()) return Errorf("device id is required");
  // An empty role means reader: ShareDevice("d1", "prod", "") adds d1 to prod's readers.
  const std::string_view shared = role.empty() ? kRoleReader : role;
  if (!isRole(shared)) return Errorf("role must be reader, writer, grantor, or owner");
  Result<domain::Policy> policy = readPolicy();
  if (!policy) return policy.Err();
  const std::string target(deviceId);
  // A revoked id is never given access again; the device must join under a new id.
  if (isRevoked(*policy, target)) {
    return Errorf("device {} has been revoked; join again with a new device identity", target);
  }

  // Everything that can refuse the share is checked before the first file is written. Owner
  // access is project-wide, so an owner receives the key of every environment whatever the
  // scope named.
  if (!isAllScope(environment)) {
    // A named scope must exist, even for an owner share whose scope is then widened.
    if (Error err = requireEnvironment(environment); err) return err;
  }
  const bool owner = shared == kRoleOwner;
  // For an owner the scope becomes every environment: sharing owner on "staging" grants keys for
  // all of them.
  const std::vector<std::string> environments = grantEnvironmentNames(owner ? "all" : environment);
  if (owner) {
    // Only an owner may make another owner.
    if (Error err = requireOwner(); err) return err;
  }
  // Changes go to a copy, so the policy as read stays the basis for the signer check below.
  domain::Policy next = *policy;
  bool changed = false;
  for (const std::string& env : environments) {
    // Each environment is checked again, and a non-owner share needs the caller's grant rights in
    // each; the first refusal returns before any file is written.
    if (Error err = requireEnvironment(env); err) return err;
    if (!owner) {
      if (Error err = requireGrant(env); err) return err;
    }
    // changed stays on the right so addRole runs for every environment.
    changed = addRole(next, env, shared, target) || changed;
  }
  // Only an owner's signature makes a policy that devices accept; a grantor can seal keys to a
  // device that already holds the role, but cannot give it a new one.
  const bool signsPolicy = isOwner(*policy, DeviceID()) && !isRevoked(*policy, DeviceID());
  // A share that changes no list passes even for a grantor, who then only reseals keys.
  if (changed && !signsPolicy) {
    return Errorf("only an owner can change the access policy; ask an owner to share this access");
  }
  Result<domain::DeviceRecord> device = readDevice(target);
  if (!device) return device.Err();
  std::vector<domain::AccessGrantRecord> grants;
  grants.reserve(environments.size());
  // Every grant is built, reading each key record and unwrapping its DEK, before any is written,
  // so a failure here leaves no grant files behind.
  for (const std::string& env : environments) {
    Result<domain::EnvironmentKeyRecord> key = readEnvironmentKey(env);
    if (!key) return key.Err();
    Result<security::SecretBytes> wrappingKey = loadEnvironmentDEK(env);
    if (!wrappingKey) return wrappingKey.Err();
    Result<domain::AccessGrantRecord> grant =
        security::NewAccessGrant(Manifest.id, env, *wrappingKey, Identity, *device, *key);
    if (!grant) return grant.Err();
    grants.push_back(std::move(*grant));
  }

  // Grants and their events are written environment by environment; an error stops there, with the
  // earlier grants already written.
  for (std::size_t i = 0; i < environments.size(); ++i) {
    if (Error err = writeAccessGrant(environments[i], grants[i]); err) return err;
    if (Error err = recordEvent("device.shared", environments[i], "",
                                {{"deviceId", domain::JSON::String(target)},
                                 {"role", domain::JSON::String(std::string(shared))}});
        err) {
      return err;
    }
  }
  if (!signsPolicy) return {};  // the device held the role already: the policy stays as it is
  // An owner re-signs the policy with a fresh updatedAt even when no list changed.
  next.updatedAt = security::Now();
  return signAndWritePolicy(next);
}

Result<std::vector<DeviceGrant>> Repository::DeviceGrants(std::string_view environment) {
  if (!isAllScope(environment)) {
    if (Error err = requireEnvironment(environment); err) return err;
  }
  Result<domain::Policy> policy = readPolicy();
  if (!policy) return policy.Err();
  Result<std::vector<domain::DeviceRecord>> devices = Devices();
  if (!devices) return devices.Err();
  const auto records = byId(*devices);
  std::vector<DeviceGrant> grants;
  for (const std::string& env : grantEnvironmentNames(environment)) {
    // Rows come from the verified policy, one per device it lists for the environment; a device
    // whose policyRole is empty is left out.
    for (const std::string& id : policyDeviceIDs(*policy, env)) {
      std::string role = policyRole(*policy, env, id);
      if (role.empty()) continue;
      grants.push_back(grantRow(records, id, env, std::move(role), DeviceID()));
    }
  }
  sortGrants(grants);
  return grants;
}

Result<std::vector<DeviceGrant>> Repository::AccessApprovers(std::string_view environment) const {
  if (!isAllScope(environment)) {
    if (Error err = requireEnvironment(environment); err) return err;
  }
  // A machine asking for access may trust no policy yet: the signature alone is checked.
  Result<domain::Policy> policy = readPolicyFile();
  if (!policy) return policy.Err();
  if (Result<std::string> signer = verifyPolicySignature(*policy); !signer) return signer.Err();
  // Versions below 1 are refused, as JoinDevice does.
  if (policy->version < 1) return Errorf("policy version is required");
  Result<std::vector<domain::DeviceRecord>> devices = Devices();
  if (!devices) return devices.Err();
  const auto records = byId(*devices);
  // Iterated in place of an owners or grantors list that is absent.
  const std::vector<std::string> none;
  std::vector<DeviceGrant> grants;
  for (const std::string& env : grantEnvironmentNames(environment)) {
    // Kept per environment, so an id appears once in each; owners are added first, so an owner who
    // is also a grantor is listed only as owner.
    std::set<std::string> listed;
    auto add = [&](const std::optional<std::vector<std::string>>& ids, std::string_view role) {
      for (const std::string& id : ids ? *ids : none) {
        // Revoked devices are never offered as approvers.
        if (isRevoked(*policy, id) || !listed.insert(id).second) continue;
        grants.push_back(grantRow(records, id, env, std::string(role), DeviceID()));
      }
    };
    add(policy->owners, kRoleOwner);
    if (policy->environments) {
      if (auto it = policy->environments->find(env); it != policy->environments->end()) {
        add(it->second.grantors, kRoleGrantor);
      }
    }
  }
  sortGrants(grants);
  return grants;
}

}  // namespace quillsafe::store
