// A crafted manifest at a terminal: environment names with terminal control text reach the
// picker cleaned, and the name picked is still the environment's own.
#include <fstream>
#include <string>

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
using testutil::PtyChild;

class HostileTerminal : public testutil::ProjectTest {
 protected:
  HostileTerminal() : ProjectTest(testutil::TerminalProject("local")) {}
};

TEST_F(HostileTerminal, ThePickerShowsEnvironmentNamesWithoutTerminalControls) {
  const std::string manifest = root_ + "/.quillsafe/quillsafe.yaml";
  std::string text = testutil::ReadAll(manifest);
  const std::string local = "environments:\n  local:\n    type: local\n";
  const std::size_t at = text.find(local);
  ASSERT_NE(at, std::string::npos) << text;
  text.insert(at + local.size(), "  evil\x1b]0;pwned\x07x:\n    type: local\n");
  testutil::WriteText(manifest, text);
  PtyChild child(InProject("env push"), options_.env);
  ASSERT_TRUE(child.Started());
  ASSERT_TRUE(child.WaitFor("Select an environment")) << child.Output();
  ASSERT_TRUE(child.WaitFor("local")) << child.Output();
  child.Send(testutil::kKeyInterrupt);
  (void)child.Wait();
  EXPECT_THAT(child.Output(), HasSubstr("evil]0;pwnedx"));
  EXPECT_THAT(child.Output(), Not(HasSubstr("\x1b]0;pwned")));
  EXPECT_THAT(child.Output(), Not(HasSubstr("\x07")));
}

}  // namespace
}  // namespace quillsafe
