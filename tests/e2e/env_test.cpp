// The env group through the built binary: push, sync and pull of dotenv files in a scratch
// project (local and staging), the output path guards, env file save, and the refusals a
// script meets without a terminal.
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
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

using testing::HasSubstr;
using testing::StartsWith;
using testutil::ChildOptions;
using testutil::ChildResult;
using testutil::Exists;
using testutil::ModeOf;
using testutil::ReadAll;
using testutil::RunChild;
using testutil::RunQuillsafe;
using testutil::WriteText;

// A pushed file with the values that are easy to get wrong on the way through the store.
constexpr std::string_view kAwkward =
    "# awkward values\n"
    "PLAIN=hello\n"
    "QUOTED=\"say \\\"hi\\\" 'there'\"\n"
    "HASH=\"a # not a comment\"\n"
    "MULTI=\"line one\\nline two\"\n"
    "UNICODE=\"h\xc3\xa9llo \xe2\x9c\x93\"\n"
    "EMPTY=\n"
    "export EXPORTED=yes\n"
    "# DISABLED=off\n";

// Each test gets a scratch project set up with two environments, local and staging; Run, Path,
// dir_, root_ and options_ all come from the ProjectTest base.
class EnvBinary : public testutil::ProjectTest {
 protected:
  EnvBinary() : ProjectTest({.environments = "local,staging"}) {}
};

// This is a full round trip: push the awkward file, pull it into a new file, push that file back
// expecting nothing to change, then read selected values back as JSON.
TEST_F(EnvBinary, PushThenPullRoundTripsAwkwardValues) {
  WriteText(Path(".env"), std::string(kAwkward));
  ChildResult push = Run({"env", "push", "--env", "local"});
  ASSERT_EQ(push.status, 0) << push.err;
  // Eight keys are created from the nine lines of kAwkward: PLAIN, QUOTED, HASH, MULTI, UNICODE,
  // EMPTY, EXPORTED and the commented-out DISABLED. Only the "# awkward values" heading is not
  // counted.
  EXPECT_EQ(push.out, "local: 8 created, 0 updated, 0 deleted, 0 unchanged.\n");
  EXPECT_EQ(push.err, "");

  ChildResult pull = Run({"env", "pull", "--env", "local", "--file", ".env.out"});
  ASSERT_EQ(pull.status, 0) << pull.err;
  EXPECT_EQ(pull.out,
            "Wrote 8 variables to .env.out.\n"
            "Cleanup: Run `quillsafe env clean --dry-run` before committing or after sensitive "
            "local work.\n");
  const std::string pulled = ReadAll(Path(".env.out"));
  // The pulled file must end up readable and writable by its owner only.
  EXPECT_EQ(ModeOf(Path(".env.out")), 0600u);
  // These are the exact pulled forms. EMPTY comes back as "" instead of bare, the export prefix is
  // dropped, and MULTI keeps its escaped newline inside quotes. QUOTED and UNICODE are checked
  // through JSON further down instead.
  for (std::string_view line :
       {"PLAIN=hello\n", "HASH=\"a # not a comment\"\n", "MULTI=\"line one\\nline two\"\n",
        "EMPTY=\"\"\n", "EXPORTED=yes\n", "# DISABLED=off\n"}) {
    // SCOPED_TRACE names the line being checked in any failure from this loop iteration.
    SCOPED_TRACE(line);
    EXPECT_THAT(pulled, HasSubstr(std::string(line)));
  }

  // Pushing the pulled file back changes nothing, so every value came back as it went in,
  // the disabled one still disabled.
  ChildResult again = Run({"env", "push", "--env", "local", "--file", ".env.out"});
  ASSERT_EQ(again.status, 0) << again.err;
  // All 8 are unchanged, so the rewritten forms (EMPTY="" and EXPORTED without export) parse back
  // to the same stored values.
  EXPECT_EQ(again.out, "local: 0 created, 0 updated, 0 deleted, 8 unchanged.\n");
  // --only narrows the dry run to three keys, and --show-values puts their decoded values into the
  // JSON. No file is written.
  ChildResult values = Run({"env", "pull", "--env", "local", "--dry-run", "--json", "--show-values",
                            "--only", "DISABLED,UNICODE,QUOTED"});
  ASSERT_EQ(values.status, 0) << values.err;
  // The decoded value say "hi" 'there' shows up with its double quotes escaped as JSON requires.
  EXPECT_THAT(values.out, HasSubstr("\"value\": \"say \\\"hi\\\" 'there'\""));
  EXPECT_THAT(values.out, HasSubstr("\"value\": \"h\xc3\xa9llo \xe2\x9c\x93\""));
  // DISABLED is reported with a commented flag instead of being dropped or turned into a live
  // value.
  EXPECT_THAT(values.out, HasSubstr("\"commented\": true"));
  EXPECT_THAT(values.out, HasSubstr("\"written\": 3"));
}

