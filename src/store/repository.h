// The opened project: its root, manifest and signing identity, and every operation that reads
// or writes the .quillsafe/ tree. A command owns one Repository for its whole run; it holds no
// open files, and every file is read fresh when needed.
//
// Where each group of operations lives:
//   repository.cpp       accessors, path helpers, environment checks, SaveManifest
//   open.cpp             FindRoot, Open, OpenProject, CleanupOrphanedLocalIdentities
//   policy.cpp           role checks, policy reading, trust anchors, requireOwner/Write/Grant,
//                        signAndWritePolicy, VerifyPolicyMetadata
//   devices.cpp          readDevice, writeDevice
//   credential_token.cpp automation-credential tokens (store/credential_token.h)
//   keys.cpp             environment keys: createEnvironmentKey, readEnvironmentKey,
//                        loadEnvironmentKey(WithPolicy), ReadEnvironmentKeyMetadata
//   grants.cpp           writeAccessGrant, readAccessGrant, loadEnvironmentDEK,
//                        VerifyAccessGrantMetadataFile, VerifyDeviceMetadataFile
//   events.cpp           recordEvent, History, verifyEvent
//   setup.cpp            Setup
//   access.cpp           roleOrder, Devices, JoinDevice, ShareDevice, DeviceGrants,
//                        AccessApprovers, grantEnvironmentNames, the access results' JSON
//   revocation.cpp       RevokeDevice, LeaveDevice, DeleteDevice
//   suppressions.cpp     CreateSuppression, Suppressions, verification, expiry and matching
//   requests.cpp         access requests: CreateAccessRequest, ListAccessRequests, reviews
//   credentials.cpp      CreateAutomationCredential, AutomationCredentials
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/files.h"
#include "domain/json.h"
#include "domain/records.h"
#include "security/identity_store.h"
#include "security/secret_bytes.h"
#include "security/values.h"
#include "store/credential_token.h"

