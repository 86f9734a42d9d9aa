// One environment's whole life in the store: a project made by Setup takes a push of 1,000
// variables, reads them back verified and decrypted, pulls them into a file that then diffs
// clean, keeps every value through a rename and a key rotation, and refuses tampered records
// with their own messages.
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.h"
#include "base/files.h"
#include "domain/records.h"
#include "layout/files.h"
#include "store/repository.h"
#include "unit/store/fixture.h"
#include "unit/store/values_fixture.h"

namespace quillsafe::store {
namespace {

namespace fs = std::filesystem;
using testfixture::ValuesTest;

// Values a dotenv file must quote, escape or keep as they are.
std::string awkward(int i) {
  // i % 8 picks one of eight shapes, so each shape occurs 125 times among 1,000 keys. For example,
  // i = 13 gives case 5, the empty value, which the size check in expectValues requires to survive
  // as a key.
  switch (i % 8) {
    case 0:
      return "plain-" + std::to_string(i);
    case 1:
      return "two words # not a comment " + std::to_string(i);
    case 2:
      return "line one\nline two " + std::to_string(i);
    case 3:
      return "quote \" and 'single' " + std::to_string(i);
    case 4:
      return "unicode caf\xC3\xA9 \xE2\x9C\x93 " + std::to_string(i);
    case 5:
      return "";
    case 6:
      return "=starts with equals $HOME " + std::to_string(i);
    default:
      return "tab\tand backslash \\ " + std::to_string(i);
  }
}

class WholeStoreTest : public ValuesTest {
 public:
  // Requires the stored keys to match the wanted map exactly, with the size checked first. If the
  // counts match but a key is missing, at() throws. An ASSERT failure returns only from this
  // helper, so the test itself keeps running.
  void expectValues(const std::string& env, const std::map<std::string, std::string>& want) {
    Result<std::map<std::string, domain::Variable>> read = repo().ReadVariables(env);
    ASSERT_TRUE(read.Ok()) << read.Err().Message();
    ASSERT_EQ(read->size(), want.size());
    for (const auto& [key, value] : want) {
      ASSERT_EQ(read->at(key).value, value) << key;
    }
  }
};

TEST_F(WholeStoreTest, AThousandVariablesSurvivePullDiffRenameAndRotation) {
  std::map<std::string, std::string> values;
  // The numbers 10000 to 10999 all have five digits, so the map's string order matches numeric
  // order. VAR_10001 (case 1) and VAR_10002 (case 2) are used again in the tampering below.
  for (int i = 0; i < 1000; ++i)
    values["VAR_" + std::to_string(10000 + i)] = awkward(i);

  Result<PushResult> pushed = repo().PutVariables("local", values, {"first import", false});
  ASSERT_TRUE(pushed.Ok()) << pushed.Err().Message();
  // Every key is new to "local", so all 1,000 must be reported as created.
  EXPECT_EQ(pushed->created.size(), 1000u);
  expectValues("local", values);

  PullOutcome pulled;
  // Pull returns an error value that is falsy on success. With no options it writes .env and
  // reports 1,000 variables written.
  ASSERT_FALSE(repo().Pull("local", {}, pulled));
  EXPECT_EQ(pulled.result.file, ".env");
  EXPECT_EQ(pulled.result.written, 1000);
  // Diffing the freshly written file against the store must find all 1,000 unchanged, which shows
  // that writing and reading the file agree for all eight awkward shapes.
  Result<domain::EnvDiff> diff = repo().Diff("local", ".env", {}, false);
  ASSERT_TRUE(diff.Ok()) << diff.Err().Message();
  EXPECT_EQ(diff->summary.added, 0);
  EXPECT_EQ(diff->summary.changed, 0);
  EXPECT_EQ(diff->summary.removed, 0);
  EXPECT_EQ(diff->summary.unchanged, 1000);

  // After a rename the old directory must be gone, every value must be readable under "dev", and a
  // read of "local" must fail with a not-found message.
  ASSERT_FALSE(repo().RenameEnvironment("local", "dev", "clearer name"));
  EXPECT_FALSE(fs::exists(repo().environmentDir("local")));
  expectValues("dev", values);
  Result<std::map<std::string, domain::Variable>> gone = repo().ReadVariables("local");
  ASSERT_FALSE(gone.Ok());
  EXPECT_EQ(gone.Err().Message(), "environment \"local\" was not found");

  // Rotation moves the environment key on by exactly one version, while every value stays
  // readable. VAR_10000's value record still reports version 1 afterwards.
  Result<EnvironmentKeyRotationResult> rotated = repo().RotateEnvironmentKey("dev", "yearly");
  ASSERT_TRUE(rotated.Ok()) << rotated.Err().Message();
  EXPECT_EQ(rotated->nextVersion, rotated->previousVersion + 1);
  expectValues("dev", values);
  Result<std::optional<domain::ValueRecord>> record =
      repo().readEnvironmentValueRecord("dev", "VAR_10000");
  ASSERT_TRUE(record.Ok() && record->has_value());
  EXPECT_EQ((*record)->version, 1);

  // Each tampering is refused by a verified read with its own message; the file is put back
  // before the next one.
  struct Tamper {
    std::string name;
    std::string path;
    std::function<void(const std::string& path)> edit;
    std::string message;
  };
  // Each case tampers with a file belonging to VAR_10001: either its value record or its key
  // metadata.
  const std::string value = repo().valuePath("dev", "VAR_10001");
  const std::string meta = repo().keyMetadataPath("dev", "VAR_10001");
  // Builds an edit that reads the value record, changes one field and writes it back, so every
  // case touches only the field it is named for.
  auto editValue = [&](const std::function<void(domain::ValueRecord&)>& change) {
    return [this, change](const std::string& path) {
      domain::ValueRecord r = readRecord(path);
      change(r);
      writeRecord(path, r);
    };
  };
  // The same read-change-write for the key metadata JSON. An ASSERT inside the lambda stops only
  // that lambda, not the loop.
  auto editMeta = [&](const std::function<void(domain::EnvironmentKeyMetadataRecord&)>& change) {
    return [change](const std::string& path) {
      domain::EnvironmentKeyMetadataRecord r;
      ASSERT_FALSE(layout::readJSON(path, r));
      change(r);
      ASSERT_FALSE(layout::writeRecordAtomic(path, r, layout::kPrivateFileMode));
    };
  };
  // The borrowed nonce is real and well formed, so the refusal comes from the device-signature
  // check, as the first expected message shows, rather than from a malformed field.
  const std::string otherNonce = readRecord(repo().valuePath("dev", "VAR_10002")).secret.nonce;
  // The "other key inside" case has an empty message, so for that case only the refusal itself is
  // checked.
  const std::vector<Tamper> cases = {
      {"nonce of another value", value,
       editValue([&](domain::ValueRecord& r) { r.secret.nonce = otherNonce; }),
       "value VAR_10001 has an invalid device signature"},
      {"another project", value, editValue([](domain::ValueRecord& r) { r.projectId = "other"; }),
       repo().valuePath("dev", "VAR_10001") + " belongs to a different Quillsafe project"},
      {"other key inside", value, editValue([](domain::ValueRecord& r) { r.key = "VAR_10002"; }),
       ""},
      {"metadata status", meta,
       editMeta([](domain::EnvironmentKeyMetadataRecord& r) { r.status = "paused"; }),
       "invalid key metadata status \"paused\""},
      {"metadata re-dated", meta, editMeta([](domain::EnvironmentKeyMetadataRecord& r) {
         r.updatedAt = "2020-01-01T00:00:00Z";
       }),
       "key metadata VAR_10001 has an invalid device signature"},
  };
  for (const Tamper& c : cases) {
    SCOPED_TRACE(c.name);
    // The raw bytes are kept before each edit and written back afterwards. Without this, the next
    // case would also be refused for the previous tampering and its message would not match.
    Result<std::string> read0 = ReadFile(c.path);
    ASSERT_TRUE(read0.Ok());
    const std::string saved = *read0;
    c.edit(c.path);
    Result<std::map<std::string, domain::Variable>> read = repo().ReadVariables("dev");
    ASSERT_FALSE(read.Ok());
    if (!c.message.empty()) {
      EXPECT_EQ(read.Err().Message(), c.message);
    }
    ASSERT_FALSE(layout::writeFileAtomic(c.path, saved, layout::kPrivateFileMode));
  }
  // A final full read shows that restoring the bytes left "dev" readable, with all 1,000 values
  // intact.
  expectValues("dev", values);
}

}  // namespace
}  // namespace quillsafe::store
