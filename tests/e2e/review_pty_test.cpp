// The review group at a terminal: its command menu and the finding that review suppress
// offers in place of --code.
#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/child.h"
#include "testing/files.h"
#include "testing/git_repo.h"
#include "testing/project.h"
#include "testing/pty.h"

namespace quillsafe {
namespace {

using testing::HasSubstr;
using testutil::ChildResult;
using testutil::PtyChild;

class ReviewTerminal : public testutil::ProjectTest {
 protected:
  ReviewTerminal() : ProjectTest(testutil::TerminalProject("local,production")) {}

  void SetUp() override {
    ProjectTest::SetUp();
    testutil::CommitAll(root_, "set up");
    std::filesystem::create_directories(Path("src"));
    testutil::WriteText(Path("src/app.js"), "const url = process.env.API_URL;\n");
  }
};

TEST_F(ReviewTerminal, SuppressOffersTheFindingsToPick) {
  PtyChild child(InProject("review"), options_.env);
  ASSERT_TRUE(child.Started());
  ASSERT_TRUE(child.WaitFor("Select a review command")) << child.Output();
  child.Send(testutil::kKeyDown);  // suppress
  child.Send(testutil::kKeyEnter);
  ASSERT_TRUE(child.WaitFor("Select finding to suppress")) << child.Output();
  EXPECT_TRUE(child.WaitFor("review missing_encrypted_value")) << child.Output();
  child.Send(testutil::kKeyEnter);  // the error comes first
  ASSERT_TRUE(child.WaitFor("Suppression reason (optional)")) << child.Output();
  child.Send("set at deploy");
  child.Send(testutil::kKeyEnter);
  ASSERT_TRUE(child.WaitFor("Expire this suppression?")) << child.Output();
  child.Send(testutil::kKeyEnter);  // no
  EXPECT_EQ(child.Wait(), 0) << child.Output();
  EXPECT_THAT(child.Output(), HasSubstr("Opening Quillsafe project..."));
  EXPECT_THAT(child.Output(), HasSubstr("Created suppression "));

  ChildResult review = Run({"review", "--env-only"});
  EXPECT_EQ(review.status, 0) << review.err;
  EXPECT_THAT(review.out, HasSubstr("Suppressed: 1 ENV finding suppressed.\n"));
}

}  // namespace
}  // namespace quillsafe
