// The change review's findings and what they offer to suppressions.
#pragma once

#include <cstdint>
#include <string>

#include "store/repository.h"

namespace quillsafe::review {

// One error or warning of a change review.
struct Finding {
  std::string Severity;  // "error" or "warning"
  std::string Code;
  std::string Message;
  std::string Path;
  std::int64_t Line = 0;
  std::string Key;
  std::string Environment;
};

// reviewSuppressionTarget is what a review finding offers to suppressions: source review, its
// code, environment, key, path and line, and the review fingerprint of code, environment, key and
// path; column 0, no kind and no alternative fingerprints.
store::SuppressionTarget reviewSuppressionTarget(const Finding& finding);

}  // namespace quillsafe::review
