// Environments: creating, deleting and renaming them (owner operations), and the key layout of
// an environment, the ordered keys it holds before they have values.
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/files.h"
#include "base/quote.h"
#include "domain/json.h"
#include "domain/records.h"
#include "layout/files.h"
#include "layout/names.h"
#include "layout/staged_rename.h"
#include "security/identities.h"
#include "security/primitives.h"
#include "store/internal/reseal.h"
#include "store/repository.h"

namespace quillsafe::store {
namespace {

namespace fs = std::filesystem;

domain::EnvironmentPolicy emptyEnvironmentPolicy() {
  return domain::EnvironmentPolicy{std::vector<std::string>{}, std::vector<std::string>{},
                                   std::vector<std::string>{}};
}

// holdsFiles reports whether anything but directories lies under dir (false when it is missing).
bool holdsFiles(const std::string& dir) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(dir, ec))) return false;
  if (!fs::is_directory(fs::symlink_status(dir, ec))) return true;
  for (auto it = fs::recursive_directory_iterator(dir, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_directory(ec) || it->is_symlink(ec)) return true;
  }
  return static_cast<bool>(ec);
}

// Everything a renamed environment is made of, built before anything is written.
struct RenamedEnvironment {
  domain::EnvironmentKeyRecord keyRecord;
  std::vector<domain::AccessGrantRecord> grants;
  std::vector<domain::ValueRecord> values;
  std::vector<domain::EnvironmentKeyMetadataRecord> keyMetadata;
};

}  // namespace

domain::JSON ToJSON(const EnvironmentResult& result) {
  domain::JSON out = domain::JSON::Object();
  out.Add("environment", domain::ToJSON(result.environment));
  out.Add("created", domain::JSON::Bool(result.created));
  return out;
}

Result<EnvironmentResult> Repository::CreateEnvironment(std::string_view name,
                                                        std::string_view type) {
  if (Error err = requireOwner(); err) return err;
  if (Error err = layout::validateEnvironmentName(name); err) return err;
  const std::string envName(name);
  std::string envType = type.empty() ? layout::environmentType(name) : std::string(type);

  if (auto it = Manifest.environments.find(envName); it != Manifest.environments.end()) {
    domain::Environment existing{envName, it->second.type};
    if (existing.type.empty()) existing.type = layout::environmentType(name);
    return EnvironmentResult{std::move(existing), false};
  }
  if (Error err = requireEnvironmentStoragePathAvailable(name, ""); err) return err;

  Manifest.environments[envName] = domain::Environment{envName, envType};
  if (Error err = SaveManifest(); err) {
    Manifest.environments.erase(envName);
    return err;
  }
  if (Error err = layout::ensureEnvironmentDirs(Root, name); err) return err;

  // The policy entry is a convenience (roles can be given later), so a policy that cannot be
  // read or written does not stop the creation.
  if (Result<domain::Policy> policy = readPolicy(); policy) {
    if (!policy->environments) policy->environments.emplace();
    (*policy->environments)[envName] = emptyEnvironmentPolicy();
    policy->updatedAt = security::Now();
    (void)signAndWritePolicy(*policy);
  }

  Result<domain::DeviceRecord> device = readDevice(DeviceID());
  if (!device) return device.Err();
  if (Error err = createEnvironmentKey(name, *device); err) return err;
  if (Error err =
          recordEvent("environment.created", name, "", {{"type", domain::JSON::String(envType)}});
      err) {
    return err;
  }
  return EnvironmentResult{domain::Environment{envName, envType}, true};
}

Error Repository::DeleteEnvironment(std::string_view name) {
  if (Error err = requireOwner(); err) return err;
  if (Error err = requireEnvironment(name); err) return err;
  if (Manifest.environments.size() < 2) return Errorf("cannot delete the last environment");
  const std::string dir = environmentDir(name);
  if (Error err = layout::ensureQuillsafeStatePath(dir); err) return err;

  const std::string envName(name);
  auto entry = Manifest.environments.extract(envName);
  if (Error err = SaveManifest(); err) {
    Manifest.environments.insert(std::move(entry));
    return err;
  }
  if (Error err = layout::removeTree(dir); err) return err;

  if (Result<domain::Policy> policy = readPolicy(); policy) {
    if (policy->environments) policy->environments->erase(envName);
    policy->updatedAt = security::Now();
    (void)signAndWritePolicy(*policy);
  }
  return recordEvent("environment.deleted", name, "", {});
}

