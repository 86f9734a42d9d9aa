// Ending a device's access: revoking another device (its roles and grants removed, the keys it
// could read rotated, a revocation entry in the policy), leaving (this machine's own identity
// deleted) and deleting the public record of a device that holds no role.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/text.h"
#include "domain/json.h"
#include "domain/records.h"
#include "layout/files.h"
#include "layout/tree.h"
#include "security/identity_store.h"
#include "security/primitives.h"
#include "store/internal/access.h"
#include "store/internal/reseal.h"
#include "store/repository.h"

namespace quillsafe::store {
namespace {

// activeOwners is the distinct owners that are not revoked.
std::set<std::string> activeOwners(const domain::Policy& policy) {
  std::set<std::string> owners;
  if (!policy.owners) return owners;
  for (const std::string& id : *policy.owners) {
    if (!isRevoked(policy, id)) owners.insert(id);
  }
  return owners;
}

void eraseAll(std::optional<std::vector<std::string>>& list, const std::string& id) {
  if (list) std::erase(*list, id);
}

// removeFile deletes a store file; one that is not there is not an error.
Error removeFile(const std::string& path) {
  if (Error err = layout::ensureQuillsafeStatePath(path); err) return err;
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return OsError("remove", path, errno);
  return {};
}

}  // namespace

Result<DeviceRevokeResult> Repository::RevokeDevice(std::string_view deviceId,
                                                    std::string_view environment) {
  const std::string target(TrimSpace(deviceId));
  if (target.empty()) return Errorf("device id is required");
  if (target == DeviceID()) {
    return Errorf(
        "cannot revoke the current device; use device leave to remove this machine's local "
        "access");
  }
  const std::string scope = environment.empty() ? "all" : std::string(environment);
  if (scope != "all") {
    if (Error err = requireEnvironment(scope); err) return err;
  }
  if (Result<domain::DeviceRecord> device = readDevice(target); !device) return device.Err();
  Result<domain::Policy> policy = readPolicy();
  if (!policy) return policy.Err();

  const bool owner = isOwner(*policy, target);
  if (owner) {
    if (scope != "all") {
      return Errorf("owner access is project-wide; revoke this device with --env all");
    }
    if (Error err = requireOwner(); err) return err;
    std::set<std::string> others = activeOwners(*policy);
    others.erase(target);
    if (others.empty()) return Errorf("cannot revoke the last owner device");
  } else {
    for (const std::string& env : grantEnvironmentNames(scope)) {
      if (Error err = requireGrant(env); err) return err;
    }
  }

  // The revocation entry shuts the device out of every environment, so every environment it
  // could read loses its grant and its key, not only those the scope names: a key it kept
  // would open everything written there afterwards.
  Result<std::vector<DeviceGrant>> grants = DeviceGrants("all");
  if (!grants) return grants.Err();
  DeviceRevokeResult result;
  result.deviceId = target;
  result.environment = scope;
  std::set<std::string> environments;
  for (const std::string& env : grantEnvironmentNames(scope))
    environments.insert(env);
  std::set<std::string> held;
  for (DeviceGrant& grant : *grants) {
    if (grant.deviceId != target) continue;
    held.insert(grant.environment);
    environments.insert(grant.environment);
    result.removed.push_back(std::move(grant));
  }
  if (result.removed.empty() && !owner) return result;
  // Only an owner's signature makes a policy that devices accept, and a revocation always
  // changes the policy.
  if (!isOwner(*policy, DeviceID()) || isRevoked(*policy, DeviceID())) {
    return Errorf("only an owner can change the access policy; ask an owner to revoke this device");
  }

  auto touched = [&](std::string path) {
    if (std::find(result.files.begin(), result.files.end(), path) == result.files.end()) {
      result.files.push_back(std::move(path));
    }
  };
  const std::string policyFile = internal::relativePath(*this, policyPath());
  domain::Policy next = *policy;
  if (owner) {
    eraseAll(next.owners, target);
    touched(policyFile);
  }
  next.revoked[target] = domain::DeviceRevocation{target, security::Now(), DeviceID()};

  for (const std::string& env : environments) {
    if (next.environments) {
      if (auto it = next.environments->find(env); it != next.environments->end()) {
        eraseAll(it->second.readers, target);
        eraseAll(it->second.writers, target);
        eraseAll(it->second.grantors, target);
      }
    }
    if (Error err = removeFile(accessGrantPath(env, target)); err) return err;
    touched(layout::accessGrantRelativePath(env, target));
    if (owner || held.contains(env)) {
      // Every key-metadata record is signed again as well: one signed by the revoked device
      // would fail verification from now on and block every later push.
      Result<std::vector<std::string>> rotated = rotateEnvironmentKey(env, next, true);
      if (!rotated) return rotated.Err();
      for (std::string& file : *rotated)
        touched(std::move(file));
    }
    if (Error err =
            recordEvent("device.revoked", env, "", {{"deviceId", domain::JSON::String(target)}});
        err) {
      return err;
    }
  }

  touched(policyFile);
  next.updatedAt = security::Now();
  if (Error err = signAndWritePolicy(next); err) return err;
  result.revoked = true;
  return result;
}

Result<DeviceLeaveResult> Repository::LeaveDevice() {
  const std::string id(TrimSpace(DeviceID()));
  if (id.empty()) return Errorf("this device has no local Quillsafe identity");
  if (UsesAutomationCredential()) {
    return Errorf("cannot leave using {}; unset it or remove that credential instead",
                  kCredentialTokenVariable);
  }
  Result<domain::Policy> policy = readPolicy();
  if (!policy) return policy.Err();
  const bool owner = isOwner(*policy, id) && !isRevoked(*policy, id);
  if (owner && activeOwners(*policy).size() < 2) {
    return Errorf(
        "cannot leave as the last owner device; grant owner access to another device first");
  }
  Result<domain::DeviceRecord> device = readDevice(id);
  const std::string name = device ? internal::deviceName(*device) : id;
  Result<security::IdentityStore> store = internal::identityStoreOf(*this);
  if (!store) return store.Err();
  const std::string identity = identityPath().empty() ? store->Path(Manifest.id) : identityPath();
  if (Error err = store->Delete(Manifest.id); err) return err;
  return DeviceLeaveResult{id, name, identity, owner, true};
}

Result<DeviceDeleteResult> Repository::DeleteDevice(std::string_view deviceId) {
  const std::string target(TrimSpace(deviceId));
  if (target.empty()) return Errorf("device id is required");
  if (target == DeviceID()) return Errorf("cannot delete the current device");
  Result<domain::DeviceRecord> device = readDevice(target);
  if (!device) return device.Err();
  if (Error err = requireOwner(); err) return err;
  const std::string name = internal::deviceName(*device);
  Result<std::vector<DeviceGrant>> grants = DeviceGrants("all");
  if (!grants) return grants.Err();
  const bool holdsRole = std::any_of(grants->begin(), grants->end(), [&](const DeviceGrant& grant) {
    return grant.deviceId == target;
  });
  if (holdsRole) return Errorf("revoke {} access before deleting this device", name);
  if (Error err = removeFile(devicePath(target)); err) return err;
  if (Error err =
          recordEvent("device.deleted", "", "", {{"deviceId", domain::JSON::String(target)}});
      err) {
    return err;
  }
  return DeviceDeleteResult{target, name, layout::accessDeviceRelativePath(target), true};
}

}  // namespace quillsafe::store
