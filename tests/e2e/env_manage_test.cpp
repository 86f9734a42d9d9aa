// Managing environments through the built binary: list, create with seeding, duplicate,
// rename, delete (with the presence gate of protected environments), layout generate, clean,
// diff and history, in a scratch project without a terminal.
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
using testing::Not;
using testutil::ChildResult;
using testutil::Exists;
using testutil::ReadAll;
using testutil::WriteText;

// Exercises the env subcommands of the built binary end to end, with no terminal attached. Each
// test starts from a project with local and staging environments, writes files into it, runs the
// binary and compares exit status, stdout and stderr either exactly or by substring. Push writes a
// file and pushes it into one environment so that later steps can rely on stored values. Within a
// test the commands share one project, so order matters: each command sees what the earlier ones
// created, renamed or removed.
class EnvManage : public testutil::ProjectTest {
 protected:
  EnvManage() : ProjectTest({.environments = "local,staging"}) {}

  // An ASSERT failure here returns only from Push, not from the calling test, so a failed push is
  // reported here and the test goes on to fail its later checks on the missing values.
  void Push(const std::string& environment, const std::string& file, const std::string& text) {
    WriteText(Path(file), text);
    ChildResult push = Run({"env", "push", "--env", environment, "--file", file});
    ASSERT_EQ(push.status, 0) << push.err;
  }
};

TEST_F(EnvManage, HelpListsTheWholeTableAndEveryWordWorks) {
  ChildResult help = Run({"env", "--help"});
  ASSERT_EQ(help.status, 0) << help.err;
  // Each word must appear indented by two spaces and followed by a space, so it counts only as a
  // command name in the table and not inside a description or as the start of a longer word.
  for (std::string_view word : {"list", "create", "push", "sync", "pull", "clean", "run", "shell",
                                "diff", "history", "rename", "delete"}) {
    SCOPED_TRACE(word);
    EXPECT_THAT(help.out, HasSubstr("  " + std::string(word) + " "));
  }
  // This list adds duplicate and layout, which the help table is not required to show, and checks
  // only that each word accepts --help without a "not available" message on stderr; the exit
  // status is not checked.
  for (std::string_view word :
       {"list", "create", "clean", "diff", "history", "rename", "delete", "duplicate", "layout"}) {
    SCOPED_TRACE(word);
    ChildResult run = Run({"env", std::string(word), "--help"});
    EXPECT_THAT(run.err, Not(HasSubstr("not available")));
  }
}

TEST_F(EnvManage, ListShowsCountsAndTheLatestUpdate) {
  ChildResult empty = Run({"env", "list"});
  ASSERT_EQ(empty.status, 0) << empty.err;
  // Columns are padded to their widest entry, the counts are right-aligned, and "-" marks an
  // environment that has never been updated.
  EXPECT_EQ(empty.out,
            "Name     Type     Variables  Last updated\n"
            "-------  -------  ---------  ------------\n"
            "local    local            0  -\n"
            "staging  staging          0  -\n");
  Push("local", ".env", "A=1\nB=2\n");
  ChildResult json = Run({"env", "list", "--json"});
  ASSERT_EQ(json.status, 0) << json.err;
  // Only the start of lastUpdated is matched, because the time of the push differs on every run.
  EXPECT_THAT(json.out, HasSubstr("\"name\": \"local\",\n    \"type\": \"local\",\n"
                                  "    \"variables\": 2,\n    \"lastUpdated\": \"20"));
  // The never-updated staging entry ends right after "variables": 0, so the JSON form leaves out
  // lastUpdated rather than printing "-".
  EXPECT_THAT(json.out, HasSubstr("\"name\": \"staging\",\n    \"type\": \"staging\",\n"
                                  "    \"variables\": 0\n  }"));
}