Error Repository::RenameEnvironment(std::string_view oldName, std::string_view newName,
                                    std::string_view reason) {
  if (Error err = requireOwner(); err) return err;
  const std::string from(oldName);
  const std::string to(newName);
  const std::string oldDir = environmentDir(oldName);
  const std::string newDir = environmentDir(newName);

  // Once the manifest names the new environment the rename has happened; what remains is taking
  // the old name out of the policy and the tree and recording the event. The marker stays until
  // all of that is done, so that a run killed on the way is finished by running it again.
  auto finish = [&](Error carried) -> Error {
    Result<domain::Policy> current = readPolicy();
    if (!current) return current.Err();
    if (current->environments && current->environments->contains(from)) {
      domain::Policy next = *current;
      auto old = next.environments->extract(from);
      if (!next.environments->contains(to)) (*next.environments)[to] = std::move(old.mapped());
      next.updatedAt = security::Now();
      if (Error err = signAndWritePolicy(next); err) return err;
    }
    if (Error err = layout::ensureQuillsafeStatePath(oldDir); err) return err;
    if (Error err = layout::removeTree(oldDir); err) return err;
    if (Error err = recordEvent("environment.renamed", newName, "",
                                {{"from", domain::JSON::String(from)},
                                 {"to", domain::JSON::String(to)},
                                 {"reason", domain::JSON::String(std::string(reason))}});
        err) {
      return err;
    }
    if (Error err = layout::removeRenameMarker(newDir); err) return err;
    return carried;
  };

  // Names become paths, so both are checked before any path built from them is used.
  if (Error err = layout::validateEnvironmentName(oldName); err) return err;
  if (!Manifest.environments.contains(from) && Manifest.environments.contains(to)) {
    Result<layout::RenameMarker> marker = layout::readRenameMarker(newDir);
    if (marker && marker->from == from && marker->to == to) return finish({});
  }

  if (Error err = requireEnvironment(oldName); err) return err;
  if (Error err = layout::validateEnvironmentName(newName); err) return err;
  if (Manifest.environments.contains(to)) {
    return Errorf("environment {} already exists", Quote(newName));
  }
  if (Error err = requireEnvironmentStoragePathAvailable(newName, oldName); err) return err;
  if (Error err = layout::ensureQuillsafeStatePath(oldDir); err) return err;
  if (Error err = layout::ensureQuillsafeStatePath(newDir); err) return err;
  // A tree under the new name with a marker beside it is what a rename killed before the
  // manifest named it leaves: nothing refers to it, and it is built again below.
  if (layout::readRenameMarker(newDir)) {
    if (Error err = layout::removeTree(newDir); err) return err;
    if (Error err = layout::removeRenameMarker(newDir); err) return err;
  }
  // Other files under the new name, left by hand, would be mixed into the renamed environment;
  // they have to be moved away first.
  if (holdsFiles(newDir)) {
    return Errorf("environment {} already has files in {}", Quote(newName),
                  internal::relativePath(*this, newDir));
  }

  // Read and open everything first: a record that does not verify stops the rename before a
  // single file is written.
  Result<domain::Policy> policy = readPolicy();
  if (!policy) return policy.Err();
  Result<internal::OpenedEnvironment> opened = internal::openEnvironment(*this, oldName, true);
  if (!opened) return opened.Err();

  // The renamed environment gets a key of its own, granted to every device that holds a role
  // in the old one; values and notes are sealed again to the new name and key.
  Result<security::RotatedEnvironmentKey> key = security::RotateEnvironmentKey(
      Manifest.id, newName, Identity, domain::EnvironmentKeyRecord{});
  if (!key) return key.Err();
  RenamedEnvironment renamed;
  renamed.keyRecord = key->record;
  for (const std::string& deviceId : policyDeviceIDs(*policy, oldName)) {
    Result<domain::DeviceRecord> device = readDevice(deviceId);
    if (!device) return device.Err();
    Result<domain::AccessGrantRecord> grant = security::NewAccessGrant(
        Manifest.id, newName, key->wrappingKey, Identity, *device, key->record);
    if (!grant) return grant.Err();
    // An empty device id would become the file ".json", which no device reads.
    if (grant->granteeDeviceId.empty()) {
      return Errorf("access grant is missing its environment or device");
    }
    renamed.grants.push_back(std::move(*grant));
  }
  const internal::SealTarget target{newName, key->environmentKey, key->record};
  for (const internal::OpenedValue& value : opened->values) {
    Result<domain::ValueRecord> record = internal::resealValue(*this, value, target);
    if (!record) return record.Err();
    renamed.values.push_back(std::move(*record));
  }
  for (const internal::OpenedKeyMetadata& meta : opened->keyMetadata) {
    Result<domain::EnvironmentKeyMetadataRecord> record =
        internal::resealKeyMetadata(*this, meta, target);
    if (!record) return record.Err();
    if (Error err = signKeyMetadata(*record); err) return err;
    renamed.keyMetadata.push_back(std::move(*record));
  }

  // The new tree is built in the staged sibling of its place, which no store path names, and
  // put in place complete. Until the manifest names it, the old environment is untouched and a
  // failure only takes the new tree away again.
  Result<std::string> staged = layout::prepareStagedDirectory(newDir);
  if (!staged) return staged.Err();
  auto abandon = [&](Error err) {
    (void)layout::removeTree(*staged);
    return err;
  };
  if (holdsFiles(newDir)) {
    return abandon(Errorf("environment {} already has files in {}", Quote(newName),
                          internal::relativePath(*this, newDir)));
  }
  for (const std::string& sub : {accessDir(newName), valuesDir(newName), keyMetadataDir(newName)}) {
    if (Error err = MakeDirs(*staged + sub.substr(newDir.size()), layout::kDirMode); err) {
      return abandon(err);
    }
  }
  // The staged files reach the disk together, before anything names the new tree.
  WriteBatch batch;
  auto write = [&](const std::string& path, const auto& record, mode_t mode) -> Error {
    return layout::writeRecordAtomic(*staged + path.substr(newDir.size()), record, mode);
  };
  if (Error err = write(environmentKeyPath(newName), renamed.keyRecord, layout::kPublicFileMode);
      err) {
    return abandon(err);
  }
  for (const domain::AccessGrantRecord& grant : renamed.grants) {
    if (Error err =
            write(accessGrantPath(newName, grant.granteeDeviceId), grant, layout::kPublicFileMode);
        err) {
      return abandon(err);
    }
  }
  for (const domain::ValueRecord& record : renamed.values) {
    if (Error err = write(valuePath(newName, record.key), record, layout::kPrivateFileMode); err) {
      return abandon(err);
    }
  }
  for (const domain::EnvironmentKeyMetadataRecord& record : renamed.keyMetadata) {
    if (Error err = write(keyMetadataPath(newName, record.key), record, layout::kPrivateFileMode);
        err) {
      return abandon(err);
    }
  }
  if (Error err = batch.Commit(); err) return abandon(err);

  // The policy gains the new name with the old one's roles before the manifest names it, and
  // loses the old name only after: at no moment does a device lose the roles it holds. An entry
  // for a name the manifest does not hold gives nobody anything.
  domain::Policy next = *policy;
  if (!next.environments) next.environments.emplace();
  domain::EnvironmentPolicy roles = emptyEnvironmentPolicy();
  if (auto it = next.environments->find(from); it != next.environments->end()) roles = it->second;
  (*next.environments)[to] = std::move(roles);
  next.updatedAt = security::Now();
  Error policyErr = signAndWritePolicy(next);
  if (policyErr) {
    // Written, only remembering its version failed: the rename goes on and that error is
    // reported at the end. Otherwise nothing refers to the new tree yet.
    Result<domain::Policy> onDisk = readPolicyFile();
    const bool written = onDisk && onDisk->environments && onDisk->environments->contains(to);
    if (!written) return abandon(policyErr);
  }

  if (Error err = layout::writeRenameMarker(newDir, {from, to}); err) return abandon(err);
  if (Error err = layout::moveStagedDirectory(*staged, newDir); err) {
    (void)layout::removeRenameMarker(newDir);
    return abandon(err);
  }
  auto undo = [&](Error err) {
    (void)layout::removeTree(newDir);
    (void)layout::removeRenameMarker(newDir);
    return err;
  };
  if (Error err = layout::ensureEnvironmentDirs(Root, newName); err) return undo(err);

  auto entry = Manifest.environments.extract(from);
  domain::Environment environment = entry.mapped();
  environment.name = to;
  Manifest.environments[to] = environment;
  if (Error err = SaveManifest(); err) {
    Manifest.environments.erase(to);
    Manifest.environments.insert(std::move(entry));
    return undo(err);
  }
  return finish(policyErr);
}

