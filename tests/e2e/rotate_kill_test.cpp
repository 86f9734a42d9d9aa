// A key rotation killed at arbitrary moments must leave a store that reads every one of its
// 1,000 values under the old key or the new one, and running the rotation again must
// complete it.

#include <chrono>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "testing/child.h"
#include "testing/project.h"

namespace quillsafe {
namespace {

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

// The key version a dry run reports: "local key version <n> (<fingerprint>)."
int keyVersion(const std::string& text) {
  const std::string marker = "key version ";
  const auto at = text.find(marker);
  return at == std::string::npos ? -1 : std::stoi(text.substr(at + marker.size()));
}

class RotateKill : public testutil::ProjectTest {
 protected:
  RotateKill() : ProjectTest({.environments = "local", .name = "rotate-kill"}) {
    options_.timeout = std::chrono::seconds(120);
  }

  ChildResult rotate() const {
    return RunQuillsafe({"hygiene", "rotate", "--env", "local"}, options_);
  }

  int version() const {
    ChildResult dry = RunQuillsafe({"hygiene", "rotate", "--env", "local", "--dry-run"}, options_);
    EXPECT_EQ(dry.status, 0) << dry.err;
    return keyVersion(dry.out);
  }

  void expectEveryValue() const {
    ChildResult pull = RunQuillsafe(
        {"env", "pull", "--env", "local", "--file", "out.env", "--dry-run", "--show-values"},
        options_);
    ASSERT_EQ(pull.status, 0) << pull.err;
    std::map<std::string, std::string> values = parseLines(pull.out);
    ASSERT_EQ(values.size(), static_cast<std::size_t>(kKeys));
    for (int i = 0; i < kKeys; ++i)
      ASSERT_EQ(values[keyName(i)], valueOf(i)) << keyName(i);
  }
};

TEST_F(RotateKill, EveryKillLeavesAReadableStoreAndARotationAgainCompletes) {
  {
    std::ofstream out(root_ + "/.env", std::ios::trunc);
    for (int i = 0; i < kKeys; ++i)
      out << keyName(i) << '=' << valueOf(i) << '\n';
  }
  ChildResult push = RunQuillsafe({"env", "push", "--env", "local", "--assume-yes"}, options_);
  ASSERT_EQ(push.status, 0) << push.err;

  auto started = std::chrono::steady_clock::now();
  ChildResult first = rotate();
  ASSERT_EQ(first.status, 0) << first.err;
  const auto fullRotation = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - started);

  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  testutil::KillMoments moments(fullRotation, seed);
  int interrupted = 0;
  // A rotation that finished before its kill draws the next moments earlier and is run again,
  // so that a rotation which got faster since it was timed is still cut kKills times.
  for (int kill = 1; interrupted < kKills && kill <= 3 * kKills; ++kill) {
    SCOPED_TRACE("kill " + std::to_string(kill));
    const int before = version();
    if (testutil::RunQuillsafeKilledAfter({"hygiene", "rotate", "--env", "local"}, options_,
                                          moments.Next())) {
      ++interrupted;
    } else {
      moments.Finished();
    }
    expectEveryValue();
    const int killed = version();
    EXPECT_TRUE(killed == before || killed == before + 1) << before << " then " << killed;
    ChildResult again = rotate();
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(version(), killed + 1);
    expectEveryValue();
  }
  // Most kills must land inside a rotation, or the test shows nothing.
  EXPECT_GE(interrupted, kKills / 2);
}

}  // namespace
}  // namespace quillsafe