TEST_F(EnvManage, CreateSeedsAndRefuses) {
  // local holds two keys. In the table the default seed copies 1 variable while keys-only reports
  // 2 keys, so the default mode leaves one of the two out.
  Push("local", ".env", "PLAIN=1\nAPI_TOKEN=secret\n");
  WriteText(Path("seed.env"), "FROM_FILE=x\n");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  };
  // The cases run in order against the same project. The fourth re-creates the qa made by the
  // first, so it reports "already exists" but still seeds. Every qa4 case fails.
  const Case cases[] = {
      // From an environment the mode becomes non-sensitive unless one is given.
      {{"qa", "--from-env", "local"},
       0,
       "Created \"qa\" environment and seeded 1 variable from local.\n",
       ""},
      {{"qa2", "--from-env", "local", "--seed", "keys-only"},
       0,
       "Created \"qa2\" environment and seeded key layout from local with 2 keys.\n",
       ""},
      {{"qa3", "--from-file", "seed.env", "--seed", "all"},
       0,
       "Created \"qa3\" environment and seeded 1 variable from seed.env.\n",
       ""},
      {{"qa", "--from-env", "local", "--seed", "all"},
       0,
       "qa already exists and seeded 1 variable from local.\n",
       ""},
      {{"staging"}, 0, "staging already exists.\n", ""},
      {{"local", "--from-env", "local"},
       1,
       "",
       "Error: source environment must be different from the new environment\n"},
      {{"qa4", "--from-env", "nowhere"},
       1,
       "",
       "Error: environment \"nowhere\" is not defined in .quillsafe/quillsafe.yaml\n"},
      {{"qa4", "--from-env", "local", "--from-file", "seed.env"},
       1,
       "",
       "Error: use --from-env or --from-file, not both\n"},
      {{"qa4", "--seed", "bogus"}, 1, "", ""},
      {{}, 1, "", "Error: pass --env\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    std::vector<std::string> args = {"env", "create"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ChildResult run = Run(args);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_EQ(run.out, c.out);
    // Only the bogus seed mode leaves the expected error empty, so the wording of that message is
    // not pinned.
    if (!c.err.empty()) {
      EXPECT_EQ(run.err, c.err);
    }
  }
  // No --seed is given here, and the JSON names the mode that from-env seeding falls back to.
  ChildResult json = Run({"env", "create", "qa5", "--from-env", "local", "--json"});
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_THAT(json.out, HasSubstr("\"created\": true,\n  \"seededFrom\": \"local\",\n"
                                  "  \"seedMode\": \"insensitive\",\n  \"seeded\": {"));
  ChildResult list = Run({"env", "list", "--json"});
  // qa was seeded twice, 1 variable each time, and now holds 2. The second seeding therefore added
  // a key to the set instead of replacing it. Names other than local and staging get type custom.
  EXPECT_THAT(list.out,
              HasSubstr("\"name\": \"qa\",\n    \"type\": \"custom\",\n    \"variables\": 2"));
  // Every qa4 attempt failed, and none of them left an environment behind.
  EXPECT_THAT(list.out, Not(HasSubstr("\"name\": \"qa4\"")));
}

TEST_F(EnvManage, DuplicateRenameAndDelete) {
  Push("local", ".env", "PLAIN=1\nAPI_TOKEN=secret\n");
  ChildResult dup = Run({"env", "duplicate", "local", "copy", "--seed", "all"});
  ASSERT_EQ(dup.status, 0) << dup.err;
  EXPECT_EQ(dup.out, "Duplicated local to copy.\n");

  // rename takes either two positional names or --from/--to. The second call renames the result of
  // the first, so the copy becomes moved and then dev.
  ChildResult positional = Run({"env", "rename", "copy", "moved"});
  ASSERT_EQ(positional.status, 0) << positional.err;
  EXPECT_EQ(positional.out, "Renamed copy to moved.\n");
  ChildResult flags = Run({"env", "rename", "--from", "moved", "--to", "dev", "--json"});
  ASSERT_EQ(flags.status, 0) << flags.err;
  EXPECT_EQ(flags.out, "{\n  \"from\": \"moved\",\n  \"to\": \"dev\"\n}\n");

  // An unprotected environment still needs --assume-yes or -y, and without it the command exits
  // with status 1.
  ChildResult unconfirmed = Run({"env", "delete", "--env", "dev"});
  EXPECT_EQ(unconfirmed.status, 1);
  EXPECT_EQ(unconfirmed.err, "Error: pass --assume-yes to confirm\n");
  ChildResult deleted = Run({"env", "delete", "--env", "dev", "-y"});
  ASSERT_EQ(deleted.status, 0) << deleted.err;
  EXPECT_EQ(deleted.out, "Deleted dev.\n");

  // A protected environment needs the person at the keyboard, also when -y is given.
  ChildResult gated = Run({"env", "delete", "--env", "staging", "-y"});
  // This run has no terminal, so the local user confirmation cannot be given and -y does not
  // replace it.
  EXPECT_EQ(gated.status, 1);
  EXPECT_THAT(gated.err, HasSubstr("Error: protected environment \"staging\" requires local user "
                                   "confirmation for env.delete"));
  // The refused delete left staging in place, and the earlier delete removed dev.
  ChildResult list = Run({"env", "list", "--json"});
  EXPECT_THAT(list.out, HasSubstr("\"name\": \"staging\""));
  EXPECT_THAT(list.out, Not(HasSubstr("\"name\": \"dev\"")));
}

