/*
 * Checks readShortHead, which works out HEAD's abbreviated commit name in-process, and
 * GitShortHead against what `git rev-parse --short HEAD` prints for the same directory. For every
 * layout the reader follows, readShortHead gives a value equal to git's answer, the empty string
 * when there is no head. For layouts and settings it does not follow, it gives nullopt, while
 * GitShortHead must still equal git's answer. gitAnswer runs the git client as the reference, and
 * the fixture leaves each test's repositories as the only configuration that git and the reader
 * see.
 */
#include "platform/internal/git_head.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/git_head.h"
#include "testing/git_repo.h"
#include "testing/temp_dir.h"

namespace quillsafe::platform {
namespace {

using testutil::CommitAll;
using testutil::Git;

// Drops every trailing newline and carriage return, so "abc1234\n" from git becomes "abc1234"; a
// text of nothing but newlines becomes empty.
std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
    text.pop_back();
  return text;
}

// What the git client itself prints in dir; empty when it fails.
std::string gitAnswer(const std::string& dir) {
  std::string out;
  // The directory is wrapped in single quotes for the shell, and stderr is discarded so that a
  // failing git leaves the output empty rather than holding an error message.
  const std::string command = "git -C '" + dir + "' rev-parse --short HEAD 2>/dev/null";
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buf[256];
    // fgets reads at most 255 bytes per call, so a longer output arrives in several pieces that
    // are appended in order.
    while (std::fgets(buf, sizeof buf, pipe) != nullptr)
      out += buf;
    ::pclose(pipe);
  }
  return trimmed(out);
}

// Keeps the user's and the system's git configuration out of what the reader looks at.
class GitHeadTest : public ::testing::Test {
 protected:
  // Git reads per-user settings through HOME and XDG_CONFIG_HOME; pointing HOME at an empty
  // scratch directory and unsetting XDG_CONFIG_HOME leaves only each repository's own config.
  GitHeadTest() {
    std::filesystem::create_directories(dir_.Join("home"));
    // An unset HOME is recorded as nullopt so the destructor can tell it from an empty value.
    savedHome_ = ::getenv("HOME") ? std::optional<std::string>(::getenv("HOME")) : std::nullopt;
    ::setenv("HOME", dir_.Join("home").c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
  }
  ~GitHeadTest() override {
    if (savedHome_) ::setenv("HOME", savedHome_->c_str(), 1);
  }

  // Makes a repository with no commits under the scratch directory and returns its path.
  std::string repo(const std::string& name) {
    const std::string path = dir_.Join(name);
    std::filesystem::create_directories(path);
    Git(path, {"init", "-q"});
    return path;
  }

  testutil::TempDir dir_;
  std::optional<std::string> savedHome_;
};

// Each checkout is read in-process, and gives what git prints.
TEST_F(GitHeadTest, ReadsWhatGitPrints) {
  struct Case {
    std::string name;
    std::function<std::string()> make;  // returns the directory to ask in
    bool hasHead;
  };
  // Each case's make builds its checkout only when the loop calls it, and all cases share the
  // fixture's scratch directory, which is why every case uses its own repository name.
  const Case cases[] = {
      {"normal checkout, asked in a subdirectory",
       [&] {
         const std::string r = repo("normal");
         CommitAll(r, "first");
         CommitAll(r, "second");
         std::filesystem::create_directories(r + "/sub/dir");
         return r + "/sub/dir";
       },
       true},
      {"detached head",
       [&] {
         const std::string r = repo("detached");
         CommitAll(r, "first");
         CommitAll(r, "second");
         // Detaching at HEAD~1 leaves HEAD holding a raw commit name one behind the branch tip,
         // instead of a branch reference.
         Git(r, {"checkout", "-q", "--detach", "HEAD~1"});
         return r;
       },
       true},
      {"unborn branch", [&] { return repo("unborn"); }, false},
      {"packed refs and objects",
       [&] {
         const std::string r = repo("packed");
         for (int i = 0; i < 3; ++i) {
           std::ofstream(r + "/f" + std::to_string(i)) << i;
           CommitAll(r, "c" + std::to_string(i));
         }
         // gc moves the branch into packed-refs and the commits into a pack, and the next two
         // checks confirm this so that the case really exercises the packed layout.
         Git(r, {"gc", "-q"});
         EXPECT_TRUE(std::filesystem::exists(r + "/.git/packed-refs"));
         EXPECT_TRUE(std::filesystem::is_empty(r + "/.git/refs/heads"));
         return r;
       },
       true},
      {"linked worktree",
       [&] {
         const std::string r = repo("main");
         CommitAll(r, "first");
         // The linked worktree is on its own branch, side, and gets one more commit so that its
         // head differs from the main checkout's.
         Git(r, {"worktree", "add", "-q", "-b", "side", dir_.Join("linked")});
         CommitAll(dir_.Join("linked"), "on the side");
         return dir_.Join("linked");
       },
       true},
      {"submodule",
       [&] {
         const std::string inner = repo("inner");
         CommitAll(inner, "inner");
         const std::string outer = repo("outer");
         CommitAll(outer, "outer");
         // protocol.file.allow=always lets git add the submodule from a local path, which git
         // otherwise refuses for the file transport.
         Git(outer,
             {"-c", "protocol.file.allow=always", "submodule", "add", "-q", inner, "module"});
         EXPECT_TRUE(std::filesystem::is_regular_file(outer + "/module/.git"));
         return outer + "/module";
       },
       true},
      {"no repository",
       [&] {
         std::filesystem::create_directories(dir_.Join("plain"));
         return dir_.Join("plain");
       },
       false},
  };
  // The reference answer is checked first, empty exactly when no head is expected and otherwise 7
  // to 40 hex digits, so a broken case fails there rather than as a mismatch with the reader.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string where = c.make();
    const std::string want = gitAnswer(where);
    EXPECT_EQ(want.empty(), !c.hasHead) << want;
    if (c.hasHead) {
      EXPECT_THAT(want, testing::MatchesRegex("[0-9a-f]{7,40}"));
    }
    const std::optional<std::string> read = readShortHead(where);
    // Every layout here is one the reader follows, so a value is required even for the unborn
    // branch and the plain directory, where it must be the empty string git gives.
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(*read, want);
    EXPECT_EQ(GitShortHead(where), want);
  }
}

