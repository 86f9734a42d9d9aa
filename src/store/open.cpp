// Finding the project above a directory and opening it with this process's identity.
#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <string>
#include <utility>

#include "base/quote.h"
#include "base/text.h"
#include "layout/files.h"
#include "layout/names.h"
#include "layout/paths.h"
#include "layout/tree.h"
#include "manifest/manifest.h"
#include "platform/memory.h"
#include "security/identity_store.h"
#include "security/verified_signatures.h"
#include "store/credential_token.h"
#include "store/repository.h"

namespace quillsafe::store {

namespace {

// exists reports whether anything (of any kind, links not followed) is at path.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

struct OpenedManifest {
  FoundRoot found;
  domain::ProjectManifest manifest;
};

Result<OpenedManifest> openManifest(std::string_view start) {
  // Every command that opens a project goes on to read its records.
  platform::PrepareHeap();
  Result<FoundRoot> found = FindRoot(start);
  if (!found) return found.Err();
  // A .quillsafe that is a link could make this checkout read (and later write) another
  // project's state.
  if (Error err = layout::ensureQuillsafeStatePath(found->manifestPath); err) return err;
  Result<domain::ProjectManifest> manifest = manifest::readManifest(found->manifestPath);
  if (!manifest) return manifest.Err();
  if (manifest->id.empty()) return Errorf("Quillsafe manifest is missing an id");
  if (Error err = layout::validateEnvironmentStoragePathUniqueness(manifest->environments); err) {
    return err;
  }
  return OpenedManifest{std::move(*found), std::move(*manifest)};
}

// canonicalRecordedRoot resolves the links of a recorded root; a root that cannot be resolved
// (typically gone) is compared as an absolute path.
std::string canonicalRecordedRoot(const std::string& recorded) {
  Result<std::string> abs = layout::AbsPath(recorded);
  std::string path = abs ? *abs : layout::CleanPath(recorded);
  Result<std::string> real = layout::RealPath(path);
  return real ? *real : path;
}

// requireRegisteredProjectRoot refuses a checkout other than the one the local identity was
// registered to: a copied or moved checkout must join as its own device. Gives the entry.
Result<std::optional<domain::IdentityRegistryEntry>> requireRegisteredProjectRoot(
    const security::IdentityStore& store, std::string_view projectId, const std::string& root) {
  Result<std::optional<domain::IdentityRegistryEntry>> entry = store.ProjectIdentity(projectId);
  if (!entry) return entry.Err();
  if (!entry->has_value()) return entry;
  Result<std::string> current = layout::RealPath(root);
  if (!current) return current.Err();
  if (*current == canonicalRecordedRoot((*entry)->root)) return entry;
  return Errorf(
      "local identity for project {} is registered to {}, not {}; run `quillsafe device join` "
      "for this checkout",
      projectId, (*entry)->root, root);
}

// registryEntryIsCurrent: the entry already records this checkout, name, device and identity
// path, so registering again would only rewrite (and sync) the registry for its time stamp.
bool registryEntryIsCurrent(const std::optional<domain::IdentityRegistryEntry>& entry,
                            const domain::LocalIdentityRecord& identity,
                            std::string_view projectName, std::string_view root,
                            std::string_view identityPath) {
  return entry && entry->root == root && entry->projectName == TrimSpace(projectName) &&
         entry->deviceId == identity.deviceId && entry->identity == identityPath;
}

// localIdentityOrphanReason says why an entry's checkout is gone, or "" when it is not (or
// cannot be shown to be).
std::string localIdentityOrphanReason(const domain::IdentityRegistryEntry& entry) {
  const std::string root(TrimSpace(entry.root));
  if (root.empty()) return "repo path was not recorded";
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0) return errno == ENOENT ? "repo path does not exist" : "";
  if (!S_ISDIR(st.st_mode)) return "repo path is not a directory";
  const std::string manifestPath = layout::manifestPath(root);
  if (::stat(manifestPath.c_str(), &st) != 0) {
    return errno == ENOENT ? "Quillsafe manifest is missing" : "";
  }
  // A linked state directory may show another project's manifest; such an entry is kept
  // rather than its identity deleted on that evidence.
  if (layout::ensureQuillsafeStatePath(manifestPath)) return "";
  Result<domain::ProjectManifest> manifest = manifest::readManifest(manifestPath);
  if (!manifest) return "";
  if (manifest->id != entry.projectId) return "repo path belongs to a different Quillsafe project";
  return "";
}

}  // namespace

