// Spreading independent per-record work of a large environment over the processor's cores.
#pragma once

#include <sched.h>

#include <algorithm>
#include <cstddef>
#include <thread>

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

// runParallel calls run(context, i) once for every i below n on `threads` threads, the caller's
// among them. The other threads come from a pool that the process keeps once it has started
// them: a command reads and checks records in several phases, and starting and ending a set of
// threads for each cost more than the work of a phase of a hundred records. A phase started
// while another is under way (from one of its items, or from a second thread) gets threads of
// its own instead of waiting for the pool.
void runParallel(std::size_t n, std::size_t threads, void (*run)(const void*, std::size_t),
                 const void* context);

// parallelFor calls fn(i) once for every i below n, on several threads when n is large. fn
// must only touch what is its own for i (results are kept by index, so callers can still act
// on them in order afterwards).
template <typename Fn>
void parallelFor(std::size_t n, const Fn& fn, Work work = Work::Reading) {
  const std::size_t threads = parallelThreads(n, work);
  if (threads < 2) {
    for (std::size_t i = 0; i < n; ++i)
      fn(i);
    return;
  }
  runParallel(
      n, threads, [](const void* context, std::size_t i) { (*static_cast<const Fn*>(context))(i); },
      &fn);
}

}  // namespace quillsafe::store::internal