TEST_F(EnvManage, LayoutGenerateFollowsTheFileOrder) {
  // MIDDLE is commented out but still appears in the layout at its own position. The keys follow
  // the file's line order, not alphabetical order.
  WriteText(Path("order.env"), "ZED=1\n# MIDDLE=2\nALPHA=3\n");
  ChildResult json =
      Run({"env", "layout", "generate", "--env", "local", "--file", "order.env", "--json"});
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(json.out,
            "{\n  \"environment\": \"local\",\n  \"keys\": [\n    \"ZED\",\n    \"MIDDLE\",\n"
            "    \"ALPHA\"\n  ]\n}\n");
  // Without --file, and with no .env written in this test, the layout for local has no keys.
  ChildResult text = Run({"env", "layout", "generate", "--env", "local"});
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.out, "Generated layout for local with 0 keys.\n");
  // Any verb other than generate gets the layout usage line.
  ChildResult bad = Run({"env", "layout", "make"});
  EXPECT_EQ(bad.err, "Error: usage: quillsafe env layout generate --env <ENV> [--file <PATH>]\n");
}

TEST_F(EnvManage, CleanListsAndRemovesOnlyLocalEnvFiles) {
  // Only .env and the .env.<name> files are expected to count. .env.example is kept unless
  // requested, and keep.env has the wrong form.
  for (std::string_view name : {".env", ".env.local", ".env.staging", ".env.example", "keep.env"})
    WriteText(Path(std::string(name)), "A=1\n");
  // A directory whose name fits the pattern must not be listed or removed.
  ASSERT_EQ(::mkdir(Path(".env.d").c_str(), 0700), 0);
  WriteText(dir_.Join("outside.txt"), "precious\n");
  // A symlink that points outside the project is used to check that cleaning removes the link and
  // leaves its target alone.
  ASSERT_EQ(::symlink((dir_.Join("outside.txt")).c_str(), Path(".env.link").c_str()), 0);

  ChildResult dry = Run({"env", "clean", "--dry-run"});
  ASSERT_EQ(dry.status, 0) << dry.err;
  // Four entries in byte order: .env, .env.link, .env.local, .env.staging. The symlink counts,
  // while the directory, .env.example and keep.env do not.
  EXPECT_EQ(dry.out,
            "Dry run: 4 local env files would be removed.\n"
            "  .env\n  .env.link\n  .env.local\n  .env.staging\n");
  // --include-example adds .env.example to the list, and the empty removed array together with
  // dryRun true shows that nothing was deleted.
  ChildResult withExample = Run({"env", "clean", "--dry-run", "--include-example", "--json"});
  ASSERT_EQ(withExample.status, 0) << withExample.err;
  EXPECT_THAT(withExample.out, HasSubstr("\"files\": [\n    \".env\",\n    \".env.example\","));
  EXPECT_THAT(withExample.out, HasSubstr("\"removed\": [],\n  \"dryRun\": true"));
  // After two dry runs every candidate file must still exist.
  for (std::string_view name : {".env", ".env.local", ".env.staging", ".env.link"})
    EXPECT_TRUE(Exists(Path(std::string(name)))) << name;

  ChildResult unconfirmed = Run({"env", "clean"});
  EXPECT_EQ(unconfirmed.status, 1);
  EXPECT_EQ(unconfirmed.err, "Error: pass --assume-yes to confirm\n");
  EXPECT_TRUE(Exists(Path(".env")));

  // Without --include-example the count is again 4, and .env.example survives, as checked below.
  ChildResult clean = Run({"env", "clean", "-y"});
  ASSERT_EQ(clean.status, 0) << clean.err;
  EXPECT_THAT(clean.out, HasSubstr("Removed 4 local env files.\n"));
  for (std::string_view name : {".env", ".env.local", ".env.staging"})
    EXPECT_FALSE(Exists(Path(std::string(name)))) << name;
  struct stat st {};
  // lstat fails on the link path because the link itself is gone, while the file it pointed to
  // keeps its content.
  EXPECT_NE(::lstat(Path(".env.link").c_str(), &st), 0);  // the link went, not its target
  EXPECT_EQ(ReadAll(dir_.Join("outside.txt")), "precious\n");
  EXPECT_TRUE(Exists(Path(".env.example")));
  EXPECT_TRUE(Exists(Path("keep.env")));
  EXPECT_TRUE(Exists(Path(".env.d")));

  // The second clean finds nothing left to remove; only its message is checked, not its status.
  ChildResult none = Run({"env", "clean", "-y"});
  EXPECT_EQ(none.out, "No local env files found.\n");
  // clean takes no positional arguments.
  EXPECT_EQ(Run({"env", "clean", "extra"}).err, "Error: usage: quillsafe env clean [options]\n");
}

