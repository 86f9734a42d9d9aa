/*
 * Seals a device identity under a key derived from a passphrase, opens such a backup again, and
 * keeps a marker file in the identity store saying that a backup was made. Sealing draws a fresh
 * salt and derives a 32-byte key with Argon2id at the given cost. It then encrypts the written
 * identity record with XChaCha20-Poly1305, using the clear header as associated data. Opening
 * checks every clear member and the cost bounds before deriving, rebuilds the same associated data
 * from the file's own members, and decrypts. After the schema check, every failure gives one
 * message.
 */
#include "security/identity_backup.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include <fmt/format.h>
#include <sodium.h>

#include "base/base64.h"
#include "base/files.h"
#include "domain/json.h"
#include "security/primitives.h"
#include "security/sealing.h"
#include "security/secret_bytes.h"

namespace quillsafe::security {

namespace {

// Written into each backup and into its associated data; opening refuses any other value.
constexpr std::string_view kKdfName = "argon2id13";
constexpr std::size_t kBackupKeySize = 32;

// One message for a wrong passphrase, a malformed member and a changed file alike, so the error
// does not tell which one it was.
Error openFailed() {
  return Errorf("wrong passphrase, or the identity backup was changed");
}

Error notABackup() {
  return Errorf("not a Quillsafe identity backup");
}

// The clear members of a backup, all bound to the ciphertext.
struct backupHeader {
  std::string projectId;
  std::string deviceId;
  BackupKdfCost cost;
  std::string saltB64;
};

// Opening must rebuild exactly this string from the file's clear members, so changing the order or
// format stops every existing backup from opening. The salt enters as its base64 text, not its
// bytes. With the moderate cost, the lines for ops and mem read "3" and "268435456".
std::string associatedData(const backupHeader& h) {
  return fmt::format("{}\n{}\n{}\n{}\n{}\n{}\n{}", kIdentityBackupSchema, h.projectId, h.deviceId,
                     kKdfName, h.cost.opsLimit, h.cost.memLimit, h.saltB64);
}

Result<SecretBytes> deriveKey(std::string_view passphrase, std::string_view salt,
                              BackupKdfCost cost) {
  if (Error err = EnsureSodium(); err) return err;
  // Sealing always uses the library's salt size, so any other length can only come from a changed
  // file.
  if (salt.size() != crypto_pwhash_SALTBYTES) return openFailed();
  SecretBytes key(kBackupKeySize);
  // libsodium returns nonzero when the derivation could not complete, which in practice means
  // memory was refused.
  if (crypto_pwhash(key.data(), key.size(), passphrase.data(), passphrase.size(),
                    reinterpret_cast<const unsigned char*>(salt.data()), cost.opsLimit,
                    cost.memLimit, crypto_pwhash_ALG_ARGON2ID13) != 0) {
    return Errorf("derive the backup key: out of memory");
  }
  return key;
}

const std::string* textMember(const domain::JSON& tree, std::string_view name) {
  const domain::JSON* member = tree.Find(name);
  if (member == nullptr || member->type() != domain::JSON::Type::String) return nullptr;
  return &member->Text();
}

// unsignedMember reads a whole number written by SealIdentityBackup.
bool unsignedMember(const domain::JSON& tree, std::string_view name, unsigned long long& out) {
  const domain::JSON* member = tree.Find(name);
  if (member == nullptr || member->type() != domain::JSON::Type::Number) return false;
  const std::string& text = member->Text();
  if (text.empty() || text.size() > 19) return false;
  unsigned long long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned long long>(c - '0');
  }
  out = value;
  return true;
}

// Replaces the identity file's ".json" with ".backup", so project "a/b" gives "<root>/a_b.backup".
std::string markerPath(const IdentityStore& store, std::string_view projectId) {
  std::string name = IdentityFileName(projectId);
  name.resize(name.size() - std::string_view(".json").size());
  return store.FileRoot() + "/" + name + ".backup";
}

}  // namespace

BackupKdfCost DefaultBackupKdfCost() {
  return {crypto_pwhash_OPSLIMIT_MODERATE, crypto_pwhash_MEMLIMIT_MODERATE};
}

