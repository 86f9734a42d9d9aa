// The names and paths of tests/data/paths.json.
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "base/files.h"
#include "domain/json.h"
#include "layout/ids.h"
#include "layout/names.h"
#include "security/identity_store.h"

namespace quillsafe::layout {
namespace {

using domain::JSON;

// Parses the vector file once, from the directory in QS_TEST_DATA or from tests/data when that
// variable is unset. A missing or unparsable file yields an empty JSON, so each group lookup in
// cases() then fails its test instead of crashing.
const JSON& vectors() {
  // A static local initialised by a lambda runs once. Later calls return the same tree without
  // reading the file again.
  static const JSON tree = [] {
    const char* dir = std::getenv("QS_TEST_DATA");
    Result<std::string> text =
        ReadFile(std::string(dir != nullptr ? dir : "tests/data") + "/paths.json");
    if (!text) return JSON();
    Result<JSON> parsed = domain::ParseJSON(*text);
    return parsed ? *parsed : JSON();
  }();
  return tree;
}

// The string members of the cases of one group; fails the test when the group is missing.
const std::vector<JSON>& cases(std::string_view group) {
  // Returned for a missing group so that the caller's loop runs zero times. It is static so that
  // the returned reference outlives the call.
  static const std::vector<JSON> none;
  const JSON* list = vectors().Find(group);
  EXPECT_NE(list, nullptr) << "paths.json has no " << group;
  if (list == nullptr) return none;
  // An empty group would otherwise let its test pass while checking nothing.
  EXPECT_FALSE(list->Items().empty());
  return list->Items();
}

// A missing member fails the test and yields an empty string, so the remaining comparisons in the
// case still run.
std::string text(const JSON& c, std::string_view member) {
  const JSON* m = c.Find(member);
  EXPECT_NE(m, nullptr) << member;
  return m != nullptr ? m->Text() : "";
}

TEST(PathVectors, EnvironmentSegments) {
  for (const JSON& c : cases("environment_segments")) {
    SCOPED_TRACE(text(c, "name"));
    EXPECT_EQ(environmentPathSegment(text(c, "name")), text(c, "segment"));
  }
}

TEST(PathVectors, KeySegments) {
  for (const JSON& c : cases("key_segments")) {
    SCOPED_TRACE(text(c, "key"));
    EXPECT_EQ(keyPathSegment(text(c, "key")), text(c, "segment"));
  }
}

TEST(PathVectors, KeyHashes) {
  for (const JSON& c : cases("key_hashes")) {
    SCOPED_TRACE(text(c, "key"));
    const std::string hash = keyHash(text(c, "key"));
    EXPECT_EQ(hash, text(c, "sha256_hex"));
    // The event_name_part vector must equal the first 12 characters of the hex digest, so the data
    // and keyHash have to agree on that prefix.
    EXPECT_EQ(hash.substr(0, 12), text(c, "event_name_part"));
  }
}

TEST(PathVectors, EventFileNames) {
  for (const JSON& c : cases("event_file_names")) {
    SCOPED_TRACE(text(c, "file_name"));
    Result<std::string> name = eventFileName(text(c, "occurred_at"), text(c, "action"),
                                             text(c, "environment"), text(c, "key"));
    // ASSERT leaves the whole test at the first name that cannot be built, because *name is only
    // meaningful when Ok() holds.
    ASSERT_TRUE(name.Ok()) << name.Err().Message();
    EXPECT_EQ(*name, text(c, "file_name"));
  }
}

TEST(PathVectors, DeviceAndIdentityFileNames) {
  for (const JSON& c : cases("device_file_names")) {
    SCOPED_TRACE(text(c, "device_id"));
    EXPECT_EQ(idFileName(text(c, "device_id")), text(c, "file_name"));
  }
  for (const JSON& c : cases("identity_file_names")) {
    SCOPED_TRACE(text(c, "project_id"));
    EXPECT_EQ(security::IdentityFileName(text(c, "project_id")), text(c, "file_name"));
  }
}

TEST(PathVectors, EnvironmentTypes) {
  for (const JSON& c : cases("environment_types")) {
    SCOPED_TRACE(text(c, "name"));
    EXPECT_EQ(environmentType(text(c, "name")), text(c, "type"));
  }
}

// Each case names the validator to run. An unknown check name fails that case and skips to the
// next one. For rejected inputs the exact message is compared, so any change to a validator's
// wording must also be made in paths.json.
TEST(PathVectors, NameChecks) {
  for (const JSON& c : cases("name_checks")) {
    const std::string check = text(c, "check");
    const std::string input = text(c, "input");
    SCOPED_TRACE(check + " " + input);
    Error err;
    if (check == "environment name") {
      err = validateEnvironmentName(input);
    } else if (check == "variable key") {
      err = validateKey(input);
    } else {
      ADD_FAILURE() << "unknown check";
      continue;
    }
    if (text(c, "outcome") == "valid") {
      EXPECT_FALSE(err) << err.Message();
    } else {
      // This stops the test when an input expected to be rejected was accepted, before its message
      // is compared.
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Message(), text(c, "error"));
    }
  }
}

}  // namespace
}  // namespace quillsafe::layout
