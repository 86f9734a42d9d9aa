// The access commands at a terminal: the device, environment and role pickers of share, and
// the confirmation of revoke, answered and declined.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/child.h"
#include "testing/project.h"
#include "testing/pty.h"

namespace quillsafe {
namespace {

using testing::HasSubstr;
using testutil::ChildOptions;
using testutil::ChildResult;
using testutil::PtyChild;

// The fixture builds a terminal project with local and production, then joins a second device
// named Laptop from its own key store and keeps its id. Every test starts with the owner and
// Laptop as the only devices.
class AccessTerminal : public testutil::ProjectTest {
 protected:
  AccessTerminal() : ProjectTest(testutil::TerminalProject("local,production")) {}

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ProjectTest::SetUp());
    ChildOptions laptop = options_;
    // A separate QUILLSAFE_KEYSTORE makes the join create a new identity instead of finding the
    // owner's.
    laptop.env.emplace_back("QUILLSAFE_KEYSTORE", dir_.Join("laptop-identities"));
    ChildResult joined =
        testutil::RunQuillsafe({"access", "join", "--name", "Laptop", "--json"}, laptop);
    ASSERT_EQ(joined.status, 0) << joined.err;
    laptopID_ = nlohmann::json::parse(joined.out)["device"]["id"];
  }

  // roleOf is the laptop's role in an environment, from the matrix.
  std::string roleOf(const std::string& environment) const {
    // The matrix is read as the owner.
    ChildResult got = Run({"access", "matrix", "--json"});
    EXPECT_EQ(got.status, 0) << got.err;
    const nlohmann::json doc = nlohmann::json::parse(got.out, nullptr, false);
    for (const nlohmann::json& row : doc["devices"]) {
      if (row["deviceId"] == laptopID_) return row["roles"][environment];
    }
    // "?" means Laptop has no row at all, which is distinct from "" for a row with no role.
    return "?";
  }

  std::string laptopID_;
};

TEST_F(AccessTerminal, SharePicksDeviceEnvironmentAndRole) {
  // Running share with no arguments makes every picker appear in turn.
  PtyChild child(InProject("access share"), options_.env);
  ASSERT_TRUE(child.Started());
  ASSERT_TRUE(child.WaitFor("Select a device")) << child.Output();
  ASSERT_TRUE(child.WaitFor("Laptop")) << child.Output();
  child.Send(testutil::kKeyEnter);  // the only other device
  ASSERT_TRUE(child.WaitFor("Select an environment")) << child.Output();
  ASSERT_TRUE(child.WaitFor("production")) << child.Output();
  child.Send(testutil::kKeyDown);  // all, local, production
  child.Send(testutil::kKeyDown);
  child.Send(testutil::kKeyEnter);
  ASSERT_TRUE(child.WaitFor("Select an access role")) << child.Output();
  ASSERT_TRUE(child.WaitFor("owner")) << child.Output();
  child.Send(testutil::kKeyDown);  // reader, writer
  child.Send(testutil::kKeyEnter);
  // Exit 0 means all three picks were accepted.
  EXPECT_EQ(child.Wait(), 0) << child.Output();
  EXPECT_THAT(child.Output(), HasSubstr("as writer for production."));
  EXPECT_EQ(roleOf("production"), "writer");
  // Only production was chosen, so local stays without a role.
  EXPECT_EQ(roleOf("local"), "");
}

