// Value records: writing one, finding and reading them back, the chain of checks a record
// passes before its value is trusted, and the Variable a record and its key metadata make.
#include "security/values.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/files.h"
#include "base/quote.h"
#include "domain/records.h"
#include "layout/files.h"
#include "security/primitives.h"
#include "security/secret_bytes.h"
#include "store/internal/parallel.h"
#include "store/internal/value_versions.h"
#include "store/repository.h"

namespace quillsafe::store {
namespace {

// Returns the last component of a path, so "values/prod/API.json" gives "API.json".
std::string baseName(const std::string& path) {
  return std::filesystem::path(path).filename().string();
}

// The record's content must name the place it is stored under, in the record and in the sealed
// body, so that a record moved or edited by hand does not pass as another variable.
Error checkContentBinding(const domain::ValueRecord& record, const std::string& projectId) {
  const domain::SecretBody& body = record.secret;
  // Any one of these mismatches rejects the record: the project, the sealed environment and name
  // against the record's, and the sealed organisation, project, environment and name against
  // security::kOrganisation and the record's own fields.
  if (record.projectId != projectId || body.env != record.environment || body.name != record.key ||
      body.aad.org != security::kOrganisation || body.aad.project != record.projectId ||
      body.aad.env != record.environment || body.aad.name != record.key) {
    return Errorf("value {} is not bound to its Quillsafe storage path", record.key);
  }
  return {};
}

// Both the version and the fingerprint must equal those of the environment key record passed in,
// so a value sealed under another key version fails here.
Error checkKeyMatch(const domain::ValueRecord& record, const domain::EnvironmentKeyRecord& key) {
  if (record.secret.env_kek_version != key.version ||
      record.secret.env_kek_fingerprint != key.fingerprint) {
    return Errorf("value {} does not match current environment key", record.key);
  }
  return {};
}

// The signature over the sealed body is checked with the public signing key of the device passed
// in, which callers read from the record's updatedByDeviceId.
Error checkSignature(const domain::ValueRecord& record, const domain::DeviceRecord& device) {
  if (!security::VerifySecretBody(device.signingKey.publicKey, record.secret.clientSig,
                                  record.secret)) {
    return Errorf("value {} has an invalid device signature", record.key);
  }
  return {};
}

// Write access is judged for the device that last updated the record, in the record's environment,
// under the policy passed in.
Error checkWriter(const domain::ValueRecord& record, const domain::Policy& policy) {
  if (!canWrite(policy, record.environment, record.updatedByDeviceId)) {
    return Errorf("value {} was signed by a device without write access", record.key);
  }
  return {};
}

}  // namespace

// Write access is checked before the key is loaded or anything is read. The new record's version
// is the previous version plus one, and signedVersion, when not null, receives the body's signed
// version after the file is written.
Error Repository::writeVariable(std::string_view environment, std::string_view key,
                                std::string_view value, bool hasPrevious, std::string_view reason,
                                std::int64_t* signedVersion) {
  if (Error err = requireWrite(environment); err) return err;
  Result<LoadedEnvironmentKey> loaded = loadEnvironmentKey(environment);
  if (!loaded) return loaded.Err();
  const std::string path = valuePath(environment, key);
  std::int64_t previous = 0;
  // Without hasPrevious the previous version is zero, so the record starts at version 1 even if a
  // file already exists.
  if (hasPrevious) {
    // An unreadable current record starts the variable afresh rather than blocking the write.
    if (Result<domain::ValueRecord> current = readValueRecord(path); current) {
      previous = current->version;
    }
  }
  Result<domain::ValueRecord> record =
      sealValueRecord(environment, key, value, reason, *loaded, previous);
  if (!record) return record.Err();
  if (Error err = layout::writeRecordAtomic(path, *record, layout::kPrivateFileMode); err)
    return err;
  if (signedVersion != nullptr) *signedVersion = internal::signedValueVersion(*record);
  return {};
}

// Builds a signed, sealed record without writing anything; the record's version is previous plus
// one, so a previous of 3 gives 4. valueKeys and nonce are passed straight to BuildSecret.
Result<domain::ValueRecord> Repository::sealValueRecord(
    std::string_view environment, std::string_view key, std::string_view value,
    std::string_view reason, const LoadedEnvironmentKey& loaded, std::int64_t previous,
    const security::ValueKeys* valueKeys, std::string_view nonce) const {
  Result<domain::SecretBody> body = security::BuildSecret({
      .projectId = Manifest.id,
      .environment = environment,
      .variable = key,
      .plaintext = value,
      .changeReason = reason,
      .environmentKey = loaded.key,
      .keyRecord = loaded.record,
      .writer = Identity,
      .previousVersion = previous,
      .valueKeys = valueKeys,
      .nonce = nonce,
  });
  if (!body) return body.Err();
  domain::ValueRecord record;
  record.schema = std::string(domain::kValueSchema);
  record.projectId = Manifest.id;
  record.environment = std::string(environment);
  record.key = std::string(key);
  record.version = previous + 1;
  record.updatedAt = security::Now();
  record.updatedByDeviceId = DeviceID();
  record.secret = std::move(*body);
  return record;
}

// Checks only the schema and the project id; the signature and the rest of the verification chain
// are left to the verify methods. dir is passed through to layout::readJSON with the path.
Result<domain::ValueRecord> Repository::readValueRecord(const std::string& path, int dir) const {
  domain::ValueRecord record;
  if (Error err = layout::readJSON(path, record, dir); err) return err;
  if (record.schema != domain::kValueSchema) {
    return Errorf("{} uses unsupported value schema {}", path, Quote(record.schema));
  }
  if (record.projectId != Manifest.id) {
    return Errorf("{} belongs to a different Quillsafe project", path);
  }
  return record;
}

// The file name must equal the base name that valuePath gives for the record's own key, so a file
// copied or renamed under another key's name is refused.
Error Repository::validateValueRecordStorageBinding(std::string_view environment,
                                                    std::string_view fileName,
                                                    const domain::ValueRecord& record) const {
  if (record.environment != environment) {
    return Errorf("value {} belongs to environment {}, not {}", record.key, record.environment,
                  environment);
  }
  const std::string expected = baseName(valuePath(environment, record.key));
  if (fileName != expected) {
    return Errorf("value {} is stored in {} but expected {}", record.key, fileName, expected);
  }
  return {};
}

// Lists the names and sizes decoded to match with empty slots, which readListedFiles fills in
// later.
Result<Repository::ListedValueFiles> Repository::listValueFiles(
    std::string_view environment) const {
  ListedValueFiles files;
  files.dir = valuesDir(environment);
  Result<std::vector<std::string>> names = layout::listJSONFiles(files.dir);
  if (!names) return names.Err();
  files.names = std::move(*names);
  files.decoded.resize(files.names.size());
  return files;
}

// Expects every decoded slot to have been filled. The first failed decode in file order is
// returned, and two files that decode to the same key, such as two both holding "API", fail with
// both file names.
Result<std::vector<domain::ValueRecord>> Repository::checkListedValueFiles(
    std::string_view environment, ListedValueFiles& files) const {
  std::vector<domain::ValueRecord> records;
  records.reserve(files.names.size());
  // Maps each key to the first file that held it, for the duplicate message.
  std::map<std::string, std::string> fileOfKey;
  for (std::size_t i = 0; i < files.names.size(); ++i) {
    const std::string& name = files.names[i];
    Result<domain::ValueRecord>& record = *files.decoded[i];
    if (!record) return record.Err();
    auto [seen, added] = fileOfKey.emplace(record->key, name);
    if (!added) {
      return Errorf("duplicate value record for {} in {} and {}", record->key, seen->second, name);
    }
    if (Error err = validateValueRecordStorageBinding(environment, name, *record); err) {
      return err;
    }
    // Records are moved out of the decoded slots, so the same listing cannot be checked a second
    // time.
    records.push_back(std::move(*record));
  }
  return records;
}

Result<std::vector<domain::ValueRecord>> Repository::readEnvironmentValueRecords(
    std::string_view environment) const {
  Result<ListedValueFiles> files = listValueFiles(environment);
  if (!files) return files.Err();
  // Files are read and decoded on all cores; the checks then run in file order, so the
  // failure reported is the first one a reading in order would meet.
  readListedFiles(&*files, nullptr);
  return checkListedValueFiles(environment, *files);
}

// Values and metadata share one index range: with 3 values and 2 metadata files, indices 0 to 2
// read values and 3 and 4 read metadata slots 0 and 1. Each task writes only its own slot. A
// directory is opened only when it has files, and -1 is passed otherwise.
void Repository::readListedFiles(ListedValueFiles* values, ListedKeyMetadataFiles* metadata) const {
  const std::size_t valueCount = values != nullptr ? values->names.size() : 0;
  const std::size_t metadataCount = metadata != nullptr ? metadata->names.size() : 0;
  const int valueDir = valueCount == 0 ? -1 : OpenDirectory(values->dir);
  const int metadataDir = metadataCount == 0 ? -1 : OpenDirectory(metadata->dir);
  internal::parallelFor(valueCount + metadataCount, [&](std::size_t i) {
    if (i < valueCount) {
      values->decoded[i].emplace(readValueRecord(values->dir + "/" + values->names[i], valueDir));
      return;
    }
    const std::size_t j = i - valueCount;
    // A metadata read fills its decoded slot in place and keeps its error in the matching slot of
    // errors.
    metadata->errors[j] = layout::readJSON(metadata->dir + "/" + metadata->names[j],
                                           metadata->decoded[j], metadataDir);
  });
  CloseDirectory(valueDir);
  CloseDirectory(metadataDir);
}

// A missing file gives an empty optional rather than an error; any other read error or a storage
// binding mismatch is returned.
Result<std::optional<domain::ValueRecord>> Repository::readEnvironmentValueRecord(
    std::string_view environment, std::string_view key) const {
  const std::string path = valuePath(environment, key);
  Result<domain::ValueRecord> record = readValueRecord(path);
  if (!record) {
    if (record.Err().Is(ErrorKind::NotFound)) return std::optional<domain::ValueRecord>();
    return record.Err();
  }
  if (Error err = validateValueRecordStorageBinding(environment, baseName(path), *record); err) {
    return err;
  }
  return std::optional<domain::ValueRecord>(std::move(*record));
}

// The chain of a value read on its own; the two forms differ only in how the policy is read.
Error Repository::verifyValueRecord(const domain::ValueRecord& record) {
  return verifyValueRecordReadingPolicy(record, [this] { return readPolicy(); });
}

Error Repository::verifyValueRecordMetadata(const domain::ValueRecord& record) {
  return verifyValueRecordReadingPolicy(record, [this] { return readVerifiedPolicyMetadata(); });
}

// Runs binding, writer device, policy, write access, environment key, key match and signature, in
// that order, so a missing writer device is reported before any policy error.
Error Repository::verifyValueRecordReadingPolicy(
    const domain::ValueRecord& record, const std::function<Result<domain::Policy>()>& policyOf) {
  if (Error err = checkContentBinding(record, Manifest.id); err) return err;
  Result<domain::DeviceRecord> device = readDevice(record.updatedByDeviceId);
  if (!device) return device.Err();
  Result<domain::Policy> policy = policyOf();
  if (!policy) return policy.Err();
  if (Error err = checkWriter(record, *policy); err) return err;
  Result<domain::EnvironmentKeyRecord> key = readEnvironmentKey(record.environment);
  if (!key) return key.Err();
  if (Error err = checkKeyMatch(record, *key); err) return err;
  return checkSignature(record, *device);
}

// When the context failed to build, the writer device is still read first, so a missing device is
// reported ahead of the context's own error. A key record error is reported only after write
// access has passed.
Error Repository::verifyValueRecordMetadataWithReadContext(
    Result<VariableReadContext>& context, const Result<domain::EnvironmentKeyRecord>& keyRecord,
    const domain::ValueRecord& record) {
  if (Error err = checkContentBinding(record, Manifest.id); err) return err;
  if (!context) {
    Result<domain::DeviceRecord> device = readDevice(record.updatedByDeviceId);
    if (!device) return device.Err();
    return context.Err();
  }
  Result<domain::DeviceRecord> device = contextDevice(*context, record.updatedByDeviceId);
  if (!device) return device.Err();
  if (Error err = checkWriter(record, context->policy); err) return err;
  if (!keyRecord) return keyRecord.Err();
  if (Error err = checkKeyMatch(record, *keyRecord); err) return err;
  return checkSignature(record, *device);
}

// Takes the device and environment key from the context, loading and caching them there when the
// context is not frozen.
Error Repository::verifyValueRecordWithReadContext(VariableReadContext& context,
                                                   const domain::ValueRecord& record) {
  if (Error err = checkContentBinding(record, Manifest.id); err) return err;
  Result<domain::DeviceRecord> device = contextDevice(context, record.updatedByDeviceId);
  if (!device) return device.Err();
  if (Error err = checkWriter(record, context.policy); err) return err;
  Result<const LoadedEnvironmentKey*> key = contextEnvironmentKey(context, record.environment);
  if (!key) return key.Err();
  if (Error err = checkKeyMatch(record, (*key)->record); err) return err;
  return checkSignature(record, *device);
}

// Runs the full chain, reading the policy, then loads the environment key anew for each record
// before decrypting.
Result<security::SecretBytes> Repository::decryptRecord(const domain::ValueRecord& record) {
  if (Error err = verifyValueRecord(record); err) return err;
  Result<LoadedEnvironmentKey> loaded = loadEnvironmentKey(record.environment);
  if (!loaded) return loaded.Err();
  return security::DecryptSecret(loaded->key, record.secret);
}

// Value keys are derived from the environment key and the body's secret context. When the cached
// keys are for the same secret context they are reused; a frozen context derives them without
// caching, and otherwise the derived keys replace whatever the context held.
Result<security::SecretBytes> Repository::decryptRecordWithReadContext(
    VariableReadContext& context, const domain::ValueRecord& record) {
  if (Error err = verifyValueRecordWithReadContext(context, record); err) return err;
  Result<const LoadedEnvironmentKey*> key = contextEnvironmentKey(context, record.environment);
  if (!key) return key.Err();
  std::string secretContext = security::SecretContext(record.secret);
  if (context.valueKeys && context.valueKeys->first == secretContext) {
    return security::DecryptSecretWithKeys(context.valueKeys->second, record.secret);
  }
  Result<security::ValueKeys> keys = security::DeriveValueKeys((*key)->key, secretContext);
  if (!keys) return keys.Err();
  if (context.frozen) return security::DecryptSecretWithKeys(*keys, record.secret);
  context.valueKeys.emplace(std::move(secretContext), std::move(*keys));
  return security::DecryptSecretWithKeys(context.valueKeys->second, record.secret);
}

// The context starts with only the verified policy metadata; devices, the environment key and
// value keys are filled as records are read.
Result<VariableReadContext> Repository::newVariableReadContext() {
  Result<domain::Policy> policy = readVerifiedPolicyMetadata();
  if (!policy) return policy.Err();
  VariableReadContext context;
  context.policy = std::move(*policy);
  return context;
}

// Returns a copy of the cached device record, or reads it and caches it unless the context is
// frozen.
Result<domain::DeviceRecord> Repository::contextDevice(VariableReadContext& context,
                                                       const std::string& deviceId) const {
  if (auto it = context.devices.find(deviceId); it != context.devices.end()) return it->second;
  Result<domain::DeviceRecord> device = readDevice(deviceId);
  if (!device) return device.Err();
  if (!context.frozen) context.devices.emplace(deviceId, *device);
  return device;
}

// The key is loaded once, with the policy held in the context; a frozen context that has none
// cannot load one.
Result<const LoadedEnvironmentKey*> Repository::contextEnvironmentKey(
    VariableReadContext& context, std::string_view environment) {
  if (!context.environmentKey) {
    if (context.frozen) return Errorf("environment key for {} is not loaded", environment);
    Result<LoadedEnvironmentKey> loaded = loadEnvironmentKeyWithPolicy(environment, context.policy);
    if (!loaded) return loaded.Err();
    context.environmentKey = std::move(*loaded);
  }
  // A context serves one environment; a record of another one cannot borrow its key.
  if (context.environmentKey->record.environment != environment) {
    return Errorf("environment key for {} is not loaded", environment);
  }
  return &*context.environmentKey;
}

// Builds a fresh context for each call, so nothing read here is reused by later calls.
Result<domain::Variable> Repository::variableFromRecords(
    const domain::ValueRecord& value, const domain::EnvironmentKeyMetadataRecord& meta) {
  Result<VariableReadContext> context = newVariableReadContext();
  if (!context) return context.Err();
  return variableFromRecordsWithContext(*context, value, meta);
}

Result<domain::Variable> Repository::variableFromRecordsWithContext(
    VariableReadContext& context, const domain::ValueRecord& value,
    const domain::EnvironmentKeyMetadataRecord& meta) {
  // The value is verified and decrypted before the metadata is verified, and the note is decrypted
  // with the same environment key the context holds.
  Result<security::SecretBytes> plaintext = decryptRecordWithReadContext(context, value);
  if (!plaintext) return plaintext.Err();
  if (Error err = verifyKeyMetadataWithReadContext(context, meta); err) return err;
  domain::Variable variable;
  if (meta.encryptedNote) {
    Result<const LoadedEnvironmentKey*> key = contextEnvironmentKey(context, value.environment);
    if (!key) return key.Err();
    Result<std::string> note = decryptKeyMetadataNote((*key)->key, meta);
    if (!note) return note.Err();
    variable.note = std::move(*note);
  }
  variable.key = value.key;
  // The plaintext is copied into a plain string. The variable is always marked sensitive and as
  // having a value, and it counts as commented only when the metadata status is exactly
  // "commented".
  variable.value = std::string(plaintext->view());
  variable.hasValue = true;
  variable.valueOmitted = false;
  variable.sensitive = true;
  variable.commented = meta.status == "commented";
  variable.updatedAt = value.updatedAt;
  variable.annotations = meta.annotations;
  return variable;
}

}  // namespace quillsafe::store
