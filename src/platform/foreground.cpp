// Placeholder until the foreground child lands.
#include "platform/foreground.h"

namespace quillsafe::platform {

Result<ForegroundResult> RunForeground(const ForegroundSpec& /*spec*/) {
  return Errorf("running a command is not built yet");
}

}  // namespace quillsafe::platform
