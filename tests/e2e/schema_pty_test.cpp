// The schema group at a terminal: the command menus, and the key, rule and file selections
// that stand in for missing flags.
#include <sys/stat.h>

#include <fstream>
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
using testutil::ChildOptions;
using testutil::ChildResult;
using testutil::PtyChild;
using testutil::ReadAll;
using testutil::RunQuillsafe;

// The fixture runs the built binary on a pseudo-terminal through PtyChild, so the schema commands
// meet a terminal and offer menus and prompts for what their flags leave out.
class SchemaTerminal : public testutil::ProjectTest {
 protected:
  SchemaTerminal() : ProjectTest(testutil::TerminalProject("local")) {}
};

TEST_F(SchemaTerminal, MenusLeadToARuleWithAnArgument) {
  // The schema is written before the child starts, so the key menu later lists PORT as an existing
  // key.
  std::ofstream(Path(".quillsafe/schema.yaml")) << "PORT:\n  - integer\n";
  PtyChild child(InProject("schema"), options_.env);
  ASSERT_TRUE(child.Started());
  ASSERT_TRUE(child.WaitFor("Select a schema command")) << child.Output();
  child.Send(testutil::kKeyEnter);  // rule
  ASSERT_TRUE(child.WaitFor("Select a schema rule command")) << child.Output();
  child.Send(testutil::kKeyEnter);  // add
  ASSERT_TRUE(child.WaitFor("Select a schema key")) << child.Output();
  // Waiting for the last entry as well as the title makes sure the whole key list is drawn before
  // Enter, which then picks the first entry, PORT.
  ASSERT_TRUE(child.WaitFor("New schema key")) << child.Output();
  child.Send(testutil::kKeyEnter);  // PORT
  ASSERT_TRUE(child.WaitFor("Select a validation rule")) << child.Output();
  ASSERT_TRUE(child.WaitFor("nullable")) << child.Output();
  // Twelve Down presses from the first rule land on min, as the trailing comment says; any change
  // in the order of the rule list changes this count.
  for (int i = 0; i < 12; ++i)
    child.Send(testutil::kKeyDown);  // min
  child.Send(testutil::kKeyEnter);
  ASSERT_TRUE(child.WaitFor("Rule argument")) << child.Output();
  child.Send("1024");
  child.Send(testutil::kKeyEnter);
  EXPECT_EQ(child.Wait(), 0) << child.Output();
  EXPECT_THAT(child.Output(), HasSubstr("Updated .quillsafe/schema.yaml."));
  // The new rule is appended after the existing integer rule, with name and argument joined by a
  // colon and no space.
  EXPECT_EQ(ReadAll(Path(".quillsafe/schema.yaml")), "PORT:\n  - integer\n  - min:1024\n");
}

// With --rule given and no schema file yet, the only question left is the key, and it comes as a
// text prompt rather than a menu.
TEST_F(SchemaTerminal, ANewKeyIsAskedForAndFilesAreOffered) {
  PtyChild add(InProject("schema rule add --rule required"), options_.env);
  ASSERT_TRUE(add.Started());
  // No keys yet: the key is asked for at once.
  ASSERT_TRUE(add.WaitFor("Schema key")) << add.Output();
  add.Send("TOKEN");
  add.Send(testutil::kKeyEnter);
  EXPECT_EQ(add.Wait(), 0) << add.Output();
  EXPECT_EQ(ReadAll(Path(".quillsafe/schema.yaml")), "TOKEN:\n  - required\n");

  // Asserting 0 here also shows that the rule add above did not create the schemas directory.
  ASSERT_EQ(::mkdir(Path(".quillsafe/schemas").c_str(), 0755), 0);
  std::ofstream(Path(".quillsafe/schemas/local.yml")) << "A:\n  - string\n";
  PtyChild del(InProject("schema file delete"), options_.env);
  ASSERT_TRUE(del.Started());
  ASSERT_TRUE(del.WaitFor("Select a schema file")) << del.Output();
  ASSERT_TRUE(del.WaitFor(".quillsafe/schemas/local.yml")) << del.Output();
  // One Down moves past the first entry; the checks below show that the second entry was local.yml
  // and that schema.yaml was left alone.
  del.Send(testutil::kKeyDown);
  del.Send(testutil::kKeyEnter);
  EXPECT_EQ(del.Wait(), 0) << del.Output();
  EXPECT_THAT(del.Output(), HasSubstr("Deleted .quillsafe/schemas/local.yml."));
  // lstat failing means nothing at all is left at the path, not even a dangling link.
  struct stat st {};
  EXPECT_NE(::lstat(Path(".quillsafe/schemas/local.yml").c_str(), &st), 0);
  EXPECT_EQ(ReadAll(Path(".quillsafe/schema.yaml")), "TOKEN:\n  - required\n");
}

}  // namespace
}  // namespace quillsafe
