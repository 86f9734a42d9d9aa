// The schema group through the built binary: help and unknown words at each level, whole-file
// saves and deletes kept inside the project, and rule and key edits with the exact files they
// leave behind.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/base64.h"
#include "testing/child.h"
#include "testing/files.h"
#include "testing/project.h"

namespace quillsafe {
namespace {

using testutil::ChildOptions;
using testutil::ChildResult;
using testutil::Exists;
using testutil::ModeOf;
using testutil::ReadAll;
using testutil::RunChild;
using testutil::RunQuillsafe;
using testutil::WriteText;

// One invocation and its exact outcome; an empty out or err means that stream must be empty.
struct Case {
  std::vector<std::string> args;
  int status;
  std::string out;
  std::string err;
};

class SchemaBinary : public testutil::ProjectTest {
 protected:
  SchemaBinary() : ProjectTest({.environments = "local"}) {}

  // Cases run in the given order, so each one sees the files left by the ones before it; EXPECT
  // rather than ASSERT lets every case run and report, and the trace prints the arguments of the
  // failing one.
  void RunCases(const std::vector<Case>& cases) const {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::PrintToString(c.args));
      ChildResult run = Run(c.args);
      EXPECT_EQ(run.status, c.status);
      EXPECT_EQ(run.out, c.out);
      EXPECT_EQ(run.err, c.err);
    }
  }
};

// A bare group word, help, -h and --help all print that level's usage to stdout with status 0,
// while an unknown word fails with status 1 and an error on stderr that names the level it was
// given at.
TEST_F(SchemaBinary, GroupHelpAndUnknownWords) {
  const std::string top =
      "Usage: quillsafe schema <file|rule|key> <command> [options]\n\n"
      "Commands:\n"
      "  rule  Add, remove, or update validation rules\n"
      "  key   Rename or remove schema keys\n"
      "  file  Save or delete schema files\n";
  const std::string rule =
      "Usage: quillsafe schema rule <command> [options]\n\n"
      "Commands:\n"
      "  add     Add a rule to a key\n"
      "  remove  Remove a rule from a key\n"
      "  update  Replace a rule on a key\n";
  const std::string key =
      "Usage: quillsafe schema key <command> [options]\n\n"
      "Commands:\n"
      "  remove  Delete a schema key\n"
      "  rename  Rename a schema key\n";
  const std::string file =
      "Usage: quillsafe schema file <command> [options]\n\n"
      "Commands:\n"
      "  save    Save schema content to disk\n"
      "  delete  Delete a schema file\n";
  RunCases({
      {{"schema"}, 0, top, ""},
      {{"schema", "help"}, 0, top, ""},
      {{"schema", "rule"}, 0, rule, ""},
      {{"schema", "rule", "-h"}, 0, rule, ""},
      {{"schema", "key", "--help"}, 0, key, ""},
      {{"schema", "file"}, 0, file, ""},
      {{"schema", "rules"}, 1, "", "Error: unknown schema command \"rules\"\n"},
      {{"schema", "rule", "delete"}, 1, "", "Error: unknown schema rule command \"delete\"\n"},
      {{"schema", "key", "add"}, 1, "", "Error: unknown schema key command \"add\"\n"},
      {{"schema", "file", "load"}, 1, "", "Error: unknown schema file command \"load\"\n"},
  });
}

