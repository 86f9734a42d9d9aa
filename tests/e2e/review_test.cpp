// The review and scan commands through the built binary in a scratch git checkout with real
// commits: plaintext env files, vendor keys in code, hand-edited state files, a clean change,
// suppressions, a branch range, CI annotations and the pre-commit hook.
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/child.h"
#include "testing/files.h"
#include "testing/git_repo.h"
#include "testing/project.h"

namespace quillsafe {
namespace {

using testing::HasSubstr;
using testing::Not;
using testutil::ChildResult;
using testutil::CommitAll;
using testutil::Git;
using testutil::WriteText;

// A GitHub token shape that no placeholder word softens.
constexpr const char* kVendorToken = "ghp_Zq8vR3mT6wK1nB5xL9cD2fH7jP4sA0yE6uG3";

class ReviewBinary : public testutil::ProjectTest {
 protected:
  ReviewBinary() : ProjectTest({.environments = "local,production"}) {}

  void SetUp() override {
    ProjectTest::SetUp();
    std::filesystem::create_directories(Path("src"));
    WriteText(Path("README.md"), "demo\n");
    CommitAll(root_, "set up");
    Git(root_, {"branch", "-M", "main"});
  }

  // Commit runs git commit in the project with the children's environment, so that a
  // pre-commit hook finds this project's identity store.
  ChildResult Commit(const std::string& message) const {
    testutil::ChildOptions options = options_;
    options.env.push_back({"GIT_CONFIG_NOSYSTEM", "1"});
    options.env.push_back({"GIT_CONFIG_GLOBAL", "/dev/null"});
    return testutil::RunChild("/usr/bin/git",
                              {"git", "-c", "user.name=Test", "-c", "user.email=test@example.com",
                               "-c", "commit.gpgsign=false", "commit", "-q", "-m", message},
                              options);
  }

