// Access requests, credential creation and the status report through the built binary,
// without a terminal: help under both group words, every message a script meets, the JSON
// documents, and plain output under NO_COLOR.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/child.h"
#include "testing/files.h"
#include "testing/project.h"

namespace quillsafe {
namespace {

using testing::HasSubstr;
using testing::Not;
using testutil::ChildOptions;
using testutil::ChildResult;

using JSON = nlohmann::ordered_json;

JSON parse(const ChildResult& got) {
  JSON doc = JSON::parse(got.out, nullptr, false);
  EXPECT_FALSE(doc.is_discarded()) << got.out << got.err;
  return doc;
}

class Requests : public testutil::ProjectTest {
 protected:
  Requests() : ProjectTest({.environments = "local,production"}) {
    laptop_ = options_;
    laptop_.env.emplace_back("QUILLSAFE_KEYSTORE", dir_.Join("laptop-keystore"));
  }

  ChildResult OnLaptop(const std::vector<std::string>& args) const {
    return testutil::RunQuillsafe(args, laptop_);
  }

  ChildOptions laptop_;
};

TEST_F(Requests, HelpUnknownWordsAndScriptMessages) {
  for (const std::string word : {"access", "device"}) {
    SCOPED_TRACE(word);
    ChildResult help = Run({word, "requests"});
    ASSERT_EQ(help.status, 0) << help.err;
    EXPECT_THAT(help.out, HasSubstr("Usage: quillsafe " + word +
                                    " requests <list|create|approve|deny> [options]\n\nCommands:\n"
                                    "  list     List pending access requests\n"));
    ChildResult unknown = Run({word, "requests", "frobnicate"});
    EXPECT_EQ(unknown.status, 1);
    EXPECT_THAT(unknown.err, HasSubstr("unknown " + word + " requests command \"frobnicate\""));
  }
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const Case cases[] = {
      {{"access", "requests", "approve"}, "pass --request-id"},
      {{"access", "requests", "deny", "--request-id", "req_missing"}, "no such file"},
      {{"access", "requests", "create", "--role", "admin"},
       "role must be reader, writer, grantor, or owner"},
      {{"access", "create", "--grant", "local"}, "pass --name"},
      {{"access", "create", "--name", "ci"},
       "pass at least one --grant ENV:reader or --grant ENV:writer"},
      {{"access", "create", "--name", "ci", "--grant", "local:admin"},
       "invalid credential role \"admin\"; use reader or writer"},
      {{"access", "create", "--name", "ci", "--grant", "local:reader:x"},
       "invalid --grant \"local:reader:x\"; use ENV:reader or ENV:writer"},
      {{"access", "create", "--name", "ci", "--grant", "staging"},
       "environment \"staging\" is not defined in .quillsafe/quillsafe.yaml"},
      {{"access", "create", "--name", "ci", "--kind", "robot", "--grant", "local"},
       "kind must be deploy, agent, ci, or access"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    ChildResult got = Run(c.args);
    EXPECT_EQ(got.status, 1) << got.out;
    EXPECT_THAT(got.err, HasSubstr(c.error));
    EXPECT_EQ(got.out, "");
  }
}

TEST_F(Requests, ALaptopRequestsTheOwnerListsAndDeniesIt) {
  ChildResult joined = OnLaptop({"access", "join", "--name", "Laptop"});
  ASSERT_EQ(joined.status, 0) << joined.err;
  ChildResult made = OnLaptop({"access", "requests", "create", "--env", "local"});
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_THAT(made.out, HasSubstr("Created access request req_"));
  EXPECT_THAT(made.out, HasSubstr("Request file  .quillsafe/access-requests/"));
  ChildResult again = OnLaptop({"access", "requests", "create", "--env", "local", "--json"});
  ASSERT_EQ(again.status, 0) << again.err;
  const JSON existing = parse(again);
  EXPECT_EQ(existing["state"], "existing");
  const std::string id = existing["requestId"];

  ChildResult own = OnLaptop({"access", "requests", "approve", id});
  EXPECT_EQ(own.status, 1);
  EXPECT_THAT(own.err, HasSubstr("this device cannot review its own access request"));

  ChildResult list = Run({"access", "requests", "list"});
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_THAT(list.out,
              HasSubstr("Request                Device  Environment  Role    State    Created"));
  EXPECT_THAT(list.out, HasSubstr("Laptop  local        reader  pending"));
  ChildResult listJson = Run({"access", "requests", "list", "--json"});
  const JSON listed = parse(listJson);
  ASSERT_EQ(listed["valid"].size(), 1u);
  EXPECT_EQ(listed["invalid"], JSON::array());
  EXPECT_TRUE(listed["valid"][0]["request"].contains("client_sig"));

  ChildResult denied = Run({"access", "requests", "deny", "--request-id", id, "--reason", "no"});
  ASSERT_EQ(denied.status, 0) << denied.err;
  EXPECT_THAT(denied.out, HasSubstr("Denied access request " + id.substr(0, 18) + "..."));
  ChildResult twice = Run({"access", "requests", "approve", id});
  ASSERT_EQ(twice.status, 0) << twice.err;
  EXPECT_THAT(twice.out, HasSubstr("Denied access request"));
  EXPECT_THAT(Run({"access", "requests", "list"}).out, HasSubstr("No pending access requests."));
  EXPECT_THAT(Run({"access", "requests", "list", "--all"}).out, HasSubstr("denied"));

  // The owner already holds every role: nothing is written.
  ChildResult held =
      Run({"access", "requests", "create", "--env", "local", "--role", "writer", "--json"});
  const JSON granted = parse(held);
  EXPECT_EQ(granted["state"], "already_granted");
  EXPECT_EQ(granted["files"], JSON::array());
}

TEST_F(Requests, StatusShowsTheProjectPlainAndAsJSON) {
  testutil::WriteText(root_ + "/.env.input", "A=1\nB=2\n");
  ASSERT_EQ(Run({"env", "push", "--env", "local", "--file", ".env.input"}).status, 0);
  ChildResult status = Run({"status"});
  ASSERT_EQ(status.status, 0) << status.err;
  EXPECT_EQ(status.out.find('\x1b'), std::string::npos);
  EXPECT_THAT(status.out, HasSubstr("Quillsafe status\nProject        demo\n"));
  EXPECT_THAT(status.out, HasSubstr("Inventory\n  Environments  2\n  Devices       1\n"
                                    "  Values        2\n  Requests      0 pending\n"));
  EXPECT_THAT(status.out, HasSubstr("  Name        Type        Values\n"
                                    "  ----------  ----------  ------\n"
                                    "  local       local       2\n"
                                    "  production  production  0\n"));
  EXPECT_THAT(status.out, HasSubstr("  Name  Platform     Status  Current  ID\n"));
  EXPECT_THAT(status.out, HasSubstr("active  yes      dev_"));
  EXPECT_THAT(status.out, Not(HasSubstr("Pending requests")));

  ChildResult created = Run({"access", "create", "--name", "deployer", "--kind", "deploy",
                             "--grant", "production:writer"});
  ASSERT_EQ(created.status, 0) << created.err;
  EXPECT_THAT(created.out, HasSubstr("Created deployer credential.\n"));
  EXPECT_THAT(created.out, HasSubstr("Usage       deploy\n"));
  EXPECT_THAT(created.out, HasSubstr("production   writer\n\nquillsafe_credential_"));
  EXPECT_THAT(created.out, HasSubstr("will not be shown again."));

  const JSON doc = parse(Run({"status", "--json"}));
  std::vector<std::string> keys;
  for (const auto& item : doc.items())
    keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"accessRequests", "credentials", "deviceId", "devices",
                                            "keyPath", "manifestPath", "project", "root",
                                            "valueCounts"}));
  EXPECT_EQ(doc["valueCounts"], (JSON{{"local", 2}, {"production", 0}}));
  EXPECT_EQ(doc["devices"].size(), 2u);
  EXPECT_FALSE(doc["devices"][0].contains("client_sig"));
  EXPECT_EQ(doc["credentials"][0]["usage"], "deploy");
  EXPECT_EQ(doc["credentials"][0]["kind"], "access");
  EXPECT_THAT(Run({"status"}).out, HasSubstr("Credentials\n  Credential  Kind    Usage "));
}

}  // namespace
}  // namespace quillsafe