namespace quillsafe::store {

// The environment variable that carries an automation credential, and the identity path of a
// repository whose identity came from it.
inline constexpr std::string_view kCredentialTokenVariable = "QUILLSAFE_CI_TOKEN";

inline constexpr std::string_view kPolicySchema = "quillsafe.policy.v1";

// One local identity whose checkout is gone, and the result of a clean-up run.
struct LocalIdentityCleanupEntry {
  std::string projectId;
  std::string projectName;
  std::string root;
  std::string deviceId;
  std::string identity;
  std::string reason;
};

struct LocalIdentityCleanupResult {
  std::string registry;
  bool dryRun = false;
  std::vector<LocalIdentityCleanupEntry> orphaned;
  std::vector<LocalIdentityCleanupEntry> removed;
};

domain::JSON ToJSON(const LocalIdentityCleanupEntry& entry);
domain::JSON ToJSON(const LocalIdentityCleanupResult& result);

// The public facts of an environment's key.json.
struct EnvironmentKeyMetadata {
  std::string environment;
  std::int64_t version = 0;
  std::string fingerprint;
  std::string createdAt;
  std::string updatedAt;
};

domain::JSON ToJSON(const EnvironmentKeyMetadata& metadata);

// An opened environment key with the record it was decrypted from.
struct LoadedEnvironmentKey {
  security::SecretBytes key;
  domain::EnvironmentKeyRecord record;
};

// What a new project is made from (the setup command gathers it).
struct SetupOptions {
  std::string projectName;
  std::vector<domain::Environment> environments;
  std::string deviceName;
  std::string devicePlatform;
  std::string language;
  std::string framework;
  std::string packageManager;
  std::string deployTarget;
  std::string activityMode;
  bool force = false;
};

// ---- Value records and variables (values.cpp, variables.cpp, key_metadata.cpp) ----

// What one read of an environment's variables shares: the verified policy, the environment key
// (loaded on first use) and each signer's device record (read on first use).
struct VariableReadContext {
  domain::Policy policy;
  std::optional<LoadedEnvironmentKey> environmentKey;
  std::map<std::string, domain::DeviceRecord> devices;
  // The value keys of one derivation context under environmentKey, derived by the first read
  // that needed them (every value of an environment names the same context).
  std::optional<std::pair<std::string, security::ValueKeys>> valueKeys;
  // A frozen context is shared by the threads of a parallel read: nothing is added to it, so
  // a device it does not hold is read again each time and a key it does not hold is an error.
  bool frozen = false;
};

// One input of a push: the value and, when given, its commented status.
struct VariablePutInput {
  std::string value;
  std::optional<bool> commented;
};

struct PutOptions {
  std::string reason;
  bool sync = false;  // also delete stored keys absent from the input
};

struct VariableWriteOptions {
  std::string reason;
  std::optional<bool> commented;
};

struct PushResult {
  std::string environment;
  std::string file;
  std::vector<std::string> created;
  std::vector<std::string> updated;
  std::vector<std::string> deleted;
  std::vector<std::string> unchanged;
};

struct VariableStatusUpdateResult {
  std::string environment;
  std::string key;
  bool commented = false;
  bool updated = false;
};

struct VariableMetadata {
  std::string environment;
  std::string key;
  std::int64_t version = 0;
  std::string updatedAt;
  std::string updatedByDeviceId;
  bool commented = false;
  bool validSignature = false;
  std::string signatureError;
  domain::KeyAnnotations annotations;
};

// A change applied to a key-metadata record by updateKeyMetadata.
using KeyMetadataChange = std::function<Error(domain::EnvironmentKeyMetadataRecord&)>;

domain::JSON ToJSON(const PushResult& result);
domain::JSON ToJSON(const VariableStatusUpdateResult& result);
Result<domain::JSON> ToJSON(const VariableMetadata& metadata);

// ---- Environments (environments.cpp) ----

struct EnvironmentResult {
  domain::Environment environment;
  bool created = false;
};

domain::JSON ToJSON(const EnvironmentResult& result);

// ---- Key annotations (key_metadata.cpp) ----

struct KeyAnnotation {
  std::string name;
  domain::KeyAnnotationValue value;
};

struct KeyAnnotationsResult {
  std::string environment;
  std::string key;
  std::vector<KeyAnnotation> annotations;  // sorted by name
};

Result<domain::JSON> ToJSON(const KeyAnnotation& annotation);
Result<domain::JSON> ToJSON(const KeyAnnotationsResult& result);

// normalizeAnnotationName trims and lower-cases a name and checks its length and pattern;
// normalizeAnnotationValue checks a value and keeps only the member of its type.
Result<std::string> normalizeAnnotationName(std::string_view name);
Result<domain::KeyAnnotationValue> normalizeAnnotationValue(
    const domain::KeyAnnotationValue& value);

// ---- Diff and pull (pull.cpp) ----

struct PullOptions {
  std::string File;               // empty: the environment's default file
  std::vector<std::string> Only;  // empty: every key
  bool DryRun = false;
  bool Replace = false;
  bool Backup = false;
  bool Force = false;  // carried for the command; no effect on the store
  bool ShowValue = false;
  bool SkipEvent = false;
};

struct PullResult {
  std::string environment;
  std::string file;  // as given or defaulted, not resolved
  bool dryRun = false;
  std::string backupFile;  // omitted when empty
  std::vector<domain::Variable> variables;
  std::int64_t written = 0;
};

// Pull's outcome: the result and the merged file text. err is set when the file was written
// but recording the pull event failed (the result is still valid).
struct PullOutcome {
  PullResult result;
  std::string content;
};

domain::JSON ToJSON(const PullResult& result);

// defaultEnvFileName is ".env" for the environments local and default, else ".env.<name>".
std::string defaultEnvFileName(std::string_view environment);

// buildEnvDiff compares two sides (first: local/source, second: stored/target).
domain::EnvDiff buildEnvDiff(const std::map<std::string, std::string>& first,
                             const std::map<std::string, std::string>& second,
                             const std::vector<std::string>& only, bool showValues);

// ---- Key rotation (rotation.cpp) ----

struct EnvironmentKeyRotationResult {
  std::string environment;
  std::int64_t previousVersion = 0;
  std::int64_t nextVersion = 0;
  std::string previousFingerprint;
  std::string nextFingerprint;
  std::vector<std::string> files;  // relative to the project root, key.json first
  bool rotated = false;
};

domain::JSON ToJSON(const EnvironmentKeyRotationResult& result);

// ---- Devices and access (access.cpp, revocation.cpp) ----

// The four role names, always lower case.
inline constexpr std::string_view kRoleOwner = "owner";
inline constexpr std::string_view kRoleGrantor = "grantor";
inline constexpr std::string_view kRoleWriter = "writer";
inline constexpr std::string_view kRoleReader = "reader";

// roleOrder sorts listings: owner 0, grantor 1, writer 2, reader 3, anything else 4.
int roleOrder(std::string_view role);

// One device's role in one environment, as listed by DeviceGrants and AccessApprovers.
struct DeviceGrant {
  std::string deviceId;
  std::string deviceName;  // trimmed; the id when blank and a record exists; "Unknown device"
  std::string platform;    // omitted when empty
  std::string status;      // omitted when empty
  std::string environment;
  std::string role;
  bool current = false;
};

struct DeviceRevokeResult {
  std::string deviceId;
  std::string environment;           // the scope as used: a name or "all"
  std::vector<DeviceGrant> removed;  // [] when none
  std::vector<std::string> files;    // project-relative, each once, in the order first touched
  bool revoked = false;
};

struct DeviceLeaveResult {
  std::string deviceId;
  std::string device;    // the device name
  std::string identity;  // where the removed identity was kept
  bool owner = false;    // this device was an active owner
  bool left = false;
};

struct DeviceDeleteResult {
  std::string deviceId;
  std::string device;  // the device name
  std::string file;    // project-relative path of the removed device file
  bool deleted = false;
};

domain::JSON ToJSON(const DeviceGrant& grant);
domain::JSON ToJSON(const DeviceRevokeResult& result);
domain::JSON ToJSON(const DeviceLeaveResult& result);
domain::JSON ToJSON(const DeviceDeleteResult& result);

// ---- Suppressions (suppressions.cpp) ----

inline constexpr std::string_view kSuppressionSourceReview = "review";
inline constexpr std::string_view kSuppressionSourceScan = "scan";
inline constexpr std::string_view kSuppressionSourceHygiene = "hygiene";
inline constexpr std::string_view kHardcodedSecretCode = "hardcoded_secret";

// One file of .quillsafe/suppressions/ with what its check found.
struct SuppressionEntry {
  domain::SuppressionRecord suppression;
  std::string file;  // relative to the project root, "/"-separated
  bool expired = false;
  bool validSignature = false;
  std::string signatureError;  // why the record does not count; omitted when empty
};

domain::JSON ToJSON(const SuppressionEntry& entry);

struct CreateSuppressionInput {
  std::string Source;
  std::string Code;
  std::string Environment;
  std::string Key;
  std::string Path;
  std::int64_t Line = 0;
  std::int64_t Column = 0;
  std::string Kind;
  std::string Fingerprint;
  std::string Reason;
  std::string ExpiresAt;  // RFC 3339, empty: never
};

// What a finding offers for matching.
struct SuppressionTarget {
  std::string source;
  std::string code;
  std::string environment;
  std::string key;
  std::string path;
  std::int64_t line = 0;
  std::int64_t column = 0;
  std::string kind;
  std::string fingerprint;
  std::vector<std::string> alternativeFingerprints;
  std::string message;
};

// suppressionFingerprint is "sha256:" and the hex SHA-256 of the trimmed parts (an empty part
// written "-") joined by zero bytes.
std::string suppressionFingerprint(const std::vector<std::string_view>& parts);
// normalizeSuppressionPath trims and removes a leading "./"; ...ForMatch also turns
// backslashes into slashes.
std::string normalizeSuppressionPath(std::string_view path);
std::string normalizeSuppressionPathForMatch(std::string_view path);
std::string reviewSuppressionFingerprint(std::string_view code, std::string_view environment,
                                         std::string_view key, std::string_view path);
std::string scanSuppressionFingerprint(std::string_view path, std::string_view key,
                                       std::string_view kind, std::string_view evidenceDigest,
                                       std::int64_t occurrence);
std::string legacyScanSuppressionFingerprint(std::string_view path, std::string_view key,
                                             std::string_view kind);

// suppressionExpired: a blank expiry never expires, one that is not RFC 3339 has expired, any
// other has expired unless it lies strictly after referenceTime (RFC 3339; empty: now).
bool suppressionExpired(const domain::SuppressionRecord& record,
                        std::string_view referenceTime = "");
// suppressionMatchesSource: a record's source must be the wanted one; a record without source
// is a hygiene suppression.
bool suppressionMatchesSource(std::string_view wanted, const domain::SuppressionRecord& record);
// suppressionRequiresExactLocation is false for review and scan records, whose findings move.
bool suppressionRequiresExactLocation(std::string_view source);
// matchingSuppressionTarget returns the first record that covers the target, or nullptr.
const domain::SuppressionRecord* matchingSuppressionTarget(
    const std::vector<domain::SuppressionRecord>& records, const SuppressionTarget& target);
// matchingSuppression is the hygiene form: source hygiene, the code, and the environment and
// key when the record names them.
const domain::SuppressionRecord* matchingSuppression(
    const std::vector<domain::SuppressionRecord>& records, std::string_view code,
    std::string_view environment, std::string_view key);

// ---- Access requests (requests.cpp) ----

inline constexpr std::string_view kAccessRequestApproved = "approved";
inline constexpr std::string_view kAccessRequestDenied = "denied";
inline constexpr std::string_view kAccessRequestPending = "pending";
inline constexpr std::string_view kAccessRequestGranted = "granted";

// A request filed by CreateAccessRequest: state "created", "existing" or "already_granted";
// files are the project-relative paths to commit (none when nothing was written).
struct AccessRequestResult {
  std::string action;
  std::string state;
  std::string requestId;
  std::string deviceId;
  std::string environment;
  std::string role;
  std::optional<domain::AccessRequest> request;  // null for already_granted
  domain::DeviceRecord device;
  std::string requestPath;
  std::vector<std::string> files;
  bool completed = true;
};

struct AccessRequestReviewResult {
  std::string action;
  std::string state;  // the review's status
  std::string requestId;
  std::string deviceId;
  std::string environment;
  std::string role;
  domain::AccessRequest request;
  domain::AccessRequestReview review;
  std::vector<std::string> files;
  bool completed = true;
};

struct AccessRequestEntry {
  domain::AccessRequest request;
  domain::DeviceRecord device;
  std::string accessState;  // approved, denied, granted or pending
};

struct InvalidAccessRequestEntry {
  domain::AccessRequest request;  // as far as the file decodes
  std::string error;
};

// valid newest first (by the instant createdAt names), invalid by request id.
struct AccessRequestList {
  std::vector<AccessRequestEntry> valid;
  std::vector<InvalidAccessRequestEntry> invalid;
};

domain::JSON ToJSON(const AccessRequestResult& result);
domain::JSON ToJSON(const AccessRequestReviewResult& result);
domain::JSON ToJSON(const AccessRequestEntry& entry);
domain::JSON ToJSON(const InvalidAccessRequestEntry& entry);
domain::JSON ToJSON(const AccessRequestList& list);

// sortAccessRequestEntries orders valid entries newest first by the instant createdAt names
// (texts that are no time after every readable one), equal instants by id; invalid ones by id.
void sortAccessRequestEntries(AccessRequestList& list);

// ---- Automation credentials (credentials.cpp) ----

inline constexpr std::string_view kCredentialPlatformPrefix = "quillsafe-automation:";

struct AutomationCredentialSummary {
  std::string id;
  std::string deviceId;
  std::string name;
  std::string kind;
  std::string usage;  // omitted when empty
  std::string status;
  std::string createdAt;
  std::vector<AutomationCredentialGrant> permissions;
};

// The result of a credential's creation. token is the credential's whole identity, private
// keys included: it is shown once and kept nowhere else.
struct AutomationCredentialResult {
  std::string action;
  std::string state;
  AutomationCredentialSummary credential;
  std::string token;
  std::string environmentVariable;
  std::vector<std::string> files;
  std::vector<std::string> nextSteps;
  bool completed = true;
};

// A credential device of the project as listed: kind from its platform text, usage from its
// signed credential.created event ("" when none verifies).
struct AutomationCredentialInfo {
  std::string deviceId;
  std::string name;
  std::string kind;
  std::string usage;
  std::string status;
  std::string createdAt;
};

domain::JSON ToJSON(const AutomationCredentialSummary& summary);
domain::JSON ToJSON(const AutomationCredentialResult& result);
domain::JSON ToJSON(const AutomationCredentialInfo& info);

// normalizeAutomationCredentialKind gives the stored kind and the usage: trimmed and
// lower-cased, empty meaning ci, deploy stored as access.
Result<std::pair<std::string, std::string>> normalizeAutomationCredentialKind(
    std::string_view kind);
// automationCredentialFiles: the device file, policy.json, then each grant's file, each once.
std::vector<std::string> automationCredentialFiles(
    std::string_view deviceId, const std::vector<AutomationCredentialGrant>& grants);
// automationCredentialKind is the kind in a credential device's platform text, "" for any
// other device.
std::string automationCredentialKind(const domain::DeviceRecord& device);

// ---- Stored times (stored_time.cpp) ----

// StoredInstant is a stored RFC 3339 time in UTC: whole seconds since 1970 and nanoseconds.
struct StoredInstant {
  std::int64_t seconds = 0;
  std::int32_t nanos = 0;
  auto operator<=>(const StoredInstant&) const = default;
};

// ParseStoredTime reads an RFC 3339 time (any fraction, "Z" or an offset); nothing when the
// text is not one.
std::optional<StoredInstant> ParseStoredTime(std::string_view text);

// A join's outcome: the new public record and whether a new local key was created.
struct JoinResult {
  domain::DeviceRecord device;
  bool createdLocalKey = false;
};

class Repository {
 public:
  // Builds an opened repository from its parts (Open, OpenProject and Setup do this). store is
  // absent when the identity store could not be located (OpenProject only).
  Repository(std::string root, std::string manifestPath, domain::ProjectManifest manifest,
             domain::LocalIdentityRecord identity, std::optional<security::IdentityStore> store,
             std::string identityPath);

