// An environment rename killed at arbitrary moments must leave the environment whole under
// exactly one of its two names, every one of its 1,000 values readable, and running the rename
// again must complete it.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <utility>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/child.h"
#include "testing/files.h"
#include "testing/project.h"

namespace quillsafe {
namespace {

using testing::HasSubstr;
using testutil::ChildResult;
using testutil::RunQuillsafe;

constexpr int kKeys = 1000;
#if defined(__SANITIZE_ADDRESS__)
constexpr int kKills = 2;  // every step runs several times slower under the sanitizers
#else
constexpr int kKills = 5;
#endif

std::string keyName(int i) {
  return "KEY_" + std::to_string(1000 + i);
}

std::string valueOf(int i) {
  return "v" + std::to_string(i);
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

class RenameKill : public testutil::ProjectTest {
 protected:
  RenameKill() : ProjectTest({.environments = "local", .name = "rename-kill"}) {
    options_.timeout = std::chrono::seconds(120);
  }

  ChildResult rename(const std::string& from, const std::string& to) const {
    return RunQuillsafe({"env", "rename", from, to}, options_);
  }

  ChildResult pullOf(const std::string& environment) const {
    return RunQuillsafe(
        {"env", "pull", "--env", environment, "--file", "out.env", "--dry-run", "--show-values"},
        options_);
  }

  // The name the environment reads under, with every value, while the other name reads nothing.
  std::string readsUnder(const std::string& a, const std::string& b) const {
    ChildResult first = pullOf(a);
    ChildResult second = pullOf(b);
    EXPECT_NE(first.status == 0, second.status == 0) << first.err << second.err;
    const ChildResult& pull = first.status == 0 ? first : second;
    const std::string& other = first.status == 0 ? b : a;
    EXPECT_THAT(first.status == 0 ? second.err : first.err,
                HasSubstr("environment \"" + other + "\" was not found"));
    std::map<std::string, std::string> values = parseLines(pull.out);
    EXPECT_EQ(values.size(), static_cast<std::size_t>(kKeys));
    for (int i = 0; i < kKeys; ++i) {
      EXPECT_EQ(values[keyName(i)], valueOf(i)) << keyName(i);
      if (values[keyName(i)] != valueOf(i)) break;
    }
    return first.status == 0 ? a : b;
  }
};

TEST_F(RenameKill, EveryKillLeavesTheEnvironmentUnderOneNameAndARenameAgainCompletes) {
  {
    std::ofstream out(root_ + "/.env", std::ios::trunc);
    for (int i = 0; i < kKeys; ++i)
      out << keyName(i) << '=' << valueOf(i) << '\n';
  }
  ChildResult push = RunQuillsafe({"env", "push", "--env", "local", "--assume-yes"}, options_);
  ASSERT_EQ(push.status, 0) << push.err;
  const std::set<std::string> hidden = testutil::HiddenEntries(root_);

  std::string from = "local";
  std::string to = "dev";
  auto started = std::chrono::steady_clock::now();
  ChildResult first = rename(from, to);
  ASSERT_EQ(first.status, 0) << first.err;
  const auto fullRename = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - started);
  std::swap(from, to);

  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  testutil::KillMoments moments(fullRename, seed);
  int interrupted = 0;
  int completedByRerun = 0;
  // A rename that finished before its kill draws the next moments earlier and is run again, so
  // that a rename which got faster since it was timed is still cut kKills times.
  for (int kill = 1; interrupted < kKills && kill <= 3 * kKills; ++kill) {
    SCOPED_TRACE("kill " + std::to_string(kill) + ": " + from + " to " + to);
    if (testutil::RunQuillsafeKilledAfter({"env", "rename", from, to}, options_, moments.Next())) {
      ++interrupted;
    } else {
      moments.Finished();
    }
    readsUnder(from, to);
    // Run again, the rename completes; only one that had already finished finds the old name
    // gone.
    ChildResult again = rename(from, to);
    if (again.status == 0) {
      ++completedByRerun;
    } else {
      EXPECT_THAT(again.err, HasSubstr("environment \"" + from + "\" was not found"));
    }
    EXPECT_EQ(readsUnder(from, to), to);
    EXPECT_FALSE(testutil::Exists(Path(".quillsafe/environments/" + from)));
    EXPECT_EQ(testutil::HiddenEntries(root_), hidden);
    std::swap(from, to);
  }
  // Most kills must land inside a rename, or the test shows nothing.
  EXPECT_GE(interrupted, kKills / 2);
  RecordProperty("interrupted", interrupted);
  RecordProperty("completedByRerun", completedByRerun);
}

// The two states a kill can leave on either side of the manifest's change, made directly: a
// complete tree under the new name that the manifest does not name yet is built again, and an
// old tree left after the manifest changed is taken away, each by running the rename again.
// Files under the new name without a rename's marker are still refused.
TEST_F(RenameKill, WhatAKilledRenameLeavesIsBuiltAgainOrFinishedByRunningItAgain) {
  namespace fs = std::filesystem;
  testutil::WriteText(root_ + "/.env", "A=1\nB=2\n");
  ChildResult push = RunQuillsafe({"env", "push", "--env", "local", "--assume-yes"}, options_);
  ASSERT_EQ(push.status, 0) << push.err;
  const std::string environments = root_ + "/.quillsafe/environments";
  const std::string marker = environments + "/.dev.renaming";
  const std::string saved = dir_.Join("saved-local");
  fs::copy(environments + "/local", saved, fs::copy_options::recursive);

  fs::copy(saved, environments + "/dev", fs::copy_options::recursive);
  ChildResult refused = rename("local", "dev");
  EXPECT_EQ(refused.status, 1);
  EXPECT_THAT(refused.err, HasSubstr("environment \"dev\" already has files in"));

  testutil::WriteText(marker, "{\n  \"from\": \"local\",\n  \"to\": \"dev\"\n}\n");
  ChildResult rebuilt = rename("local", "dev");
  ASSERT_EQ(rebuilt.status, 0) << rebuilt.err;
  EXPECT_EQ(rebuilt.out, "Renamed local to dev.\n");
  EXPECT_FALSE(testutil::Exists(marker));

  fs::copy(saved, environments + "/local", fs::copy_options::recursive);
  testutil::WriteText(marker, "{\n  \"from\": \"local\",\n  \"to\": \"dev\"\n}\n");
  ChildResult finished = rename("local", "dev");
  ASSERT_EQ(finished.status, 0) << finished.err;
  EXPECT_EQ(finished.out, "Renamed local to dev.\n");
  EXPECT_FALSE(testutil::Exists(environments + "/local"));
  EXPECT_FALSE(testutil::Exists(marker));
  ChildResult pull = pullOf("dev");
  ASSERT_EQ(pull.status, 0) << pull.err;
  EXPECT_EQ(parseLines(pull.out), (std::map<std::string, std::string>{{"A", "1"}, {"B", "2"}}));

  ChildResult done = rename("local", "dev");
  EXPECT_EQ(done.status, 1);
  EXPECT_THAT(done.err, HasSubstr("environment \"local\" was not found"));
}

}  // namespace
}  // namespace quillsafe
