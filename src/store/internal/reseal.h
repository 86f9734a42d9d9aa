// Opening everything an environment key protects, and sealing it again under another key or
// another environment name: shared by key rotation and environment renaming, which both read
// every value and note first and only then write their replacements.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "domain/records.h"
#include "security/secret_bytes.h"
#include "store/repository.h"

namespace quillsafe::store::internal {

// One value record with its verified plaintext.
struct OpenedValue {
  domain::ValueRecord record;
  security::SecretBytes plaintext;
};

// One key-metadata record and, when it carries one, its opened note.
struct OpenedKeyMetadata {
  domain::EnvironmentKeyMetadataRecord record;
  std::optional<std::string> note;
};

// Everything of one environment that its key protects, opened.
struct OpenedEnvironment {
  LoadedEnvironmentKey key;
  std::vector<OpenedValue> values;
  std::vector<OpenedKeyMetadata> keyMetadata;
};

// openEnvironment reads and verifies every value record of the environment and opens it, loads
// the environment key, and reads every key-metadata record, verifying and opening those with a
// note (every record when verifyAllKeyMetadata). Writes nothing; the first failure comes back.
Result<OpenedEnvironment> openEnvironment(Repository& repo, std::string_view environment,
                                          bool verifyAllKeyMetadata);

// What a value or note is sealed to: the environment it will be stored under and that
// environment's key with its record.
struct SealTarget {
  std::string_view environment;
  const security::SecretBytes& key;
  const domain::EnvironmentKeyRecord& keyRecord;
};

// resealValue builds the record that replaces value under target: same key, plaintext and
// version (at least 1), the body's previous-version claim and change reason kept, updatedAt
// now and signed by repo's identity. Older-record members are not carried over.
Result<domain::ValueRecord> resealValue(const Repository& repo, const OpenedValue& value,
                                        const SealTarget& target);

// resealKeyMetadata is the record with its environment set to target's and its note (if any)
// sealed under target's key; every other member is kept. The note is opened again with the new
// key before it is returned, so a record that would not read back is never written.
Result<domain::EnvironmentKeyMetadataRecord> resealKeyMetadata(const Repository& repo,
                                                               const OpenedKeyMetadata& metadata,
                                                               const SealTarget& target);

// relativePath is path relative to the project root, as the files a user must commit are
// listed.
std::string relativePath(const Repository& repo, const std::string& path);

}  // namespace quillsafe::store::internal