// The content has a CR, a control byte and 0xff; base64 carries them through argv unchanged, and
// the saved file must match byte for byte with mode 0644.
TEST_F(SchemaBinary, FileSaveWritesExactBytesInsideTheProject) {
  // Not parsed: any bytes, even ones that are no schema at all, arrive unchanged.
  const std::string content = "PORT:\n  - integer\r\n\x01 not yaml \xff\n";
  const std::string encoded = EncodeBase64(content);
  ChildResult saved = Run({"schema", "file", "save", "--file", ".quillsafe/schemas/local.yaml",
                           "--content-base64", encoded});
  ASSERT_EQ(saved.status, 0) << saved.err;
  EXPECT_EQ(saved.out, "Saved .quillsafe/schemas/local.yaml.\n");
  EXPECT_EQ(ReadAll(Path(".quillsafe/schemas/local.yaml")), content);
  EXPECT_EQ(ModeOf(Path(".quillsafe/schemas/local.yaml")), 0644u);

  // An absolute path inside the project is accepted, the missing nested/dir parents are created,
  // and the JSON reports the path as it was given.
  ChildResult json = Run({"schema", "file", "save", "--file", Path("nested/dir/s.yml"),
                          "--content-base64", encoded, "--json"});
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(json.out,
            "{\n  \"file\": \"" + Path("nested/dir/s.yml") + "\",\n  \"saved\": true\n}\n");
  EXPECT_EQ(ReadAll(Path("nested/dir/s.yml")), content);
  // No temporary file is left beside the target.
  ChildResult list = RunChild("/bin/ls", {"ls", "-A", Path("nested/dir")}, options_);
  EXPECT_EQ(list.out, "s.yml\n");
}

// Each refusal gets its own setup: link.yaml is a symlink to a file outside the project, linkdir a
// symlink to a directory outside it, adir.yaml a directory, and plain a regular file used as a
// parent.
TEST_F(SchemaBinary, FileSaveRefusals) {
  const std::string encoded = EncodeBase64("A:\n  - required\n");
  WriteText(dir_.Join("outside.yaml"), "outside\n");
  ASSERT_EQ(::mkdir(dir_.Join("elsewhere").c_str(), 0755), 0);
  ASSERT_EQ(::symlink(dir_.Join("outside.yaml").c_str(), Path("link.yaml").c_str()), 0);
  ASSERT_EQ(::symlink(dir_.Join("elsewhere").c_str(), Path("linkdir").c_str()), 0);
  ASSERT_EQ(::mkdir(Path("adir.yaml").c_str(), 0755), 0);
  WriteText(Path("plain"), "x\n");
  auto save = [&](const std::string& file) {
    return std::vector<std::string>{"schema",           "file", "save", "--file", file,
                                    "--content-base64", encoded};
  };
  // A symlinked file is refused by name, while a path through a symlinked directory is reported as
  // leaving the project; a path of one space counts as missing, and bad base64 is reported with
  // the offset where it fails.
  RunCases({
      {save("../outside.yaml"), 1, "",
       "Error: schema file path \"../outside.yaml\" must stay inside the project\n"},
      {save(dir_.Join("outside.yaml")), 1, "",
       "Error: schema file path \"" + dir_.Join("outside.yaml") +
           "\" must stay inside the project\n"},
      {save("link.yaml"), 1, "",
       "Error: refusing to write through symlinked schema file \"link.yaml\"\n"},
      {save("linkdir/new/s.yaml"), 1, "",
       "Error: schema file path \"linkdir/new/s.yaml\" must stay inside the project\n"},
      {save("adir.yaml"), 1, "", "Error: schema file path \"adir.yaml\" is a directory\n"},
      {save("plain/s.yaml"), 1, "",
       "Error: schema file parent path \"" + Path("plain") + "\" is not a directory\n"},
      {save(" "), 1, "", "Error: schema file path is required\n"},
      {{"schema", "file", "save", "--file", "x.yaml"},
       1,
       "",
       "Error: --file and --content-base64 are required\n"},
      {{"schema", "file", "save", "--file", "x.yaml", "--content-base64", "@@@@"},
       1,
       "",
       "Error: illegal base64 data at input byte 0\n"},
  });
  // After every refusal nothing was written: the outside file is unchanged, nothing was created
  // through linkdir, and x.yaml, whose path was acceptable, does not exist.
  EXPECT_EQ(ReadAll(dir_.Join("outside.yaml")), "outside\n");
  EXPECT_FALSE(Exists(dir_.Join("elsewhere/new")));
  EXPECT_FALSE(Exists(Path("x.yaml")));
}

