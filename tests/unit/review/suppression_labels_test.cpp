// The selection labels of the suppress commands.
#include "review/suppression_labels.h"

#include <string>

#include <gtest/gtest.h>

namespace quillsafe::review {
namespace {

TEST(SuppressionLabels, JoinTruncateCompactLocate) {
  // Parts are trimmed, empty ones are skipped and inner whitespace runs collapse to one space.
  EXPECT_EQ(joinPromptParts({" review ", "", "missing\t schema  rule"}),
            "review missing schema rule");
  EXPECT_EQ(truncatePromptText("  abcdef  ", 6), "abcdef");
  EXPECT_EQ(truncatePromptText("abcdefg", 6), "abc...");
  // Truncation trims first and drops spaces left before the dots. It counts characters, not bytes,
  // and at a limit of 3 it cuts without dots.
  EXPECT_EQ(truncatePromptText("ab  cdefg", 6), "ab...");
  EXPECT_EQ(truncatePromptText("äöüßé", 3), "äöü");
  // The label is cut to 30 characters: "scan", a space, 22 x's and the dots.
  EXPECT_EQ(suppressionPromptLabel({"scan", std::string(40, 'x')}),
            "scan " + std::string(22, 'x') + "...");
  EXPECT_EQ(compactPromptPath("./src/app.ts"), "src/app.ts");
  // A leading "./" is removed. A long path keeps only its file name after "...", and an overlong
  // file name keeps its last 25 characters.
  EXPECT_EQ(compactPromptPath("a/very/long/directory/path/to/file.ts"), ".../file.ts");
  EXPECT_EQ(compactPromptPath("dir/" + std::string(30, 'f')), "..." + std::string(25, 'f'));
  // A zero column drops the column, a zero line drops both numbers, and without a path nothing is
  // shown.
  EXPECT_EQ(suppressionPromptLocation("src/a.ts", 12, 5), "src/a.ts:12:5");
  EXPECT_EQ(suppressionPromptLocation("src/a.ts", 12, 0), "src/a.ts:12");
  EXPECT_EQ(suppressionPromptLocation("src/a.ts", 0, 5), "src/a.ts");
  EXPECT_EQ(suppressionPromptLocation("", 3, 1), "");
}

}  // namespace
}  // namespace quillsafe::review