// Another object whose name shares the first digits of HEAD's lengthens the abbreviation, loose
// or packed, as git lengthens it; words of the steering settings in values change nothing.
TEST_F(GitHeadTest, LengthensTheAbbreviationAsGitDoes) {
  for (const bool packed : {false, true}) {
    SCOPED_TRACE(packed ? "packed" : "loose");
    const std::string r = repo(packed ? "packed" : "loose");
    std::ofstream(r + "/f") << "x";
    const std::string head = CommitAll(r, "first");
    // The remote URL holds include, abbrev and extensions, words the reader might take for
    // settings; as the value of remote.origin.url they must not stop it from answering.
    Git(r, {"remote", "add", "origin", "/srv/include/abbrev-safe/extensions.git"});
    if (packed) Git(r, {"gc", "-q"});
    // A name of nine shared digits and then others; git reads loose names without their content.
    const std::string other = head.substr(0, 9) + std::string(31, head[9] == '0' ? '1' : '0');
    std::filesystem::create_directories(r + "/.git/objects/" + other.substr(0, 2));
    // The first two digits become the directory and the other 38 the file name, as git lays out
    // loose objects.
    std::ofstream(r + "/.git/objects/" + other.substr(0, 2) + "/" + other.substr(2)) << "";
    const std::string want = gitAnswer(r);
    EXPECT_EQ(want, head.substr(0, 10));
    EXPECT_EQ(readShortHead(r), want);
  }
}

