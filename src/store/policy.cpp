// The access policy: roles, the trust anchors of the local identity, the verification chain
// every authorisation decision starts with, and signing a changed policy.
#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "domain/records.h"
#include "layout/files.h"
#include "security/signing.h"
#include "store/repository.h"

namespace quillsafe::store {

namespace {

bool contains(const std::optional<std::vector<std::string>>& list, std::string_view id) {
  return list && std::find(list->begin(), list->end(), id) != list->end();
}

// environmentPolicy is the environment's entry; a missing one has empty lists.
const domain::EnvironmentPolicy* environmentPolicy(const domain::Policy& policy,
                                                   std::string_view environment) {
  if (!policy.environments) return nullptr;
  auto it = policy.environments->find(std::string(environment));
  return it == policy.environments->end() ? nullptr : &it->second;
}

bool inList(const domain::Policy& policy, std::string_view environment, std::string_view id,
            std::optional<std::vector<std::string>> domain::EnvironmentPolicy::*list) {
  const domain::EnvironmentPolicy* env = environmentPolicy(policy, environment);
  return env != nullptr && contains(env->*list, id);
}

bool listed(const std::vector<std::string>& list, std::string_view id) {
  return std::find(list.begin(), list.end(), id) != list.end();
}

}  // namespace

// ---- Roles ----

bool isRevoked(const domain::Policy& policy, std::string_view deviceId) {
  auto it = policy.revoked.find(std::string(deviceId));
  return it != policy.revoked.end() && it->second.deviceId == deviceId;
}

bool isOwner(const domain::Policy& policy, std::string_view deviceId) {
  return contains(policy.owners, deviceId);
}

bool canRead(const domain::Policy& policy, std::string_view environment,
             std::string_view deviceId) {
  using EP = domain::EnvironmentPolicy;
  if (isRevoked(policy, deviceId)) return false;
  return isOwner(policy, deviceId) || inList(policy, environment, deviceId, &EP::readers) ||
         inList(policy, environment, deviceId, &EP::writers) ||
         inList(policy, environment, deviceId, &EP::grantors);
}

bool canWrite(const domain::Policy& policy, std::string_view environment,
              std::string_view deviceId) {
  if (isRevoked(policy, deviceId)) return false;
  return isOwner(policy, deviceId) ||
         inList(policy, environment, deviceId, &domain::EnvironmentPolicy::writers);
}

bool canGrant(const domain::Policy& policy, std::string_view environment,
              std::string_view deviceId) {
  if (isRevoked(policy, deviceId)) return false;
  return isOwner(policy, deviceId) ||
         inList(policy, environment, deviceId, &domain::EnvironmentPolicy::grantors);
}

std::string policyRole(const domain::Policy& policy, std::string_view environment,
                       std::string_view deviceId) {
  using EP = domain::EnvironmentPolicy;
  if (isOwner(policy, deviceId)) return "owner";
  if (inList(policy, environment, deviceId, &EP::grantors)) return "grantor";
  if (inList(policy, environment, deviceId, &EP::writers)) return "writer";
  if (inList(policy, environment, deviceId, &EP::readers)) return "reader";
  return "";
}

std::vector<std::string> policyDeviceIDs(const domain::Policy& policy,
                                         std::string_view environment) {
  std::set<std::string> ids;
  auto add = [&](const std::optional<std::vector<std::string>>& list) {
    if (!list) return;
    for (const std::string& id : *list) {
      if (!isRevoked(policy, id)) ids.insert(id);
    }
  };
  add(policy.owners);
  if (const domain::EnvironmentPolicy* env = environmentPolicy(policy, environment)) {
    add(env->grantors);
    add(env->writers);
    add(env->readers);
  }
  return {ids.begin(), ids.end()};
}

bool isPolicyTrustError(const Error& err) {
  if (!err) return false;
  const std::string message = err.Message();
  return message.find("policy signer") != std::string::npos &&
         message.find("not trusted") != std::string::npos;
}

// ---- Reading and verifying ----

Result<domain::Policy> Repository::readPolicyFile() const {
  domain::Policy policy;
  if (Error err = layout::readJSON(policyPath(), policy); err) return err;
  if (policy.projectId != Manifest.id) {
    return Errorf("policy project id does not match this project");
  }
  return policy;
}

Result<std::string> Repository::verifyPolicySignature(const domain::Policy& policy) const {
  const std::string& signer = policy.deviceId;
  if (signer.empty() || policy.clientSig.empty()) return Errorf("policy is not signed");
  if (!isOwner(policy, signer)) return Errorf("policy was signed by non-owner device {}", signer);
  if (isRevoked(policy, signer)) return Errorf("policy was signed by revoked device {}", signer);
  Result<domain::DeviceRecord> device = readDevice(signer);
  if (!device) return device.Err();
  if (!security::VerifyCanonical(policy, device->signingKey.publicKey, policy.clientSig)) {
    return Errorf("policy signature could not be verified");
  }
  return signer;
}

bool Repository::canPersistTrustedPolicyVersion() const {
  return !Identity.deviceId.empty() && !identityPath_.empty() &&
         identityPath_ != kCredentialTokenVariable;
}

Result<std::optional<domain::LocalIdentityRecord>> Repository::storedIdentity() const {
  using Stored = std::optional<domain::LocalIdentityRecord>;
  if (!canPersistTrustedPolicyVersion() || !identityStore_) return Stored();
  Result<domain::LocalIdentityRecord> stored = identityStore_->Load(Manifest.id);
  if (!stored) {
    if (stored.Err().Is(ErrorKind::NotFound)) return Stored();
    return stored.Err();
  }
  if (stored->deviceId != Identity.deviceId) return Stored();
  return Stored(std::move(*stored));
}

bool Repository::trustsPolicySigner(std::string_view signer) const {
  if (signer.empty()) return false;
  if (listed(Identity.trustedPolicySigners, signer)) return true;
  // The stored identity sees anchors written since this repository was opened (by this
  // process's other reads or by another process).
  Result<std::optional<domain::LocalIdentityRecord>> stored = storedIdentity();
  bool storedHasSigners = false;
  if (stored && stored->has_value()) {
    if (listed((*stored)->trustedPolicySigners, signer)) return true;
    storedHasSigners = !(*stored)->trustedPolicySigners.empty();
  }
  if (!Identity.trustedPolicySigners.empty() || storedHasSigners) return false;
  // An identity that pins nobody yet trusts only what it signed itself.
  return signer == Identity.deviceId;
}

Result<bool> Repository::bootstrapPolicySignerForTrustedVersion(const domain::Policy& policy,
                                                                std::string_view signer) {
  if (signer.empty() || !isOwner(policy, signer)) return false;
  // A pinned identity never takes a new signer by this route.
  if (!Identity.trustedPolicySigners.empty()) return false;
  const bool persist = canPersistTrustedPolicyVersion();
  domain::LocalIdentityRecord target = Identity;
  if (persist) {
    Result<std::optional<domain::LocalIdentityRecord>> stored = storedIdentity();
    if (!stored || !stored->has_value()) return false;
    target = std::move(**stored);
  }
  if (!target.trustedPolicySigners.empty() || target.trustedPolicyVersion == 0 ||
      policy.version != target.trustedPolicyVersion) {
    return false;
  }
  target.trustedPolicySigners = {std::string(signer)};
  if (persist) {
    if (!identityStore_ || identityStore_->Save(target)) return false;
    Identity.trustedPolicyVersion =
        std::max(Identity.trustedPolicyVersion, target.trustedPolicyVersion);
  }
  Identity.trustedPolicySigners = target.trustedPolicySigners;
  return true;
}

namespace {

// trustedVersion is the highest version this identity has accepted, in memory or stored.
std::int64_t trustedVersion(const domain::LocalIdentityRecord& identity,
                            const Result<std::optional<domain::LocalIdentityRecord>>& stored) {
  std::int64_t version = identity.trustedPolicyVersion;
  if (stored && stored->has_value()) version = std::max(version, (*stored)->trustedPolicyVersion);
  return version;
}

Error checkPolicyVersion(std::int64_t version, std::int64_t trusted) {
  if (version <= 0) return Errorf("policy version is required");
  if (trusted > 0 && version < trusted) {
    return Errorf("policy version {} is older than trusted local policy version {}", version,
                  trusted);
  }
  return {};
}

}  // namespace

Error Repository::verifyPolicyVersion(const domain::Policy& policy) {
  const std::int64_t trusted = trustedVersion(Identity, storedIdentity());
  if (Error err = checkPolicyVersion(policy.version, trusted); err) return err;
  if (policy.version > trusted) return rememberTrustedPolicyVersion(policy.version);
  return {};
}

Error Repository::rememberTrustedPolicyVersion(std::int64_t version) {
  if (!canPersistTrustedPolicyVersion() || !identityStore_) return {};
  domain::LocalIdentityRecord target;
  Result<domain::LocalIdentityRecord> stored = identityStore_->Load(Manifest.id);
  if (stored) {
    if (stored->deviceId != Identity.deviceId) return {};
    target = std::move(*stored);
  } else if (stored.Err().Is(ErrorKind::NotFound)) {
    target = Identity;
  } else {
    return stored.Err();
  }
  if (target.trustedPolicyVersion < version) {
    target.trustedPolicyVersion = version;
    if (Error err = identityStore_->Save(target); err) return err;
  }
  Identity.trustedPolicyVersion = std::max(Identity.trustedPolicyVersion, version);
  return {};
}

Error Repository::verifyTrustedPolicy(const domain::Policy& policy) {
  Result<std::string> signer = verifyPolicySignature(policy);
  if (!signer) return signer.Err();
  if (!trustsPolicySigner(*signer)) {
    // A policy that the version ratchet refuses anyway must not pin its signer first: nothing
    // is written by a read that fails.
    const Error versionErr =
        checkPolicyVersion(policy.version, trustedVersion(Identity, storedIdentity()));
    Result<bool> bootstrapped = false;
    if (!versionErr) bootstrapped = bootstrapPolicySignerForTrustedVersion(policy, *signer);
    if (!bootstrapped) return bootstrapped.Err();
    if (!*bootstrapped) {
      return Errorf("policy signer {} is not trusted by this local identity", *signer);
    }
  }
  return verifyPolicyVersion(policy);
}

Result<domain::Policy> Repository::readPolicy() {
  if (pushPolicy_) return *pushPolicy_;
  Result<domain::Policy> policy = readPolicyFile();
  if (!policy) return policy;
  if (Error err = verifyTrustedPolicy(*policy); err) return err;
  return policy;
}

Result<domain::Policy> Repository::readVerifiedPolicyMetadata() {
  Result<domain::Policy> policy = readPolicy();
  if (!policy) return policy;
  if (policy->version <= 0) return Errorf("policy version is required");
  return policy;
}

Error Repository::VerifyPolicyMetadata() const {
  Result<domain::Policy> policy = readPolicyFile();
  if (!policy) return policy.Err();
  if (Result<std::string> signer = verifyPolicySignature(*policy); !signer) return signer.Err();
  if (policy->version <= 0) return Errorf("policy version is required");
  return {};
}

// ---- Rights of the current device ----

Error Repository::requireOwner() {
  Result<domain::Policy> policy = readPolicy();
  if (!policy) return policy.Err();
  if (!isOwner(*policy, DeviceID())) return Errorf("this device does not have owner access");
  return {};
}

Error Repository::requireWrite(std::string_view environment) {
  Result<domain::Policy> policy = readPolicy();
  if (!policy) return policy.Err();
  if (!canWrite(*policy, environment, DeviceID())) {
    return Errorf("this device does not have write access to {}", environment);
  }
  return {};
}

Error Repository::requireGrant(std::string_view environment) {
  Result<domain::Policy> policy = readPolicy();
  if (!policy) return policy.Err();
  if (!canGrant(*policy, environment, DeviceID())) {
    return Errorf("this device does not have grant access to {}", environment);
  }
  return {};
}

// ---- Writing ----

Error Repository::signAndWritePolicy(domain::Policy& policy) {
  domain::Policy next = policy;
  if (next.version <= 0) {
    next.version = 1;
  } else if (!next.clientSig.empty()) {
    next.version += 1;
  }
  // Written below the trusted version, the policy would lock this device out of its own
  // project; such a policy is refused before anything is written.
  const std::int64_t trusted = trustedVersion(Identity, storedIdentity());
  if (Error err = checkPolicyVersion(next.version, trusted); err) return err;
  next.deviceId = DeviceID();
  next.clientSig.clear();
  Result<std::string> sig = security::SignCanonical(next, Identity);
  if (!sig) return sig.Err();
  next.clientSig = std::move(*sig);
  if (Error err = layout::writeRecordAtomic(policyPath(), next, layout::kPublicFileMode); err) {
    return err;
  }
  policy = next;
  return rememberTrustedPolicyVersion(policy.version);
}

}  // namespace quillsafe::store