// Deleting is idempotent: the second delete of the same file still succeeds and reports deleted
// true.
TEST_F(SchemaBinary, FileDelete) {
  WriteText(Path(".quillsafe/schema.yaml"), "A:\n  - required\n");
  WriteText(dir_.Join("outside.yaml"), "outside\n");
  ASSERT_EQ(::symlink(dir_.Join("outside.yaml").c_str(), Path("link.yaml").c_str()), 0);
  RunCases({
      {{"schema", "file", "delete", "--file", ".quillsafe/schema.yaml"},
       0,
       "Deleted .quillsafe/schema.yaml.\n",
       ""},
      // Already gone: still a success.
      {{"schema", "file", "delete", "--file", ".quillsafe/schema.yaml", "--json"},
       0,
       "{\n  \"file\": \".quillsafe/schema.yaml\",\n  \"deleted\": true\n}\n",
       ""},
      {{"schema", "file", "delete"}, 1, "", "Error: pass --file\n"},
      {{"schema", "file", "delete", "--file", "../outside.yaml"},
       1,
       "",
       "Error: schema file path \"../outside.yaml\" must stay inside the project\n"},
      {{"schema", "file", "delete", "--file", "link.yaml"},
       1,
       "",
       "Error: refusing to write through symlinked schema file \"link.yaml\"\n"},
  });
  EXPECT_FALSE(Exists(Path(".quillsafe/schema.yaml")));
  // The refused symlink itself is kept, and so is the file it points to.
  EXPECT_TRUE(Exists(Path("link.yaml")));
  EXPECT_EQ(ReadAll(dir_.Join("outside.yaml")), "outside\n");
}

// Rule edits on the default schema file, each checked against the exact text it leaves.
TEST_F(SchemaBinary, RuleAddRemoveAndUpdate) {
  const std::string schema = Path(".quillsafe/schema.yaml");
  auto rule = [](const std::string& sub, std::vector<std::string> flags) {
    std::vector<std::string> args = {"schema", "rule", sub};
    args.insert(args.end(), flags.begin(), flags.end());
    return args;
  };
  const std::string updated = "Updated .quillsafe/schema.yaml.\n";
  RunCases({
      {rule("add", {"--key", "PORT", "--rule", "min:3"}), 0, updated, ""},
      // The same rule twice is listed twice; spaces around name and argument go.
      {rule("add", {"--key", " PORT ", "--rule", " min : 3 "}), 0, updated, ""},
      {rule("add", {"--key", "PORT", "--rule", "regex:^[0-9]+:x$"}), 0, updated, ""},
      {rule("add", {"--key", "NAME", "--rule", "required", "--json"}), 0,
       "{\n  \"file\": \".quillsafe/schema.yaml\",\n  \"saved\": true\n}\n", ""},
  });
  // NAME comes before PORT although PORT was added first; the two min:3 adds appear as duplicates,
  // and some rules come back single-quoted, as the expected text shows.
  EXPECT_EQ(ReadAll(schema),
            "NAME:\n  - required\nPORT:\n  - min:3\n  - min:3\n  - 'regex:^[0-9]+:x$'\n");
  EXPECT_EQ(ModeOf(schema), 0644u);

  // Exit 0 and the Updated message do not mean that a rule matched; only the file shows whether
  // anything changed.
  RunCases({
      // A space makes a different text: nothing matches, nothing changes.
      {rule("remove", {"--key", "PORT", "--rule", "min: 3"}), 0, updated, ""},
  });
  EXPECT_EQ(ReadAll(schema),
            "NAME:\n  - required\nPORT:\n  - min:3\n  - min:3\n  - 'regex:^[0-9]+:x$'\n");
  // A single remove of min:3 drops both duplicate copies, and update replaces the regex rule,
  // leaving only max:9 under PORT.
  RunCases({
      {rule("update", {"--key", "PORT", "--old-rule", "regex:^[0-9]+:x$", "--new-rule", "max:9"}),
       0, updated, ""},
      {rule("remove", {"--key", "PORT", "--rule", "min:3"}), 0, updated, ""},
  });
  EXPECT_EQ(ReadAll(schema), "NAME:\n  - required\nPORT:\n  - max:9\n");
  // The last rule of a key takes the key with it.
  RunCases({{rule("remove", {"--key", "PORT", "--rule", "max:9"}), 0, updated, ""}});
  EXPECT_EQ(ReadAll(schema), "NAME:\n  - required\n");

  // Another file, created with its directory.
  RunCases(
      {{rule("add", {"--file", ".quillsafe/schemas/local.yaml", "--key", "A", "--rule", "in:a,b"}),
        0, "Updated .quillsafe/schemas/local.yaml.\n", ""}});
  EXPECT_EQ(ReadAll(Path(".quillsafe/schemas/local.yaml")), "A:\n  - 'in:a,b'\n");
}