  std::string Root;          // absolute project root, the directory holding .quillsafe/
  std::string ManifestPath;  // absolute path of the manifest that was found
  domain::ProjectManifest Manifest;
  domain::LocalIdentityRecord Identity;  // empty for a repository opened without identity

  // ---- Accessors ----

  const std::string& DeviceID() const { return Identity.deviceId; }
  // KeyPath is where the identity came from: the identity path when set, else the identity
  // store's path for the project (empty without a store).
  std::string KeyPath() const;
  bool UsesAutomationCredential() const { return identityPath_ == kCredentialTokenVariable; }
  const std::string& identityPath() const { return identityPath_; }
  const std::optional<security::IdentityStore>& identityStore() const { return identityStore_; }
  // Environments is the manifest's environments sorted by name; an empty type is derived from
  // the name.
  std::vector<domain::Environment> Environments() const;
  // SaveManifest writes Manifest to ManifestPath atomically.
  Error SaveManifest() const;

  // ---- Paths (pure, nothing touches the disk) ----

  std::string stateDir() const;
  std::string policyPath() const;
  std::string devicesDir() const;
  std::string devicePath(std::string_view deviceId) const;
  std::string eventsDir() const;
  std::string accessRequestsDir() const;
  std::string accessRequestPath(std::string_view requestId) const;
  std::string suppressionsDir() const;
  std::string suppressionPath(std::string_view suppressionId) const;
  std::string environmentDir(std::string_view environment) const;
  std::string accessDir(std::string_view environment) const;
  std::string valuesDir(std::string_view environment) const;
  std::string keyMetadataDir(std::string_view environment) const;
  std::string environmentKeyPath(std::string_view environment) const;
  std::string accessGrantPath(std::string_view environment, std::string_view deviceId) const;
  std::string valuePath(std::string_view environment, std::string_view key) const;
  std::string keyMetadataPath(std::string_view environment, std::string_view key) const;

