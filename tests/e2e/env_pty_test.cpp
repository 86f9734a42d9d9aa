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

TEST(EnvTerminal, PushPicksTheEnvironmentFromTheMenu) {
  ASSERT_FALSE(testutil::BinaryPath().empty()) << "QS_BINARY is unset";
  testutil::TempDir dir;
  const std::string root = dir.Join("project");
  ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
  const testutil::EnvChanges env = {{"HOME", dir.Path()},
                                    {"QUILLSAFE_KEYSTORE", dir.Join("identities")},
                                    {"QUILLSAFE_CI_TOKEN", std::nullopt},
                                    {"NO_COLOR", "1"},
                                    {"TERM", "xterm"}};
  ChildOptions options;
  options.cwd = root;
  options.env = env;
  ASSERT_EQ(testutil::RunChild("/usr/bin/git", {"git", "init", "-q"}, options).status, 0);
  ChildResult setup = RunQuillsafe(
      {"setup", "--name", "demo", "--env", "local,staging", "--device-name", "test", "--json"},
      options);
  ASSERT_EQ(setup.status, 0) << setup.err;
  std::ofstream(root + "/.env.staging") << "PICKED=1\n";

  // The pty child starts in this process's directory; a shell moves it into the project.
  PtyChild child(
      {"/bin/sh", "-c", "cd \"$1\" && exec \"$2\" env push", "sh", root, testutil::BinaryPath()},
      env);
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

  ChildResult again = RunQuillsafe({"env", "push", "--env", "staging"}, options);
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, "staging: 0 created, 0 updated, 0 deleted, 1 unchanged.\n");
}

}  // namespace
}  // namespace quillsafe
