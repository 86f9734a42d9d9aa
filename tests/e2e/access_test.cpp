// The access group through the built binary, without a terminal: dispatch and help, joining a
// second machine (its own key store beside the owner's), sharing, refusals that change nothing,
// the read-only views in text and JSON, and the clean-up of orphaned local identities.
#include <filesystem>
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
using testutil::ReadAll;

using JSON = nlohmann::ordered_json;

// Parsing with exceptions off turns output that is not JSON into a discarded value. That records a
// non-fatal failure showing both streams, and the test goes on.
JSON parse(const ChildResult& got) {
  JSON doc = JSON::parse(got.out, nullptr, false);
  EXPECT_FALSE(doc.is_discarded()) << got.out << got.err;
  return doc;
}

// This matches the CLI's shortened id: the first 18 characters followed by "...".
std::string shortID(const std::string& id) {
  return id.substr(0, 18) + "...";
}

class Access : public testutil::ProjectTest {
 protected:
  // laptop_ copies the owner's options, including the working directory, and adds its own key
  // store.
  Access() : ProjectTest({.environments = "local,production"}) {
    laptop_ = options_;
    laptop_.env.emplace_back("QUILLSAFE_KEYSTORE", dir_.Join("laptop-keystore"));
  }

  // OnLaptop runs the binary in the same checkout as a second machine with its own identities.
  ChildResult OnLaptop(const std::vector<std::string>& args) const {
    return testutil::RunQuillsafe(args, laptop_);
  }

  // The owner's device id, read from status --json.
  std::string ownerID() const { return parse(Run({"access", "status", "--json"}))["deviceId"]; }

  // joinLaptop joins the second machine and returns its device id.
  std::string joinLaptop() const {
    ChildResult joined = OnLaptop({"access", "join", "--name", "Laptop", "--json"});
    EXPECT_EQ(joined.status, 0) << joined.err;
    return parse(joined)["device"]["id"];
  }

  // ASSERT inside a helper returns only from the helper, so the calling test keeps running after a
  // failed share.
  void share(const std::string& id, const std::string& env, const std::string& role) const {
    ChildResult got = Run({"access", "share", id, "--env", env, "--role", role});
    ASSERT_EQ(got.status, 0) << got.err;
  }

  ChildOptions laptop_;
};

// Both group names, "access" and "device", are checked. The error names the group as typed, and
// "device requests list" runs like its access form.
TEST_F(Access, UnknownWordNamesTheGroupAsTyped) {
  for (const char* group : {"access", "device"}) {
    SCOPED_TRACE(group);
    ChildResult got = Run({group, "frobnicate"});
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, std::string("Error: unknown ") + group + " command \"frobnicate\"\n");
  }
  ChildResult requests = Run({"device", "requests", "list"});
  EXPECT_EQ(requests.status, 0) << requests.err;
  EXPECT_EQ(requests.out, "No pending access requests.\n");
}

TEST_F(Access, HelpListsCommandsAndAdvancedViews) {
  // The full help text is compared exactly, so any command added or reworded must change this
  // string too.
  const std::string help =
      "Usage: quillsafe access "
      "<status|approvers|requests|list|create|join|share|revoke|leave|cleanup|delete|export|import>"
      " "
      "[options]\n"
      "\n"
      "Commands:\n"
      "  status     Show this device's access status\n"
      "  approvers  Show devices that can grant access\n"
      "  requests   Create or review access requests\n"
      "  list       List project devices\n"
      "  create     Create an access credential\n"
      "  join       Add this machine as a device\n"
      "  share      Grant access to another device\n"
      "  revoke     Remove device access\n"
      "  leave      Remove this machine's local access\n"
      "  cleanup    Clean up orphaned local identities\n"
      "  delete     Delete a revoked device record\n"
      "  export     Back up this device's identity under a passphrase\n"
      "  import     Restore this device's identity from a backup\n"
      "\n"
      "Advanced views:\n"
      "  grants  Advanced: list environment grant records\n"
      "  matrix  Advanced: show roles by device and environment\n";
  // All four spellings print the same help and exit 0.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"access"},
                                               {"access", "help"},
                                               {"access", "--help"},
                                               {"access", "-h"}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    ChildResult got = Run(args);
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(got.out, help);
  }
  ChildResult device = Run({"device"});
  // The device group prints its own usage line, which names the word "device".
  EXPECT_THAT(device.out, testing::StartsWith("Usage: quillsafe device <status|"));
}

