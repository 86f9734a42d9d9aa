// git setup and the drivers it configures, through real git: diffs and logs of the store read
// one line per record and never show a value or ciphertext, and a merge of two branches that
// changed one value on two devices leaves a conflict holding one whole, signed record.
#include <filesystem>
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

  // push stores value as local's API_TOKEN on device from an env file outside the checkout,
  // so that no commit holds it in the clear.
  void push(const std::string& value, const testutil::ChildOptions& device) const {
    const std::string file = dir_.Join("token.env");
    testutil::WriteText(file, "API_TOKEN=" + value + "\n");
    ChildResult got =
        testutil::RunQuillsafe({"env", "push", "--env", "local", "--file", file, "--json"}, device);
    ASSERT_EQ(got.status, 0) << got.err;
  }
  void push(const std::string& value) const { push(value, options_); }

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
  // Two devices, each with its own identity store and clone of one bare remote: this one owns
  // the project, the other joins and is made a writer of local.
  ASSERT_NO_FATAL_FAILURE(push("base"));
  testutil::CommitAll(root_, "base");
  testutil::Git(root_, {"branch", "-M", "main"});
  const std::string remote = dir_.Join("remote.git");
  testutil::Git(dir_.Path(), {"init", "-q", "--bare", remote});
  testutil::Git(root_, {"remote", "add", "origin", remote});
  testutil::Git(root_, {"push", "-q", "-u", "origin", "main"});

  const std::string otherRoot = dir_.Join("other");
  testutil::Git(dir_.Path(), {"clone", "-q", "-b", "main", remote, otherRoot});
  testutil::ChildOptions other = options_;
  other.cwd = otherRoot;
  other.env.push_back({"QUILLSAFE_KEYSTORE", dir_.Join("other-identities")});
  other.env.push_back({"HOME", dir_.Join("other-home")});
  std::filesystem::create_directories(dir_.Join("other-home"));
  ChildResult join = testutil::RunQuillsafe({"access", "join", "--name", "other", "--json"}, other);
  ASSERT_EQ(join.status, 0) << join.out << join.err;
  const std::string otherId =
      nlohmann::json::parse(join.out, nullptr, false)["device"]["id"].get<std::string>();
  testutil::CommitAll(otherRoot, "join");
  testutil::Git(otherRoot, {"push", "-q"});
  testutil::Git(root_, {"pull", "-q", "--ff-only"});
  ChildResult share = Run({"access", "share", otherId, "--env", "local", "--role", "writer"});
  ASSERT_EQ(share.status, 0) << share.err;
  testutil::CommitAll(root_, "share local");
  testutil::Git(root_, {"push", "-q"});

  // Each device writes its own next version of the one value without seeing the other's.
  testutil::Git(otherRoot, {"pull", "-q", "--ff-only"});
  ASSERT_NO_FATAL_FAILURE(push("theirs", other));
  testutil::CommitAll(otherRoot, "theirs");
  testutil::Git(otherRoot, {"push", "-q"});
  ASSERT_NO_FATAL_FAILURE(push("ours"));
  testutil::CommitAll(root_, "ours");
  const std::string file = valueFile();
  const std::string ours = testutil::ReadAll(Path(file));

  ChildResult merge = gitIn({"pull", "--no-rebase", "--no-edit"});
  EXPECT_NE(merge.status, 0);
  const std::string said = merge.out + merge.err;
  EXPECT_THAT(said, HasSubstr("Conflict: " + file +
                              " is a signed record that changed on both "
                              "sides; Quillsafe never merges it line by line."));
  EXPECT_THAT(said, HasSubstr("quillsafe env push --env <env> --file <file>"));
  EXPECT_EQ(testutil::ReadAll(Path(file)), ours);
  EXPECT_THAT(testutil::Git(root_, {"status", "--porcelain", "--", file}),
              testing::StartsWith("UU "));
  // Whatever else changed on both sides is whole too: no record holds conflict markers.
  ChildResult markers = gitIn({"grep", "-l", "<<<<<<<", "--", ".quillsafe"});
  EXPECT_EQ(markers.status, 1) << markers.out;
}

TEST_F(GitDrivers, ReviewAndScanReadRecordsAsStoredNotAsTheirLines) {
  ASSERT_NO_FATAL_FAILURE(push("first-secret-value"));
  testutil::CommitAll(root_, "first");
  testutil::Git(root_, {"branch", "-M", "main"});
  // A range with a new value version, a hand-edited policy and a vendor key in code.
  ASSERT_NO_FATAL_FAILURE(push("second-secret-value"));
  std::string policy = testutil::ReadAll(Path(".quillsafe/policy.json"));
  const std::size_t version = policy.find("\"version\": ");
  ASSERT_NE(version, std::string::npos);
  policy.insert(version + 11, "9");
  testutil::WriteText(Path(".quillsafe/policy.json"), policy);
  std::filesystem::create_directories(Path("src"));
  testutil::WriteText(Path("src/app.js"),
                      "const token = \"ghp_Zq8vR3mT6wK1nB5xL9cD2fH7jP4sA0yE6uG3\";\n");
  testutil::CommitAll(root_, "second");

  const std::vector<std::vector<std::string>> commands = {
      {"review", "--base", "main~1"},
      {"review", "--base", "main~1", "--json"},
      {"scan"},
      {"scan", "--json"},
  };
  std::vector<ChildResult> withDrivers;
  for (const std::vector<std::string>& args : commands)
    withDrivers.push_back(Run(args));
  EXPECT_THAT(withDrivers[0].out, HasSubstr("x Quillsafe policy does not verify: "));
  EXPECT_THAT(withDrivers[0].out, HasSubstr("API_TOKEN changed in local"));
  EXPECT_THAT(withDrivers[2].out, HasSubstr("src/app.js"));

  for (const char* section : {"diff.quillsafe", "merge.quillsafe"})
    testutil::Git(root_, {"config", "--local", "--remove-section", section});
  for (std::size_t i = 0; i < commands.size(); ++i) {
    SCOPED_TRACE(testing::PrintToString(commands[i]));
    const ChildResult plain = Run(commands[i]);
    EXPECT_EQ(withDrivers[i].status, plain.status);
    EXPECT_EQ(withDrivers[i].out, plain.out);
    EXPECT_EQ(withDrivers[i].err, plain.err);
  }
}

}  // namespace
}  // namespace quillsafe