Result<FoundRoot> FindRoot(std::string_view start) {
  Result<std::string> abs = layout::AbsPath(start);
  if (!abs) return abs.Err();
  std::string dir = *abs;
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) dir = layout::DirName(dir);
  for (;;) {
    for (const std::string& candidate : {layout::manifestPath(dir), layout::manifestAltPath(dir)}) {
      if (exists(candidate)) return FoundRoot{dir, candidate};
    }
    std::string parent = layout::DirName(dir);
    if (parent == dir) {
      return Errorf("no Quillsafe manifest found; run `quillsafe setup` first");
    }
    dir = std::move(parent);
  }
}

Result<Repository> OpenProject(std::string_view start) {
  Result<OpenedManifest> opened = openManifest(start);
  if (!opened) return opened.Err();
  // Without an identity the store handle only names where the identity would be kept.
  std::optional<security::IdentityStore> store;
  if (Result<security::IdentityStore> made = security::NewIdentityStore(); made) {
    store = std::move(*made);
  }
  return Repository(std::move(opened->found.root), std::move(opened->found.manifestPath),
                    std::move(opened->manifest), domain::LocalIdentityRecord{}, std::move(store),
                    "");
}

Result<Repository> Open(std::string_view start) {
  Result<OpenedManifest> opened = openManifest(start);
  if (!opened) return opened.Err();
  Result<security::IdentityStore> store = security::NewIdentityStore();
  if (!store) return store.Err();
  const std::string projectId = opened->manifest.id;
  std::string& root = opened->found.root;

  Result<std::optional<domain::LocalIdentityRecord>> credential =
      loadAutomationCredentialIdentity(projectId);
  if (!credential) return credential.Err();
  if (credential->has_value()) {
    return Repository(std::move(root), std::move(opened->found.manifestPath),
                      std::move(opened->manifest), std::move(**credential), std::move(*store),
                      std::string(kCredentialTokenVariable));
  }

  Result<std::optional<domain::IdentityRegistryEntry>> entry =
      requireRegisteredProjectRoot(*store, projectId, root);
  if (!entry) return entry.Err();
  Result<domain::LocalIdentityRecord> identity = store->Load(projectId);
  if (!identity) {
    if (identity.Err().Is(ErrorKind::NotFound)) {
      return Errorf(
          "this device has no local Quillsafe identity for project {}; run `quillsafe device "
          "join` or `quillsafe setup`",
          projectId);
    }
    return identity.Err();
  }
  std::string identityPath = store->Path(projectId);
  if (!store->FileRoot().empty()) {
    security::KeepVerifiedSignatures(
        layout::JoinPath({store->FileRoot(), projectId + ".verified-signatures"}), *identity);
  }
  // Refreshes the recorded root and name; opening does not depend on it.
  if (!registryEntryIsCurrent(*entry, *identity, opened->manifest.name, root, identityPath)) {
    (void)store->RegisterProjectIdentity(*identity, opened->manifest.name, root);
  }
  return Repository(std::move(root), std::move(opened->found.manifestPath),
                    std::move(opened->manifest), std::move(*identity), std::move(*store),
                    std::move(identityPath));
}

Result<LocalIdentityCleanupResult> CleanupOrphanedLocalIdentities(bool dryRun) {
  Result<security::IdentityStore> store = security::NewIdentityStore();
  if (!store) return store.Err();
  Result<std::string> registry = store->RegistryPath();
  if (!registry) return registry.Err();
  Result<std::vector<domain::IdentityRegistryEntry>> entries = store->ListProjectIdentities();
  if (!entries) return entries.Err();

  LocalIdentityCleanupResult result;
  result.registry = *registry;
  result.dryRun = dryRun;
  for (const domain::IdentityRegistryEntry& entry : *entries) {
    std::string reason = localIdentityOrphanReason(entry);
    if (reason.empty()) continue;
    LocalIdentityCleanupEntry orphan{entry.projectId, entry.projectName, entry.root,
                                     entry.deviceId,  entry.identity,    std::move(reason)};
    result.orphaned.push_back(orphan);
    if (dryRun) continue;
    if (Error err = store->Delete(entry.projectId); err) {
      const std::string_view label =
          TrimSpace(entry.projectName).empty() ? entry.projectId : entry.projectName;
      return Wrapf(err, "delete local identity for {}", label);
    }
    result.removed.push_back(std::move(orphan));
  }
  return result;
}

}  // namespace quillsafe::store
