// The setup command on a pseudo-terminal: its questions answered as a user would, the .env
// confirmation and the follow-ups offered after the report.
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/child.h"
#include "testing/files.h"
#include "testing/project.h"
#include "testing/pty.h"

namespace quillsafe {
namespace {

using testing::HasSubstr;
using testing::Not;
using testutil::Exists;
using testutil::PtyChild;
using testutil::ReadAll;

// Each test starts the binary on its own pseudo-terminal with a TERM of its choosing.
class SetupTerminal : public testutil::ProjectTest {
 protected:
  SetupTerminal() : ProjectTest(testutil::TerminalProject()) {}

  // The base SetUp runs first, and a fatal failure in it stops here; the .env with two variables,
  // one quoted with a space, gives setup something to import.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ProjectTest::SetUp());
    std::ofstream(root_ + "/.env") << "APP_NAME=demo\nAPI_TOKEN=\"abc def\"\n";
  }

  // start runs `quillsafe setup <args>` in the project directory on a new terminal.
  std::unique_ptr<PtyChild> start(const char* term, const std::vector<std::string>& args = {}) {
    // The shell changes into the project and then execs the binary, so the pty child is the binary
    // itself; the root comes in as $0, so its path never has to be quoted inside the script.
    std::vector<std::string> argv = {
        "/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", root_, testutil::BinaryPath(), "setup"};
    argv.insert(argv.end(), args.begin(), args.end());
    // TERM is added to a copy of the fixture's environment: xterm gets menus worked with arrow
    // keys, dumb gets typed answers.
    testutil::EnvChanges env = options_.env;
    env.emplace_back("TERM", term);
    return std::make_unique<PtyChild>(argv, env);
  }
};

// On a rich terminal Enter accepts the highlighted default, and one Down then Enter picks No.
TEST_F(SetupTerminal, AnswersOnARichTerminal) {
  std::unique_ptr<PtyChild> child = start("xterm");
  ASSERT_TRUE(child->Started());
  ASSERT_TRUE(child->WaitFor("Project name")) << child->Output();
  child->Send("shop-app");
  child->Send(testutil::kKeyEnter);
  ASSERT_TRUE(child->WaitFor("Device label")) << child->Output();
  child->Send("Work laptop");
  child->Send(testutil::kKeyEnter);
  ASSERT_TRUE(child->WaitFor("Use it as the starting values")) << child->Output();
  child->Send(testutil::kKeyEnter);  // yes, the default
  ASSERT_TRUE(child->WaitFor("Create .env.example from the imported keys")) << child->Output();
  child->Send(testutil::kKeyDown);  // no
  child->Send(testutil::kKeyEnter);
  ASSERT_TRUE(child->WaitFor("Add Quillsafe guidance to AGENTS.md")) << child->Output();
  child->Send(testutil::kKeyDown);  // no
  child->Send(testutil::kKeyEnter);
  ASSERT_TRUE(child->WaitFor("Generate a Quillsafe adoption prompt")) << child->Output();
  child->Send(testutil::kKeyDown);  // no
  child->Send(testutil::kKeyEnter);
  EXPECT_EQ(child->Wait(), 0) << child->Output();

  const std::string& out = child->Output();
  EXPECT_THAT(out, HasSubstr("Creating project identity and environment keys..."));
  // The count of 2 matches the two lines that SetUp wrote to .env.
  EXPECT_THAT(out, HasSubstr("Encrypting 2 variables from .env..."));
  EXPECT_THAT(out, HasSubstr("Initialized Quillsafe for shop-app."));
  EXPECT_THAT(out, HasSubstr("Imported 2 variables from .env into default."));
  EXPECT_THAT(out, HasSubstr("Add Quillsafe guidance to AGENTS.md for AI coding assistants? No"));
  EXPECT_THAT(out, HasSubstr("Skipped AGENTS.md."));
  EXPECT_THAT(out, HasSubstr("You can add it later with `quillsafe agent init`."));
  EXPECT_THAT(out, HasSubstr("You can generate it later with `quillsafe adopt`."));
  EXPECT_THAT(out, HasSubstr("No .env.example file was found."));
  EXPECT_THAT(out, HasSubstr("Skipped .env.example."));
  EXPECT_THAT(out, HasSubstr("You can create one later with `quillsafe example generate`."));
  EXPECT_FALSE(Exists(root_ + "/.env.example"));
  EXPECT_FALSE(Exists(root_ + "/AGENTS.md"));
  const std::string manifest = ReadAll(root_ + "/.quillsafe/quillsafe.yaml");
  EXPECT_THAT(manifest, HasSubstr("shop-app"));
  // The terminal attributes after the run must equal the ones before it, so setup restored the
  // mode it changed.
  EXPECT_TRUE(testutil::SameTerminalMode(child->Initial(), child->Attributes()));

  // The device label reached the device record.
  testutil::ChildResult grep = testutil::RunChild(
      "/bin/grep", {"grep", "-rlq", "Work laptop", root_ + "/.quillsafe/devices"});
  EXPECT_EQ(grep.status, 0);
}

// On a dumb terminal answers are typed and ended with a carriage return; --name removes the
// project name question, and an empty answer takes the default.
TEST_F(SetupTerminal, AnswersOnAPlainTerminal) {
  std::unique_ptr<PtyChild> child = start("dumb", {"--name", "given"});
  ASSERT_TRUE(child->Started());
  ASSERT_TRUE(child->WaitFor("Device label")) << child->Output();
  EXPECT_THAT(child->Output(), Not(HasSubstr("Project name")));  // given by flag
  child->Send("\r");                                             // the default device name
  ASSERT_TRUE(child->WaitFor("(y/n)")) << child->Output();
  child->Send("n\r");  // no import
  ASSERT_TRUE(child->WaitFor("Add Quillsafe guidance to AGENTS.md")) << child->Output();
  child->Send("y\r");
  ASSERT_TRUE(child->WaitFor("Generate a Quillsafe adoption prompt")) << child->Output();
  child->Send("\r");  // yes, then every section at its default
  // Accepting the adoption prompt asks about six sections in this order, and each is answered with
  // its default.
  for (const char* section : {"schema rule", "key annotation", ".env.example review", "hygiene",
                              "missing/stale", "optional CI"}) {
    SCOPED_TRACE(section);
    ASSERT_TRUE(child->WaitFor(std::string("Include ") + section)) << child->Output();
    child->Send("\r");
  }
  EXPECT_EQ(child->Wait(), 0) << child->Output();

  const std::string& out = child->Output();
  EXPECT_THAT(out, HasSubstr("Initialized Quillsafe for given."));
  // Import was declined, so the report suggests a push instead of reporting imported variables.
  EXPECT_THAT(out, HasSubstr("Next: add variables with `quillsafe env push --env default --file "
                             ".env`."));
  EXPECT_THAT(out, Not(HasSubstr("Imported")));
  EXPECT_THAT(out, HasSubstr("Updated AGENTS.md."));
  EXPECT_THAT(out, HasSubstr("You are helping finish Quillsafe adoption"));
  EXPECT_THAT(ReadAll(root_ + "/AGENTS.md"), HasSubstr("<!-- quillsafe:start -->"));
}

// An existing manifest makes setup exit 1 before it asks any question.
TEST_F(SetupTerminal, InitializedProjectIsRefusedBeforeAnyQuestion) {
  ASSERT_EQ(::mkdir((root_ + "/.quillsafe").c_str(), 0755), 0);
  std::ofstream(root_ + "/.quillsafe/quillsafe.yaml") << "name: old\n";
  std::unique_ptr<PtyChild> child = start("xterm");
  ASSERT_TRUE(child->Started());
  EXPECT_EQ(child->Wait(), 1) << child->Output();
  EXPECT_THAT(child->Output(), HasSubstr("Quillsafe is already initialized"));
  EXPECT_THAT(child->Output(), Not(HasSubstr("Project name")));
}

}  // namespace
}  // namespace quillsafe
