// Environment keys: key.json of each environment, and opening the key through this device's
// access grant.
#include <unistd.h>

#include <optional>
#include <string>
#include <utility>

#include "base/error.h"
#include "base/files.h"
#include "domain/codec.h"
#include "layout/files.h"
#include "security/identities.h"
#include "security/primitives.h"
#include "security/sealing.h"
#include "store/repository.h"

namespace quillsafe::store {

// Creates, reads and opens each environment's key. createEnvironmentKey writes the new sealed key
// record and then this device's access grant, rolling key.json back if the grant fails.
// loadEnvironmentKey returns a held push key for the same environment, or reads the policy and
// calls loadEnvironmentKeyWithPolicy. That method checks the record, the grant and read access,
// then opens the grant's envelope to get a wrapping key and decrypts the environment key with it.
// ReadEnvironmentKeyMetadata exposes only the record's public fields, which ToJSON serializes.
domain::JSON ToJSON(const EnvironmentKeyMetadata& metadata) {
  domain::JSON out = domain::JSON::Object();
  domain::AddText(out, "environment", metadata.environment);
  domain::AddInt(out, "version", metadata.version);
  domain::AddText(out, "fingerprint", metadata.fingerprint);
  domain::AddText(out, "createdAt", metadata.createdAt);
  domain::AddText(out, "updatedAt", metadata.updatedAt);
  return out;
}

Error Repository::createEnvironmentKey(std::string_view environment,
                                       const domain::DeviceRecord& device) {
  Result<security::NewEnvironmentKeyResult> made =
      security::NewEnvironmentKey(Manifest.id, environment, Identity, device);
  if (!made) return made.Err();

  // A key.json without this device's grant would lock the environment for good, so a failed
  // grant write puts back what key.json held before (or removes it).
  const std::string path = environmentKeyPath(environment);
  std::optional<std::string> previous;
  // An absent or unreadable key.json leaves previous empty, so a failed grant deletes the file
  // instead of restoring it.
  if (Result<std::string> old = layout::readStoreFile(path); old) previous = std::move(*old);

  // key.json goes first; if this write fails nothing has changed yet and no rollback is needed.
  if (Error err = layout::writeRecordAtomic(path, made->record, layout::kPublicFileMode); err) {
    return err;
  }
  if (Error err = writeAccessGrant(environment, made->grant); err) {
    // The restore's own result is discarded so the caller always sees the grant error.
    if (previous) {
      (void)layout::writeFileAtomic(path, *previous, layout::kPublicFileMode);
    } else {
      ::unlink(path.c_str());
    }
    return err;
  }
  return {};
}

Result<domain::EnvironmentKeyRecord> Repository::readEnvironmentKey(
    std::string_view environment) const {
  domain::EnvironmentKeyRecord record;
  if (Error err = layout::readJSON(environmentKeyPath(environment), record); err) return err;
  if (record.schema != domain::kEnvironmentKeySchema) {
    return Errorf("environment key for {} has invalid schema", environment);
  }
  // A well-formed key.json copied from another project or environment is refused here.
  if (record.projectId != Manifest.id || record.environment != environment) {
    return Errorf("environment key for {} is not bound to this project", environment);
  }
  return record;
}

Result<LoadedEnvironmentKey> Repository::loadEnvironmentKey(std::string_view environment) {
  // A held push key for this environment is returned without reading the policy or any file.
  if (pushKey_ && pushKey_->record.environment == environment) return *pushKey_;
  Result<domain::Policy> policy = readPolicy();
  if (!policy) return policy.Err();
  return loadEnvironmentKeyWithPolicy(environment, *policy);
}

Result<LoadedEnvironmentKey> Repository::loadEnvironmentKeyWithPolicy(
    std::string_view environment, const domain::Policy& policy) {
  Result<domain::EnvironmentKeyRecord> record = readEnvironmentKey(environment);
  if (!record) return record.Err();
  // The grant's roles are checked against the policy the caller verified moments ago, not a
  // second reading of the same file.
  Result<domain::AccessGrantRecord> grant = readAccessGrant(environment, DeviceID(), &policy);
  if (!grant) return grant.Err();
  // Comparing fingerprints before any decryption rejects a grant made for a different key.
  if (grant->envKeyFingerprint != record->fingerprint) {
    return Errorf("access grant for {} does not match environment key", environment);
  }
  if (!canRead(policy, environment, DeviceID())) {
    return Errorf("this device does not have read access to {}", environment);
  }
  // Opening the grant's envelope with this device's identity yields the wrapping key, which then
  // decrypts the environment key.
  Result<security::SecretBytes> wrappingKey = security::DecryptEnvelope(Identity, grant->envelope);
  if (!wrappingKey) return wrappingKey.Err();
  const domain::EncryptedPayload& sealed = record->encryptedKey;
  Result<security::SecretBytes> key =
      security::DecryptXChaCha(*wrappingKey, sealed.alg, sealed.nonceB64, sealed.ciphertextB64);
  if (!key) return key.Err();
  // Recomputing the fingerprint from the decrypted bytes confirms that the key matches the record.
  if (security::Fingerprint(key->view()) != record->fingerprint) {
    return Errorf("environment key fingerprint mismatch for {}", environment);
  }
  return LoadedEnvironmentKey{std::move(*key), std::move(*record)};
}

Result<EnvironmentKeyMetadata> Repository::ReadEnvironmentKeyMetadata(
    std::string_view environment) const {
  // An unknown environment name fails here, before any key file is read.
  if (Error err = requireEnvironment(environment); err) return err;
  Result<domain::EnvironmentKeyRecord> record = readEnvironmentKey(environment);
  if (!record) return record.Err();
  return EnvironmentKeyMetadata{record->environment, record->version, record->fingerprint,
                                record->createdAt, record->updatedAt};
}

}  // namespace quillsafe::store