TEST_F(Access, JoinTwiceNeedsForce) {
  const std::string owner = ownerID();
  ChildResult first = OnLaptop({"access", "join", "--name", "Laptop"});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_THAT(first.out, HasSubstr("Joined as Laptop (dev_"));
  // The join report names the owner's id in full and a 64-hex-digit owner key.
  EXPECT_THAT(first.out, HasSubstr("Policy owner  " + owner + "\n"));
  EXPECT_THAT(first.out, testing::ContainsRegex("Owner key     [0-9a-f]{64}\n"));
  EXPECT_THAT(first.out, HasSubstr("    quillsafe access share --device-id dev_"));
  EXPECT_THAT(first.out, HasSubstr("Devices that can grant access:\n"));
  const std::string id = parse(OnLaptop({"access", "status", "--json"}))["deviceId"];

  // A second join through the device alias is refused with exit 1, naming the existing identity by
  // its short id.
  ChildResult again = OnLaptop({"device", "join", "--name", "Laptop"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(again.err, "Error: this machine is already joined as Laptop (" + shortID(id) +
                           "); use --force only if you intentionally want to replace the local "
                           "device identity\n");

  // --force creates a new local key and therefore a new device id, while trusting the same owner.
  ChildResult forced = OnLaptop({"access", "join", "--name", "Laptop 2", "--force", "--json"});
  ASSERT_EQ(forced.status, 0) << forced.err;
  const JSON doc = parse(forced);
  EXPECT_EQ(doc["createdLocalKey"], true);
  EXPECT_NE(doc["device"]["id"], id);
  EXPECT_EQ(doc["trustedOwner"]["deviceId"], owner);
  EXPECT_EQ(doc["trustedOwner"]["fingerprint"].get<std::string>().size(), 64u);
  std::vector<std::string> keys;
  for (const auto& [key, value] : doc.items())
    keys.push_back(key);
  // ordered_json keeps the keys in the order they were emitted, so this checks the output's exact
  // key order.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"createdLocalKey", "device", "keyPath", "trustedOwner"}));
  const JSON devices = parse(Run({"access", "list", "--json"}));
  // Owner, the first laptop and the forced laptop make three devices, because a forced join does
  // not remove the old record.
  EXPECT_EQ(devices.size(), 3u);  // the first laptop record stays
}

TEST_F(Access, ForceJoinsASecondCheckout) {
  // The project's identity is registered to the first checkout; a copy can take it over only
  // with --force, since the identity store keeps one identity per project.
  const std::string copy = dir_.Join("copy");
  // The copy includes the project's state directory, so it names the same project.
  std::filesystem::copy(root_, copy, std::filesystem::copy_options::recursive);
  ChildOptions there = options_;
  there.cwd = copy;
  ChildResult refused = testutil::RunQuillsafe({"access", "join", "--name", "Copy"}, there);
  EXPECT_EQ(refused.status, 1);
  EXPECT_THAT(refused.err, HasSubstr("is registered to"));
  ChildResult forced =
      testutil::RunQuillsafe({"access", "join", "--name", "Copy", "--force", "--json"}, there);
  ASSERT_EQ(forced.status, 0) << forced.err;
  EXPECT_EQ(parse(forced)["device"]["name"], "Copy");
  // After the forced join, status works from the copy.
  EXPECT_EQ(testutil::RunQuillsafe({"access", "status"}, there).status, 0);
}

// Without a terminal and with no --env or --role, share grants reader in all environments.
TEST_F(Access, ShareInAPipeGivesReaderEverywhere) {
  const std::string id = joinLaptop();
  ChildResult got = Run({"access", "share", "--device-id", id, "--json"});
  ASSERT_EQ(got.status, 0) << got.err;
  // The exact text pins both the two-space indent and the key order.
  EXPECT_EQ(got.out,
            "{\n  \"deviceId\": \"" + id +
                "\",\n  \"env\": \"all\",\n  \"role\": \"reader\",\n  \"shared\": true\n}\n");
  const JSON matrix = parse(Run({"access", "matrix", "--json"}));
  ASSERT_EQ(matrix["devices"].size(), 2u);
  for (const JSON& row : matrix["devices"]) {
    if (row["deviceId"] != id) continue;
    EXPECT_EQ(row["roles"], JSON::parse(R"({"local":"reader","production":"reader"})"));
  }

  // A later share raises the role in local only, and the text output follows with a blank line and
  // the role table.
  ChildResult text = Run({"access", "share", id, "--env", "local", "--role", "writer"});
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_THAT(text.out, testing::StartsWith("Shared Laptop (" + shortID(id) +
                                            ") as writer for local.\n\n"
                                            "Environment  Role    Device  Platform"));
  EXPECT_THAT(text.out, HasSubstr("local        writer  Laptop"));
}

// Without a terminal, each change command lacking its flags fails with exit 1 and writes nothing
// to stdout. The policy file's bytes are compared afterwards to show that none of them changed it.
TEST_F(Access, ChangesWithoutATerminalNeedFlags) {
  const std::string id = joinLaptop();
  share(id, "local", "reader");
  const std::string policy = ReadAll(Path(".quillsafe/policy.json"));
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"access", "revoke", "--device-id", id}, "Error: pass --assume-yes to confirm\n"},
      {{"access", "revoke", id, "--env", "local", "--json"},
       "Error: pass --assume-yes to confirm\n"},
      {{"access", "delete", id}, "Error: pass --assume-yes to confirm\n"},
      {{"access", "revoke"}, "Error: pass --device-id\n"},
      {{"access", "share"}, "Error: pass --device-id\n"},
      {{"access", "matrix", "--env", "nope"}, "Error: environment \"nope\" was not found\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    ChildResult got = Run(c.args);
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, c.err);
  }
  EXPECT_EQ(ReadAll(Path(".quillsafe/policy.json")), policy);
  // Leave on the laptop is refused in the same way, and the laptop's identity still works
  // afterwards.
  ChildResult leave = OnLaptop({"access", "leave"});
  EXPECT_EQ(leave.err, "Error: pass --assume-yes to confirm\n");
  EXPECT_EQ(OnLaptop({"access", "status"}).status, 0);
}

