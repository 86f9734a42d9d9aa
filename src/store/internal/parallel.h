// Spreading independent per-record work of a large environment over the processor's cores.
#pragma once

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <thread>
#include <vector>

namespace quillsafe::store::internal {

// Below this many items per thread, starting a thread costs more than it saves.
inline constexpr std::size_t kItemsPerThread = 32;

// What a phase's items do, which decides how many threads pay. Reading and checking records
// gains from more threads than the process has processors: a pull pinned to two of eight ran
// fastest with eight, their waits in the kernel overlapping. Creating files does not: the
// kernel creates the files of one directory one at a time, and a push pinned to two
// processors ran fastest with two threads.
enum class Work { Reading, Creating };

// parallelThreads is how many threads parallelFor would use for n items (1: run inline).
inline std::size_t parallelThreads(std::size_t n, Work work = Work::Reading) {
  // Asked once: the C++ runtime reads /sys for it on every call.
  static const std::size_t machine = std::max(1u, std::thread::hardware_concurrency());
  // The processors this process may run on (taskset, a CI runner's share).
  static const std::size_t allowed = [] {
#if defined(__linux__)
    cpu_set_t set;
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
      return std::min(machine, static_cast<std::size_t>(std::max(1, CPU_COUNT(&set))));
    }
#endif
    return machine;
  }();
  const std::size_t cores = work == Work::Creating ? allowed : machine;
  return std::max<std::size_t>(1, std::min({cores, std::size_t{16}, n / kItemsPerThread}));
}

// parallelFor calls fn(i) once for every i below n, on several threads when n is large. fn
// must only touch what is its own for i (results are kept by index, so callers can still act
// on them in order afterwards).
template <typename Fn>
void parallelFor(std::size_t n, const Fn& fn, Work work = Work::Reading) {
  const std::size_t threads = parallelThreads(n, work);
  // Items are handed out one at a time, not split in fixed shares: a thread that the system
  // sets aside for a while (another process, a page fault, a slow file) leaves its items to
  // the others instead of holding up the whole phase.
  std::atomic<std::size_t> next{0};
  auto drain = [&] {
    for (std::size_t i = next++; i < n; i = next++)
      fn(i);
  };
  std::vector<std::thread> pool;
  pool.reserve(threads - 1);
  for (std::size_t t = 1; t < threads; ++t)
    pool.emplace_back(drain);
  drain();
  for (std::thread& thread : pool)
    thread.join();
}

}  // namespace quillsafe::store::internal
