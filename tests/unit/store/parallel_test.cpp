// The phases of per-record work: every item runs exactly once, however many threads share it,
// when the kept threads serve phase after phase, and when a phase starts while another runs.
#include "store/internal/parallel.h"

#include <atomic>
#include <cstddef>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace quillsafe::store::internal {
namespace {

// How often each item ran, checked and reset by expectEachOnce.
class Counts {
 public:
  explicit Counts(std::size_t n) : counts_(n) {}
  void hit(std::size_t i) { counts_[i].fetch_add(1, std::memory_order_relaxed); }
  void expectEachOnce(const char* what) const {
    for (std::size_t i = 0; i < counts_.size(); ++i) {
      ASSERT_EQ(counts_[i].load(), 1) << what << ": item " << i << " of " << counts_.size();
    }
  }

 private:
  std::vector<std::atomic<int>> counts_;
};

TEST(ParallelTest, EveryItemRunsOnceForAnyShare) {
  struct Case {
    std::size_t n;
    std::size_t threads;
  };
  // From more threads than items to thousands of items on a few, with the pool growing and
  // then serving smaller phases again.
  const Case cases[] = {{1, 2}, {2, 8}, {3, 16}, {100, 3}, {1000, 8}, {4096, 2}, {64, 16}, {5, 4}};
  for (const Case& c : cases) {
    Counts counts(c.n);
    runParallel(
        c.n, c.threads,
        [](const void* context, std::size_t i) {
          const_cast<Counts*>(static_cast<const Counts*>(context))->hit(i);
        },
        &counts);
    counts.expectEachOnce("phase");
  }
}

TEST(ParallelTest, ManyPhasesInARowEachFinishBeforeReturning) {
  // A helper still at an item when the caller returned would touch a phase that is gone: the
  // results of each phase must all be there when parallelFor returns.
  for (int round = 0; round < 300; ++round) {
    const std::size_t n = 64 + static_cast<std::size_t>(round % 7) * 32;
    std::vector<int> out(n, 0);
    parallelFor(n, [&](std::size_t i) { out[i] = static_cast<int>(i) + 1; });
    for (std::size_t i = 0; i < n; ++i) {
      ASSERT_EQ(out[i], static_cast<int>(i) + 1) << "round " << round;
    }
  }
}

TEST(ParallelTest, APhaseStartedFromAnItemOrAnotherThreadStillRuns) {
  constexpr std::size_t kOuter = 96, kInner = 128;
  std::vector<std::atomic<int>> inner(kOuter * kInner);
  parallelFor(kOuter, [&](std::size_t i) {
    parallelFor(kInner, [&](std::size_t j) { inner[i * kInner + j].fetch_add(1); });
  });
  for (std::size_t k = 0; k < inner.size(); ++k) {
    ASSERT_EQ(inner[k].load(), 1) << "nested item " << k;
  }

  constexpr std::size_t kEach = 2048;
  std::vector<std::atomic<int>> a(kEach), b(kEach);
  std::thread other([&] {
    for (int round = 0; round < 20; ++round)
      parallelFor(kEach, [&](std::size_t i) { a[i].fetch_add(1); });
  });
  for (int round = 0; round < 20; ++round)
    parallelFor(kEach, [&](std::size_t i) { b[i].fetch_add(1); });
  other.join();
  for (std::size_t i = 0; i < kEach; ++i) {
    ASSERT_EQ(a[i].load(), 20) << i;
    ASSERT_EQ(b[i].load(), 20) << i;
  }
}

}  // namespace
}  // namespace quillsafe::store::internal
