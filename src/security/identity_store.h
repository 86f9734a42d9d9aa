// The per-user identity store: one private identity file per project, kept outside the
// checkout, and the registry that ties each project's identity to one checkout. On macOS it can
// also read and delete (never write) identities kept in the keychain.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "domain/records.h"
#include "platform/keychain.h"

namespace quillsafe::security {

class IdentityStore {
 public:
  // fileRoot is the directory of the identity files (empty: keychain only); keychainFallback
  // makes Load look in the keychain when an identity file is missing. keychain runs the tool.
  IdentityStore(std::string fileRoot, bool keychainFallback,
                platform::Keychain keychain = platform::Keychain());

  const std::string& FileRoot() const { return fileRoot_; }
  bool KeychainFallback() const { return keychainFallback_; }

  // Load returns the identity of the project. A missing identity is a NotFound error (also when
  // the keychain has none, or its tool cannot be run). Fails with "unsupported identity schema
  // %q" or "identity project id mismatch" on a stored identity of another kind or project.
  // Error messages never contain key material.
  Result<domain::LocalIdentityRecord> Load(std::string_view projectId) const;

  // Save writes the identity's file (mode 0600, atomically replacing any previous one) in
  // fileRoot (created as needed; mode 0700 set on it). Refuses without a fileRoot, and an
  // identity without a project id.
  Error Save(const domain::LocalIdentityRecord& identity) const;

  // Delete removes the project's identity (its file, or without fileRoot its keychain item; a
  // missing one is no error), then its registry entry.
  Error Delete(std::string_view projectId) const;

  // Path says where the project's identity is kept: the identity file path, or without
  // fileRoot "macOS Keychain: " and the keychain service name.
  std::string Path(std::string_view projectId) const;

  // RegistryPath is the registry file: "identity-registry.json" in fileRoot, or without one
  // in "quillsafe" under the user's configuration directory (whose lookup may fail).
  Result<std::string> RegistryPath() const;

  // RegisterProjectIdentity adds or replaces the project's registry entry, recording the
  // trimmed project name, the absolute checkout root, the identity's device id and Path.
  Error RegisterProjectIdentity(const domain::LocalIdentityRecord& identity,
                                std::string_view projectName, std::string_view root) const;

  // UnregisterProjectIdentity removes the project's entry; a blank id or a missing registry
  // does nothing, and the file is rewritten only when an entry went.
  Error UnregisterProjectIdentity(std::string_view projectId) const;

  // ListProjectIdentities returns every entry, sorted by project name, root and project id; a
  // missing registry is an empty list.
  Result<std::vector<domain::IdentityRegistryEntry>> ListProjectIdentities() const;

  // ProjectIdentity returns the entry of the project (trimmed id), or nothing when there is
  // none, the id is blank or the registry is missing.
  Result<std::optional<domain::IdentityRegistryEntry>> ProjectIdentity(
      std::string_view projectId) const;

 private:
  struct LoadedRegistry;
  Result<LoadedRegistry> loadRegistry() const;
  Error writeRegistry(domain::IdentityRegistry registry) const;
  Result<domain::LocalIdentityRecord> loadFromKeychain(std::string_view projectId) const;

  std::string fileRoot_;
  bool keychainFallback_;
  platform::Keychain keychain_;
};

// NewIdentityStore returns the store of this user: QUILLSAFE_KEYSTORE (trimmed) when it is
// set, without keychain fallback; otherwise "quillsafe/identities" under the user's
// configuration directory, with keychain fallback on macOS only. Fails when the configuration
// directory cannot be found.
Result<IdentityStore> NewIdentityStore();

// IdentityFileName is the identity file name of a project: the id with every slash, backslash
// and colon replaced by "_", and ".json".
std::string IdentityFileName(std::string_view projectId);

// KeychainService is the keychain service name of a project's identity item.
std::string KeychainService(std::string_view projectId);

}  // namespace quillsafe::security
