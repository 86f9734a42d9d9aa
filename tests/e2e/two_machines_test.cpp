// Two machines share one project through nothing but git: each has its own home and identity
// store and its own clone of a bare remote, and every step is a real commit, push and pull.
#include <unistd.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/child.h"
#include "testing/files.h"
#include "testing/pty.h"
#include "testing/temp_dir.h"

namespace quillsafe {
namespace {

using testing::HasSubstr;
using testing::Not;
using testutil::ChildOptions;
using testutil::ChildResult;
using testutil::ReadAll;
using testutil::RunChild;
using testutil::RunQuillsafe;
using testutil::WriteText;

// The values machine A pushes to staging; none needs quoting, so a pulled file reads line by
// line.
const std::map<std::string, std::string> kStaging = {
    {"APP_NAME", "shop"}, {"DB_PASSWORD", "first-s3cret"}, {"STRIPE_KEY", "sk_staging_42"}};

std::map<std::string, std::string> parseLines(const std::string& text) {
  std::map<std::string, std::string> values;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    const auto eq = line.find('=');
    if (eq != std::string::npos && line[0] != '#') values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return values;
}

struct Machine {
  std::string name;
  std::string root;  // the clone
  ChildOptions options;

  ChildResult Run(const std::vector<std::string>& args) const {
    return RunQuillsafe(args, options);
  }
  ChildResult Git(const std::vector<std::string>& args) const {
    std::vector<std::string> argv;
    argv.reserve(args.size() + 1);
    argv.emplace_back("git");
    for (const std::string& arg : args)
      argv.push_back(arg);
    return RunChild("/usr/bin/git", argv, options);
  }
};

class TwoMachines : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(testutil::BinaryPath().empty()) << "QS_BINARY is unset";
    // Staging is production-like: reading it needs the local user's confirmation. As root, a
    // PAM service whose first module lets root through stands in for typing a password.
    if (::getuid() != 0 || ::access("/etc/pam.d/runuser", R_OK) != 0) {
      GTEST_SKIP() << "needs root and the runuser PAM service to pass the confirmation";
    }
    const std::string remote = dir_.Join("remote.git");
    ChildResult bare = RunChild("/usr/bin/git", {"git", "init", "-q", "--bare", remote});
    ASSERT_EQ(bare.status, 0) << bare.err;
    a_ = machine("a");
    b_ = machine("b");
    ChildOptions here = a_.options;
    here.cwd = dir_.Path();
    ChildResult clone = RunChild("/usr/bin/git", {"git", "clone", "-q", remote, a_.root}, here);
    ASSERT_EQ(clone.status, 0) << clone.err;
  }

  Machine machine(const std::string& name) const {
    Machine m;
    m.name = name;
    m.root = dir_.Join(name);
    const std::string home = dir_.Join(name + "-home");
    std::filesystem::create_directories(home);
    m.options.cwd = m.root;
    m.options.env = {{"NO_COLOR", "1"},
                     {"HOME", home},
                     {"QUILLSAFE_KEYSTORE", dir_.Join(name + "-identities")},
                     {"QUILLSAFE_CI_TOKEN", std::nullopt},
                     {"QUILLSAFE_PAM_SERVICE", "runuser"},
                     {"GIT_AUTHOR_NAME", name},
                     {"GIT_AUTHOR_EMAIL", name + "@example.test"},
                     {"GIT_COMMITTER_NAME", name},
                     {"GIT_COMMITTER_EMAIL", name + "@example.test"},
                     {"GIT_CONFIG_NOSYSTEM", "1"}};
    return m;
  }

  // Commit everything under .quillsafe/ and push it.
  static void Publish(const Machine& m, const std::string& message) {
    ChildResult add = m.Git({"add", "-A", ".quillsafe"});
    ASSERT_EQ(add.status, 0) << add.err;
    ChildResult commit = m.Git({"commit", "-q", "-m", message});
    ASSERT_EQ(commit.status, 0) << commit.out << commit.err;
    ChildResult push = m.Git({"push", "-q", "-u", "origin", "HEAD"});
    ASSERT_EQ(push.status, 0) << push.err;
  }

  static void Fetch(const Machine& m) {
    ChildResult pull = m.Git({"pull", "-q", "--ff-only"});
    ASSERT_EQ(pull.status, 0) << pull.err;
  }

  // A pull of staging at a terminal, where the confirmation passes; returns the exit status
  // and leaves the terminal's text in output.
  static int PullAtTerminal(const Machine& m, const std::string& file, std::string& output) {
    testutil::PtyChild child(
        {"/bin/sh", "-c", "cd \"$1\" && exec \"$2\" env pull --env staging --file \"$3\"", "sh",
         m.root, testutil::BinaryPath(), file},
        m.options.env);
    if (!child.Started()) return -2;
    const int status = child.Wait(std::chrono::seconds(30));
    output = child.Output();
    return status;
  }

  testutil::TempDir dir_;
  Machine a_;
  Machine b_;
};

