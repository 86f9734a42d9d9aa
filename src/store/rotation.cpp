// Environment key rotation: a new key and wrapping key, a grant for every device the policy
// lists, and every value and note sealed again under the new key. Also the opening and
// re-sealing that rotation shares with renaming an environment.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/files.h"
#include "domain/codec.h"
#include "domain/json.h"
#include "domain/records.h"
#include "layout/files.h"
#include "layout/paths.h"
#include "security/identities.h"
#include "security/primitives.h"
#include "security/sealing.h"
#include "security/values.h"
#include "store/internal/parallel.h"
#include "store/internal/reseal.h"
#include "store/repository.h"

namespace quillsafe::store {
namespace internal {
namespace {

// Notes are sealed under keys derived from the environment key for notes alone, bound to the
// project, environment and key; reading them back goes through decryptKeyMetadataNote, which
// derives the same keys, and resealKeyMetadata checks that round trip before anything is used.
std::string noteContext(std::string_view projectId, std::string_view environment) {
  return security::ValueContext(projectId, environment) + "/key-metadata-notes";
}

std::string noteAAD(std::string_view projectId, std::string_view environment,
                    std::string_view key) {
  std::string out = std::string(security::kOrganisation);
  for (std::string_view part : {projectId, environment, key, std::string_view("note")}) {
    out += '\n';
    out += part;
  }
  return out;
}

}  // namespace

Result<OpenedEnvironment> openEnvironment(Repository& repo, std::string_view environment,
                                          bool verifyAllKeyMetadata) {
  Result<std::vector<domain::ValueRecord>> records = repo.readEnvironmentValueRecords(environment);
  if (!records) return records.Err();
  Result<VariableReadContext> context = repo.newVariableReadContext();
  if (!context) return context.Err();
  // Read now, but reported only after the values, where a reading in order meets it.
  Result<std::vector<domain::EnvironmentKeyMetadataRecord>> metas =
      repo.readEnvironmentKeyMetadataRecords(environment);
  auto checked = [&](const domain::EnvironmentKeyMetadataRecord& meta) {
    return meta.encryptedNote || verifyAllKeyMetadata;
  };

  // Each value's check and opening (and each metadata record's check) is independent once
  // the key and the signers' records are in the context: a large environment spreads them
  // over the cores. Outcomes are kept by index, so the failure returned is the first in file
  // order, as in a reading in order; when anything shared does not load, the reading in order
  // runs and reports it.
  const std::size_t n = records->size();
  bool parallel = internal::parallelThreads(n) >= 2 && metas &&
                  repo.contextEnvironmentKey(*context, environment).Ok();
  auto preload = [&](const std::string& signer) {
    if (parallel && !signer.empty() && !context->devices.contains(signer)) {
      parallel = repo.contextDevice(*context, signer).Ok();
    }
  };
  for (std::size_t i = 0; parallel && i < n; ++i)
    preload((*records)[i].updatedByDeviceId);
  if (metas) {
    for (const domain::EnvironmentKeyMetadataRecord& meta : *metas) {
      if (checked(meta)) preload(meta.deviceId.empty() ? meta.updatedByDeviceId : meta.deviceId);
    }
  }
  context->frozen = parallel;

  OpenedEnvironment opened;
  opened.values.reserve(n);
  std::vector<std::optional<Result<security::SecretBytes>>> plaintexts(n);
  auto openValue = [&](std::size_t i) {
    plaintexts[i].emplace(repo.decryptRecordWithReadContext(*context, (*records)[i]));
  };
  if (parallel) internal::parallelFor(n, openValue);
  for (std::size_t i = 0; i < n; ++i) {
    if (!parallel) openValue(i);
    Result<security::SecretBytes>& plaintext = *plaintexts[i];
    if (!plaintext) return plaintext.Err();
    opened.values.push_back({std::move((*records)[i]), std::move(*plaintext)});
  }

  Result<const LoadedEnvironmentKey*> key = repo.contextEnvironmentKey(*context, environment);
  if (!key) return key.Err();
  opened.key = **key;

  if (!metas) return metas.Err();
  std::vector<Error> metaErrors(metas->size());
  auto verifyMeta = [&](std::size_t i) {
    const domain::EnvironmentKeyMetadataRecord& meta = (*metas)[i];
    if (checked(meta)) metaErrors[i] = repo.verifyKeyMetadataWithReadContext(*context, meta);
  };
  if (parallel) internal::parallelFor(metas->size(), verifyMeta);
  opened.keyMetadata.reserve(metas->size());
  for (std::size_t i = 0; i < metas->size(); ++i) {
    if (!parallel) verifyMeta(i);
    if (metaErrors[i]) return metaErrors[i];
    domain::EnvironmentKeyMetadataRecord& meta = (*metas)[i];
    OpenedKeyMetadata entry;
    if (meta.encryptedNote) {
      Result<std::string> note = repo.decryptKeyMetadataNote(opened.key.key, meta);
      if (!note) return note.Err();
      entry.note = std::move(*note);
    }
    entry.record = std::move(meta);
    opened.keyMetadata.push_back(std::move(entry));
  }
  return opened;
}

Result<domain::ValueRecord> resealValue(const Repository& repo, const OpenedValue& value,
                                        const SealTarget& target) {
  const domain::ValueRecord& old = value.record;
  // The value itself is unchanged, so its body keeps saying which version it followed and why
  // it last changed.
  const std::string reason = old.secret.change ? old.secret.change->reason : std::string();
  Result<domain::SecretBody> body = security::BuildSecret({
      .projectId = repo.Manifest.id,
      .environment = target.environment,
      .variable = old.key,
      .plaintext = value.plaintext.view(),
      .changeReason = reason,
      .environmentKey = target.key,
      .keyRecord = target.keyRecord,
      .writer = repo.Identity,
      .previousVersion = old.secret.if_version,
  });
  if (!body) return body.Err();
  domain::ValueRecord record;
  record.schema = std::string(domain::kValueSchema);
  record.projectId = repo.Manifest.id;
  record.environment = std::string(target.environment);
  record.key = old.key;
  record.version = std::max<std::int64_t>(old.version, 1);
  record.updatedAt = security::Now();
  record.updatedByDeviceId = repo.DeviceID();
  record.secret = std::move(*body);
  return record;
}

Result<domain::EnvironmentKeyMetadataRecord> resealKeyMetadata(const Repository& repo,
                                                               const OpenedKeyMetadata& metadata,
                                                               const SealTarget& target) {
  domain::EnvironmentKeyMetadataRecord record = metadata.record;
  record.environment = std::string(target.environment);
  if (!metadata.note) return record;
  Result<security::ValueKeys> keys =
      security::DeriveValueKeys(target.key, noteContext(repo.Manifest.id, target.environment));
  if (!keys) return keys.Err();
  Result<domain::EncryptedPayload> sealed =
      security::EncryptXChaCha(keys->encryptionKey, *metadata.note,
                               noteAAD(repo.Manifest.id, target.environment, record.key));
  if (!sealed) return sealed.Err();
  record.encryptedNote = std::move(*sealed);
  Result<std::string> check = repo.decryptKeyMetadataNote(target.key, record);
  if (!check) return check.Err();
  if (*check != *metadata.note) {
    return Errorf("note of {} did not read back after sealing", record.key);
  }
  return record;
}

std::string relativePath(const Repository& repo, const std::string& path) {
  Result<std::string> rel = layout::RelPath(repo.Root, path);
  return rel ? *rel : path;
}

}  // namespace internal

domain::JSON ToJSON(const EnvironmentKeyRotationResult& result) {
  domain::JSON out = domain::JSON::Object();
  domain::AddText(out, "environment", result.environment);
  domain::AddInt(out, "previousVersion", result.previousVersion);
  domain::AddInt(out, "nextVersion", result.nextVersion);
  domain::AddText(out, "previousFingerprint", result.previousFingerprint);
  domain::AddText(out, "nextFingerprint", result.nextFingerprint);
  domain::AddList(out, "files", result.files, domain::Empty::Keep);
  domain::AddBool(out, "rotated", result.rotated);
  return out;
}

Result<EnvironmentKeyRotationResult> Repository::RotateEnvironmentKey(std::string_view environment,
                                                                      std::string_view reason) {
  if (Error err = requireEnvironment(environment); err) return err;
  if (Error err = requireWrite(environment); err) return err;
  if (Error err = requireGrant(environment); err) return err;
  Result<domain::EnvironmentKeyRecord> previous = readEnvironmentKey(environment);
  if (!previous) return previous.Err();
  Result<domain::Policy> policy = readPolicy();
  if (!policy) return policy.Err();

  Result<std::vector<std::string>> files = rotateEnvironmentKey(environment, *policy);
  if (!files) return files.Err();

  Result<domain::EnvironmentKeyRecord> next = readEnvironmentKey(environment);
  if (!next) return next.Err();
  EnvironmentKeyRotationResult result;
  result.environment = std::string(environment);
  result.previousVersion = previous->version;
  result.nextVersion = next->version;
  result.previousFingerprint = previous->fingerprint;
  result.nextFingerprint = next->fingerprint;
  result.files = std::move(*files);
  result.rotated = true;
  if (Error err =
          recordEvent("environment.key_rotated", environment, "",
                      {
                          {"reason", domain::JSON::String(std::string(reason))},
                          {"previousVersion", domain::JSON::Int(result.previousVersion)},
                          {"nextVersion", domain::JSON::Int(result.nextVersion)},
                          {"previousFingerprint", domain::JSON::String(result.previousFingerprint)},
                          {"nextFingerprint", domain::JSON::String(result.nextFingerprint)},
                      });
      err) {
    return err;
  }
  return result;
}

Result<std::vector<std::string>> Repository::rotateEnvironmentKey(std::string_view environment,
                                                                  const domain::Policy& policy,
                                                                  bool resignKeyMetadata) {
  // Everything is read, opened and built first: a failure anywhere before the writes leaves
  // the environment exactly as it was. A record is signed again only after it verified, so a
  // hand-edited one is never passed off as this device's.
  Result<internal::OpenedEnvironment> opened =
      internal::openEnvironment(*this, environment, resignKeyMetadata);
  if (!opened) return opened.Err();

  Result<security::RotatedEnvironmentKey> next =
      security::RotateEnvironmentKey(Manifest.id, environment, Identity, opened->key.record);
  if (!next) return next.Err();

  std::vector<domain::AccessGrantRecord> grants;
  for (const std::string& deviceId : policyDeviceIDs(policy, environment)) {
    Result<domain::DeviceRecord> device = readDevice(deviceId);
    if (!device) return device.Err();
    Result<domain::AccessGrantRecord> grant = security::NewAccessGrant(
        Manifest.id, environment, next->wrappingKey, Identity, *device, next->record);
    if (!grant) return grant.Err();
    grants.push_back(std::move(*grant));
  }

  const internal::SealTarget target{environment, next->environmentKey, next->record};
  // Sealing and signing each value again is independent of the others.
  std::vector<std::optional<Result<domain::ValueRecord>>> resealed(opened->values.size());
  internal::parallelFor(resealed.size(), [&](std::size_t i) {
    resealed[i].emplace(internal::resealValue(*this, opened->values[i], target));
  });
  std::vector<domain::ValueRecord> values;
  values.reserve(resealed.size());
  for (std::optional<Result<domain::ValueRecord>>& record : resealed) {
    if (!*record) return record->Err();
    values.push_back(std::move(**record));
  }
  std::vector<domain::EnvironmentKeyMetadataRecord> metas;
  for (const internal::OpenedKeyMetadata& meta : opened->keyMetadata) {
    // Records without a note hold nothing sealed; they are signed again only when asked.
    if (!meta.note && !resignKeyMetadata) continue;
    Result<domain::EnvironmentKeyMetadataRecord> record =
        internal::resealKeyMetadata(*this, meta, target);
    if (!record) return record.Err();
    metas.push_back(std::move(*record));
  }

  // Every file is written into a staged copy of the environment's directory, which then takes
  // the directory's place in one step: a key record that no value matches, or values sealed
  // under a key that no record holds, would leave the environment unreadable for everyone.
  const std::string dir = environmentDir(environment);
  Result<std::string> staged = layout::prepareStagedDirectory(dir);
  if (!staged) return staged.Err();
  auto abandon = [&](Error err) {
    (void)layout::removeTree(*staged);
    return err;
  };
  // The staged tree was checked for links when it was made, and its directories are made once
  // here rather than checked again for each of thousands of records.
  for (const std::string& sub :
       {accessDir(environment), valuesDir(environment), keyMetadataDir(environment)}) {
    const std::string path = *staged + sub.substr(dir.size());
    if (Error err = MakeDirs(path, layout::kDirMode); err) return abandon(err);
  }
  // The staged files reach the disk together, before the tree takes the directory's place.
  WriteBatch batch;
  std::vector<std::string> files;
  auto write = [&](const std::string& path, const auto& record, mode_t mode) -> Error {
    Result<domain::JSON> tree = domain::RecordJSON(record);
    if (!tree) return tree.Err();
    if (Error err = layout::writeFileAtomic(*staged + path.substr(dir.size()),
                                            domain::WriteIndented(*tree), mode);
        err) {
      return err;
    }
    std::string rel = internal::relativePath(*this, path);
    if (std::find(files.begin(), files.end(), rel) == files.end()) files.push_back(std::move(rel));
    return {};
  };
  if (Error err = write(environmentKeyPath(environment), next->record, layout::kPublicFileMode);
      err) {
    return abandon(err);
  }
  for (const domain::AccessGrantRecord& grant : grants) {
    // An empty device id would become the file ".json", which no device reads.
    if (grant.granteeDeviceId.empty()) {
      return abandon(Errorf("access grant is missing its environment or device"));
    }
    if (Error err = write(accessGrantPath(environment, grant.granteeDeviceId), grant,
                          layout::kPublicFileMode);
        err) {
      return abandon(err);
    }
  }
  for (const domain::ValueRecord& record : values) {
    if (Error err = write(valuePath(environment, record.key), record, layout::kPrivateFileMode);
        err) {
      return abandon(err);
    }
  }
  for (domain::EnvironmentKeyMetadataRecord& record : metas) {
    if (Error err = signKeyMetadata(record); err) return abandon(err);
    if (Error err =
            write(keyMetadataPath(environment, record.key), record, layout::kPrivateFileMode);
        err) {
      return abandon(err);
    }
  }
  if (Error err = batch.Commit(); err) return abandon(err);
  if (Error err = layout::replaceDirectory(*staged, dir); err) return abandon(err);
  return files;
}

}  // namespace quillsafe::store
