// env push at a terminal: the environment picker when the project has several environments.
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
using testutil::RunQuillsafe;

// Drives the binary through a pseudo-terminal so that its interactive prompts appear. Each test
// starts a PtyChild in a terminal project with local and staging environments, waits for prompt
// text, sends keys, and then checks the exit status, the captured output and the files on disk.
// Runs through RunQuillsafe with the same options, with no terminal, prepare or inspect the state
// around the interactive ones.
class EnvTerminal : public testutil::ProjectTest {
 protected:
  EnvTerminal() : ProjectTest(testutil::TerminalProject("local,staging")) {}
};

TEST_F(EnvTerminal, PushPicksTheEnvironmentFromTheMenu) {
  // Only .env.staging is written, so a push to staging finds one new key.
  std::ofstream(root_ + "/.env.staging") << "PICKED=1\n";
  PtyChild child(InProject("env push"), options_.env);
  ASSERT_TRUE(child.Started());
  ASSERT_TRUE(child.WaitFor("Select an environment")) << child.Output();
  // Keys are sent only after the menu has been drawn up to staging, so they cannot land on an
  // earlier prompt. One down press then moves the selection from the first entry to staging.
  ASSERT_TRUE(child.WaitFor("staging")) << child.Output();
  child.Send(testutil::kKeyDown);
  child.Send(testutil::kKeyEnter);
  ASSERT_TRUE(child.WaitFor("Reason for this change")) << child.Output();
  child.Send("picked in a test");
  child.Send(testutil::kKeyEnter);
  // A created key offers to update the example file; yes is the default.
  ASSERT_TRUE(child.WaitFor("Update .env.example now?")) << child.Output();
  child.Send(testutil::kKeyEnter);
  EXPECT_EQ(child.Wait(), 0) << child.Output();
  EXPECT_THAT(child.Output(), HasSubstr("staging: 1 created, 0 updated, 0 deleted, 0 unchanged."));
  EXPECT_THAT(child.Output(), HasSubstr("Generated .env.example with 1 key."));
  // The generated example file carries the pushed value as well as the key.
  EXPECT_EQ(testutil::ReadAll(root_ + "/.env.example"), "PICKED=1\n");

  // Without a terminal, the same push finds its one key already stored and asks nothing.
  ChildResult again = RunQuillsafe({"env", "push", "--env", "staging"}, options_);
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, "staging: 0 created, 0 updated, 0 deleted, 1 unchanged.\n");
}

TEST_F(EnvTerminal, JsonPushNeverAsksForAReason) {
  std::ofstream(root_ + "/.env") << "CHANGED=1\n";
  PtyChild child(InProject("env push --env local --json"), options_.env);
  ASSERT_TRUE(child.Started());
  EXPECT_EQ(child.Wait(), 0) << child.Output();
  // The terminal turns each newline into "\r\n", so the JSON lines are matched that way.
  EXPECT_THAT(child.Output(), HasSubstr("\"created\": [\r\n    \"CHANGED\""));
  EXPECT_THAT(child.Output(), testing::Not(HasSubstr("Reason")));
  EXPECT_THAT(child.Output(), testing::Not(HasSubstr(".env.example")));
}

TEST_F(EnvTerminal, ExampleGenerationAsksBeforePruningStaleKeys) {
  std::ofstream(root_ + "/.env") << "KEPT=1\n";
  // KEPT is stored first, so that generating the example has a value to fill in.
  ASSERT_EQ(RunQuillsafe({"env", "push", "--env", "local"}, options_).status, 0);
  std::ofstream(root_ + "/.env.example") << "KEPT=\nSTALE=x\n";
  PtyChild declined(InProject("example generate"), options_.env);
  ASSERT_TRUE(declined.WaitFor("Prune 1 key from .env.example?")) << declined.Output();
  // Enter takes the default answer, and for the prune question that answer is no.
  declined.Send(testutil::kKeyEnter);  // no, the default
  EXPECT_EQ(declined.Wait(), 0) << declined.Output();
  EXPECT_THAT(declined.Output(), HasSubstr("Stale example keys: STALE"));
  // The stored value fills in KEPT, and the declined prune leaves STALE in the file.
  EXPECT_EQ(testutil::ReadAll(root_ + "/.env.example"), "KEPT=1\nSTALE=x\n");

  // --no-prune never asks.
  PtyChild kept(InProject("example generate --no-prune"), options_.env);
  // No prompt is awaited before Wait: with --no-prune nothing asks, so the child runs to its end.
  EXPECT_EQ(kept.Wait(), 0) << kept.Output();
  EXPECT_THAT(kept.Output(), testing::Not(HasSubstr("Prune")));
}

}  // namespace
}  // namespace quillsafe