  // requireEnvironment checks the name and that the manifest has it: "environment %q was not
  // found".
  Error requireEnvironment(std::string_view environment) const;
  // requireEnvironmentStoragePathAvailable refuses a new name whose storage directory another
  // environment (other than ignore) already has.
  Error requireEnvironmentStoragePathAvailable(std::string_view name,
                                               std::string_view ignore) const;

  // ---- Policy and trust (policy.cpp) ----
  //
  // Reading a trusted policy may raise this identity's trusted policy version and move its
  // trusted signers to the policy's active owners (in memory and, for an identity of the
  // identity store, in the store), and may pin the first policy signer of a bootstrapping
  // identity. An automation credential's anchors move in memory only.

  // readPolicyFile decodes .quillsafe/policy.json (file errors unchanged, NotFound when it is
  // missing) and checks only its project id.
  Result<domain::Policy> readPolicyFile() const;
  // readPolicy is readPolicyFile and verifyTrustedPolicy: the policy every decision uses.
  Result<domain::Policy> readPolicy();
  // readVerifiedPolicyMetadata is readPolicy plus a positive version.
  Result<domain::Policy> readVerifiedPolicyMetadata();
  // VerifyPolicyMetadata checks the policy file as committed: project id, owner signature and a
  // positive version; signer trust and the version ratchet are not applied. Writes nothing.
  Error VerifyPolicyMetadata() const;

  // verifyPolicySignature returns the signer's device id of a policy signed by a non-revoked
  // owner whose device record verifies.
  Result<std::string> verifyPolicySignature(const domain::Policy& policy) const;
  bool canPersistTrustedPolicyVersion() const;
  bool trustsPolicySigner(std::string_view signer) const;
  Result<bool> bootstrapPolicySignerForTrustedVersion(const domain::Policy& policy,
                                                      std::string_view signer);
  Error verifyPolicyVersion(const domain::Policy& policy);
  Error rememberTrustedPolicyVersion(std::int64_t version);
  // rememberTrustedPolicySigners makes the policy's non-revoked owners this identity's trusted
  // signers (a policy without any leaves them as they are).
  Error rememberTrustedPolicySigners(const domain::Policy& policy);
  // followsCommittedPolicyHistory is true when the committed history of policy.json leads from
  // the newest version signed by a trusted signer (not older than the trusted version) to
  // policy, each later version, and policy last, signed by an active owner of the version
  // before it and higher than it. No git, no repository, a missing version or device record or
  // any other break gives false. Writes nothing.
  bool followsCommittedPolicyHistory(const domain::Policy& policy) const;
  // committedPolicyHistoryMissing: the committed history of policy.json at hand (none without
  // git or a repository, the commits of a shallow clone) holds no version this identity
  // trusts, so no walk could reach the working tree's policy. Writes nothing.
  bool committedPolicyHistoryMissing() const;
  // committedPolicy decodes policy.json as committed in commit (path relative to the root) and
  // checks its project id.
  Result<domain::Policy> committedPolicy(std::string_view commit, std::string_view path) const;
  // policyFollows: next is higher than previous and signed by an active owner of previous, and
  // its own signature verifies.
  bool policyFollows(const domain::Policy& previous, const domain::Policy& next) const;
  Error verifyTrustedPolicy(const domain::Policy& policy);

  // The current device's rights, each after readPolicy.
  Error requireOwner();
  Error requireWrite(std::string_view environment);
  Error requireGrant(std::string_view environment);

  // signAndWritePolicy raises the version of a changed policy (by one when it was signed
  // before; 0 becomes 1), signs it as the current device, writes policy.json (0644) and
  // remembers the version as trusted; when this device is an active owner of what it wrote,
  // that policy's active owners become its trusted signers. policy is updated to what was
  // written.
  Error signAndWritePolicy(domain::Policy& policy);

  // ---- Device records (devices.cpp) ----

  // readDevice reads .quillsafe/devices/<b64 id>.json, runs the device self-check and requires
  // the stored id to be the requested one: "device file for %s contains %s and does not match
  // requested device". File errors unchanged (NotFound for a missing file).
  Result<domain::DeviceRecord> readDevice(std::string_view deviceId) const;
  // writeDevice writes a device's public record file (0644, directory 0755).
  Error writeDevice(const domain::DeviceRecord& device) const;

