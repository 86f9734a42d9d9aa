// The project scan: default ignores, suppressions read from the opened project (legacy and full
// fingerprints), and the JSON form of a result.
#include "review/scan.h"

#include <unistd.h>

#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "domain/json.h"
#include "store/repository.h"
#include "testing/files.h"
#include "unit/store/values_fixture.h"

namespace quillsafe::review {
namespace {

// Runs the test body from inside the project, as the commands do.
class WorkingDirectory {
 public:
  // The previous directory is saved before switching, so the destructor can return to it.
  explicit WorkingDirectory(const std::string& dir) : previous_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~WorkingDirectory() {
    std::error_code ec;
    // The error_code overload keeps a failed restore from throwing out of the destructor.
    std::filesystem::current_path(previous_, ec);
  }

 private:
  std::filesystem::path previous_;
};

class ProjectScanTest : public store::testfixture::ValuesTest {
 public:
  // The 30-character middle is the fill character, so each fill gives a distinct value and
  // therefore a separate finding.
  std::string token(char fill) const {
    return std::string("gh") + "p_" + std::string(30, fill) + "9aZ8bY7cX6";
  }
};

TEST_F(ProjectScanTest, SuppressionsRemoveFindingsByFingerprint) {
  const std::string root = repo().Root;
  testutil::WriteText(root + "/app.ts", "a(\"" + token('Q') + "\");\nb(\"" + token('W') + "\");\n");
  std::filesystem::create_directories(root + "/node_modules/x");
  testutil::WriteText(root + "/node_modules/x/i.js", token('E'));
  WorkingDirectory cwd(root);

  // The copy under node_modules is skipped by the default ignores, so only the two app.ts tokens
  // are found.
  Result<ProjectScan> first = scanProject({});
  ASSERT_TRUE(first.Ok()) << first.Err().Message();
  ASSERT_EQ(first->result.Findings.size(), 2u);
  EXPECT_EQ(first->suppressed, 0);

  // A legacy record (path, key, kind) covers both tokens of the file; a full one only its own.
  const scanner::Finding& second = first->result.Findings[1];
  // A record with the full fingerprint of the line-2 finding removes only that finding, so the
  // line-1 token remains and HasSecrets stays true.
  store::CreateSuppressionInput input;
  input.Source = "scan";
  input.Code = "hardcoded_secret";
  input.Path = "app.ts";
  input.Kind = second.Kind;
  input.Fingerprint = scanSuppressionTarget(second).fingerprint;
  ASSERT_TRUE(repo().CreateSuppression(input).Ok());
  Result<ProjectScan> after = scanProject({});
  ASSERT_TRUE(after.Ok()) << after.Err().Message();
  ASSERT_EQ(after->result.Findings.size(), 1u);
  EXPECT_EQ(after->result.Findings[0].Line, 1);
  EXPECT_EQ(after->suppressed, 1);
  EXPECT_TRUE(after->result.HasSecrets);

  // A second record with the legacy fingerprint, built from path and kind with an empty key,
  // covers both tokens. suppressed then reports 2 and HasSecrets turns false.
  input.Fingerprint = store::legacyScanSuppressionFingerprint("app.ts", "", second.Kind);
  ASSERT_TRUE(repo().CreateSuppression(input).Ok());
  after = scanProject({});
  ASSERT_TRUE(after.Ok()) << after.Err().Message();
  EXPECT_TRUE(after->result.Findings.empty());
  EXPECT_EQ(after->suppressed, 2);
  EXPECT_FALSE(after->result.HasSecrets);
  domain::JSON json = ToJSON(after->result);
  // With every finding removed, findings is still emitted as an empty array.
  ASSERT_NE(json.Find("findings"), nullptr);
  EXPECT_EQ(json.Find("findings")->type(), domain::JSON::Type::Array);
}

TEST(FindingJSON, MembersAndOmissions) {
  scanner::Finding f;
  f.Path = "a.ts";
  f.Line = 2;
  f.Column = 5;
  f.Kind = "JWT";
  f.Redacted = "eyJh****abcd";
  f.Entropy = 4.25;
  f.Confidence = "medium";
  f.EvidenceDigest = "sha256:x";
  domain::JSON json = ToJSON(f);
  std::vector<std::string> names;
  for (const auto& member : json.Members())
    names.push_back(member.first);
  // EvidenceDigest is set but absent from the JSON, and the remaining members come out in this
  // order.
  EXPECT_THAT(names, testing::ElementsAre("path", "line", "column", "kind", "redacted", "entropy",
                                          "confidence"));
  EXPECT_EQ(json.Find("entropy")->Text(), "4.25");
}

}  // namespace
}  // namespace quillsafe::review
