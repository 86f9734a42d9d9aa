// The validate command through the built binary: stored values and dotenv files checked
// against schema rules in a scratch project (local and the protected staging), text and JSON
// results, and the confirmation that protected values need before they are decrypted.
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/child.h"
#include "testing/files.h"
#include "testing/project.h"

namespace quillsafe {
namespace {

using testutil::ChildResult;
using testutil::WriteText;

// Builds the exact stderr line expected when validate would have to decrypt a protected
// environment's values without confirmation. Tests compare it byte for byte, trailing newline
// included, so any change to the command's wording must be made here too.
std::string protectedRefusal(const std::string& environment) {
  return "Error: protected environment \"" + environment +
         "\" requires local user confirmation for validate; run from an interactive terminal "
         "or use a scoped QUILLSAFE_CI_TOKEN automation credential\n";
}

// Every test gets a fresh project with the local and staging environments. The cases below rely on
// staging's stored values being refused while local's are read freely.
class ValidateBinary : public testutil::ProjectTest {
 protected:
  ValidateBinary() : ProjectTest({.environments = "local,staging"}) {}
};

TEST_F(ValidateBinary, HelpWords) {
  const std::string help =
      "Usage: quillsafe validate [options]\n\n"
      "Check environment values against schema rules.\n\n"
      "Options:\n"
      "  --env <ENV>     Environment name\n"
      "  --file <PATH>   Validate values from an env file instead of stored values\n"
      "  --json          Print validation result as JSON\n";
  // All three spellings must print the same usage text on stdout, exit 0 and leave stderr empty.
  // SCOPED_TRACE names the spelling that failed.
  for (const std::string word : {"-h", "--help", "help"}) {
    SCOPED_TRACE(word);
    ChildResult run = Run({"validate", word});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, help);
    EXPECT_EQ(run.err, "");
  }
}

TEST_F(ValidateBinary, WithoutSchemaFilesItPassesAndWarnsOnlyInJson) {
  WriteText(Path(".env"), "A=1\n");
  // The push gives local stored values, so validate checks stored data rather than reporting an
  // empty environment.
  ASSERT_EQ(Run({"env", "push", "--env", "local"}).status, 0);
  // With no schema files, text mode only says it passed. The "No schema rules found." warning
  // appears only in the JSON form.
  ChildResult text = Run({"validate", "--env", "local"});
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.out, "Validation passed.\n");
  EXPECT_EQ(text.err, "");

  ChildResult json = Run({"validate", "--env", "local", "--json"});
  EXPECT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(json.out,
            "{\n"
            "  \"environment\": \"local\",\n"
            "  \"passed\": true,\n"
            "  \"errors\": [],\n"
            "  \"warnings\": [\n    \"No schema rules found.\"\n  ]\n"
            "}\n");
}

TEST_F(ValidateBinary, FailedRulesArePrintedAndFail) {
  // The schemas directory must exist before the per-environment rule file can be written into it.
  ASSERT_EQ(::mkdir(Path(".quillsafe/schemas").c_str(), 0755), 0);
  WriteText(Path(".quillsafe/schema.yaml"),
            "PORT:\n  - integer\n  - min:1024\nNAME:\n  - required\n");
  // The environment's own file adds to the shared rules of the same key.
  WriteText(Path(".quillsafe/schemas/local.yaml"), "PORT:\n  - 'regex:^9'\n");
  // PORT=80x is picked to break all three PORT rules at once: it is not an integer, it is 3
  // characters against min:1024, and it does not start with 9. NAME is absent, so required fails
  // as well.
  WriteText(Path(".env"), "PORT=80x\n");
  ASSERT_EQ(Run({"env", "push", "--env", "local"}).status, 0);

  ChildResult text = Run({"validate", "--env", "local"});
  EXPECT_EQ(text.status, 1);
  // The failures come sorted by key, NAME before PORT. Within PORT the shared rules from
  // schema.yaml come first and the local file's regex rule last.
  EXPECT_EQ(text.out,
            "NAME: is required (required)\n"
            "PORT: must be an integer (integer)\n"
            "PORT: must be at least 1024 characters (min:1024)\n"
            "PORT: does not match \"^9\" ('regex:^9')\n");
  // Text mode prints each failure on stdout, adds one summary line on stderr and exits 1.
  EXPECT_EQ(text.err, "Error: validation failed\n");

  // JSON reports the same failures and succeeds.
  ChildResult json = Run({"validate", "--env", "local", "--json"});
  // JSON mode carries the failure inside the document as passed false, yet exits 0.
  EXPECT_EQ(json.status, 0) << json.err;
  EXPECT_THAT(json.out, testing::HasSubstr("\"passed\": false"));
  EXPECT_THAT(json.out, testing::HasSubstr("{\n      \"key\": \"NAME\",\n      \"rule\": "
                                           "\"required\",\n      \"message\": \"is required\"\n"
                                           "    }"));
  // When rules exist and nothing warns, the warnings key is left out rather than printed as an
  // empty list.
  EXPECT_THAT(json.out, testing::Not(testing::HasSubstr("warnings")));
}

