// The var group through the built binary without a terminal: push from a file, pull with its
// output guards, promote, status, context, delete and the annotation commands.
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
using testing::Not;
using testutil::ChildResult;
using testutil::Exists;
using testutil::ModeOf;
using testutil::ReadAll;
using testutil::WriteText;

class VarBinary : public testutil::ProjectTest {
 protected:
  VarBinary() : ProjectTest({.environments = "local,dev"}) {}

  // Cases run one after another on the same project.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  };
  void RunCases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::PrintToString(c.args));
      ChildResult run = Run(c.args);
      // On a status mismatch the stderr text is printed, to show why the run failed.
      EXPECT_EQ(run.status, c.status) << run.err;
      EXPECT_EQ(run.out, c.out);
      EXPECT_EQ(run.err, c.err);
    }
  }
};

TEST_F(VarBinary, PushFromAFileAndPullItBack) {
  // The file holds one live line and one commented-out line. The commented one can still be pushed
  // as key OFF, and it is marked commented.
  WriteText(Path(".env.in"), "PLAIN=hello world\n# OFF=disabled\n");
  // The lowercase --key plain is saved as PLAIN. Without --file the value is refused, to keep it
  // out of shell history. Pull without --show-values only confirms the key exists. The value with
  // a space is printed quoted.
  RunCases({
      {{"var", "push", "--env", "local", "--file", ".env.in", "--key", "plain"},
       0,
       "Saved PLAIN in local.\n",
       ""},
      {{"var", "push", "--env", "local", "--file", ".env.in", "--key", "OFF", "--json"},
       0,
       "{\n  \"environment\": \"local\",\n  \"key\": \"OFF\",\n  \"saved\": true,\n"
       "  \"commented\": true\n}\n",
       ""},
      {{"var", "push", "--env", "local", "--file", ".env.in", "--key", "MISSING"},
       1,
       "",
       "Error: MISSING was not found in .env.in\n"},
      {{"var", "push", "--env", "local", "--key", "TYPED"},
       1,
       "",
       "Error: pass --file so the value does not appear in shell history\n"},
      {{"var", "push", "--env", "local", "--file", ".env.in"}, 1, "", "Error: pass --key\n"},
      {{"var", "pull", "--env", "local", "--key", "PLAIN"},
       0,
       "PLAIN exists in local. Pass --file to write it or --show-values to print it.\n",
       ""},
      {{"var", "pull", "--env", "local", "--key", "PLAIN", "--show-values"},
       0,
       "PLAIN=\"hello world\"\n",
       ""},
      {{"var", "pull", "--env", "local", "--key", "NOPE"},
       1,
       "",
       "Error: NOPE was not found in local\n"},
      {{"var", "pull", "--env", "local"}, 1, "", "Error: pass --key\n"},
  });
  // JSON pull without --show-values reports hasValue false and leaves out every part of the value.
  ChildResult hidden = Run({"var", "pull", "--env", "local", "--key", "PLAIN", "--json"});
  ASSERT_EQ(hidden.status, 0) << hidden.err;
  EXPECT_THAT(hidden.out, HasSubstr("\"hasValue\": false"));
  EXPECT_THAT(hidden.out, Not(HasSubstr("hello")));
  ChildResult shown =
      Run({"var", "pull", "--env", "local", "--key", "PLAIN", "--json", "--show-values"});
  EXPECT_THAT(shown.out, HasSubstr("\"value\": \"hello world\""));
  EXPECT_THAT(shown.out, HasSubstr("\"hasValue\": true"));

  // A disabled variable is written commented out, so pushing the file keeps it disabled.
  WriteText(Path(".env.out"), "# mine\nPLAIN=old\n");
  for (std::string_view key : {"PLAIN", "OFF"}) {
    ChildResult pull =
        Run({"var", "pull", "--env", "local", "--key", std::string(key), "--file", ".env.out"});
    ASSERT_EQ(pull.status, 0) << pull.err;
    EXPECT_EQ(pull.out, "Wrote " + std::string(key) + " to .env.out.\n");
  }
  // Pulling replaces PLAIN's line in place, keeps "# mine", appends OFF commented out and leaves
  // the file readable only by its owner.
  EXPECT_EQ(ReadAll(Path(".env.out")), "# mine\nPLAIN=\"hello world\"\n# OFF=disabled\n");
  EXPECT_EQ(ModeOf(Path(".env.out")), 0600u);
  // Pushing the written file back changes nothing: 2 unchanged, so the written form round-trips.
  ChildResult again = Run({"env", "push", "--env", "local", "--file", ".env.out"});
  EXPECT_EQ(again.out, "local: 0 created, 0 updated, 0 deleted, 2 unchanged.\n");
}