// Pulling into an existing file replaces keys in place and appends keys the file lacks. Comments,
// blank lines, the export prefix and keys that are not stored are all kept.
TEST_F(EnvBinary, PullMergesIntoAnExistingFileKeepingCommentsAndOrder) {
  WriteText(Path(".env"), "A=1\nB=2\n");
  ASSERT_EQ(Run({"env", "push", "--env", "local"}).status, 0);
  WriteText(Path(".env.local"), "# mine\nLOCAL_ONLY=x\n\nexport B=old\n# trailing\n");
  ChildResult pull = Run({"env", "pull", "--env", "local", "--file", ".env.local"});
  ASSERT_EQ(pull.status, 0) << pull.err;
  // Tracing it: B=old becomes B=2 on the same line and keeps its export. LOCAL_ONLY stays. A is
  // new, so it lands after "# trailing".
  EXPECT_EQ(ReadAll(Path(".env.local")), "# mine\nLOCAL_ONLY=x\n\nexport B=2\n# trailing\nA=1\n");

  // The replaced content is kept beside the file, as private as the file.
  std::vector<std::string> lines;
  // stdout is split into lines so the backup path can be cut out of the second line.
  std::istringstream out(pull.out);
  for (std::string line; std::getline(out, line);)
    lines.push_back(line);
  // Expect three lines: the write summary, the backup path and the cleanup hint.
  ASSERT_EQ(lines.size(), 3u) << pull.out;
  EXPECT_EQ(lines[0], "Wrote 2 variables to .env.local.");
  // The backup is reported by its full path: the target path followed by a quillsafe-backup-
  // suffix whose ending is not pinned here.
  ASSERT_THAT(lines[1], StartsWith("Backup: " + Path(".env.local.quillsafe-backup-")));
  // Strip the "Backup: " label to get a path ReadAll can open.
  const std::string backup = lines[1].substr(std::string("Backup: ").size());
  // The backup holds the pre-merge content byte for byte.
  EXPECT_EQ(ReadAll(backup), "# mine\nLOCAL_ONLY=x\n\nexport B=old\n# trailing\n");
  EXPECT_EQ(ModeOf(backup), 0600u);
  EXPECT_THAT(lines[2], StartsWith("Cleanup: "));
}

// --replace discards the target's earlier content, and --no-backup skips the copy beside it.
TEST_F(EnvBinary, PullWithoutBackupAndReplace) {
  WriteText(Path(".env"), "A=1\n");
  ASSERT_EQ(Run({"env", "push", "--env", "local"}).status, 0);
  WriteText(Path(".env.copy"), "# gone\nOLD=1\n");
  ChildResult pull =
      Run({"env", "pull", "--env", "local", "--file", ".env.copy", "--replace", "--no-backup"});
  ASSERT_EQ(pull.status, 0) << pull.err;
  EXPECT_THAT(pull.out, testing::Not(HasSubstr("Backup:")));
  // After --replace, the "# gone" comment and OLD are gone, and only the one stored key is left.
  EXPECT_EQ(ReadAll(Path(".env.copy")), "A=1\n");
  // Only the file itself: no backup beside it.
  ChildResult list = RunChild("/bin/ls", {"ls", "-A", root_}, options_);
  EXPECT_THAT(list.out, testing::Not(HasSubstr("quillsafe-backup")));
}

