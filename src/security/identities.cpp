/*
 * Creates and checks the keys and signed records that tie a device to a project. NewDeviceIdentity
 * draws an Ed25519 seed and an X25519 private key, keeps them base64-encoded in a local identity,
 * and builds from it a public device record whose id is "dev_" plus the first 32 characters of the
 * signing key's fingerprint, then self-signs it; VerifyDeviceRecord checks that binding and the
 * signature. Each environment key is drawn at random and sealed under its own random wrapping key.
 * An access grant encrypts the wrapping key, not the environment key, to a grantee device and is
 * signed by the granting device.
 */
#include "security/identities.h"

#include <array>
#include <map>
#include <utility>

#include <sodium.h>

#include "base/base64.h"
#include "security/internal/aead.h"
#include "security/primitives.h"
#include "security/sealing.h"
#include "security/signing.h"

namespace quillsafe::security {

namespace {

constexpr std::string_view kSigningAlg = "Ed25519";
constexpr std::string_view kEncryptionAlg = "X25519";

// Keeps the given text as the key and fingerprints what UB64 returns for it; an error from UB64 is
// returned instead.
Result<domain::PublicKeyRecord> publicKeyRecord(std::string_view alg, const std::string& text) {
  Result<std::string> raw = UB64(text);
  if (!raw) return raw.Err();
  return domain::PublicKeyRecord{std::string(alg), text, Fingerprint(*raw)};
}

// newKeyRecord draws a fresh environment key and wrapping key and seals the one under the other.
Result<RotatedEnvironmentKey> newKeyRecord(std::string_view projectId, std::string_view environment,
                                           const domain::LocalIdentityRecord& identity,
                                           std::int64_t version) {
  // Two independent random keys: the environment key and the key that seals it.
  Result<SecretBytes> environmentKey = RandomBytes(internal::kKeySize);
  if (!environmentKey) return environmentKey.Err();
  Result<SecretBytes> wrappingKey = RandomBytes(internal::kKeySize);
  if (!wrappingKey) return wrappingKey.Err();
  // The record keeps only the sealed environment key and the fingerprint of its plain bytes; both
  // plain keys go back to the caller.
  Result<domain::EncryptedPayload> sealed = EncryptXChaCha(*wrappingKey, environmentKey->view());
  if (!sealed) return sealed.Err();

  domain::EnvironmentKeyRecord record;
  record.schema = std::string(domain::kEnvironmentKeySchema);
  record.projectId = std::string(projectId);
  record.environment = std::string(environment);
  record.version = version;
  record.fingerprint = Fingerprint(environmentKey->view());
  record.encryptedKey = std::move(*sealed);
  record.createdByDeviceId = identity.deviceId;
  record.createdAt = Now();
  record.updatedAt = record.createdAt;
  return RotatedEnvironmentKey{std::move(*environmentKey), std::move(*wrappingKey),
                               std::move(record)};
}

}  // namespace

// Takes the raw key bytes; PublicDeviceRecord and VerifyDeviceRecord repeat this formula over what
// UB64 returns, so all three must agree.
std::string DeviceIDFor(std::string_view signingPublicKey) {
  return "dev_" + Fingerprint(signingPublicKey).substr(0, 32);
}

Result<NewIdentity> NewDeviceIdentity(std::string_view projectId, std::string_view name,
                                      std::string_view platform) {
  // libsodium must be set up before any key is drawn.
  if (Error err = EnsureSodium()) return err;
  Result<SecretBytes> seed = RandomBytes(crypto_sign_SEEDBYTES);
  if (!seed) return seed.Err();
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> signingPublic{};
  SecretBytes signingPrivate(crypto_sign_SECRETKEYBYTES);
  // Only the seed is stored as the signing private key; the pair can be derived from it again.
  crypto_sign_seed_keypair(signingPublic.data(), signingPrivate.data(), seed->data());
  // The encryption private key is drawn directly at random, and its public key is computed from
  // it.
  Result<SecretBytes> encryptionPrivate = RandomBytes(internal::kKeySize);
  if (!encryptionPrivate) return encryptionPrivate.Err();
  Result<std::string> encryptionPublic = internal::x25519PublicKey(encryptionPrivate->view());
  if (!encryptionPublic) return encryptionPublic.Err();

  const std::string_view signingPublicBytes(reinterpret_cast<const char*>(signingPublic.data()),
                                            signingPublic.size());
  NewIdentity out;
  domain::LocalIdentityRecord& identity = out.identity;
  identity.schema = std::string(domain::kLocalIdentitySchema);
  identity.projectId = std::string(projectId);
  // The device id comes from the raw signing public key, before base64 encoding.
  identity.deviceId = DeviceIDFor(signingPublicBytes);
  identity.name = std::string(name);
  identity.platform = std::string(platform);
  identity.createdAt = Now();
  identity.signingPublicKeyB64 = EncodeBase64(signingPublicBytes);
  identity.signingPrivateKeyB64 = EncodeBase64(seed->view());
  identity.encryptionPublicKeyB64 = EncodeBase64(*encryptionPublic);
  identity.encryptionPrivateKeyB64 = EncodeBase64(encryptionPrivate->view());

  // The public device record is built from the identity just filled in and self-signed; any
  // failure returns an error and no identity.
  Result<domain::DeviceRecord> device = PublicDeviceRecord(identity);
  if (!device) return device.Err();
  if (Error err = SignDeviceRecord(*device, identity)) return err;
  out.device = std::move(*device);
  return out;
}

Result<domain::DeviceRecord> PublicDeviceRecord(const domain::LocalIdentityRecord& identity) {
  Result<domain::PublicKeyRecord> signing =
      publicKeyRecord(kSigningAlg, identity.signingPublicKeyB64);
  if (!signing) return signing.Err();
  Result<domain::PublicKeyRecord> encryption =
      publicKeyRecord(kEncryptionAlg, identity.encryptionPublicKeyB64);
  if (!encryption) return encryption.Err();
  domain::DeviceRecord record;
  record.schema = std::string(domain::kDeviceSchema);
  // Same id formula as DeviceIDFor; deviceId equals id because the record is signed by the device
  // it describes.
  record.id = "dev_" + signing->fingerprint.substr(0, 32);
  record.name = identity.name;
  record.platform = identity.platform;
  record.status = std::string(kDeviceStatusActive);
  record.createdAt = identity.createdAt;
  record.signingKey = std::move(*signing);
  record.encryptionKey = std::move(*encryption);
  record.deviceId = record.id;
  // clientSig is left empty; SignDeviceRecord must follow before VerifyDeviceRecord can accept the
  // record.
  return record;
}

Error SignDeviceRecord(domain::DeviceRecord& record, const domain::LocalIdentityRecord& identity) {
  // deviceId is forced to id, which VerifyDeviceRecord requires, and clientSig is cleared first,
  // so on failure it stays empty.
  record.deviceId = record.id;
  record.clientSig.clear();
  Result<std::string> signature = SignCanonical(record, identity);
  if (!signature) return signature.Err();
  record.clientSig = std::move(*signature);
  return {};
}

Error VerifyDeviceRecord(const domain::DeviceRecord& record) {
  const std::string& id = record.id;
  // Checks run from plain fields to the signature; the id must derive from the record's own
  // signing key, so the key that verifies the self-signature is the one the id names.
  if (record.schema != domain::kDeviceSchema) return Errorf("device {} has an invalid schema", id);
  if (record.status != kDeviceStatusActive) return Errorf("device {} is not active", id);
  Result<std::string> signingKey = UB64(record.signingKey.publicKey);
  if (!signingKey) return signingKey.Err();
  const std::string signingFingerprint = Fingerprint(*signingKey);
  if (id != "dev_" + signingFingerprint.substr(0, 32)) {
    return Errorf("device {} is not bound to its signing key", id);
  }
  if (record.deviceId != id || record.clientSig.empty()) {
    return Errorf("device {} is missing a valid self-signature", id);
  }
  // Both stored fingerprints must equal ones recomputed from the key texts.
  if (record.signingKey.fingerprint != signingFingerprint) {
    return Errorf("device {} signing fingerprint does not match", id);
  }
  Result<std::string> encryptionKey = UB64(record.encryptionKey.publicKey);
  if (!encryptionKey) return encryptionKey.Err();
  if (record.encryptionKey.fingerprint != Fingerprint(*encryptionKey)) {
    return Errorf("device {} encryption fingerprint does not match", id);
  }
  if (!VerifyCanonical(record, record.signingKey.publicKey, record.clientSig)) {
    return Errorf("device {} self-signature could not be verified", id);
  }
  return {};
}

Result<NewEnvironmentKeyResult> NewEnvironmentKey(std::string_view projectId,
                                                  std::string_view environment,
                                                  const domain::LocalIdentityRecord& identity,
                                                  const domain::DeviceRecord& ownDevice) {
  // A new environment starts at version 1 with a grant to ownDevice; the wrapping key is not
  // returned, only passed into that grant.
  Result<RotatedEnvironmentKey> made = newKeyRecord(projectId, environment, identity, 1);
  if (!made) return made.Err();
  Result<domain::AccessGrantRecord> grant =
      NewAccessGrant(projectId, environment, made->wrappingKey, identity, ownDevice, made->record);
  if (!grant) return grant.Err();
  return NewEnvironmentKeyResult{std::move(made->environmentKey), std::move(made->record),
                                 std::move(*grant)};
}

Result<RotatedEnvironmentKey> RotateEnvironmentKey(std::string_view projectId,
                                                   std::string_view environment,
                                                   const domain::LocalIdentityRecord& identity,
                                                   const domain::EnvironmentKeyRecord& current) {
  // Version 3 becomes 4; zero or a negative version restarts at 1. No grant is made here; the
  // returned wrapping key is what NewAccessGrant takes.
  const std::int64_t version = current.version > 0 ? current.version + 1 : 1;
  return newKeyRecord(projectId, environment, identity, version);
}

Result<domain::AccessGrantRecord> NewAccessGrant(std::string_view projectId,
                                                 std::string_view environment,
                                                 const SecretBytes& wrappingKey,
                                                 const domain::LocalIdentityRecord& granter,
                                                 const domain::DeviceRecord& grantee,
                                                 const domain::EnvironmentKeyRecord& keyRecord) {
  // Metadata tying the envelope to the project, environment and key fingerprint goes to
  // EncryptForDevice with the wrapping key and the grantee's encryption key.
  const std::map<std::string, std::string> meta = {
      {"project_id", std::string(projectId)},
      {"environment", std::string(environment)},
      {"key_fingerprint", keyRecord.fingerprint},
  };
  Result<domain::EnvelopeJSON> envelope =
      EncryptForDevice(grantee.encryptionKey.publicKey, wrappingKey, meta, granter);
  if (!envelope) return envelope.Err();

  domain::AccessGrantRecord grant;
  grant.schema = std::string(domain::kAccessGrantSchema);
  grant.projectId = std::string(projectId);
  grant.environment = std::string(environment);
  grant.granteeDeviceId = grantee.id;
  grant.grantedByDeviceId = granter.deviceId;
  grant.grantedAt = Now();
  // Key version and fingerprint are copied from keyRecord.
  grant.envKeyVersion = keyRecord.version;
  grant.envKeyFingerprint = keyRecord.fingerprint;
  grant.envelope = std::move(*envelope);
  // deviceId names the granter, and signing comes after every other field is set; clientSig is
  // filled only from its result.
  grant.deviceId = granter.deviceId;
  Result<std::string> signature = SignCanonical(grant, granter);
  if (!signature) return signature.Err();
  grant.clientSig = std::move(*signature);
  return grant;
}

}  // namespace quillsafe::security
