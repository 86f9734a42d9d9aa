// Pull and diff on projects made by Setup: default files, merging into existing files in
// layout order, selection, dry runs, backups, refused output paths, disabled variables that
// survive a round trip, and the comparison of files and environments.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.h"
#include "base/files.h"
#include "domain/json.h"
#include "domain/records.h"
#include "dotenv/dotenv.h"
#include "platform/process.h"
#include "security/primitives.h"
#include "store/repository.h"
#include "unit/store/fixture.h"

namespace quillsafe::store {
namespace {

namespace fs = std::filesystem;
using Keys = std::vector<std::string>;
using Values = std::map<std::string, std::string>;

// compact is the file form of a JSON value on one line, for comparing whole results.
std::string compact(const domain::JSON& value) {
  std::string out;
  std::istringstream lines(domain::WriteIndented(value));
  for (std::string line; std::getline(lines, line);) {
    std::string_view text = line;
    text.remove_prefix(std::min(text.find_first_not_of(' '), text.size()));
    out += text;
  }
  for (std::size_t at = out.find("\": "); at != std::string::npos; at = out.find("\": ", at)) {
    out.erase(at + 2, 1);
  }
  return out;
}

class PullTest : public ::testing::Test {
 public:
  PullTest() : dir_(project_.Base() + "/fresh") {
    fs::create_directories(dir_);
    platform::ProcessSpec git;
    git.argv = {"git", "init", "-q", dir_};
    git.captureStdout = git.captureStderr = true;
    (void)platform::RunProcess(git);
    SetupOptions options;
    options.environments = {{"local", ""}, {"staging", ""}, {"production", ""}};
    Result<Repository> made = store::Setup(dir_, options);
    EXPECT_TRUE(made.Ok()) << made.Err().Message();
    if (made) repo_.emplace(std::move(*made));
  }

  Repository& repo() { return *repo_; }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  void write(const std::string& name, const std::string& text) const {
    std::ofstream(path(name), std::ios::binary) << text;
  }
  std::string read(const std::string& name) const {
    Result<std::string> text = ReadFile(path(name));
    return text ? *text : "<missing>";
  }

  void push(const std::string& env, const Values& values, const Keys& order = {}) {
    std::map<std::string, VariablePutInput> inputs;
    for (const auto& [key, value] : values)
      inputs[key] = VariablePutInput{value, std::nullopt};
    Result<PushResult> pushed =
        repo().PutVariablesWithMetadataOrdered(env, inputs, order, {"seed", false});
    ASSERT_TRUE(pushed.Ok()) << pushed.Err().Message();
  }

  std::size_t events(std::string_view action) {
    Result<std::vector<domain::Event>> history = repo().History("", "", action, 0);
    EXPECT_TRUE(history.Ok()) << history.Err().Message();
    return history ? history->size() : 0;
  }

  PullOutcome pull(const std::string& env, const PullOptions& options) {
    PullOutcome outcome;
    Error err = repo().Pull(env, options, outcome);
    EXPECT_FALSE(err) << err.Message();
    return outcome;
  }

  std::string pullFailure(const std::string& env, const PullOptions& options) {
    PullOutcome outcome;
    Error err = repo().Pull(env, options, outcome);
    return err ? err.Message() : std::string();
  }