  // ---- Environment keys and grants (keys.cpp, grants.cpp) ----

  Error createEnvironmentKey(std::string_view environment, const domain::DeviceRecord& device);
  Result<domain::EnvironmentKeyRecord> readEnvironmentKey(std::string_view environment) const;
  Error writeAccessGrant(std::string_view environment,
                         const domain::AccessGrantRecord& grant) const;
  // readAccessGrant checks the grant's roles against policy when given (already read and
  // verified); without one it reads the policy itself.
  Result<domain::AccessGrantRecord> readAccessGrant(std::string_view environment,
                                                    std::string_view deviceId,
                                                    const domain::Policy* policy = nullptr);
  Result<security::SecretBytes> loadEnvironmentDEK(std::string_view environment);
  Result<LoadedEnvironmentKey> loadEnvironmentKey(std::string_view environment);
  Result<LoadedEnvironmentKey> loadEnvironmentKeyWithPolicy(std::string_view environment,
                                                            const domain::Policy& policy);
  Result<EnvironmentKeyMetadata> ReadEnvironmentKeyMetadata(std::string_view environment) const;
  Error VerifyAccessGrantMetadataFile(std::string_view path);
  Error VerifyDeviceMetadataFile(std::string_view path) const;

  // ---- Events (events.cpp) ----

  Error recordEvent(std::string_view action, std::string_view environment, std::string_view key,
                    const std::map<std::string, domain::JSON>& details);
  Result<std::vector<domain::Event>> History(std::string_view environment, std::string_view key,
                                             std::string_view action, int limit) const;
  Error verifyEvent(const domain::Event& event) const;

  // ---- Value records (values.cpp) ----

  // writeVariable seals, signs and writes one value record (0600); version is the previous
  // record's plus one when hasPrevious and it reads, else 1. signedVersion, when given, receives
  // the version the record's signature carries.
  Error writeVariable(std::string_view environment, std::string_view key, std::string_view value,
                      bool hasPrevious, std::string_view reason,
                      std::int64_t* signedVersion = nullptr);
  // sealValueRecord is the value record writeVariable writes: value sealed and signed with the
  // loaded key as the version after previous (0 for a new key), stamped now by this device;
  // valueKeys, when given, are the environment's value keys already derived from it, and
  // nonce a fresh random one drawn with others.
  Result<domain::ValueRecord> sealValueRecord(std::string_view environment, std::string_view key,
                                              std::string_view value, std::string_view reason,
                                              const LoadedEnvironmentKey& loaded,
                                              std::int64_t previous,
                                              const security::ValueKeys* valueKeys = nullptr,
                                              std::string_view nonce = {}) const;
  // readValueRecord decodes one file and checks its schema and project.
  // dir, when not -1, is the record's directory, open (OpenDirectory).
  Result<domain::ValueRecord> readValueRecord(const std::string& path, int dir = -1) const;
  // readEnvironmentValueRecords lists an environment's records in file-name order, refusing a
  // key held twice and a record outside its own storage place.
  Result<std::vector<domain::ValueRecord>> readEnvironmentValueRecords(
      std::string_view environment) const;
  // The same in three steps, so that a caller can read the files of both of an environment's
  // record directories in one phase of worker threads: the listing, the reading
  // (readListedFiles), and the checks, in file order.
  struct ListedValueFiles {
    std::string dir;
    std::vector<std::string> names;
    std::vector<std::optional<Result<domain::ValueRecord>>> decoded;
  };
  Result<ListedValueFiles> listValueFiles(std::string_view environment) const;
  Result<std::vector<domain::ValueRecord>> checkListedValueFiles(std::string_view environment,
                                                                 ListedValueFiles& files) const;
  // readEnvironmentValueRecord is the record at the key's path (nothing when it is missing).
  Result<std::optional<domain::ValueRecord>> readEnvironmentValueRecord(
      std::string_view environment, std::string_view key) const;
  Error validateValueRecordStorageBinding(std::string_view environment, std::string_view fileName,
                                          const domain::ValueRecord& record) const;
  // The verification chain: binding, signer's device, policy, signer's write right, current
  // environment key, signature. They differ in where the policy, devices and key record come
  // from.
  Error verifyValueRecord(const domain::ValueRecord& record);
  Error verifyValueRecordMetadata(const domain::ValueRecord& record);
  // verifyValueRecordMetadataWithReadContext is verifyValueRecordMetadata for one read of many
  // records: the policy and signers' devices of context, the environment's key record as the
  // caller read it once; either failing is the record's failure, in the same order of checks.
  Error verifyValueRecordMetadataWithReadContext(
      Result<VariableReadContext>& context, const Result<domain::EnvironmentKeyRecord>& keyRecord,
      const domain::ValueRecord& record);
  Error verifyValueRecordWithReadContext(VariableReadContext& context,
                                         const domain::ValueRecord& record);
  // decryptRecord verifies and opens a value.
  Result<security::SecretBytes> decryptRecord(const domain::ValueRecord& record);
  Result<security::SecretBytes> decryptRecordWithReadContext(VariableReadContext& context,
                                                             const domain::ValueRecord& record);
  // newVariableReadContext reads the verified policy once for a read of many values.
  Result<VariableReadContext> newVariableReadContext();
  // contextDevice is the signer's device record, read once per context.
  Result<domain::DeviceRecord> contextDevice(VariableReadContext& context,
                                             const std::string& deviceId) const;
  // contextEnvironmentKey is the environment key, loaded once per context.
  Result<const LoadedEnvironmentKey*> contextEnvironmentKey(VariableReadContext& context,
                                                            std::string_view environment);
  Result<domain::Variable> variableFromRecords(const domain::ValueRecord& value,
                                               const domain::EnvironmentKeyMetadataRecord& meta);
  Result<domain::Variable> variableFromRecordsWithContext(
      VariableReadContext& context, const domain::ValueRecord& value,
      const domain::EnvironmentKeyMetadataRecord& meta);

  // ---- Key metadata (key_metadata.cpp) ----

