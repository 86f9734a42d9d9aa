// Variables: the operations every command reads and changes variables through. They combine
// value records with key-metadata records and record the events of each change.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/files.h"
#include "base/quote.h"
#include "domain/codec.h"
#include "domain/json.h"
#include "domain/records.h"
#include "layout/files.h"
#include "layout/names.h"
#include "security/primitives.h"
#include "security/values.h"
#include "store/internal/parallel.h"
#include "store/internal/value_versions.h"
#include "store/repository.h"

namespace quillsafe::store {
namespace {

constexpr std::string_view kCommented = "commented";
constexpr std::string_view kActive = "active";

std::string statusWord(bool commented) {
  return std::string(commented ? kCommented : kActive);
}

Error missingKeyMetadata(std::string_view key, std::string_view environment) {
  return Errorf("key metadata for {} was not found in {}", key, environment);
}

Error missingVariable(std::string_view key, std::string_view environment) {
  return Errorf("variable {} was not found in {}", Quote(key), environment);
}

std::map<std::string, domain::JSON> reasonDetail(std::string_view reason) {
  return {{"reason", domain::JSON::String(std::string(reason))}};
}

// rememberWrittenVersions keeps the versions this device just wrote as the keys' floor, whatever
// it had read before (a key deleted elsewhere and created again starts from 1).
Error rememberWrittenVersions(const Repository& repo, std::string_view environment,
                              const internal::ValueVersions& written) {
  if (written.empty()) return {};
  return internal::rememberValueVersions(repo, environment, written,
                                         internal::VersionUpdate::Replace);
}

KeyMetadataChange setStatus(bool commented) {
  return [commented](domain::EnvironmentKeyMetadataRecord& record) {
    record.status = statusWord(commented);
    return Error{};
  };
}

// A value file is only readable together with its key-metadata record, so for a new key the
// record (a layout key on its own) is written first: a push killed between the two writes
// leaves a store that still reads, never a value without its record. A stored key already has
// its record; its new value goes first and its status after, so an interrupted write leaves
// the key with its old or its new value.
// written receives the signed version of a value it writes.
Error writeVariableAndStatus(Repository& repo, std::string_view environment, std::string_view key,
                             std::string_view value, bool exists, bool writeValue, bool writeStatus,
                             bool commented, std::string_view reason,
                             internal::ValueVersions& written) {
  if (!exists && writeStatus) {
    if (Error err = repo.updateKeyMetadata(environment, key, setStatus(commented)); err) {
      return err;
    }
  }
  if (writeValue) {
    std::int64_t version = 0;
    if (Error err = repo.writeVariable(environment, key, value, exists, reason, &version); err) {
      return err;
    }
    written[std::string(key)] = version;
  }
  if (exists && writeStatus) {
    if (Error err = repo.updateKeyMetadata(environment, key, setStatus(commented)); err) {
      return err;
    }
  }
  return Error{};
}

}  // namespace

domain::JSON ToJSON(const PushResult& result) {
  domain::JSON out = domain::JSON::Object();
  domain::AddText(out, "environment", result.environment);
  domain::AddText(out, "file", result.file);
  domain::AddList(out, "created", result.created, domain::Empty::Keep);
  domain::AddList(out, "updated", result.updated, domain::Empty::Keep);
  domain::AddList(out, "deleted", result.deleted, domain::Empty::Keep);
  domain::AddList(out, "unchanged", result.unchanged, domain::Empty::Keep);
  return out;
}

domain::JSON ToJSON(const VariableStatusUpdateResult& result) {
  domain::JSON out = domain::JSON::Object();
  domain::AddText(out, "environment", result.environment);
  domain::AddText(out, "key", result.key);
  domain::AddBool(out, "commented", result.commented);
  domain::AddBool(out, "updated", result.updated);
  return out;
}

Result<domain::JSON> ToJSON(const VariableMetadata& metadata) {
  domain::JSON out = domain::JSON::Object();
  domain::AddText(out, "environment", metadata.environment);
  domain::AddText(out, "key", metadata.key);
  domain::AddInt(out, "version", metadata.version);
  domain::AddText(out, "updatedAt", metadata.updatedAt, domain::Empty::Omit);
  domain::AddText(out, "updatedByDeviceId", metadata.updatedByDeviceId, domain::Empty::Omit);
  domain::AddBool(out, "commented", metadata.commented, domain::Empty::Omit);
  domain::AddBool(out, "validSignature", metadata.validSignature);
  domain::AddText(out, "signatureError", metadata.signatureError, domain::Empty::Omit);
  if (!metadata.annotations.empty()) {
    domain::JSON annotations = domain::JSON::Object();
    for (const auto& [name, value] : metadata.annotations) {
      Result<domain::JSON> item = domain::ToJSON(value);
      if (!item) return item.Err();
      annotations.Add(name, std::move(*item));
    }
    out.Add("annotations", std::move(annotations));
  }
  return out;
}

Result<PushResult> Repository::PutVariables(std::string_view environment,
                                            const std::map<std::string, std::string>& values,
                                            const PutOptions& options) {
  std::map<std::string, VariablePutInput> inputs;
  for (const auto& [key, value] : values)
    inputs[key] = VariablePutInput{value, std::nullopt};
  return PutVariablesWithMetadataOrdered(environment, inputs, {}, options);
}

Result<PushResult> Repository::PutVariablesWithMetadata(
    std::string_view environment, const std::map<std::string, VariablePutInput>& inputs,
    const PutOptions& options) {
  return PutVariablesWithMetadataOrdered(environment, inputs, {}, options);
}

Result<PushResult> Repository::PutVariablesWithMetadataOrdered(
    std::string_view environment, const std::map<std::string, VariablePutInput>& inputs,
    const std::vector<std::string>& order, const PutOptions& options) {
  if (Error err = requireEnvironment(environment); err) return err;
  if (Error err = layout::ensureEnvironmentDirs(Root, environment); err) return err;
  // A push killed during its batch left the temporary files of its records beside them. Every
  // command that pushes holds the write lock, so no other writer's files are in flight here.
  (void)layout::removeLeftoverTempFiles(valuesDir(environment));
  (void)layout::removeLeftoverTempFiles(keyMetadataDir(environment));
  // Every file the push writes, from the versions its read remembers on, reaches the disk in one
  // batch before the event that tells of it. Keys handled before a failure stay written, so the
  // batch is committed on that way out too.
  WriteBatch batch;
  auto fail = [&batch](Error err) {
    (void)batch.Commit();
    return err;
  };
  // Everything stored must verify and decrypt before anything is written. The same read gives
  // the key metadata, whose positions place every key the push creates: reading it again cost
  // a push that changes one value of 1,000 a fifth of its time.
  std::vector<domain::EnvironmentKeyMetadataRecord> metas;
  Result<std::map<std::string, domain::Variable>> stored =
      readVariables(environment, nullptr, &metas);
  if (!stored) return fail(stored.Err());
  std::int64_t highest = 0;
  for (const domain::EnvironmentKeyMetadataRecord& meta : metas) {
    highest = std::max(highest, meta.position);
  }
  struct ResetPushState {
    Repository& repo;
    ~ResetPushState() {
      repo.pushPositions_.reset();
      repo.pushKey_.reset();
      repo.pushPolicy_.reset();
    }
  } resetPushState{*this};
  pushPositions_.emplace(std::string(environment), highest);
  // Every key's write checks the policy and seals with the environment key: read both once.
  // When either cannot be read, the first write reports it as it would without the cache.
  if (Result<domain::Policy> policy = readPolicy(); policy) {
    if (Result<LoadedEnvironmentKey> key = loadEnvironmentKeyWithPolicy(environment, *policy);
        key) {
      pushKey_ = std::move(*key);
    }
    pushPolicy_ = std::move(*policy);
  }

  std::vector<std::string> keys;
  std::set<std::string> placed;
  for (const std::string& key : order) {
    if (inputs.contains(key) && placed.insert(key).second) keys.push_back(key);
  }
  for (const auto& entry : inputs) {
    if (placed.insert(entry.first).second) keys.push_back(entry.first);
  }

  std::map<std::string, PreparedKey> prepared =
      prepareNewKeys(environment, keys, inputs, *stored, metas, highest, options.reason);

  PushResult result;
  result.environment = std::string(environment);
  internal::ValueVersions written;
  for (const std::string& key : keys) {
    if (Error err = layout::validateKey(key); err) return fail(err);
    const VariablePutInput& input = inputs.at(key);
    auto current = stored->find(key);
    const bool exists = current != stored->end();
    if (auto ready = prepared.find(key); ready != prepared.end()) {
      // Placed as writeVariableAndStatus writes a new key: its record first, then its value.
      PreparedKey& records = ready->second;
      if (Error err = records.metadata->Place(); err) return fail(err);
      pushPositions_->second = std::max(pushPositions_->second, records.position);
      if (Error err = records.value->Place(); err) return fail(err);
      written[key] = records.signedVersion;
      result.created.push_back(key);
      continue;
    }
    const bool commented =
        input.commented ? *input.commented : (exists && current->second.commented);
    const bool valueChanged = !exists || current->second.value != input.value;
    const bool statusChanged = exists && current->second.commented != commented;
    if (Error err = writeVariableAndStatus(*this, environment, key, input.value, exists,
                                           valueChanged, valueChanged || statusChanged, commented,
                                           options.reason, written);
        err) {
      return fail(err);
    }
    if (!exists) {
      result.created.push_back(key);
    } else if (valueChanged || statusChanged) {
      result.updated.push_back(key);
    } else {
      result.unchanged.push_back(key);
    }
  }
  if (options.sync) {
    for (const auto& entry : *stored) {
      if (inputs.contains(entry.first)) continue;
      if (Error err = DeleteVariable(environment, entry.first, options.reason); err)
        return fail(err);
      result.deleted.push_back(entry.first);
    }
  }
  if (Error err = rememberWrittenVersions(*this, environment, written); err) return fail(err);
  if (Error err = batch.Commit(); err) return err;
  for (auto* list : {&result.created, &result.updated, &result.deleted, &result.unchanged}) {
    std::sort(list->begin(), list->end());
  }
  const std::map<std::string, domain::JSON> details = {
      {"created", domain::JSON::Int(static_cast<std::int64_t>(result.created.size()))},
      {"updated", domain::JSON::Int(static_cast<std::int64_t>(result.updated.size()))},
      {"deleted", domain::JSON::Int(static_cast<std::int64_t>(result.deleted.size()))},
      {"reason", domain::JSON::String(options.reason)},
  };
  if (Error err = recordEvent(options.sync ? "env.synced" : "env.pushed", environment, "", details);
      err) {
    return err;
  }
  return result;
}

std::map<std::string, Repository::PreparedKey> Repository::prepareNewKeys(
    std::string_view environment, const std::vector<std::string>& keys,
    const std::map<std::string, VariablePutInput>& inputs,
    const std::map<std::string, domain::Variable>& stored,
    const std::vector<domain::EnvironmentKeyMetadataRecord>& metas, std::int64_t highest,
    std::string_view reason) {
  std::map<std::string, PreparedKey> out;
  std::set<std::string_view> listed;
  for (const domain::EnvironmentKeyMetadataRecord& meta : metas)
    listed.insert(meta.key);
  std::vector<const std::string*> fresh;
  for (const std::string& key : keys) {
    // The push stops at a key it refuses; nothing after it is written.
    if (layout::validateKey(key)) break;
    if (!stored.contains(key) && !listed.contains(key)) fresh.push_back(&key);
  }
  if (internal::parallelThreads(fresh.size(), internal::Work::Creating) < 2) return out;
  if (requireWrite(environment)) return out;
  Result<LoadedEnvironmentKey> loaded = loadEnvironmentKey(environment);
  if (!loaded) return out;
  // Every value is sealed with the same derived keys: derived once here, not once a value.
  // Should that fail, each value derives them itself and reports it.
  Result<security::ValueKeys> valueKeys =
      security::DeriveValueKeys(loaded->key, security::ValueContext(Manifest.id, environment));
  // And every value's nonce comes from one draw of random bytes instead of one draw a value.
  constexpr std::size_t kNonce = security::kValueNonceSize;
  Result<security::SecretBytes> nonces = security::RandomBytes(kNonce * fresh.size());
  const auto nonceOf = [&](std::size_t i) {
    return nonces ? nonces->view().substr(i * kNonce, kNonce) : std::string_view();
  };

  std::vector<std::optional<PreparedKey>> built(fresh.size());
  auto build = [&](std::size_t i) {
    const std::string& key = *fresh[i];
    const VariablePutInput& input = inputs.at(key);
    // Anything already at the record's place (which no listing shows) takes the plain way,
    // which reports it.
    if (Result<std::optional<domain::EnvironmentKeyMetadataRecord>> described =
            readKeyMetadata(environment, key);
        !described || *described) {
      return;
    }
    PreparedKey prepared;
    prepared.position = highest + 1000 * static_cast<std::int64_t>(i + 1);

    domain::EnvironmentKeyMetadataRecord meta =
        newKeyMetadataRecord(environment, key, prepared.position);
    meta.status = statusWord(input.commented.value_or(false));
    if (signKeyMetadata(meta)) return;
    Result<domain::JSON> metaTree = domain::RecordJSON(meta);
    if (!metaTree) return;
    Result<PreparedFile> metaFile =
        layout::prepareStateFile(keyMetadataPath(environment, key),
                                 domain::WriteIndented(*metaTree), layout::kPrivateFileMode);
    if (!metaFile) return;
    prepared.metadata.emplace(std::move(*metaFile));

    Result<domain::ValueRecord> record =
        sealValueRecord(environment, key, input.value, reason, *loaded, 0,
                        valueKeys ? &*valueKeys : nullptr, nonceOf(i));
    if (!record) return;
    Result<domain::JSON> valueTree = domain::RecordJSON(*record);
    if (!valueTree) return;
    Result<PreparedFile> valueFile = layout::prepareStateFile(
        valuePath(environment, key), domain::WriteIndented(*valueTree), layout::kPrivateFileMode);
    if (!valueFile) return;
    prepared.value.emplace(std::move(*valueFile));
    prepared.signedVersion = internal::signedValueVersion(*record);
    built[i] = std::move(prepared);
  };
  internal::parallelFor(fresh.size(), build, internal::Work::Creating);
  for (std::size_t i = 0; i < fresh.size(); ++i) {
    if (built[i]) out.emplace(*fresh[i], std::move(*built[i]));
  }
  return out;
}

Error Repository::SetVariable(std::string_view environment, std::string_view key,
                              std::string_view value, std::string_view reason) {
  return SetVariableWithOptions(environment, key, value, {std::string(reason), std::nullopt});
}

Error Repository::SetVariableCommented(std::string_view environment, std::string_view key,
                                       std::string_view value, bool commented,
                                       std::string_view reason) {
  return SetVariableWithOptions(environment, key, value, {std::string(reason), commented});
}

Error Repository::SetVariableWithOptions(std::string_view environment, std::string_view key,
                                         std::string_view value,
                                         const VariableWriteOptions& options) {
  if (Error err = requireEnvironment(environment); err) return err;
  if (Error err = layout::validateKey(key); err) return err;
  Result<std::optional<domain::Variable>> current = GetVariable(environment, key);
  if (!current) return current.Err();
  const bool exists = current->has_value();
  const bool commented = options.commented ? *options.commented : (exists && (*current)->commented);
  if (!exists || (*current)->value != value) {
    if (Error err = layout::ensureEnvironmentDirs(Root, environment); err) return err;
    internal::ValueVersions written;
    // A failure keeps what was written before it, as a push does.
    WriteBatch batch;
    Error err = writeVariableAndStatus(*this, environment, key, value, exists, true, true,
                                       commented, options.reason, written);
    if (!err) err = rememberWrittenVersions(*this, environment, written);
    if (Error committed = batch.Commit(); !err) err = committed;
    if (err) return err;
    return recordEvent(exists ? "variable.updated" : "variable.created", environment, key,
                       reasonDetail(options.reason));
  }
  if ((*current)->commented != commented) {
    Result<VariableStatusUpdateResult> updated =
        UpdateVariableCommented(environment, key, commented, options.reason);
    if (!updated) return updated.Err();
  }
  return {};
}

Result<VariableStatusUpdateResult> Repository::UpdateVariableCommented(std::string_view environment,
                                                                       std::string_view key,
                                                                       bool commented,
                                                                       std::string_view reason) {
  if (Error err = requireEnvironment(environment); err) return err;
  if (Error err = requireWrite(environment); err) return err;
  if (Error err = layout::validateKey(key); err) return err;
  Result<std::optional<domain::ValueRecord>> value = readEnvironmentValueRecord(environment, key);
  if (!value) return value.Err();
  if (!*value) return missingVariable(key, environment);
  if (Error err = verifyValueRecordMetadata(**value); err) return err;
  Result<std::optional<domain::EnvironmentKeyMetadataRecord>> meta =
      readKeyMetadata(environment, key);
  if (!meta) return meta.Err();
  if (!*meta) return missingKeyMetadata(key, environment);
  if (Error err = verifyKeyMetadata(**meta); err) return err;
  VariableStatusUpdateResult result{std::string(environment), std::string(key), commented, false};
  if ((*meta)->status == statusWord(commented)) return result;
  (*meta)->status = statusWord(commented);
  if (Error err = writeKeyMetadata(**meta); err) return err;
  if (Error err = recordEvent("variable.status.updated", environment, key,
                              {{"commented", domain::JSON::Bool(commented)},
                               {"reason", domain::JSON::String(std::string(reason))}});
      err) {
    return err;
  }
  result.updated = true;
  return result;
}

Error Repository::SetVariableNote(std::string_view environment, std::string_view key,
                                  std::string_view note) {
  Result<std::optional<domain::Variable>> current = GetVariable(environment, key);
  if (!current) return current.Err();
  if (!*current) return missingVariable(key, environment);
  Result<std::optional<domain::EncryptedPayload>> sealed =
      encryptKeyMetadataNote(environment, key, note);
  if (!sealed) return sealed.Err();
  if (Error err = updateKeyMetadata(environment, key,
                                    [&sealed](domain::EnvironmentKeyMetadataRecord& record) {
                                      record.encryptedNote = *sealed;
                                      return Error{};
                                    });
      err) {
    return err;
  }
  return recordEvent("variable.context.updated", environment, key, {});
}

Error Repository::DeleteVariable(std::string_view environment, std::string_view key,
                                 std::string_view reason) {
  if (Error err = requireEnvironment(environment); err) return err;
  if (Error err = requireWrite(environment); err) return err;
  if (Error err = layout::validateKey(key); err) return err;
  const std::string path = valuePath(environment, key);
  if (::unlink(path.c_str()) != 0) {
    if (errno == ENOENT) return missingVariable(key, environment);
    return OsError("remove", path, errno);
  }
  // The value is gone; stray key metadata alone does not make a variable.
  (void)removeKeyMetadata(environment, key);
  if (Error err = internal::rememberValueVersions(*this, environment, {{std::string(key), 0}},
                                                  internal::VersionUpdate::Replace);
      err) {
    return err;
  }
  return recordEvent("variable.deleted", environment, key, reasonDetail(reason));
}

Result<std::optional<domain::Variable>> Repository::GetVariable(std::string_view environment,
                                                                std::string_view key) {
  if (Error err = requireEnvironment(environment); err) return err;
  Result<std::optional<domain::ValueRecord>> value = readEnvironmentValueRecord(environment, key);
  if (!value) return value.Err();
  if (!*value) return std::optional<domain::Variable>();
  if (Error err = internal::checkValueVersions(*this, environment, {**value}); err) return err;
  Result<std::optional<domain::EnvironmentKeyMetadataRecord>> meta =
      readKeyMetadata(environment, key);
  if (!meta) return meta.Err();
  if (!*meta) return missingKeyMetadata(key, environment);
  Result<domain::Variable> variable = variableFromRecords(**value, **meta);
  if (!variable) return variable.Err();
  if (Error err = internal::rememberValueVersions(
          *this, environment, {{(*value)->key, internal::signedValueVersion(**value)}},
          internal::VersionUpdate::Raise);
      err) {
    return err;
  }
  return std::optional<domain::Variable>(std::move(*variable));
}

Result<std::map<std::string, domain::Variable>> Repository::ReadVariables(
    std::string_view environment) {
  return readVariables(environment, nullptr);
}

Result<std::map<std::string, domain::Variable>> Repository::readVariablesInOrder(
    std::string_view environment, std::vector<std::string>& order) {
  return readVariables(environment, &order);
}

Result<std::map<std::string, domain::Variable>> Repository::readVariables(
    std::string_view environment, std::vector<std::string>* order,
    std::vector<domain::EnvironmentKeyMetadataRecord>* metadata) {
  if (Error err = requireEnvironment(environment); err) return err;
  // The files of both directories are read in one phase of worker threads; the checks then
  // run as if the values had been read, checked and held against the floor of versions, and
  // only then the key metadata, so a failure reads as it did when each was read on its own.
  Result<ListedValueFiles> valueFiles = listValueFiles(environment);
  if (!valueFiles) return valueFiles.Err();
  Result<ListedKeyMetadataFiles> metaFiles = listKeyMetadataFiles(environment);
  readListedFiles(&*valueFiles, metaFiles ? &*metaFiles : nullptr);
  Result<std::vector<domain::ValueRecord>> values = checkListedValueFiles(environment, *valueFiles);
  if (!values) return values.Err();
  if (Error err = internal::checkValueVersions(*this, environment, *values); err) return err;
  if (!metaFiles) return metaFiles.Err();
  Result<std::vector<domain::EnvironmentKeyMetadataRecord>> records =
      checkListedKeyMetadataFiles(environment, *metaFiles);
  if (!records) return records.Err();
  std::map<std::string_view, const domain::EnvironmentKeyMetadataRecord*> byKey;
  for (const domain::EnvironmentKeyMetadataRecord& record : *records)
    byKey.emplace(record.key, &record);
  // Every record verified and opened: their versions become the floor of later reads. The
  // layout order comes last, so a failure reads as it did when it was read on its own.
  auto remembered = [&](std::map<std::string, domain::Variable> out)
      -> Result<std::map<std::string, domain::Variable>> {
    internal::ValueVersions versions;
    for (const domain::ValueRecord& value : *values)
      versions[value.key] = internal::signedValueVersion(value);
    if (Error err = internal::rememberValueVersions(*this, environment, versions,
                                                    internal::VersionUpdate::ForgetAbsent);
        err) {
      return err;
    }
    if (order != nullptr) {
      // Every record paired with a value was verified with it just now.
      std::set<std::string_view> verified;
      for (const domain::ValueRecord& value : *values)
        verified.insert(value.key);
      Result<std::vector<std::string>> keys = keyMetadataOrderOf(*records, verified);
      if (!keys) return keys.Err();
      *order = std::move(*keys);
    }
    // Nothing points into the records any more.
    if (metadata != nullptr) *metadata = std::move(*records);
    return out;
  };
  if (values->empty()) return remembered({});

  // Pair each value with its record; a missing one is reported by the plain read below, in
  // file order like every other failure.
  std::vector<const domain::EnvironmentKeyMetadataRecord*> pairs;
  pairs.reserve(values->size());
  for (const domain::ValueRecord& value : *values) {
    auto meta = byKey.find(value.key);
    if (meta == byKey.end()) break;
    pairs.push_back(meta->second);
  }
  if (pairs.size() == values->size()) {
    Result<std::optional<std::map<std::string, domain::Variable>>> parallel =
        readVariablesInParallel(environment, *values, pairs);
    if (!parallel) return parallel.Err();
    if (*parallel) return remembered(std::move(**parallel));
  }

  std::map<std::string, domain::Variable> out;
  std::optional<VariableReadContext> context;
  for (const domain::ValueRecord& value : *values) {
    auto meta = byKey.find(value.key);
    if (meta == byKey.end()) return missingKeyMetadata(value.key, environment);
    if (!context) {
      Result<VariableReadContext> made = newVariableReadContext();
      if (!made) return made.Err();
      context = std::move(*made);
    }
    Result<domain::Variable> variable =
        variableFromRecordsWithContext(*context, value, *meta->second);
    if (!variable) return variable.Err();
    out.emplace(value.key, std::move(*variable));
  }
  return remembered(std::move(out));
}

// Verifying and opening is two signature checks and an AEAD opening per variable, all
// independent once the policy, the environment key and the signers' device records are in
// hand: a large environment spreads them over the processor's cores. Everything shared is
// read first into a frozen context; when any of it cannot be read, nothing (an empty optional)
// is returned and the plain read reports the failure in file order. Each variable's outcome
// is kept by index, so the first failure in file order is the one returned, as in a plain read.
Result<std::optional<std::map<std::string, domain::Variable>>> Repository::readVariablesInParallel(
    std::string_view environment, const std::vector<domain::ValueRecord>& values,
    const std::vector<const domain::EnvironmentKeyMetadataRecord*>& metas) {
  using Outcome = std::optional<std::map<std::string, domain::Variable>>;
  if (internal::parallelThreads(values.size()) < 2) return Outcome();

  Result<VariableReadContext> made = newVariableReadContext();
  if (!made) return made.Err();
  VariableReadContext context = std::move(*made);
  Result<const LoadedEnvironmentKey*> key = contextEnvironmentKey(context, environment);
  if (!key) return Outcome();
  // The value keys every record of the environment names, derived once for all threads.
  std::string secretContext = security::SecretContext(values.front().secret);
  if (Result<security::ValueKeys> keys = security::DeriveValueKeys((*key)->key, secretContext);
      keys) {
    context.valueKeys.emplace(std::move(secretContext), std::move(*keys));
  }
  for (std::size_t i = 0; i < values.size(); ++i) {
    const std::string& metaSigner =
        metas[i]->deviceId.empty() ? metas[i]->updatedByDeviceId : metas[i]->deviceId;
    for (const std::string* signer : {&values[i].updatedByDeviceId, &metaSigner}) {
      if (signer->empty() || context.devices.contains(*signer)) continue;
      if (!contextDevice(context, *signer)) return Outcome();
    }
  }
  context.frozen = true;

  std::vector<std::optional<Result<domain::Variable>>> results(values.size());
  internal::parallelFor(values.size(), [&](std::size_t i) {
    results[i].emplace(variableFromRecordsWithContext(context, values[i], *metas[i]));
  });

  std::map<std::string, domain::Variable> out;
  for (std::size_t i = 0; i < values.size(); ++i) {
    Result<domain::Variable>& variable = *results[i];
    if (!variable) return variable.Err();
    out.emplace(values[i].key, std::move(*variable));
  }
  return Outcome(std::move(out));
}

Result<std::vector<VariableMetadata>> Repository::ReadVariableMetadata(
    std::string_view environment) {
  if (Error err = requireEnvironment(environment); err) return err;
  Result<std::vector<domain::ValueRecord>> values = readEnvironmentValueRecords(environment);
  if (!values) return values.Err();
  Result<std::map<std::string, domain::EnvironmentKeyMetadataRecord>> metas =
      keyMetadataByKey(environment);
  if (!metas) return metas.Err();
  // The policy, the environment's key record and each signer's device record are read and
  // verified once for all records instead of again for every record; one that does not verify
  // fails every record alike.
  Result<VariableReadContext> context = newVariableReadContext();
  const Result<domain::EnvironmentKeyRecord> keyRecord = readEnvironmentKey(environment);
  std::vector<VariableMetadata> out;
  for (const domain::ValueRecord& value : *values) {
    VariableMetadata entry;
    entry.environment = value.environment;
    entry.key = value.key;
    entry.version = value.version;
    entry.updatedAt = value.updatedAt;
    entry.updatedByDeviceId = value.updatedByDeviceId;
    Error err = verifyValueRecordMetadataWithReadContext(context, keyRecord, value);
    auto meta = metas->find(value.key);
    if (meta == metas->end()) {
      if (!err) err = missingKeyMetadata(value.key, environment);
    } else {
      if (!err) {
        err = context ? verifyKeyMetadataWithReadContext(*context, meta->second) : context.Err();
      }
      entry.commented = meta->second.status == kCommented;
      entry.annotations = meta->second.annotations;
    }
    entry.validSignature = !err;
    if (err) entry.signatureError = err.Message();
    out.push_back(std::move(entry));
  }
  std::sort(out.begin(), out.end(),
            [](const VariableMetadata& a, const VariableMetadata& b) { return a.key < b.key; });
  return out;
}

}  // namespace quillsafe::store