  testfixture::ScratchProject project_;
  std::string dir_;
  std::optional<Repository> repo_;
};

TEST_F(PullTest, DefaultFilesAreNamedAfterTheEnvironment) {
  // The names "local" and "default" both map to the bare .env file, and any other environment gets
  // .env followed by a dot and its own name.
  EXPECT_EQ(defaultEnvFileName("local"), ".env");
  EXPECT_EQ(defaultEnvFileName("default"), ".env");
  EXPECT_EQ(defaultEnvFileName("staging"), ".env.staging");

  push("local", {{"A", "1"}});
  push("staging", {{"S", "two words"}});
  // An empty PullOptions pulls to the environment's default file, and outcome.content holds the
  // same text that is written to that file.
  PullOutcome local = pull("local", {});
  EXPECT_EQ(local.result.file, ".env");
  EXPECT_EQ(read(".env"), "A=1\n");
  EXPECT_EQ(local.content, "A=1\n");
  PullOutcome staging = pull("staging", {});
  EXPECT_EQ(staging.result.file, ".env.staging");
  // A value that contains a space is written inside double quotes, while the plain value of A
  // above is written bare.
  EXPECT_EQ(read(".env.staging"), "S=\"two words\"\n");

  // The pulled file is created with mode 0600, which gives read and write to the owner only. Each
  // pull also records one env.pulled event whose details name the file that was written.
  struct stat st {};
  ASSERT_EQ(::stat(path(".env.staging").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  Result<std::vector<domain::Event>> pulled = repo().History("staging", "", "env.pulled", 0);
  ASSERT_TRUE(pulled.Ok() && pulled->size() == 1u);
  EXPECT_EQ(pulled->front().details.at("file").Text(), ".env.staging");

  // Values stay out of the result unless asked for.
  ASSERT_EQ(local.result.variables.size(), 1u);
  // By default each variable is reported with an empty value and with valueOmitted set. The
  // compact JSON below pins the key order and shows that no value field appears at all.
  EXPECT_TRUE(local.result.variables[0].value.empty());
  EXPECT_TRUE(local.result.variables[0].valueOmitted);
  EXPECT_TRUE(local.result.variables[0].sensitive);
  EXPECT_EQ(compact(ToJSON(local.result)),
            R"({"environment":"local","file":".env","dryRun":false,"variables":[{"key":"A",)"
            R"("hasValue":false,"valueOmitted":true,"sensitive":true}],"written":1})");
  // ShowValue fills in the value and sets hasValue. SkipEvent keeps this third pull out of the
  // history, so the count stays at the two earlier pulls of local and staging, which also shows
  // that events() spans every environment.
  PullOptions shown;
  shown.ShowValue = true;
  shown.SkipEvent = true;
  const PullOutcome withValues = pull("local", shown);
  EXPECT_EQ(withValues.result.variables[0].value, "1");
  EXPECT_TRUE(withValues.result.variables[0].hasValue);
  EXPECT_EQ(events("env.pulled"), 2u);  // SkipEvent recorded nothing
}

TEST_F(PullTest, MergingKeepsTheFileAndAppendsNewKeysInLayoutOrder) {
  // The explicit order Z, A, M differs from the map's alphabetical order, so any order that shows
  // up in the file can only have come from the stored layout.
  push("local", {{"Z", "z"}, {"A", "a"}, {"M", "m"}}, {"Z", "A", "M"});
  // The existing file has a comment, an export prefix, a blank line and an inline comment, and all
  // of these must survive the merge.
  write(".env", "# header\nexport A=old\n\nKEEP=1 # mine\n");
  pull("local", {});
  // The merge rewrites A's value in place and keeps its export prefix. The lines it does not
  // manage stay untouched, and the stored keys that were absent from the file (Z and M) are
  // appended at the end in layout order.
  EXPECT_EQ(read(".env"), "# header\nexport A=a\n\nKEEP=1 # mine\nZ=z\nM=m\n");

  PullOptions replace;
  // Replace throws away the old file content and writes only the stored keys, in layout order.
  replace.Replace = true;
  pull("local", replace);
  EXPECT_EQ(read(".env"), "Z=z\nA=a\nM=m\n");
}

TEST_F(PullTest, OnlySelectsStoredKeysAndIgnoresUnknownOnes) {
  push("local", {{"A", "1"}, {"B", "2"}});
  PullOptions options;
  // Entries in Only are trimmed, so " B " selects B. Empty entries and keys that are not stored
  // are skipped without any error.
  options.Only = {" B ", "", "NOT_STORED"};
  PullOutcome outcome = pull("local", options);
  EXPECT_EQ(read(".env"), "B=2\n");
  EXPECT_EQ(outcome.result.written, 1);
  ASSERT_EQ(outcome.result.variables.size(), 1u);
  EXPECT_EQ(outcome.result.variables[0].key, "B");
}

TEST_F(PullTest, ADryRunWritesNothing) {
  push("local", {{"A", "1"}});
  write(".env", "OLD=1\n");
  // The test takes a snapshot of every file in the repository so it can check later that the dry
  // run left all of them untouched.
  const auto before = testfixture::Files(dir_);
  const std::size_t pulledBefore = events("env.pulled");
  PullOptions options;
  options.DryRun = true;
  // Backup is combined with DryRun here to show that a dry run creates no backup either.
  options.Backup = true;
  PullOutcome outcome = pull("local", options);
  // content is what would have been written: the old OLD line followed by the appended A line,
  // with written counting 1.
  EXPECT_EQ(outcome.content, "OLD=1\nA=1\n");
  EXPECT_TRUE(outcome.result.dryRun);
  EXPECT_TRUE(outcome.result.backupFile.empty());
  EXPECT_EQ(outcome.result.written, 1);
  // No file changed and no backup appeared. The env.pulled count is also unchanged, so a dry run
  // records no event.
  EXPECT_EQ(testfixture::Files(dir_), before);
  EXPECT_EQ(events("env.pulled"), pulledBefore);
}

TEST_F(PullTest, ABackupIsMadeOnlyOfANonEmptyOldFile) {
  push("local", {{"A", "1"}});
  // 2026-01-01T09:30:00.5Z
  const auto fixed =
      std::chrono::system_clock::time_point(std::chrono::milliseconds(1767259800500));
  // The backup suffix below is derived from the time this scoped clock returns, cut to the whole
  // second. The fixed instant's half second therefore does not appear in the name.
  security::ScopedClock clock([fixed] { return fixed; });
  const std::string suffix = ".quillsafe-backup-20260101T093000Z";
  PullOptions options;
  options.Backup = true;

  struct Case {
    const char* name;
    std::optional<std::string> old;
    bool backup;
  };
  // There are three cases: no old file, an empty old file, and an old file with text. Only the
  // last case produces a backup.
  for (const Case& c : {Case{"missing", std::nullopt, false}, Case{"empty", "", false},
                        Case{"holding text", "OLD=1\n", true}}) {
    SCOPED_TRACE(c.name);
    // Each case first removes the .env file and any backup left by the previous case, so the
    // exists check reflects only this pull.
    fs::remove(path(".env"));
    fs::remove(path(".env") + suffix);
    if (c.old) write(".env", *c.old);
    PullOutcome outcome = pull("local", options);
    EXPECT_EQ(fs::exists(path(".env") + suffix), c.backup);
    if (!c.backup) {
      EXPECT_TRUE(outcome.result.backupFile.empty());
      // When no backup is made, the JSON result leaves out backupFile entirely instead of showing
      // an empty string.
      EXPECT_EQ(ToJSON(outcome.result).Find("backupFile"), nullptr);
      continue;
    }
    // backupFile is the full path inside the repository directory, whereas result.file earlier was
    // the bare relative name.
    EXPECT_EQ(outcome.result.backupFile, path(".env") + suffix);
    EXPECT_EQ(read(".env" + suffix), *c.old);
    // The merge still happens after the backup is taken, so .env ends up holding the old line
    // followed by A.
    EXPECT_EQ(read(".env"), "OLD=1\nA=1\n");
    struct stat st {};
    ASSERT_EQ(::stat(outcome.result.backupFile.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

TEST_F(PullTest, BackupsWithinOneSecondAreCountedAndNeverReplaced) {
  push("local", {{"A", "1"}});
  const auto fixed =
      std::chrono::system_clock::time_point(std::chrono::milliseconds(1767259800500));
  security::ScopedClock clock([fixed] { return fixed; });
  const std::string first = path(".env") + ".quillsafe-backup-20260101T093000Z";
  PullOptions options;
  options.Backup = true;
  // Replace makes each pull rewrite .env. All three pulls fall in the same frozen clock second, so
  // their backup names would collide.
  options.Replace = true;
  const std::vector<std::string> olds = {"FIRST=1\n", "SECOND=1\n", "THIRD=1\n"};
  // A colliding name gets -2, then -3, appended. The first backup is never overwritten by a later
  // one.
  const std::vector<std::string> names = {first, first + "-2", first + "-3"};
  for (std::size_t i = 0; i < olds.size(); ++i) {
    SCOPED_TRACE(i);
    write(".env", olds[i]);
    PullOutcome outcome = pull("local", options);
    EXPECT_EQ(outcome.result.backupFile, names[i]);
  }
  // Every backup keeps the exact old content it was taken from, and each one has mode 0600.
  for (std::size_t i = 0; i < olds.size(); ++i) {
    Result<std::string> kept = ReadFile(names[i]);
    ASSERT_TRUE(kept.Ok()) << names[i];
    EXPECT_EQ(*kept, olds[i]);
    struct stat st {};
    ASSERT_EQ(::stat(names[i].c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

TEST_F(PullTest, OutputOutsideTheProjectThroughALinkOrOntoADirectoryIsRefused) {
  push("local", {{"A", "1"}});
  write("target.env", "T=1\n");
  // link.env points to a file that is inside the project, yet the write is still refused simply
  // because the output path is a symlink.
  fs::create_symlink(path("target.env"), path("link.env"));
  fs::create_directory(path("dir.env"));
  // The snapshot covers the whole project base, which is the parent of dir_. That is where
  // ../outside.env would land if it were written.
  const auto before = testfixture::Files(project_.Base());
  struct Case {
    const char* file;
    const char* message;
  };
  for (const Case& c : {
           Case{"../outside.env",
                "dotenv output path \"../outside.env\" must stay inside the "
                "project"},
           Case{"link.env", "refusing to write through symlinked dotenv output \"link.env\""},
           Case{"dir.env", "dotenv output path \"dir.env\" must be a regular file"},
       }) {
    SCOPED_TRACE(c.file);
    PullOptions options;
    options.File = c.file;
    EXPECT_EQ(pullFailure("local", options), c.message);
  }
  // None of the refused pulls created or changed any file, including target.env behind the link.
  EXPECT_EQ(testfixture::Files(project_.Base()), before);
}

TEST_F(PullTest, ADisabledVariableStaysDisabledThroughPullAndPush) {
  push("local", {{"A", "1"}, {"B", "2"}, {"C", "3"}});
  ASSERT_FALSE(repo().SetVariableCommented("local", "A", "1", true, ""));
  ASSERT_FALSE(repo().SetVariableCommented("local", "C", "3", true, ""));
  // In the file, C is active with an export prefix and B exists only as a commented-out line,
  // while the store has A and C disabled.
  write(".env", "export C=old\n# B=disabled here\n");
  PullOutcome outcome = pull("local", {});
  // An active key replacing a commented-out line is active again.
  EXPECT_EQ(read(".env"), "# export C=3\nB=2\n# A=1\n");
  // In the merge traced above, C's line keeps its export prefix but is commented out because C is
  // disabled. B replaces its commented line as an active line, and A, which was missing, is
  // appended commented out.
  ASSERT_EQ(outcome.result.variables.size(), 3u);
  EXPECT_TRUE(outcome.result.variables[0].commented);
  EXPECT_FALSE(outcome.result.variables[1].commented);

  // Push the pulled file as the push command reads it: commented-out entries disabled.
  dotenv::File file = dotenv::ParseText(read(".env"));
  std::map<std::string, VariablePutInput> inputs;
  for (const auto& [key, entry] : file.Entries)
    inputs[key] = VariablePutInput{entry.Value, entry.Disabled};
  Result<PushResult> pushed = repo().PutVariablesWithMetadata("local", inputs, {"again", false});
  ASSERT_TRUE(pushed.Ok()) << pushed.Err().Message();
  // All three keys come back unchanged, which shows that both the values and the disabled state
  // survive the round trip from store to file to store.
  EXPECT_EQ(pushed->unchanged, (Keys{"A", "B", "C"}));
  Result<std::map<std::string, domain::Variable>> stored = repo().ReadVariables("local");
  ASSERT_TRUE(stored.Ok());
  EXPECT_TRUE(stored->at("A").commented);
  EXPECT_FALSE(stored->at("B").commented);
  EXPECT_TRUE(stored->at("C").commented);

  // A diff against the default file compares the commented-out entries by value as well, so it
  // reports no additions, changes or removals.
  Result<domain::EnvDiff> diff = repo().Diff("local", "", {}, false);
  ASSERT_TRUE(diff.Ok()) << diff.Err().Message();
  EXPECT_EQ(*diff->unchanged, (Keys{"A", "B", "C"}));
  EXPECT_EQ(diff->summary.added + diff->summary.changed + diff->summary.removed, 0);
}

TEST_F(PullTest, ThousandVariablesPullInLayoutOrder) {
  Values values;
  Keys order;
  // The keys are built from 999 down to 0. The map sorts them as text (KEY_0, KEY_1, KEY_10, …),
  // so any numeric descending order in the output must come from the layout order.
  for (int i = 999; i >= 0; --i) {
    const std::string key = "KEY_" + std::to_string(i);
    values[key] = std::to_string(i);
    order.push_back(key);
  }
  push("local", values, order);
  PullOutcome outcome = pull("local", {});
  EXPECT_EQ(outcome.result.written, 1000);
  // The content starts at 999 and ends at 0, which is the pushed order and not the text order of
  // the map.
  EXPECT_TRUE(outcome.content.starts_with("KEY_999=999\nKEY_998=998\n"));
  EXPECT_TRUE(outcome.content.ends_with("KEY_1=1\nKEY_0=0\n"));
}

TEST(BuildEnvDiff, ClassifiesEveryKeyOfBothSides) {
  // From the JSON below, the first map is the local or source side and the second is the stored or
  // target side.
  const Values first = {{"ADDED", "a"}, {"CHANGED", "new"}, {"SAME", "s"}, {"SKIPPED", "x"}};
  const Values second = {{"CHANGED", "old"}, {"REMOVED", "r"}, {"SAME", "s"}};
  // The selection is trimmed, and its empty entry and the absent key are ignored. SKIPPED is left
  // out because it is not selected.
  const Keys only = {" ADDED ", "CHANGED", "REMOVED", "SAME", "", "ABSENT"};
  // With values shown, an added entry carries localValue and sourceValue, a removed entry carries
  // storedValue and targetValue, and a changed entry carries all four.
  const domain::EnvDiff shown = buildEnvDiff(first, second, only, true);
  EXPECT_EQ(compact(domain::ToJSON(shown)),
            R"({"environment":"","file":"",)"
            R"("added":[{"key":"ADDED","localValue":"a","sourceValue":"a"}],)"
            R"("changed":[{"key":"CHANGED","localValue":"new","storedValue":"old",)"
            R"("sourceValue":"new","targetValue":"old"}],)"
            R"("removed":[{"key":"REMOVED","storedValue":"r","targetValue":"r"}],)"
            R"("unchanged":["SAME"],)"
            R"("summary":{"added":1,"changed":1,"removed":1,"unchanged":1}})");
  // With values hidden, each entry holds only its key, but the summary counts are identical to the
  // shown version.
  const domain::EnvDiff hidden = buildEnvDiff(first, second, only, false);
  EXPECT_EQ(compact(domain::ToJSON(hidden.summary)), compact(domain::ToJSON(shown.summary)));
  for (const auto* list : {&*hidden.added, &*hidden.changed, &*hidden.removed}) {
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ(compact(domain::ToJSON(list->front())), "{\"key\":\"" + list->front().key + "\"}");
  }
  // Without a selection every key counts; nothing at all still gives empty lists.
  EXPECT_EQ(buildEnvDiff(first, second, {}, false).summary.added, 2);
  // Even with empty inputs, every list is still written out as [] rather than being omitted.
  EXPECT_EQ(compact(domain::ToJSON(buildEnvDiff({}, {}, {}, false))),
            R"({"environment":"","file":"","added":[],"changed":[],"removed":[],)"
            R"("unchanged":[],"summary":{"added":0,"changed":0,"removed":0,"unchanged":0}})");
}

TEST_F(PullTest, DiffComparesAFileOrAnotherEnvironment) {
  push("local", {{"A", "1"}, {"B", "2"}});
  push("staging", {{"A", "1"}, {"C", "3"}});

  // An empty path means the default .env, which does not exist here. A missing file compares as
  // empty, so both stored keys count as removed, with B second.
  Result<domain::EnvDiff> missing = repo().Diff("local", "", {}, true);
  ASSERT_TRUE(missing.Ok()) << missing.Err().Message();
  EXPECT_EQ(missing->file, ".env");
  EXPECT_EQ(missing->environment, "local");
  EXPECT_EQ(missing->targetEnvironment, "local");
  ASSERT_EQ(missing->removed->size(), 2u);
  EXPECT_EQ(missing->removed->at(1).storedValue, "2");
  EXPECT_EQ(missing->summary.removed, 2);

  // Against this file, A matches, B differs and NEW exists only in the file. That gives one added
  // and one changed, with A unchanged.
  write("other.env", "A=1\nB=changed\nNEW=x\n");
  Result<domain::EnvDiff> file = repo().Diff("local", path("other.env"), {}, false);
  ASSERT_TRUE(file.Ok()) << file.Err().Message();
  EXPECT_EQ(file->file, path("other.env"));
  EXPECT_EQ(file->summary.added, 1);
  EXPECT_EQ(file->summary.changed, 1);
  EXPECT_EQ(*file->unchanged, Keys{"A"});

  // An environment compared with itself reports every key as unchanged.
  Result<domain::EnvDiff> self = repo().DiffEnvironments("local", "local", {}, false);
  ASSERT_TRUE(self.Ok());
  EXPECT_EQ(*self->unchanged, (Keys{"A", "B"}));
  EXPECT_EQ(self->summary.unchanged, 2);

  // With local as the source and staging as the target, B exists only in the source and is added
  // with its sourceValue. C exists only in the target and is removed with its targetValue. The
  // environment field names the target.
  Result<domain::EnvDiff> across = repo().DiffEnvironments("local", "staging", {}, true);
  ASSERT_TRUE(across.Ok());
  EXPECT_EQ(across->sourceEnvironment, "local");
  EXPECT_EQ(across->environment, "staging");
  EXPECT_EQ(across->targetEnvironment, "staging");
  EXPECT_TRUE(across->file.empty());
  ASSERT_EQ(across->added->size(), 1u);
  EXPECT_EQ(across->added->front().sourceValue, "2");
  ASSERT_EQ(across->removed->size(), 1u);
  EXPECT_EQ(across->removed->front().targetValue, "3");

  // Naming a target environment that does not exist fails with a not-found message.
  EXPECT_EQ(repo().DiffEnvironments("local", "nowhere", {}, false).Err().Message(),
            "environment \"nowhere\" was not found");
}

TEST_F(PullTest, DiffReadsTheDefaultFileOnlyWhenItStaysInsideTheProject) {
  push("local", {{"A", "1"}});
  // The credentials file sits in the project base, which is the parent of dir_, so it lies outside
  // the repository.
  const std::string outside = project_.Base() + "/credentials";
  std::ofstream(outside) << "A=victim\n";
  fs::create_symlink(outside, path(".env"));
  // When the default path is used, the repository refuses to follow a link that leads out of the
  // project.
  Result<domain::EnvDiff> linked = repo().Diff("local", "", {}, true);
  ASSERT_FALSE(linked.Ok());
  EXPECT_EQ(linked.Err().Message(),
            "refusing to read dotenv file \".env\" through a link leaving the project");
  // A path the user names is the user's choice.
  Result<domain::EnvDiff> named = repo().Diff("local", ".env", {}, true);
  // Naming .env explicitly does follow the same link, and that diff succeeds.
  ASSERT_TRUE(named.Ok()) << named.Err().Message();
  fs::remove(path(".env"));
  // A named pipe in place of .env is rejected as not a regular file, even when the user names the
  // path.
  ASSERT_EQ(::mkfifo(path(".env").c_str(), 0600), 0);
  EXPECT_EQ(repo().Diff("local", ".env", {}, true).Err().Message(),
            "dotenv file \".env\" is not a regular file");
}

}  // namespace
}  // namespace quillsafe::store
