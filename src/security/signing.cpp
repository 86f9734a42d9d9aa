#include "security/signing.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <iterator>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include <sodium.h>

#include "base/base64.h"
#include "base/files.h"
#include "security/canonical.h"
#include "security/hkdf.h"
#include "security/internal/sha256.h"
#include "security/primitives.h"
#include "security/verified_signatures.h"

namespace quillsafe::security {
namespace {

const unsigned char* bytes(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

using Digest = internal::Sha256Digest;

// Verifying is a pure function of key, signature and message, and one command checks the same
// records more than once (a pull verifies each key-metadata record for its value and again for
// the layout order; every policy read checks the same owner and device signatures). Each
// success is remembered for the rest of the process under the SHA-256 of all three, so a
// repeated check costs a hash instead of a curve verification. Failures are never kept.
class VerifiedSignatures {
 public:
  static constexpr std::size_t kMaxEntries = 1 << 17;
  // Writing the file back (up to half a megabyte, which the next command reads and
  // authenticates again) costs about what verifying a dozen signatures does: a command that
  // made only a few, such as the one of its event, leaves the file as it is.
  static constexpr std::size_t kOwnWorthSaving = 16;

  static Digest digest(std::string_view publicKey, std::string_view signature,
                       std::string_view message) {
    // Key and signature have fixed sizes (checked by the caller), so the concatenation is
    // unambiguous.
    return internal::Sha256().Update(publicKey).Update(signature).Update(message).Final();
  }

  // contains also marks a kept entry as used by this process. The worker threads of a large
  // read ask for every record at once and, with kept entries, never add one: they share the
  // lock, and a kept entry's mark is its own flag, so none of them waits for another.
  bool contains(const Digest& digest) {
    std::shared_lock<std::shared_mutex> lock(mutex_);
    if (entries_.contains(digest)) return true;
    const auto kept = std::lower_bound(kept_.begin(), kept_.end(), digest);
    if (kept == kept_.end() || *kept != digest) return false;
    used_[static_cast<std::size_t>(kept - kept_.begin())].store(true, std::memory_order_relaxed);
    return true;
  }

  // add keeps a verified signature; own says it was made by this process, which alone does not
  // make the file worth writing until there are kOwnWorthSaving of them.
  void add(const Digest& digest, bool own = false) {
    std::lock_guard<std::shared_mutex> lock(mutex_);
    if (entries_.size() >= kMaxEntries) entries_.clear();
    if (!entries_.insert(digest).second) return;
    if (own) {
      ++ownAdded_;
    } else {
      added_ = true;
    }
  }

  // keep takes the entries read from the file of kept signatures, in ascending order; they do
  // not make it dirty. They stay one sorted array, searched in place: a kept file holds tens
  // of thousands of entries, and a command uses few of them.
  void keep(std::vector<Digest> digests) {
    std::lock_guard<std::shared_mutex> lock(mutex_);
    kept_ = std::move(digests);
    used_ = std::vector<std::atomic<bool>>(kept_.size());
  }

  // takeIfAdded returns, when one was verified since the last call, the entries this process
  // verified or used, then as many of the other kept ones as fit in limit, in ascending order;
  // else nothing. What a command did not use is dropped first, so the file follows the
  // records a device reads instead of growing with every value it ever saw.
  std::vector<Digest> takeIfAdded(std::size_t limit) {
    std::lock_guard<std::shared_mutex> lock(mutex_);
    if (!added_ && ownAdded_ < kOwnWorthSaving) return {};
    added_ = false;
    ownAdded_ = 0;
    std::vector<Digest> mine(entries_.begin(), entries_.end());
    std::sort(mine.begin(), mine.end());
    if (mine.size() > limit) mine.resize(limit);
    // The kept entries and this process's are both ascending: one walk over each tells the kept
    // ones this process verified again, where asking the hash set for each of the file's tens
    // of thousands cost a cache miss apiece.
    std::vector<bool> again(kept_.size());
    for (std::size_t i = 0, j = 0; i < kept_.size() && j < mine.size();) {
      if (kept_[i] < mine[j]) {
        ++i;
      } else if (mine[j] < kept_[i]) {
        ++j;
      } else {
        again[i++] = true;
        ++j;
      }
    }
    std::vector<Digest> usedKept;
    for (std::size_t i = 0; i < kept_.size() && mine.size() + usedKept.size() < limit; ++i) {
      if (used_[i].load(std::memory_order_relaxed) && !again[i]) usedKept.push_back(kept_[i]);
    }
    std::vector<Digest> used;
    used.reserve(mine.size() + usedKept.size());
    std::merge(mine.begin(), mine.end(), usedKept.begin(), usedKept.end(),
               std::back_inserter(used));
    std::vector<Digest> unused;
    for (std::size_t i = 0; i < kept_.size() && used.size() + unused.size() < limit; ++i) {
      if (!used_[i].load(std::memory_order_relaxed) && !again[i]) unused.push_back(kept_[i]);
    }
    std::vector<Digest> out;
    out.reserve(used.size() + unused.size());
    std::merge(used.begin(), used.end(), unused.begin(), unused.end(), std::back_inserter(out));
    return out;
  }

  void clear() {
    std::lock_guard<std::shared_mutex> lock(mutex_);
    entries_.clear();
    kept_.clear();
    used_.clear();
    added_ = false;
    ownAdded_ = 0;
  }

 private:
  // A digest is already uniformly distributed: its first bytes are a hash.
  struct DigestHash {
    std::size_t operator()(const Digest& digest) const {
      std::size_t hash = 0;
      std::memcpy(&hash, digest.data(), sizeof hash);
      return hash;
    }
  };

  std::shared_mutex mutex_;
  std::unordered_set<Digest, DigestHash> entries_;  // verified by this process
  std::vector<Digest> kept_;                        // read from the file, ascending
  std::vector<std::atomic<bool>> used_;             // which kept ones this process used
  bool added_ = false;
  std::size_t ownAdded_ = 0;
};

VerifiedSignatures& verifiedSignatures() {
  static VerifiedSignatures memo;
  return memo;
}

// A signature this process made verifies by construction: remembered like a checked one, a
// read of the records it signs costs a hash, not a curve verification.
void rememberOwnSignature(std::string_view publicKey, std::string_view signature,
                          std::string_view message) {
  verifiedSignatures().add(VerifiedSignatures::digest(publicKey, signature, message), true);
}

// signWithKey signs message with a 64-byte Ed25519 private key (the seed, then the public key).
std::string signWithKey(std::string_view message, const SecretBytes& privateKey) {
  std::array<unsigned char, crypto_sign_BYTES> signature{};
  crypto_sign_detached(signature.data(), nullptr, bytes(message), message.size(),
                       privateKey.data());
  const std::string_view raw(reinterpret_cast<const char*>(signature.data()), signature.size());
  rememberOwnSignature(privateKey.view().substr(crypto_sign_SEEDBYTES), raw, message);
  return EncodeBase64(raw);
}

}  // namespace

void ForgetVerifiedSignatures() {
  verifiedSignatures().clear();
}

Result<SecretBytes> signingPrivateKey(const domain::LocalIdentityRecord& identity) {
  if (Error err = EnsureSodium(); err) return err;
  Result<std::string> seed = UB64(identity.signingPrivateKeyB64);
  if (!seed) return seed.Err();
  // The decoded seed is as secret as the key: keep it in a wiped buffer from here on.
  SecretBytes seedBytes(*seed);
  Wipe(seed->data(), seed->size());
  if (seedBytes.size() != crypto_sign_SEEDBYTES) {
    return Errorf("invalid Ed25519 private key seed");
  }
  // The private key is the seed followed by its public key, and deriving that public key is
  // a scalar multiplication as costly as a signature. A command signs many records with one
  // identity, so the public key of the last seed is kept (under the seed's hash, never the
  // seed itself) and reused while the seed is the same.
  struct LastSeed {
    std::mutex mutex;
    std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
    std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> publicKey{};
    bool set = false;
  };
  static LastSeed last;
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), seedBytes.data(), seedBytes.size());
  SecretBytes privateKey(crypto_sign_SECRETKEYBYTES);
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> publicKey{};
  {
    std::lock_guard<std::mutex> lock(last.mutex);
    if (last.set && sodium_memcmp(last.digest.data(), digest.data(), digest.size()) == 0) {
      std::copy(seedBytes.data(), seedBytes.data() + seedBytes.size(), privateKey.data());
      std::copy(last.publicKey.begin(), last.publicKey.end(),
                privateKey.data() + crypto_sign_SEEDBYTES);
      return privateKey;
    }
  }
  crypto_sign_seed_keypair(publicKey.data(), privateKey.data(), seedBytes.data());
  std::lock_guard<std::mutex> lock(last.mutex);
  last.digest = digest;
  last.publicKey = publicKey;
  last.set = true;
  return privateKey;
}

