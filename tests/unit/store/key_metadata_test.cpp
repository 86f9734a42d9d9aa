// Key metadata on projects made by Setup: annotation rules and limits, records created by an
// annotation, removal messages, notes bound to their key, signers that lost write access,
// committed files checked against their path, and the layout order.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.h"
#include "domain/json.h"
#include "domain/records.h"
#include "layout/files.h"
#include "security/identities.h"
#include "security/signing.h"
#include "store/repository.h"
#include "unit/store/values_fixture.h"

namespace quillsafe::store {
namespace {

namespace fs = std::filesystem;
using domain::EnvironmentKeyMetadataRecord;
using domain::KeyAnnotationValue;
using testfixture::ValuesTest;
using Keys = std::vector<std::string>;

// Builds a string annotation whose number and bool members are unset.
KeyAnnotationValue text(std::string value) {
  return KeyAnnotationValue{"string", std::move(value), std::nullopt, std::nullopt};
}
// Builds a number annotation whose string and bool members are unset.
KeyAnnotationValue number(double value) {
  return KeyAnnotationValue{"number", std::nullopt, value, std::nullopt};
}

// Runs on the project set up by ValuesTest and reaches it through repo(); failure() turns a result
// into its error message, empty when it succeeded.
class KeyMetadataTest : public ValuesTest {
 public:
  // Reads the stored JSON directly, without signature or name checks, so tests see exactly what a
  // write left on disk.
  EnvironmentKeyMetadataRecord record(const std::string& key) {
    EnvironmentKeyMetadataRecord out;
    Error err = layout::readJSON(repo().keyMetadataPath("local", key), out);
    EXPECT_FALSE(err) << err.Message();
    return out;
  }
  // Writes without signing, in private file mode, so the repository's checks meet hand-edited or
  // unsigned records.
  void writeRaw(const EnvironmentKeyMetadataRecord& meta, const std::string& key) {
    Error err = layout::writeRecordAtomic(repo().keyMetadataPath("local", key), meta,
                                          layout::kPrivateFileMode);
    ASSERT_FALSE(err) << err.Message();
  }
  // Fetches the recorded history for local and keeps the events with the given action.
  std::vector<domain::Event> events(std::string_view action) {
    Result<std::vector<domain::Event>> history = repo().History("local", "", action, 0);
    EXPECT_TRUE(history.Ok()) << history.Err().Message();
    return history ? *history : std::vector<domain::Event>{};
  }
};

TEST_F(KeyMetadataTest, AnnotationNamesAndValuesFollowTheirLimits) {
  // A is given a value first, so every case annotates a key that already has a record.
  ASSERT_FALSE(repo().SetVariable("local", "A", "1", ""));
  struct Case {
    std::string name;
    KeyAnnotationValue value;
    std::string error;  // empty: accepted
  };
  // 2048 bytes is accepted and 2049 refused, so the limit includes its boundary.
  const std::string max(2048, 'x');
  // All cases write to key A, and accepted ones stay stored. The type is trimmed but keeps its
  // case: "Bool" is refused, while " bool " is accepted and later read back as "bool".
  const std::vector<Case> cases = {
      {"s", text(max), ""},
      {"s", text(max + "x"),
       "invalid annotation \"s\": string annotation value must be 2048 "
       "bytes or fewer"},
      {"n", number(std::numeric_limits<double>::infinity()),
       "invalid annotation \"n\": number annotation value must be finite"},
      {"n", number(std::nan("")),
       "invalid annotation \"n\": number annotation value must be finite"},
      {"n", number(-1.5), ""},
      {"b", KeyAnnotationValue{"Bool", std::nullopt, std::nullopt, true},
       "invalid annotation \"b\": annotation type must be string, number, or bool"},
      {"b", KeyAnnotationValue{" bool ", std::nullopt, std::nullopt, false}, ""},
      {"b", KeyAnnotationValue{"bool", std::nullopt, std::nullopt, std::nullopt},
       "invalid annotation \"b\": bool annotation value is required"},
      {"s", KeyAnnotationValue{"string", std::nullopt, 1.0, std::nullopt},
       "invalid annotation \"s\": string annotation value is required"},
      {std::string(80, 'a'), text("ok"), ""},
      // The length is checked before the pattern.
      {std::string(81, '#'), text("x"), "annotation name must be 80 characters or fewer"},
      {"9lives", text("x"),
       "annotation name must start with a letter and use lowercase letters, numbers, dots, "
       "hyphens, or underscores"},
      {"  ", text("x"), "annotation name is required"},
  };
  // Names are cut to 10 characters in the trace label, because some names are 80 and 81 characters
  // long.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name.substr(0, 10) + " " + c.value.type);
    Result<KeyAnnotation> set = repo().SetKeyAnnotation("local", "A", c.name, c.value);
    EXPECT_EQ(failure(set), c.error);
  }

