/*
 * Checks how access information is rendered: identifiers cut to 18 bytes plus an ellipsis, device
 * names cleaned of control characters, status, role and current cells coloured with ANSI codes
 * unless NO_COLOR is set, and tables whose columns are padded by visible width. The device, grant
 * and repoWith helpers build fixtures. Several tests feed the same devices and grants into
 * accessMatrixFromGrants, then check the matrix, its JSON, its table and the per-device view
 * derived from it. Tests that compare exact table text set NO_COLOR to 1 through ScopedEnv, which
 * restores the variable when it leaves scope.
 */
#include "app/access_output.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/streams.h"
#include "security/identities.h"
#include "store/repository.h"
#include "testing/temp_dir.h"

namespace quillsafe::app {
namespace {

using testutil::ScopedEnv;

// Shortening keeps the first 18 bytes and adds three dots. These 24 bytes become "dev_" plus 14
// characters plus "...", 21 bytes in all, which is also the ID column width in later tables.
constexpr std::string_view kLongID = "dev_0123456789abcdef0123";  // 24 bytes
constexpr std::string_view kLongShown = "dev_0123456789abcd...";

// Builds a device record with an empty platform and an "active" status unless they are given; the
// matrix and device-row tests rely on these defaults.
domain::DeviceRecord device(std::string id, std::string name, std::string platform = "",
                            std::string status = "active") {
  domain::DeviceRecord d;
  d.id = std::move(id);
  d.name = std::move(name);
  d.platform = std::move(platform);
  d.status = std::move(status);
  return d;
}

// The parameters take environment and role before the optional platform, status and current flag.
// The designated initializers follow DeviceGrant's field order, which C++20 requires.
store::DeviceGrant grant(std::string id, std::string name, std::string environment,
                         std::string role, std::string platform = "", std::string status = "",
                         bool current = false) {
  return {.deviceId = std::move(id),
          .deviceName = std::move(name),
          .platform = std::move(platform),
          .status = std::move(status),
          .environment = std::move(environment),
          .role = std::move(role),
          .current = current};
}

// Gives each named environment a manifest entry of {name, "local"}. The repository paths are fixed
// and the remaining constructor arguments are empty, so only the environment list matters to the
// tests that use it.
store::Repository repoWith(const std::vector<std::string>& environments) {
  domain::ProjectManifest manifest;
  for (const std::string& name : environments)
    manifest.environments[name] = {name, "local"};
  return store::Repository("/p", "/p/.quillsafe/quillsafe.yaml", manifest, {}, std::nullopt, "");
}

// An ID of exactly 18 bytes is left whole. Only longer ones are cut, and passing true keeps the
// full ID.
TEST(AccessShortID, CutsPast18BytesUnlessFull) {
  EXPECT_EQ(accessShortID("dev_0123456789abcd", false), "dev_0123456789abcd");
  EXPECT_EQ(accessShortID(kLongID, false), kLongShown);
  EXPECT_EQ(accessShortID(kLongID, true), kLongID);
}

TEST(AccessDeviceDisplay, NamesAndIds) {
  struct Case {
    domain::DeviceRecord record;
    std::string name, display;
  };
  // A blank name becomes "Unknown device" when there is no ID and "Unnamed device" when there is
  // one. A tab turns into a space and the escape byte is dropped. The name literal is split after
  // \x1b because a hex escape takes every following hex digit, so "\x1bc" would be one character.
  const Case cases[] = {
      {device("", " "), "Unknown device", "Unknown device"},
      {device("dev_a", "  "), "Unnamed device", "Unnamed device (dev_a)"},
      {device("dev_a",
              "a\tb\x1b"
              "c"),
       "a bc", "a bc (dev_a)"},
      {device(std::string(kLongID), "Laptop"), "Laptop",
       "Laptop (" + std::string(kLongShown) + ")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.display);
    EXPECT_EQ(accessDeviceName(c.record), c.name);
    EXPECT_EQ(accessDeviceDisplayDevice(c.record, false), c.display);
  }
  const std::vector<domain::DeviceRecord> records = {device("dev_a", "Mine")};
  // accessDeviceDisplay finds the record by ID. An ID with no record is shown as the ID alone,
  // shortened unless full is true.
  EXPECT_EQ(accessDeviceDisplay(records, "dev_a", false), "Mine (dev_a)");
  EXPECT_EQ(accessDeviceDisplay(records, kLongID, false), kLongShown);
  EXPECT_EQ(accessDeviceDisplay(records, kLongID, true), kLongID);
}

TEST(AccessColors, StatusCurrentAndRole) {
  // Unsetting NO_COLOR turns colours on: green (32) for active, current and role values, red (31)
  // for revoked, and "-" left plain. "Active" shows that the status match ignores case.
  ScopedEnv env("NO_COLOR", std::nullopt);
  EXPECT_EQ(deviceStatusColor("Active"), "\x1b[32mActive\x1b[0m");
  EXPECT_EQ(deviceStatusColor("revoked"), "\x1b[31mrevoked\x1b[0m");
  EXPECT_EQ(deviceStatusColor("-"), "-");
  EXPECT_EQ(accessCurrentColor("yes"), "\x1b[32myes\x1b[0m");
  EXPECT_EQ(accessCurrentColor("-"), "-");
  EXPECT_EQ(accessRoleColor("reader"), "\x1b[32mreader\x1b[0m");
  EXPECT_EQ(accessRoleColor("-"), "-");
  // Padding is counted on the text without its colour codes.
  EXPECT_EQ(coloredCell("yes", 7, accessCurrentColor), "\x1b[32myes\x1b[0m    ");
}

TEST(AccessDetailRows, FieldAndValueColumns) {
  // With colour off, each column is as wide as its longest entry, here 6 for both "Device" and
  // "Laptop", and columns are joined by two spaces. The last column gets no trailing padding.
  ScopedEnv env("NO_COLOR", "1");
  StringOutput out;
  printAccessDetailRows(out, {{"Device", "Laptop"}, {"ID", "x"}});
  EXPECT_EQ(out.str(),
            "Field   Value\n"
            "------  ------\n"
            "Device  Laptop\n"
            "ID      x\n");
}

TEST(DeviceGrantRows, PaddedColumnsAndShortIds) {
  ScopedEnv env("NO_COLOR", "1");
  // The first grant sets every field, including the current flag. The second leaves platform and
  // status empty, so they print as "-", and its current cell is "-" too.
  const std::vector<store::DeviceGrant> grants = {
      grant(std::string(kLongID), "Laptop", "production", "owner", "linux-amd64", "active", true),
      grant("dev_b", "CI", "staging", "reader"),
  };
  StringOutput out;
  // Widths come from the longest cell: Role is 6 for "reader" and Platform is 11 for
  // "linux-amd64". In this table the ID underline stays two dashes, the header's length.
  printDeviceGrantRows(out, grants, false);
  EXPECT_EQ(out.str(),
            "Environment  Role    Device  Platform     Status  Current  ID\n"
            "-----------  ------  ------  -----------  ------  -------  --\n"
            "production   owner   Laptop  linux-amd64  active  yes      dev_0123456789abcd...\n"
            "staging      reader  CI      -            -       -        dev_b\n");
  StringOutput full;
  printDeviceGrantRows(full, grants, true);
  // With full set, the ID column carries all 24 bytes of kLongID.
  EXPECT_THAT(full.str(), testing::HasSubstr("yes      " + std::string(kLongID) + "\n"));
}

// An empty list prints a single message line and no header.
TEST(DeviceGrantRows, EmptyMessages) {
  ScopedEnv env("NO_COLOR", "1");
  StringOutput grants, approvers;
  printDeviceGrantRows(grants, {}, false);
  printAccessApproverRows(approvers, {}, false);
  EXPECT_EQ(grants.str(), "No device grants found.\n");
  EXPECT_EQ(approvers.str(), "No devices can grant access.\n");
}

// Renders the same row with and without colour, strips the four escape sequences, and expects the
// plain text back. That holds only if padding is counted without escape codes. The header is
// yellow (33) and the unknown status "gone" is red.
TEST(DeviceGrantRows, ColouredCellsKeepTheLayout) {
  std::string plain;
  {
    ScopedEnv env("NO_COLOR", "1");
    StringOutput out;
    printDeviceGrantRows(out, {grant("dev_a", "Mine", "local", "writer", "", "gone")}, false);
    plain = out.str();
  }
  ScopedEnv env("NO_COLOR", std::nullopt);
  StringOutput out;
  printDeviceGrantRows(out, {grant("dev_a", "Mine", "local", "writer", "", "gone")}, false);
  std::string stripped = out.str();
  for (std::string_view code : {"\x1b[32m", "\x1b[33m", "\x1b[31m", "\x1b[0m"}) {
    // find restarts from the beginning after each erase, so every occurrence of one code is gone
    // before the next code is searched.
    for (std::size_t at; (at = stripped.find(code)) != std::string::npos;)
      stripped.erase(at, code.size());
  }
  EXPECT_EQ(stripped, plain);
  EXPECT_THAT(out.str(), testing::HasSubstr("\x1b[31mgone\x1b[0m"));
  EXPECT_THAT(out.str(), testing::StartsWith("\x1b[33mEnvironment"));
}

// dev_a matches the current ID and is marked yes. The second record has an empty name, platform
// and status, shown as "Unnamed device" and "-". No creation time is set, so Created is "-", and
// the ID column is 21 wide, the length of the shortened ID.
TEST(AccessDeviceRows, MarksTheCurrentDevice) {
  ScopedEnv env("NO_COLOR", "1");
  StringOutput out;
  printAccessDeviceRows(
      out, {device("dev_a", "Mine", "linux-amd64"), device(std::string(kLongID), "", "", "")},
      "dev_a", false);
  EXPECT_EQ(out.str(),
            "Device          Platform     Status  Current  Created  ID\n"
            "--------------  -----------  ------  -------  -------  ---------------------\n"
            "Mine            linux-amd64  active  yes      -        dev_a\n"
            "Unnamed device  -            -       -        -        dev_0123456789abcd...\n");
  StringOutput none;
  printAccessDeviceRows(none, {}, "dev_a", false);
  EXPECT_EQ(none.str(), "No devices found.\n");
}

TEST(LocalIdentityCleanupRows, ProjectIdWhenTheNameIsBlank) {
  ScopedEnv env("NO_COLOR", "1");
  StringOutput out;
  // Because the project name is blank, the table shows the project ID, cut from 25 bytes to
  // "proj_0123456789abc" plus three dots. The identity file path given here is not a column of
  // this table.
  printLocalIdentityCleanupRows(
      out, {{"proj_0123456789abcdefghij", " ", "/gone", std::string(kLongID), "/ks/id.json",
             "repo path does not exist"}});
  EXPECT_EQ(out.str(),
            "Project                Device                 Reason                    Repo\n"
            "---------------------  ---------------------  ------------------------  -----\n"
            "proj_0123456789abc...  dev_0123456789abcd...  repo path does not exist  /gone\n");
}

// The second device has no grant, so each of its roles is empty. The dev_gone grant names a device
// with no record and is dropped, leaving two rows.
TEST(AccessMatrix, RolesByDeviceAndEnvironment) {
  const std::vector<domain::DeviceRecord> devices = {
      device("dev_a", "Mine", "linux-amd64"),
      device(std::string(kLongID), "", "", "revoked"),
  };
  const AccessMatrix matrix =
      accessMatrixFromGrants({"local", "production"}, devices,
                             {grant("dev_a", "Mine", "local", "reader"),
                              grant("dev_gone", "Unknown device", "local", "writer")},
                             "dev_a");
  ASSERT_EQ(matrix.devices.size(), 2u);  // a grant without a record has no row
  EXPECT_TRUE(matrix.devices[0].current);
  EXPECT_EQ(matrix.devices[0].roles.at("local"), "reader");
  EXPECT_EQ(matrix.devices[0].roles.at("production"), "");
  EXPECT_EQ(matrix.devices[1].deviceName, "Unnamed device");

  // The first device's JSON has a platform key and the second's does not, since its platform is
  // empty. Empty roles are still written as empty strings for each environment.
  const nlohmann::ordered_json json = ToJSON(matrix);
  EXPECT_EQ(json.dump(),
            R"({"environments":["local","production"],"devices":[)"
            R"({"deviceId":"dev_a","deviceName":"Mine","platform":"linux-amd64","status":"active",)"
            R"("current":true,"roles":{"local":"reader","production":""}},)"
            R"({"deviceId":"dev_0123456789abcdef0123","deviceName":"Unnamed device",)"
            R"("status":"revoked","current":false,"roles":{"local":"","production":""}}]})");

  ScopedEnv env("NO_COLOR", "1");
  StringOutput out;
  // Status widens to 7 for "revoked" and empty roles print as "-". The environment columns, the
  // last one included, are padded to their width, so under "production" a "-" is followed by nine
  // spaces.
  printAccessMatrixRows(out, matrix, false);
  EXPECT_EQ(out.str(),
            "Device          Platform     Status   Current  ID                     local   "
            "production\n"
            "--------------  -----------  -------  -------  ---------------------  ------  "
            "----------\n"
            "Mine            linux-amd64  active   yes      dev_a                  reader  "
            "-         \n"
            "Unnamed device  -            revoked  -        dev_0123456789abcd...  -       "
            "-         \n");
  StringOutput none;
  // Environments come first in the aggregate. With no devices, a message replaces the table.
  printAccessMatrixRows(none, AccessMatrix{{"local"}, {}}, false);
  EXPECT_EQ(none.str(), "No devices found.\n");
}

TEST(AccessMatrix, EnvironmentNames) {
  // Environments are given as staging then local. An empty or "all" request yields local then
  // staging, a known name yields only itself, and an unknown one yields an error naming it.
  const store::Repository repo = repoWith({"staging", "local"});
  struct Case {
    std::string given;
    std::vector<std::string> want;
    std::string error;
  };
  const Case cases[] = {{"", {"local", "staging"}, ""},
                        {"all", {"local", "staging"}, ""},
                        {"staging", {"staging"}, ""},
                        {"prod", {}, "environment \"prod\" was not found"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    Result<std::vector<std::string>> got = accessMatrixEnvironmentNames(repo, c.given);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.Ok());
      EXPECT_EQ(got.Err().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(got.Ok()) << got.Err().Message();
    EXPECT_EQ(*got, c.want);
  }
}

// Each role implies a fixed permission list: owner has all four, grantor reads and grants without
// writing, and an unknown or empty role has none. The display maps known permissions to verbs,
// keeps unknown ones as they are, and shows an empty list as "-".
TEST(AccessPermissions, RolesAndWords) {
  struct Case {
    std::string role;
    std::vector<std::string> permissions;
    std::string shown;
  };
  const Case cases[] = {
      {"owner", {"reader", "writer", "grantor", "owner"}, "read, write, grant, own"},
      {"grantor", {"reader", "grantor"}, "read, grant"},
      {"writer", {"reader", "writer"}, "read, write"},
      {"reader", {"reader"}, "read"},
      {"admin", {}, "-"},
      {"", {}, "-"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.role);
    EXPECT_EQ(rolePermissions(c.role), c.permissions);
    EXPECT_EQ(accessPermissionsDisplay(c.permissions), c.shown);
  }
  EXPECT_EQ(accessPermissionsDisplay({"reader", "custom"}), "read, custom");
}

TEST(CurrentDeviceAccess, GrantorInProduction) {
  // dev_a holds grantor in production only. dev_b's owner grant in local must not appear in
  // dev_a's view.
  const AccessMatrix matrix = accessMatrixFromGrants(
      {"local", "production"}, {device("dev_a", "Mine"), device("dev_b", "Other")},
      {grant("dev_a", "Mine", "production", "grantor"), grant("dev_b", "Other", "local", "owner")},
      "dev_a");
  const CurrentDeviceAccess access = currentDeviceAccessFromMatrix(matrix, "dev_a");
  EXPECT_EQ(access.granted, std::vector<std::string>{"production"});
  EXPECT_TRUE(access.roles.at("local").empty());
  // One row per matrix environment, in order, with an empty role shown as "-". The JSON row lists
  // the role's permissions.
  const std::vector<AccessEnvironmentRoleRow> rows = currentDeviceAccessRows(access);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].role, "-");
  EXPECT_EQ(rows[1].role, "grantor");
  EXPECT_EQ(ToJSON(rows[1]).dump(),
            R"({"environment":"production","role":"grantor","permissions":["reader","grantor"]})");

  ScopedEnv env("NO_COLOR", "1");
  StringOutput out;
  printCurrentAccessRows(out, rows);
  EXPECT_EQ(out.str(),
            "Environment  Role     Permissions\n"
            "-----------  -------  -----------\n"
            "local        -        -\n"
            "production   grantor  read, grant\n");

  // An ID absent from the matrix gives no roles at all, rather than empty roles, and prints a
  // message instead of a table.
  const CurrentDeviceAccess nobody = currentDeviceAccessFromMatrix(matrix, "dev_none");
  EXPECT_TRUE(nobody.roles.empty());
  StringOutput empty;
  printCurrentAccessRows(empty, currentDeviceAccessRows(nobody));
  EXPECT_EQ(empty.str(), "No environment access found for this device.\n");
}

// With trustedPolicySigners empty, no owner is returned. Once the device ID is listed, the owner
// carries the record's 64-character fingerprint. Changing that fingerprint to 64 'a' bytes, or
// passing no records, still returns the owner ID but with an empty fingerprint, which the detail
// rows show as "-".
TEST(TrustedPolicyOwner, FingerprintOnlyFromAVerifiedRecord) {
  Result<security::NewIdentity> owner = security::NewDeviceIdentity("proj", "Owner", "linux");
  ASSERT_TRUE(owner.Ok()) << owner.Err().Message();
  domain::LocalIdentityRecord identity;
  EXPECT_FALSE(trustedPolicyOwner(identity, {owner->device}).has_value());

  identity.trustedPolicySigners = {owner->device.id};
  std::optional<TrustedOwner> got = trustedPolicyOwner(identity, {owner->device});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->deviceId, owner->device.id);
  EXPECT_EQ(got->fingerprint, owner->device.signingKey.fingerprint);
  EXPECT_EQ(got->fingerprint.size(), 64u);
  EXPECT_EQ(ToJSON(*got).dump(), R"({"deviceId":")" + owner->device.id + R"(","fingerprint":")" +
                                     got->fingerprint + R"("})");

  domain::DeviceRecord forged = owner->device;
  forged.signingKey.fingerprint = std::string(64, 'a');
  got = trustedPolicyOwner(identity, {forged});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->fingerprint, "");
  EXPECT_EQ(trustedOwnerRows(*got)[1], DetailRow("Owner key", "-"));
  EXPECT_EQ(trustedPolicyOwner(identity, {})->fingerprint, "");
}

}  // namespace
}  // namespace quillsafe::app
