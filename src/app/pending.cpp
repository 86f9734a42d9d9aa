// Command groups that are not part of this build yet. Each answers with the same plain error;
// a group's own file replaces its line here when it lands.
#include "app/runner.h"

namespace quillsafe::app {

Error Runner::runVar(const Args& /*args*/) {
  return unavailable("var");
}

}  // namespace quillsafe::app