  std::string ValueRecordOf(const std::string& environment) const {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(
             Path(".quillsafe/environments/" + environment + "/values"))) {
      if (entry.is_regular_file()) return entry.path().string();
    }
    return {};
  }
};

TEST_F(ReviewBinary, HelpAndFlagErrors) {
  for (const std::string word : {"-h", "--help", "help"}) {
    SCOPED_TRACE(word);
    ChildResult run = Run({"review", word});
    EXPECT_EQ(run.status, 0);
    EXPECT_THAT(run.out, testing::StartsWith("Usage: quillsafe review [paths...] [options]\n"));
    EXPECT_THAT(run.out, HasSubstr("  --install-hook "));
    EXPECT_THAT(run.out, HasSubstr("  --staged "));
  }
  ChildResult scanHelp = Run({"scan", "--help"});
  EXPECT_EQ(scanHelp.status, 0);
  EXPECT_THAT(scanHelp.out,
              testing::StartsWith("Usage: quillsafe scan [run|suppress] [paths...] [options]\n"));

  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const Case cases[] = {
      {{"review", "--env-only", "--secrets-only"},
       "Error: pass only one of --all, --env-only, or --secrets-only\n"},
      {{"review", "--format", "xml"}, "Error: --format must be human, github, or json\n"},
      {{"review", "--base=--output=written.txt"},
       "Error: git ref \"--output=written.txt\" must not begin with \"-\"\n"},
      {{"review", "--base", "main", "--head=-p"},
       "Error: git ref \"-p\" must not begin with \"-\"\n"},
      {{"review", "suppress", "--env-only"},
       "Error: pass --code or run interactively to select a review finding\n"},
      {{"scan", "suppress"}, "Error: pass --path or run interactively to select a scan finding\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    ChildResult run = Run(c.args);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, c.error);
  }
  EXPECT_FALSE(std::filesystem::exists(Path("written.txt")));
}

TEST_F(ReviewBinary, CleanChangePasses) {
  WriteText(Path("README.md"), "demo\nmore words\n");
  CommitAll(root_, "docs");
  ChildResult run = Run({"review", "--base", "main~1"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.out, testing::StartsWith("Quillsafe Review\n\n"
                                           "Changed code references\n  None\n\n"
                                           "No ENV or secret review issues found.\n\n"
                                           "Hard-coded secret scan\n"
                                           "No hard-coded secrets found. Scanned "));
  EXPECT_EQ(run.err, "");

  ChildResult json = Run({"review", "--base", "main~1", "--json"});
  EXPECT_EQ(json.status, 0) << json.err;
  EXPECT_THAT(json.out, HasSubstr("\"baseRef\": \"main~1\""));
  EXPECT_THAT(json.out, HasSubstr("\"path\": \"README.md\",\n        \"status\": \"modified\""));
  EXPECT_THAT(json.out, HasSubstr("\"suppressed\": {\n    \"env\": 0,\n    \"secrets\": 0\n  },\n"
                                  "  \"passed\": true\n}\n"));
}

TEST_F(ReviewBinary, CommittedPlaintextEnvFileOnABranchRange) {
  Git(root_, {"checkout", "-q", "-b", "feature"});
  WriteText(Path(".env.production"),
            "APP_NAME=demo\nDB_PASSWORD=s3cr3t-Value-9\n# OLD_TOKEN=abcdef123456\n"
            "API_KEY=changeme\nCLIENT_SECRET=${OTHER}\n");
  Git(root_, {"add", "-f", ".env.production"});
  Git(root_, {"commit", "-q", "-m", "env file"});
  Git(root_, {"checkout", "-q", "main"});

  // From main, the branch's commit is reviewed by naming the range; the working tree of main
  // plays no part.
  ChildResult run = Run({"review", "--base", "main", "--head", "feature", "--env-only"});
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.out,
              HasSubstr("Errors\n"
                        "x DB_PASSWORD contains a plaintext-looking secret in .env.production "
                        "(.env.production:2)\n\n"
                        "Next:\n"
                        "  Run `quillsafe env clean --dry-run` to review local env files, then "
                        "`quillsafe env clean` when safe.\n\n"));
  EXPECT_EQ(run.err, "Error: review failed with 1 error\n");

  ChildResult json = Run({"review", "--base", "main", "--head", "feature", "--json"});
  EXPECT_EQ(json.status, 1);
  EXPECT_THAT(json.out, HasSubstr("\"headRef\": \"feature\""));
  EXPECT_THAT(json.out, HasSubstr("\"code\": \"plaintext_env_secret\""));
  // The secret scan reads the checked-out tree, which does not hold the branch's file.
  EXPECT_EQ(json.err, "Error: review failed with 1 error\n");
}

TEST_F(ReviewBinary, VendorKeyInCodeAndMissingValues) {
  WriteText(Path("src/app.js"),
            std::string("login(\"") + kVendorToken + "\");\nconst url = process.env.API_URL;\n");
  CommitAll(root_, "code");

  ChildResult run = Run({"review", "--base", "main~1"});
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.out, HasSubstr("[review] API_URL\n  src/app.js:2\n"
                                 "  production: missing encrypted value\n  schema: missing\n"));
  EXPECT_THAT(run.out, HasSubstr("x API_URL is referenced in src/app.js:2 but missing from "
                                 "production (src/app.js:2)\n"));
  EXPECT_THAT(run.out, HasSubstr("! API_URL is referenced in code but has no Quillsafe schema "
                                 "rule (src/app.js:2)\n"));
  EXPECT_THAT(run.out, HasSubstr("Hard-coded secret scan\nsrc/app.js:1:8 GitHub token "));
  EXPECT_EQ(run.err, "Error: review failed with 1 error and 1 possible secret\n");

  ChildResult github = Run({"review", "--base", "main~1", "--format", "github"});
  EXPECT_EQ(github.status, 1);
  EXPECT_EQ(github.out,
            "::error title=Quillsafe review,file=src/app.js,line=2::API_URL is referenced in "
            "src/app.js:2 but missing from production\n"
            "::warning title=Quillsafe review,file=src/app.js,line=2::API_URL is referenced in "
            "code but has no Quillsafe schema rule\n"
            "::error title=Quillsafe secret scan,file=src/app.js,line=1,col=8::Possible "
            "hard-coded secret: GitHub token [high]\n");

  // Storing the value in the reviewed environment answers the missing value; the new value
  // record is among the changes and has its code reference.
  WriteText(Path("seed.env"), "API_URL=https://api.test\n");
  ASSERT_EQ(Run({"env", "push", "--env", "production", "--file", "seed.env"}).status, 0);
  std::filesystem::remove(Path("seed.env"));
  ChildResult stored = Run({"review", "--base", "main~1", "--env-only"});
  EXPECT_EQ(stored.status, 0) << stored.err;
  EXPECT_THAT(stored.out, HasSubstr("  production: encrypted value exists\n"));
  EXPECT_THAT(stored.out, Not(HasSubstr("changed in production")));
}

TEST_F(ReviewBinary, HandEditedStateFilesAreReported) {
  WriteText(Path(".env"), "API_URL=https://one.test\n");
  ASSERT_EQ(Run({"env", "push", "--env", "production", "--file", ".env"}).status, 0);
  std::filesystem::remove(Path(".env"));
  CommitAll(root_, "values");

  const std::string record = ValueRecordOf("production");
  ASSERT_FALSE(record.empty());
  std::string text = testutil::ReadAll(record);
  const std::size_t at = text.find("\"version\": 1");
  ASSERT_NE(at, std::string::npos);
  text.replace(at, 12, "\"version\": 2");
  WriteText(record, text);
  std::string policy = testutil::ReadAll(Path(".quillsafe/policy.json"));
  const std::size_t version = policy.find("\"version\": ");
  ASSERT_NE(version, std::string::npos);
  policy.insert(version + 11, "9");
  WriteText(Path(".quillsafe/policy.json"), policy);

  ChildResult run = Run({"review", "--env-only"});
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.out, HasSubstr("x API_URL in production has an invalid value signature"));
  EXPECT_THAT(run.out, HasSubstr("x Quillsafe policy does not verify: "));
  EXPECT_THAT(run.out, HasSubstr("(.quillsafe/policy.json)\n"));
  EXPECT_THAT(run.out, HasSubstr("! API_URL changed in production but no matching code "
                                 "reference changed (.quillsafe/environments/"));
  EXPECT_EQ(run.err, "Error: review failed with 2 errors\n");
}

