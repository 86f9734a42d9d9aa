#include "platform/memory.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#if defined(__linux__) && defined(__GLIBC__)
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace quillsafe::platform {
namespace {

#if defined(__linux__) && defined(__GLIBC__)
void prepareHeap() {
  // How far the heap grows at once. It is address space, not memory: a page costs only once it
  // is touched.
  constexpr std::size_t kReserve = std::size_t{32} << 20;
  constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
  // Large blocks come from the heap too, instead of a mapping of their own that faults in
  // page by page and is unmapped again at free; and the heap is not given back while the
  // command runs.
  if (mallopt(M_MMAP_THRESHOLD, static_cast<int>(kReserve)) != 1 ||
      mallopt(M_TRIM_THRESHOLD, static_cast<int>(2 * kReserve)) != 1 ||
      mallopt(M_TOP_PAD, static_cast<int>(kReserve)) != 1) {
    return;
  }
  // A huge page needs a whole aligned 2 MiB inside the advised range, untouched until advised:
  // a range with a 4 KiB page in it stays on 4 KiB pages. So the heap's free top, which ends
  // at the break, is taken up to the first boundary past the break by one block that is never
  // used again. Taking it grows the heap by the reserve; of the new space only the header of
  // the free top, just below the boundary, has been written when the rest is advised, and
  // every later block lies above the boundary.
  const auto brk = reinterpret_cast<std::uintptr_t>(::sbrk(0));
  const std::uintptr_t top = brk - mallinfo2().keepcost;
  constexpr std::uintptr_t kChunkOverhead = 32;  // two headers, rounded to the alignment
  std::uintptr_t boundary = (brk + kHugePage - 1) & ~(kHugePage - 1);
  if (boundary - brk < kChunkOverhead) boundary += kHugePage;
  void* volatile below = std::malloc(boundary - top - kChunkOverhead);
  if (below == nullptr) return;
  const auto end = reinterpret_cast<std::uintptr_t>(::sbrk(0));
  if (end > boundary) {
    (void)::madvise(reinterpret_cast<void*>(boundary), end - boundary, MADV_HUGEPAGE);
  }
}
#endif

}  // namespace

void PrepareHeap() {
#if defined(__linux__) && defined(__GLIBC__)
  [[maybe_unused]] static const bool prepared = (prepareHeap(), true);
#endif
}

}  // namespace quillsafe::platform