TEST_F(AccessTerminal, RevokeAsksFirst) {
  // The laptop is first given reader everywhere without a terminal, so that there is something to
  // revoke.
  ChildResult shared = Run({"access", "share", laptopID_, "--env", "all"});
  ASSERT_EQ(shared.status, 0) << shared.err;
  {
    // No is the default answer.
    PtyChild child(InProject("access revoke " + laptopID_ + " --env local"), options_.env);
    ASSERT_TRUE(child.Started());
    // The prompt names the device, followed by its short id in parentheses.
    ASSERT_TRUE(child.WaitFor("Revoke Laptop (")) << child.Output();
    ASSERT_TRUE(child.WaitFor("from local?")) << child.Output();
    child.Send(testutil::kKeyEnter);
    // Declining exits 1 with "Error: canceled" and leaves the grant in place.
    EXPECT_EQ(child.Wait(), 1) << child.Output();
    EXPECT_THAT(child.Output(), HasSubstr("Error: canceled"));
  }
  EXPECT_EQ(roleOf("local"), "reader");
  {
    // With no --env, the environment picker appears before the confirmation.
    PtyChild child(InProject("access revoke " + laptopID_), options_.env);
    ASSERT_TRUE(child.Started());
    ASSERT_TRUE(child.WaitFor("Select an environment")) << child.Output();
    ASSERT_TRUE(child.WaitFor("production")) << child.Output();
    child.Send(testutil::kKeyDown);  // local
    child.Send(testutil::kKeyEnter);
    ASSERT_TRUE(child.WaitFor("from local?")) << child.Output();
    // Up moves the selection from the default No to Yes.
    child.Send(testutil::kKeyUp);  // Yes
    child.Send(testutil::kKeyEnter);
    EXPECT_EQ(child.Wait(), 0) << child.Output();
    EXPECT_THAT(child.Output(), HasSubstr("from local."));
  }
  EXPECT_EQ(roleOf("local"), "");
  EXPECT_EQ(roleOf("production"), "");  // a revoked device keeps no role anywhere
}

// The request is made from the Laptop's key store, and the owner reviews it through the list's
// menu.
TEST_F(AccessTerminal, AListOfRequestsIsReviewedFromItsMenu) {
  ChildOptions laptop = options_;
  laptop.env.emplace_back("QUILLSAFE_KEYSTORE", dir_.Join("laptop-identities"));
  ChildResult requested = testutil::RunQuillsafe(
      {"access", "requests", "create", "--env", "local", "--role", "writer"}, laptop);
  ASSERT_EQ(requested.status, 0) << requested.err;

  PtyChild child(InProject("access requests list"), options_.env);
  ASSERT_TRUE(child.Started());
  ASSERT_TRUE(child.WaitFor("Select an access request")) << child.Output();
  ASSERT_TRUE(child.WaitFor("Laptop requested writer for local")) << child.Output();
  child.Send(testutil::kKeyEnter);
  ASSERT_TRUE(child.WaitFor("Review request")) << child.Output();
  ASSERT_TRUE(child.WaitFor("cancel")) << child.Output();
  child.Send(testutil::kKeyEnter);  // approve
  EXPECT_EQ(child.Wait(), 0) << child.Output();
  EXPECT_THAT(child.Output(), HasSubstr("Approved access request req_"));
  EXPECT_EQ(roleOf("local"), "writer");
}

TEST_F(AccessTerminal, CreateAsksForNameKindAndGrants) {
  PtyChild child(InProject("access create"), options_.env);
  ASSERT_TRUE(child.Started());
  ASSERT_TRUE(child.WaitFor("Credential name")) << child.Output();
  // The name is typed and ended with a carriage return, which the terminal takes as Enter.
  child.Send("ci-bot\r");
  ASSERT_TRUE(child.WaitFor("Select credential kind")) << child.Output();
  ASSERT_TRUE(child.WaitFor("access")) << child.Output();
  child.Send(testutil::kKeyEnter);  // access is preselected
  ASSERT_TRUE(child.WaitFor("Select an environment to grant")) << child.Output();
  ASSERT_TRUE(child.WaitFor("production")) << child.Output();
  child.Send(testutil::kKeyDown);  // all, local, production
  child.Send(testutil::kKeyEnter);
  ASSERT_TRUE(child.WaitFor("Select credential access")) << child.Output();
  ASSERT_TRUE(child.WaitFor("writer")) << child.Output();
  child.Send(testutil::kKeyDown);
  child.Send(testutil::kKeyEnter);
  ASSERT_TRUE(child.WaitFor("Add another environment grant?")) << child.Output();
  ASSERT_TRUE(child.WaitFor("Yes")) << child.Output();
  child.Send(testutil::kKeyEnter);  // No
  EXPECT_EQ(child.Wait(), 0) << child.Output();
  EXPECT_THAT(child.Output(), HasSubstr("Created ci-bot credential."));
  // The output shows the new credential's token, recognized here by its prefix.
  EXPECT_THAT(child.Output(), HasSubstr("quillsafe_credential_"));
  ChildResult listed = Run({"access", "matrix"});
  // The new credential appears as a row in the matrix.
  EXPECT_THAT(listed.out, HasSubstr("ci-bot"));
}

}  // namespace
}  // namespace quillsafe
