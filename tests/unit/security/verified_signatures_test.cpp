#include "security/verified_signatures.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "security/identities.h"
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
  }
  ~VerifiedSignaturesTest() override { ForgetVerifiedSignatures(); }

  // Signs message with owner_ and verifies it, as a read of a record would.
  bool signAndVerify(const std::string& message) {
    Result<std::string> sig = SignBytes(message, owner_.identity);
    return sig.Ok() && VerifyBytes(message, owner_.device.signingKey.publicKey, *sig);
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
  Result<std::string> sig = SignBytes("signed", owner_.identity);
  ASSERT_TRUE(sig.Ok());
  EXPECT_FALSE(VerifyBytes("changed", owner_.device.signingKey.publicKey, *sig));
  EXPECT_FALSE(VerifyBytes("signed", other_.device.signingKey.publicKey, *sig));
  SaveVerifiedSignatures();
  EXPECT_FALSE(std::filesystem::exists(path_));
  // And a failure stays one after a success of the same signature was kept.
  ASSERT_TRUE(VerifyBytes("signed", owner_.device.signingKey.publicKey, *sig));
  SaveVerifiedSignatures();
  ForgetVerifiedSignatures();
  KeepVerifiedSignatures(path_, owner_.identity);
  EXPECT_FALSE(VerifyBytes("changed", owner_.device.signingKey.publicKey, *sig));
  EXPECT_TRUE(VerifyBytes("signed", owner_.device.signingKey.publicKey, *sig));
}

}  // namespace
}  // namespace quillsafe::security