  // Names are stored in normal form and values keep only the member of their type.
  Result<KeyAnnotation> owner = repo().SetKeyAnnotation(
      "local", "A", " Owner ", KeyAnnotationValue{"string", "team", 3.0, true});
  ASSERT_TRUE(owner.Ok()) << owner.Err().Message();
  EXPECT_EQ(owner->name, "owner");
  const EnvironmentKeyMetadataRecord stored = record("A");
  ASSERT_TRUE(stored.annotations.contains("owner"));
  EXPECT_FALSE(stored.annotations.at("owner").numberValue.has_value());
  EXPECT_FALSE(stored.annotations.at("owner").boolValue.has_value());
  // The " bool " case accepted in the loop was stored with its type trimmed.
  EXPECT_EQ(stored.annotations.at("b").type, "bool");

  // A record edited by hand to hold the name as typed is refused by every read.
  EnvironmentKeyMetadataRecord edited = stored;
  // The key is renamed to its typed form and the record is not signed again. The read names the
  // stored form in its refusal.
  edited.annotations["Owner"] = edited.annotations.at("owner");
  edited.annotations.erase("owner");
  writeRaw(edited, "A");
  EXPECT_EQ(failure(repo().ReadKeyAnnotations("local", "A")),
            "annotation name \"Owner\" must be stored as \"owner\"");
  // Listing variables reads the same metadata, so it fails with the same message.
  EXPECT_EQ(failure(repo().ReadVariables("local")),
            "annotation name \"Owner\" must be stored as \"owner\"");
}

TEST_F(KeyMetadataTest, AnAnnotationOnAKeyWithoutRecordStartsOneInTheLayout) {
  ASSERT_FALSE(repo().SetVariable("local", "A", "1", ""));
  // A key with neither a value nor a record has an empty set of annotations rather than an error.
  Result<KeyAnnotationsResult> none = repo().ReadKeyAnnotations("local", "LATER");
  ASSERT_TRUE(none.Ok()) << none.Err().Message();
  EXPECT_TRUE(none->annotations.empty());

  // Annotating a key with no record creates a new record, and the name may contain a dot.
  Result<KeyAnnotation> set = repo().SetKeyAnnotation("local", "LATER", "rotate.days", number(90));
  ASSERT_TRUE(set.Ok()) << set.Err().Message();
  const EnvironmentKeyMetadataRecord made = record("LATER");
  EXPECT_EQ(made.status, "active");
  // Position 2000 places LATER after A in the layout, as the order checks at the end confirm.
  EXPECT_EQ(made.position, 2000);
  // No value file is made, so the variable list still counts only A.
  EXPECT_FALSE(fs::exists(repo().valuePath("local", "LATER")));
  EXPECT_EQ(repo().ReadVariables("local")->size(), 1u);

  // A single event records the key, the annotation name and the value type.
  const std::vector<domain::Event> recorded = events("variable.annotation.set");
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].key, "LATER");
  EXPECT_EQ(recorded[0].details.at("name").Text(), "rotate.days");
  EXPECT_EQ(recorded[0].details.at("type").Text(), "number");

  ASSERT_TRUE(repo().SetKeyAnnotation("local", "LATER", "owner", text("ops")).Ok());
  Result<KeyAnnotationsResult> read = repo().ReadKeyAnnotations("local", "LATER");
  ASSERT_TRUE(read.Ok()) << read.Err().Message();
  // The annotations come out sorted by name, owner before rotate.days, although they were set in
  // the other order. Whitespace is removed before comparing, and 90 is written without a fraction.
  Result<domain::JSON> json = ToJSON(*read);
  ASSERT_TRUE(json.Ok());
  std::string written = domain::WriteIndented(*json);
  std::erase(written, '\n');
  std::erase(written, ' ');
  EXPECT_EQ(written, R"({"environment":"local","key":"LATER","annotations":[)"
                     R"({"name":"owner","value":{"type":"string","string":"ops"}},)"
                     R"({"name":"rotate.days","value":{"type":"number","number":90}}]})");
  // LATER joins the layout order and the key list even though it has no value.
  EXPECT_EQ(*repo().keyMetadataOrder("local"), (Keys{"A", "LATER"}));
  EXPECT_EQ(*repo().ReadKeyMetadataKeys("local"), (Keys{"A", "LATER"}));
}

