// The var and env management commands at a terminal: the pickers, and the hidden value
// prompt whose typed value never echoes and never reaches arguments, events or errors.
#include <dirent.h>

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
using testutil::ChildResult;
using testutil::PtyChild;
using testutil::RunQuillsafe;

// The typed secret is distinctive, so searching terminal output and event files for it cannot
// match any prompt or fixed text by chance.
constexpr std::string_view kSecret = "s3cret-typed-value";

// eventsText is every event file of the project, concatenated.
std::string eventsText(const std::string& root) {
  const std::string dir = root + "/.quillsafe/events";
  std::string all;
  // If the events directory cannot be opened, the result is an empty string.
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* entry = ::readdir(d)) {
      const std::string name = entry->d_name;
      // The size check skips a name that is only ".json"; "a.json", 6 characters, is read.
      if (name.size() > 5 && name.ends_with(".json")) all += testutil::ReadAll(dir + "/" + name);
    }
    ::closedir(d);
  }
  return all;
}

class VarTerminal : public testutil::ProjectTest {
 protected:
  VarTerminal() : ProjectTest(testutil::TerminalProject("local,dev")) {}
};

TEST_F(VarTerminal, TypedValueIsHiddenAndStored) {
  // The command runs under a pseudo-terminal with the fixture's environment, so the interactive
  // prompts appear. The value is never passed on the command line.
  PtyChild child(InProject("var push --env dev"), options_.env);
  ASSERT_TRUE(child.Started());
  // No file and no stored variables: the key is asked for by hand and formatted.
  ASSERT_TRUE(child.WaitFor("Variable key")) << child.Output();
  // The key is typed in lowercase with a dash; the echoed "Formatted key: API_URL" shows how it is
  // normalised.
  child.Send("api-url");
  child.Send(testutil::kKeyEnter);
  ASSERT_TRUE(child.WaitFor("Formatted key: API_URL")) << child.Output();
  ASSERT_TRUE(child.WaitFor("Variable value")) << child.Output();
  // The secret goes only through the hidden prompt. The checks below require it to be absent from
  // the terminal output and from every event file.
  child.Send(kSecret);
  child.Send(testutil::kKeyEnter);
  ASSERT_TRUE(child.WaitFor("Reason for this change")) << child.Output();
  // Enter on an empty reason accepts the change without one.
  child.Send(testutil::kKeyEnter);
  ASSERT_TRUE(child.WaitFor("Update .env.example now?")) << child.Output();
  child.Send(testutil::kKeyDown);  // no
  child.Send(testutil::kKeyEnter);
  EXPECT_EQ(child.Wait(), 0) << child.Output();
  EXPECT_THAT(child.Output(), HasSubstr("Saved API_URL in dev."));
  EXPECT_THAT(child.Output(), Not(HasSubstr(std::string(kSecret))));
  EXPECT_THAT(eventsText(root_), Not(HasSubstr(std::string(kSecret))));

  // Pulling with --show-values proves the hidden value was stored unchanged.
  ChildResult pulled =
      RunQuillsafe({"var", "pull", "--env", "dev", "--key", "API_URL", "--show-values"}, options_);
  EXPECT_EQ(pulled.out, "API_URL=" + std::string(kSecret) + "\n");
}

TEST_F(VarTerminal, PushOffersTheKeysOfTheDetectedFile) {
  testutil::WriteText(root_ + "/.env.dev", "FIRST=1\nSECOND=two\n");
  // --reason is given, so no reason prompt appears between picking the variable and the
  // example-file question.
  PtyChild child(InProject("var push --env dev --reason test"), options_.env);
  ASSERT_TRUE(child.WaitFor("Select a variable")) << child.Output();
  // Waiting for SECOND ensures the whole list is drawn before Down moves from FIRST to SECOND.
  ASSERT_TRUE(child.WaitFor("SECOND")) << child.Output();
  child.Send(testutil::kKeyDown);
  child.Send(testutil::kKeyEnter);
  ASSERT_TRUE(child.WaitFor("Update .env.example now?")) << child.Output();
  child.Send(testutil::kKeyDown);  // no
  child.Send(testutil::kKeyEnter);
  EXPECT_EQ(child.Wait(), 0) << child.Output();
  EXPECT_THAT(child.Output(), HasSubstr("Saved SECOND in dev."));
}

TEST_F(VarTerminal, PullPicksTheEnvironmentAndTheKey) {
  testutil::WriteText(root_ + "/.env.in", "ALPHA=1\nBETA=2\n");
  ASSERT_EQ(RunQuillsafe({"env", "push", "--env", "dev", "--file", ".env.in"}, options_).status, 0);
  // With neither --env nor --key, both pickers are shown in turn.
  PtyChild child(InProject("var pull --show-values"), options_.env);
  ASSERT_TRUE(child.WaitFor("Select an environment")) << child.Output();
  child.Send(testutil::kKeyEnter);  // dev, the first by name
  ASSERT_TRUE(child.WaitFor("Select a variable")) << child.Output();
  ASSERT_TRUE(child.WaitFor("BETA")) << child.Output();
  child.Send(testutil::kKeyDown);
  child.Send(testutil::kKeyEnter);
  EXPECT_EQ(child.Wait(), 0) << child.Output();
  EXPECT_THAT(child.Output(), HasSubstr("BETA=2"));
}

TEST_F(VarTerminal, PromoteAsksForTheMode) {
  testutil::WriteText(root_ + "/.env.in", "ALPHA=1\n");
  ASSERT_EQ(RunQuillsafe({"env", "push", "--env", "local", "--file", ".env.in"}, options_).status,
            0);
  // Source, target and key are all given, so only the mode is asked.
  PtyChild child(InProject("var promote --from local --to dev --key ALPHA"), options_.env);
  ASSERT_TRUE(child.WaitFor("Promotion mode")) << child.Output();
  child.Send(testutil::kKeyDown);  // key only
  child.Send(testutil::kKeyEnter);
  EXPECT_EQ(child.Wait(), 0) << child.Output();
  EXPECT_THAT(child.Output(), HasSubstr("Added ALPHA to dev layout from local."));
}

TEST_F(VarTerminal, EnvCreateAsksTypeAndBase) {
  // A name of no known type preselects custom, which asks for the type by name.
  PtyChild child(InProject("env create qa"), options_.env);
  ASSERT_TRUE(child.WaitFor("Create Environment")) << child.Output();
  ASSERT_TRUE(child.WaitFor("Base this environment on an existing environment?")) << child.Output();
  child.Send(testutil::kKeyEnter);  // no, the default
  ASSERT_TRUE(child.WaitFor("Environment type")) << child.Output();
  child.Send(testutil::kKeyEnter);
  ASSERT_TRUE(child.WaitFor("Custom environment type")) << child.Output();
  child.Send("qa-box");
  child.Send(testutil::kKeyEnter);
  EXPECT_EQ(child.Wait(), 0) << child.Output();
  EXPECT_THAT(child.Output(), HasSubstr("Created \"qa\" environment."));
  ChildResult listed = RunQuillsafe({"env", "list", "--json"}, options_);
  // The listing shows the typed custom name as the environment's type.
  EXPECT_THAT(listed.out, HasSubstr("\"name\": \"qa\",\n    \"type\": \"qa-box\",\n"))
      << listed.out;
}

}  // namespace
}  // namespace quillsafe
