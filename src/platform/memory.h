// How this process takes memory from the system.
#pragma once

namespace quillsafe::platform {

// PrepareHeap readies the allocator for a command that reads a store: thousands of records,
// each a file's text, a parsed tree and a decoded record, most of them short-lived. Where the
// system has transparent huge pages, the heap grows in one step and is backed by 2 MiB pages
// from its first 2 MiB boundary on, so that the first touch of each 4 KiB page stops being a
// page fault of its own (on the virtual machines commands run on, a fault costs about 10 µs).
// Only the first call does anything; elsewhere it does nothing at all.
void PrepareHeap();

}  // namespace quillsafe::platform
