/*
 * Keeps each project's private identity as a JSON file under a per-user root, can also read and
 * delete macOS keychain items, and keeps a registry tying projects to checkouts. Load reads the
 * file and checks its schema and project id. It turns to the keychain only when the file is
 * NotFound and fallback is on, or when there is no file root. Registry changes run loadRegistry,
 * edit the entries in memory, then writeRegistry, which restamps the schema and version, sorts the
 * entries and replaces the file atomically. Delete removes the identity before its registry entry,
 * so a failed removal leaves the entry in place. Strings that held identity text are wiped when
 * they leave scope.
 */
#include "security/identity_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <tuple>
#include <utility>

#include "base/base64.h"
#include "base/files.h"
#include "base/quote.h"
#include "base/text.h"
#include "domain/codec.h"
#include "domain/json.h"
#include "platform/config_dir.h"
#include "security/primitives.h"
#include "security/secret_bytes.h"

namespace quillsafe::security {
namespace {

// Both Load paths reject an identity whose schema differs from this value.
constexpr std::string_view kIdentitySchema = "quillsafe.local-identity.go.v1";
constexpr std::string_view kRegistrySchema = "quillsafe.identity-registry.v1";
constexpr std::int64_t kRegistryVersion = 1;
constexpr std::string_view kRegistryFileName = "identity-registry.json";
// The account is fixed; only the service name carries the project id.
constexpr std::string_view kKeychainAccount = "device";
constexpr mode_t kDirMode = 0700;
constexpr mode_t kFileMode = 0600;

// lexically_normal resolves "." and ".." as text, without touching the disk.
std::string joinPath(std::string_view dir, std::string_view name) {
  return (std::filesystem::path(dir) / std::filesystem::path(name)).lexically_normal().string();
}

// Wipes a text that held key material once it is no longer needed.
struct WipeOnExit {
  std::string& text;
  ~WipeOnExit() {
    if (!text.empty()) Wipe(text.data(), text.size());
  }
};

Error notExist() {
  return Error::New("file does not exist", ErrorKind::NotFound);
}

// The library's parse messages quote the text around the fault, which in an identity is key
// material; only the fact of the fault is reported.
Result<domain::LocalIdentityRecord> parseIdentity(std::string_view text, Error invalid) {
  Result<domain::JSON> tree = domain::ParseJSON(text);
  if (!tree) return invalid;
  return domain::FromJSON<domain::LocalIdentityRecord>(*tree);
}

// UTC RFC 3339 to whole seconds, from the shared clock.
std::string nowWholeSeconds() {
  std::string now = Now();
  if (std::size_t dot = now.find('.'); dot != std::string::npos) {
    std::size_t zone = now.find_first_of("Z+-", dot);
    now.erase(dot, zone == std::string::npos ? std::string::npos : zone - dot);
  }
  return now;
}

// Trailing slashes are dropped, except on "/" itself, so the same checkout is recorded with one
// spelling.
Result<std::string> absolutePath(std::string_view root) {
  std::error_code ec;
  // An empty root is the working directory, as "." would be.
  std::filesystem::path abs =
      std::filesystem::absolute(std::filesystem::path(root.empty() ? "." : root), ec);
  if (ec) return OsError("resolve", root, ec.value());
  std::string out = abs.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/')
    out.pop_back();
  return out;
}

// chmod sets 0700 whatever mode MakeDirs left, including on a directory that already existed.
Error makePrivateDir(const std::string& dir) {
  if (Error err = MakeDirs(dir, kDirMode); err) return err;
  if (::chmod(dir.c_str(), kDirMode) != 0) return OsError("chmod", dir, errno);
  return {};
}

// The one order used both when writing the registry and when listing it.
bool entryLess(const domain::IdentityRegistryEntry& a, const domain::IdentityRegistryEntry& b) {
  return std::tie(a.projectName, a.root, a.projectId) <
         std::tie(b.projectName, b.root, b.projectId);
}

}  // namespace

// missing tells "no file" apart from an empty or blank one, so Unregister never creates a registry
// just to remove nothing.
struct IdentityStore::LoadedRegistry {
  domain::IdentityRegistry registry;
  bool missing = false;  // no registry file
};

IdentityStore::IdentityStore(std::string fileRoot, bool keychainFallback,
                             platform::Keychain keychain)
    : fileRoot_(std::move(fileRoot)),
      keychainFallback_(keychainFallback),
      keychain_(std::move(keychain)) {}

// "acme:web/prod" becomes "acme_web_prod.json".
std::string IdentityFileName(std::string_view projectId) {
  std::string name(projectId);
  for (char& c : name) {
    if (c == '/' || c == '\\' || c == ':') c = '_';
  }
  return name + ".json";
}

std::string KeychainService(std::string_view projectId) {
  return "quillvault.identity." + std::string(projectId);
}

// A variable that is set but only whitespace trims to empty and falls through to the configuration
// directory. A set root turns keychain fallback off.
Result<IdentityStore> NewIdentityStore() {
  const char* keystore = std::getenv("QUILLSAFE_KEYSTORE");
  std::string_view root = TrimSpace(keystore != nullptr ? keystore : "");
  if (!root.empty()) return IdentityStore(std::string(root), false);
  Result<std::string> config = platform::UserConfigDir();
  if (!config) return config.Err();
#ifdef __APPLE__
  constexpr bool kKeychainFallback = true;
#else
  // Only macOS has the keychain tool; elsewhere identities live in files alone.
  constexpr bool kKeychainFallback = false;
#endif
  return IdentityStore(joinPath(joinPath(*config, "quillsafe"), "identities"), kKeychainFallback);
}

std::string IdentityStore::Path(std::string_view projectId) const {
  // Without a file root this is a label, not a filesystem path; Register records it as the entry's
  // identity.
  if (fileRoot_.empty()) return "macOS Keychain: " + KeychainService(projectId);
  return joinPath(fileRoot_, IdentityFileName(projectId));
}

Result<domain::LocalIdentityRecord> IdentityStore::Load(std::string_view projectId) const {
  if (!fileRoot_.empty()) {
    std::string path = Path(projectId);
    Result<std::string> text = ReadFile(path);
    if (text) {
      WipeOnExit wipe{*text};
      Result<domain::LocalIdentityRecord> identity =
          parseIdentity(*text, Errorf("invalid JSON in identity file {}", path));
      if (!identity) return identity.Err();
      if (identity->schema != kIdentitySchema) {
        return Errorf("unsupported identity schema {}", Quote(identity->schema));
      }
      // Compared exactly, untrimmed, against the requested id.
      if (identity->projectId != projectId) return Errorf("identity project id mismatch");
      return identity;
    }
    // A read error other than NotFound, or NotFound without fallback, is returned as is. With no
    // file root, control goes straight to the keychain.
    if (!text.Err().Is(ErrorKind::NotFound) || !keychainFallback_) return text.Err();
  }
  return loadFromKeychain(projectId);
}

Result<domain::LocalIdentityRecord> IdentityStore::loadFromKeychain(
    std::string_view projectId) const {
  Result<std::string> output =
      keychain_.FindGenericPassword(KeychainService(projectId), kKeychainAccount);
  // A keychain without the item, or without a usable tool, means there is no identity.
  if (!output) return notExist();
  WipeOnExit wipeOutput{*output};
  // The item holds the identity JSON as base64; surrounding whitespace in the tool output is
  // trimmed before decoding.
  Result<std::string> json = DecodeBase64(TrimSpace(*output));
  if (!json) return json.Err();
  WipeOnExit wipeJSON{*json};
  Result<domain::LocalIdentityRecord> identity =
      parseIdentity(*json, Errorf("invalid keychain identity payload"));
  if (!identity) return identity.Err();
  if (identity->schema != kIdentitySchema || identity->projectId != projectId) {
    return Errorf("invalid keychain identity payload");
  }
  return identity;
}

Error IdentityStore::Save(const domain::LocalIdentityRecord& identity) const {
  if (fileRoot_.empty()) {
    return Errorf(
        "saving new Quillsafe identities to macOS Keychain is disabled; use the file-backed "
        "identity store");
  }
  // Checked before any directory is made, so a blank id creates nothing.
  if (TrimSpace(identity.projectId).empty()) return Errorf("identity project id is required");
  if (Error err = makePrivateDir(fileRoot_); err) return err;
  std::string path = Path(identity.projectId);
  std::string text = domain::WriteIndented(domain::ToJSON(identity));
  WipeOnExit wipe{text};
  // A new file replaces the old one, so an older file's wider mode goes with it.
  return WriteFileAtomic(path, text, kFileMode);
}

Error IdentityStore::Delete(std::string_view projectId) const {
  if (!fileRoot_.empty()) {
    std::string path = Path(projectId);
    // ENOENT is ignored, so deleting an absent identity still goes on to clear its registry entry.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return OsError("remove", path, errno);
  } else {
    Error err = keychain_.DeleteGenericPassword(KeychainService(projectId), kKeychainAccount);
    if (err) return Wrap(err, "unable to delete Quillsafe identity from macOS Keychain");
  }
  return UnregisterProjectIdentity(projectId);
}

Result<std::string> IdentityStore::RegistryPath() const {
  if (!fileRoot_.empty()) return joinPath(fileRoot_, kRegistryFileName);
  Result<std::string> config = platform::UserConfigDir();
  if (!config) return config.Err();
  return joinPath(joinPath(*config, "quillsafe"), kRegistryFileName);
}

// Schema and version are preset, so a missing or blank file gives an empty registry that can be
// written back as is. A blank file is not marked missing.
Result<IdentityStore::LoadedRegistry> IdentityStore::loadRegistry() const {
  LoadedRegistry loaded;
  loaded.registry.schema = std::string(kRegistrySchema);
  loaded.registry.version = kRegistryVersion;
  Result<std::string> path = RegistryPath();
  if (!path) return path.Err();
  Result<std::string> text = ReadFile(*path);
  if (!text) {
    if (!text.Err().Is(ErrorKind::NotFound)) return text.Err();
    loaded.missing = true;
    return loaded;
  }
  if (TrimSpace(*text).empty()) return loaded;
  Result<domain::JSON> tree = domain::ParseJSON(*text);
  if (!tree) return tree.Err();
  Result<domain::IdentityRegistry> registry = domain::FromJSON<domain::IdentityRegistry>(*tree);
  if (!registry) return registry.Err();
  if (registry->schema != kRegistrySchema) {
    return Errorf("unsupported identity registry schema {}", Quote(registry->schema));
  }
  if (registry->version != kRegistryVersion) {
    return Errorf("unsupported identity registry version {}", registry->version);
  }
  loaded.registry = std::move(*registry);
  return loaded;
}

Error IdentityStore::writeRegistry(domain::IdentityRegistry registry) const {
  registry.schema = std::string(kRegistrySchema);
  registry.version = kRegistryVersion;
  std::sort(registry.entries.begin(), registry.entries.end(), entryLess);
  Result<std::string> path = RegistryPath();
  if (!path) return path.Err();
  // The directory may be the configuration one rather than fileRoot, so it is made private here
  // too.
  std::string dir = std::filesystem::path(*path).parent_path().string();
  if (Error err = makePrivateDir(dir); err) return err;
  return WriteFileAtomic(*path, domain::WriteIndented(domain::ToJSON(registry)), kFileMode);
}

Error IdentityStore::RegisterProjectIdentity(const domain::LocalIdentityRecord& identity,
                                             std::string_view projectName,
                                             std::string_view root) const {
  if (TrimSpace(identity.projectId).empty()) return Errorf("identity project id is required");
  if (TrimSpace(identity.deviceId).empty()) return Errorf("identity device id is required");
  Result<std::string> absRoot = absolutePath(root);
  if (!absRoot) return absRoot.Err();
  Result<LoadedRegistry> loaded = loadRegistry();
  if (!loaded) return loaded.Err();

  domain::IdentityRegistryEntry entry;
  entry.projectId = identity.projectId;
  entry.projectName = std::string(TrimSpace(projectName));
  entry.root = std::move(*absRoot);
  entry.deviceId = identity.deviceId;
  // Records where the identity lives, so a keychain-only store records its label.
  entry.identity = Path(identity.projectId);
  entry.updatedAt = nowWholeSeconds();

  std::vector<domain::IdentityRegistryEntry>& entries = loaded->registry.entries;
  // Entries are keyed by project id alone; another project with the same root stays listed.
  auto same = std::find_if(entries.begin(), entries.end(),
                           [&](const auto& e) { return e.projectId == entry.projectId; });
  if (same != entries.end()) {
    *same = std::move(entry);
    // Earlier writers may have left duplicates; one entry per project is kept.
    entries.erase(std::remove_if(std::next(same), entries.end(),
                                 [&](const auto& e) { return e.projectId == same->projectId; }),
                  entries.end());
  } else {
    entries.push_back(std::move(entry));
  }
  return writeRegistry(std::move(loaded->registry));
}

Error IdentityStore::UnregisterProjectIdentity(std::string_view projectId) const {
  std::string_view id = TrimSpace(projectId);
  // Entries are matched against the trimmed id, so " p1 " removes p1.
  if (id.empty()) return {};
  Result<LoadedRegistry> loaded = loadRegistry();
  if (!loaded) return loaded.Err();
  if (loaded->missing) return {};
  std::vector<domain::IdentityRegistryEntry>& entries = loaded->registry.entries;
  std::size_t before = entries.size();
  entries.erase(std::remove_if(entries.begin(), entries.end(),
                               [&](const auto& e) { return e.projectId == id; }),
                entries.end());
  // Nothing matched, so the file is left untouched.
  if (entries.size() == before) return {};
  return writeRegistry(std::move(loaded->registry));
}

Result<std::vector<domain::IdentityRegistryEntry>> IdentityStore::ListProjectIdentities() const {
  Result<LoadedRegistry> loaded = loadRegistry();
  if (!loaded) return loaded.Err();
  std::vector<domain::IdentityRegistryEntry> entries = std::move(loaded->registry.entries);
  // Sorted again because the file on disk may not be in order.
  std::sort(entries.begin(), entries.end(), entryLess);
  return entries;
}

Result<std::optional<domain::IdentityRegistryEntry>> IdentityStore::ProjectIdentity(
    std::string_view projectId) const {
  std::string_view id = TrimSpace(projectId);
  if (id.empty()) return std::optional<domain::IdentityRegistryEntry>();
  Result<LoadedRegistry> loaded = loadRegistry();
  if (!loaded) return loaded.Err();
  // The first matching entry is returned; later duplicates are ignored.
  for (domain::IdentityRegistryEntry& entry : loaded->registry.entries) {
    if (entry.projectId == id)
      return std::optional<domain::IdentityRegistryEntry>(std::move(entry));
  }
  return std::optional<domain::IdentityRegistryEntry>();
}

}  // namespace quillsafe::security
