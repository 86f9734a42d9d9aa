// The change review's findings and what they offer to suppressions.
#include "review/review.h"

#include <string>

#include "store/repository.h"

namespace quillsafe::review {

store::SuppressionTarget reviewSuppressionTarget(const Finding& finding) {
  store::SuppressionTarget target;
  target.source = std::string(store::kSuppressionSourceReview);
  target.code = finding.Code;
  target.environment = finding.Environment;
  target.key = finding.Key;
  target.path = finding.Path;
  target.line = finding.Line;
  target.fingerprint = store::reviewSuppressionFingerprint(finding.Code, finding.Environment,
                                                           finding.Key, finding.Path);
  target.message = finding.Message;
  return target;
}

}  // namespace quillsafe::review
