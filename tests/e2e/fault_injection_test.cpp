// Commands that write the store, run where writes fail partway (a file-size limit, so that a
// write past it fails with EFBIG) or where the store cannot be written at all: each command
// fails with a clear error, the store still reads with every value old or new, no temporary
// file is left behind, and the same command run again without the fault completes.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/child.h"
#include "testing/files.h"
#include "testing/project.h"

namespace quillsafe {
namespace {

using testing::HasSubstr;
using testutil::ChildResult;
using testutil::RunChild;
using testutil::RunQuillsafe;

constexpr int kKeys = 40;

std::string keyName(int i) {
  return "KEY_" + std::to_string(100 + i);
}

// Values of growing length, so that records of every size are written and a limit falls
// between them.
std::string valueOf(int generation, int i) {
  return "g" + std::to_string(generation) + "-" +
         std::string(static_cast<std::size_t>(i) * 90, 'v');
}

std::map<std::string, std::string> parseLines(const std::string& text) {
  std::map<std::string, std::string> values;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    auto eq = line.find('=');
    if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return values;
}

class FaultInjection : public testutil::ProjectTest {
 protected:
  FaultInjection() : ProjectTest({.environments = "local", .name = "faults"}) {
    options_.timeout = std::chrono::seconds(120);
  }

  void writeGeneration(int generation) const {
    std::ofstream out(Path(".env"), std::ios::trunc);
    for (int i = 0; i < kKeys; ++i)
      out << keyName(i) << '=' << valueOf(generation, i) << '\n';
  }

  // Runs the binary with writes limited to limit bytes per file and SIGXFSZ ignored (both
  // inherited across exec), so that a write past the limit fails with EFBIG.
  ChildResult runLimited(const std::vector<std::string>& args, long limit) const {
    std::vector<std::string> argv = {"sh", "-c", "trap '' XFSZ; exec prlimit --fsize=\"$0\" \"$@\"",
                                     std::to_string(limit), testutil::BinaryPath()};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunChild("/bin/sh", argv, options_);
  }

  // Runs the binary where nothing under .quillsafe/ can be written.
  ChildResult runOnReadOnlyStore(const std::vector<std::string>& args) const {
    const std::string store = root_ + "/.quillsafe";
    if (::geteuid() == 0) {
      // The superuser writes into directories without write permission, so the store is
      // mounted read-only in a mount namespace of the command's own.
      std::vector<std::string> argv = {
          "unshare",
          "-m",
          "sh",
          "-c",
          "mount --bind \"$0\" \"$0\" && mount -o remount,ro,bind \"$0\" && shift && exec \"$@\"",
          store,
          "-",
          testutil::BinaryPath()};
      argv.insert(argv.end(), args.begin(), args.end());
      return RunChild("/usr/bin/unshare", argv, options_);
    }
    EXPECT_EQ(RunChild("/bin/chmod", {"chmod", "-R", "a-w", store}).status, 0);
    ChildResult run = RunQuillsafe(args, options_);
    EXPECT_EQ(RunChild("/bin/chmod", {"chmod", "-R", "u+w", store}).status, 0);
    return run;
  }

  std::map<std::string, std::string> pulled() const {
    ChildResult pull = RunQuillsafe(
        {"env", "pull", "--env", "local", "--file", "check.env", "--dry-run", "--show-values"},
        options_);
    EXPECT_EQ(pull.status, 0) << pull.err;
    return parseLines(pull.out);
  }

  // Every key holds the value of one of the generations given.
  void expectValuesOf(const std::set<int>& generations) const {
    std::map<std::string, std::string> values = pulled();
    ASSERT_EQ(values.size(), static_cast<std::size_t>(kKeys));
    for (int i = 0; i < kKeys; ++i) {
      bool known = false;
      for (int g : generations)
        known = known || values[keyName(i)] == valueOf(g, i);
      EXPECT_TRUE(known) << keyName(i) << " holds " << values[keyName(i)].substr(0, 8);
    }
  }

  ChildResult pullOf(const std::string& environment) const {
    return RunQuillsafe(
        {"env", "pull", "--env", environment, "--file", "check.env", "--dry-run", "--show-values"},
        options_);
  }

