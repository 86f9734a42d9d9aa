// The project scan that the review, scan and suppression commands run: the secret scanner over
// the project's tree with its default ignores, less the findings that signed suppressions
// cover; and the JSON forms of the scanners' results.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "domain/json.h"
#include "scanner/references.h"
#include "scanner/scanner.h"
#include "store/repository.h"

namespace quillsafe::review {

struct ProjectScanOptions {
  std::vector<std::string> targets;
  std::string level;    // blank: standard
  std::string maxSize;  // decimal bytes; anything else: the scanner's default
  bool showValues = false;
  std::vector<std::string> extraIgnore;
  // Called once with "Scanning project files" before the scan when set.
  std::function<void(std::string_view)> progress;
};

struct ProjectScan {
  scanner::Result result;       // without the suppressed findings
  std::int64_t suppressed = 0;  // how many findings suppressions removed
};

// The ignore patterns every project scan starts with.
const std::vector<std::string>& defaultScanIgnores();

// scanProject scans from the project above the working directory (or the working directory
// outside a project). Suppressions count only when the project opens with this device's
// identity; failing to read them is an error, as is every scan error.
Result<ProjectScan> scanProject(const ProjectScanOptions& options);

// scanSuppressionTarget is what a scan finding offers to suppressions: source scan, code
// hardcoded_secret, its key, path, line, column, kind, the full scan fingerprint and the legacy
// one as alternative.
store::SuppressionTarget scanSuppressionTarget(const scanner::Finding& finding);

// applyScanSuppressions removes the findings the records cover, sets HasSecrets from what
// remains and returns how many were removed.
std::int64_t applyScanSuppressions(const std::vector<domain::SuppressionRecord>& records,
                                   scanner::Result& result);

domain::JSON ToJSON(const scanner::Finding& finding);
domain::JSON ToJSON(const scanner::Result& result);
domain::JSON ToJSON(const scanner::ChangedFile& file);
domain::JSON ToJSON(const scanner::ChangedLine& line);
domain::JSON ToJSON(const scanner::Reference& reference);

}  // namespace quillsafe::review