TEST_F(Access, RevokeThenDelete) {
  const std::string id = joinLaptop();
  share(id, "local", "reader");
  ChildResult revoked = Run({"access", "revoke", id, "--env", "local", "-y"});
  ASSERT_EQ(revoked.status, 0) << revoked.err;
  EXPECT_THAT(revoked.out, testing::StartsWith("Revoked Laptop (" + shortID(id) +
                                               ") from local.\n\nEnvironment  Role    Device"));
  // Revoking where there is no grant still exits 0 and says so.
  ChildResult nothing = Run({"access", "revoke", id, "--env", "production", "-y"});
  ASSERT_EQ(nothing.status, 0) << nothing.err;
  EXPECT_EQ(nothing.out, "No grants found for Laptop (" + shortID(id) + ") in production.\n");
  ChildResult deleted = Run({"access", "delete", id, "--assume-yes", "--json"});
  ASSERT_EQ(deleted.status, 0) << deleted.err;
  EXPECT_EQ(parse(deleted)["deleted"], true);
  // After delete, only the owner is listed.
  EXPECT_EQ(parse(Run({"access", "list", "--json"})).size(), 1u);
}

TEST_F(Access, NoColorTablesHaveNoEscapeByte) {
  const std::string id = joinLaptop();
  share(id, "production", "grantor");
  // Every command here, including the unknown "nope", runs without a terminal and must print no
  // ESC byte, which is the byte that begins ANSI escape sequences.
  const std::vector<std::vector<std::string>> cases = {
      {"access"},
      {"access", "status"},
      {"access", "list"},
      {"access", "approvers"},
      {"access", "grants"},
      {"access", "access"},
      {"access", "matrix"},
      {"access", "share", id, "--env", "local"},
      {"access", "revoke", id, "--env", "local", "-y"},
      {"access", "cleanup"},
      {"access", "nope"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(testing::PrintToString(args));
    ChildResult got = Run(args);
    // Requiring some output keeps an empty result from passing the escape check trivially.
    EXPECT_FALSE(got.out.empty() && got.err.empty());
    EXPECT_EQ(got.out.find('\x1b'), std::string::npos) << got.out;
    EXPECT_EQ(got.err.find('\x1b'), std::string::npos) << got.err;
  }
  ChildResult join = OnLaptop({"access", "join", "--name", "Again", "--force"});
  EXPECT_EQ(join.out.find('\x1b'), std::string::npos) << join.out;
}

// Approvers can be read from the laptop before it joins. The table lists the owner once per
// environment, and Current shows "-".
TEST_F(Access, ApproversWithoutJoining) {
  const std::string owner = ownerID();
  ChildResult text = OnLaptop({"access", "approvers"});
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.out,
            "Environment  Role   Device  Platform     Status  Current  ID\n"
            "-----------  -----  ------  -----------  ------  -------  --\n"
            "local        owner  test    linux-amd64  active  -        " +
                shortID(owner) + "\n" +
                "production   owner  test    linux-amd64  active  -        " + shortID(owner) +
                "\n");
  // --env local narrows the list to one approver, and current is false because the laptop is not
  // that device.
  const JSON doc = parse(OnLaptop({"access", "approvers", "--env", "local", "--json"}));
  ASSERT_EQ(doc["approvers"].size(), 1u);
  EXPECT_EQ(doc["approvers"][0]["deviceId"], owner);
  EXPECT_EQ(doc["approvers"][0]["role"], "owner");
  EXPECT_EQ(doc["approvers"][0]["current"], false);
  EXPECT_EQ(OnLaptop({"access", "status"}).status, 1);  // status needs an identity
}