  // The environment reads under name with every value of generation 0, and under other not at
  // all.
  void expectWholeUnder(const std::string& name, const std::string& other) const {
    ChildResult pull = pullOf(name);
    ASSERT_EQ(pull.status, 0) << pull.err;
    std::map<std::string, std::string> values = parseLines(pull.out);
    ASSERT_EQ(values.size(), static_cast<std::size_t>(kKeys));
    for (int i = 0; i < kKeys; ++i)
      EXPECT_EQ(values[keyName(i)], valueOf(0, i)) << keyName(i);
    ChildResult gone = pullOf(other);
    EXPECT_NE(gone.status, 0);
    EXPECT_THAT(gone.err, HasSubstr("environment \"" + other + "\" was not found"));
  }

  // A completed rename leaves nothing under the old name.
  void expectRenamed(const std::string& from, const std::string& to) const {
    expectWholeUnder(to, from);
    EXPECT_FALSE(testutil::Exists(Path(".quillsafe/environments/" + from)));
  }

  void pushAll(int generation) const {
    writeGeneration(generation);
    ChildResult push = RunQuillsafe({"env", "push", "--env", "local", "--assume-yes"}, options_);
    ASSERT_EQ(push.status, 0) << push.err;
  }
};

// Limits below, between and above the sizes of the files a command writes.
const std::vector<long> kLimits = {0, 1000, 2500, 4000, 6000};

TEST_F(FaultInjection, PushWithWritesFailingPartwayFailsClearlyAndKeepsEveryValueOldOrNew) {
  pushAll(0);
  const std::set<std::string> hidden = testutil::HiddenEntries(root_);
  int generation = 0;
  int failed = 0;
  for (long limit : kLimits) {
    SCOPED_TRACE("limit " + std::to_string(limit));
    writeGeneration(++generation);
    ChildResult push = runLimited({"env", "push", "--env", "local", "--assume-yes"}, limit);
    if (push.status != 0) {
      ++failed;
      EXPECT_THAT(push.err, HasSubstr("file too large"));
    }
    expectValuesOf({generation - 1, generation});
    EXPECT_EQ(testutil::HiddenEntries(root_), hidden);
    pushAll(generation);
    expectValuesOf({generation});
  }
  EXPECT_GE(failed, 3);
}

// A push of many keys new to the environment builds their records on worker threads; a write
// failing there ends the same way: every key whole or absent, nothing left behind.
TEST_F(FaultInjection, PushOfManyNewKeysWithWritesFailingPartwayLeavesEveryKeyWholeOrAbsent) {
  pushAll(0);
  const std::set<std::string> hidden = testutil::HiddenEntries(root_);
  constexpr int kNewKeys = 200;
  int failed = 0;
  int round = 0;
  for (long limit : kLimits) {
    SCOPED_TRACE("limit " + std::to_string(limit));
    ++round;
    std::map<std::string, std::string> added;
    for (int i = 0; i < kNewKeys; ++i)
      added["NEW_" + std::to_string(round) + "_" + std::to_string(i)] = valueOf(round, i % kKeys);
    writeGeneration(0);
    {
      std::ofstream out(Path(".env"), std::ios::app);
      for (const auto& [key, value] : added)
        out << key << '=' << value << '\n';
    }
    ChildResult push = runLimited({"env", "push", "--env", "local", "--assume-yes"}, limit);
    if (push.status != 0) {
      ++failed;
      EXPECT_THAT(push.err, HasSubstr("file too large"));
    }
    std::map<std::string, std::string> values = pulled();
    for (int i = 0; i < kKeys; ++i)
      EXPECT_EQ(values[keyName(i)], valueOf(0, i)) << keyName(i);
    for (const auto& [key, value] : added) {
      auto found = values.find(key);
      if (found != values.end()) {
        EXPECT_EQ(found->second, value) << key;
      }
    }
    EXPECT_EQ(testutil::HiddenEntries(root_), hidden);
    ChildResult again = RunQuillsafe({"env", "push", "--env", "local", "--assume-yes"}, options_);
    ASSERT_EQ(again.status, 0) << again.err;
    values = pulled();
    for (const auto& [key, value] : added)
      EXPECT_EQ(values[key], value) << key;
  }
  EXPECT_GE(failed, 3);
}

TEST_F(FaultInjection, RotateWithWritesFailingPartwayFailsClearlyAndKeepsEveryValue) {
  pushAll(0);
  const std::set<std::string> hidden = testutil::HiddenEntries(root_);
  int failed = 0;
  for (long limit : kLimits) {
    SCOPED_TRACE("limit " + std::to_string(limit));
    ChildResult rotate = runLimited({"hygiene", "rotate", "--env", "local"}, limit);
    if (rotate.status != 0) {
      ++failed;
      EXPECT_THAT(rotate.err, HasSubstr("file too large"));
    }
    expectValuesOf({0});
    EXPECT_EQ(testutil::HiddenEntries(root_), hidden);
    ChildResult again = RunQuillsafe({"hygiene", "rotate", "--env", "local"}, options_);
    ASSERT_EQ(again.status, 0) << again.err;
    expectValuesOf({0});
  }
  EXPECT_GE(failed, 3);
}

TEST_F(FaultInjection, PullWithWritesFailingPartwayFailsClearlyAndLeavesTheFileWhole) {
  pushAll(0);
  const std::set<std::string> hidden = testutil::HiddenEntries(root_);
  int failed = 0;
  for (long limit : kLimits) {
    SCOPED_TRACE("limit " + std::to_string(limit));
    std::filesystem::remove(Path("out.env"));
    ChildResult pull = runLimited(
        {"env", "pull", "--env", "local", "--file", "out.env", "--force", "--no-backup"}, limit);
    if (pull.status != 0) {
      ++failed;
      EXPECT_THAT(pull.err, HasSubstr("file too large"));
    }
    // The file is whole or not there: a failed pull may have failed after writing it.
    if (pull.status == 0 || testutil::Exists(Path("out.env"))) {
      EXPECT_EQ(parseLines(testutil::ReadAll(Path("out.env"))).size(),
                static_cast<std::size_t>(kKeys));
    }
    EXPECT_EQ(testutil::HiddenEntries(root_), hidden);
  }
  EXPECT_GE(failed, 3);
}

TEST_F(FaultInjection, ReadOnlyStoreRefusesEveryWriteAndStillReads) {
  pushAll(0);
  const std::set<std::string> hidden = testutil::HiddenEntries(root_);
  writeGeneration(1);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"env", "push", "--env", "local", "--assume-yes"},
        std::vector<std::string>{"hygiene", "rotate", "--env", "local"}}) {
    SCOPED_TRACE(args[1]);
    ChildResult run = runOnReadOnlyStore(args);
    EXPECT_NE(run.status, 0);
    EXPECT_THAT(run.err,
                testing::AnyOf(HasSubstr("read-only file system"), HasSubstr("permission denied")));
    expectValuesOf({0});
    EXPECT_EQ(testutil::HiddenEntries(root_), hidden);
  }
  pushAll(1);
  expectValuesOf({1});
}