// With no terminal to ask on, every missing flag is an error naming the flag, and the schema file
// is left as written.
TEST_F(SchemaBinary, RuleRefusalsWithoutATerminal) {
  const std::string schema = Path(".quillsafe/schema.yaml");
  WriteText(schema, "A:\n  - required\n");
  RunCases({
      {{"schema", "rule", "add", "--rule", "required"}, 1, "", "Error: pass --key\n"},
      {{"schema", "rule", "add", "--key", "B"}, 1, "", "Error: pass --rule\n"},
      {{"schema", "rule", "remove", "--key", "A"}, 1, "", "Error: pass --rule\n"},
      {{"schema", "rule", "update", "--key", "A", "--new-rule", "string"},
       1,
       "",
       "Error: pass --old-rule\n"},
      {{"schema", "rule", "update", "--key", "A", "--old-rule", "required"},
       1,
       "",
       "Error: pass --new-rule\n"},
      {{"schema", "rule", "add", "--file", "../x.yaml", "--key", "A", "--rule", "string"},
       1,
       "",
       "Error: schema file path \"../x.yaml\" must stay inside the project\n"},
  });
  EXPECT_EQ(ReadAll(schema), "A:\n  - required\n");
}

TEST_F(SchemaBinary, KeyRemoveAndRename) {
  const std::string schema = Path(".quillsafe/schema.yaml");
  // The leading comment line is absent from every expected file below, so any rewrite drops it.
  WriteText(schema, "# comment\nA:\n  - required\n  - min:3\nB:\n  - string\nC:\n  - email\n");
  const std::string updated = "Updated .quillsafe/schema.yaml.\n";
  // Renaming A onto B gives B the rules of A, so the old B rules, string, are gone.
  RunCases({
      // Onto a key with rules of its own: they are replaced.
      {{"schema", "key", "rename", "--old-key", "A", "--new-key", "B"}, 0, updated, ""},
      // Onto itself: the rules stay.
      {{"schema", "key", "rename", "--old-key", "C", "--new-key", "C"}, 0, updated, ""},
  });
  EXPECT_EQ(ReadAll(schema), "B:\n  - required\n  - min:3\nC:\n  - email\n");
  RunCases({
      {{"schema", "key", "rename", "--old-key", "C", "--new-key", "D", "--json"},
       0,
       "{\n  \"file\": \".quillsafe/schema.yaml\",\n  \"saved\": true\n}\n",
       ""},
      {{"schema", "key", "remove", "--key", "B"}, 0, updated, ""},
  });
  EXPECT_EQ(ReadAll(schema), "D:\n  - email\n");
  RunCases({
      {{"schema", "key", "remove"}, 1, "", "Error: pass --key\n"},
      {{"schema", "key", "rename", "--new-key", "E"}, 1, "", "Error: pass --old-key\n"},
      {{"schema", "key", "rename", "--old-key", "D"}, 1, "", "Error: pass --new-key\n"},
  });
  EXPECT_EQ(ReadAll(schema), "D:\n  - email\n");
}

}  // namespace
}  // namespace quillsafe
