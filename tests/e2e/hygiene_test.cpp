// The hygiene group through the built binary: rotation rules in the policy file, bad policy
// files, the report in its three forms with unused variables and suppressions, and key rotation.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/child.h"
#include "testing/files.h"
#include "testing/project.h"

namespace quillsafe {
namespace {

using testing::HasSubstr;
using testutil::ChildResult;
using testutil::ReadAll;
using testutil::WriteText;

// Each test gets a fresh project with the environments local and production, so commands can name
// either one and rules can be scoped to the project or to one environment.
class HygieneBinary : public testutil::ProjectTest {
 protected:
  HygieneBinary() : ProjectTest({.environments = "local,production"}) {}

  // Parsing with exceptions turned off yields a discarded value on bad output instead of throwing,
  // so a broken reply fails the later comparisons rather than aborting the test; a nonzero status
  // is recorded but parsing still goes ahead.
  nlohmann::json runJSON(const std::vector<std::string>& args) const {
    ChildResult got = Run(args);
    EXPECT_EQ(got.status, 0) << got.err;
    return nlohmann::json::parse(got.out, nullptr, false);
  }

  // Tests also write this file directly, to feed the binary bad policies.
  std::string policy() const { return Path(".quillsafe/hygiene.yaml"); }
};

// The steps share one policy file and run in order, so each one sees what the earlier ones left;
// for example, show prints production at 60 days because update replaced the 1-day rule from add,
// and the lower-case key given to set comes back upper-cased.
TEST_F(HygieneBinary, RotationRulesAreSetListedAndRemoved) {
  struct Step {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  };
  // Failing steps expect status 1 and text on stderr only; the 1-day step expects the singular
  // "day".
  const Step steps[] = {
      {{"hygiene", "rotation", "list"}, 0, "No rotation hygiene rules found.\n", ""},
      {{"hygiene", "rotation", "list", "--json"}, 0, "[]\n", ""},
      {{"hygiene", "rotation", "set", "--key", "stripe_secret_key", "--days", "90"},
       0,
       "Set project STRIPE_SECRET_KEY rotates after 90 days.\n",
       ""},
      {{"hygiene", "rotation", "set", "--key", "A", "--days", "0"},
       1,
       "",
       "Error: rotation interval must be greater than zero days\n"},
      {{"hygiene", "rotation", "set", "--key", "A", "--days", "1.5"},
       1,
       "",
       "Error: rotation interval must be a whole number of days\n"},
      {{"hygiene", "rotation", "set", "--key", "A"}, 1, "", "Error: pass --days\n"},
      {{"hygiene", "rotation", "set", "--days", "3"}, 1, "", "Error: pass --key\n"},
      {{"hygiene", "rotation", "set", "--env", "nope", "--key", "A", "--days", "3"},
       1,
       "",
       "Error: environment \"nope\" was not found\n"},
      {{"hygiene", "rotation", "add", "--env", "production", "--key", "STRIPE_SECRET_KEY", "--days",
        "1"},
       0,
       "Set production STRIPE_SECRET_KEY rotates after 1 day.\n",
       ""},
      {{"hygiene", "rotation", "update", "--env", "production", "--key", "STRIPE_SECRET_KEY",
        "--days", "60"},
       0,
       "Set production STRIPE_SECRET_KEY rotates after 60 days.\n",
       ""},
      {{"hygiene", "rotation", "show"},
       0,
       "project STRIPE_SECRET_KEY rotates after 90 days\n"
       "production STRIPE_SECRET_KEY rotates after 60 days\n",
       ""},
      {{"hygiene", "rotation", "remove", "--key", "MISSING"},
       1,
       "",
       "Error: rotation rule for MISSING was not found\n"},
      {{"hygiene", "rotation", "unset", "--env", "production", "--key", "STRIPE_SECRET_KEY"},
       0,
       "Removed production STRIPE_SECRET_KEY rotation rule.\n",
       ""},
      {{"hygiene", "rotation", "frobnicate"},
       1,
       "",
       "Error: unknown hygiene rotation command \"frobnicate\"\n"},
  };
  // The trace prints the arguments of a failing step, since every step runs the same three checks.
  for (const Step& step : steps) {
    SCOPED_TRACE(testing::PrintToString(step.args));
    ChildResult got = Run(step.args);
    EXPECT_EQ(got.status, step.status);
    EXPECT_EQ(got.out, step.out);
    EXPECT_EQ(got.err, step.err);
  }
  // Unset removed only the production rule, so the project rule at 90 days is all that remains,
  // and the file text must match byte for byte.
  EXPECT_EQ(ReadAll(policy()),
            "rotation:\n  keys:\n    STRIPE_SECRET_KEY:\n      rotationAfterDays: 90\n");
  EXPECT_EQ(testutil::ModeOf(policy()) & 0777, 0644u);

  // Delete is another spelling of remove; its JSON names the file and the removed rule, and that
  // rule shows 0 days.
  const nlohmann::json removed =
      runJSON({"hygiene", "rotation", "delete", "--key", "STRIPE_SECRET_KEY", "--json"});
  EXPECT_EQ(removed, nlohmann::json::parse(R"({"file": ".quillsafe/hygiene.yaml",
      "rule": {"scope": "project", "key": "STRIPE_SECRET_KEY", "rotationAfterDays": 0}})"));
  EXPECT_EQ(ReadAll(policy()), "");  // written empty, not deleted
}

// Every case here must fail before writing, so the policy file, or whatever sits at its path, is
// checked after each case.
TEST_F(HygieneBinary, BadPolicyFilesFailAndWriteNothing) {
  // Unknown rules and bad durations are no rules at all.
  WriteText(policy(),
            "rotation:\n  keys:\n    A:\n      rotationAfterDays: 30d\n      maxAge: 3\n"
            "    B:\n      rotationAfterDays: 5\n    B:\n      rotationAfterDays: 7\n");
  // Key B appears twice; the expected output shows that the later value, 7, is the one kept.
  ChildResult listed = Run({"hygiene", "rotation", "list"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.out, "project B rotates after 7 days\n");

  WriteText(policy(), "rotation:\n  keys:\n" + std::string(70000, 'x') + ":\n");
  const std::string before = ReadAll(policy());
  // A read, a write and a report all stop on the same error, with nothing on stdout.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"hygiene", "rotation", "list"},
        std::vector<std::string>{"hygiene", "rotation", "set", "--key", "A", "--days", "3"},
        std::vector<std::string>{"hygiene", "report", "--json"}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    ChildResult got = Run(args);
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, "Error: " + policy() + ": line 3 is longer than 65536 bytes\n");
  }
  // Even the set command, which writes, left the file byte-identical.
  EXPECT_EQ(ReadAll(policy()), before);

