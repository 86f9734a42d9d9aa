// What a review finding offers to suppressions, and which records cover it through that.
#include "review/review.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "domain/records.h"
#include "store/repository.h"

namespace quillsafe::review {
namespace {

// Fills every field that a review suppression target copies.
Finding missingValue() {
  Finding finding;
  finding.Severity = "error";
  finding.Code = "missing_encrypted_value";
  finding.Message = "API_URL is referenced in src/b.ts:4 but missing from staging";
  finding.Path = "src/b.ts";
  finding.Line = 4;
  finding.Key = "API_URL";
  finding.Environment = "staging";
  return finding;
}

TEST(ReviewSuppressionTarget, CarriesTheFindingAndItsFingerprint) {
  // The fingerprint is built from code, environment, key and path, without the line. Column and
  // kind stay empty, and no alternative fingerprints are offered.
  const store::SuppressionTarget target = reviewSuppressionTarget(missingValue());
  EXPECT_EQ(target.source, "review");
  EXPECT_EQ(target.code, "missing_encrypted_value");
  EXPECT_EQ(target.environment, "staging");
  EXPECT_EQ(target.key, "API_URL");
  EXPECT_EQ(target.path, "src/b.ts");
  EXPECT_EQ(target.line, 4);
  EXPECT_EQ(target.column, 0);
  EXPECT_EQ(target.kind, "");
  EXPECT_EQ(target.fingerprint, store::reviewSuppressionFingerprint(
                                    "missing_encrypted_value", "staging", "API_URL", "src/b.ts"));
  EXPECT_TRUE(target.alternativeFingerprints.empty());
  EXPECT_EQ(target.message, missingValue().Message);
}

TEST(ReviewSuppressionTarget, RecordsThatCoverIt) {
  const auto record = [](std::string source, std::string environment, std::string key,
                         std::string path, std::int64_t line, std::string kind,
                         std::string fingerprint) {
    domain::SuppressionRecord r;
    r.source = std::move(source);
    r.code = "missing_encrypted_value";
    r.environment = std::move(environment);
    r.key = std::move(key);
    r.path = std::move(path);
    r.line = line;
    r.kind = std::move(kind);
    r.fingerprint = std::move(fingerprint);
    return r;
  };
  const std::string same = store::reviewSuppressionFingerprint("missing_encrypted_value", "staging",
                                                               "API_URL", "src/b.ts");
  const std::string otherEnv = store::reviewSuppressionFingerprint(
      "missing_encrypted_value", "production", "API_URL", "src/b.ts");
  struct Case {
    const char* name;
    domain::SuppressionRecord record;
    bool match;
  };
  const Case cases[] = {
      {"its fingerprint", record("review", "", "", "", 0, "", same), true},
      {"fingerprint of another environment", record("review", "", "", "", 0, "", otherEnv), false},
      {"scope by key, any file", record("review", "", "API_URL", "", 0, "", ""), true},
      {"scope by path and another line", record("review", "staging", "", "./src\\b.ts", 9, "", ""),
       true},
      {"scope of another environment", record("review", "production", "", "", 0, "", ""), false},
      {"scope naming a kind", record("review", "", "", "", 0, "JWT", ""), false},
      {"scan record", record("scan", "", "API_URL", "", 0, "", ""), false},
      {"record without source", record("", "", "API_URL", "", 0, "", ""), false},
  };
  const store::SuppressionTarget target = reviewSuppressionTarget(missingValue());
  for (const Case& c : cases) {
    // A non-null result means some record covers the target.
    EXPECT_EQ(store::matchingSuppressionTarget({c.record}, target) != nullptr, c.match) << c.name;
  }
}

}  // namespace
}  // namespace quillsafe::review
