// Access grants: one signed envelope per device that may read an environment, checked against
// the current key, its granter's record and signatures, and the roles of the trusted policy.
#include <optional>
#include <string>

#include "base/error.h"
#include "layout/files.h"
#include "security/identities.h"
#include "security/sealing.h"
#include "security/signing.h"
#include "store/repository.h"

namespace quillsafe::store {
namespace {

// checkGrantKeyAndSignatures ties a grant to the environment's current key and to its granter:
// same key version and fingerprint as key.json, a granter whose device record verifies, and
// both the grant's and the envelope's signatures made by that granter.
Error checkGrantKeyAndSignatures(const Repository& repo, const domain::AccessGrantRecord& grant) {
  Result<domain::EnvironmentKeyRecord> key = repo.readEnvironmentKey(grant.environment);
  if (!key) return key.Err();
  if (grant.envKeyVersion != key->version || grant.envKeyFingerprint != key->fingerprint) {
    return Errorf("access grant for {}/{} does not match current environment key",
                  grant.environment, grant.granteeDeviceId);
  }
  Result<domain::DeviceRecord> granter = repo.readDevice(grant.grantedByDeviceId);
  if (!granter) return granter.Err();
  if (!security::VerifyCanonical(grant, granter->signingKey.publicKey, grant.clientSig)) {
    return Errorf("access grant signature could not be verified");
  }
  if (!security::VerifyEnvelope(granter->signingKey.publicKey, grant.envelope)) {
    return Errorf("access grant envelope signature could not be verified");
  }
  return {};
}

// checkGrantRoles requires the granter to hold grant rights and the grantee read rights in the
// environment.
Error checkGrantRoles(const domain::Policy& policy, const domain::AccessGrantRecord& grant) {
  if (!canGrant(policy, grant.environment, grant.grantedByDeviceId)) {
    return Errorf("access grant for {} was signed by unauthorized device {}", grant.environment,
                  grant.grantedByDeviceId);
  }
  if (!canRead(policy, grant.environment, grant.granteeDeviceId)) {
    return Errorf("access grant target {} does not have read access to {}", grant.granteeDeviceId,
                  grant.environment);
  }
  return {};
}

}  // namespace

Error Repository::writeAccessGrant(std::string_view environment,
                                   const domain::AccessGrantRecord& grant) const {
  // An empty device id would become the file ".json", which no device reads.
  if (grant.granteeDeviceId.empty()) {
    return Errorf("access grant is missing its environment or device");
  }
  return layout::writeRecordAtomic(accessGrantPath(environment, grant.granteeDeviceId), grant,
                                   layout::kPublicFileMode);
}

Result<domain::AccessGrantRecord> Repository::readAccessGrant(std::string_view environment,
                                                              std::string_view deviceId,
                                                              const domain::Policy* policy) {
  domain::AccessGrantRecord grant;
  if (Error err = layout::readJSON(accessGrantPath(environment, deviceId), grant); err) return err;
  if (grant.schema != domain::kAccessGrantSchema) {
    return Errorf("access grant for {}/{} has invalid schema", environment, deviceId);
  }
  // The file name says whose grant it is; a grant copied under another device's name (or into
  // another environment or project) is refused here.
  if (grant.projectId != Manifest.id || grant.environment != environment ||
      grant.granteeDeviceId != deviceId) {
    return Errorf("access grant for {}/{} is not bound to this project", environment, deviceId);
  }
  if (Error err = checkGrantKeyAndSignatures(*this, grant); err) return err;
  std::optional<Result<domain::Policy>> read;
  if (policy == nullptr) {
    read.emplace(readPolicy());
    if (!*read) return read->Err();
    policy = &**read;
  }
  if (Error err = checkGrantRoles(*policy, grant); err) return err;
  return grant;
}

Result<security::SecretBytes> Repository::loadEnvironmentDEK(std::string_view environment) {
  Result<domain::AccessGrantRecord> grant = readAccessGrant(environment, DeviceID());
  if (!grant) return grant.Err();
  return security::DecryptEnvelope(Identity, grant->envelope);
}

Error Repository::VerifyAccessGrantMetadataFile(std::string_view path) {
  domain::AccessGrantRecord grant;
  if (Error err = layout::readJSON(layout::resolveProjectPath(Root, path), grant); err) {
    return err;
  }
  if (grant.schema != domain::kAccessGrantSchema) {
    return Errorf("access grant has invalid schema");
  }
  if (grant.projectId != Manifest.id) return Errorf("access grant is not bound to this project");
  if (grant.environment.empty() || grant.granteeDeviceId.empty()) {
    return Errorf("access grant is missing its environment or device");
  }
  if (Error err = checkGrantKeyAndSignatures(*this, grant); err) return err;
  Result<domain::Policy> policy = readVerifiedPolicyMetadata();
  if (!policy) return policy.Err();
  return checkGrantRoles(*policy, grant);
}

Error Repository::VerifyDeviceMetadataFile(std::string_view path) const {
  domain::DeviceRecord device;
  if (Error err = layout::readJSON(layout::resolveProjectPath(Root, path), device); err) {
    return err;
  }
  return security::VerifyDeviceRecord(device);
}

}  // namespace quillsafe::store
