// env push at a terminal: the environment picker when the project has several environments.
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/child.h"
#include "testing/pty.h"
#include "testing/temp_dir.h"

namespace quillsafe {
namespace {

using testing::HasSubstr;
using testutil::ChildOptions;
using testutil::ChildResult;
using testutil::PtyChild;
using testutil::RunQuillsafe;

class EnvTerminal : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(testutil::BinaryPath().empty()) << "QS_BINARY is unset";
    root_ = dir_.Join("project");
    ASSERT_EQ(::mkdir(root_.c_str(), 0755), 0);
    env_ = {{"HOME", dir_.Path()},
            {"QUILLSAFE_KEYSTORE", dir_.Join("identities")},
            {"QUILLSAFE_CI_TOKEN", std::nullopt},
            {"NO_COLOR", "1"},
            {"TERM", "xterm"}};
    options_.cwd = root_;
    options_.env = env_;
    ASSERT_EQ(testutil::RunChild("/usr/bin/git", {"git", "init", "-q"}, options_).status, 0);
    ChildResult setup = RunQuillsafe(
        {"setup", "--name", "demo", "--env", "local,staging", "--device-name", "test", "--json"},
        options_);
    ASSERT_EQ(setup.status, 0) << setup.err;
  }

  // The pty child starts in this process's directory; a shell moves it into the project.
  std::vector<std::string> inProject(const std::string& args) const {
    return {"/bin/sh", "-c",  "cd \"$1\" && exec \"$2\" " + args,
            "sh",      root_, testutil::BinaryPath()};
  }

  testutil::TempDir dir_;
  std::string root_;
  testutil::EnvChanges env_;
  ChildOptions options_;
};

TEST_F(EnvTerminal, PushPicksTheEnvironmentFromTheMenu) {
  std::ofstream(root_ + "/.env.staging") << "PICKED=1\n";
  PtyChild child(inProject("env push"), env_);
  ASSERT_TRUE(child.Started());
  ASSERT_TRUE(child.WaitFor("Select an environment")) << child.Output();
  ASSERT_TRUE(child.WaitFor("staging")) << child.Output();
  child.Send(testutil::kKeyDown);
  child.Send(testutil::kKeyEnter);
  ASSERT_TRUE(child.WaitFor("Reason for this change")) << child.Output();
  child.Send("picked in a test");
  child.Send(testutil::kKeyEnter);
  EXPECT_EQ(child.Wait(), 0) << child.Output();
  EXPECT_THAT(child.Output(), HasSubstr("staging: 1 created, 0 updated, 0 deleted, 0 unchanged."));

  ChildResult again = RunQuillsafe({"env", "push", "--env", "staging"}, options_);
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, "staging: 0 created, 0 updated, 0 deleted, 1 unchanged.\n");
}

TEST_F(EnvTerminal, JsonPushNeverAsksForAReason) {
  std::ofstream(root_ + "/.env") << "CHANGED=1\n";
  PtyChild child(inProject("env push --env local --json"), env_);
  ASSERT_TRUE(child.Started());
  EXPECT_EQ(child.Wait(), 0) << child.Output();
  EXPECT_THAT(child.Output(), HasSubstr("\"created\": [\r\n    \"CHANGED\""));
  EXPECT_THAT(child.Output(), testing::Not(HasSubstr("Reason")));
}

}  // namespace
}  // namespace quillsafe