Error Repository::GenerateLayout(std::string_view environment,
                                 const std::vector<std::string>& keys) {
  if (Error err = requireEnvironment(environment); err) return err;
  if (Error err = requireWrite(environment); err) return err;
  // Every key is checked before any record is written. Empty entries keep their number, so a
  // layout can leave gaps; a repeated key ends at its last place.
  std::map<std::string, std::int64_t> positions;
  std::vector<std::string> order;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (keys[i].empty()) continue;
    if (Error err = layout::validateKey(keys[i]); err) return err;
    auto [it, added] = positions.insert_or_assign(keys[i], static_cast<std::int64_t>(i + 1) * 1000);
    if (added) order.push_back(keys[i]);
  }

  Result<std::vector<domain::EnvironmentKeyMetadataRecord>> records =
      readEnvironmentKeyMetadataRecords(environment);
  if (!records) return records.Err();
  auto setPosition = [](std::int64_t position) {
    return [position](domain::EnvironmentKeyMetadataRecord& record) {
      record.position = position;
      return Error{};
    };
  };
  for (const domain::EnvironmentKeyMetadataRecord& record : *records) {
    if (positions.contains(record.key)) continue;
    if (Error err = updateKeyMetadata(environment, record.key, setPosition(0)); err) return err;
  }
  for (const std::string& key : order) {
    if (Error err = updateKeyMetadata(environment, key, setPosition(positions.at(key))); err) {
      return err;
    }
  }
  return {};
}

Error Repository::AddLayoutKey(std::string_view environment, std::string_view key) {
  if (Error err = requireEnvironment(environment); err) return err;
  if (Error err = requireWrite(environment); err) return err;
  if (Error err = layout::validateKey(key); err) return err;
  return updateKeyMetadata(environment, key, nullptr);
}

}  // namespace quillsafe::store