TEST_F(ValidateBinary, FileValuesAndProtectedStoredValues) {
  // The only rule is NAME required. checked.env satisfies it, while the pushed staging values lack
  // NAME but are refused before they are checked.
  WriteText(Path(".quillsafe/schema.yaml"), "NAME:\n  - required\n");
  WriteText(Path("checked.env"), "NAME=demo\n");
  WriteText(Path(".env.staging"), "OTHER=1\n");
  ASSERT_EQ(Run({"env", "push", "--env", "staging"}).status, 0);
  // Each case holds the arguments that follow "validate", the exact exit status and the full
  // stdout and stderr.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  };
  // Relative and absolute --file both pass. A missing file's error shows the path resolved inside
  // the project, although the argument was relative. With no arguments, --env is demanded first.
  // "../outside" is refused even though a file is given.
  const Case cases[] = {
      // A file's values are not stored values: no confirmation, even for staging.
      {{"--env", "staging", "--file", "checked.env"}, 0, "Validation passed.\n", ""},
      {{"--env", "staging", "--file", Path("checked.env")}, 0, "Validation passed.\n", ""},
      {{"--env", "staging"}, 1, "", protectedRefusal("staging")},
      {{"--env", "staging", "--file", "missing.env"},
       1,
       "",
       "Error: open " + Path("missing.env") + ": no such file or directory\n"},
      {{}, 1, "", "Error: pass --env to select an environment\n"},
      // The name chooses a schema file, so it must be a plain environment name.
      {{"--env", "../outside", "--file", "checked.env"},
       1,
       "",
       "Error: environment name \"../outside\" may only contain letters, numbers, dots, dashes, "
       "and underscores\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    std::vector<std::string> args = {"validate"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ChildResult run = Run(args);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
  }
  // JSON output for a file names the file as it was passed, still relative.
  ChildResult json = Run({"validate", "--env", "staging", "--file", "checked.env", "--json"});
  EXPECT_EQ(json.status, 0) << json.err;
  EXPECT_THAT(json.out, testing::HasSubstr("\"file\": \"checked.env\""));
}

TEST_F(ValidateBinary, ComparedEnvironmentsNeedConfirmationToo) {
  // Stored staging and checked.env share TOKEN=same. The different_from:staging rule therefore
  // makes validate read staging's values.
  WriteText(Path(".env.staging"), "TOKEN=same\n");
  ASSERT_EQ(Run({"env", "push", "--env", "staging"}).status, 0);
  WriteText(Path("checked.env"), "TOKEN=same\n");
  WriteText(Path(".quillsafe/schema.yaml"), "TOKEN:\n  - different_from:staging\n");
  // The comparison decrypts staging's values, whichever values are being checked.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"validate", "--env", "local"},
        std::vector<std::string>{"validate", "--env", "local", "--file", "checked.env"}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    // Both runs validate local, and both are refused for staging with nothing on stdout.
    ChildResult run = Run(args);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, protectedRefusal("staging"));
  }
  // Naming the environment being validated compares with nothing.
  WriteText(Path(".quillsafe/schema.yaml"), "TOKEN:\n  - different_from:local\n");
  ChildResult self = Run({"validate", "--env", "local", "--file", "checked.env"});
  EXPECT_EQ(self.status, 0) << self.err;
  EXPECT_EQ(self.out, "Validation passed.\n");
}

TEST_F(ValidateBinary, ComparisonWithAnEnvironmentThatCannotBeRead) {
  WriteText(Path("checked.env"), "TOKEN=same\n");
  // qa-local is not one of the fixture's environments. The failed read becomes an ordinary rule
  // failure in stdout, with status 1, rather than a refusal.
  WriteText(Path(".quillsafe/schema.yaml"), "TOKEN:\n  - different_from:qa-local\n");
  ChildResult run = Run({"validate", "--env", "local", "--file", "checked.env"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "TOKEN: could not compare with qa-local (different_from:qa-local)\n");
  EXPECT_EQ(run.err, "Error: validation failed\n");
}

}  // namespace
}  // namespace quillsafe
