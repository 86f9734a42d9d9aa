/*
 * Exports and imports this device's sealed identity for a project, and tells whether the project
 * depends on a single owner device that has no backup. Export and import both need the
 * repository's identity store and turn the file name into an absolute path first. Export checks
 * the target with lstat before sealing, so a symbolic link or a non-regular file is refused before
 * anything is written. Import checks the backup's project and any identity already held before it
 * saves. Both end by noting a backup in the store, and SoleOwnerWithoutBackup reads that note
 * back.
 */
#include "store/identity_backup.h"

#include <sys/stat.h>

#include <cerrno>
#include <set>
#include <string>

#include "base/files.h"
#include "base/quote.h"
#include "layout/paths.h"
#include "security/identity_backup.h"

namespace quillsafe::store {

namespace {

// An empty file name is refused here, before any path is resolved.
Result<std::string> absolutePath(std::string_view file) {
  if (file.empty()) return Errorf("an identity backup file is required");
  return layout::AbsPath(file);
}

// The pointer refers into the repository's own store, so it is valid only as long as repo is; a
// repository without a store gets an error instead.
Result<const security::IdentityStore*> requireStore(const Repository& repo) {
  if (!repo.identityStore()) return Errorf("the identity store could not be located");
  return &*repo.identityStore();
}

}  // namespace

Result<std::string> ExportIdentity(const Repository& repo, std::string_view file,
                                   std::string_view passphrase) {
  if (repo.UsesAutomationCredential()) {
    return Errorf("an automation credential has no device identity to export");
  }
  if (repo.Identity.deviceId.empty()) return Errorf("this device has no identity for the project");
  Result<const security::IdentityStore*> store = requireStore(repo);
  if (!store) return store.Err();
  Result<std::string> path = absolutePath(file);
  if (!path) return path.Err();
  struct stat st {};
  // lstat does not follow a link, so a link at the path is seen as a link and refused rather than
  // judged by its target; ENOENT means the file does not exist yet, which is allowed.
  if (::lstat(path->c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) {
      return Errorf("refusing to write through symlinked identity backup {}", Quote(file));
    }
    if (!S_ISREG(st.st_mode))
      return Errorf("identity backup {} is not a regular file", Quote(file));
  } else if (errno != ENOENT) {
    // Any other lstat failure, such as a permission error on a parent directory, stops the export
    // before sealing.
    return OsError("lstat", *path, errno);
  }
  Result<std::string> text = security::SealIdentityBackup(repo.Identity, passphrase);
  if (!text) return text.Err();
  if (Error err = WriteFileAtomic(*path, *text, 0600); err) return err;
  // The note is written only after the file is in place; if it fails, the file exists but
  // SoleOwnerWithoutBackup still finds no backup recorded.
  if (Error err = security::RecordIdentityBackup(**store, repo.Manifest.id); err) return err;
  return *path;
}

Result<domain::LocalIdentityRecord> ImportIdentity(const Repository& repo, std::string_view file,
                                                   std::string_view passphrase, bool replace) {
  Result<const security::IdentityStore*> store = requireStore(repo);
  if (!store) return store.Err();
  Result<std::string> path = absolutePath(file);
  if (!path) return path.Err();
  // Unlike export, import follows links when reading; the record size cap bounds how much is read.
  Result<std::string> text = ReadRegularFile(*path, kMaxRecordFileSize, /*followLinks=*/true);
  if (!text) return text.Err();
  Result<domain::LocalIdentityRecord> identity = security::OpenIdentityBackup(*text, passphrase);
  if (!identity) return identity.Err();
  if (identity->projectId != repo.Manifest.id) {
    return Errorf("the identity backup belongs to project {}, not to this project {}",
                  Quote(identity->projectId), Quote(repo.Manifest.id));
  }
  // Without replace, an identity that loads successfully refuses the import, and only NotFound
  // lets it go on; any other load error is returned, so a store that cannot be read is never
  // overwritten.
  if (!replace) {
    Result<domain::LocalIdentityRecord> existing = (*store)->Load(repo.Manifest.id);
    if (existing) {
      return Errorf(
          "this machine already has an identity for the project; pass --force to "
          "replace it");
    }
    if (!existing.Err().Is(ErrorKind::NotFound)) return existing.Err();
  }
  if (Error err = (*store)->Save(*identity); err) return err;
  if (Error err = (*store)->RegisterProjectIdentity(*identity, repo.Manifest.name, repo.Root);
      err) {
    return err;
  }
  // The file it came from is a backup of exactly this identity.
  if (Error err = security::RecordIdentityBackup(**store, repo.Manifest.id); err) return err;
  return identity;
}

Result<bool> SoleOwnerWithoutBackup(Repository& repo) {
  // An automation credential or a repository without a store has no device identity to lose, so
  // the answer is false rather than an error.
  if (repo.UsesAutomationCredential() || !repo.identityStore()) return false;
  Result<domain::Policy> policy = repo.readPolicy();
  if (!policy) return policy.Err();
  // Revoked owners are left out; for example, owners A and B with B revoked leave only A, which
  // counts only if A is this device.
  std::set<std::string> active;
  if (policy->owners) {
    for (const std::string& id : *policy->owners) {
      if (!isRevoked(*policy, id)) active.insert(id);
    }
  }
  if (active.size() != 1 || !active.contains(repo.DeviceID())) return false;
  Result<bool> recorded = security::IdentityBackupRecorded(*repo.identityStore(), repo.Manifest.id);
  if (!recorded) return recorded.Err();
  // The note is inverted: true means that no backup has been recorded.
  return !*recorded;
}

}  // namespace quillsafe::store
