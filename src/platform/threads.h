// Starting the helper threads that share a command's work.
#pragma once

namespace quillsafe::platform {

// StartHelperThread runs run(arg) on a new detached thread; false when no thread could be
// started (run is then never called).
//
// Where the system lets a thread be placed, the new thread starts on another of the
// processors the process may use than the caller's, and may then run on any of them. The
// schedulers of some virtual machines keep a new thread on its parent's processor, behind the
// parent, for several milliseconds: a two-thread phase of a hundred records then took as long
// as one thread alone. A thread that has started elsewhere stays there when it is woken later.
bool StartHelperThread(void (*run)(void*), void* arg);

}  // namespace quillsafe::platform