TEST_F(EnvBinary, DryRunsWriteNothing) {
  WriteText(Path(".env"), "A=1\nB=\"two words\"\n");
  ASSERT_EQ(Run({"env", "push", "--env", "local"}).status, 0);
  WriteText(Path(".env.target"), "# keep\nA=0\n");

  ChildResult count = Run({"env", "pull", "--env", "local", "--file", ".env.target", "--dry-run"});
  ASSERT_EQ(count.status, 0) << count.err;
  // Without --show-values, a dry run reports only how many variables it would write.
  EXPECT_EQ(count.out, "Dry run: 2 variables would be written to .env.target.\n");

  ChildResult shown =
      Run({"env", "pull", "--env", "local", "--file", ".env.target", "--dry-run", "--show-values"});
  ASSERT_EQ(shown.status, 0) << shown.err;
  // With --show-values, the dry run prints the merged result to stdout instead. "# keep" stays, A
  // goes from 0 to 1, and B is appended with its quotes.
  EXPECT_EQ(shown.out, "# keep\nA=1\nB=\"two words\"\n");

  // Neither dry run touched the target.
  EXPECT_EQ(ReadAll(Path(".env.target")), "# keep\nA=0\n");
  // A dry run aimed at a file that does not exist must not create it.
  ChildResult fresh = Run({"env", "pull", "--env", "local", "--file", ".env.none", "--dry-run"});
  ASSERT_EQ(fresh.status, 0) << fresh.err;
  EXPECT_FALSE(Exists(Path(".env.none")));
}

TEST_F(EnvBinary, PullRefusesOutputOutsideThroughLinksAndOnDirectories) {
  WriteText(Path(".env"), "A=1\n");
  ASSERT_EQ(Run({"env", "push", "--env", "local"}).status, 0);
  // outside.env lies outside the project. The symlink below points at it, and the last check
  // proves no case wrote through to it.
  WriteText(dir_.Join("outside.env"), "X=1\n");
  ASSERT_EQ(::symlink(dir_.Join("outside.env").c_str(), Path(".env.link").c_str()), 0);
  ASSERT_EQ(::mkdir(Path("adir").c_str(), 0755), 0);
  // Each case pairs a --file value with the error text expected after "Error: ".
  struct Case {
    std::string file;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"../outside.env", "dotenv output path \"../outside.env\" must stay inside the project"},
      {".env.link", "refusing to write through symlinked dotenv output \".env.link\""},
      {"adir", "dotenv output path \"adir\" must be a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    ChildResult pull = Run({"env", "pull", "--env", "local", "--file", c.file});
    // Every refusal exits 1 and prints nothing on stdout.
    EXPECT_EQ(pull.status, 1);
    EXPECT_EQ(pull.out, "");
    EXPECT_EQ(pull.err, "Error: " + c.message + "\n");
  }
  EXPECT_EQ(ReadAll(dir_.Join("outside.env")), "X=1\n");
}