TEST_F(Access, MatrixRowsAndJson) {
  const std::string owner = ownerID();
  const std::string id = joinLaptop();
  share(id, "local", "reader");
  const JSON doc = parse(Run({"access", "matrix", "--json"}));
  // Environments are listed in the project's order.
  EXPECT_EQ(doc["environments"], JSON::parse(R"(["local","production"])"));
  for (const JSON& row : doc["devices"]) {
    SCOPED_TRACE(row.dump());
    if (row["deviceId"] == id) {
      // An environment with no grant shows an empty role.
      EXPECT_EQ(row["roles"], JSON::parse(R"({"local":"reader","production":""})"));
      EXPECT_EQ(row["current"], false);
    } else {
      EXPECT_EQ(row["deviceId"], owner);
      EXPECT_EQ(row["roles"], JSON::parse(R"({"local":"owner","production":"owner"})"));
      EXPECT_EQ(row["current"], true);
    }
  }
  ChildResult text = Run({"access", "matrix", "--env", "local"});
  ASSERT_EQ(text.status, 0) << text.err;
  // The text view for one environment shows the shortened id followed by the role, and the other
  // environment is absent.
  EXPECT_THAT(text.out, HasSubstr("  " + shortID(id) + "  reader\n"));
  EXPECT_THAT(text.out, Not(HasSubstr("production")));
}

TEST_F(Access, ListAndGrantsShortenIdsUnlessFull) {
  const std::string owner = ownerID();
  // The owner id must be longer than 18 characters, so that shortening visibly changes it.
  ASSERT_GT(owner.size(), 18u);
  for (const char* view : {"list", "grants", "access", "matrix"}) {
    SCOPED_TRACE(view);
    ChildResult shortened = Run({"access", view});
    ASSERT_EQ(shortened.status, 0) << shortened.err;
    EXPECT_THAT(shortened.out, HasSubstr(shortID(owner)));
    EXPECT_THAT(shortened.out, Not(HasSubstr(owner)));
    ChildResult full = Run({"access", view, "--full"});
    EXPECT_THAT(full.out, HasSubstr(owner));
  }
  // "access access" gives the same JSON as "grants".
  EXPECT_EQ(Run({"access", "access", "--json"}).out, Run({"access", "grants", "--json"}).out);
  ChildResult status = Run({"access", "status"});
  // status always prints the full id.
  EXPECT_THAT(status.out, HasSubstr("Device ID     " + owner + "\n"));
}

