// Command groups that are not part of this build yet. Each answers with the same plain error;
// a group's own file replaces its line here when it lands.
#include "app/runner.h"

namespace quillsafe::app {}  // namespace quillsafe::app
