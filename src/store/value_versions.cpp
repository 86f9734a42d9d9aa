/*
 * Remembers, for one device of one project, the highest value version it has read or written for
 * each environment and key, so that a record older than one already seen is refused. The versions
 * live in a JSON file of their own beside the identity files; keptPath finds it, or gives an empty
 * path that turns both public functions into no-ops. checkValueVersions only reads the file and
 * compares, while rememberValueVersions reads, merges and writes it back. readKept and writeKept
 * turn the file into a map from environment to key versions and back.
 */
#include "store/internal/value_versions.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "base/files.h"
#include "domain/codec.h"
#include "domain/json.h"
#include "layout/files.h"
#include "layout/paths.h"
#include "security/identity_store.h"

namespace quillsafe::store::internal {
namespace {

// The kept versions of one project and device, by environment and key.
struct Kept {
  // Environment name to a map from key to version, as written and read back by writeKept and
  // readKept.
  std::map<std::string, ValueVersions> environments;
};

// keptPath is "<project id>.value-versions.json" beside the identity files; empty when the
// repository's identity is not kept in such a file. It is a file of its own so that reading
// values never rewrites the file that holds the private keys.
std::string keptPath(const Repository& repo) {
  // Versions are not kept for an automation credential, or when the identity path, device id or
  // project id is empty.
  if (repo.UsesAutomationCredential() || repo.identityPath().empty() ||
      repo.Identity.deviceId.empty() || repo.Manifest.id.empty()) {
    return {};
  }
  const std::optional<security::IdentityStore>& store = repo.identityStore();
  if (!store || store->FileRoot().empty()) return {};
  return layout::JoinPath({store->FileRoot(), repo.Manifest.id + ".value-versions.json"});
}

// readKept reads the file; a missing one, or one kept for another device (an identity made
// anew), keeps nothing.
Result<Kept> readKept(const Repository& repo, const std::string& path) {
  Kept kept;
  Result<std::string> text = ReadRegularFile(path);
  if (!text) {
    // A missing file means nothing is kept yet; any other read error is returned.
    if (text.Err().Is(ErrorKind::NotFound)) return kept;
    return text.Err();
  }
  Result<domain::JSON> tree = domain::ParseJSON(*text);
  if (!tree) return Wrapf(tree.Err(), "read {}", path);
  std::string deviceId;
  domain::ObjectReader r(*tree);
  r.Read("deviceId", deviceId).Read("environments", kept.environments);
  if (r.Err()) return Wrapf(r.Err(), "read {}", path);
  // The contents are dropped when the device differs, and the next write replaces them under the
  // current device id.
  if (deviceId != repo.Identity.deviceId) return Kept{};
  return kept;
}

// Writes the file as indented JSON holding deviceId and, under environments, an object of key to
// version for each environment, atomically and with the private file mode.
Error writeKept(const Repository& repo, const std::string& path, const Kept& kept) {
  domain::JSON environments = domain::JSON::Object();
  for (const auto& [environment, keys] : kept.environments) {
    domain::JSON versions = domain::JSON::Object();
    for (const auto& [key, version] : keys)
      versions.Add(key, domain::JSON::Int(version));
    environments.Add(environment, std::move(versions));
  }
  domain::JSON out = domain::JSON::Object();
  out.Add("deviceId", domain::JSON::String(repo.Identity.deviceId));
  out.Add("environments", std::move(environments));
  return WriteFileAtomic(path, domain::WriteIndented(out), layout::kPrivateFileMode);
}

}  // namespace

// The version a record's signed body carries: if_version plus one, so an if_version of 4 gives 5.
std::int64_t signedValueVersion(const domain::ValueRecord& record) {
  return record.secret.if_version + 1;
}

// Fails only when a kept key has a newer version than the record. An equal version passes, so
// reading the same record again is allowed, and environments or keys not yet kept pass as well.
Error checkValueVersions(const Repository& repo, std::string_view environment,
                         const std::vector<domain::ValueRecord>& records) {
  const std::string path = keptPath(repo);
  if (path.empty() || records.empty()) return {};
  Result<Kept> kept = readKept(repo, path);
  if (!kept) return kept.Err();
  auto env = kept->environments.find(std::string(environment));
  if (env == kept->environments.end()) return {};
  for (const domain::ValueRecord& record : records) {
    auto seen = env->second.find(record.key);
    if (seen == env->second.end()) continue;
    const std::int64_t version = signedValueVersion(record);
    if (version < seen->second) {
      return Errorf(
          "value {} version {} is older than version {} already read or written on this device",
          record.key, version, seen->second);
    }
  }
  return {};
}

Error rememberValueVersions(const Repository& repo, std::string_view environment,
                            const ValueVersions& versions, VersionUpdate update) {
  const std::string path = keptPath(repo);
  if (path.empty()) return {};
  Result<Kept> kept = readKept(repo, path);
  if (!kept) return kept.Err();
  // Indexing creates the environment's entry when it is missing; it is removed again below if it
  // ends up empty.
  ValueVersions& known = kept->environments[std::string(environment)];
  const ValueVersions before = known;
  // ForgetAbsent first drops every kept key that the new versions do not mention.
  if (update == VersionUpdate::ForgetAbsent) {
    std::erase_if(known, [&](const auto& entry) { return !versions.contains(entry.first); });
  }
  for (const auto& [key, version] : versions) {
    // A version of zero or less removes the key rather than storing it.
    if (version <= 0) {
      known.erase(key);
    } else if (update == VersionUpdate::Replace) {
      known[key] = version;
    } else {
      // The default update never lowers a version: with 7 kept and 5 given, 7 stays.
      known[key] = std::max(known[key], version);
    }
  }
  // The copy taken before the changes lets an unchanged map skip the write entirely.
  if (known == before) return {};
  if (known.empty()) kept->environments.erase(std::string(environment));
  return writeKept(repo, path, *kept);
}

}  // namespace quillsafe::store::internal
