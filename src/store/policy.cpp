// The access policy: roles, the trust anchors of the local identity, the verification chain
// every authorisation decision starts with, and signing a changed policy.
#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "domain/json.h"
#include "domain/records.h"
#include "layout/files.h"
#include "layout/names.h"
#include "layout/paths.h"
#include "platform/git.h"
#include "security/canonical.h"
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

// activeOwners is the policy's owners that are not revoked, sorted, each once: the signers a
// device trusts after accepting the policy.
std::vector<std::string> activeOwners(const domain::Policy& policy) {
  std::vector<std::string> active;
  if (policy.owners) {
    for (const std::string& id : *policy.owners) {
      if (!isRevoked(policy, id)) active.push_back(id);
    }
  }
  return layout::trustedPolicySigners(active);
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

Result<std::optional<domain::LocalIdentityRecord>> Repository::anchorTarget() const {
  using Target = std::optional<domain::LocalIdentityRecord>;
  if (!canPersistTrustedPolicyVersion() || !identityStore_) return Target();
  Result<domain::LocalIdentityRecord> stored = identityStore_->Load(Manifest.id);
  if (stored) {
    if (stored->deviceId != Identity.deviceId) return Target();
    return Target(std::move(*stored));
  }
  if (stored.Err().Is(ErrorKind::NotFound)) return Target(Identity);
  return stored.Err();
}

Error Repository::rememberTrustedPolicyVersion(std::int64_t version) {
  if (!canPersistTrustedPolicyVersion() || !identityStore_) return {};
  Result<std::optional<domain::LocalIdentityRecord>> target = anchorTarget();
  if (!target) return target.Err();
  if (!target->has_value()) return {};
  if ((*target)->trustedPolicyVersion < version) {
    (*target)->trustedPolicyVersion = version;
    if (Error err = identityStore_->Save(**target); err) return err;
  }
  Identity.trustedPolicyVersion = std::max(Identity.trustedPolicyVersion, version);
  return {};
}

Error Repository::rememberTrustedPolicySigners(const domain::Policy& policy) {
  std::vector<std::string> owners = activeOwners(policy);
  // An empty list would turn the identity into a fresh one that trusts only itself. A policy
  // that is accepted always has one active owner, its signer; only a written policy can lack one.
  if (owners.empty()) return {};
  // The common read: the anchors already are this owner list, and the store is left unread.
  if (Identity.trustedPolicySigners == owners) return {};
  if (canPersistTrustedPolicyVersion() && identityStore_) {
    Result<std::optional<domain::LocalIdentityRecord>> target = anchorTarget();
    if (!target) return target.Err();
    if (!target->has_value()) return {};
    // A newer version accepted meanwhile by another process keeps the signers it brought.
    if ((*target)->trustedPolicyVersion <= policy.version &&
        (*target)->trustedPolicySigners != owners) {
      (*target)->trustedPolicySigners = owners;
      if (Error err = identityStore_->Save(**target); err) return err;
    }
  }
  Identity.trustedPolicySigners = std::move(owners);
  return {};
}

namespace {

// samePolicy: the two are one signed document (a commit that left the file as it was).
bool samePolicy(const domain::Policy& a, const domain::Policy& b) {
  Result<std::string> left = security::CanonicalJSON(a);
  Result<std::string> right = security::CanonicalJSON(b);
  return left && right && *left == *right;
}

}  // namespace

Result<domain::Policy> Repository::committedPolicy(std::string_view commit,
                                                   std::string_view path) const {
  Result<std::string> text = platform::GitShow(Root, commit, path);
  if (!text) return text.Err();
  Result<domain::JSON> tree = domain::ParseJSON(*text);
  if (!tree) return tree.Err();
  domain::Policy policy;
  if (Error err = domain::Decode(*tree, policy); err) return err;
  if (policy.projectId != Manifest.id) {
    return Errorf("policy project id does not match this project");
  }
  return policy;
}

bool Repository::policyFollows(const domain::Policy& previous, const domain::Policy& next) const {
  const std::string& signer = next.deviceId;
  if (next.version <= previous.version) return false;
  if (!isOwner(previous, signer) || isRevoked(previous, signer)) return false;
  // The version must also stand on its own: signed by one of its own active owners, with the
  // signature checked against the signer's device record of the working tree.
  return verifyPolicySignature(next).Ok();
}

bool Repository::followsCommittedPolicyHistory(const domain::Policy& policy) const {
  const std::int64_t floor = trustedVersion(Identity, storedIdentity());
  Result<std::string> path = layout::RelPath(Root, policyPath());
  if (!path) return false;
  Result<std::vector<std::string>> commits = platform::GitLog(Root, *path);
  if (!commits) return false;
  // Walk back to the newest committed version signed by a trusted signer; every version met on
  // the way is one this identity has not yet seen.
  std::optional<domain::Policy> anchor;
  std::vector<domain::Policy> missed;  // newest first
  for (const std::string& commit : *commits) {
    Result<domain::Policy> committed = committedPolicy(commit, *path);
    if (!committed) return false;
    // Versions rise along the chain and its start may not be older than what this identity
    // already accepted, so nothing further back can start one.
    if (committed->version < floor) return false;
    if (trustsPolicySigner(committed->deviceId)) {
      anchor = std::move(*committed);
      break;
    }
    missed.push_back(std::move(*committed));
  }
  if (!anchor || !verifyPolicySignature(*anchor)) return false;
  const domain::Policy* previous = &*anchor;
  for (auto it = missed.rbegin(); it != missed.rend(); ++it) {
    if (samePolicy(*previous, *it)) continue;
    if (!policyFollows(*previous, *it)) return false;
    previous = &*it;
  }
  return samePolicy(*previous, policy) || policyFollows(*previous, policy);
}

bool Repository::committedPolicyHistoryMissing() const {
  Result<std::string> path = layout::RelPath(Root, policyPath());
  if (!path) return false;
  Result<std::vector<std::string>> commits = platform::GitLog(Root, *path);
  if (!commits) return commits.Err().Is(ErrorKind::NotFound);  // no git, or no repository
  const std::int64_t floor = trustedVersion(Identity, storedIdentity());
  for (const std::string& commit : *commits) {
    Result<domain::Policy> committed = committedPolicy(commit, *path);
    if (!committed) return false;
    if (committed->version < floor || trustsPolicySigner(committed->deviceId)) return false;
  }
  // The oldest commit at hand is still newer than every policy this identity trusts.
  return true;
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
    // A device that missed the change which made this signer an owner catches up through the
    // committed history; git is asked only here, never when the signer is trusted.
    if (!*bootstrapped && (versionErr || !followsCommittedPolicyHistory(policy))) {
      // A credential cannot learn new owners any other way, and CI checkouts are often shallow:
      // the refusal then says what is missing and both ways out.
      if (!versionErr && UsesAutomationCredential() && committedPolicyHistoryMissing()) {
        return Errorf(
            "policy signer {} is not trusted by this local identity, and the git history that "
            "leads to its policy from one this {} trusts is missing; fetch the full history (git "
            "fetch --unshallow) or create the credential again",
            *signer, kCredentialTokenVariable);
      }
      return Errorf("policy signer {} is not trusted by this local identity", *signer);
    }
  }
  if (Error err = verifyPolicyVersion(policy); err) return err;
  return rememberTrustedPolicySigners(policy);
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
  if (Error err = rememberTrustedPolicyVersion(policy.version); err) return err;
  // The writer's anchors follow what it wrote only when it could read it back: signed by one of
  // its own active owners.
  if (!isOwner(policy, policy.deviceId) || isRevoked(policy, policy.deviceId)) return {};
  return rememberTrustedPolicySigners(policy);
}

}  // namespace quillsafe::store
