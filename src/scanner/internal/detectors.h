// The detector table and the assignment pattern, compiled once, and the inspection of lines
// and whole file contents with them.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "scanner/scanner.h"

namespace quillsafe::scanner::internal {

struct Detector {
  std::string_view kind;
  std::string_view confidence;
  // RE2 syntax, case-sensitive. Capture 1, when the pattern has one, is the random part of the
  // token (what follows the vendor's prefix).
  std::string_view pattern;
  // A pattern that every match of this detector contains, for finding candidate lines.
  std::string_view anchor;
};

// detectorTable is the table in evaluation order.
std::span<const Detector> detectorTable();

// The assignment pattern: capture 1 the name, capture 2 the value.
extern const std::string_view kAssignmentPattern;

struct InspectOptions {
  std::string_view level;  // normalised
  bool includeValues = false;
};

// inspectLine appends the findings of one line (without its line end) numbered lineNo;
// their Path is left empty.
void inspectLine(std::string_view line, std::int64_t lineNo, const InspectOptions& options,
                 std::vector<Finding>& out);

// inspectText is inspectLine over every line of a file's content, visiting only the lines on
// which some detector can match. A line longer than 1 MiB is an error naming path.
Error inspectText(std::string_view text, const std::string& path, const InspectOptions& options,
                  std::vector<Finding>& out);

}  // namespace quillsafe::scanner::internal
