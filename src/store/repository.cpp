/*
 * Implements the Repository's simple accessors, its project-relative path helpers, its
 * environment-name checks and the JSON form of local-identity clean-up results. Every path helper
 * only passes Root and its arguments on to the matching layout function, so nothing here touches
 * the disk. The environment checks and Environments read only the in-memory Manifest. SaveManifest
 * is the one step that persists Manifest, so any change made to Manifest is lost unless
 * SaveManifest follows it.
 */
#include "store/repository.h"

#include <algorithm>
#include <utility>

#include "base/quote.h"
#include "domain/codec.h"
#include "layout/names.h"
#include "layout/tree.h"
#include "manifest/manifest.h"

namespace quillsafe::store {

// Moves every part into its member; store stays empty when the caller had no identity store to
// hand.
Repository::Repository(std::string root, std::string manifestPath, domain::ProjectManifest manifest,
                       domain::LocalIdentityRecord identity,
                       std::optional<security::IdentityStore> store, std::string identityPath)
    : Root(std::move(root)),
      ManifestPath(std::move(manifestPath)),
      Manifest(std::move(manifest)),
      Identity(std::move(identity)),
      identityStore_(std::move(store)),
      identityPath_(std::move(identityPath)) {}

std::string Repository::KeyPath() const {
  // A set identity path wins even when a store exists, so a credential-token repository reports
  // kCredentialTokenVariable rather than a store path.
  if (!identityPath_.empty()) return identityPath_;
  // With neither an identity path nor a store, the result is empty.
  if (!identityStore_) return "";
  return identityStore_->Path(Manifest.id);
}

std::vector<domain::Environment> Repository::Environments() const {
  std::vector<domain::Environment> out;
  out.reserve(Manifest.environments.size());
  // The map is keyed by name, so its order is already ascending by bytes.
  for (const auto& [name, env] : Manifest.environments) {
    // The copy gets its name from the map key, so the key decides the listed name whatever the
    // stored entry holds.
    domain::Environment e = env;
    e.name = name;
    // Only a blank type is derived from the name; an explicit type is kept as written.
    if (e.type.empty()) e.type = layout::environmentType(name);
    out.push_back(std::move(e));
  }
  return out;
}

Error Repository::SaveManifest() const {
  // Writes Manifest exactly as it stands, so callers change Manifest first and then call this.
  return manifest::writeManifest(ManifestPath, Manifest);
}

// Each helper below hands Root to the layout function of the same name, so the layout code decides
// the on-disk shape.
std::string Repository::stateDir() const {
  return layout::stateDir(Root);
}
std::string Repository::policyPath() const {
  return layout::policyPath(Root);
}
std::string Repository::devicesDir() const {
  return layout::devicesDir(Root);
}
std::string Repository::devicePath(std::string_view deviceId) const {
  return layout::devicePath(Root, deviceId);
}
std::string Repository::eventsDir() const {
  return layout::eventsDir(Root);
}
std::string Repository::accessRequestsDir() const {
  return layout::accessRequestsDir(Root);
}
std::string Repository::accessRequestPath(std::string_view requestId) const {
  return layout::accessRequestPath(Root, requestId);
}
std::string Repository::suppressionsDir() const {
  return layout::suppressionsDir(Root);
}
std::string Repository::suppressionPath(std::string_view suppressionId) const {
  return layout::suppressionPath(Root, suppressionId);
}
std::string Repository::environmentDir(std::string_view environment) const {
  return layout::environmentDir(Root, environment);
}
std::string Repository::accessDir(std::string_view environment) const {
  return layout::accessDir(Root, environment);
}
std::string Repository::valuesDir(std::string_view environment) const {
  return layout::valuesDir(Root, environment);
}
std::string Repository::keyMetadataDir(std::string_view environment) const {
  return layout::keyMetadataDir(Root, environment);
}
std::string Repository::environmentKeyPath(std::string_view environment) const {
  return layout::environmentKeyPath(Root, environment);
}
std::string Repository::accessGrantPath(std::string_view environment,
                                        std::string_view deviceId) const {
  return layout::accessGrantPath(Root, environment, deviceId);
}
std::string Repository::valuePath(std::string_view environment, std::string_view key) const {
  return layout::valuePath(Root, environment, key);
}
std::string Repository::keyMetadataPath(std::string_view environment, std::string_view key) const {
  return layout::keyMetadataPath(Root, environment, key);
}

Error Repository::requireEnvironment(std::string_view environment) const {
  // Validation runs before the lookup, so a malformed name reports its validation error instead of
  // "not found".
  if (Error err = layout::validateEnvironmentName(environment); err) return err;
  // The lookup is an exact key match: a name differing only in case is not found.
  if (!Manifest.environments.contains(std::string(environment))) {
    return Errorf("environment {} was not found", Quote(environment));
  }
  return {};
}

Error Repository::requireEnvironmentStoragePathAvailable(std::string_view name,
                                                         std::string_view ignore) const {
  // Every existing name is passed on, ignore included; the layout check does the exclusion, so a
  // caller can pass an environment's own name as ignore.
  std::vector<std::string> names;
  names.reserve(Manifest.environments.size());
  for (const auto& entry : Manifest.environments)
    names.push_back(entry.first);
  return layout::requireEnvironmentStoragePathAvailable(names, name, ignore);
}

domain::JSON ToJSON(const LocalIdentityCleanupEntry& entry) {
  domain::JSON out = domain::JSON::Object();
  domain::AddText(out, "projectId", entry.projectId);
  domain::AddText(out, "projectName", entry.projectName);
  domain::AddText(out, "root", entry.root);
  domain::AddText(out, "deviceId", entry.deviceId);
  domain::AddText(out, "identity", entry.identity);
  domain::AddText(out, "reason", entry.reason);
  return out;
}

// dryRun, orphaned and removed are added on every call, so the keys exist even for an empty run.
domain::JSON ToJSON(const LocalIdentityCleanupResult& result) {
  domain::JSON out = domain::JSON::Object();
  domain::AddText(out, "registry", result.registry);
  domain::AddBool(out, "dryRun", result.dryRun);
  out.Add("orphaned", domain::ListJSON(result.orphaned));
  out.Add("removed", domain::ListJSON(result.removed));
  return out;
}

}  // namespace quillsafe::store
