/*
 * Checks the passphrase-sealed identity backup: SealIdentityBackup turns a LocalIdentityRecord
 * into JSON text, OpenIdentityBackup turns it back, and the two must agree on every written field.
 * The tests also require a new salt and nonce per seal. A wrong passphrase and a changed header
 * member or ciphertext must give one shared message. An empty passphrase is refused on export, and
 * a per-project backup note is kept beside the identity files.
 */
#include "security/identity_backup.h"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include "base/base64.h"
#include "domain/json.h"
#include "testing/temp_dir.h"

namespace quillsafe::security {
namespace {

using testing::HasSubstr;
using testing::Not;

// Used for both private keys, so one substring check shows that neither appears in the sealed
// text.
const std::string kPrivate = "UFJJVkFURS1LRVktTUFURVJJQUwtMDAwMDAwMDAwMDA=";

// The cheapest cost libsodium allows: these tests are about the format, not the work factor.
const BackupKdfCost kCheap{crypto_pwhash_OPSLIMIT_MIN, crypto_pwhash_MEMLIMIT_MIN};

domain::LocalIdentityRecord makeIdentity() {
  domain::LocalIdentityRecord id;
  id.schema = std::string(domain::kLocalIdentitySchema);
  id.projectId = "proj_1";
  id.deviceId = "dev_0123456789abcdef";
  id.createdAt = "2026-03-01T09:30:05Z";
  id.signingPublicKeyB64 = "c2lnbmluZy1wdWJsaWMta2V5";
  id.signingPrivateKeyB64 = kPrivate;
  id.encryptionPublicKeyB64 = "ZW5jcnlwdGlvbi1wdWJsaWM=";
  id.encryptionPrivateKeyB64 = kPrivate;
  id.trustedPolicyVersion = 2;
  return id;
}

// withMember replaces one member of the backup text.
std::string withMember(const std::string& text, std::string_view name, domain::JSON value) {
  Result<domain::JSON> tree = domain::ParseJSON(text);
  EXPECT_TRUE(tree.Ok());
  // Only top-level members are compared; a name that is absent leaves the content unchanged.
  for (domain::JSON::Member& member : tree->Members()) {
    if (member.first == name) member.second = std::move(value);
  }
  // The tree is written out again, so only the named member's value differs in content from the
  // sealed backup.
  return domain::WriteIndented(*tree);
}

TEST(IdentityBackup, RoundTripsWithoutShowingKeys) {
  Result<std::string> text = SealIdentityBackup(makeIdentity(), "correct horse", kCheap);
  ASSERT_TRUE(text.Ok()) << text.Err().Message();
  EXPECT_THAT(*text, HasSubstr("\"schema\": \"quillsafe.identity-backup.v1\""));
  EXPECT_THAT(*text, Not(HasSubstr(kPrivate)));
  Result<domain::LocalIdentityRecord> opened = OpenIdentityBackup(*text, "correct horse");
  ASSERT_TRUE(opened.Ok()) << opened.Err().Message();
  // Comparing WriteRecord output checks every written field in one assertion.
  EXPECT_EQ(domain::WriteRecord(*opened), domain::WriteRecord(makeIdentity()));
  // A fresh salt and nonce each time.
  Result<std::string> second = SealIdentityBackup(makeIdentity(), "correct horse", kCheap);
  ASSERT_TRUE(second.Ok());
  EXPECT_NE(*text, *second);
}

// Only a wrong schema or text that is not JSON gets its own message. The other cases all read like
// a wrong passphrase, so the error does not tell which member was changed.
TEST(IdentityBackup, WrongPassphraseAndEveryChangeFailAlike) {
  Result<std::string> text = SealIdentityBackup(makeIdentity(), "correct horse", kCheap);
  ASSERT_TRUE(text.Ok());
  const std::string wrong = "wrong passphrase, or the identity backup was changed";
  // A well-formed salt unlike the random one, so the failure comes from its value and not its
  // encoding.
  Result<std::string> otherSalt = DecodeBase64("AAAAAAAAAAAAAAAAAAAAAA==");
  ASSERT_TRUE(otherSalt.Ok());
  struct Case {
    std::string name;
    std::string text;
    std::string passphrase;
    std::string error;
  };
  // The huge-memory case expects the same message, so an inflated memLimit taken from the file
  // yields the ordinary failure rather than an error of its own.
  const Case cases[] = {
      {"wrong passphrase", *text, "correct horsf", wrong},
      {"empty passphrase", *text, "", wrong},
      {"project", withMember(*text, "projectId", domain::JSON::String("proj_2")), "correct horse",
       wrong},
      {"device", withMember(*text, "deviceId", domain::JSON::String("dev_x")), "correct horse",
       wrong},
      {"salt", withMember(*text, "salt", domain::JSON::String(EncodeBase64(*otherSalt))),
       "correct horse", wrong},
      {"ops", withMember(*text, "opsLimit", domain::JSON::Uint(crypto_pwhash_OPSLIMIT_MIN + 1)),
       "correct horse", wrong},
      {"huge memory",
       withMember(*text, "memLimit", domain::JSON::Uint(crypto_pwhash_MEMLIMIT_SENSITIVE * 4)),
       "correct horse", wrong},
      {"ciphertext", withMember(*text, "ciphertext", domain::JSON::String("AAAA")), "correct horse",
       wrong},
      {"missing nonce", withMember(*text, "nonce", domain::JSON()), "correct horse", wrong},
      {"kdf", withMember(*text, "kdf", domain::JSON::String("scrypt")), "correct horse", wrong},
      {"schema", withMember(*text, "schema", domain::JSON::String("quillsafe.value.v1")),
       "correct horse", "not a Quillsafe identity backup"},
      {"not json", "garbage", "correct horse", "not a Quillsafe identity backup"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<domain::LocalIdentityRecord> got = OpenIdentityBackup(c.text, c.passphrase);
    ASSERT_FALSE(got.Ok());
    EXPECT_EQ(got.Err().Message(), c.error);
  }
}

// Opening with an empty passphrase only fails like a wrong one; sealing checks it first and has
// its own message.
TEST(IdentityBackup, EmptyPassphraseIsRefusedOnExport) {
  Result<std::string> text = SealIdentityBackup(makeIdentity(), "", kCheap);
  ASSERT_FALSE(text.Ok());
  EXPECT_EQ(text.Err().Message(), "the backup passphrase must not be empty");
}

// The other tests pass kCheap explicitly, so this is where the default cost is checked.
TEST(IdentityBackup, TheDefaultCostIsLibsodiumsModerate) {
  EXPECT_EQ(DefaultBackupKdfCost().opsLimit, crypto_pwhash_OPSLIMIT_MODERATE);
  EXPECT_EQ(DefaultBackupKdfCost().memLimit, crypto_pwhash_MEMLIMIT_MODERATE);
}

// "a/b:c" and "a/b:d" map to distinct names, so a note recorded for one does not read as a note
// for the other.
TEST(IdentityBackup, TheBackupNoteLivesBesideTheIdentities) {
  testutil::TempDir dir;
  const IdentityStore store(dir.Join("ids"), false);
  Result<bool> before = IdentityBackupRecorded(store, "a/b:c");
  ASSERT_TRUE(before.Ok());
  EXPECT_FALSE(*before);
  ASSERT_FALSE(RecordIdentityBackup(store, "a/b:c"));
  Result<bool> after = IdentityBackupRecorded(store, "a/b:c");
  ASSERT_TRUE(after.Ok());
  EXPECT_TRUE(*after);
  Result<bool> other = IdentityBackupRecorded(store, "a/b:d");
  ASSERT_TRUE(other.Ok());
  EXPECT_FALSE(*other);
  // Without a file root, recording returns no error but keeps nothing, so the note still reads as
  // absent.
  const IdentityStore keychainOnly("", false);
  EXPECT_FALSE(RecordIdentityBackup(keychainOnly, "p"));
  EXPECT_FALSE(*IdentityBackupRecorded(keychainOnly, "p"));
}

}  // namespace
}  // namespace quillsafe::security
