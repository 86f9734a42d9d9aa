// The hard-coded secret scanner: vendor token formats, private key headers, JSON web tokens and
// secret-looking assignments found in the files of a tree. It knows nothing of the project
// store; findings carry a redacted form and a digest, the clear text only when asked for.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quillsafe::scanner {

inline constexpr std::string_view kLevelRelaxed = "relaxed";
inline constexpr std::string_view kLevelStandard = "standard";
inline constexpr std::string_view kLevelStrict = "strict";

// The size limit used when the caller gives none (zero or less).
inline constexpr std::int64_t kDefaultMaxFileSize = 1 << 20;

// The kind of findings of the assignment pattern.
inline constexpr std::string_view kAssignmentKind = "Secret assignment";

// One suspected secret. Line and Column are 1-based; Column counts bytes.
struct Finding {
  std::string Path;  // relative to the scan root, or absolute when no relative form exists
  std::int64_t Line = 0;
  std::int64_t Column = 0;
  std::string Kind;
  std::string Key;    // assignments only: the name as written
  std::string Value;  // the clear text, only when values were asked for
  std::string Redacted;
  double Entropy = 0;
  std::string Confidence;       // "high", "medium" or "low"
  std::string EvidenceDigest;   // "sha256:" + hex of the trimmed text
  std::int64_t Occurrence = 0;  // rank among findings of the same path, kind, key and digest
};

struct Result {
  std::string Root;   // absolute
  std::string Level;  // normalised
  std::int64_t Scanned = 0;
  std::int64_t Skipped = 0;
  std::vector<Finding> Findings;  // by path, then line
  bool HasSecrets = false;
};

struct ScanOptions {
  std::string Root;                  // empty: the working directory
  std::vector<std::string> Targets;  // empty: the root; relative ones are joined to the root
  std::vector<std::string> Ignore;
  std::string Level;
  std::int64_t MaxFileSize = 0;  // zero or less: kDefaultMaxFileSize
  bool IncludeValues = false;
};

// NormalizeLevel trims and lower-cases level and returns it when it is one of the three level
// names, "standard" otherwise.
std::string NormalizeLevel(std::string_view level);

// Scan walks the targets and reports every finding. Files outside the root, above the size
// limit, unreadable, binary, symbolic links and special files only count as skipped. Errors:
// a target that cannot be examined, a directory that cannot be listed, a read error, a line
// longer than 1 MiB; the first one in walk order ends the scan and no result is returned.
quillsafe::Result<Result> Scan(const ScanOptions& options);

}  // namespace quillsafe::scanner