// With no --file, pushing staging reads .env.staging.
TEST_F(EnvBinary, PushJsonAndSyncDeletingAKey) {
  WriteText(Path(".env.staging"), "KEEP=1\nDROP=2\n");
  ChildResult push = Run({"env", "push", "--env", "staging", "--json"});
  ASSERT_EQ(push.status, 0) << push.err;
  // The created list is sorted (DROP before KEEP) even though the file lists KEEP first.
  EXPECT_EQ(push.out,
            "{\n"
            "  \"environment\": \"staging\",\n"
            "  \"file\": \".env.staging\",\n"
            "  \"created\": [\n    \"DROP\",\n    \"KEEP\"\n  ],\n"
            "  \"updated\": [],\n"
            "  \"deleted\": [],\n"
            "  \"unchanged\": []\n"
            "}\n");

  // DROP is removed from the file before the plain push.
  WriteText(Path(".env.staging"), "KEEP=changed\n");
  ChildResult plain = Run({"env", "push", "--env", "staging"});
  ASSERT_EQ(plain.status, 0) << plain.err;
  // A plain push updates KEEP but reports 0 deleted, so DROP stays stored.
  EXPECT_EQ(plain.out, "staging: 0 created, 1 updated, 0 deleted, 0 unchanged.\n");

  // With --sync=false and -y the run exits 0 and prints nothing. The sync below still finds DROP
  // to delete, so this run removed nothing.
  ChildResult notSync = Run({"env", "sync", "--env", "staging", "--sync=false", "-y"});
  ASSERT_EQ(notSync.status, 0) << notSync.err;
  EXPECT_EQ(notSync.out, "");

  // sync deletes the stored key the file no longer has. KEEP is unchanged because the earlier push
  // already stored "changed".
  ChildResult sync = Run({"env", "sync", "--env", "staging", "--json"});
  ASSERT_EQ(sync.status, 0) << sync.err;
  EXPECT_THAT(sync.out, HasSubstr("\"deleted\": [\n    \"DROP\"\n  ]"));
  EXPECT_THAT(sync.out, HasSubstr("\"unchanged\": [\n    \"KEEP\"\n  ]"));
}

TEST_F(EnvBinary, MissingPushFileFailsBeforeAnythingIsStored) {
  ChildResult push = Run({"env", "push", "--env", "local"});
  EXPECT_EQ(push.status, 1);
  // The error carries the full default path and the open failure text.
  EXPECT_EQ(push.err, "Error: open " + Path(".env") + ": no such file or directory\n");
}

TEST_F(EnvBinary, WithoutATerminalTheEnvironmentMustBeNamed) {
  WriteText(Path(".env"), "A=1\n");
  // Both subcommands fail with the same message, even though push would have a .env to read.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"env", "push"}, std::vector<std::string>{"env", "pull"}}) {
    SCOPED_TRACE(args[1]);
    ChildResult run = Run(args);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "Error: pass --env to select an environment\n");
  }
}

TEST_F(EnvBinary, ProtectedPullNeedsATerminal) {
  WriteText(Path(".env.staging"), "A=1\n");
  // Pushing to staging succeeds, so the refusal below applies to pull alone.
  ASSERT_EQ(Run({"env", "push", "--env", "staging"}).status, 0);
  ChildResult pull = Run({"env", "pull", "--env", "staging"});
  EXPECT_EQ(pull.status, 1);
  // The refused pull writes nothing to stdout.
  EXPECT_EQ(pull.out, "");
  EXPECT_EQ(pull.err,
            "Error: protected environment \"staging\" requires local user confirmation for "
            "env.pull; run from an interactive terminal or use a scoped QUILLSAFE_CI_TOKEN "
            "automation credential\n");
  // The file staging was pushed from is left as it was.
  EXPECT_EQ(ReadAll(Path(".env.staging")), "A=1\n");
  // A dry run that shows no values decrypts nothing for the user and needs no confirmation.
  ChildResult dry = Run({"env", "pull", "--env", "staging", "--dry-run"});
  // The dry run without shown values succeeds where the real pull was refused.
  EXPECT_EQ(dry.status, 0) << dry.err;
}

