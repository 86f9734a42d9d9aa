// Signatures this device verified are kept between commands, and a record changed after that
// is still refused with its own message.
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/child.h"
#include "testing/files.h"
#include "testing/project.h"

namespace quillsafe {
namespace {

namespace fs = std::filesystem;
using testutil::ChildResult;
using testutil::ReadAll;
using testutil::WriteText;

// Fixture whose SetUp also runs setup for one environment, local, so each test can push and pull
// at once.
class VerifiedSignatures : public testutil::ProjectTest {
 protected:
  VerifiedSignatures() : ProjectTest({.environments = "local"}) {}

  // keptFiles lists the entries directly inside the scratch key store whose paths end in
  // ".verified-signatures". It does not descend into subdirectories, so a file kept deeper down is
  // not counted.
  std::vector<std::string> keptFiles() const {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(dir_.Join("keystore"))) {
      if (entry.path().string().ends_with(".verified-signatures")) {
        out.push_back(entry.path().string());
      }
    }
    return out;
  }
};

TEST_F(VerifiedSignatures, ChangedRecordsAreRefusedAfterTheirSignaturesWereKept) {
  WriteText(Path(".env"), "A=alpha\nB=beta\n");
  ASSERT_EQ(Run({"env", "push", "--env", "local"}).status, 0);
  const std::vector<std::string> pull = {"env",    "pull",    "--env",      "local",
                                         "--file", "out.env", "--no-backup"};
  ASSERT_EQ(Run(pull).status, 0);
  // One push and one pull leave exactly one kept file. The size check runs before indexing, so an
  // empty list stops the test instead of reading past the end.
  ASSERT_EQ(keptFiles().size(), 1u);
  // The kept file must be readable and writable by its owner only, mode 0600, with no group or
  // other bits.
  EXPECT_EQ(fs::status(keptFiles()[0]).permissions(),
            fs::perms::owner_read | fs::perms::owner_write);
  // This second pull runs with the kept file already present and must still write the same values.
  ASSERT_EQ(Run(pull).status, 0);
  EXPECT_EQ(ReadAll(Path("out.env")), "A=alpha\nB=beta\n");

  struct Case {
    std::string file;
    std::string from;
    std::string to;
    std::string message;
  };
  // Each case changes one field of one stored record under .quillsafe/environments/local, such as
  // A's "line_bytes" going from 5 to 6, and gives the exact standard error expected.
  const Case cases[] = {
      {"values/A.json", "\"line_bytes\": 5", "\"line_bytes\": 6",
       "Error: value A has an invalid device signature\n"},
      {"keys/B.json", "\"status\": \"active\"", "\"status\": \"commented\"",
       "Error: key metadata B has an invalid device signature\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = Path(".quillsafe/environments/local/" + c.file);
    const std::string original = ReadAll(path);
    std::string changed = original;
    const std::size_t at = changed.find(c.from);
    // ASSERT stops the test when the text is absent. If the record layout changes, the case then
    // fails instead of passing without any edit.
    ASSERT_NE(at, std::string::npos);
    changed.replace(at, c.from.size(), c.to);
    WriteText(path, changed);
    // Both pull and "env run ... -- true" must refuse the changed record, each with status 1 and
    // the case's message.
    for (const std::vector<std::string>& command :
         {pull, std::vector<std::string>{"env", "run", "--env", "local", "--", "true"}}) {
      ChildResult run = Run(command);
      EXPECT_EQ(run.status, 1);
      EXPECT_EQ(run.err, c.message);
    }
    // Putting the original bytes back makes pull succeed again, so the refusal depended only on
    // the edit.
    WriteText(path, original);
    EXPECT_EQ(Run(pull).status, 0);
  }
}

// Kept entries only spare work: without the file, or with a damaged one, every read still
// verifies and succeeds.
TEST_F(VerifiedSignatures, AMissingOrDamagedFileOnlyCostsTime) {
  WriteText(Path(".env"), "A=alpha\n");
  ASSERT_EQ(Run({"env", "push", "--env", "local"}).status, 0);
  const std::vector<std::string> pull = {"env",    "pull",    "--env",      "local",
                                         "--file", "out.env", "--no-backup"};
  ASSERT_EQ(Run(pull).status, 0);
  ASSERT_EQ(keptFiles().size(), 1u);
  const std::string kept = keptFiles()[0];
  // The kept file is overwritten with text that is not in its format. The pull must still succeed,
  // and on failure its standard error is printed.
  WriteText(kept, "not a file of verified signatures");
  ChildResult damaged = Run(pull);
  EXPECT_EQ(damaged.status, 0) << damaged.err;
  // Then the kept file is removed entirely, and the next pull must still write the value.
  fs::remove(kept);
  ChildResult missing = Run(pull);
  EXPECT_EQ(missing.status, 0) << missing.err;
  EXPECT_EQ(ReadAll(Path("out.env")), "A=alpha\n");
}

}  // namespace
}  // namespace quillsafe
