// The displays of access requests and credentials: state colours, the request table and its
// ignored lines, menu options, review results, the signature-free JSON, --grant texts and the
// credential tables.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/access_output.h"
#include "base/streams.h"
#include "store/repository.h"
#include "testing/temp_dir.h"

namespace quillsafe::app {
namespace {

using testing::HasSubstr;
using testutil::ScopedEnv;

// Builds a store entry for the tests. One device id fills the requester, the request's own device
// field and the device record, so the self-request check in the select options sees them as one
// device. createdAt is left empty, which the tables show as "-". clientSig is filled so that the
// JSON test can check it is dropped.
store::AccessRequestEntry entry(std::string id, std::string deviceId, std::string name,
                                std::string env, std::string role, std::string state) {
  store::AccessRequestEntry e;
  e.request.id = std::move(id);
  e.request.requesterDeviceId = deviceId;
  e.request.environment = std::move(env);
  e.request.role = std::move(role);
  e.request.createdAt = "";
  e.request.deviceId = deviceId;
  e.request.clientSig = "sig";
  e.device.id = std::move(deviceId);
  e.device.name = std::move(name);
  e.accessState = std::move(state);
  return e;
}

// With NO_COLOR unset, approved and granted come back wrapped in the ANSI green code, pending in
// yellow and denied in red, each closed by a reset. An unknown state is returned unwrapped.
// Setting NO_COLOR later in the same scope removes the wrapping even for a known state.
TEST(AccessRequestStateColor, ByState) {
  ScopedEnv color("NO_COLOR", std::nullopt);
  EXPECT_EQ(accessRequestStateColor("approved"), "\x1b[32mapproved\x1b[0m");
  EXPECT_EQ(accessRequestStateColor("granted"), "\x1b[32mgranted\x1b[0m");
  EXPECT_EQ(accessRequestStateColor("pending"), "\x1b[33mpending\x1b[0m");
  EXPECT_EQ(accessRequestStateColor("denied"), "\x1b[31mdenied\x1b[0m");
  EXPECT_EQ(accessRequestStateColor("odd"), "odd");
  ScopedEnv off("NO_COLOR", "1");
  EXPECT_EQ(accessRequestStateColor("denied"), "denied");
}

// An empty list prints one sentence instead of a table. Each column is as wide as its widest cell,
// header included, and columns are separated by two spaces. The 22-character id is cut to 18
// characters plus "..." (21), which matches the 21-character separator under the Request header.
// The last column is padded too, which leaves trailing spaces.
TEST(AccessRequestRows, TableEmptyAndIgnored) {
  ScopedEnv off("NO_COLOR", "1");
  StringOutput empty;
  printAccessRequestRows(empty, {}, false);
  EXPECT_EQ(empty.str(), "No pending access requests.\n");

  StringOutput out;
  printAccessRequestRows(
      out, {entry("req_0123456789abcdef01", "dev_1", "Laptop", "all", "owner", "pending")}, false);
  EXPECT_EQ(out.str(),
            "Request                Device  Environment  Role   State    Created\n"
            "---------------------  ------  -----------  -----  -------  -------\n"
            "req_0123456789abcd...  Laptop  all          owner  pending  -      \n");

  // Each ignored request is printed under a heading, with the given indent before its id. The
  // newline inside the error text becomes a space, so each request stays on one line.
  StringOutput ignored;
  printIgnoredAccessRequests(ignored, {{entry("req_x", "", "", "", "", "").request, "bad\nsig"}},
                             "  ");
  EXPECT_EQ(ignored.str(), "Ignored requests:\n  req_x  bad sig\n");
}

// A request from the current device is left out unless own requests are asked for. When it is
// included, its label is marked while Value keeps the bare id, and its description says another
// device must review it. An empty environment is described as "all".
TEST(AccessRequestSelectOptions, OwnOnlyWhenAskedAndMarked) {
  const std::vector<store::AccessRequestEntry> entries = {
      entry("req_a", "dev_me", "Mine", "", "reader", "pending"),
      entry("req_b", "dev_other", "Other", "local", "writer", "pending")};
  std::vector<prompt::SelectOption> without = accessRequestSelectOptions(entries, "dev_me", false);
  ASSERT_EQ(without.size(), 1u);
  EXPECT_EQ(without[0].Label, "req_b");
  EXPECT_EQ(without[0].Description, "Other requested writer for local");
  std::vector<prompt::SelectOption> with = accessRequestSelectOptions(entries, "dev_me", true);
  ASSERT_EQ(with.size(), 2u);
  EXPECT_EQ(with[0].Label, "req_a (your request)");
  EXPECT_EQ(with[0].Value, "req_a");
  EXPECT_EQ(with[0].Description, "Mine requested reader for all; another device must review it");
}

// With colour off, both states print a headline with the id cut to 18 characters plus "..." and
// then the closing period, followed by a State row whose label is padded to thirteen characters.
TEST(AccessRequestReviewResult, ApprovedOrDenied) {
  ScopedEnv off("NO_COLOR", "1");
  store::AccessRequestReviewResult result;
  result.requestId = "req_0123456789abcdef01";
  result.deviceId = "dev_1";
  result.environment = "local";
  result.role = "reader";
  for (const std::string state : {"approved", "denied"}) {
    result.state = state;
    StringOutput out;
    printAccessRequestReviewResult(out, result);
    EXPECT_THAT(out.str(), HasSubstr((state == "approved" ? "Approved" : "Denied") +
                                     std::string(" access request req_0123456789abcd....\n")));
    EXPECT_THAT(out.str(), HasSubstr("State        " + state + "\n"));
  }
}

// With no entries, both keys still appear as empty arrays. For a valid entry, the request loses
// client_sig and device_id, the device has no client_sig, and accessState is kept. An invalid
// entry carries its error text.
TEST(JsonAccessRequestList, DropsSignaturesKeepsEmptyLists) {
  const nlohmann::ordered_json none = jsonAccessRequestListFromStore({}, {});
  EXPECT_EQ(none.dump(), R"({"valid":[],"invalid":[]})");
  const nlohmann::ordered_json one = jsonAccessRequestListFromStore(
      {entry("req_a", "dev_1", "L", "all", "reader", "pending")},
      {{entry("req_b", "dev_2", "", "all", "reader", "").request, "broken"}});
  EXPECT_FALSE(one["valid"][0]["request"].contains("client_sig"));
  EXPECT_FALSE(one["valid"][0]["request"].contains("device_id"));
  EXPECT_FALSE(one["valid"][0]["device"].contains("client_sig"));
  EXPECT_EQ(one["valid"][0]["accessState"], "pending");
  EXPECT_EQ(one["invalid"][0]["error"], "broken");
}

// A grant is ENV or ENV:ROLE. Spaces around each part are trimmed, the role is matched regardless
// of case and stored in lowercase, and a missing role means reader. "all" expands to every listed
// environment, in list order. An unknown role, a third part, an empty environment and an
// environment missing from the list each give their own error message.
TEST(ParseCredentialGrant, TextsAndRefusals) {
  const std::vector<std::string> envs = {"local", "production"};
  struct Case {
    std::string in;
    std::vector<std::pair<std::string, std::string>> want;
    std::string error;
  };
  const Case cases[] = {
      {"production", {{"production", "reader"}}, ""},
      {" local : Writer ", {{"local", "writer"}}, ""},
      {"all:writer", {{"local", "writer"}, {"production", "writer"}}, ""},
      {"local:admin", {}, "invalid credential role \"admin\"; use reader or writer"},
      {"local:reader:x", {}, "invalid --grant \"local:reader:x\"; use ENV:reader or ENV:writer"},
      {":reader", {}, "invalid --grant \":reader\"; use ENV:reader or ENV:writer"},
      {"staging", {}, "environment \"staging\" is not defined in .quillsafe/quillsafe.yaml"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Result<std::vector<store::AutomationCredentialGrant>> got = parseCredentialGrant(c.in, envs);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.Ok());
      EXPECT_EQ(got.Err().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(got.Ok()) << got.Err().Message();
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const store::AutomationCredentialGrant& g : *got)
      pairs.emplace_back(g.environmentName, g.role);
    EXPECT_EQ(pairs, c.want);
  }
}

// An empty permission list prints one sentence. In the credential table every line, including the
// header and separator, starts with the given indent. Ids are cut the same way as request ids, and
// an empty created time shows as "-".
TEST(CredentialTables, PermissionsAndCredentials) {
  ScopedEnv off("NO_COLOR", "1");
  StringOutput none;
  printCredentialPermissionRows(none, {});
  EXPECT_EQ(none.str(), "No permissions granted.\n");
  StringOutput perms;
  printCredentialPermissionRows(perms, {{"production", "reader"}});
  EXPECT_EQ(perms.str(), "Environment  Role\n-----------  ------\nproduction   reader\n");
  StringOutput creds;
  printAutomationCredentialRows(
      creds, {{"dev_0123456789abcdef01", "ci", "access", "deploy", "active", ""}}, "  ");
  EXPECT_EQ(creds.str(),
            "  Credential  Kind    Usage   Status  Created  ID\n"
            "  ----------  ------  ------  ------  -------  --\n"
            "  ci          access  deploy  active  -        dev_0123456789abcd...\n");
}

}  // namespace
}  // namespace quillsafe::app