TEST_F(ReviewBinary, SuppressedFindingsLeaveEveryOutput) {
  WriteText(Path("src/app.js"),
            std::string("login(\"") + kVendorToken + "\");\nconst url = process.env.API_URL;\n");
  CommitAll(root_, "code");

  ChildResult review = Run({"review", "suppress", "--code", "missing_encrypted_value", "--key",
                            "API_URL", "--env", "production", "--reason", "set at deploy"});
  EXPECT_EQ(review.status, 0) << review.err;
  EXPECT_THAT(review.out, testing::StartsWith("Created suppression "));
  EXPECT_THAT(review.out, HasSubstr("File: .quillsafe/suppressions/"));
  ChildResult scan = Run({"scan", "suppress", "--path", "src/app.js", "--json"});
  EXPECT_EQ(scan.status, 0) << scan.err;
  EXPECT_THAT(scan.out, HasSubstr("\"source\": \"scan\""));
  EXPECT_THAT(scan.out, HasSubstr("\"line\": 1"));

  ChildResult run = Run({"review", "--base", "main~1"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.out, Not(HasSubstr("missing from production")));
  EXPECT_THAT(run.out, HasSubstr("Suppressed: 1 ENV finding suppressed.\n"));
  EXPECT_THAT(run.out, HasSubstr("Suppressed: 1 secret finding suppressed.\n"));
  ChildResult json = Run({"review", "--base", "main~1", "--json"});
  EXPECT_EQ(json.status, 0) << json.err;
  EXPECT_THAT(json.out, HasSubstr("\"suppressed\": {\n    \"env\": 1,\n    \"secrets\": 1\n  },\n"
                                  "  \"passed\": true\n}\n"));
  ChildResult github = Run({"review", "--base", "main~1", "--format", "github"});
  EXPECT_EQ(github.status, 0);
  EXPECT_THAT(github.out, Not(HasSubstr("::error")));
  ChildResult scanRun = Run({"scan", "src"});
  EXPECT_EQ(scanRun.status, 0) << scanRun.err;
  EXPECT_EQ(scanRun.out,
            "No hard-coded secrets found. Scanned 1 files.\nSuppressed: 1 finding suppressed.\n");
}

TEST_F(ReviewBinary, ScopeSuppressionsOfAKeyAndOfOneOfTwoSecrets) {
  WriteText(Path("src/app.js"), "const url = process.env.API_URL;\n");
  WriteText(Path("src/keys.js"),
            std::string("login(\"") + kVendorToken + "\");\nlogin(\"" + kVendorToken + "\");\n");
  CommitAll(root_, "code");

  // A code and a key alone cover that key's finding wherever the code reads it.
  ChildResult key = Run({"review", "suppress", "--code", "missing_schema_rule", "--key", "API_URL",
                         "--reason", "rules come later", "--json"});
  EXPECT_EQ(key.status, 0) << key.err;
  EXPECT_THAT(key.out, HasSubstr("\"source\": \"review\""));
  EXPECT_THAT(key.out, Not(HasSubstr("\"path\"")));
  EXPECT_THAT(key.out, Not(HasSubstr("\"environment\"")));
  ChildResult reviewed = Run({"review", "--base", "main~1", "--env-only"});
  EXPECT_EQ(reviewed.status, 1);
  EXPECT_EQ(reviewed.err, "Error: review failed with 1 error\n");
  EXPECT_THAT(reviewed.out, HasSubstr("missing from production"));
  EXPECT_THAT(reviewed.out, Not(HasSubstr("schema rule (")));
  EXPECT_THAT(reviewed.out, HasSubstr("Suppressed: 1 ENV finding suppressed.\n"));

  ChildResult both = Run({"scan", "suppress", "--path", "src/keys.js"});
  EXPECT_EQ(both.status, 1);
  EXPECT_EQ(both.err,
            "Error: multiple scan findings match suppression scope; pass --line, --column, or run "
            "interactively\n");
  ChildResult second = Run({"scan", "suppress", "--path", "src/keys.js", "--line", "2", "--json"});
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_THAT(second.out, HasSubstr("\"line\": 2"));
  EXPECT_THAT(second.out, HasSubstr("\"kind\": \"GitHub token\""));
  ChildResult scan = Run({"scan", "src"});
  EXPECT_EQ(scan.status, 1);
  EXPECT_THAT(scan.out, testing::StartsWith("src/keys.js:1:8 GitHub token "));
  EXPECT_THAT(scan.out, Not(HasSubstr("src/keys.js:2:")));
  EXPECT_EQ(scan.err, "Error: found 1 possible secret\n");
}

TEST_F(ReviewBinary, AnnotationsEscapePathsAndCleanControlCharacters) {
  WriteText(Path("a,b:c.js"), "const v = process.env.ODD_KEY;\n");
  WriteText(Path("tab\there.js"), "const w = process.env.TAB_KEY;\n");
  ChildResult run = Run({"review", "--env-only", "--format", "github"});
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.out, HasSubstr("::error title=Quillsafe review,file=a%2Cb%3Ac.js,line=1::"
                                 "ODD_KEY is referenced in a,b:c.js:1 but missing from "
                                 "production\n"));
  EXPECT_THAT(run.out, HasSubstr("file=tab here.js,line=1::TAB_KEY is referenced in tab here.js"));
  EXPECT_THAT(run.out, Not(HasSubstr("\t")));
}

