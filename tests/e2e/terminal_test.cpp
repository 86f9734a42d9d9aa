// The binary on a pseudo-terminal: the command menu, cancellation and the terminal state left
// behind.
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
using testutil::PtyChild;

// Fixture for runs on a pseudo-terminal: each test gets its own temporary HOME and keystore, and
// TERM is set per test, which changes the menu drawn.
class Terminal : public testing::Test {
 protected:
  // BinaryPath is empty when QS_BINARY is unset, and every test here needs the binary.
  void SetUp() override { ASSERT_FALSE(testutil::BinaryPath().empty()) << "QS_BINARY is unset"; }

  testutil::EnvChanges env(const char* term = "xterm") {
    // A nullopt value removes the variable from the child's environment, so no CI token is
    // inherited from the test runner; NO_COLOR keeps the output free of colour codes for substring
    // checks.
    return {{"HOME", dir_.Path()},
            {"QUILLSAFE_KEYSTORE", dir_.Join("identities")},
            {"QUILLSAFE_CI_TOKEN", std::nullopt},
            {"NO_COLOR", "1"},
            {"TERM", term}};
  }

  testutil::TempDir dir_;
};

TEST_F(Terminal, CommandMenuCancelsWithInterruptAndRestoresTheTerminal) {
  // Interrupt and end of input each cancel the menu the same way: status 130, a Canceled line and
  // the terminal mode restored.
  for (std::string_view key : {testutil::kKeyInterrupt, testutil::kKeyEndOfInput}) {
    SCOPED_TRACE(key == testutil::kKeyInterrupt ? "interrupt" : "end of input");
    PtyChild child({testutil::BinaryPath()}, env());
    ASSERT_TRUE(child.Started());
    // Keys are sent only after the menu has been drawn, so it is already reading input when they
    // arrive.
    ASSERT_TRUE(child.WaitFor("review")) << child.Output();
    EXPECT_THAT(child.Output(), HasSubstr("Quillsafe 3.1.1"));
    EXPECT_THAT(child.Output(), HasSubstr("Use arrow keys to move, Enter to select"));
    EXPECT_THAT(child.Output(), HasSubstr("Available commands:"));
    EXPECT_THAT(child.Output(), testing::Not(HasSubstr("Error")));
    EXPECT_THAT(child.Output(), HasSubstr("Initialize .quillsafe for this project"));
    child.Send(key);
    EXPECT_EQ(child.Wait(), 130) << child.Output();
    // The terminal turns each newline into carriage return plus newline.
    EXPECT_THAT(child.Output(), HasSubstr("Canceled.\r\n"));
    // The terminal must start in canonical mode, or comparing the final mode with the initial one
    // would not show that a raw mode was undone.
    ASSERT_NE(child.Initial().c_lflag & ICANON, 0u);
    EXPECT_TRUE(testutil::SameTerminalMode(child.Initial(), child.Attributes()));
  }
}

// Down then Enter runs the second row rather than the first.
TEST_F(Terminal, EnterOnAMovedRowDispatchesThatCommand) {
  PtyChild child({testutil::BinaryPath()}, env());
  ASSERT_TRUE(child.Started());
  ASSERT_TRUE(child.WaitFor("review")) << child.Output();
  child.Send(testutil::kKeyDown);
  child.Send(testutil::kKeyEnter);
  const int status = child.Wait();
  // Neither a cancel nor a kill or timeout, so the chosen command actually ran.
  EXPECT_NE(status, 130);
  EXPECT_NE(status, -1) << "killed or timed out";
  // The second row is the status command, which looks for a project (setup would ask first).
  EXPECT_THAT(child.Output(), HasSubstr("no Quillsafe manifest found"));
  EXPECT_THAT(child.Output(), testing::Not(HasSubstr("setup command")));
  EXPECT_TRUE(testutil::SameTerminalMode(child.Initial(), child.Attributes()));
}

// With TERM=dumb the menu is a numbered list with a Select prompt; typing 2 and a carriage return
// picks status.
TEST_F(Terminal, DumbTerminalGetsANumberedMenu) {
  PtyChild child({testutil::BinaryPath()}, env("dumb"));
  ASSERT_TRUE(child.Started());
  ASSERT_TRUE(child.WaitFor("Select")) << child.Output();
  EXPECT_THAT(child.Output(), HasSubstr("2. status"));
  child.Send("2\r");
  EXPECT_NE(child.Wait(), -1) << "killed or timed out";
  EXPECT_THAT(child.Output(), HasSubstr("no Quillsafe manifest found"));
}

}  // namespace
}  // namespace quillsafe