TEST_F(TwoMachines, JoinShareReadThenRevokeLocksTheOtherMachineOut) {
  // A sets the project up, pushes staging and publishes it.
  ChildResult setup =
      a_.Run({"setup", "--name", "shop", "--env", "local,staging", "--device-name", "laptop-a",
              "--no-agent-instructions", "--no-adopt-prompt", "--json"});
  ASSERT_EQ(setup.status, 0) << setup.out << setup.err;
  std::string staging;
  for (const auto& [key, value] : kStaging)
    staging += key + "=" + value + "\n";
  WriteText(a_.root + "/.env.staging", staging);
  ChildResult push = a_.Run({"env", "push", "--env", "staging", "--file", ".env.staging"});
  ASSERT_EQ(push.status, 0) << push.out << push.err;
  ASSERT_NO_FATAL_FAILURE(Publish(a_, "Set up shop"));

  // B clones and joins: it exists as a device, but holds no role yet.
  ChildOptions here = b_.options;
  here.cwd = dir_.Path();
  ChildResult clone =
      RunChild("/usr/bin/git", {"git", "clone", "-q", dir_.Join("remote.git"), b_.root}, here);
  ASSERT_EQ(clone.status, 0) << clone.err;
  ChildResult join = b_.Run({"access", "join", "--name", "laptop-b", "--json"});
  ASSERT_EQ(join.status, 0) << join.out << join.err;
  const std::string marker = "\"id\": \"";
  const auto at = join.out.find(marker);
  ASSERT_NE(at, std::string::npos) << join.out;
  const std::string deviceB = join.out.substr(at + marker.size(), 36);
  ASSERT_EQ(deviceB.rfind("dev_", 0), 0u) << join.out;
  std::string output;
  EXPECT_NE(PullAtTerminal(b_, ".env.before", output), 0);
  EXPECT_FALSE(testutil::Exists(b_.root + "/.env.before"));
  ASSERT_NO_FATAL_FAILURE(Publish(b_, "Join as laptop-b"));

  // A shares staging with B as a reader.
  ASSERT_NO_FATAL_FAILURE(Fetch(a_));
  ChildResult share =
      a_.Run({"access", "share", "--device-id", deviceB, "--env", "staging", "--role", "reader"});
  ASSERT_EQ(share.status, 0) << share.out << share.err;
  EXPECT_THAT(share.out, HasSubstr("Shared laptop-b"));
  ASSERT_NO_FATAL_FAILURE(Publish(a_, "Share staging with laptop-b"));

  // B reads every value, and may not write.
  ASSERT_NO_FATAL_FAILURE(Fetch(b_));
  ASSERT_EQ(PullAtTerminal(b_, ".env.shared", output), 0) << output;
  EXPECT_EQ(parseLines(ReadAll(b_.root + "/.env.shared")), kStaging);
  WriteText(b_.root + "/.env.mine", "APP_NAME=hijacked\n");
  ChildResult write = b_.Run({"env", "push", "--env", "staging", "--file", ".env.mine"});
  EXPECT_EQ(write.status, 1) << write.out;
  EXPECT_THAT(write.err, HasSubstr("does not have write access to staging"));
  ChildResult grants = b_.Run({"access", "grants", "--env", "staging", "--full"});
  ASSERT_EQ(grants.status, 0) << grants.err;
  EXPECT_THAT(grants.out, HasSubstr(deviceB));

  // A revokes B, which rotates staging's key, and writes a new value.
  ChildResult revoke = a_.Run(
      {"access", "revoke", "--device-id", deviceB, "--env", "staging", "--assume-yes", "--json"});
  ASSERT_EQ(revoke.status, 0) << revoke.out << revoke.err;
  EXPECT_THAT(revoke.out, HasSubstr("\"revoked\": true"));
  EXPECT_THAT(revoke.out, HasSubstr(".quillsafe/environments/staging/key.json"));
  WriteText(a_.root + "/.env.staging", staging + "NEW_TOKEN=after-revoke-7\n");
  push = a_.Run({"env", "push", "--env", "staging", "--file", ".env.staging"});
  ASSERT_EQ(push.status, 0) << push.out << push.err;
  ASSERT_NO_FATAL_FAILURE(Publish(a_, "Revoke laptop-b and add a token"));

  // B can no longer read staging, and says why; A still reads everything.
  ASSERT_NO_FATAL_FAILURE(Fetch(b_));
  EXPECT_EQ(PullAtTerminal(b_, ".env.after", output), 1) << output;
  EXPECT_THAT(output, HasSubstr("Error: "));
  EXPECT_THAT(output, HasSubstr("staging"));
  EXPECT_THAT(output, Not(HasSubstr("after-revoke-7")));
  EXPECT_FALSE(testutil::Exists(b_.root + "/.env.after"));

  ASSERT_EQ(PullAtTerminal(a_, ".env.check", output), 0) << output;
  std::map<std::string, std::string> expected = kStaging;
  expected["NEW_TOKEN"] = "after-revoke-7";
  EXPECT_EQ(parseLines(ReadAll(a_.root + "/.env.check")), expected);
}

}  // namespace
}  // namespace quillsafe
