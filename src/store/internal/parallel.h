// Spreading independent per-record work of a large environment over the processor's cores.
#pragma once

#include <sched.h>

#include <algorithm>
#include <cstddef>
#include <thread>
#include <vector>

namespace quillsafe::store::internal {

// Below this many items per thread, starting a thread costs more than it saves.
inline constexpr std::size_t kItemsPerThread = 32;

// parallelThreads is how many threads parallelFor would use for n items (1: run inline).
inline std::size_t parallelThreads(std::size_t n) {
  // Asked once: the C++ runtime reads /sys for it on every call. The processors this process
  // may run on count, not those the machine has: a job pinned to two cores (taskset, a CI
  // runner) gains nothing from eight threads taking turns on them.
  static const std::size_t cores = [] {
#if defined(__linux__)
    cpu_set_t allowed;
    if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
      return static_cast<std::size_t>(std::max(1, CPU_COUNT(&allowed)));
    }
#endif
    return static_cast<std::size_t>(std::max(1u, std::thread::hardware_concurrency()));
  }();
  return std::max<std::size_t>(1, std::min({cores, std::size_t{16}, n / kItemsPerThread}));
}

// parallelFor calls fn(i) once for every i below n, on several threads when n is large. fn
// must only touch what is its own for i (results are kept by index, so callers can still act
// on them in order afterwards).
template <typename Fn>
void parallelFor(std::size_t n, const Fn& fn) {
  const std::size_t threads = parallelThreads(n);
  auto work = [&](std::size_t first) {
    for (std::size_t i = first; i < n; i += threads)
      fn(i);
  };
  std::vector<std::thread> pool;
  pool.reserve(threads - 1);
  for (std::size_t t = 1; t < threads; ++t)
    pool.emplace_back(work, t);
  work(0);
  for (std::thread& thread : pool)
    thread.join();
}

}  // namespace quillsafe::store::internal