Result<std::string> SignCanonical(const domain::JSON& record,
                                  const domain::LocalIdentityRecord& identity) {
  if (record.type() != domain::JSON::Type::Object) {
    return Errorf("cannot sign a JSON {}: records are objects", domain::TypeName(record.type()));
  }
  // The stored record omits an empty device_id, so a signature naming no device could never
  // be verified.
  if (identity.deviceId.empty()) return Errorf("signing identity has no device id");
  Result<SecretBytes> key = signingPrivateKey(identity);
  if (!key) return key.Err();
  return signWithKey(CanonicalJSONForSigner(record, identity.deviceId), *key);
}

bool VerifyCanonical(const domain::JSON& record, std::string_view publicKeyText,
                     std::string_view signatureText) {
  return VerifyBytes(CanonicalJSONWithoutSig(record), publicKeyText, signatureText);
}

Result<std::string> SignBytes(std::string_view message,
                              const domain::LocalIdentityRecord& identity) {
  Result<SecretBytes> key = signingPrivateKey(identity);
  if (!key) return key.Err();
  return signWithKey(message, *key);
}

bool VerifyBytes(std::string_view message, std::string_view publicKeyText,
                 std::string_view signatureText) {
  if (EnsureSodium()) return false;
  Result<std::string> publicKey = UB64(publicKeyText);
  if (!publicKey || publicKey->size() != crypto_sign_PUBLICKEYBYTES) return false;
  Result<std::string> signature = UB64(signatureText);
  if (!signature || signature->size() != crypto_sign_BYTES) return false;
  const Digest digest = VerifiedSignatures::digest(*publicKey, *signature, message);
  if (verifiedSignatures().contains(digest)) return true;
  if (crypto_sign_verify_detached(bytes(*signature), bytes(message), message.size(),
                                  bytes(*publicKey)) != 0) {
    return false;
  }
  verifiedSignatures().add(digest);
  return true;
}

