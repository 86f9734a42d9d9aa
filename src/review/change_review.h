// The change review: for the git changes of a branch against its base, of the working tree
// against HEAD or of the index, whether the environment variables that changed code reads are
// stored, signed, described by schema rules and listed in .env.example, whether plaintext env
// files among the changes hold secrets, and whether changed files of the state directory still
// verify.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/streams.h"
#include "domain/json.h"
#include "review/review.h"
#include "scanner/references.h"

namespace quillsafe::review {

struct EnvironmentReferenceStatus {
  std::string Environment;
  std::string State;  // "present", "invalid_signature" or "missing"
  bool SchemaPresent = false;
  bool Commented = false;
  bool ValidSignature = false;
  std::string UpdatedAt;
};

struct Location {
  std::string Path;
  std::int64_t Line = 0;
};

struct ReferencedKey {
  std::string Key;
  std::vector<Location> Locations;  // distinct, by path then line
  std::vector<EnvironmentReferenceStatus> Environments;
  std::string ExampleFile;  // ".env.example" when that file counts as present
  bool ExampleKey = false;
};

struct ChangedVariable {
  std::string Environment;
  std::string Key;
  std::string Path;  // the changed value record
  std::string Status;
};

struct Report {
  std::string Root;
  std::string BaseRef;
  std::string HeadRef;
  std::vector<std::string> Environments;
  std::vector<scanner::ChangedFile> ChangedFiles;  // by path
  std::vector<ReferencedKey> References;           // by key
  std::vector<ChangedVariable> ChangedVariables;   // by environment, then key
  std::vector<Finding> Errors;
  std::vector<Finding> Warnings;
  bool Passed = false;

  bool HasErrors() const { return !Errors.empty(); }
};

struct ReviewOptions {
  std::string root;  // blank: "."
  std::string baseRef;
  std::string headRef;
  // Review the changes staged for commit (the index against HEAD) instead of a range and the
  // working tree; the base and head refs are not used.
  bool staged = false;
  std::vector<std::string> environments;
  std::string format;  // carried along; the review is the same for every format
  std::function<void(std::string_view)> progress;
};

// Review opens the project at the root with this device's identity, resolves the base ref,
// reads the changes and files every problem it meets as a finding. Errors: opening the project,
// resolving the base ref ("no git base ref found; commit at least once or pass --base <ref>")
// and reading the changes; no report comes with them.
Result<Report> Review(const ReviewOptions& options);

// ReadGitChanges returns the changed files and added lines the review would look at: the
// base...head range with a head, the index against HEAD when staged, else the base...HEAD
// range, the working tree against HEAD and the untracked files.
struct ChangeSet {
  std::vector<scanner::ChangedFile> files;
  std::vector<scanner::ChangedLine> lines;
};
Result<ChangeSet> ReadGitChanges(std::string_view root, std::string_view baseRef,
                                 std::string_view headRef, bool staged);

// resolveReviewBaseRef is baseRef when not blank, else the first candidate that names a commit:
// the upstream, origin/main, origin/master, main, master, HEAD.
Result<std::string> resolveReviewBaseRef(std::string_view root, std::string_view baseRef);

// PrintHuman writes the report for people; PrintGitHub as CI annotation lines. Texts taken from
// the checkout are cleaned of control characters.
void PrintHuman(Output& out, const Report& report);
void PrintGitHub(Output& out, const Report& report);

// printGitHubAnnotation writes one "::<level> <properties>::<message>" line; properties are
// name=value pairs whose values are escaped here.
void printGitHubAnnotation(Output& out, std::string_view level,
                           const std::vector<std::pair<std::string, std::string>>& properties,
                           std::string_view message);

domain::JSON ToJSON(const Finding& finding);
domain::JSON ToJSON(const Report& report);

}  // namespace quillsafe::review