  // readKeyMetadata is the record at the key's path after its binding check (nothing when the
  // file is missing).
  Result<std::optional<domain::EnvironmentKeyMetadataRecord>> readKeyMetadata(
      std::string_view environment, std::string_view key) const;
  Result<std::vector<domain::EnvironmentKeyMetadataRecord>> readEnvironmentKeyMetadataRecords(
      std::string_view environment) const;
  // Its three steps, as for the value files.
  struct ListedKeyMetadataFiles {
    std::string dir;
    std::vector<std::string> names;
    std::vector<domain::EnvironmentKeyMetadataRecord> decoded;
    std::vector<Error> errors;
  };
  Result<ListedKeyMetadataFiles> listKeyMetadataFiles(std::string_view environment) const;
  Result<std::vector<domain::EnvironmentKeyMetadataRecord>> checkListedKeyMetadataFiles(
      std::string_view environment, ListedKeyMetadataFiles& files) const;
  // readListedFiles decodes every file of the listings given (either may be null) in one
  // phase of worker threads, each directory opened once for its reads.
  void readListedFiles(ListedValueFiles* values, ListedKeyMetadataFiles* metadata) const;
  Result<std::map<std::string, domain::EnvironmentKeyMetadataRecord>> keyMetadataByKey(
      std::string_view environment) const;
  Result<std::int64_t> nextKeyMetadataPosition(std::string_view environment) const;
  // updateKeyMetadata creates (status active, next position) or reads the record, applies
  // change and writes it signed.
  Error updateKeyMetadata(std::string_view environment, std::string_view key,
                          const KeyMetadataChange& change);
  // writeKeyMetadata normalises, checks, stamps, signs and writes a record (0600).
  Error writeKeyMetadata(domain::EnvironmentKeyMetadataRecord& record);
  // signKeyMetadata is writeKeyMetadata without the write.
  Error signKeyMetadata(domain::EnvironmentKeyMetadataRecord& record) const;
  // newKeyMetadataRecord is the unsigned record of a key new to environment: active, at
  // position, created and updated now by this device.
  domain::EnvironmentKeyMetadataRecord newKeyMetadataRecord(std::string_view environment,
                                                            std::string_view key,
                                                            std::int64_t position) const;
  // removeKeyMetadata removes the file; a missing file is not an error.
  Error removeKeyMetadata(std::string_view environment, std::string_view key) const;
  Error verifyKeyMetadata(const domain::EnvironmentKeyMetadataRecord& record);
  Error verifyKeyMetadataWithReadContext(VariableReadContext& context,
                                         const domain::EnvironmentKeyMetadataRecord& record);
  // encryptKeyMetadataNote seals a note under the environment key (nothing for an empty note).
  Result<std::optional<domain::EncryptedPayload>> encryptKeyMetadataNote(
      std::string_view environment, std::string_view key, std::string_view note);
  // decryptKeyMetadataNote opens the record's note with the environment key ("" without one).
  Result<std::string> decryptKeyMetadataNote(
      const security::SecretBytes& environmentKey,
      const domain::EnvironmentKeyMetadataRecord& record) const;

  // ---- Variables (variables.cpp) ----

  Result<PushResult> PutVariables(std::string_view environment,
                                  const std::map<std::string, std::string>& values,
                                  const PutOptions& options);
  Result<PushResult> PutVariablesWithMetadata(std::string_view environment,
                                              const std::map<std::string, VariablePutInput>& inputs,
                                              const PutOptions& options);
  Result<PushResult> PutVariablesWithMetadataOrdered(
      std::string_view environment, const std::map<std::string, VariablePutInput>& inputs,
      const std::vector<std::string>& order, const PutOptions& options);
  Error SetVariable(std::string_view environment, std::string_view key, std::string_view value,
                    std::string_view reason);
  Error SetVariableCommented(std::string_view environment, std::string_view key,
                             std::string_view value, bool commented, std::string_view reason);
  Error SetVariableWithOptions(std::string_view environment, std::string_view key,
                               std::string_view value, const VariableWriteOptions& options);
  Result<VariableStatusUpdateResult> UpdateVariableCommented(std::string_view environment,
                                                             std::string_view key, bool commented,
                                                             std::string_view reason);
  Error SetVariableNote(std::string_view environment, std::string_view key, std::string_view note);
  Error DeleteVariable(std::string_view environment, std::string_view key, std::string_view reason);
  // GetVariable: nothing when the key has no value file.
  Result<std::optional<domain::Variable>> GetVariable(std::string_view environment,
                                                      std::string_view key);
  Result<std::map<std::string, domain::Variable>> ReadVariables(std::string_view environment);
  // readVariablesInOrder is ReadVariables that also gives, from the same key-metadata records,
  // keyMetadataOrder of the environment, so that a pull reads every record once.
  Result<std::map<std::string, domain::Variable>> readVariablesInOrder(
      std::string_view environment, std::vector<std::string>& order);
  Result<std::vector<VariableMetadata>> ReadVariableMetadata(std::string_view environment);

  // ---- Environments (environments.cpp) ----

  // CreateEnvironment adds an environment (owner only); an existing name comes back with
  // created false and nothing written.
  Result<EnvironmentResult> CreateEnvironment(std::string_view name, std::string_view type);
  Error DeleteEnvironment(std::string_view name);
  // RenameEnvironment moves an environment with everything it holds to a new name: every
  // value sealed again under the new name, a new key record with a grant for every device
  // holding a role, key metadata and notes rewritten, the policy entry moved. Owner only, and
  // every value must read and verify before anything is written. The environment is whole
  // under one of the two names at every moment; a rename killed or failed partway is
  // completed by running it again with the same names.
  Error RenameEnvironment(std::string_view oldName, std::string_view newName,
                          std::string_view reason);
  Error GenerateLayout(std::string_view environment, const std::vector<std::string>& keys);
  Error AddLayoutKey(std::string_view environment, std::string_view key);

  // ---- Key metadata, continued (key_metadata.cpp) ----

