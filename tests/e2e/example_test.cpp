// The example group through the built binary: keys from stored variables, schema files and
// code, values only where they are safe and agree, dry runs, and where the file may be written.
#include <sys/stat.h>
#include <unistd.h>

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
using testutil::Exists;
using testutil::ReadAll;
using testutil::WriteText;

// Each test gets a project with two environments, local and dev, so keys and values can come from
// either.
class ExampleBinary : public testutil::ProjectTest {
 protected:
  ExampleBinary() : ProjectTest({.environments = "local,dev"}) {}

  // The helper writes in.env and pushes it. A failing ASSERT here returns from the helper only,
  // and the calling test goes on.
  void push(const std::string& environment, const std::string& dotenv) const {
    WriteText(Path("in.env"), dotenv);
    ChildResult got = Run({"env", "push", "--env", environment, "--file", "in.env"});
    ASSERT_EQ(got.status, 0) << got.err;
    // Without a terminal the example update is not offered.
    EXPECT_THAT(got.out, testing::Not(HasSubstr(".env.example")));
  }
};

TEST_F(ExampleBinary, GeneratesSafeSortedKeysFromStoreSchemaAndCode) {
  // The assembled token is what GITHUB gets pushed with, and the generated file shows it blanked.
  const std::string token = std::string("gh") + "p_" + std::string(36, 'a');
  push("local", "APP_URL=https://shop.test\nDATABASE_URL=postgres://app:pw@db/app\nGITHUB=" +
                    token + "\nSTRIPE_KEY=plain\nSAME=one\nDIFFERS=one\n");
  push("dev", "SAME=one\nDIFFERS=two\n");
  WriteText(Path(".quillsafe/schema.yaml"), "FROM_SCHEMA:\n  - required\n");
  WriteText(Path("app.js"), "const p = process.env.FROM_CODE || 'fallback';\n");

  // Keys are gathered from both environments, the schema file and process.env use in app.js, then
  // sorted.
  ChildResult got = Run({"example", "generate"});
  ASSERT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.out,
            "Generated .env.example with 8 keys.\nAdded: APP_URL, DATABASE_URL, DIFFERS, "
            "FROM_CODE, FROM_SCHEMA, GITHUB, SAME, STRIPE_KEY\n");
  // Tracing the values: APP_URL is kept, and SAME is kept because local and dev agree. DIFFERS is
  // blank because they disagree (one against two). FROM_CODE and FROM_SCHEMA have no stored value.
  // DATABASE_URL, GITHUB and STRIPE_KEY are blanked.
  EXPECT_EQ(ReadAll(Path(".env.example")),
            "APP_URL=https://shop.test\nDATABASE_URL=\nDIFFERS=\nFROM_CODE=\nFROM_SCHEMA=\n"
            "GITHUB=\nSAME=one\nSTRIPE_KEY=\n");
  // The mask keeps only the permission bits. The example file is 0644, not the 0600 of pulled env
  // files.
  EXPECT_EQ(testutil::ModeOf(Path(".env.example")) & 0777, 0644u);

  // Every value is asked for: sensitive-looking ones still stay out of the committed file.
  ChildResult all = Run({"example", "generate", "--values", "all", "--replace", "--env", "local"});
  ASSERT_EQ(all.status, 0) << all.err;
  EXPECT_EQ(ReadAll(Path(".env.example")),
            "APP_URL=https://shop.test\nDATABASE_URL=\nDIFFERS=one\nFROM_CODE=\nFROM_SCHEMA=\n"
            "GITHUB=\nSAME=one\nSTRIPE_KEY=\n");
}

TEST_F(ExampleBinary, DryRunsJsonAndFlagErrors) {
  push("local", "A=1\n");
  WriteText(Path(".env.example"), "# keep me\nA=\nOLD=x\n");
  ChildResult dry = Run({"example", "generate", "--dry-run"});
  ASSERT_EQ(dry.status, 0) << dry.err;
  // The dry run prints the merge. The comment and OLD stay, and A is filled from local.
  EXPECT_EQ(dry.out, "# keep me\nA=1\nOLD=x\n");
  EXPECT_EQ(ReadAll(Path(".env.example")), "# keep me\nA=\nOLD=x\n");

  ChildResult json = Run({"example", "generate", "--dry-run", "--json", "--prune"});
  ASSERT_EQ(json.status, 0) << json.err;
  // The comparison is made on parsed JSON, so key order and spacing do not matter. Without --env,
  // both environments are listed, sorted.
  EXPECT_EQ(nlohmann::json::parse(json.out), nlohmann::json::parse(R"({"file": ".env.example",
      "environments": ["dev", "local"], "valueMode": "non-sensitive", "keys": ["A"],
      "added": [], "existing": ["A"], "removed": ["OLD"], "dryRun": true, "written": false})"));
  EXPECT_EQ(ReadAll(Path(".env.example")), "# keep me\nA=\nOLD=x\n");

  ChildResult pruned = Run({"example", "generate", "--prune"});
  // The real prune writes the file and drops OLD, but keeps the comment.
  EXPECT_EQ(pruned.out, "Generated .env.example with 1 key.\nRemoved: OLD\n");
  EXPECT_EQ(ReadAll(Path(".env.example")), "# keep me\nA=1\n");

  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Each bad flag set exits 1 with the exact error on stderr.
  const Case cases[] = {
      {{"--prune", "--no-prune"}, "Error: pass either --prune or --no-prune, not both\n"},
      {{"--replace", "--no-prune"},
       "Error: --replace removes undiscovered keys; pass --prune or --replace without "
       "--no-prune\n"},
      {{"--values", "secret"},
       "Error: invalid example value mode \"secret\"; use blank, non-sensitive, or all\n"},
      {{"--env", "nope"}, "Error: environment \"nope\" was not found\n"},
      {{"--file", "../outside.example"},
       "Error: env file save path \"../outside.example\" must stay inside the project\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    std::vector<std::string> args = {"example", "generate"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ChildResult got = Run(args);
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.err, c.err);
  }
  EXPECT_EQ(Run({"example", "bogus"}).err, "Error: unknown example command \"bogus\"\n");
}

TEST_F(ExampleBinary, NeverWritesThroughALink) {
  push("local", "A=1\n");
  WriteText(Path("target.txt"), "kept\n");
  // .env.example is a symlink to target.txt, so a write to it would reach target.txt.
  ASSERT_EQ(::symlink(Path("target.txt").c_str(), Path(".env.example").c_str()), 0);
  ChildResult got = Run({"example", "generate"});
  EXPECT_EQ(got.status, 1);
  // The run fails and the link's target keeps its content.
  EXPECT_EQ(ReadAll(Path("target.txt")), "kept\n");
}

}  // namespace
}  // namespace quillsafe
