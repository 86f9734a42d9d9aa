// Device identities (an Ed25519 signing pair and an X25519 encryption pair per machine and
// project), their self-signed public device records, environment keys sealed under a wrapping
// key, and access grants that seal the wrapping key to one device.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "domain/records.h"
#include "security/secret_bytes.h"

namespace quillsafe::security {

inline constexpr std::string_view kDeviceStatusActive = "active";

// DeviceIDFor is "dev_" and the first 32 hexadecimal digits of the fingerprint of a raw 32-byte
// Ed25519 public key: a device id cannot be chosen, only derived.
std::string DeviceIDFor(std::string_view signingPublicKey);

// A new identity and its signed public record.
struct NewIdentity {
  domain::LocalIdentityRecord identity;
  domain::DeviceRecord device;
};

// NewDeviceIdentity makes fresh key pairs from the random source and returns the private
// identity with its self-signed device record; on failure nothing.
Result<NewIdentity> NewDeviceIdentity(std::string_view projectId, std::string_view name,
                                      std::string_view platform);

// PublicDeviceRecord is the unsigned public record of an identity: id recomputed from the
// signing key, both public keys with their fingerprints, status "active", device_id the id.
// Fails when a public key text of the identity does not decode.
Result<domain::DeviceRecord> PublicDeviceRecord(const domain::LocalIdentityRecord& identity);

// SignDeviceRecord self-signs a device record: device_id becomes the record's id and client_sig
// the identity's signature over its canonical form.
Error SignDeviceRecord(domain::DeviceRecord& record, const domain::LocalIdentityRecord& identity);

// VerifyDeviceRecord checks a device record against its own keys, in this order: schema,
// status, signing key readable, id bound to the signing key, self-signed, signing fingerprint,
// encryption key readable, encryption fingerprint, signature. Each failure names the device
// ("device %s is not active", ...); an unreadable key gives the decoding error itself.
Error VerifyDeviceRecord(const domain::DeviceRecord& record);

// A new environment key: the key, its record (the key sealed under a fresh wrapping key) and the
// creating device's grant of the wrapping key.
struct NewEnvironmentKeyResult {
  SecretBytes environmentKey;
  domain::EnvironmentKeyRecord record;
  domain::AccessGrantRecord grant;
};

// NewEnvironmentKey makes version 1 of an environment's key and grants it to the creator.
Result<NewEnvironmentKeyResult> NewEnvironmentKey(std::string_view projectId,
                                                  std::string_view environment,
                                                  const domain::LocalIdentityRecord& identity,
                                                  const domain::DeviceRecord& ownDevice);

// A rotated environment key: the new keys and record. No grants are made.
struct RotatedEnvironmentKey {
  SecretBytes environmentKey;
  SecretBytes wrappingKey;
  domain::EnvironmentKeyRecord record;
};

// RotateEnvironmentKey makes the next version (current version + 1, or 1 when the current one
// is zero or below) with fresh keys.
Result<RotatedEnvironmentKey> RotateEnvironmentKey(std::string_view projectId,
                                                   std::string_view environment,
                                                   const domain::LocalIdentityRecord& identity,
                                                   const domain::EnvironmentKeyRecord& current);

// NewAccessGrant seals the wrapping key to the grantee's encryption key, bound to the project,
// environment and key fingerprint, and signs the grant with the granting identity.
Result<domain::AccessGrantRecord> NewAccessGrant(std::string_view projectId,
                                                 std::string_view environment,
                                                 const SecretBytes& wrappingKey,
                                                 const domain::LocalIdentityRecord& granter,
                                                 const domain::DeviceRecord& grantee,
                                                 const domain::EnvironmentKeyRecord& keyRecord);

}  // namespace quillsafe::security
