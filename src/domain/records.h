// Every persisted record of the project and of the per-user identity store, and the value
// objects that reads return, as plain structs with one JSON codec each. Member names are the
// JSON member names, except that the signing pair device_id and client_sig is deviceId and
// clientSig in every signed record; where such a record also has a JSON member deviceId, that
// one is named for its role (granteeDeviceId, actorDeviceId, requesterDeviceId).
//
// Codecs: ToJSON writes the members in table order with the omit-when-empty rules; Decode and
// FromJSON<T> (domain/codec.h) read, ignoring unknown members, reading missing or null
// members as empty and failing on a member of the wrong JSON type. ParseRecord<T> and
// WriteRecord read and write the indented file form. Records that hold a floating-point
// annotation return Result<JSON> from ToJSON because a number that is not finite has no JSON
// text.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "domain/codec.h"
#include "domain/json.h"

namespace quillsafe::domain {

// Schema identifiers: the kind and version of each record.
inline constexpr std::string_view kProjectSchema = "quillsafe.project.v1";
inline constexpr std::string_view kDeviceSchema = "quillsafe.device.v1";
inline constexpr std::string_view kPolicySchema = "quillsafe.policy.v1";
inline constexpr std::string_view kEnvironmentKeySchema = "quillsafe.environment-key.v1";
inline constexpr std::string_view kAccessGrantSchema = "quillsafe.access-grant.v1";
inline constexpr std::string_view kValueSchema = "quillsafe.value.v1";
inline constexpr std::string_view kEnvironmentKeyMetadataSchema =
    "quillsafe.environment-key-metadata.v1";
inline constexpr std::string_view kEventSchema = "quillsafe.event.v1";
inline constexpr std::string_view kAccessRequestSchema = "quillsafe.access-request.v1";
inline constexpr std::string_view kSuppressionSchema = "quillsafe.suppression.v1";
inline constexpr std::string_view kLocalIdentitySchema = "quillsafe.local-identity.go.v1";
inline constexpr std::string_view kIdentityRegistrySchema = "quillsafe.identity-registry.v1";

// The zero time in RFC 3339 form, which value records carry in their legacy createdAt.
inline constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

// ---- Devices ----

struct PublicKeyRecord {
  std::string alg;  // "Ed25519" or "X25519"
  std::string publicKey;
  std::string fingerprint;
};

struct DeviceRecord {
  std::string schema;
  std::string id;
  std::string name;      // omitted when empty
  std::string platform;  // omitted when empty
  std::string status;
  std::string createdAt;
  PublicKeyRecord signingKey;
  PublicKeyRecord encryptionKey;
  std::string deviceId;   // device_id, omitted when empty
  std::string clientSig;  // client_sig, omitted when empty
};

// ---- Policy ----

// Role lists that were never set are written as null, empty ones as [].
struct EnvironmentPolicy {
  std::optional<std::vector<std::string>> readers;
  std::optional<std::vector<std::string>> writers;
  std::optional<std::vector<std::string>> grantors;
};

struct DeviceRevocation {
  std::string deviceId;
  std::string revokedAt;
  std::string revokedByDeviceId;
};

struct Policy {
  std::string schema;
  std::string projectId;
  std::int64_t version = 0;
  std::string updatedAt;
  std::optional<std::vector<std::string>> owners;
  std::optional<std::map<std::string, EnvironmentPolicy>> environments;
  std::map<std::string, DeviceRevocation> revoked;  // omitted when empty
  std::string deviceId;
  std::string clientSig;
};

// ---- Environment keys and grants ----

struct EncryptedPayload {
  std::string alg;
  std::string nonceB64;
  std::string ciphertextB64;
};

struct EnvironmentKeyRecord {
  std::string schema;
  std::string projectId;
  std::string environment;
  std::int64_t version = 0;
  std::string fingerprint;
  EncryptedPayload encryptedKey;
  std::string createdByDeviceId;
  std::string createdAt;
  std::string updatedAt;
};

// Member names use underscores in the file.
struct EnvelopeJSON {
  std::string id;
  std::string version;
  std::string alg;  // omitted when empty
  std::string to_device_public_key;
  std::string from_ephemeral_public_key;
  std::string nonce_b64;
  std::string ciphertext_b64;
  std::string created_at;
  std::map<std::string, std::string> meta;  // omitted when empty
  std::string aad_b64;                      // omitted when empty
  std::string sender_kid;                   // omitted when empty
  std::string signature_b64;                // omitted when empty
};

struct AccessGrantRecord {
  std::string schema;
  std::string projectId;
  std::string environment;
  std::string granteeDeviceId;  // the JSON member deviceId: the device the grant is for
  std::string grantedByDeviceId;
  std::string grantedAt;
  std::int64_t envKeyVersion = 0;
  std::string envKeyFingerprint;
  EnvelopeJSON envelope;
  std::string deviceId;   // device_id, omitted when empty
  std::string clientSig;  // client_sig, omitted when empty
};

// ---- Values ----

struct SecretAAD {
  std::string org;
  std::string project;
  std::string env;
  std::string name;
};

struct ValueChangeContext {
  std::string reason;  // omitted when empty
};

// Member names use underscores in the file.
struct SecretBody {
  std::string name;
  std::string env;
  std::string ciphertext;  // "b64:" + base64
  std::string nonce;       // "b64:" + base64
  std::string alg;
  SecretAAD aad;
  std::optional<std::map<std::string, std::string>> claims;
  std::int64_t if_version = 0;               // omitted when zero
  std::int64_t env_kek_version = 0;          // omitted when zero
  std::string env_kek_fingerprint;           // omitted when empty
  std::int64_t line_bytes = 0;               // omitted when zero
  std::optional<ValueChangeContext> change;  // omitted when absent
  std::string clientSig;                     // client_sig, omitted when empty
};

struct ValueRecord {
  std::string schema;
  std::string projectId;
  std::string environment;
  std::string key;
  std::int64_t version = 0;
  std::string updatedAt;
  std::string updatedByDeviceId;
  SecretBody secret;
  // Members of older records: read and otherwise unused. A record written now has an
  // encryptedValue whose three texts are empty and the zero time in createdAt.
  std::string keyHash;                            // omitted when empty
  EncryptedPayload encryptedValue;                // always written
  std::optional<EncryptedPayload> encryptedNote;  // omitted when absent
  bool sensitive = false;                         // omitted when false
  std::string createdByDeviceId;                  // omitted when empty
  std::string createdAt = std::string(kZeroTime);
};

// ---- Key metadata ----

// One typed annotation. Exactly the member of the type is set; a set member is written even
// when it is empty, zero or false.
struct KeyAnnotationValue {
  std::string type;                        // "string", "number" or "bool"
  std::optional<std::string> stringValue;  // member "string"
  std::optional<double> numberValue;       // member "number"; must be finite to be written
  std::optional<bool> boolValue;           // member "bool"
};

using KeyAnnotations = std::map<std::string, KeyAnnotationValue>;

struct EnvironmentKeyMetadataRecord {
  std::string schema;
  std::string projectId;
  std::string environment;
  std::string key;
  std::string status;                             // "active" or "commented"
  std::int64_t position = 0;                      // omitted when zero
  KeyAnnotations annotations;                     // omitted when empty
  std::optional<EncryptedPayload> encryptedNote;  // omitted when absent
  std::string createdByDeviceId;                  // omitted when empty
  std::string createdAt;                          // omitted when empty
  std::string updatedByDeviceId;                  // omitted when empty
  std::string updatedAt;                          // omitted when empty
  std::string deviceId;                           // device_id, omitted when empty
  std::string clientSig;                          // client_sig, omitted when empty
};

// ---- Events ----

struct Event {
  std::string schema;
  std::string action;
  std::string projectId;
  std::string environment;    // omitted when empty
  std::string key;            // omitted when empty
  std::string actorDeviceId;  // the JSON member deviceId, omitted when empty
  std::string gitHead;        // omitted when empty
  std::string occurredAt;
  std::map<std::string, JSON> details;  // omitted when empty; names written sorted
  std::string deviceId;                 // device_id, omitted when empty
  std::string clientSig;                // client_sig, omitted when empty
};

// ---- Access requests ----

struct AccessRequest {
  std::string schema;
  std::string projectId;
  std::string id;
  std::string requesterDeviceId;  // the JSON member deviceId
  std::string environment;
  std::string role;
  std::string reason;  // omitted when empty
  std::string createdAt;
  std::string deviceId;   // device_id, omitted when empty
  std::string clientSig;  // client_sig, omitted when empty
};

struct AccessRequestReview {
  std::string schema;
  std::string projectId;
  std::string requestId;
  std::string status;  // "approved" or "denied"
  std::string reviewedByDeviceId;
  std::string reviewedAt;
  std::string reason;     // omitted when empty
  std::string deviceId;   // device_id, omitted when empty
  std::string clientSig;  // client_sig, omitted when empty
};

struct AccessRequestFile {
  std::string schema;
  std::string projectId;
  AccessRequest request;
  std::optional<AccessRequestReview> review;  // omitted while the request is pending
};

// ---- Suppressions ----

struct SuppressionRecord {
  std::string schema;
  std::string projectId;
  std::string id;
  std::string source;  // omitted when empty
  std::string code;
  std::string environment;  // omitted when empty
  std::string key;          // omitted when empty
  std::string path;         // omitted when empty
  std::int64_t line = 0;    // omitted when zero
  std::int64_t column = 0;  // omitted when zero
  std::string kind;         // omitted when empty
  std::string fingerprint;  // omitted when empty
  std::string reason;       // omitted when empty
  std::string createdByDeviceId;
  std::string createdAt;
  std::string expiresAt;  // omitted when empty
  std::string deviceId;   // device_id, omitted when empty
  std::string clientSig;  // client_sig, omitted when empty
};

// ---- Per-user identity store ----

struct LocalIdentityRecord {
  std::string schema;
  std::string projectId;
  std::string deviceId;  // the JSON member deviceId: this machine's device id
  std::string name;      // omitted when empty
  std::string platform;  // omitted when empty
  std::string createdAt;
  std::string signingPublicKeyB64;
  std::string signingPrivateKeyB64;
  std::string encryptionPublicKeyB64;
  std::string encryptionPrivateKeyB64;
  std::vector<std::string> trustedPolicySigners;  // omitted when empty
  std::int64_t trustedPolicyVersion = 0;          // omitted when zero
};

struct IdentityRegistryEntry {
  std::string projectId;
  std::string projectName;
  std::string root;
  std::string deviceId;
  std::string identity;
  std::string updatedAt;
};

// The entry list is always written as a list, [] when empty; null reads as empty.
struct IdentityRegistry {
  std::string schema;
  std::int64_t version = 0;
  std::vector<IdentityRegistryEntry> entries;
};

// ---- Project manifest (its JSON form; the file form is YAML) ----

struct Environment {
  std::string name;
  std::string type;
};

// Every member is written; the lists are lists, never null.
struct ProjectManifest {
  std::string schema;
  std::string id;
  std::string name;
  std::string language;
  std::string framework;
  std::string packageManager;
  std::string deployTarget;
  std::string activityMode;
  std::vector<std::string> auditEnvs;
  std::map<std::string, Environment> environments;
  std::string scanLevel;
  std::vector<std::string> scanIgnores;
};

// ---- Value objects returned by reads (never stored) ----

struct Variable {
  std::string key;
  std::string value;  // omitted when empty
  bool hasValue = false;
  bool valueOmitted = false;  // omitted when false
  bool sensitive = false;
  bool commented = false;      // omitted when false
  std::string note;            // omitted when empty
  std::string updatedAt;       // omitted when empty
  KeyAnnotations annotations;  // omitted when empty
};

struct DiffEntry {
  std::string key;
  std::string localValue;   // omitted when empty
  std::string storedValue;  // omitted when empty
  std::string sourceValue;  // omitted when empty
  std::string targetValue;  // omitted when empty
};

struct DiffSummary {
  std::int64_t added = 0;
  std::int64_t changed = 0;
  std::int64_t removed = 0;
  std::int64_t unchanged = 0;
};

struct EnvDiff {
  std::string environment;
  std::string sourceEnvironment;  // omitted when empty
  std::string targetEnvironment;  // omitted when empty
  std::string file;
  std::optional<std::vector<DiffEntry>> added;
  std::optional<std::vector<DiffEntry>> changed;
  std::optional<std::vector<DiffEntry>> removed;
  std::optional<std::vector<std::string>> unchanged;
  DiffSummary summary;
};

// ---- Codecs ----

JSON ToJSON(const PublicKeyRecord& r);
JSON ToJSON(const DeviceRecord& r);
JSON ToJSON(const EnvironmentPolicy& r);
JSON ToJSON(const DeviceRevocation& r);
JSON ToJSON(const Policy& r);
JSON ToJSON(const EncryptedPayload& r);
JSON ToJSON(const EnvironmentKeyRecord& r);
JSON ToJSON(const EnvelopeJSON& r);
JSON ToJSON(const AccessGrantRecord& r);
JSON ToJSON(const SecretAAD& r);
JSON ToJSON(const ValueChangeContext& r);
JSON ToJSON(const SecretBody& r);
JSON ToJSON(const ValueRecord& r);
// The number annotation must be finite: "number annotation value must be finite".
Result<JSON> ToJSON(const KeyAnnotationValue& r);
Result<JSON> ToJSON(const KeyAnnotations& r);
Result<JSON> ToJSON(const EnvironmentKeyMetadataRecord& r);
JSON ToJSON(const Event& r);
JSON ToJSON(const AccessRequest& r);
JSON ToJSON(const AccessRequestReview& r);
JSON ToJSON(const AccessRequestFile& r);
JSON ToJSON(const SuppressionRecord& r);
JSON ToJSON(const LocalIdentityRecord& r);
JSON ToJSON(const IdentityRegistryEntry& r);
JSON ToJSON(const IdentityRegistry& r);
JSON ToJSON(const Environment& r);
JSON ToJSON(const ProjectManifest& r);
Result<JSON> ToJSON(const Variable& r);
JSON ToJSON(const DiffEntry& r);
JSON ToJSON(const DiffSummary& r);
JSON ToJSON(const EnvDiff& r);

Error Decode(const JSON& value, PublicKeyRecord& out);
Error Decode(const JSON& value, DeviceRecord& out);
Error Decode(const JSON& value, EnvironmentPolicy& out);
Error Decode(const JSON& value, DeviceRevocation& out);
Error Decode(const JSON& value, Policy& out);
Error Decode(const JSON& value, EncryptedPayload& out);
Error Decode(const JSON& value, EnvironmentKeyRecord& out);
Error Decode(const JSON& value, EnvelopeJSON& out);
Error Decode(const JSON& value, AccessGrantRecord& out);
Error Decode(const JSON& value, SecretAAD& out);
Error Decode(const JSON& value, ValueChangeContext& out);
Error Decode(const JSON& value, SecretBody& out);
Error Decode(const JSON& value, ValueRecord& out);
Error Decode(const JSON& value, KeyAnnotationValue& out);
Error Decode(const JSON& value, EnvironmentKeyMetadataRecord& out);
Error Decode(const JSON& value, Event& out);
Error Decode(const JSON& value, AccessRequest& out);
Error Decode(const JSON& value, AccessRequestReview& out);
Error Decode(const JSON& value, AccessRequestFile& out);
Error Decode(const JSON& value, SuppressionRecord& out);
Error Decode(const JSON& value, LocalIdentityRecord& out);
Error Decode(const JSON& value, IdentityRegistryEntry& out);
Error Decode(const JSON& value, IdentityRegistry& out);
Error Decode(const JSON& value, Environment& out);
Error Decode(const JSON& value, ProjectManifest& out);
Error Decode(const JSON& value, Variable& out);
Error Decode(const JSON& value, DiffEntry& out);
Error Decode(const JSON& value, DiffSummary& out);
Error Decode(const JSON& value, EnvDiff& out);

// RecordJSON is ToJSON for any record, always as a Result, for callers generic over records.
template <typename R>
Result<JSON> RecordJSON(const R& record) {
  return ToJSON(record);
}

// ParseRecord reads a record from its file text.
template <typename R>
Result<R> ParseRecord(std::string_view text) {
  Result<JSON> tree = ParseJSON(text);
  if (!tree) return tree.Err();
  return FromJSON<R>(*tree);
}

// WriteRecord writes the file form of a record: std::string, or Result<std::string> for the
// records whose ToJSON can fail.
template <typename R>
auto WriteRecord(const R& record) {
  if constexpr (std::is_same_v<decltype(ToJSON(record)), JSON>) {
    return WriteIndented(ToJSON(record));
  } else {
    Result<JSON> tree = ToJSON(record);
    if (!tree) return Result<std::string>(tree.Err());
    return Result<std::string>(WriteIndented(*tree));
  }
}

}  // namespace quillsafe::domain