  // A directory at the policy path must make set fail and name the path; it is removed afterwards
  // so the symlink case can use the same path.
  ASSERT_EQ(::unlink(policy().c_str()), 0);
  ASSERT_EQ(::mkdir(policy().c_str(), 0755), 0);
  ChildResult directory = Run({"hygiene", "rotation", "set", "--key", "A", "--days", "3"});
  EXPECT_EQ(directory.status, 1);
  EXPECT_THAT(directory.err, HasSubstr(policy()));
  ASSERT_EQ(::rmdir(policy().c_str()), 0);

  // A link in place of the file is refused and its target stays untouched.
  WriteText(Path("elsewhere.yaml"), "kept\n");
  // The link points into the project root, so its target can be read back afterwards.
  ASSERT_EQ(::symlink(Path("elsewhere.yaml").c_str(), policy().c_str()), 0);
  ChildResult linked = Run({"hygiene", "rotation", "set", "--key", "A", "--days", "3"});
  EXPECT_EQ(linked.status, 1);
  EXPECT_THAT(linked.err, HasSubstr("refusing to write hygiene policy through symlinked path"));
  EXPECT_EQ(ReadAll(Path("elsewhere.yaml")), "kept\n");
}

// Each case fails with status 1 and a single stderr line, before any report is printed.
TEST_F(HygieneBinary, ReportFlagsAndErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // The bare hygiene command takes report flags, so the clash of the two output flags is caught
  // without a subcommand; an environment list with one unknown name fails as a whole.
  const Case cases[] = {
      {{"hygiene", "--json", "--sarif"}, "Error: pass --json or --sarif, not both\n"},
      {{"hygiene", "report", "--stale-after", "3w"}, "Error: invalid duration \"3w\"\n"},
      {{"hygiene", "report", "--rotation-after", "xd"}, "Error: invalid day duration \"xd\"\n"},
      {{"hygiene", "report", "--env", "local,nope"}, "Error: environment \"nope\" was not found\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    ChildResult got = Run(c.args);
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, c.err);
  }
  // Help succeeds and goes to stdout, unlike the errors above.
  ChildResult help = Run({"hygiene", "help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out,
            "Usage: quillsafe hygiene [report|rotation|suppress|rotate] [options]\n\nCommands:\n"
            "  report    Report rotation, stale, and optional unused-variable hygiene\n"
            "  rotation  Manage variable rotation hygiene rules\n"
            "  suppress  Create a signed hygiene finding suppression\n"
            "  rotate    Rotate an environment encryption key\n");
}

// The script reads only USED_WITH_FALLBACK, so NOBODY_READS is the one unused variable; it is
// reported only when --unused is passed.
TEST_F(HygieneBinary, UnusedVariablesSuppressionsAndSarif) {
  WriteText(Path(".env"), "USED_WITH_FALLBACK=1\nNOBODY_READS=2\n");
  ASSERT_EQ(Run({"env", "push", "--env", "local"}).status, 0);
  WriteText(Path("app.py"), "import os\nx = os.getenv(\"USED_WITH_FALLBACK\", \"d\")\n");

  // Without --unused and without a policy file there is nothing to report for the two pushed
  // variables.
  ChildResult passed = Run({"hygiene", "--env", "local"});
  EXPECT_EQ(passed.status, 0) << passed.err;
  EXPECT_EQ(passed.out, "Hygiene passed for 2 variables.\n");

  nlohmann::json doc = runJSON({"hygiene", "report", "--env", "local", "--unused", "--json"});
  EXPECT_EQ(doc["schema"], "quillsafe.hygiene-report.v1");
  EXPECT_EQ(doc["environments"], nlohmann::json::array({"local"}));
  // No policy file or flag sets the interval, so 180 days is the default in force, and the key is
  // still at version 1 because nothing has rotated it.
  EXPECT_EQ(doc["rotationAfterDays"], 180);
  EXPECT_EQ(doc["summary"]["unusedVariables"], 1);
  ASSERT_EQ(doc["findings"].size(), 1u);
  EXPECT_EQ(doc["findings"][0]["code"], "unused_variable");
  EXPECT_EQ(doc["findings"][0]["key"], "NOBODY_READS");
  EXPECT_EQ(doc["environmentKeys"][0]["version"], 1);

  // A project-wide suppression from a non-interactive run with only a code.
  nlohmann::json created =
      runJSON({"hygiene", "suppress", "--code", "unused_variable", "--reason", "kept", "--json"});
  EXPECT_EQ(created["suppression"]["source"], "hygiene");
  EXPECT_EQ(created["validSignature"], true);
  // The project-wide suppression hides the one finding and links it back by id.
  doc = runJSON({"hygiene", "--env", "local", "--unused", "--json"});
  EXPECT_TRUE(doc["findings"].empty());
  EXPECT_EQ(doc["suppressedFindings"][0]["suppressionId"], created["suppression"]["id"]);
  ChildResult text = Run({"hygiene", "--env", "local", "--unused"});
  EXPECT_EQ(text.out, "Hygiene passed for 2 variables.\nSuppressed: 1 finding suppressed.\n");

  // A suppression whose signature fails is an error finding pointing at its file; the command
  // still succeeds.
  const std::string file = Path(created["file"].get<std::string>());
  // Quotes included, "kept" and "edit" are both 6 bytes long, so only the signed content changes
  // and the record keeps its layout.
  std::string record = ReadAll(file);
  record.replace(record.find("\"kept\""), 6, "\"edit\"");
  WriteText(file, record);
  // The broken suppression no longer applies, so the unused-variable warning comes back next to
  // the error finding.
  ChildResult invalid = Run({"hygiene", "--env", "local", "--unused"});
  EXPECT_EQ(invalid.status, 0) << invalid.err;
  EXPECT_THAT(invalid.out, HasSubstr("error invalid_suppression -: Suppression " +
                                     created["file"].get<std::string>() + " is invalid: "));
  EXPECT_THAT(invalid.out, HasSubstr("warning unused_variable local NOBODY_READS: "));

  // The invalid suppression is the first result, and its location is the suppression file.
  ChildResult sarif = Run({"hygiene", "--env", "local", "--unused", "--sarif"});
  ASSERT_EQ(sarif.status, 0) << sarif.err;
  const nlohmann::json log = nlohmann::json::parse(sarif.out);
  EXPECT_EQ(
      log["runs"][0]["results"][0]["locations"][0]["physicalLocation"]["artifactLocation"]["uri"],
      created["file"]);
  // The log the binary prints validates against the schema.
  WriteText(Path("report.sarif"), sarif.out);
  // ctest may not pass QS_TEST_DATA through; the build names the same folder.
  const char* fromEnv = std::getenv("QS_TEST_DATA");
  // The schema is checked as Draft 4; if jsonschema is missing, the script exits nonzero with its
  // hint on stderr, which the failing check prints.
  const std::string data = fromEnv != nullptr ? fromEnv : QS_TEST_DATA_DIR;
  ChildResult valid = testutil::RunChild(
      "/usr/bin/env", {"env", "python3", "-c",
                       "import json, sys\n"
                       "try:\n    import jsonschema\n"
                       "except ImportError:\n    sys.exit('python3-jsonschema is missing: run "
                       "scripts/install-deps.sh')\n"
                       "jsonschema.Draft4Validator(json.load(open(sys.argv[1]))).validate("
                       "json.load(open(sys.argv[2])))\n",
                       data + "/sarif-schema-2.1.0.json", Path("report.sarif")});
  EXPECT_EQ(valid.status, 0) << valid.out << valid.err;
}

// A dry run must report the current key and leave key.json byte-identical; the real rotation
// afterwards shows that version 1 was still in place.
TEST_F(HygieneBinary, RotateDryRunChangesNothing) {
  const std::string key = Path(".quillsafe/environments/local/key.json");
  const std::string before = ReadAll(key);
  const nlohmann::json meta =
      runJSON({"hygiene", "rotate", "--env", "local", "--dry-run", "--json"});
  ChildResult dry = Run({"hygiene", "rotate", "--env", "local", "--dry-run"});
  // The text form shows the same fingerprint that the JSON form reported.
  EXPECT_EQ(dry.out, "local key version 1 (" + meta["fingerprint"].get<std::string>() + ").\n");
  EXPECT_EQ(ReadAll(key), before);

  ChildResult rotated = Run({"hygiene", "rotate", "--env", "local", "--reason", "scheduled"});
  EXPECT_EQ(rotated.status, 0) << rotated.err;
  EXPECT_EQ(rotated.out, "Rotated local environment key from version 1 to 2.\n");
  // Rotate has no default environment and asks for --env.
  ChildResult missing = Run({"hygiene", "rotate"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "Error: pass --env to select an environment\n");
}

}  // namespace
}  // namespace quillsafe