TEST_F(KeyMetadataTest, RemovingNeedsTheRecordAndTheAnnotation) {
  ASSERT_FALSE(repo().SetVariable("local", "A", "1", ""));
  // A missing record and a missing annotation get different messages, and neither failure records
  // an event.
  EXPECT_EQ(failure(repo().RemoveKeyAnnotation("local", "NOPE", "owner")),
            "key metadata for NOPE was not found in local");
  EXPECT_EQ(failure(repo().RemoveKeyAnnotation("local", "A", "owner")),
            "annotation \"owner\" was not found on A in local");
  EXPECT_TRUE(events("variable.annotation.removed").empty());

  ASSERT_TRUE(repo().SetKeyAnnotation("local", "A", "owner", text("ops")).Ok());
  // The name is matched after normalizing, so "OWNER" removes owner, and the removed value is
  // returned.
  Result<KeyAnnotation> removed = repo().RemoveKeyAnnotation("local", "A", "OWNER");
  ASSERT_TRUE(removed.Ok()) << removed.Err().Message();
  EXPECT_EQ(removed->name, "owner");
  EXPECT_EQ(removed->value.stringValue, "ops");
  EXPECT_TRUE(record("A").annotations.empty());
  const std::vector<domain::Event> recorded = events("variable.annotation.removed");
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].details.at("type").Text(), "string");
}

// Status is changed by hand without signing again. Both annotation writes then refuse, and the
// snapshot shows neither one signed the record again or changed any file in the metadata
// directory.
TEST_F(KeyMetadataTest, AnEditedRecordIsNotSignedAgainByAnAnnotationChange) {
  ASSERT_FALSE(repo().SetVariable("local", "A", "1", ""));
  ASSERT_TRUE(repo().SetKeyAnnotation("local", "A", "owner", text("ops")).Ok());
  EnvironmentKeyMetadataRecord edited = record("A");
  edited.status = "commented";
  writeRaw(edited, "A");
  const auto before = testfixture::Files(repo().keyMetadataDir("local"));
  const std::string refused = "key metadata A has an invalid device signature";
  EXPECT_EQ(failure(repo().SetKeyAnnotation("local", "A", "team", text("x"))), refused);
  EXPECT_EQ(failure(repo().RemoveKeyAnnotation("local", "A", "owner")), refused);
  EXPECT_EQ(testfixture::Files(repo().keyMetadataDir("local")), before);
}

TEST_F(KeyMetadataTest, APlantedUnsignedRecordForANewKeyIsNeverSignedByAWrite) {
  ASSERT_FALSE(repo().SetVariable("local", "A", "1", ""));
  EnvironmentKeyMetadataRecord planted = record("A");
  // The record is copied from A, moved to key NEW and given its own position, creator and
  // annotation.
  planted.key = "NEW";
  planted.position = -7;
  planted.createdByDeviceId = "dev_attacker";
  planted.annotations["owner"] = text("attacker");
  // The signer and signature are cleared, so the record under NEW carries no signature at all.
  planted.deviceId.clear();
  planted.clientSig.clear();
  writeRaw(planted, "NEW");
  // The whole checkout is captured, since any of the three writes below could touch values,
  // metadata or history.
  const auto before = testfixture::Files(repo().Root);
  const std::string refused = "key metadata NEW is missing a valid signature";
  // All three ways of creating NEW's record refuse rather than sign over the unsigned one.
  EXPECT_EQ(repo().SetVariable("local", "NEW", "fresh", "").Message(), refused);
  EXPECT_EQ(repo().AddLayoutKey("local", "NEW").Message(), refused);
  EXPECT_EQ(repo().GenerateLayout("local", {"NEW", "A"}).Message(), refused);
  EXPECT_EQ(testfixture::Files(repo().Root), before);
}

TEST_F(KeyMetadataTest, ANoteMovedToAnotherKeyDoesNotDecrypt) {
  ASSERT_FALSE(repo().SetVariable("local", "A", "1", ""));
  ASSERT_FALSE(repo().SetVariable("local", "B", "2", ""));
  ASSERT_FALSE(repo().SetVariableNote("local", "A", "rotate with the vendor"));
  Result<LoadedEnvironmentKey> key = repo().loadEnvironmentKey("local");
  ASSERT_TRUE(key.Ok()) << key.Err().Message();
  // The environment key opens the note stored in A's record.
  EXPECT_EQ(*repo().decryptKeyMetadataNote(key->key, record("A")), "rotate with the vendor");

  // Re-signed by a writer, so only the note's binding to its key can tell.
  EnvironmentKeyMetadataRecord moved = record("B");
  // B's record takes A's encrypted note, and writeKeyMetadata signs the result, so the record's
  // signature is valid.
  moved.encryptedNote = record("A").encryptedNote;
  ASSERT_FALSE(repo().writeKeyMetadata(moved));
  // The note stays tied to key A, so it does not decrypt under B, and the whole variable list then
  // fails.
  EXPECT_FALSE(repo().decryptKeyMetadataNote(key->key, record("B")).Ok());
  EXPECT_FALSE(repo().ReadVariables("local").Ok());
}