// A rename that fails partway leaves the environment whole under exactly one of its names,
// never spread over both, and running it again finishes it.
TEST_F(FaultInjection, RenameWithWritesFailingPartwayKeepsTheEnvironmentWholeUnderOneName) {
  pushAll(0);
  const std::set<std::string> hidden = testutil::HiddenEntries(root_);
  std::string from = "local";
  std::string to = "dev";
  int failed = 0;
  for (long limit : kLimits) {
    SCOPED_TRACE("limit " + std::to_string(limit));
    ChildResult rename = runLimited({"env", "rename", from, to}, limit);
    if (rename.status != 0) {
      ++failed;
      EXPECT_THAT(rename.err, HasSubstr("file too large"));
      const bool moved = pullOf(to).status == 0;
      expectWholeUnder(moved ? to : from, moved ? from : to);
      EXPECT_EQ(testutil::HiddenEntries(root_), hidden);
      ChildResult again = RunQuillsafe({"env", "rename", from, to}, options_);
      ASSERT_EQ(again.status, 0) << again.err;
    }
    expectRenamed(from, to);
    EXPECT_EQ(testutil::HiddenEntries(root_), hidden);
    std::swap(from, to);
  }
  EXPECT_GE(failed, 3);
}

TEST_F(FaultInjection, RenameOnAReadOnlyStoreFailsAndRunsAgainAfterwards) {
  pushAll(0);
  const std::set<std::string> hidden = testutil::HiddenEntries(root_);
  ChildResult run = runOnReadOnlyStore({"env", "rename", "local", "dev"});
  EXPECT_NE(run.status, 0);
  EXPECT_THAT(run.err,
              testing::AnyOf(HasSubstr("read-only file system"), HasSubstr("permission denied")));
  expectWholeUnder("local", "dev");
  EXPECT_EQ(testutil::HiddenEntries(root_), hidden);
  ChildResult again = RunQuillsafe({"env", "rename", "local", "dev"}, options_);
  ASSERT_EQ(again.status, 0) << again.err;
  expectRenamed("local", "dev");
  EXPECT_EQ(testutil::HiddenEntries(root_), hidden);
}

}  // namespace
}  // namespace quillsafe
