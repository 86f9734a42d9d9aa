// A revoke killed at arbitrary moments must leave a store that every remaining device reads in
// full, and running the same revoke again must finish it. The project has five environments of
// 1,000 variables each, so a revoke spends most of its time re-sealing values.

#include <chrono>
#include <map>
#include <random>
#include <sstream>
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
using testutil::ChildOptions;
using testutil::ChildResult;
using testutil::RunQuillsafe;

// None of these names is production-like, so reads need no confirmation at a terminal.
const std::vector<std::string> kEnvironments = {"ci", "dev", "development", "local", "test"};
#if defined(__SANITIZE_ADDRESS__)
// Every step runs several times slower under the sanitizers; the kill moments follow the
// measured length of a whole revoke, so a smaller store still stops it partway.
constexpr int kKeys = 250;
constexpr int kKills = 2;
#else
constexpr int kKeys = 1000;
constexpr int kKills = 4;
#endif

std::string keyName(int i) {
  return "KEY_" + std::to_string(1000 + i);
}

std::string valueOf(const std::string& environment, int i) {
  return environment + "-v" + std::to_string(i);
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

std::string joinedId(const std::string& json) {
  const std::string marker = "\"id\": \"";
  const auto at = json.find(marker);
  if (at == std::string::npos) return {};
  const auto end = json.find('"', at + marker.size());
  return json.substr(at + marker.size(), end - at - marker.size());
}

class RevokeKill : public testutil::ProjectTest {
 protected:
  RevokeKill() : ProjectTest({.name = "kill"}) { options_.timeout = std::chrono::seconds(240); }

  // The options of another machine on the same checkout: its own identity store.
  ChildOptions device(const std::string& name) const {
    ChildOptions options = options_;
    options.env.emplace_back("QUILLSAFE_KEYSTORE", dir_.Join("identities-" + name));
    return options;
  }

  std::string join(const std::string& name) const {
    ChildResult join = RunQuillsafe({"access", "join", "--name", name, "--json"}, device(name));
    EXPECT_EQ(join.status, 0) << join.err;
    return joinedId(join.out);
  }

  void share(const std::string& id) const {
    ChildResult share =
        Run({"access", "share", "--device-id", id, "--env", "all", "--role", "reader", "--json"});
    ASSERT_EQ(share.status, 0) << share.out << share.err;
  }

  ChildResult revoke(const std::string& id) const {
    return Run({"access", "revoke", "--device-id", id, "--env", "all", "--assume-yes", "--json"});
  }

  // Every environment reads in full with the options of one device.
  void expectEverythingReads(const ChildOptions& options, const std::string& who) const {
    for (const std::string& environment : kEnvironments) {
      SCOPED_TRACE(who + " reading " + environment);
      ChildResult pull = RunQuillsafe(
          {"env", "pull", "--env", environment, "--file", "out.env", "--dry-run", "--show-values"},
          options);
      ASSERT_EQ(pull.status, 0) << pull.err;
      std::map<std::string, std::string> values = parseLines(pull.out);
      ASSERT_EQ(values.size(), static_cast<std::size_t>(kKeys));
      for (int i = 0; i < kKeys; ++i)
        ASSERT_EQ(values[keyName(i)], valueOf(environment, i));
    }
  }

  // Starts a revoke and kills it with SIGKILL after delay; returns whether it was still running.
  bool revokeKilledAfter(const std::string& id, std::chrono::microseconds delay) {
    return testutil::RunQuillsafeKilledAfter(
        {"access", "revoke", "--device-id", id, "--env", "all", "--assume-yes"}, options_, delay);
  }
};

TEST_F(RevokeKill, EveryKillLeavesAStoreTheRemainingDevicesReadAndAgainFinishesIt) {
  std::string environments;
  for (const std::string& environment : kEnvironments)
    environments += (environments.empty() ? "" : ",") + environment;
  ASSERT_NO_FATAL_FAILURE(SetupProject(environments));
  for (const std::string& environment : kEnvironments) {
    std::string text;
    for (int i = 0; i < kKeys; ++i)
      text += keyName(i) + "=" + valueOf(environment, i) + "\n";
    testutil::WriteText(Path(".env." + environment), text);
    ChildResult push =
        Run({"env", "push", "--env", environment, "--file", ".env." + environment, "--assume-yes"});
    ASSERT_EQ(push.status, 0) << push.err;
  }

  // A reader that stays, a reader revoked whole to time a revoke, and a new reader for each
  // kill.
  const ChildOptions stays = device("stays");
  const std::string staysId = join("stays");
  ASSERT_FALSE(staysId.empty());
  ASSERT_NO_FATAL_FAILURE(share(staysId));
  auto newReader = [&](int n) {
    std::string id = join("leaving-" + std::to_string(n));
    EXPECT_FALSE(id.empty());
    share(id);
    return id;
  };
  // The first revoke verifies every record and fills the cache of verified signatures; the one
  // after it runs as fast as the revokes to kill will, so that one is timed.
  const std::string warm = newReader(0);
  const std::string timed = newReader(kKills * 3 + 1);
  ASSERT_FALSE(HasFailure());
  ChildResult warming = revoke(warm);
  ASSERT_EQ(warming.status, 0) << warming.err;

  auto started = std::chrono::steady_clock::now();
  ChildResult whole = revoke(timed);
  ASSERT_EQ(whole.status, 0) << whole.err;
  const auto fullRevoke = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - started);

  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  testutil::KillMoments moments(fullRevoke, seed);
  int interrupted = 0;
  // A revoke that finished before its kill draws the next moments earlier, and another reader is
  // revoked, until kKills revokes were cut.
  for (int i = 1; interrupted < kKills && i <= 3 * kKills; ++i) {
    SCOPED_TRACE("kill " + std::to_string(i));
    const std::string leaving = newReader(i);
    ASSERT_FALSE(HasFailure());
    if (!revokeKilledAfter(leaving, moments.Next())) {
      // A whole revoke, as the timed one was: what it leaves was checked already.
      moments.Finished();
      continue;
    }
    ++interrupted;
    ASSERT_NO_FATAL_FAILURE(expectEverythingReads(options_, "owner"));
    ASSERT_NO_FATAL_FAILURE(expectEverythingReads(stays, "remaining reader"));
    ChildResult again = revoke(leaving);
    ASSERT_EQ(again.status, 0) << again.err;
    ChildResult grants = Run({"access", "grants", "--full"});
    ASSERT_EQ(grants.status, 0) << grants.err;
    EXPECT_THAT(grants.out, Not(HasSubstr(leaving)));
    EXPECT_THAT(grants.out, HasSubstr(staysId));
  }
  EXPECT_GE(interrupted, kKills / 2);
  ASSERT_NO_FATAL_FAILURE(expectEverythingReads(stays, "remaining reader"));
  // The revoked devices read nothing.
  ChildResult revoked = RunQuillsafe(
      {"env", "pull", "--env", "local", "--file", "out.env", "--dry-run", "--show-values"},
      device("leaving-1"));
  EXPECT_NE(revoked.status, 0);
  EXPECT_THAT(revoked.out, Not(HasSubstr("local-v1")));
}

}  // namespace
}  // namespace quillsafe