// A grantor in production holds both reader and grantor permissions, and local holds none.
TEST_F(Access, StatusOfAGrantorInProduction) {
  const std::string id = joinLaptop();
  share(id, "production", "grantor");
  ChildResult got = OnLaptop({"access", "status", "--json"});
  ASSERT_EQ(got.status, 0) << got.err;
  const JSON doc = parse(got);
  std::vector<std::string> keys;
  for (const auto& [key, value] : doc.items())
    keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"device", "deviceId", "environmentRoles", "grants",
                                            "keyPath", "project", "roles", "trustedOwner"}));
  EXPECT_EQ(doc["deviceId"], id);
  EXPECT_EQ(doc["device"]["name"], "Laptop");
  EXPECT_EQ(doc["grants"], JSON::parse(R"(["production"])"));
  EXPECT_EQ(doc["roles"], JSON::parse(R"({"local":[],"production":["reader","grantor"]})"));
  // environmentRoles uses "-" as the role when there is no grant.
  EXPECT_EQ(doc["environmentRoles"],
            JSON::parse(R"([{"environment":"local","role":"-","permissions":[]},)"
                        R"({"environment":"production","role":"grantor",)"
                        R"("permissions":["reader","grantor"]}])"));
  EXPECT_EQ(doc["trustedOwner"]["deviceId"], ownerID());

  ChildResult text = OnLaptop({"access", "status"});
  // In text, the permissions are spelled as "read, grant".
  EXPECT_THAT(text.out, HasSubstr("production   grantor  read, grant\n"));
  EXPECT_THAT(text.out, HasSubstr("local        -        -\n"));
}

TEST_F(Access, CleanupDryRunListsTheOrphan) {
  // A second repository is set up with the same key store and then deleted, so the identity stored
  // for it points at a path that no longer exists.
  const std::string gone = dir_.Join("gone");
  ASSERT_TRUE(std::filesystem::create_directory(gone));
  ChildOptions there = options_;
  there.cwd = gone;
  // The directory is made a git repository before setup runs in it.
  ASSERT_EQ(testutil::RunChild("/usr/bin/git", {"git", "init", "-q"}, there).status, 0);
  ChildResult setup = testutil::RunQuillsafe(
      {"setup", "--name", "old", "--env", "local", "--device-name", "test", "--json"}, there);
  ASSERT_EQ(setup.status, 0) << setup.err;
  std::filesystem::remove_all(gone);

  // A dry run reports the orphan but removes nothing, so "removed" is empty.
  ChildResult got = Run({"access", "cleanup", "--dry-run", "--json"});
  ASSERT_EQ(got.status, 0) << got.err;
  const JSON doc = parse(got);
  EXPECT_EQ(doc["dryRun"], true);
  ASSERT_EQ(doc["orphaned"].size(), 1u);
  EXPECT_EQ(doc["orphaned"][0]["projectName"], "old");
  EXPECT_EQ(doc["orphaned"][0]["reason"], "repo path does not exist");
  EXPECT_EQ(doc["removed"], JSON::array());

  ChildResult text = Run({"access", "cleanup", "--dry-run"});
  EXPECT_THAT(text.out, testing::StartsWith("Found 1 orphaned local identity.\n\nProject  Device"));
  // Without -y, the cleanup is refused.
  ChildResult refused = Run({"access", "cleanup"});
  EXPECT_EQ(refused.err, "Error: pass --assume-yes to confirm\n");
  ChildResult removed = Run({"access", "cleanup", "-y"});
  ASSERT_EQ(removed.status, 0) << removed.err;
  EXPECT_THAT(removed.out, testing::StartsWith("Removed 1 orphaned local identity.\n\n"));
  // After the removal, a second cleanup finds nothing.
  EXPECT_EQ(Run({"access", "cleanup"}).out, "No orphaned local identities found.\n");
  EXPECT_EQ(Run({"access", "status"}).status, 0);  // the live project keeps its identity
}

}  // namespace
}  // namespace quillsafe
