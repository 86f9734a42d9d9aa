// Backups of a device's project identity: the identity sealed under a key derived from a
// passphrase (Argon2id, then XChaCha20-Poly1305), so that a lost machine does not take the
// project's only owner with it. Also the note, in the identity store, that a backup was made.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "domain/records.h"
#include "security/identity_store.h"

namespace quillsafe::security {

inline constexpr std::string_view kIdentityBackupSchema = "quillsafe.identity-backup.v1";

// The cost of the passphrase derivation, recorded in each backup.
struct BackupKdfCost {
  unsigned long long opsLimit = 0;
  std::size_t memLimit = 0;
};

// DefaultBackupKdfCost is libsodium's "moderate" Argon2id cost (3 passes over 256 MiB): a backup
// is written and read rarely and may sit anywhere, so it gets more than the interactive cost.
BackupKdfCost DefaultBackupKdfCost();

// SealIdentityBackup returns the backup file text (indented JSON, final line feed) of identity
// under passphrase: a fresh salt and nonce; project id, device id, cost and salt are in the
// clear and bound to the ciphertext as associated data. An empty passphrase is refused.
Result<std::string> SealIdentityBackup(const domain::LocalIdentityRecord& identity,
                                       std::string_view passphrase,
                                       BackupKdfCost cost = DefaultBackupKdfCost());

// OpenIdentityBackup returns the identity of a backup text. A text that is not a backup fails
// with "not a Quillsafe identity backup"; a wrong passphrase and any change to the file fail
// alike with "wrong passphrase, or the identity backup was changed". A cost above libsodium's
// "sensitive" limits is refused before anything is derived.
Result<domain::LocalIdentityRecord> OpenIdentityBackup(std::string_view text,
                                                       std::string_view passphrase);

// RecordIdentityBackup notes in store's directory that the project's identity was backed up;
// IdentityBackupRecorded tells whether it was. Without a file root nothing is kept and nothing
// is recorded.
Error RecordIdentityBackup(const IdentityStore& store, std::string_view projectId);
Result<bool> IdentityBackupRecorded(const IdentityStore& store, std::string_view projectId);

}  // namespace quillsafe::security