TEST_F(ReviewBinary, PreCommitHookRefusesFindingsAndLetsCleanCommitsThrough) {
  const std::string hook = Path(".git/hooks/pre-commit");
  WriteText(hook, "#!/bin/sh\nexit 0\n");
  ChildResult refused = Run({"review", "--install-hook"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "Error: pre-commit hook \"" + hook +
                             "\" was not written by quillsafe; pass --force to replace it\n");
  EXPECT_EQ(testutil::ReadAll(hook), "#!/bin/sh\nexit 0\n");

  ChildResult forced = Run({"review", "--install-hook", "--force"});
  EXPECT_EQ(forced.status, 0) << forced.err;
  EXPECT_EQ(forced.out, "Replaced pre-commit hook " + hook +
                            ".\nIt runs `quillsafe review --staged` before each commit.\n");
  ChildResult again = Run({"review", "--install-hook"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_THAT(again.out, testing::StartsWith("Updated pre-commit hook "));
  struct stat st {};
  ASSERT_EQ(::stat(hook.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  // A staged secret stops the commit; what is only in the working tree does not count.
  WriteText(Path("src/app.js"), std::string("login(\"") + kVendorToken + "\");\n");
  WriteText(Path("notes.txt"), std::string("API_TOKEN=") + kVendorToken + "\n");
  Git(root_, {"add", "src/app.js"});
  ChildResult blocked = Commit("add token");
  EXPECT_NE(blocked.status, 0);
  // git shows a hook's standard output on its standard error.
  EXPECT_THAT(blocked.err, HasSubstr("src/app.js:1:8 GitHub token "));
  EXPECT_THAT(blocked.err, Not(HasSubstr("notes.txt")));
  EXPECT_THAT(blocked.err, HasSubstr("Error: review failed with 1 possible secret\n"));
  EXPECT_EQ(Git(root_, {"rev-list", "--count", "HEAD"}), "1\n");

  WriteText(Path("src/app.js"), "const greeting = \"hello\";\n");
  Git(root_, {"add", "src/app.js"});
  ChildResult passed = Commit("add greeting");
  EXPECT_EQ(passed.status, 0) << passed.out << passed.err;
  EXPECT_EQ(Git(root_, {"rev-list", "--count", "HEAD"}), "2\n");
}

class ReviewWithoutCommits : public testutil::ProjectTest {
 protected:
  ReviewWithoutCommits() : ProjectTest({.environments = "local,production"}) {}
};

TEST_F(ReviewWithoutCommits, NeedsABaseRef) {
  ChildResult run = Run({"review", "--env-only"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "Error: no git base ref found; commit at least once or pass --base <ref>\n");
}

}  // namespace
}  // namespace quillsafe
