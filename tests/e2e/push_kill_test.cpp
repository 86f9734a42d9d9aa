// A push killed at arbitrary moments must leave a store that reads: every key with its old or
// its new value, never a half-written record or a value without its metadata, and a later
// push must finish the work.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/child.h"
#include "testing/files.h"
#include "testing/project.h"

namespace quillsafe {
namespace {

using testutil::ChildOptions;
using testutil::ChildResult;
using testutil::RunQuillsafe;

constexpr int kKeys = 1000;
constexpr int kKills = 20;

std::string keyName(int i) {
  return "KEY_" + std::to_string(1000 + i);
}

// Values need no quoting, so the pulled text can be read line by line.
std::string valueOf(int generation, int i) {
  return "g" + std::to_string(generation) + "-v" + std::to_string(i);
}

void writeGeneration(const std::string& path, int generation) {
  std::ofstream out(path, std::ios::trunc);
  for (int i = 0; i < kKeys; ++i)
    out << keyName(i) << '=' << valueOf(generation, i) << '\n';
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

class PushKill : public testutil::ProjectTest {
 protected:
  PushKill() : ProjectTest({.environments = "local", .name = "kill"}) {
    options_.timeout = std::chrono::seconds(120);
  }

  ChildResult push() {
    return RunQuillsafe({"env", "push", "--env", "local", "--assume-yes"}, options_);
  }

  std::map<std::string, std::string> pulled() {
    ChildResult pull = RunQuillsafe(
        {"env", "pull", "--env", "local", "--file", "out.env", "--dry-run", "--show-values"},
        options_);
    EXPECT_EQ(pull.status, 0) << pull.err;
    return parseLines(pull.out);
  }

  // Starts a push and kills it with SIGKILL after delay; returns whether it was still running.
  bool pushKilledAfter(std::chrono::microseconds delay) {
    return testutil::RunQuillsafeKilledAfter({"env", "push", "--env", "local", "--assume-yes"},
                                             options_, delay);
  }

  // The time a whole push takes, which bounds the kill moments; the push must succeed.
  std::chrono::microseconds timedPush() {
    auto started = std::chrono::steady_clock::now();
    ChildResult first = push();
    EXPECT_EQ(first.status, 0) << first.err;
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                                 started);
  }

  // Kills a push at the next moment; returns whether the kill cut it.
  bool cut(testutil::KillMoments& moments) {
    if (pushKilledAfter(moments.Next())) return true;
    moments.Finished();
    return false;
  }
};

TEST_F(PushKill, EveryKillLeavesAReadableStoreAndAPushFinishesTheWork) {
  const std::string envFile = root_ + "/.env";
  writeGeneration(envFile, 0);
  const std::chrono::microseconds fullPush = timedPush();
  ASSERT_FALSE(HasFailure());

  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  testutil::KillMoments moments(fullPush, seed);
  int interrupted = 0;
  for (int generation = 1; generation <= kKills; ++generation) {
    SCOPED_TRACE("generation " + std::to_string(generation));
    writeGeneration(envFile, generation);
    if (cut(moments)) ++interrupted;
    std::map<std::string, std::string> values = pulled();
    ASSERT_EQ(values.size(), static_cast<std::size_t>(kKeys));
    for (int i = 0; i < kKeys; ++i) {
      const std::string& value = values[keyName(i)];
      bool known = false;
      for (int g = 0; g <= generation && !known; ++g)
        known = value == valueOf(g, i);
      ASSERT_TRUE(known) << keyName(i) << " holds " << value;
    }
  }
  // Most kills must land inside a push, or the test shows nothing.
  EXPECT_GE(interrupted, kKills / 2);

  ChildResult last = push();
  ASSERT_EQ(last.status, 0) << last.err;
  // The temporary files of the killed pushes went with the push that finished the work.
  EXPECT_EQ(testutil::HiddenEntries(root_ + "/.quillsafe"), std::set<std::string>{});
  std::map<std::string, std::string> values = pulled();
  ASSERT_EQ(values.size(), static_cast<std::size_t>(kKeys));
  for (int i = 0; i < kKeys; ++i)
    EXPECT_EQ(values[keyName(i)], valueOf(kKills, i));
}

// A push of keys new to the environment builds their records on worker threads and places
// them afterwards; a kill anywhere in that must leave every key whole or absent.
TEST_F(PushKill, AKilledPushOfNewKeysLeavesEveryKeyWholeOrAbsent) {
  // Rounds go on until this many kills have cut a push, for at most three times as many: a
  // kill that comes after the push finished moves the next one earlier.
  constexpr int kCuts = 5;
  const std::string envFile = root_ + "/.env";
  const std::string env = root_ + "/.quillsafe/environments/local";
  auto fresh = [&](int generation) {
    std::filesystem::remove_all(env + "/values");
    std::filesystem::remove_all(env + "/keys");
    writeGeneration(envFile, generation);
  };
  fresh(0);
  const std::chrono::microseconds fullPush = timedPush();
  ASSERT_FALSE(HasFailure());

  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  testutil::KillMoments moments(fullPush, seed);
  int interrupted = 0;
  for (int generation = 1; interrupted < kCuts && generation <= 3 * kCuts; ++generation) {
    SCOPED_TRACE("generation " + std::to_string(generation));
    fresh(generation);
    if (cut(moments)) ++interrupted;
    for (const auto& [key, value] : pulled()) {
      ASSERT_EQ(key.rfind("KEY_", 0), 0u) << key;
      ASSERT_EQ(value, valueOf(generation, std::stoi(key.substr(4)) - 1000)) << key;
    }
    ChildResult again = push();
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(testutil::HiddenEntries(root_ + "/.quillsafe"), std::set<std::string>{});
    std::map<std::string, std::string> values = pulled();
    ASSERT_EQ(values.size(), static_cast<std::size_t>(kKeys));
    for (int i = 0; i < kKeys; ++i)
      ASSERT_EQ(values[keyName(i)], valueOf(generation, i)) << keyName(i);
  }
  EXPECT_GE(interrupted, kCuts);
}

}  // namespace
}  // namespace quillsafe