TEST_F(KeyMetadataTest, ARecordOfASignerWithoutWriteAccessIsRefused) {
  ASSERT_FALSE(repo().SetVariable("local", "A", "1", ""));
  // A second device for the same project is added as a writer of local, and its device record is
  // written so its signature can be checked.
  Result<security::NewIdentity> other =
      security::NewDeviceIdentity(repo().Manifest.id, "writer", "linux-amd64");
  ASSERT_TRUE(other.Ok());
  ASSERT_FALSE(repo().writeDevice(other->device));
  Result<domain::Policy> policy = repo().readPolicy();
  ASSERT_TRUE(policy.Ok());
  (*policy->environments)["local"].writers = std::vector<std::string>{other->identity.deviceId};
  ASSERT_FALSE(repo().signAndWritePolicy(*policy));

  // Signer fields are set to the other device and the record is signed as it. The read right after
  // shows this is accepted while that device can write.
  EnvironmentKeyMetadataRecord signedByOther = record("A");
  signedByOther.deviceId = signedByOther.updatedByDeviceId = other->identity.deviceId;
  signedByOther.clientSig.clear();
  Result<std::string> sig = security::SignCanonical(signedByOther, other->identity);
  ASSERT_TRUE(sig.Ok()) << sig.Err().Message();
  signedByOther.clientSig = *sig;
  writeRaw(signedByOther, "A");
  ASSERT_TRUE(repo().ReadKeyMetadataKeys("local").Ok());

  (*policy->environments)["local"].writers = std::vector<std::string>{};
  // With the writers list emptied, the same record now fails in every reader below and in the file
  // check.
  ASSERT_FALSE(repo().signAndWritePolicy(*policy));
  const std::string refused = "key metadata A was signed by a device without write access";
  EXPECT_EQ(failure(repo().ReadKeyMetadataKeys("local")), refused);
  EXPECT_EQ(failure(repo().keyMetadataOrder("local")), refused);
  EXPECT_EQ(failure(repo().ReadKeyAnnotations("local", "A")), refused);
  EXPECT_EQ(repo().VerifyKeyMetadataFile(repo().keyMetadataPath("local", "A")).Message(), refused);
}

TEST_F(KeyMetadataTest, ACommittedFileMustSitAtItsOwnPath) {
  ASSERT_FALSE(repo().SetVariable("local", "A", "1", ""));
  const std::string path = repo().keyMetadataPath("local", "A");
  const std::string relative = fs::relative(path, repo().Root).string();
  // The same file is accepted as a full path, a path relative to the root and a path starting with
  // "./".
  EXPECT_FALSE(repo().VerifyKeyMetadataFile(path));
  EXPECT_FALSE(repo().VerifyKeyMetadataFile(relative));
  EXPECT_FALSE(repo().VerifyKeyMetadataFile("./" + relative));

  // Each copy still says key A in local. One sits under another key name and one under another
  // environment, and both are refused.
  for (const std::string& copy :
       {repo().keyMetadataPath("local", "COPY"), repo().keyMetadataPath("production", "A")}) {
    SCOPED_TRACE(copy);
    // Production has no metadata directory yet, so it must be created before copying.
    fs::create_directories(fs::path(copy).parent_path());
    fs::copy_file(path, copy);
    EXPECT_EQ(repo().VerifyKeyMetadataFile(copy).Message(),
              "key metadata A is not bound to its Quillsafe storage path");
  }
}

TEST_F(KeyMetadataTest, TheLayoutOrderIsByPositionThenKey) {
  // Keys are set in a shuffled order, so name order cannot come from insertion order.
  for (const char* key : {"D", "B", "A", "C", "E"})
    ASSERT_FALSE(repo().SetVariable("local", key, "v", ""));
  for (const auto& [key, position] :
       std::map<std::string, std::int64_t>{{"A", 5}, {"B", 5}, {"C", 1}, {"D", 0}, {"E", 9}}) {
    // The callback only sets the position and returns an empty Error so the update goes ahead.
    ASSERT_FALSE(repo().updateKeyMetadata("local", key, [p = position](auto& meta) {
      meta.position = p;
      return Error{};
    }));
  }
  Result<std::vector<std::string>> order = repo().keyMetadataOrder("local");
  ASSERT_TRUE(order.Ok()) << order.Err().Message();
  // Positions give C(1), then A and B (both 5, ties broken by key), then E(9). D at position 0 is
  // left out of the layout order.
  EXPECT_EQ(*order, (Keys{"C", "A", "B", "E"}));
  // The key list is sorted by name and includes D, whatever its position.
  EXPECT_EQ(*repo().ReadKeyMetadataKeys("local"), (Keys{"A", "B", "C", "D", "E"}));
  // An environment missing from the manifest is refused by name.
  EXPECT_EQ(failure(repo().ReadKeyMetadataKeys("nowhere")),
            "environment \"nowhere\" was not found");
}

}  // namespace
}  // namespace quillsafe::store