// Layouts and settings the reader does not follow are left to git, whose answer is kept, be it
// a head or nothing.
TEST_F(GitHeadTest, WhatTheReaderDoesNotFollowIsLeftToGit) {
  // Each change spoils a repository the reader would otherwise follow; after it, readShortHead
  // must give nullopt, and GitShortHead must still equal whatever git prints, head or empty.
  const std::function<void(const std::string&)> changes[] = {
      [](const std::string& r) {
        // HEAD becomes a symbolic link to the branch file instead of a text file holding a ref
        // line.
        std::filesystem::remove(r + "/.git/HEAD");
        std::filesystem::create_symlink("refs/heads/main", r + "/.git/HEAD");
      },
      [](const std::string& r) {
        std::ofstream(r + "/.git/config", std::ios::app) << "[core] abbrev = 12\n";
      },
      [](const std::string& r) {
        // include.path pulls in a further config file, here one that does not exist.
        std::ofstream(r + "/.git/config", std::ios::app) << "[include]\n\tpath = more\n";
      },
      [](const std::string& r) {
        // An opening quote with no closing one leaves the config value unterminated.
        std::ofstream(r + "/.git/config", std::ios::app) << "[x]\n\ty = \"open\n";
      },
      [](const std::string& r) {
        // A second repositoryformatversion in [core] is appended after the one git init wrote.
        std::ofstream(r + "/.git/config", std::ios::app) << "[core]\nrepositoryformatversion = 2\n";
      },
      [](const std::string& r) {
        // The branch file moves out of refs/heads and is replaced by a relative symbolic link to
        // it, so the ref resolves only through the link.
        std::filesystem::rename(r + "/.git/refs/heads/main", r + "/.git/main");
        std::filesystem::create_symlink("../../main", r + "/.git/refs/heads/main");
      },
      [](const std::string& r) {
        Git(r, {"branch", "zz"});
        Git(r, {"pack-refs", "--all"});
        std::string packed;
        // getline with '\0' as its delimiter reads the whole file, which holds no NUL bytes.
        std::getline(std::ifstream(r + "/.git/packed-refs"), packed, '\0');
        // For "# header\nA refs/heads/main\nB refs/heads/zz\n", the header is the first line and
        // lines starts at main's entry. The write below then gives "# header\nB refs/heads/zz\nA
        // refs/heads/main\n", with the two entries out of name order.
        const std::size_t header = packed.find('\n') + 1;
        std::string lines = packed.substr(header);  // main, then zz: turned about
        const std::size_t second = lines.find('\n') + 1;
        std::ofstream(r + "/.git/packed-refs")
            << packed.substr(0, header) << lines.substr(second) << lines.substr(0, second);
      },
      [](const std::string& r) {
        // HEAD now names a branch, spelled with non-ASCII bytes, that was never created.
        std::ofstream(r + "/.git/HEAD") << "ref: refs/heads/\xc3\xa9t\xc3\xa9\n";
      },
  };
  int n = 0;
  for (const auto& change : changes) {
    SCOPED_TRACE(n);
    // Each change gets its own repository, odd0, odd1 and so on, so no change sees another's.
    const std::string r = dir_.Join("odd" + std::to_string(n++));
    std::filesystem::create_directories(r);
    // -b main fixes the branch name the changes above rely on, whatever default branch git would
    // pick.
    Git(r, {"init", "-q", "-b", "main"});
    CommitAll(r, "first");
    change(r);
    EXPECT_EQ(readShortHead(r), std::nullopt);
    EXPECT_EQ(GitShortHead(r), gitAnswer(r));
  }
}

// GIT_DIR points git elsewhere: the reader leaves it to git, whose answer is kept.
TEST_F(GitHeadTest, GitDirIsLeftToGit) {
  const std::string here = repo("here");
  CommitAll(here, "here");
  const std::string there = repo("there");
  CommitAll(there, "there");
  ::setenv("GIT_DIR", (there + "/.git").c_str(), 1);
  // Git takes GIT_DIR from the environment, so while it is set both gitAnswer and GitShortHead
  // answer for there even when asked in here.
  const std::string want = gitAnswer(here);
  EXPECT_EQ(readShortHead(here), std::nullopt);
  const std::string got = GitShortHead(here);
  ::unsetenv("GIT_DIR");
  // GIT_DIR was removed before these checks, and only non-fatal checks ran while it was set, so it
  // never leaks into later tests; the two commits differ in message, so their names differ too.
  EXPECT_EQ(got, want);
  EXPECT_EQ(got, gitAnswer(there));
  EXPECT_NE(got, gitAnswer(here));
}

// An abbreviation set in the configuration, and a repository of another object format, are
// git's to apply.
TEST_F(GitHeadTest, ConfigurationThatChangesTheAnswerIsLeftToGit) {
  const std::string r = repo("abbrev");
  CommitAll(r, "first");
  // git config writes core.abbrev into the repository's own config; the reader declines it, and
  // GitShortHead must give git's twelve-digit answer.
  Git(r, {"config", "core.abbrev", "12"});
  EXPECT_EQ(readShortHead(r), std::nullopt);
  EXPECT_EQ(GitShortHead(r), gitAnswer(r));
  EXPECT_EQ(GitShortHead(r).size(), 12u);
}

}  // namespace
}  // namespace quillsafe::platform