  // VerifyKeyMetadataFile checks a committed file: bound to its own path, then verified.
  Error VerifyKeyMetadataFile(std::string_view path);
  // keyMetadataOrder is the layout order: keys of positioned records, each verified, by
  // position then key.
  Result<std::vector<std::string>> keyMetadataOrder(std::string_view environment);
  // keyMetadataOrderOf is keyMetadataOrder of records already read (in file order); those of
  // the keys in verified were verified by the caller, from these same records.
  Result<std::vector<std::string>> keyMetadataOrderOf(
      const std::vector<domain::EnvironmentKeyMetadataRecord>& records,
      const std::set<std::string_view>& verified);
  Result<std::vector<std::string>> ReadKeyMetadataKeys(std::string_view environment);
  Result<KeyAnnotationsResult> ReadKeyAnnotations(std::string_view environment,
                                                  std::string_view key);
  Result<KeyAnnotation> SetKeyAnnotation(std::string_view environment, std::string_view key,
                                         std::string_view name,
                                         const domain::KeyAnnotationValue& value);
  Result<KeyAnnotation> RemoveKeyAnnotation(std::string_view environment, std::string_view key,
                                            std::string_view name);

  // ---- Devices and access (access.cpp, revocation.cpp) ----

  // Devices lists the decodable records of .quillsafe/devices/ by id (signatures unchecked).
  Result<std::vector<domain::DeviceRecord>> Devices() const;
  // JoinDevice creates and saves a new local identity for this project, pinned to the
  // committed policy's signer, and writes its public device record. On an error of the
  // device.joined event the result is still set.
  Error JoinDevice(std::string_view name, std::string_view platform, JoinResult& result);
  // ShareDevice grants role in environment ("all" or empty: every environment).
  Error ShareDevice(std::string_view deviceId, std::string_view environment, std::string_view role);
  Result<std::vector<DeviceGrant>> DeviceGrants(std::string_view environment);
  Result<std::vector<DeviceGrant>> AccessApprovers(std::string_view environment) const;
  Result<DeviceRevokeResult> RevokeDevice(std::string_view deviceId, std::string_view environment);
  Result<DeviceLeaveResult> LeaveDevice();
  Result<DeviceDeleteResult> DeleteDevice(std::string_view deviceId);
  // grantEnvironmentNames: every manifest environment sorted for "all" or empty, else {name}.
  std::vector<std::string> grantEnvironmentNames(std::string_view environment) const;

  // ---- Access requests (requests.cpp) ----

  // CreateAccessRequest files this device's request for role in environment ("all" or a
  // name); nothing is written when the role is held already or the same request is pending.
  Result<AccessRequestResult> CreateAccessRequest(std::string_view environment,
                                                  std::string_view role, std::string_view reason);
  // ListAccessRequests reads every request file; without includeAll only pending ones are
  // listed. A file that does not verify is listed among the invalid entries.
  Result<AccessRequestList> ListAccessRequests(bool includeAll);
  Result<AccessRequestReviewResult> ApproveAccessRequest(std::string_view requestId);
  Result<AccessRequestReviewResult> DenyAccessRequest(std::string_view requestId,
                                                      std::string_view reason);
  Result<AccessRequestReviewResult> reviewAccessRequest(std::string_view requestId,
                                                        std::string_view status,
                                                        std::string_view reason);
  // normalizeAccessRequestTarget trims both, lower-cases the role (empty: reader), gives owner
  // the scope "all" and checks a named environment.
  Result<std::pair<std::string, std::string>> normalizeAccessRequestTarget(
      std::string_view environment, std::string_view role) const;
  Result<bool> accessRequestAlreadyGranted(std::string_view deviceId, std::string_view environment,
                                           std::string_view role);
  Result<std::string> accessRequestState(const domain::AccessRequestFile& file);
  Result<domain::AccessRequestFile> readAccessRequestFileAt(const std::string& path);
  Error verifyAccessRequestReview(const domain::AccessRequest& request,
                                  const domain::AccessRequestReview& review);
  Error requireAccessRequestReviewAuthority(std::string_view reviewerId,
                                            const domain::AccessRequest& request);

  // ---- Automation credentials (credentials.cpp) ----

  // CreateAutomationCredential makes a new device identity for automation, shares each grant
  // with it and returns its token. Every check runs before the first file is written.
  Result<AutomationCredentialResult> CreateAutomationCredential(
      std::string_view name, std::string_view kind,
      const std::vector<AutomationCredentialGrant>& grants);
  // normalizeAutomationCredentialGrants checks each grant, keeps one per environment (writer
  // over reader) and sorts them by environment.
  Result<std::vector<AutomationCredentialGrant>> normalizeAutomationCredentialGrants(
      const std::vector<AutomationCredentialGrant>& grants) const;
  // AutomationCredentials lists the credential devices among the device records.
  Result<std::vector<AutomationCredentialInfo>> AutomationCredentials() const;

  // ---- Suppressions (suppressions.cpp) ----

  // CreateSuppression checks the input, signs a new record as this device (which must hold
  // grant rights to the environment, or be an owner without one), writes it (0644) and
  // records "<source>.suppression.created". Nothing is written when a check fails; an event
  // failure is returned after the file was written.
  Result<SuppressionEntry> CreateSuppression(const CreateSuppressionInput& input);
  // Suppressions lists every record file, valid or not, in file-name order; a missing
  // directory lists as empty. A file that cannot be read or verified becomes an entry with its
  // signature error. referenceTime (RFC 3339; empty: now) decides expiry.
  Result<std::vector<SuppressionEntry>> Suppressions(std::string_view referenceTime = "");
  // activeSuppressionRecords are the records that verify and have not expired now.
  Result<std::vector<domain::SuppressionRecord>> activeSuppressionRecords();
  // verifySuppression checks a record's shape, project, signature and its signer's rights.
  Error verifySuppression(const domain::SuppressionRecord& record);
  // requireSuppressionSigningAccess: with an environment the device must be allowed to grant
  // access to it, without one it must be a project owner not revoked.
  Error requireSuppressionSigningAccess(std::string_view environment, std::string_view deviceId);

  // ---- Diff and pull (pull.cpp) ----

  // Pull decrypts an environment into a dotenv file. On an event-recording failure after the
  // file was written, outcome is set and the error returned alongside it.
  Error Pull(std::string_view environment, const PullOptions& options, PullOutcome& outcome);
  Result<domain::EnvDiff> Diff(std::string_view environment, std::string_view file,
                               const std::vector<std::string>& only, bool showValues);
  Result<domain::EnvDiff> DiffEnvironments(std::string_view source, std::string_view target,
                                           const std::vector<std::string>& only, bool showValues);

