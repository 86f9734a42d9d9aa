#include "app/runner.h"

namespace quillsafe::app {

Error Runner::runSetup(const Args& /*args*/) {
  return unavailable("setup");
}

}  // namespace quillsafe::app