TEST_F(EnvManage, DiffOfAFileAndOfTwoEnvironments) {
  // The stored side is pushed from .env.push so that .env can then be written as a different
  // working file to diff against.
  Push("local", ".env.push", "SAME=1\nCHANGED=old\nGONE=x\nBLANKED=was\n");
  WriteText(Path(".env"), "SAME=1\nCHANGED=new value\nADDED=\"a b\"\nBLANKED=\n");
  ChildResult hidden = Run({"env", "diff", "--env", "local"});
  ASSERT_EQ(hidden.status, 0) << hidden.err;
  // Worked counts: ADDED is only in .env (+), GONE only in local (-), CHANGED and BLANKED differ
  // (~), and SAME matches. That gives 1 added, 2 changed, 1 removed and 1 unchanged.
  EXPECT_EQ(hidden.out,
            "Diff: .env -> local\n+ ADDED\n~ BLANKED\n~ CHANGED\n- GONE\n"
            "Summary: 1 added, 2 changed, 1 removed, 1 unchanged.\n");
  ChildResult shown = Run({"env", "diff", "--env", "local", "--show-values"});
  ASSERT_EQ(shown.status, 0) << shown.err;
  // The file value is printed quoted when it holds a space, and the stored value is printed as it
  // is. BLANKED, emptied in the file, is still listed with no value on either side.
  EXPECT_EQ(shown.out,
            "Diff: .env -> local\n+ ADDED=\"a b\"\n~ BLANKED\n~ CHANGED=\"new value\" -> old\n"
            "- GONE=x\nSummary: 1 added, 2 changed, 1 removed, 1 unchanged.\n");

  // --only SAME limits the diff to one key. It exists in local but not in the empty staging, so it
  // is marked + just as keys found only on the left side were in the file diff.
  ChildResult envs = Run({"env", "diff", "--from", "local", "--to", "staging", "--only", "SAME"});
  ASSERT_EQ(envs.status, 0) << envs.err;
  EXPECT_EQ(envs.out,
            "Diff: local -> staging\n+ SAME\nSummary: 1 added, 0 changed, 0 removed, "
            "0 unchanged.\n");
  // Environment diff (--from/--to) and file diff (--env/--file) exclude each other.
  ChildResult both = Run({"env", "diff", "--from", "local", "--file", ".env"});
  EXPECT_EQ(both.status, 1);
  EXPECT_EQ(both.err,
            "Error: pass either --from/--to for environment diff or --env/--file for file diff, "
            "not both\n");
  ChildResult same = Run({"env", "diff", "--from", "local", "--to", "local"});
  EXPECT_EQ(same.err, "Error: target environment must be different from source environment\n");
  // The JSON form carries no value fields at all, since no --show-values was given.
  ChildResult json = Run({"env", "diff", "--env", "local", "--json"});
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_THAT(json.out, Not(HasSubstr("Value")));
  EXPECT_THAT(json.out, HasSubstr("\"summary\": {\n    \"added\": 1,"));
}

TEST_F(EnvManage, HistoryFiltersAndLimits) {
  // Three pushes with a different A each time give three push events to filter.
  for (int i = 0; i < 3; ++i)
    Push("local", ".env", "A=" + std::to_string(i) + "\n");
  // A non-numeric --limit is accepted, and the command still succeeds.
  ChildResult all = Run({"env", "history", "--json", "--limit", "abc"});
  ASSERT_EQ(all.status, 0) << all.err;
  ChildResult one = Run({"env", "history", "--json", "--limit", "1", "--action", "env.pushed"});
  ASSERT_EQ(one.status, 0) << one.err;
  std::size_t count = 0;
  // Each event carries one "action" key, so counting those keys counts the events: --limit 1 must
  // leave exactly one.
  for (std::size_t at = one.out.find("\"action\""); at != std::string::npos;
       at = one.out.find("\"action\"", at + 1))
    ++count;
  EXPECT_EQ(count, 1u);
  EXPECT_THAT(one.out, HasSubstr("\"action\": \"env.pushed\""));

  ChildResult text = Run({"env", "history", "--env", "local", "--action", "env.pushed"});
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_THAT(text.out, testing::StartsWith("When"));
  // The row begins with the action and the environment in padded columns.
  EXPECT_THAT(text.out, HasSubstr("  env.pushed  local        -    test ("));
  ChildResult none = Run({"env", "history", "--action", "no.such"});
  EXPECT_EQ(none.out, "No history events found.\n");
  // var history uses the same filtering and prints the same empty-result message.
  ChildResult viaVar = Run({"var", "history", "--action", "no.such"});
  EXPECT_EQ(viaVar.out, "No history events found.\n");
}

}  // namespace
}  // namespace quillsafe
