// The schema group at a terminal: the command menus, and the key, rule and file selections
// that stand in for missing flags.
#include <sys/stat.h>

#include <fstream>
#include <sstream>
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

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class SchemaTerminal : public testing::Test {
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
        {"setup", "--name", "demo", "--env", "local", "--device-name", "test", "--json"}, options_);
    ASSERT_EQ(setup.status, 0) << setup.err;
  }

  // The pty child starts in this process's directory; a shell moves it into the project.
  std::vector<std::string> inProject(const std::string& args) const {
    return {"/bin/sh", "-c",  "cd \"$1\" && exec \"$2\" " + args,
            "sh",      root_, testutil::BinaryPath()};
  }
  std::string Path(const std::string& name) const { return root_ + "/" + name; }

  testutil::TempDir dir_;
  std::string root_;
  testutil::EnvChanges env_;
  ChildOptions options_;
};

TEST_F(SchemaTerminal, MenusLeadToARuleWithAnArgument) {
  std::ofstream(Path(".quillsafe/schema.yaml")) << "PORT:\n  - integer\n";
  PtyChild child(inProject("schema"), env_);
  ASSERT_TRUE(child.Started());
  ASSERT_TRUE(child.WaitFor("Select a schema command")) << child.Output();
  child.Send(testutil::kKeyEnter);  // rule
  ASSERT_TRUE(child.WaitFor("Select a schema rule command")) << child.Output();
  child.Send(testutil::kKeyEnter);  // add
  ASSERT_TRUE(child.WaitFor("Select a schema key")) << child.Output();
  ASSERT_TRUE(child.WaitFor("New schema key")) << child.Output();
  child.Send(testutil::kKeyEnter);  // PORT
  ASSERT_TRUE(child.WaitFor("Select a validation rule")) << child.Output();
  ASSERT_TRUE(child.WaitFor("nullable")) << child.Output();
  for (int i = 0; i < 12; ++i)
    child.Send(testutil::kKeyDown);  // min
  child.Send(testutil::kKeyEnter);
  ASSERT_TRUE(child.WaitFor("Rule argument")) << child.Output();
  child.Send("1024");
  child.Send(testutil::kKeyEnter);
  EXPECT_EQ(child.Wait(), 0) << child.Output();
  EXPECT_THAT(child.Output(), HasSubstr("Updated .quillsafe/schema.yaml."));
  EXPECT_EQ(readAll(Path(".quillsafe/schema.yaml")), "PORT:\n  - integer\n  - min:1024\n");
}

TEST_F(SchemaTerminal, ANewKeyIsAskedForAndFilesAreOffered) {
  PtyChild add(inProject("schema rule add --rule required"), env_);
  ASSERT_TRUE(add.Started());
  // No keys yet: the key is asked for at once.
  ASSERT_TRUE(add.WaitFor("Schema key")) << add.Output();
  add.Send("TOKEN");
  add.Send(testutil::kKeyEnter);
  EXPECT_EQ(add.Wait(), 0) << add.Output();
  EXPECT_EQ(readAll(Path(".quillsafe/schema.yaml")), "TOKEN:\n  - required\n");

  ASSERT_EQ(::mkdir(Path(".quillsafe/schemas").c_str(), 0755), 0);
  std::ofstream(Path(".quillsafe/schemas/local.yml")) << "A:\n  - string\n";
  PtyChild del(inProject("schema file delete"), env_);
  ASSERT_TRUE(del.Started());
  ASSERT_TRUE(del.WaitFor("Select a schema file")) << del.Output();
  ASSERT_TRUE(del.WaitFor(".quillsafe/schemas/local.yml")) << del.Output();
  del.Send(testutil::kKeyDown);
  del.Send(testutil::kKeyEnter);
  EXPECT_EQ(del.Wait(), 0) << del.Output();
  EXPECT_THAT(del.Output(), HasSubstr("Deleted .quillsafe/schemas/local.yml."));
  struct stat st {};
  EXPECT_NE(::lstat(Path(".quillsafe/schemas/local.yml").c_str(), &st), 0);
  EXPECT_EQ(readAll(Path(".quillsafe/schema.yaml")), "TOKEN:\n  - required\n");
}

}  // namespace
}  // namespace quillsafe
