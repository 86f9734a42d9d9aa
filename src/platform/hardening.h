// Keeping the secrets a running process holds out of core files and out of the reach of other
// processes of the same user.
#pragma once

#include <sys/types.h>

namespace quillsafe::platform {

// HardenProcess sets this process's core-file limit (the soft one) to zero and, on Linux, marks
// the process non-dumpable, which also keeps processes of the same user without the tracing
// privilege from reading its memory. The kernel clears the flag when a child execs a program,
// and RestoreChildLimits gives a child the core-file limit the user started with. Failures are
// ignored: the program works without the protection.
void HardenProcess();

// RestoreChildLimits gives the started child pid the core-file limit this process had before
// HardenProcess, so that programs run for the user dump core as they would without us. Where
// the system cannot change another process's limits (the portable form), children keep the
// zero limit.
void RestoreChildLimits(pid_t pid);

}  // namespace quillsafe::platform
