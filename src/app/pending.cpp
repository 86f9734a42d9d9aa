// Command groups that are not part of this build yet. Each answers with the same plain error;
// a group's own file replaces its line here when it lands.
#include "app/runner.h"

namespace quillsafe::app {

Error Runner::runStatus(const Args& /*args*/) {
  return unavailable("status");
}
Error Runner::runVar(const Args& /*args*/) {
  return unavailable("var");
}
Error Runner::runReview(const Args& /*args*/) {
  return unavailable("review");
}
Error Runner::runScan(const Args& /*args*/) {
  return unavailable("scan");
}

}  // namespace quillsafe::app
