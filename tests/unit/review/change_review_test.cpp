// The change review's readers of git output, its judgements of env entries, its ordering and
// its two renderings.
#include "review/change_review.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/streams.h"
#include "review/internal/change_parts.h"
#include "scanner/references.h"

namespace quillsafe::review {
namespace {

using scanner::ChangedFile;
using scanner::ChangedLine;
using namespace std::string_literals;

TEST(ParseGitNameStatus, StatusesPathsAndRenames) {
  // Records are NUL-separated: a status, then a path. Rename (R) and copy (C) statuses carry a
  // score and two paths, and the second path is reported. A type change (T) comes back as
  // modified.
  const std::string output =
      "A\0src/a.ts\0M\0.env.production\0R087\0old.js\0new.js\0D\0gone.txt\0C100\0x.yaml\0"
      "copy.yaml\0T\0link\0"s;
  const std::vector<ChangedFile> files = parseGitNameStatus(output);
  ASSERT_EQ(files.size(), 6u);
  const std::pair<std::string, std::string> want[] = {
      {"src/a.ts", "added"},   {".env.production", "modified"}, {"new.js", "renamed"},
      {"gone.txt", "deleted"}, {"copy.yaml", "copied"},         {"link", "modified"}};
  for (std::size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(files[i].Path, want[i].first);
    EXPECT_EQ(files[i].Status, want[i].second);
    // The category comes from classifying the reported path, so a rename is judged by its new
    // name.
    EXPECT_EQ(files[i].Category, scanner::classifyChangedFile(want[i].first));
  }
  // A record cut short names nothing.
  EXPECT_TRUE(parseGitNameStatus("R100\0only-old\0"s).empty());
  // Empty output yields no files.
  EXPECT_TRUE(parseGitNameStatus("").empty());
}

TEST(SplitGitRawPatch, ListingThenPatch) {
  // Raw records begin with a colon, and modes and object ids come before the status. The split
  // keeps only the status and paths, in the form parseGitNameStatus reads, and everything after
  // the empty record (two NULs in a row) becomes the patch. The tab inside "ta\tb.js" survives
  // because only NULs separate fields.
  const std::string output =
      ":000000 100644 0000000 587be6b A\0ta\tb.js\0:100644 100644 1111111 2222222 R090\0old.js\0"
      "new.js\0\0diff --git a/x b/x\n+++ b/x\n"s;
  const RawPatch split = splitGitRawPatch(output);
  EXPECT_EQ(split.nameStatus, "A\0ta\tb.js\0R090\0old.js\0new.js\0"s);
  EXPECT_EQ(split.patch, "diff --git a/x b/x\n+++ b/x\n");
  const std::vector<ChangedFile> files = parseGitNameStatus(split.nameStatus);
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[1].Path, "new.js");
  EXPECT_EQ(files[1].Status, "renamed");
  // With no input there is no listing.
  EXPECT_TRUE(splitGitRawPatch("").nameStatus.empty());
}

TEST(ParseNewLineNumber, HunkHeaders) {
  struct Case {
    std::string header;
    std::int64_t want;
  };
  // The result is the start of the "+" range; a count is optional and trailing context after "@@"
  // is ignored. Any malformed header yields 0: a non-numeric old start, a missing old range, no
  // "+" range at all, or a non-numeric old count.
  const Case cases[] = {
      {"@@ -1,2 +3,4 @@", 3}, {"@@ -0,0 +1 @@", 1}, {"@@ -5 +7,0 @@ fn main()", 7},
      {"@@ -a +1 @@", 0},     {"@@ +1 @@", 0},      {"@@ -1 -2 @@", 0},
      {"@@ -1,x +2 @@", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    EXPECT_EQ(parseNewLineNumber(c.header), c.want);
  }
}

TEST(ParseGitPatchAddedLines, AddedLinesWithTheirNumbers) {
  const std::string patch =
      "diff --git a/src/a.ts b/src/a.ts\n"
      "index 1..2 100644\n"
      "--- a/src/a.ts\n"
      "+++ b/src/a.ts\n"
      "@@ -3,0 +4,3 @@ function f() {\n"
      "+const a = process.env.A;\n"
      "+++ not a header\n"
      "+@@ not a hunk\n"
      "@@ -10 +12 @@\n"
      "-old\n"
      "+new\n"
      "\\ No newline at end of file\n"
      "diff --git a/gone.txt b/gone.txt\n"
      "--- a/gone.txt\n"
      "+++ /dev/null\n"
      "@@ -1 +0,0 @@\n"
      "-bye\n"
      "diff --git \"a/tab\\there.js\" \"b/tab\\there.js\"\n"
      "--- /dev/null\n"
      "+++ \"b/tab\\there.js\"\n"
      "@@ -0,0 +1 @@\n"
      "+x\n"
      "+++ \"b/\\303\\251\\\"q\\\\.js\"\n"
      "@@ -0,0 +1 @@\n"
      "+y\n";
  const std::vector<ChangedLine> lines = parseGitPatchAddedLines(patch);
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[5].Path, "\xc3\xa9\"q\\.js");
  EXPECT_EQ(lines[0].Path, "src/a.ts");
  EXPECT_EQ(lines[0].Line, 4);
  EXPECT_EQ(lines[0].Text, "const a = process.env.A;");
  EXPECT_EQ(lines[1].Line, 5);
  EXPECT_EQ(lines[1].Text, "++ not a header");
  EXPECT_EQ(lines[2].Line, 6);
  EXPECT_EQ(lines[2].Text, "@@ not a hunk");
  EXPECT_EQ(lines[3].Line, 12);
  EXPECT_EQ(lines[3].Text, "new");
  EXPECT_EQ(lines[4].Path, "tab\there.js");
  EXPECT_EQ(lines[4].Line, 1);
}

TEST(CombineGitChanges, OneFilePerPathAndNoDuplicateLines) {
  GitChanges committed;
  committed.files = {{"b.js", "added", "app_code"},
                     {"a.env", "modified", "other"},
                     {"c.js", "deleted", "app_code"},
                     {"", "added", "other"}};
  committed.lines = {{"b.js", 2, "two"}, {"b.js", 1, "one"}};
  GitChanges worktree;
  worktree.files = {{"b.js", "modified", "app_code"},
                    {"a.env", "modified", "plaintext_env"},
                    {"c.js", "modified", "app_code"}};
  worktree.lines = {{"b.js", 1, "one"}, {"b.js", 1, "other text"}, {"a.env", 3, "K=v"}};
  // Files are merged to one entry per path, sorted by path, and the entry with an empty path is
  // dropped. b.js stays added although the worktree modifies it. c.js, deleted and then modified,
  // ends up modified. a.env takes the worktree's plaintext_env category.
  const GitChanges combined = combineGitChanges({committed, worktree});
  ASSERT_EQ(combined.files.size(), 3u);
  EXPECT_EQ(combined.files[0].Path, "a.env");
  EXPECT_EQ(combined.files[0].Status, "modified");
  EXPECT_EQ(combined.files[0].Category, "plaintext_env");
  EXPECT_EQ(combined.files[1].Path, "b.js");
  EXPECT_EQ(combined.files[1].Status, "added");
  EXPECT_EQ(combined.files[2].Path, "c.js");
  EXPECT_EQ(combined.files[2].Status, "modified");
  // Lines are deduplicated only when path, number and text all match. The repeated "one"
  // collapses, but "other text" on the same line is kept. The result is sorted by path, then line,
  // then text.
  ASSERT_EQ(combined.lines.size(), 4u);
  EXPECT_EQ(combined.lines[0].Path, "a.env");
  EXPECT_EQ(combined.lines[1].Text, "one");
  EXPECT_EQ(combined.lines[2].Text, "other text");
  EXPECT_EQ(combined.lines[3].Line, 2);
}

TEST(PlaintextEnvJudgement, SecretNamesAndValues) {
  // Matching ignores case and separators, so apikey, API-KEY and APP_KEY all count.
  for (const char* key :
       {"APP_KEY", "app_key", "STRIPE_API_KEY", "apikey", "API-KEY", "DB_PASSWORD", "GITHUB_TOKEN",
        "MY_SECRET", "PRIVATE_KEY", "AWS_ACCESS_KEY_ID", "ClientSecret"}) {
    SCOPED_TRACE(key);
    EXPECT_TRUE(looksSecretName(key));
  }
  // A bare KEY or PRIVATE, PASSWD, and APP_KEYS_PATH, where KEY is followed by more words, are not
  // secret names.
  for (const char* key : {"APP_KEYS_PATH", "APP_NAME", "API_URL", "PRIVATE", "KEY", "PASSWD"}) {
    SCOPED_TRACE(key);
    EXPECT_FALSE(looksSecretName(key));
  }
  for (const char* value : {"s3cr3t-Value", "  abcdef  ", "test123", "password1"}) {
    SCOPED_TRACE(value);
    EXPECT_TRUE(looksPlaintextSecretValue(value));
  }
  for (const char* value : {"", "abc12", "${OTHER}", "$OTHER_VALUE", "changeme", "'CHANGE-ME'",
                            "your_key_here", "an-example-value", "xxxxxx", "\"\"", "not-a-secret",
                            "TODO: set me", "dummy-token", "sample_1234"}) {
    SCOPED_TRACE(value);
    EXPECT_FALSE(looksPlaintextSecretValue(value));
  }
}

TEST(GitHubEscaping, MessagesAndProperties) {
  // Messages escape only %, CR and LF, so their commas and colons stay. Properties also escape
  // colon and comma, which separate properties in a workflow command.
  EXPECT_EQ(escapeGitHubMessage("100% done\r\nnext: a,b"), "100%25 done%0D%0Anext: a,b");
  EXPECT_EQ(escapeGitHubProperty("dir:a,b/%x\n"), "dir%3Aa%2Cb/%25x%0A");
}

// Builds a Finding from the five fields the renderers use; the other members keep their defaults.
Finding finding(std::string severity, std::string code, std::string message, std::string path,
                std::int64_t line) {
  Finding f;
  f.Severity = std::move(severity);
  f.Code = std::move(code);
  f.Message = std::move(message);
  f.Path = std::move(path);
  f.Line = line;
  return f;
}

TEST(FindingLocation, PathAndLine) {
  EXPECT_EQ(findingLocation(finding("error", "c", "m", "", 3)), "");
  EXPECT_EQ(findingLocation(finding("error", "c", "m", "a.js", 0)), "a.js");
  EXPECT_EQ(findingLocation(finding("error", "c", "m", "a.js", 7)), "a.js:7");
}

TEST(SortReport, ByPathLineAndMessage) {
  Report report;
  report.Errors = {finding("error", "c", "b", "z.js", 1), finding("error", "c", "a", "a.js", 10),
                   finding("error", "c", "b", "a.js", 2), finding("error", "c", "a", "a.js", 2),
                   finding("error", "c", "only", "", 0)};
  report.ChangedVariables = {{"staging", "B", "p", "added"},
                             {"production", "Z", "p", "added"},
                             {"staging", "A", "p", "added"}};
  // Errors sort by path, with empty first, then by line as a number (2 before 10), then by
  // message. Changed variables put production before staging, and sort by key within an
  // environment.
  sortReport(report);
  std::vector<std::string> order;
  for (const Finding& f : report.Errors)
    order.push_back(f.Path + ":" + std::to_string(f.Line) + ":" + f.Message);
  EXPECT_EQ(order,
            (std::vector<std::string>{":0:only", "a.js:2:a", "a.js:2:b", "a.js:10:a", "z.js:1:b"}));
  EXPECT_EQ(report.ChangedVariables[0].Key, "Z");
  EXPECT_EQ(report.ChangedVariables[1].Key, "A");
  EXPECT_EQ(report.ChangedVariables[2].Key, "B");
}

// Holds one reference that every environment satisfies and one that needs review. The second has a
// key containing an escape byte, one environment with an invalid signature and one missing the
// value. The error's message holds % and a newline, and its path holds a colon and a comma, so
// both renderers' cleaning and escaping are exercised.
Report sampleReport() {
  Report report;
  report.Environments = {"production", "staging"};
  ReferencedKey ok;
  ok.Key = "API_URL";
  ok.Locations = {{"src/a.ts", 3}};
  ok.Environments = {{"production", "present", true, false, true, ""},
                     {"staging", "present", true, false, true, ""}};
  ok.ExampleFile = ".env.example";
  ok.ExampleKey = true;
  ReferencedKey review;
  review.Key = "TOKEN\x1b[31m";
  review.Locations = {{"src/a.ts", 4}, {"src/b.ts", 1}};
  review.Environments = {{"production", "invalid_signature", true, false, false, ""},
                         {"staging", "missing", false, false, false, ""}};
  report.References = {ok, review};
  report.Errors = {
      finding("error", "missing_encrypted_value", "100% missing\nvalue", "dir:a,b.ts", 4)};
  report.Warnings = {finding("warning", "missing_schema_rule", "no rule", "", 0)};
  return report;
}

TEST(PrintHuman, ReferencesFindingsAndCleanedTexts) {
  StringOutput out;
  PrintHuman(out, sampleReport());
  // The escape byte is dropped from the key while its printable remainder stays. The message's
  // newline becomes a space. The location is appended in parentheses only when there is one. The
  // .env.example line appears only for the key with an example entry.
  EXPECT_EQ(out.str(),
            "Quillsafe Review\n\n"
            "Changed code references\n"
            "[ok] API_URL\n  src/a.ts:3\n"
            "  production: encrypted value exists\n  staging: encrypted value exists\n"
            "  schema: present\n  .env.example: present\n"
            "[review] TOKEN[31m\n  src/a.ts:4\n  src/b.ts:1\n"
            "  production: encrypted value has invalid signature\n"
            "  staging: missing encrypted value\n  schema: missing\n\n"
            "Errors\nx 100% missing value (dir:a,b.ts:4)\n\n"
            "Warnings\n! no rule\n\n");

  StringOutput empty;
  // An empty report still prints both headings with None, then an all-clear line in place of the
  // Errors and Warnings sections.
  PrintHuman(empty, Report{});
  EXPECT_EQ(empty.str(),
            "Quillsafe Review\n\nChanged code references\n  None\n\n"
            "No ENV or secret review issues found.\n");
}

TEST(PrintGitHub, OneLinePerFindingWithEscapedProperties) {
  StringOutput out;
  PrintGitHub(out, sampleReport());
  // Only findings are emitted, one command line each, under a fixed title. The file and line
  // properties appear only when the finding has a location.
  EXPECT_EQ(out.str(),
            "::error title=Quillsafe review,file=dir%3Aa%2Cb.ts,line=4::100%25 missing%0Avalue\n"
            "::warning title=Quillsafe review::no rule\n");
}

TEST(ReportJSON, OmissionsAndNullChangedFiles) {
  // An empty report emits changedFiles as null, but omits headRef and changedVariables. errors
  // stays present as an array.
  const domain::JSON json = ToJSON(Report{});
  ASSERT_NE(json.Find("changedFiles"), nullptr);
  EXPECT_TRUE(json.Find("changedFiles")->IsNull());
  EXPECT_EQ(json.Find("headRef"), nullptr);
  EXPECT_EQ(json.Find("changedVariables"), nullptr);
  EXPECT_EQ(json.Find("errors")->type(), domain::JSON::Type::Array);
  const domain::JSON f = ToJSON(finding("warning", "c", "m", "", 0));
  EXPECT_EQ(f.Find("path"), nullptr);
  EXPECT_EQ(f.Find("line"), nullptr);
}

}  // namespace
}  // namespace quillsafe::review