TEST_F(EnvBinary, FileSave) {
  const std::string content = "A=1\n# note\n";
  // The content travels base64-encoded on the command line and must land on disk decoded, byte for
  // byte.
  const std::string encoded = EncodeBase64(content);
  ChildResult saved =
      Run({"env", "file", "save", "--file", ".env.saved", "--content-base64", encoded});
  ASSERT_EQ(saved.status, 0) << saved.err;
  EXPECT_EQ(saved.out, "Saved .env.saved.\n");
  EXPECT_EQ(ReadAll(Path(".env.saved")), content);
  // A saved env file gets owner-only permissions, like a pulled one.
  EXPECT_EQ(ModeOf(Path(".env.saved")), 0600u);

  // Saving again to the same regular file succeeds, and --json reports the path and saved: true.
  ChildResult json =
      Run({"env", "file", "save", "--file", ".env.saved", "--content-base64", encoded, "--json"});
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(json.out, "{\n  \"file\": \".env.saved\",\n  \"saved\": true\n}\n");

  // The link target is relative, pointing at .env.saved in the same directory. The check after the
  // loop proves the refused save did not change that file.
  ASSERT_EQ(::symlink(".env.saved", Path(".env.alias").c_str()), 0);
  ASSERT_EQ(::mkdir(Path("somedir").c_str(), 0755), 0);
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"--file", "../x", "--content-base64", encoded},
       "env file save path \"../x\" must stay inside the project"},
      {{"--file", ".env.alias", "--content-base64", encoded},
       "refusing to write through symlinked env file \".env.alias\""},
      {{"--file", "somedir", "--content-base64", encoded},
       "env file save path \"somedir\" is a directory"},
      {{"--file", ".env.x"}, "--file and --content-base64 are required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    std::vector<std::string> args = {"env", "file", "save"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ChildResult run = Run(args);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "Error: " + c.err + "\n");
  }
  // The "../x" case created nothing beside the project.
  EXPECT_FALSE(Exists(dir_.Join("x")));
  EXPECT_EQ(ReadAll(Path(".env.saved")), content);

  // A file subcommand other than save gets the save usage line as its error.
  ChildResult other = Run({"env", "file", "load"});
  EXPECT_EQ(other.status, 1);
  EXPECT_EQ(other.err,
            "Error: usage: quillsafe env file save --file <PATH> --content-base64 <BASE64>\n");
}

TEST_F(EnvBinary, GroupHelpAndUnknownWords) {
  // A bare env prints the command list and exits 0.
  ChildResult help = Run({"env"});
  ASSERT_EQ(help.status, 0) << help.err;
  EXPECT_EQ(help.out,
            "Usage: quillsafe env <command> [options]\n\n"
            "Commands:\n"
            "  list     Show environments\n"
            "  create   Add a new environment\n"
            "  push     Store values from an env file\n"
            "  sync     Push and remove missing keys\n"
            "  pull     Write stored values to an env file\n"
            "  clean    Remove local env files from the project root\n"
            "  run      Run a command with decrypted environment values\n"
            "  shell    Open a shell with decrypted environment values\n"
            "  diff     Compare an env file or environment\n"
            "  history  Show signed change history\n"
            "  rename   Rename an environment\n"
            "  delete   Remove an environment\n");
  // The environment spelling with --help produces the same text.
  EXPECT_EQ(Run({"environment", "--help"}).out, help.out);
  struct Case {
    std::string word;
    std::string err;
  };
  // copy and validate get pointers to other commands. "Push" falls through to the generic message,
  // so command words are matched case-sensitively.
  const std::vector<Case> cases = {
      {"copy",
       "unknown env command \"copy\". Run `quillsafe env duplicate <source> <target>` to copy an "
       "environment."},
      {"validate",
       "unknown env command \"validate\". Run `quillsafe validate --env <env>` to check values "
       "against schema rules."},
      {"Push", "unknown env command \"Push\". Run `quillsafe env --help` for available commands"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    ChildResult run = Run({"env", c.word});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "Error: " + c.err + "\n");
  }
  // The file group has its own help, which lists only save.
  ChildResult fileHelp = Run({"env", "file", "help"});
  EXPECT_EQ(fileHelp.out,
            "Usage: quillsafe env file <command> [options]\n\nCommands:\n"
            "  save  Write env file content to disk\n");
}

}  // namespace
}  // namespace quillsafe
