// Key metadata of variables: the record rules, reading and listing records with their storage
// binding, creating and changing them (signed by the writer), their verification and the
// encryption of notes.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/files.h"
#include "base/quote.h"
#include "base/text.h"
#include "domain/codec.h"
#include "domain/json.h"
#include "domain/records.h"
#include "layout/files.h"
#include "layout/names.h"
#include "security/primitives.h"
#include "security/sealing.h"
#include "security/signing.h"
#include "security/values.h"
#include "store/repository.h"

namespace quillsafe::store {
namespace {

using domain::EnvironmentKeyMetadataRecord;

// Limits on an annotation name in characters after trimming and lowercasing, and on a string value
// in bytes; the two normalizers below enforce them.
constexpr std::size_t kMaxAnnotationName = 80;
constexpr std::size_t kMaxAnnotationString = 2048;

// The last path component, which is compared with the file name a listed record's key should map
// to.
std::string baseName(const std::string& path) {
  return std::filesystem::path(path).filename().string();
}

// Checks that need nothing but the record: schema, non-empty project, environment and key, a valid
// key, a status of active or commented, and annotations already in normal form. It does not
// normalize anything itself, so a stored name such as " Team" fails because its normal form is
// "team".
Error validateShape(const EnvironmentKeyMetadataRecord& record) {
  if (record.schema != domain::kEnvironmentKeyMetadataSchema) {
    return Errorf("key metadata for {} has invalid schema", record.key);
  }
  if (record.projectId.empty() || record.environment.empty() || record.key.empty()) {
    return Errorf("key metadata is missing its project, environment, or key");
  }
  if (Error err = layout::validateKey(record.key); err) return err;
  if (record.status != "active" && record.status != "commented") {
    return Errorf("invalid key metadata status {}", Quote(record.status));
  }
  for (const auto& [name, value] : record.annotations) {
    Result<std::string> normal = normalizeAnnotationName(name);
    if (!normal) return normal.Err();
    if (*normal != name) {
      return Errorf("annotation name {} must be stored as {}", Quote(name), Quote(*normal));
    }
    if (Result<domain::KeyAnnotationValue> checked = normalizeAnnotationValue(value); !checked) {
      return Errorf("invalid annotation {}: {}", Quote(name), checked.Err().Message());
    }
  }
  return {};
}

// The suffix gives notes a derivation context of their own, separate from the context used for
// values of the same project and environment.
std::string noteContext(std::string_view projectId, std::string_view environment) {
  return security::ValueContext(projectId, environment) + "/key-metadata-notes";
}

// The associated data ties a sealed note to its project, environment and key, each on its own line
// after the organisation prefix and followed by "note". A note copied onto another key or into
// another environment then fails authentication when it is opened.
std::string noteAAD(std::string_view projectId, std::string_view environment,
                    std::string_view key) {
  std::string out = std::string(security::kOrganisation);
  for (std::string_view part : {projectId, environment, key, std::string_view("note")}) {
    out += '\n';
    out += part;
  }
  return out;
}

// keyMetadataSigner runs the checks that need nothing but the record and names its signer.
Result<std::string> keyMetadataSigner(const EnvironmentKeyMetadataRecord& record,
                                      const std::string& projectId) {
  if (Error err = validateShape(record); err) return err;
  if (record.projectId != projectId) {
    return Errorf("key metadata {} is not bound to this project", record.key);
  }
  // deviceId names the signer, and a record without one falls back to updatedByDeviceId; a missing
  // signer or signature is refused before any device record is read.
  std::string signer = record.deviceId.empty() ? record.updatedByDeviceId : record.deviceId;
  if (signer.empty() || record.clientSig.empty()) {
    return Errorf("key metadata {} is missing a valid signature", record.key);
  }
  return signer;
}

// Write access is checked before the signature, so a signer without write rights is refused
// whatever its signature. Both verify paths end here and differ only in where the policy and the
// device record come from.
Error checkKeyMetadataSigner(const EnvironmentKeyMetadataRecord& record, const std::string& signer,
                             const domain::Policy& policy, const domain::DeviceRecord& device) {
  if (!canWrite(policy, record.environment, signer)) {
    return Errorf("key metadata {} was signed by a device without write access", record.key);
  }
  if (!security::VerifyCanonical(record, device.signingKey.publicKey, record.clientSig)) {
    return Errorf("key metadata {} has an invalid device signature", record.key);
  }
  return {};
}

// Event details carry the annotation's name and type, never its value.
std::map<std::string, domain::JSON> annotationDetails(const KeyAnnotation& annotation) {
  return {{"name", domain::JSON::String(annotation.name)},
          {"type", domain::JSON::String(annotation.value.type)}};
}

// verifyKeyMetadataRecords verifies many records with one policy read between them (none when
// there is nothing to verify).
Error verifyKeyMetadataRecords(Repository& repo,
                               const std::vector<const EnvironmentKeyMetadataRecord*>& records) {
  // The read context carries the policy that every record is checked against and supplies device
  // records; the first record that fails ends the loop.
  if (records.empty()) return {};
  Result<VariableReadContext> context = repo.newVariableReadContext();
  if (!context) return context.Err();
  for (const EnvironmentKeyMetadataRecord* record : records) {
    if (Error err = repo.verifyKeyMetadataWithReadContext(*context, *record); err) return err;
  }
  return {};
}

// verifyExistingKeyMetadata refuses to change a record that does not verify: signing it again
// would pass a hand-edited record (or one of a signer without write access) off as this
// device's.
Error verifyExistingKeyMetadata(Repository& repo, std::string_view environment,
                                std::string_view key) {
  if (Error err = repo.requireEnvironment(environment); err) return err;
  if (Error err = layout::validateKey(key); err) return err;
  Result<std::optional<EnvironmentKeyMetadataRecord>> current =
      repo.readKeyMetadata(environment, key);
  if (!current) return current.Err();
  // A key without a record has nothing to vouch for and passes; a read error or a malformed record
  // is returned.
  if (!*current) return {};
  return repo.verifyKeyMetadata(**current);
}

}  // namespace

// Trims and lowercases before checking, so " Owner " becomes "owner"; the length limit applies to
// the trimmed text.
Result<std::string> normalizeAnnotationName(std::string_view name) {
  std::string out = ToLowerASCII(TrimSpace(name));
  if (out.empty()) return Errorf("annotation name is required");
  if (out.size() > kMaxAnnotationName) {
    return Errorf("annotation name must be {} characters or fewer", kMaxAnnotationName);
  }
  // ok starts as whether the first character is a letter and stays false once any character falls
  // outside the allowed set; for example, "9tag" fails on its first character and "team lead"
  // fails on the space.
  bool ok = out[0] >= 'a' && out[0] <= 'z';
  for (char c : out) {
    ok = ok &&
         ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-');
  }
  if (!ok) {
    return Errorf(
        "annotation name must start with a letter and use lowercase letters, numbers, dots, "
        "hyphens, or underscores");
  }
  return out;
}

// Only the member that matches the trimmed type is copied, and the others stay unset; for example,
// a "string" annotation that also carries a number keeps only its string.
Result<domain::KeyAnnotationValue> normalizeAnnotationValue(const domain::KeyAnnotationValue& in) {
  domain::KeyAnnotationValue out;
  out.type = std::string(TrimSpace(in.type));
  if (out.type == "string") {
    if (!in.stringValue) return Errorf("string annotation value is required");
    if (in.stringValue->size() > kMaxAnnotationString) {
      return Errorf("string annotation value must be {} bytes or fewer", kMaxAnnotationString);
    }
    out.stringValue = in.stringValue;
  } else if (out.type == "number") {
    if (!in.numberValue) return Errorf("number annotation value is required");
    // NaN and the infinities are refused because JSON cannot represent them.
    if (!std::isfinite(*in.numberValue)) return Errorf("number annotation value must be finite");
    out.numberValue = in.numberValue;
  } else if (out.type == "bool") {
    if (!in.boolValue) return Errorf("bool annotation value is required");
    out.boolValue = in.boolValue;
  } else {
    return Errorf("annotation type must be string, number, or bool");
  }
  return out;
}

Result<std::optional<EnvironmentKeyMetadataRecord>> Repository::readKeyMetadata(
    std::string_view environment, std::string_view key) const {
  EnvironmentKeyMetadataRecord record;
  // A missing file gives an empty optional rather than an error.
  if (Error err = layout::readJSON(keyMetadataPath(environment, key), record); err) {
    if (err.Is(ErrorKind::NotFound)) return std::optional<EnvironmentKeyMetadataRecord>();
    return err;
  }
  if (Error err = validateShape(record); err) return err;
  // The record must name the same project, environment and key that its path was built from.
  if (record.projectId != Manifest.id || record.environment != environment || record.key != key) {
    return Errorf("key metadata {} is not bound to its Quillsafe storage path", key);
  }
  return std::optional<EnvironmentKeyMetadataRecord>(std::move(record));
}

// Only lists the names; decoded and errors are sized to one slot per name, for readListedFiles to
// fill.
Result<Repository::ListedKeyMetadataFiles> Repository::listKeyMetadataFiles(
    std::string_view environment) const {
  ListedKeyMetadataFiles files;
  files.dir = keyMetadataDir(environment);
  Result<std::vector<std::string>> names = layout::listJSONFiles(files.dir);
  if (!names) return names.Err();
  files.names = std::move(*names);
  files.decoded.resize(files.names.size());
  files.errors.resize(files.names.size());
  return files;
}

Result<std::vector<EnvironmentKeyMetadataRecord>> Repository::checkListedKeyMetadataFiles(
    std::string_view environment, ListedKeyMetadataFiles& files) const {
  std::vector<EnvironmentKeyMetadataRecord> records;
  records.reserve(files.names.size());
  std::map<std::string, std::string> fileOfKey;
  // The checks run in file order, so the same bad file always produces the first error.
  for (std::size_t i = 0; i < files.names.size(); ++i) {
    const std::string& name = files.names[i];
    // A read or decode error stored for this file stops the check as the first failure.
    if (files.errors[i]) return files.errors[i];
    EnvironmentKeyMetadataRecord& record = files.decoded[i];
    if (Error err = validateShape(record); err) return err;
    if (record.projectId != Manifest.id || record.environment != environment) {
      return Errorf("key metadata {} is not bound to its Quillsafe storage path", record.key);
    }
    // Each record must be stored under the file name its own key maps to.
    const std::string expected = baseName(keyMetadataPath(environment, record.key));
    if (name != expected) {
      return Errorf("key metadata {} is stored in {} but expected {}", record.key, name, expected);
    }
    // fileOfKey remembers the first file for each key, and a second file naming the same key is
    // refused.
    auto [seen, added] = fileOfKey.emplace(record.key, name);
    if (!added) {
      return Errorf("duplicate key metadata for {} in {} and {}", record.key, seen->second, name);
    }
    records.push_back(std::move(record));
  }
  return records;
}

Result<std::vector<EnvironmentKeyMetadataRecord>> Repository::readEnvironmentKeyMetadataRecords(
    std::string_view environment) const {
  Result<ListedKeyMetadataFiles> files = listKeyMetadataFiles(environment);
  if (!files) return files.Err();
  // Files are read and decoded on all cores; the checks then run in file order.
  readListedFiles(nullptr, &*files);
  return checkListedKeyMetadataFiles(environment, *files);
}

// Keys are unique once checkListedKeyMetadataFiles has passed, so no record is lost at emplace.
Result<std::map<std::string, EnvironmentKeyMetadataRecord>> Repository::keyMetadataByKey(
    std::string_view environment) const {
  Result<std::vector<EnvironmentKeyMetadataRecord>> records =
      readEnvironmentKeyMetadataRecords(environment);
  if (!records) return records.Err();
  std::map<std::string, EnvironmentKeyMetadataRecord> out;
  for (EnvironmentKeyMetadataRecord& record : *records) {
    std::string key = record.key;
    out.emplace(std::move(key), std::move(record));
  }
  return out;
}

Result<std::int64_t> Repository::nextKeyMetadataPosition(std::string_view environment) const {
  // While pushPositions_ belongs to this environment, its running highest position is used instead
  // of rereading every record.
  if (pushPositions_ && pushPositions_->first == environment) {
    return pushPositions_->second + 1000;
  }
  Result<std::vector<EnvironmentKeyMetadataRecord>> records =
      readEnvironmentKeyMetadataRecords(environment);
  if (!records) return records.Err();
  // New records go 1000 above the highest position, leaving room between neighbours; an
  // environment with no records gives 1000, and a highest of 3000 gives 4000.
  std::int64_t highest = 0;
  for (const EnvironmentKeyMetadataRecord& record : *records) {
    highest = std::max(highest, record.position);
  }
  return highest + 1000;
}

// Checks the environment, write rights and key, and creates the directories, before anything is
// read.
Error Repository::updateKeyMetadata(std::string_view environment, std::string_view key,
                                    const KeyMetadataChange& change) {
  if (Error err = requireEnvironment(environment); err) return err;
  if (Error err = requireWrite(environment); err) return err;
  if (Error err = layout::validateKey(key); err) return err;
  if (Error err = layout::ensureEnvironmentDirs(Root, environment); err) return err;
  Result<std::optional<EnvironmentKeyMetadataRecord>> current = readKeyMetadata(environment, key);
  if (!current) return current.Err();
  EnvironmentKeyMetadataRecord record;
  if (*current) {
    // Signing a record vouches for all of it (annotations, position, creator): one planted in
    // the checkout without a valid signature must not become ours by being changed.
    if (Error err = verifyKeyMetadata(**current); err) return err;
    record = std::move(**current);
  } else {
    // A new record is placed after every existing one.
    Result<std::int64_t> position = nextKeyMetadataPosition(environment);
    if (!position) return position.Err();
    record = newKeyMetadataRecord(environment, key, *position);
  }
  // Without a change, the record is written back as read, signed again with a new updatedAt.
  if (change) {
    if (Error err = change(record); err) return err;
  }
  if (Error err = writeKeyMetadata(record); err) return err;
  // Keeps the push's running highest position in step, so the next new key in the same push lands
  // above this one.
  if (pushPositions_ && pushPositions_->first == environment) {
    pushPositions_->second = std::max(pushPositions_->second, record.position);
  }
  return {};
}

// createdAt and updatedAt share one timestamp; deviceId and clientSig are left empty for
// signKeyMetadata to fill.
EnvironmentKeyMetadataRecord Repository::newKeyMetadataRecord(std::string_view environment,
                                                              std::string_view key,
                                                              std::int64_t position) const {
  EnvironmentKeyMetadataRecord record;
  const std::string now = security::Now();
  record.schema = std::string(domain::kEnvironmentKeyMetadataSchema);
  record.projectId = Manifest.id;
  record.environment = std::string(environment);
  record.key = std::string(key);
  record.status = "active";
  record.createdByDeviceId = record.updatedByDeviceId = DeviceID();
  record.createdAt = record.updatedAt = now;
  record.position = position;
  return record;
}

// Signing comes first, so a record that fails normalization, validation or signing is never
// written; the file gets the private mode.
Error Repository::writeKeyMetadata(EnvironmentKeyMetadataRecord& record) {
  if (Error err = signKeyMetadata(record); err) return err;
  return layout::writeRecordAtomic(keyMetadataPath(record.environment, record.key), record,
                                   layout::kPrivateFileMode);
}

// Annotations are normalized into a fresh map before validation, so names that differ only in case
// or surrounding space collapse into one, with one value overwriting the other.
Error Repository::signKeyMetadata(EnvironmentKeyMetadataRecord& record) const {
  domain::KeyAnnotations normal;
  for (const auto& [name, value] : record.annotations) {
    Result<std::string> normalName = normalizeAnnotationName(name);
    if (!normalName) return normalName.Err();
    Result<domain::KeyAnnotationValue> normalValue = normalizeAnnotationValue(value);
    if (!normalValue) {
      return Errorf("invalid annotation {}: {}", Quote(*normalName), normalValue.Err().Message());
    }
    normal[*normalName] = std::move(*normalValue);
  }
  record.annotations = std::move(normal);
  if (Error err = validateShape(record); err) return err;
  const std::string now = security::Now();
  // Creation fields are filled only when empty, so an existing record keeps its creator and
  // creation time; the update fields and deviceId always become this device.
  if (record.createdAt.empty()) record.createdAt = now;
  if (record.createdByDeviceId.empty()) record.createdByDeviceId = DeviceID();
  record.updatedAt = now;
  record.updatedByDeviceId = DeviceID();
  record.deviceId = DeviceID();
  // Cleared before signing, so no earlier signature is carried into the form that is signed.
  record.clientSig.clear();
  Result<std::string> sig = security::SignCanonical(record, Identity);
  if (!sig) return sig.Err();
  record.clientSig = std::move(*sig);
  return {};
}

Error Repository::removeKeyMetadata(std::string_view environment, std::string_view key) const {
  const std::string path = keyMetadataPath(environment, key);
  // A file that is already gone counts as removed; any other unlink error is returned.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return OsError("remove", path, errno);
  return {};
}

// Reads the signer's device record and the verified policy on every call; verifyKeyMetadataRecords
// shares one read context across many records instead.
Error Repository::verifyKeyMetadata(const EnvironmentKeyMetadataRecord& record) {
  Result<std::string> signer = keyMetadataSigner(record, Manifest.id);
  if (!signer) return signer.Err();
  Result<domain::DeviceRecord> device = readDevice(*signer);
  if (!device) return device.Err();
  Result<domain::Policy> policy = readVerifiedPolicyMetadata();
  if (!policy) return policy.Err();
  return checkKeyMetadataSigner(record, *signer, *policy, *device);
}

// Same checks as verifyKeyMetadata, with the device record and policy taken from the context, so a
// batch reads the policy only once.
Error Repository::verifyKeyMetadataWithReadContext(VariableReadContext& context,
                                                   const EnvironmentKeyMetadataRecord& record) {
  Result<std::string> signer = keyMetadataSigner(record, Manifest.id);
  if (!signer) return signer.Err();
  Result<domain::DeviceRecord> device = contextDevice(context, *signer);
  if (!device) return device.Err();
  return checkKeyMetadataSigner(record, *signer, context.policy, *device);
}

Result<std::optional<domain::EncryptedPayload>> Repository::encryptKeyMetadataNote(
    std::string_view environment, std::string_view key, std::string_view note) {
  // An empty note is stored as no payload rather than as an encrypted empty string, and no key is
  // loaded for it.
  if (note.empty()) return std::optional<domain::EncryptedPayload>();
  Result<LoadedEnvironmentKey> loaded = loadEnvironmentKey(environment);
  if (!loaded) return loaded.Err();
  // The note key is derived from the environment key with the note context, and the associated
  // data adds the variable's key.
  Result<security::ValueKeys> keys =
      security::DeriveValueKeys(loaded->key, noteContext(Manifest.id, environment));
  if (!keys) return keys.Err();
  Result<domain::EncryptedPayload> sealed =
      security::EncryptXChaCha(keys->encryptionKey, note, noteAAD(Manifest.id, environment, key));
  if (!sealed) return sealed.Err();
  return std::optional<domain::EncryptedPayload>(std::move(*sealed));
}

Result<std::string> Repository::decryptKeyMetadataNote(
    const security::SecretBytes& environmentKey, const EnvironmentKeyMetadataRecord& record) const {
  // A record without a note reads as an empty string, matching what encryptKeyMetadataNote stores
  // for an empty note.
  if (!record.encryptedNote) return std::string();
  // The record's own project and environment are used here, so a record resealed under another
  // environment name opens under that name.
  Result<security::ValueKeys> keys =
      security::DeriveValueKeys(environmentKey, noteContext(record.projectId, record.environment));
  if (!keys) return keys.Err();
  const domain::EncryptedPayload& sealed = *record.encryptedNote;
  Result<security::SecretBytes> note = security::DecryptXChaCha(
      keys->encryptionKey, sealed.alg, sealed.nonceB64, sealed.ciphertextB64,
      noteAAD(record.projectId, record.environment, record.key));
  if (!note) return note.Err();
  return std::string(note->view());
}

Result<domain::JSON> ToJSON(const KeyAnnotation& annotation) {
  // The value is converted first, so a failure returns before any object is built.
  Result<domain::JSON> value = domain::ToJSON(annotation.value);
  if (!value) return value.Err();
  domain::JSON out = domain::JSON::Object();
  domain::AddText(out, "name", annotation.name);
  out.Add("value", std::move(*value));
  return out;
}

Result<domain::JSON> ToJSON(const KeyAnnotationsResult& result) {
  domain::JSON annotations = domain::JSON::Array();
  // The first annotation that fails to convert fails the whole result.
  for (const KeyAnnotation& annotation : result.annotations) {
    Result<domain::JSON> item = ToJSON(annotation);
    if (!item) return item.Err();
    annotations.Push(std::move(*item));
  }
  domain::JSON out = domain::JSON::Object();
  domain::AddText(out, "environment", result.environment);
  domain::AddText(out, "key", result.key);
  out.Add("annotations", std::move(annotations));
  return out;
}

Error Repository::VerifyKeyMetadataFile(std::string_view path) {
  const std::string resolved = layout::resolveProjectPath(Root, path);
  EnvironmentKeyMetadataRecord record;
  if (Error err = layout::readJSON(resolved, record); err) return err;
  // A valid record copied under another key's or environment's file name would otherwise pass
  // for that key in a review of the committed tree.
  const std::filesystem::path expected =
      std::filesystem::path(keyMetadataPath(record.environment, record.key)).lexically_normal();
  // Both paths are normalized lexically only, without resolving links, before they are compared.
  if (expected != std::filesystem::path(resolved).lexically_normal()) {
    return Errorf("key metadata {} is not bound to its Quillsafe storage path", record.key);
  }
  return verifyKeyMetadata(record);
}

Result<std::vector<std::string>> Repository::keyMetadataOrder(std::string_view environment) {
  Result<std::vector<EnvironmentKeyMetadataRecord>> records =
      readEnvironmentKeyMetadataRecords(environment);
  if (!records) return records.Err();
  // No key counts as already verified, so every positioned record is checked.
  return keyMetadataOrderOf(*records, {});
}

Result<std::vector<std::string>> Repository::keyMetadataOrderOf(
    const std::vector<EnvironmentKeyMetadataRecord>& records,
    const std::set<std::string_view>& verified) {
  std::vector<const EnvironmentKeyMetadataRecord*> positioned;
  std::vector<const EnvironmentKeyMetadataRecord*> unverified;
  for (const EnvironmentKeyMetadataRecord& record : records) {
    // Position 0 gives a record no place in the order, and such records are skipped for both
    // ordering and verification; records whose keys are in verified skip the signature check.
    if (record.position == 0) continue;
    positioned.push_back(&record);
    if (!verified.contains(record.key)) unverified.push_back(&record);
  }
  if (Error err = verifyKeyMetadataRecords(*this, unverified); err) return err;
  std::sort(positioned.begin(), positioned.end(),
            [](const EnvironmentKeyMetadataRecord* a, const EnvironmentKeyMetadataRecord* b) {
              // Sorted by position, with ties broken by key; for example, B at 1000, A at 1000 and
              // C at 500 give C, A, B.
              return a->position != b->position ? a->position < b->position : a->key < b->key;
            });
  std::vector<std::string> keys;
  keys.reserve(positioned.size());
  for (const EnvironmentKeyMetadataRecord* record : positioned)
    keys.push_back(record->key);
  return keys;
}

// Verifies every record, positioned or not, and returns the keys sorted by name rather than by
// position.
Result<std::vector<std::string>> Repository::ReadKeyMetadataKeys(std::string_view environment) {
  if (Error err = requireEnvironment(environment); err) return err;
  Result<std::vector<EnvironmentKeyMetadataRecord>> records =
      readEnvironmentKeyMetadataRecords(environment);
  if (!records) return records.Err();
  std::vector<const EnvironmentKeyMetadataRecord*> all;
  for (const EnvironmentKeyMetadataRecord& record : *records)
    all.push_back(&record);
  if (Error err = verifyKeyMetadataRecords(*this, all); err) return err;
  std::vector<std::string> keys;
  keys.reserve(all.size());
  for (const EnvironmentKeyMetadataRecord* record : all)
    keys.push_back(record->key);
  std::sort(keys.begin(), keys.end());
  return keys;
}

Result<KeyAnnotationsResult> Repository::ReadKeyAnnotations(std::string_view environment,
                                                            std::string_view key) {
  if (Error err = requireEnvironment(environment); err) return err;
  if (Error err = layout::validateKey(key); err) return err;
  Result<std::optional<EnvironmentKeyMetadataRecord>> record = readKeyMetadata(environment, key);
  if (!record) return record.Err();
  KeyAnnotationsResult result;
  result.environment = std::string(environment);
  result.key = std::string(key);
  // A key without a record has no annotations, which is not an error; an existing record must
  // verify before its annotations are returned.
  if (!*record) return result;
  if (Error err = verifyKeyMetadata(**record); err) return err;
  for (const auto& [name, value] : (*record)->annotations)
    result.annotations.push_back(KeyAnnotation{name, value});
  return result;
}

Result<KeyAnnotation> Repository::SetKeyAnnotation(std::string_view environment,
                                                   std::string_view key, std::string_view name,
                                                   const domain::KeyAnnotationValue& value) {
  // Name and value are normalized before any file is read, so bad input fails without touching
  // storage.
  Result<std::string> normalName = normalizeAnnotationName(name);
  if (!normalName) return normalName.Err();
  Result<domain::KeyAnnotationValue> normalValue = normalizeAnnotationValue(value);
  if (!normalValue) {
    return Errorf("invalid annotation {}: {}", Quote(*normalName), normalValue.Err().Message());
  }
  KeyAnnotation annotation{*normalName, *normalValue};
  if (Error err = verifyExistingKeyMetadata(*this, environment, key); err) return err;
  Error err = updateKeyMetadata(environment, key, [&](EnvironmentKeyMetadataRecord& record) {
    // An annotation already stored under the same normal name is replaced.
    record.annotations[annotation.name] = annotation.value;
    return Error{};
  });
  if (err) return err;
  // The event is recorded only after the record is written; if recording fails, the annotation
  // stays set but an error is returned.
  if (Error recorded =
          recordEvent("variable.annotation.set", environment, key, annotationDetails(annotation));
      recorded) {
    return recorded;
  }
  return annotation;
}

Result<KeyAnnotation> Repository::RemoveKeyAnnotation(std::string_view environment,
                                                      std::string_view key, std::string_view name) {
  if (Error err = requireEnvironment(environment); err) return err;
  if (Error err = requireWrite(environment); err) return err;
  if (Error err = layout::validateKey(key); err) return err;
  Result<std::string> normalName = normalizeAnnotationName(name);
  if (!normalName) return normalName.Err();
  Result<std::optional<EnvironmentKeyMetadataRecord>> record = readKeyMetadata(environment, key);
  if (!record) return record.Err();
  // Unlike ReadKeyAnnotations, a missing record is an error here, and so is a missing annotation,
  // which is looked up by its normal name.
  if (!*record) return Errorf("key metadata for {} was not found in {}", key, environment);
  auto found = (*record)->annotations.find(*normalName);
  if (found == (*record)->annotations.end()) {
    return Errorf("annotation {} was not found on {} in {}", Quote(*normalName), key, environment);
  }
  // Verification runs only after the annotation is found, so a missing annotation is reported even
  // on a record that would not verify.
  if (Error err = verifyKeyMetadata(**record); err) return err;
  // Copied out so the removed name and value can go into the event and the returned result.
  KeyAnnotation removed{found->first, found->second};
  Error err = updateKeyMetadata(environment, key, [&](EnvironmentKeyMetadataRecord& current) {
    current.annotations.erase(removed.name);
    return Error{};
  });
  if (err) return err;
  if (Error recorded =
          recordEvent("variable.annotation.removed", environment, key, annotationDetails(removed));
      recorded) {
    return recorded;
  }
  return removed;
}

}  // namespace quillsafe::store
