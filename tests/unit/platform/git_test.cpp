/*
 * Exercises the platform git wrappers against a real repository whose project sits in a
 * subdirectory, so every path given to them or returned by them is relative to the project, not to
 * the repository root. The tests check results from the history, show, diff, index, untracked,
 * ref, upstream and hook helpers. NotFound is shown to come from a missing repository or a missing
 * git, never from a bad commit or path. CheckGitRef and each ref-taking helper refuse refs that
 * could be read as options.
 */
#include "platform/git.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/git_repo.h"
#include "testing/temp_dir.h"

namespace quillsafe::platform {
namespace {

using testutil::CommitAll;

void writeFile(const std::string& path, const std::string& text) {
  // Creates missing parent directories first, so a test can write .quillsafe/policy.json in one
  // call; the file is truncated and written in binary.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A repository whose project sits in a subdirectory, as a project inside a larger checkout.
class GitTest : public ::testing::Test {
 protected:
  // Only repo is initialised; root_ is the project inside it, so git finds the repository by
  // searching upward from root_.
  GitTest() : root_(dir_.Join("repo/project")) {
    std::filesystem::create_directories(root_);
    testutil::Git(dir_.Join("repo"), {"init", "-q"});
  }

  // The file whose history and contents the tests read, named to the helpers as
  // .quillsafe/policy.json relative to root_.
  std::string file() const { return root_ + "/.quillsafe/policy.json"; }

  testutil::TempDir dir_;
  std::string root_;
};

TEST_F(GitTest, HistoryOfOneFileNewestFirst) {
  writeFile(file(), "one\n");
  const std::string first = CommitAll(root_, "first");
  writeFile(root_ + "/other.txt", "unrelated\n");
  // This commit touches only other.txt, so it must not appear in the file's history.
  CommitAll(root_, "other file only");
  writeFile(file(), "two\n");
  const std::string second = CommitAll(root_, "second");
  // This last write is never committed, so it changes neither the log nor what GitShow returns.
  writeFile(file(), "uncommitted\n");

  Result<std::vector<std::string>> log = GitLog(root_, ".quillsafe/policy.json");
  ASSERT_TRUE(log.Ok()) << log.Err().Message();
  EXPECT_EQ(*log, (std::vector<std::string>{second, first}));

  struct Case {
    std::string commit;
    std::string text;
  };
  const Case cases[] = {{first, "one\n"}, {second, "two\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<std::string> shown = GitShow(root_, c.commit, ".quillsafe/policy.json");
    ASSERT_TRUE(shown.Ok()) << shown.Err().Message();
    EXPECT_EQ(*shown, c.text);
  }
}

TEST_F(GitTest, NoCommitsYetIsAnEmptyHistory) {
  writeFile(file(), "one\n");
  // A repository with no commits yields an empty history, not an error.
  Result<std::vector<std::string>> log = GitLog(root_, ".quillsafe/policy.json");
  ASSERT_TRUE(log.Ok()) << log.Err().Message();
  EXPECT_TRUE(log->empty());
}

TEST_F(GitTest, ShowRefusals) {
  writeFile(file(), "one\n");
  const std::string commit = CommitAll(root_, "first");
  struct Case {
    std::string commit;
    std::string path;
  };
  const Case cases[] = {
      {commit, ".quillsafe/missing.json"},                                     // not in that commit
      {"0123456789abcdef0123456789abcdef01234567", ".quillsafe/policy.json"},  // no such commit
      {"--output=/tmp/x", ".quillsafe/policy.json"},  // never reaches git as an option
      {"HEAD", ".quillsafe/policy.json"},
      {"", ".quillsafe/policy.json"},
  };
  // Every refusal is a failure other than NotFound, so callers can tell a bad commit or path from
  // a missing repository or git; HEAD and the empty string are refused just like an unknown
  // commit.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.commit + " " + c.path);
    Result<std::string> shown = GitShow(root_, c.commit, c.path);
    ASSERT_FALSE(shown.Ok());
    EXPECT_FALSE(shown.Err().Is(ErrorKind::NotFound)) << shown.Err().Message();
  }
}

TEST_F(GitTest, ChangesOfARangeTheIndexAndTheTreeAreRelativeToTheProject) {
  writeFile(dir_.Join("repo/outside.txt"), "outside\n");
  writeFile(root_ + "/a.txt", "one\n");
  // Committing from the repository root takes outside.txt along, and the project-relative results
  // below must leave it out.
  const std::string first = CommitAll(dir_.Join("repo"), "first");
  writeFile(dir_.Join("repo/outside.txt"), "changed outside\n");
  writeFile(root_ + "/a.txt", "one\ntwo\n");
  const std::string second = CommitAll(dir_.Join("repo"), "second");
  writeFile(root_ + "/staged.txt", "staged\n");
  testutil::Git(root_, {"add", "staged.txt"});
  writeFile(root_ + "/untracked.txt", "new\n");

  // first...second compares the merge base of the two, here first, with second, so only a.txt
  // counts; status and path each end in a NUL, eight bytes in all.
  Result<std::string> range = GitDiffNameStatus(root_, {first + "..." + second, false});
  ASSERT_TRUE(range.Ok()) << range.Err().Message();
  EXPECT_EQ(*range, std::string("M\0a.txt\0", 8));
  Result<std::string> patch = GitDiffPatch(root_, {first + "..." + second, false});
  ASSERT_TRUE(patch.Ok()) << patch.Err().Message();
  // The expected hunk has no context lines: its header places the added line at 2 with "one" as
  // trailing header text, and only "+two" follows.
  EXPECT_NE(patch->find("+++ b/a.txt\n@@ -1,0 +2 @@ one\n+two\n"), std::string::npos) << *patch;
  // An empty range with the flag set compares the index with HEAD, where staged.txt shows as
  // added.
  Result<std::string> staged = GitDiffNameStatus(root_, {"", true});
  ASSERT_TRUE(staged.Ok()) << staged.Err().Message();
  EXPECT_EQ(*staged, std::string("A\0staged.txt\0", 13));
  Result<std::string> untracked = GitUntrackedFiles(root_);
  ASSERT_TRUE(untracked.Ok()) << untracked.Err().Message();
  EXPECT_EQ(*untracked, std::string("untracked.txt\0", 14));

  // An empty commit reads the file from the index rather than from a commit.
  Result<std::string> index = GitShowFile(root_, "", "staged.txt");
  ASSERT_TRUE(index.Ok()) << index.Err().Message();
  EXPECT_EQ(*index, "staged\n");
  Result<std::string> old = GitShowFile(root_, first, "a.txt");
  ASSERT_TRUE(old.Ok()) << old.Err().Message();
  EXPECT_EQ(*old, "one\n");

  Result<bool> head = GitRefExists(root_, "HEAD");
  ASSERT_TRUE(head.Ok());
  EXPECT_TRUE(*head);
  Result<bool> missing = GitRefExists(root_, "no-such-branch");
  ASSERT_TRUE(missing.Ok());
  EXPECT_FALSE(*missing);
  // With no upstream branch configured, the answer is an empty string, not an error.
  Result<std::string> upstream = GitUpstream(root_);
  ASSERT_TRUE(upstream.Ok());
  EXPECT_EQ(*upstream, "");
  Result<std::string> hook = GitHookPath(root_, "pre-commit");
  ASSERT_TRUE(hook.Ok()) << hook.Err().Message();
  // Both sides go through weakly_canonical, so symbolic links in the scratch path do not make them
  // differ.
  EXPECT_EQ(std::filesystem::weakly_canonical(*hook),
            std::filesystem::weakly_canonical(dir_.Join("repo/.git/hooks/pre-commit")));
}

TEST_F(GitTest, RefsThatReadAsOptionsAreRefused) {
  CommitAll(root_, "first");
  const std::string written = dir_.Join("written");
  // Two refs begin with "-" and one ends in a newline; each must be refused before any git command
  // can act on it.
  for (const std::string& ref : std::vector<std::string>{"--output=" + written, "-p", "HEAD\n"}) {
    SCOPED_TRACE(ref);
    // CheckGitRef returns an Error that converts to true when the ref is refused.
    EXPECT_TRUE(CheckGitRef(ref));
    EXPECT_FALSE(GitRefExists(root_, ref).Ok());
    EXPECT_FALSE(GitDiffNameStatus(root_, {ref, false}).Ok());
    EXPECT_FALSE(GitDiffPatch(root_, {"HEAD..." + ref, false}).Ok());
    EXPECT_FALSE(GitShowFile(root_, ref, "a.txt").Ok());
  }
  // Had --output reached git as an option, git would have created this file.
  EXPECT_FALSE(std::filesystem::exists(written));
  EXPECT_EQ(CheckGitRef("--output=x").Message(),
            "git ref \"--output=x\" must not begin with \"-\"");
  EXPECT_FALSE(CheckGitRef("origin/main"));
  Result<std::string> failed = GitDiffNameStatus(root_, {"no-such...HEAD", false});
  ASSERT_FALSE(failed.Ok());
  // rfind at position 0 tests for a prefix: the message of a failed diff starts with the git
  // command line.
  EXPECT_EQ(failed.Err().Message().rfind("git diff --relative ", 0), 0u) << failed.Err().Message();
}

TEST(Git, OutsideARepositoryIsNotFound) {
  testutil::TempDir dir;
  // The scratch directory must not sit inside some repository of the machine.
  testutil::ScopedEnv ceiling("GIT_CEILING_DIRECTORIES",
                              std::filesystem::path(dir.Path()).parent_path().string());
  const std::string missing = dir.Join("missing");
  // Both an existing directory outside any repository and a path that does not exist give NotFound
  // from GitLog and from GitShow.
  for (const std::string& root : {dir.Path(), missing}) {
    SCOPED_TRACE(root);
    Result<std::vector<std::string>> log = GitLog(root, ".quillsafe/policy.json");
    ASSERT_FALSE(log.Ok());
    EXPECT_TRUE(log.Err().Is(ErrorKind::NotFound)) << log.Err().Message();
    Result<std::string> shown =
        GitShow(root, "0123456789abcdef0123456789abcdef01234567", ".quillsafe/policy.json");
    ASSERT_FALSE(shown.Ok());
    EXPECT_TRUE(shown.Err().Is(ErrorKind::NotFound)) << shown.Err().Message();
  }
}

TEST(Git, MissingGitIsNotFound) {
  testutil::TempDir dir;
  testutil::ScopedEnv path("PATH", dir.Path());
  // With PATH holding only an empty directory, git cannot be started, which is reported as
  // NotFound just like a missing repository.
  Result<std::vector<std::string>> log = GitLog(dir.Path(), ".quillsafe/policy.json");
  ASSERT_FALSE(log.Ok());
  EXPECT_TRUE(log.Err().Is(ErrorKind::NotFound)) << log.Err().Message();
}

}  // namespace
}  // namespace quillsafe::platform
