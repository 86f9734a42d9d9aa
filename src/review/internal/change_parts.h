// The pieces of the change review that read git's output and judge single texts, shared with
// their unit tests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "review/change_review.h"
#include "scanner/references.h"

namespace quillsafe::review {

// The files and added lines of one git listing, or of several combined.
struct GitChanges {
  std::vector<scanner::ChangedFile> files;
  std::vector<scanner::ChangedLine> lines;
};

// parseGitNameStatus reads `diff --name-status -z` output: a status field, then one path (two
// for a rename or copy, the new one last). A: added, C: copied, D: deleted, R: renamed,
// anything else modified; the category comes from the path.
std::vector<scanner::ChangedFile> parseGitNameStatus(std::string_view output);

// splitGitRawPatch reads `diff --raw -z -p` output: the raw records, rewritten as name-status
// records ("<status>\0<path>\0[<path>\0]"), and the patch after them.
struct RawPatch {
  std::string nameStatus;
  std::string_view patch;
};
RawPatch splitGitRawPatch(std::string_view output);

// parseGitPatchAddedLines returns the added lines of a patch with their new-file line numbers.
std::vector<scanner::ChangedLine> parseGitPatchAddedLines(std::string_view patch);

// parseNewLineNumber reads the new-file start of a hunk header "@@ -a[,b] +c[,d] @@"; 0 when
// the header has another form.
std::int64_t parseNewLineNumber(std::string_view header);

// combineGitChanges merges the listings in order: one file per path (status kept when equal,
// "added" when either is, else "modified"; the later category), sorted by path; the lines
// without duplicates, sorted by path then line.
GitChanges combineGitChanges(std::vector<GitChanges> parts);
std::vector<scanner::ChangedLine> dedupeChangedLines(std::vector<scanner::ChangedLine> lines);

// looksSecretName: APP_KEY, or a name holding API KEY, SECRET, TOKEN, PASSWORD, PRIVATE KEY,
// CLIENT SECRET or ACCESS KEY (the words together or joined by "_" or "-"), in any case.
bool looksSecretName(std::string_view key);
// looksPlaintextSecretValue: at least 6 bytes once trimmed, not a "$" reference and not a
// placeholder.
bool looksPlaintextSecretValue(std::string_view value);
bool looksPlaceholderValue(std::string_view value);

// escapeGitHubMessage turns %, CR and LF into %25, %0D and %0A; escapeGitHubProperty also
// turns : and , into %3A and %2C.
std::string escapeGitHubMessage(std::string_view text);
std::string escapeGitHubProperty(std::string_view text);

// findingLocation is "", the path, or "path:line".
std::string findingLocation(const Finding& finding);

// sortReport orders errors and warnings by path, line and message, and the changed variables
// by environment and key.
void sortReport(Report& report);

}  // namespace quillsafe::review
