// The deploy command through the built binary: the choice of target (words, the manifest's
// hint, the flags that always mean a local file), the local file write with its report, and
// the refusals.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/child.h"
#include "testing/files.h"
#include "testing/project.h"

namespace quillsafe {
namespace {

using testing::HasSubstr;
using testing::MatchesRegex;
using testutil::ChildResult;
using testutil::Exists;
using testutil::ReadAll;
using testutil::WriteText;

class DeployBinary : public testutil::ProjectTest {
 protected:
  void Setup(const std::vector<std::string>& extra = {}) {
    ASSERT_NO_FATAL_FAILURE(SetupProject("local,staging", extra));
    WriteText(Path("values.env"), "A=1\nB=two words\nC=3\n");
    for (const char* env : {"local", "staging"}) {
      ChildResult push = Run({"env", "push", "--env", env, "--file", "values.env"});
      ASSERT_EQ(push.status, 0) << push.err;
    }
  }
};

TEST_F(DeployBinary, LocalWritesAPrivateFileAndReportsTheDevice) {
  Setup();
  WriteText(Path(".env"), "OLD=gone\n");
  ChildResult deploy = Run({"deploy", "local", "local"});
  ASSERT_EQ(deploy.status, 0) << deploy.err;
  EXPECT_THAT(deploy.out,
              MatchesRegex("🪶 Quillsafe deploy successful\\.\n"
                           "Environment: local\n"
                           "File: \\.env\n"
                           "Variables: 3 variables\n"
                           "Device: test \\(dev_[0-9a-f]+\\)\n"
                           "Cleanup: Run `quillsafe env clean --dry-run` before committing or "
                           "after sensitive local work\\.\n"));
  EXPECT_EQ(deploy.err, "");
  // The file is replaced (not merged), private, and no backup is made unless asked.
  EXPECT_EQ(ReadAll(Path(".env")), "A=1\nB=\"two words\"\nC=3\n");
  struct stat st {};
  ASSERT_EQ(::stat(Path(".env").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // --merge keeps the file's other lines, --only narrows, --backup keeps the old content.
  WriteText(Path("out.env"), "# mine\nKEEP=yes\n");
  ChildResult merged =
      Run({"deploy", "--env", "local", "--file", "out.env", "--merge", "--only", "C", "--backup"});
  ASSERT_EQ(merged.status, 0) << merged.err;
  EXPECT_EQ(ReadAll(Path("out.env")), "# mine\nKEEP=yes\nC=3\n");
  EXPECT_THAT(merged.out, HasSubstr("Variables: 1 variable\n"));
  EXPECT_THAT(merged.out, HasSubstr("Backup: "));
}

TEST_F(DeployBinary, TargetWordsAndTheManifestHint) {
  Setup({"--deploy-target", "forge"});
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  };
  const std::vector<Case> cases = {
      // The hint chooses the provider when the command line names none.
      {{"deploy"}, 1, "", "Error: pass --env to select an environment\n"},
      {{"deploy", "--env", "local"},
       1,
       "",
       "Error: Laravel Forge site is required; pass --forge-site <SITE>\n"},
      {{"deploy", "local", "local", "--dry-run"},
       0,
       "Dry run: 3 variables would be written to .env.\n",
       ""},
      // A first word that is a target wins over the hint, in any letter case.
      {{"deploy", "Cloud", "staging"},
       1,
       "",
       "Error: protected environment \"staging\" requires local user confirmation for deploy; "
       "run from an interactive terminal or use a scoped QUILLSAFE_CI_TOKEN automation "
       "credential\n"},
      {{"deploy", "dotenv", "staging", "--dry-run"},
       0,
       "Dry run: 3 variables would be written to .env.\n",
       ""},
      {{"deploy", "a", "b", "--file", "x.env"},
       1,
       "",
       "Error: usage: quillsafe deploy [environment] [options]\n"},
      // An unknown first word is the environment.
      {{"deploy", "nowhere", "--file", "x.env", "--dry-run"},
       1,
       "",
       "Error: environment \"nowhere\" was not found\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    ChildResult run = Run(c.args);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
  }
  EXPECT_FALSE(Exists(Path(".env")));

  // Naming a file is about a local file whatever the hint.
  ChildResult file = Run({"deploy", "--env", "local", "--file", ".env.production"});
  ASSERT_EQ(file.status, 0) << file.err;
  EXPECT_THAT(file.out, HasSubstr("File: .env.production\n"));
  EXPECT_EQ(ReadAll(Path(".env.production")), "A=1\nB=\"two words\"\nC=3\n");
}

TEST_F(DeployBinary, ProtectedEnvironmentsAndJSON) {
  Setup();
  ChildResult deploy = Run({"deploy", "staging"});
  EXPECT_EQ(deploy.status, 1);
  EXPECT_EQ(deploy.err,
            "Error: protected environment \"staging\" requires local user confirmation for "
            "deploy; run from an interactive terminal or use a scoped QUILLSAFE_CI_TOKEN "
            "automation credential\n");
  EXPECT_FALSE(Exists(Path(".env")));

  ChildResult json = Run({"deploy", "local", "local", "--json"});
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_THAT(json.out, HasSubstr("\"file\": \".env\""));
  EXPECT_THAT(json.out, HasSubstr("\"written\": 3"));
  EXPECT_THAT(json.out, testing::Not(HasSubstr("deploy successful")));
  EXPECT_THAT(json.out, testing::Not(HasSubstr("two words")));

  ChildResult help = Run({"deploy", "--help"});
  ASSERT_EQ(help.status, 0);
  EXPECT_THAT(help.out, testing::StartsWith("Usage: quillsafe deploy [target] [environment] "
                                            "[options]\n\nDecrypt an environment"));
  EXPECT_THAT(help.out, HasSubstr("  --json            Print deploy result as JSON\n"));
}

}  // namespace
}  // namespace quillsafe
