// git setup and the drivers it configures, through real git: diffs and logs of the store read
// one line per record and never show a value or ciphertext, and a merge of two branches that
// changed one value leaves a conflict holding one whole, signed record.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/child.h"
#include "testing/files.h"
#include "testing/git_repo.h"
#include "testing/project.h"

namespace quillsafe {
namespace {

using testing::HasSubstr;
using testing::Not;
using testutil::ChildResult;

class GitDrivers : public testutil::ProjectTest {
 protected:
  GitDrivers() : ProjectTest({.environments = "local"}) {}

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ProjectTest::SetUp());
    ChildResult setup = Run({"git", "setup"});
    ASSERT_EQ(setup.status, 0) << setup.err;
    EXPECT_THAT(setup.out, HasSubstr("Configured git for the Quillsafe store."));
  }

  void push(const std::string& value) {
    testutil::WriteText(Path(".env"), "API_TOKEN=" + value + "\n");
    ChildResult got = Run({"env", "push", "--env", "local", "--file", ".env", "--json"});
    ASSERT_EQ(got.status, 0) << got.err;
  }

  std::string valueFile() const {
    const std::string dir = Path(".quillsafe/environments/local/values");
    const std::string listing = testutil::Git(root_, {"ls-files", "--others", "--cached", dir});
    return listing.substr(0, listing.find('\n'));
  }

  // ciphertextOf is the sealed text of the stored value, which no driver output may show.
  std::string ciphertextOf(const std::string& relative) const {
    const nlohmann::json record =
        nlohmann::json::parse(testutil::ReadAll(Path(relative)), nullptr, false);
    return record["secret"]["ciphertext"].get<std::string>();
  }

  // gitIn runs git in the project with the test identity, returning the whole result.
  ChildResult gitIn(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {"git", "-c", "user.name=Test", "-c",
                                     "user.email=test@example.com"};
    argv.insert(argv.end(), args.begin(), args.end());
    testutil::ChildOptions options = options_;
    options.cwd = root_;
    return testutil::RunChild("/usr/bin/git", argv, options);
  }
};

TEST_F(GitDrivers, SetupWritesAttributesOnceAndConfiguresTheClone) {
  const std::string attributes = testutil::ReadAll(Path(".gitattributes"));
  EXPECT_THAT(attributes, HasSubstr(".quillsafe/**/*.json diff=quillsafe merge=quillsafe\n"));
  ChildResult again = Run({"git", "setup"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_THAT(again.out, HasSubstr("already up to date"));
  EXPECT_EQ(testutil::ReadAll(Path(".gitattributes")), attributes);
  const std::string textconv =
      testutil::Git(root_, {"config", "--local", "diff.quillsafe.textconv"});
  EXPECT_THAT(textconv, HasSubstr(" __textconv"));
  EXPECT_THAT(testutil::Git(root_, {"config", "--local", "merge.quillsafe.driver"}),
              HasSubstr(" __merge %O %A %B %P"));
}

TEST_F(GitDrivers, DiffAndLogShowOneLinePerRecordAndNoSecret) {
  ASSERT_NO_FATAL_FAILURE(push("first-secret-value"));
  testutil::CommitAll(root_, "first");
  const std::string file = valueFile();
  ASSERT_FALSE(file.empty());
  const std::string oldCipher = ciphertextOf(file);
  ASSERT_NO_FATAL_FAILURE(push("second-secret-value"));
  const std::string newCipher = ciphertextOf(file);

  ChildResult diff = gitIn({"diff", "--", file});
  ASSERT_EQ(diff.status, 0) << diff.err;
  EXPECT_THAT(diff.out, HasSubstr("-value local API_TOKEN v1 signed by "));
  EXPECT_THAT(diff.out, HasSubstr("+value local API_TOKEN v2 signed by "));
  testutil::CommitAll(root_, "second");
  ChildResult log = gitIn({"log", "-p"});
  ASSERT_EQ(log.status, 0) << log.err;
  EXPECT_THAT(log.out, HasSubstr("+value local API_TOKEN v2 signed by "));
  EXPECT_THAT(log.out, HasSubstr("+event env.pushed local signed by "));
  for (const std::string& out : {diff.out, log.out}) {
    EXPECT_THAT(out, Not(HasSubstr("secret-value")));
    EXPECT_THAT(out, Not(HasSubstr(oldCipher.substr(4, 24))));
    EXPECT_THAT(out, Not(HasSubstr(newCipher.substr(4, 24))));
    EXPECT_THAT(out, Not(HasSubstr("PrivateKey")));
  }
}

TEST_F(GitDrivers, ConflictingValuesStayAConflictOfWholeRecords) {
  ASSERT_NO_FATAL_FAILURE(push("base"));
  testutil::CommitAll(root_, "base");
  testutil::Git(root_, {"checkout", "-q", "-b", "other"});
  ASSERT_NO_FATAL_FAILURE(push("theirs"));
  testutil::CommitAll(root_, "theirs");
  testutil::Git(root_, {"checkout", "-q", "-"});
  ASSERT_NO_FATAL_FAILURE(push("ours"));
  testutil::CommitAll(root_, "ours");
  const std::string file = valueFile();
  const std::string ours = testutil::ReadAll(Path(file));

  ChildResult merge = gitIn({"merge", "--no-edit", "other"});
  EXPECT_NE(merge.status, 0);
  const std::string said = merge.out + merge.err;
  EXPECT_THAT(said, HasSubstr("Conflict: " + file +
                              " is a signed record that changed on both "
                              "sides; Quillsafe never merges it line by line."));
  EXPECT_THAT(said, HasSubstr("quillsafe env push --env <env> --file <file>"));
  EXPECT_EQ(testutil::ReadAll(Path(file)), ours);
  EXPECT_THAT(testutil::Git(root_, {"status", "--porcelain", "--", file}),
              testing::StartsWith("UU "));
  // The key's metadata changed on both sides too: also whole, never line-merged.
  ChildResult markers = gitIn({"grep", "-l", "<<<<<<<", "--", ".quillsafe"});
  EXPECT_EQ(markers.status, 1) << markers.out;
}

}  // namespace
}  // namespace quillsafe