Result<std::string> SealIdentityBackup(const domain::LocalIdentityRecord& identity,
                                       std::string_view passphrase, BackupKdfCost cost) {
  if (passphrase.empty()) return Errorf("the backup passphrase must not be empty");
  if (Error err = EnsureSodium(); err) return err;
  Result<SecretBytes> salt = RandomBytes(crypto_pwhash_SALTBYTES);
  if (!salt) return salt.Err();
  // The header is built once, so the JSON and the associated data carry the same values.
  backupHeader header{identity.projectId, identity.deviceId, cost, EncodeBase64(salt->view())};
  Result<SecretBytes> key = deriveKey(passphrase, salt->view(), cost);
  if (!key) return key.Err();
  const SecretBytes plaintext(domain::WriteRecord(identity));
  Result<domain::EncryptedPayload> sealed =
      EncryptXChaCha(*key, plaintext.view(), associatedData(header));
  if (!sealed) return sealed.Err();

  domain::JSON out = domain::JSON::Object();
  out.Add("schema", domain::JSON::String(std::string(kIdentityBackupSchema)));
  out.Add("projectId", domain::JSON::String(header.projectId));
  out.Add("deviceId", domain::JSON::String(header.deviceId));
  out.Add("kdf", domain::JSON::String(std::string(kKdfName)));
  out.Add("opsLimit", domain::JSON::Uint(cost.opsLimit));
  out.Add("memLimit", domain::JSON::Uint(cost.memLimit));
  out.Add("salt", domain::JSON::String(header.saltB64));
  out.Add("alg", domain::JSON::String(sealed->alg));
  out.Add("nonce", domain::JSON::String(sealed->nonceB64));
  out.Add("ciphertext", domain::JSON::String(sealed->ciphertextB64));
  return domain::WriteIndented(out);
}

Result<domain::LocalIdentityRecord> OpenIdentityBackup(std::string_view text,
                                                       std::string_view passphrase) {
  Result<domain::JSON> tree = domain::ParseJSON(text);
  // A text that is not a JSON object, or has the wrong schema, is not a backup; anything wrong
  // past this point is reported as openFailed.
  if (!tree || tree->type() != domain::JSON::Type::Object) return notABackup();
  const std::string* schema = textMember(*tree, "schema");
  if (schema == nullptr || *schema != kIdentityBackupSchema) return notABackup();

  const std::string* projectId = textMember(*tree, "projectId");
  const std::string* deviceId = textMember(*tree, "deviceId");
  const std::string* kdf = textMember(*tree, "kdf");
  const std::string* salt = textMember(*tree, "salt");
  const std::string* alg = textMember(*tree, "alg");
  const std::string* nonce = textMember(*tree, "nonce");
  const std::string* ciphertext = textMember(*tree, "ciphertext");
  unsigned long long ops = 0, mem = 0;
  if (projectId == nullptr || deviceId == nullptr || kdf == nullptr || salt == nullptr ||
      alg == nullptr || nonce == nullptr || ciphertext == nullptr ||
      !unsignedMember(*tree, "opsLimit", ops) || !unsignedMember(*tree, "memLimit", mem)) {
    return openFailed();
  }
  // A changed cost would be caught by the tag, but only after deriving with it: a crafted
  // file must not make the derivation take minutes or all memory first.
  if (*kdf != kKdfName || ops < crypto_pwhash_OPSLIMIT_MIN ||
      ops > crypto_pwhash_OPSLIMIT_SENSITIVE || mem < crypto_pwhash_MEMLIMIT_MIN ||
      mem > crypto_pwhash_MEMLIMIT_SENSITIVE) {
    return openFailed();
  }
  // mem is cast only after the bound check above. The header keeps the file's salt text, so the
  // associated data matches the sealed one.
  const backupHeader header{*projectId, *deviceId, {ops, static_cast<std::size_t>(mem)}, *salt};
  Result<std::string> saltBytes = DecodeBase64(*salt);
  if (!saltBytes) return openFailed();
  Result<SecretBytes> key = deriveKey(passphrase, *saltBytes, header.cost);
  if (!key) return key.Err();
  Result<SecretBytes> plaintext =
      DecryptXChaCha(*key, *alg, *nonce, *ciphertext, associatedData(header));
  if (!plaintext) return openFailed();
  Result<domain::LocalIdentityRecord> identity =
      domain::ParseRecord<domain::LocalIdentityRecord>(plaintext->view());
  // The sealed identity must agree with the clear project and device ids, and must carry the local
  // identity schema.
  if (!identity || identity->schema != domain::kLocalIdentitySchema ||
      identity->projectId != *projectId || identity->deviceId != *deviceId) {
    return openFailed();
  }
  return identity;
}

Error RecordIdentityBackup(const IdentityStore& store, std::string_view projectId) {
  // Without a file root nothing is written and success is returned.
  if (store.FileRoot().empty()) return {};
  if (Error err = MakeDirs(store.FileRoot(), 0700); err) return err;
  // The marker holds only the current time; IdentityBackupRecorded checks that it exists, not what
  // it contains.
  return WriteFileAtomic(markerPath(store, projectId), Now() + "\n", 0600);
}

Result<bool> IdentityBackupRecorded(const IdentityStore& store, std::string_view projectId) {
  if (store.FileRoot().empty()) return false;
  const std::string path = markerPath(store, projectId);
  struct stat st {};
  // lstat does not follow a link: only a regular file at the path counts, and any other kind of
  // entry gives false.
  if (::lstat(path.c_str(), &st) == 0) return S_ISREG(st.st_mode);
  if (errno == ENOENT) return false;
  return OsError("lstat", path, errno);
}

}  // namespace quillsafe::security