namespace {

// The file is the magic line, the 32-byte digests, then the HMAC-SHA256 of everything before it.
constexpr std::string_view kKeptMagic = "quillsafe verified signatures 1\n";
constexpr std::string_view kKeptKeyInfo = "quillsafe verified signatures key";
constexpr std::size_t kDigestSize = crypto_hash_sha256_BYTES;
constexpr std::size_t kTagSize = crypto_auth_hmacsha256_BYTES;
static_assert(sizeof(Digest) == kDigestSize, "kept entries are read as one array");
// A bound on the file (512 KiB of digests), which every command that opens the project reads
// and authenticates: a full file of 1 MiB cost an env run of 100 values 0.9 ms of its 13. A
// variable's value and key metadata are two entries, so the records of 8,000 variables fit;
// past it the entries the file drops are merely verified again.
constexpr std::size_t kMaxKeptEntries = std::size_t{1} << 14;

struct KeptFile {
  std::mutex mutex;
  std::string path;
  std::optional<SecretBytes> key;
};

KeptFile& keptFile() {
  static KeptFile file;
  return file;
}

// On the processor's SHA instructions where there are any: the file is read and authenticated
// by every command that opens the project.
std::string keptTag(const SecretBytes& key, std::string_view body) {
  const Digest tag = internal::HmacSha256(key.view(), body);
  static_assert(sizeof(tag) == kTagSize);
  return std::string(reinterpret_cast<const char*>(tag.data()), tag.size());
}

// The entries of a kept file's text, ascending; nothing unless its tag is good.
std::vector<Digest> keptEntries(const SecretBytes& key, std::string_view text) {
  if (text.size() < kKeptMagic.size() + kTagSize || !text.starts_with(kKeptMagic)) return {};
  const std::string_view body = text.substr(0, text.size() - kTagSize);
  const std::string_view tag = text.substr(body.size());
  if ((body.size() - kKeptMagic.size()) % kDigestSize != 0) return {};
  const std::string expected = keptTag(key, body);
  if (sodium_memcmp(expected.data(), tag.data(), kTagSize) != 0) return {};
  std::vector<Digest> entries((body.size() - kKeptMagic.size()) / kDigestSize);
  std::memcpy(entries.data(), body.data() + kKeptMagic.size(), entries.size() * kDigestSize);
  // Files are written in order; one from an earlier version may not be.
  if (!std::is_sorted(entries.begin(), entries.end())) std::sort(entries.begin(), entries.end());
  return entries;
}

}  // namespace

void KeepVerifiedSignatures(const std::string& path, const domain::LocalIdentityRecord& identity) {
  if (EnsureSodium()) return;
  Result<std::string> seed = UB64(identity.signingPrivateKeyB64);
  if (!seed) return;
  const SecretBytes seedBytes(*seed);
  Wipe(seed->data(), seed->size());
  if (seedBytes.size() != crypto_sign_SEEDBYTES) return;
  // Bound to this device's secret: an entry written by anyone without it fails the tag.
  Result<SecretBytes> key =
      HkdfSha256(seedBytes.view(), "", kKeptKeyInfo, crypto_auth_hmacsha256_KEYBYTES);
  if (!key) return;
  if (Result<std::string> text =
          ReadRegularFile(path, kKeptMagic.size() + kMaxKeptEntries * kDigestSize + kTagSize);
      text) {
    verifiedSignatures().keep(keptEntries(*key, *text));
  }
  KeptFile& file = keptFile();
  std::lock_guard<std::mutex> lock(file.mutex);
  file.path = path;
  file.key = std::move(*key);
}

void SaveVerifiedSignatures() {
  KeptFile& file = keptFile();
  std::lock_guard<std::mutex> lock(file.mutex);
  if (file.path.empty() || !file.key) return;
  const std::vector<Digest> entries = verifiedSignatures().takeIfAdded(kMaxKeptEntries);
  if (entries.empty()) return;
  std::string text(kKeptMagic);
  text.reserve(kKeptMagic.size() + entries.size() * kDigestSize + kTagSize);
  for (const Digest& entry : entries)
    text.append(reinterpret_cast<const char*>(entry.data()), entry.size());
  text += keptTag(*file.key, text);
  (void)ReplaceFile(file.path, text, 0600);
}

}  // namespace quillsafe::security
