#include "app/runner.h"

namespace quillsafe::app {

Error Runner::runEnv(const Args& /*args*/) {
  return unavailable("env");
}

}  // namespace quillsafe::app