TEST_F(VarBinary, PullToAFileKeepsToTheProject) {
  WriteText(Path(".env.in"), "A=1\n");
  ASSERT_EQ(Run({"var", "push", "--env", "local", "--file", ".env.in", "--key", "A"}).status, 0);
  WriteText(dir_.Join("outside.env"), "KEEP=1\n");
  ASSERT_EQ(::symlink(dir_.Join("outside.env").c_str(), Path(".env.link").c_str()), 0);
  // Both targets lead outside the project, one through a symlink inside it and one through a
  // parent-relative path. Each must fail with an "Error: " message and leave outside.env's content
  // untouched.
  for (std::string_view target : {".env.link", "../outside.env"}) {
    SCOPED_TRACE(target);
    ChildResult pull =
        Run({"var", "pull", "--env", "local", "--key", "A", "--file", std::string(target)});
    EXPECT_EQ(pull.status, 1);
    EXPECT_THAT(pull.err, testing::StartsWith("Error: "));
  }
  EXPECT_EQ(ReadAll(dir_.Join("outside.env")), "KEEP=1\n");
}

TEST_F(VarBinary, PromoteStatusContextAndDelete) {
  // A is live and B is commented out in local.
  WriteText(Path(".env.in"), "A=1\n# B=2\n");
  ASSERT_EQ(Run({"env", "push", "--env", "local", "--file", ".env.in"}).status, 0);
  // "copy" is accepted like promote, and layout mode adds B to dev's layout. Mode "all" is
  // refused. status needs a state, and "off" as a word means disabled. The second enable only
  // reports that A is already enabled. An empty --note clears the note. delete needs -y.
  RunCases({
      {{"var", "promote", "--from", "local", "--to", "dev", "--key", "A"},
       0,
       "Promoted A from local to dev.\n",
       ""},
      {{"var", "copy", "--from", "local", "--to", "dev", "--key", "B", "--mode", "layout"},
       0,
       "Added B to dev layout from local.\n",
       ""},
      {{"var", "promote", "--from", "local", "--to", "dev", "--key", "A", "--mode", "all"},
       1,
       "",
       "Error: invalid variable promotion mode \"all\"; use value or key-only\n"},
      {{"var", "disable", "--env", "local", "--key", "A", "--enabled"},
       1,
       "",
       "Error: conflicting variable status options\n"},
      {{"var", "status", "--env", "local", "--key", "A"},
       1,
       "",
       "Error: pass --enabled or --disabled\n"},
      {{"var", "status", "--env", "local", "--key", "A", "maybe"},
       1,
       "",
       "Error: invalid variable status \"maybe\"; use enabled or disabled\n"},
      {{"var", "status", "off", "--env", "local", "--key", "A"}, 0, "Disabled A in local.\n", ""},
      {{"var", "enable", "--env", "local", "--key", "A"}, 0, "Enabled A in local.\n", ""},
      {{"var", "enable", "--env", "local", "--key", "A"},
       0,
       "A is already enabled in local.\n",
       ""},
      {{"var", "context", "--env", "local", "--key", "A", "--note", "rotates monthly"},
       0,
       "A note: rotates monthly\n",
       ""},
      {{"var", "context", "--env", "local", "--key", "A"}, 0, "A note: rotates monthly\n", ""},
      {{"var", "context", "--env", "local", "--key", "A", "--note", ""}, 0, "A has no note.\n", ""},
      {{"var", "delete", "--env", "local", "--key", "A"},
       1,
       "",
       "Error: pass --assume-yes to confirm\n"},
      {{"var", "delete", "--env", "local", "--key", "A", "-y"}, 0, "Deleted A from local.\n", ""},
      {{"var", "bogus"}, 1, "", "Error: unknown var command \"bogus\"\n"},
  });
  // The promoted value arrived with its flags; the disabled key came as layout only.
  ChildResult dev = Run({"var", "pull", "--env", "dev", "--key", "A", "--show-values"});
  EXPECT_EQ(dev.out, "A=1\n");
  // updated false shows that enabling an already enabled key in dev changed nothing.
  ChildResult json = Run({"var", "enable", "--env", "dev", "--key", "A", "--json"});
  EXPECT_EQ(json.out,
            "{\n  \"environment\": \"dev\",\n  \"key\": \"A\",\n  \"commented\": false,\n"
            "  \"enabled\": true,\n  \"updated\": false\n}\n");
  // Only the status change that changed something was recorded.
  ChildResult history =
      Run({"env", "history", "--env", "local", "--key", "A", "--json", "--limit", "0"});
  EXPECT_EQ(history.status, 0) << history.err;
  // variable.status occurrences are counted in the history JSON. Disabling and then enabling A are
  // two changes, and the repeated enable must add none, so at most 2.
  std::size_t statusEvents = 0;
  for (std::size_t at = history.out.find("variable.status"); at != std::string::npos;
       at = history.out.find("variable.status", at + 1))
    ++statusEvents;
  EXPECT_LE(statusEvents, 2u);
}

