// Backing up and restoring this device's identity for a project, and whether the project
// depends on one device that has no backup.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "domain/records.h"
#include "store/repository.h"

namespace quillsafe::store {

// ExportIdentity writes the backup of repo's identity, sealed under passphrase, to file
// (absolute, or relative to the working directory) with mode 0600, atomically; an existing
// symbolic link at file is refused ("refusing to write through symlinked identity backup
// %q"), never followed or replaced. Then notes in the identity store that a backup exists. An
// automation credential has no identity to back up. Returns the absolute path written.
Result<std::string> ExportIdentity(const Repository& repo, std::string_view file,
                                   std::string_view passphrase);

// ImportIdentity reads the backup at file, opens it with passphrase and saves and registers
// the identity for repo's checkout (repo may be opened without identity). Refused before
// anything is written: a backup of another project, and, unless replace, a project for which
// this machine already holds an identity. Errors of OpenIdentityBackup come back unchanged.
Result<domain::LocalIdentityRecord> ImportIdentity(const Repository& repo, std::string_view file,
                                                   std::string_view passphrase, bool replace);

// SoleOwnerWithoutBackup is true when the verified policy names exactly one active owner, that
// owner is repo's own device, and its identity store holds no note of a backup.
Result<bool> SoleOwnerWithoutBackup(Repository& repo);

}  // namespace quillsafe::store
