#include "security/verified_signatures.h"

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sodium.h>

#include "base/base64.h"
#include "security/hkdf.h"
#include "security/identities.h"
#include "security/primitives.h"
#include "security/signing.h"
#include "testing/files.h"
#include "testing/temp_dir.h"

namespace quillsafe::security {
namespace {

constexpr std::size_t kHeaderSize = 32;  // "quillsafe verified signatures 1\n"
constexpr std::size_t kEntrySize = 32;
constexpr std::size_t kTagSize = 32;

// The file's size for a number of entries.
std::uintmax_t sizeFor(std::size_t entries) {
  return kHeaderSize + entries * kEntrySize + kTagSize;
}

class VerifiedSignaturesTest : public ::testing::Test {
 protected:
  VerifiedSignaturesTest() : path_(dir_.Join("project.verified-signatures")) {
    ForgetVerifiedSignatures();
    Result<NewIdentity> a = NewDeviceIdentity("project", "a", "linux");
    Result<NewIdentity> b = NewDeviceIdentity("project", "b", "linux");
    EXPECT_TRUE(a.Ok() && b.Ok());
    if (a.Ok()) owner_ = *a;
    if (b.Ok()) other_ = *b;
    // Making the identities signed their records, and what a process signs it keeps.
    ForgetVerifiedSignatures();
  }
  ~VerifiedSignaturesTest() override { ForgetVerifiedSignatures(); }

  // owner_'s signature of message made outside this process, as that of a record written by
  // another command is: the memo learns of it only by verifying it.
  std::string signElsewhere(const std::string& message) {
    Result<std::string> seed = UB64(owner_.identity.signingPrivateKeyB64);
    EXPECT_TRUE(seed.Ok() && seed->size() == crypto_sign_SEEDBYTES);
    if (!seed || seed->size() != crypto_sign_SEEDBYTES) return {};
    unsigned char publicKey[crypto_sign_PUBLICKEYBYTES];
    unsigned char secretKey[crypto_sign_SECRETKEYBYTES];
    unsigned char signature[crypto_sign_BYTES];
    crypto_sign_seed_keypair(publicKey, secretKey,
                             reinterpret_cast<const unsigned char*>(seed->data()));
    crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                         message.size(), secretKey);
    sodium_memzero(secretKey, sizeof secretKey);
    return EncodeBase64(std::string(reinterpret_cast<const char*>(signature), sizeof signature));
  }

  // Verifies such a signature, as a read of a record would.
  bool signAndVerify(const std::string& message) {
    return VerifyBytes(message, owner_.device.signingKey.publicKey, signElsewhere(message));
  }

  // Signs prefix + i for each i in [from, to) with owner_'s identity, in this process.
  bool signHere(const std::string& prefix, std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
      if (!SignBytes(prefix + std::to_string(i), owner_.identity).Ok()) return false;
    }
    return true;
  }

  testutil::TempDir dir_;
  std::string path_;
  NewIdentity owner_;
  NewIdentity other_;
};