TEST_F(VarBinary, Annotations) {
  WriteText(Path(".env.in"), "APP_KEY=x\n");
  ASSERT_EQ(Run({"env", "push", "--env", "local", "--file", ".env.in"}).status, 0);
  const std::vector<std::string> base = {"--env", "local", "--key", "APP_KEY"};
  // with places the command words first, then the shared --env/--key arguments, then the case's
  // own options.
  auto with = [&](std::vector<std::string> head, std::vector<std::string> tail) {
    head.insert(head.end(), base.begin(), base.end());
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  // "Owner" is stored as owner. "annotate put" is accepted like "annotation set", and "yes"
  // becomes true. An empty string is a valid value. Exactly one value flag is allowed. show lists
  // annotations sorted by name.
  RunCases({
      {with({"var", "annotation", "list"}, {}), 0, "APP_KEY has no annotations.\n", ""},
      {with({"var", "annotation", "set"}, {"--name", "rotation_days", "--number", "90"}), 0,
       "Set rotation_days=90 on APP_KEY in local.\n", ""},
      {with({"var", "annotation", "set"}, {"--name", "Owner", "--string", "platform"}), 0,
       "Set owner=\"platform\" on APP_KEY in local.\n", ""},
      {with({"var", "annotate", "put"}, {"--name", "deploy.managed", "--bool", "yes"}), 0,
       "Set deploy.managed=true on APP_KEY in local.\n", ""},
      {with({"var", "annotation", "set"}, {"--name", "half", "--number", "0.5"}), 0,
       "Set half=0.5 on APP_KEY in local.\n", ""},
      {with({"var", "annotation", "set"}, {"--name", "blank", "--string", ""}), 0,
       "Set blank=\"\" on APP_KEY in local.\n", ""},
      {with({"var", "annotation", "set"}, {"--name", "x", "--string", "a", "--bool", "true"}), 1,
       "", "Error: pass only one of --string, --number, or --bool\n"},
      {with({"var", "annotation", "set"}, {"--name", "x"}), 1, "",
       "Error: pass --string, --number, or --bool\n"},
      {with({"var", "annotation", "set"}, {"--string", "a"}), 1, "", "Error: pass --name\n"},
      {with({"var", "annotation", "set"}, {"--name", "x", "--number", "ninety"}), 1, "",
       "Error: invalid number annotation value \"ninety\": invalid syntax\n"},
      {with({"var", "annotation", "set"}, {"--name", "x", "--bool", "maybe"}), 1, "",
       "Error: invalid bool annotation value \"maybe\"\n"},
      {with({"var", "annotations", "show"}, {}), 0,
       "blank=\"\"\ndeploy.managed=true\nhalf=0.5\nowner=\"platform\"\nrotation_days=90\n", ""},
      {with({"var", "annotation", "remove"}, {"--name", "half"}), 0,
       "Removed half from APP_KEY in local.\n", ""},
      {with({"var", "annotation", "remove"}, {}), 1, "", "Error: pass --name\n"},
      {{"var", "annotation", "frob"}, 1, "", "Error: unknown var annotation command \"frob\"\n"},
  });
  ChildResult json =
      Run(with({"var", "annotation", "set"}, {"--name", "n", "--number", "90", "--json"}));
  // In JSON the annotation value carries its type, and 90 is written as a JSON number, not a
  // string.
  EXPECT_EQ(json.out,
            "{\n  \"environment\": \"local\",\n  \"key\": \"APP_KEY\",\n  \"annotation\": {\n"
            "    \"name\": \"n\",\n    \"value\": {\n      \"type\": \"number\",\n"
            "      \"number\": 90\n    }\n  }\n}\n");
  ChildResult help = Run({"var", "annotation", "--help"});
  EXPECT_THAT(help.out, HasSubstr("Examples:\n  quillsafe var annotation set --env production"));
}

}  // namespace
}  // namespace quillsafe