  // ---- Key rotation (rotation.cpp) ----

  Result<EnvironmentKeyRotationResult> RotateEnvironmentKey(std::string_view environment,
                                                            std::string_view reason);
  // rotateEnvironmentKey replaces the key and re-seals values and notes, granting the devices
  // policy lists for the environment; no rights checks, no event. With resignKeyMetadata every
  // key-metadata record is verified and then signed again by this device, not only those
  // holding a note. Returns the written files.
  Result<std::vector<std::string>> rotateEnvironmentKey(std::string_view environment,
                                                        const domain::Policy& policy,
                                                        bool resignKeyMetadata = false);

 private:
  // The stored identity of this project when it is this repository's device (nothing when it
  // is missing or belongs to another device); other load errors are returned.
  Result<std::optional<domain::LocalIdentityRecord>> storedIdentity() const;
  // anchorTarget is the identity whose anchors a trust operation saves: the stored one, this
  // repository's own when none is stored, nothing when the store holds another device's or the
  // identity is not persistable. Other load errors are returned.
  Result<std::optional<domain::LocalIdentityRecord>> anchorTarget() const;

  std::optional<security::IdentityStore> identityStore_;
  std::string identityPath_;  // identity store path, kCredentialTokenVariable or empty
  // readVariables is ReadVariables, and readVariablesInOrder when order is given; when
  // metadata is given, it also receives the environment's key-metadata records, all of them
  // checked, as readEnvironmentKeyMetadataRecords gives them.
  Result<std::map<std::string, domain::Variable>> readVariables(
      std::string_view environment, std::vector<std::string>* order,
      std::vector<domain::EnvironmentKeyMetadataRecord>* metadata = nullptr);
  // readVariablesInParallel is ReadVariables spread over threads, for an environment large
  // enough and everything shared readable; nothing when the plain read must run instead.
  Result<std::optional<std::map<std::string, domain::Variable>>> readVariablesInParallel(
      std::string_view environment, const std::vector<domain::ValueRecord>& values,
      const std::vector<const domain::EnvironmentKeyMetadataRecord*>& metas);

  // A key new to its environment, its two records sealed, signed and in their temporary files
  // ahead of the push that creates it.
  struct PreparedKey {
    std::optional<PreparedFile> metadata;  // the key-metadata file
    std::optional<PreparedFile> value;     // the value file
    std::int64_t position = 0;
    std::int64_t signedVersion = 0;
  };
  // prepareNewKeys builds the records of the keys a push creates, on several threads when they
  // are many: sealing and signing them is most of a large push's work, and the push then only
  // places them, in its order. keys is the push's order; a key is new when neither stored nor
  // metas has it, and the new ones take positions after highest as they come. A key whose
  // records cannot be built is left out, so that its write builds them again and reports why.
  std::map<std::string, PreparedKey> prepareNewKeys(
      std::string_view environment, const std::vector<std::string>& keys,
      const std::map<std::string, VariablePutInput>& inputs,
      const std::map<std::string, domain::Variable>& stored,
      const std::vector<domain::EnvironmentKeyMetadataRecord>& metas, std::int64_t highest,
      std::string_view reason);

  Error verifyValueRecordReadingPolicy(const domain::ValueRecord& record,
                                       const std::function<Result<domain::Policy>()>& policyOf);

  // The checkout's commit, read for the first event this repository records.
  std::optional<std::string> gitHead_;
  // While a push runs: its environment and the highest key-metadata position there, so that
  // each new key's position comes without listing every record again.
  std::optional<std::pair<std::string, std::int64_t>> pushPositions_;
  // While a push runs: the verified policy and the environment's loaded key, read once for
  // every key the push writes instead of once per check. A push changes neither.
  std::optional<domain::Policy> pushPolicy_;
  std::optional<LoadedEnvironmentKey> pushKey_;
};

// ---- Role checks (policy.cpp). Exact, case-sensitive comparisons. ----

bool isRevoked(const domain::Policy& policy, std::string_view deviceId);
bool isOwner(const domain::Policy& policy, std::string_view deviceId);
bool canRead(const domain::Policy& policy, std::string_view environment, std::string_view deviceId);
bool canWrite(const domain::Policy& policy, std::string_view environment,
              std::string_view deviceId);
bool canGrant(const domain::Policy& policy, std::string_view environment,
              std::string_view deviceId);
// policyRole is "owner" (revoked or not), else "grantor", "writer" or "reader" by the first
// list of the environment holding the device, else "".
std::string policyRole(const domain::Policy& policy, std::string_view environment,
                       std::string_view deviceId);
// policyDeviceIDs: owners, then the environment's grantors, writers and readers, without
// revoked ids or repeats, sorted.
std::vector<std::string> policyDeviceIDs(const domain::Policy& policy,
                                         std::string_view environment);
// isPolicyTrustError tells an untrusted policy signer from other policy failures.
bool isPolicyTrustError(const Error& err);

// ---- Opening (open.cpp) ----

struct FoundRoot {
  std::string root;
  std::string manifestPath;
};

// FindRoot walks up from start (empty: the working directory; a file: its directory) to the
// first directory holding .quillsafe/quillsafe.yaml or .quillsafe/quillsafe.yml.
Result<FoundRoot> FindRoot(std::string_view start);

// Open opens the project above start with this process's identity: the automation credential
// of QUILLSAFE_CI_TOKEN when set, else the local identity of the project, which must be
// registered to this checkout. Refreshes the identity's registry entry; nothing else is written.
Result<Repository> Open(std::string_view start);

// OpenProject opens the manifest only (no identity).
Result<Repository> OpenProject(std::string_view start);

// CleanupOrphanedLocalIdentities finds registry entries whose checkout is gone and, unless
// dryRun, deletes their identities.
Result<LocalIdentityCleanupResult> CleanupOrphanedLocalIdentities(bool dryRun);

// ---- Set-up (setup.cpp) ----

// Setup creates a new project in directory and returns it opened with the new identity.
Result<Repository> Setup(std::string_view directory, const SetupOptions& options);

}  // namespace quillsafe::store