TEST_F(VerifiedSignaturesTest, VerifiedSignaturesAreWrittenAndReadBackUnderTheSameKey) {
  KeepVerifiedSignatures(path_, owner_.identity);
  SaveVerifiedSignatures();
  EXPECT_FALSE(std::filesystem::exists(path_));  // nothing verified: nothing written
  ASSERT_TRUE(signAndVerify("first"));
  ASSERT_TRUE(signAndVerify("second"));
  SaveVerifiedSignatures();
  ASSERT_EQ(std::filesystem::file_size(path_), sizeFor(2));
  EXPECT_EQ(std::filesystem::status(path_).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // A later command starts from both and adds a third.
  ForgetVerifiedSignatures();
  KeepVerifiedSignatures(path_, owner_.identity);
  ASSERT_TRUE(signAndVerify("third"));
  SaveVerifiedSignatures();
  EXPECT_EQ(std::filesystem::file_size(path_), sizeFor(3));
}

// A file written under another device's key, or changed by anyone, adds nothing.
TEST_F(VerifiedSignaturesTest, AFileWithoutThisDevicesTagIsIgnored) {
  struct Case {
    std::string name;
    bool otherDevice;
    std::size_t flip;  // byte to change; 0 for none
  };
  const Case cases[] = {
      {"written by another device", true, 0},
      {"an entry changed", false, kHeaderSize + 3},
      {"the tag changed", false, kHeaderSize + 2 * kEntrySize + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path_);
    ForgetVerifiedSignatures();
    KeepVerifiedSignatures(path_, c.otherDevice ? other_.identity : owner_.identity);
    ASSERT_TRUE(signAndVerify("one " + c.name));
    ASSERT_TRUE(signAndVerify("two " + c.name));
    SaveVerifiedSignatures();
    ASSERT_EQ(std::filesystem::file_size(path_), sizeFor(2));
    if (c.flip != 0) {
      std::string text = testutil::ReadAll(path_);
      text[c.flip] = static_cast<char>(text[c.flip] ^ 0x01);
      testutil::WriteText(path_, text);
    }
    ForgetVerifiedSignatures();
    KeepVerifiedSignatures(path_, owner_.identity);
    ASSERT_TRUE(signAndVerify("three " + c.name));
    SaveVerifiedSignatures();
    EXPECT_EQ(std::filesystem::file_size(path_), sizeFor(1));
  }
}

TEST_F(VerifiedSignaturesTest, FailedChecksAreNeverKept) {
  KeepVerifiedSignatures(path_, owner_.identity);
  const std::string sig = signElsewhere("signed");
  EXPECT_FALSE(VerifyBytes("changed", owner_.device.signingKey.publicKey, sig));
  EXPECT_FALSE(VerifyBytes("signed", other_.device.signingKey.publicKey, sig));
  SaveVerifiedSignatures();
  EXPECT_FALSE(std::filesystem::exists(path_));
  // And a failure stays one after a success of the same signature was kept.
  ASSERT_TRUE(VerifyBytes("signed", owner_.device.signingKey.publicKey, sig));
  SaveVerifiedSignatures();
  ForgetVerifiedSignatures();
  KeepVerifiedSignatures(path_, owner_.identity);
  EXPECT_FALSE(VerifyBytes("changed", owner_.device.signingKey.publicKey, sig));
  EXPECT_TRUE(VerifyBytes("signed", owner_.device.signingKey.publicKey, sig));
}

// A signature this device makes is kept as one that verified, under the entry a verification
// of it would make: a read of what a push just wrote checks no signature again. The few that
// a command makes for its event alone are not worth writing the file for.
TEST_F(VerifiedSignaturesTest, SignaturesMadeHereAreKeptAsVerified) {
  KeepVerifiedSignatures(path_, owner_.identity);
  Result<std::string> first = SignBytes("made here 0", owner_.identity);
  ASSERT_TRUE(first.Ok());
  SaveVerifiedSignatures();
  EXPECT_FALSE(std::filesystem::exists(path_));

  constexpr std::size_t kSigned = 16;
  ASSERT_TRUE(signHere("made here ", 1, kSigned));
  SaveVerifiedSignatures();
  ASSERT_EQ(std::filesystem::file_size(path_), sizeFor(kSigned));

  ForgetVerifiedSignatures();
  KeepVerifiedSignatures(path_, owner_.identity);
  std::filesystem::remove(path_);
  EXPECT_TRUE(VerifyBytes("made here 0", owner_.device.signingKey.publicKey, *first));
  EXPECT_FALSE(VerifyBytes("made elsewhere", owner_.device.signingKey.publicKey, *first));
  SaveVerifiedSignatures();
  EXPECT_FALSE(std::filesystem::exists(path_));  // the kept entry served; nothing was added
}

// Signing a message again makes the signature it made before (Ed25519 is deterministic): an
// entry the file already holds and this process adds once more is written once, beside a
// new one.
TEST_F(VerifiedSignaturesTest, AnEntryKeptAndMadeAgainIsWrittenOnce) {
  constexpr std::size_t kSigned = 16;
  KeepVerifiedSignatures(path_, owner_.identity);
  ASSERT_TRUE(signHere("again ", 0, kSigned));
  SaveVerifiedSignatures();
  ASSERT_EQ(std::filesystem::file_size(path_), sizeFor(kSigned));

  ForgetVerifiedSignatures();
  KeepVerifiedSignatures(path_, owner_.identity);
  ASSERT_TRUE(signHere("again ", 0, kSigned + 1));
  SaveVerifiedSignatures();
  EXPECT_EQ(std::filesystem::file_size(path_), sizeFor(kSigned + 1));
}

// The file is bounded; over the bound, the entries a command did not use are the ones dropped.
TEST_F(VerifiedSignaturesTest, AFullFileDropsWhatTheCommandDidNotUse) {
  constexpr std::size_t kLimit = std::size_t{1} << 14;
  KeepVerifiedSignatures(path_, owner_.identity);
  const std::string sig = signElsewhere("used");
  ASSERT_TRUE(VerifyBytes("used", owner_.device.signingKey.publicKey, sig));
  SaveVerifiedSignatures();
  const std::string used = testutil::ReadAll(path_).substr(kHeaderSize, kEntrySize);

  // A full file, tagged as this device tags it: the used entry among random ones.
  std::vector<std::string> entries{used};
  for (std::size_t i = 1; i < kLimit; ++i) {
    std::string entry(kEntrySize, '\0');
    randombytes_buf(entry.data(), entry.size());
    entries.push_back(entry);
  }
  std::sort(entries.begin(), entries.end());
  std::string text = "quillsafe verified signatures 1\n";
  for (const std::string& entry : entries)
    text += entry;
  Result<std::string> seed = UB64(owner_.identity.signingPrivateKeyB64);
  ASSERT_TRUE(seed.Ok());
  Result<SecretBytes> key = HkdfSha256(*seed, "", "quillsafe verified signatures key", 32);
  ASSERT_TRUE(key.Ok());
  std::string tag(kTagSize, '\0');
  crypto_auth_hmacsha256(reinterpret_cast<unsigned char*>(tag.data()),
                         reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                         key->data());
  testutil::WriteText(path_, text + tag);

  ForgetVerifiedSignatures();
  KeepVerifiedSignatures(path_, owner_.identity);
  EXPECT_TRUE(VerifyBytes("used", owner_.device.signingKey.publicKey, sig));  // a kept entry
  ASSERT_TRUE(signAndVerify("new"));
  SaveVerifiedSignatures();
  const std::string saved = testutil::ReadAll(path_);
  ASSERT_EQ(saved.size(), sizeFor(kLimit));
  std::vector<std::string> kept;
  for (std::size_t at = kHeaderSize; at + kTagSize < saved.size(); at += kEntrySize)
    kept.push_back(saved.substr(at, kEntrySize));
  EXPECT_TRUE(std::is_sorted(kept.begin(), kept.end()));
  EXPECT_TRUE(std::binary_search(kept.begin(), kept.end(), used));
  std::size_t dropped = 0;
  for (const std::string& entry : entries)
    dropped += std::binary_search(kept.begin(), kept.end(), entry) ? 0 : 1;
  EXPECT_EQ(dropped, 1u);  // one unused entry made room for the new one
}

}  // namespace
}  // namespace quillsafe::security
