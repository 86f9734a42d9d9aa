#include "store/internal/parallel.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <new>
#include <vector>

#include "platform/threads.h"

namespace quillsafe::store::internal {
namespace {

// One phase's items. Items are handed out one at a time, not split in fixed shares: a thread
// that the system sets aside for a while (another process, a page fault, a slow file) leaves
// its items to the others instead of holding up the whole phase.
struct Phase {
  std::size_t n = 0;
  void (*run)(const void*, std::size_t) = nullptr;
  const void* context = nullptr;
  std::atomic<std::size_t> next{0};

  void drain() {
    for (std::size_t i = next++; i < n; i = next++)
      run(context, i);
  }
};

// A helper thread of the pool and its state: idle, given a phase, or at the phase's items.
// Each is woken on its own word, so that starting a phase wakes only the helpers it takes
// and no helper waits for a lock the others hold.
struct Helper {
  static constexpr std::uint32_t kIdle = 0, kGiven = 1, kWorking = 2;
  std::atomic<std::uint32_t> state{kIdle};
  Phase* phase = nullptr;

  static void start(void* helper) { static_cast<Helper*>(helper)->serve(); }

  void serve() {
    for (;;) {
      state.wait(kIdle, std::memory_order_acquire);
      std::uint32_t given = kGiven;
      // The caller takes the phase back from a helper that had not started when it ran out.
      if (!state.compare_exchange_strong(given, kWorking, std::memory_order_acquire)) continue;
      phase->drain();
      state.store(kIdle, std::memory_order_release);
      state.notify_one();
    }
  }
};

class Pool {
 public:
  // false when the pool is taken by another phase; otherwise runs the phase to its end.
  bool run(Phase& phase, std::size_t helpers) {
    if (taken_.exchange(true, std::memory_order_acquire)) return false;
    // A helper the system would not start leaves its share to the threads there are.
    while (helpers_.size() < helpers) {
      Helper* helper = new (std::nothrow) Helper();
      if (helper == nullptr) break;
      if (!platform::StartHelperThread(&Helper::start, helper)) {
        delete helper;
        break;
      }
      helpers_.push_back(helper);
    }
    helpers = std::min(helpers, helpers_.size());
    for (std::size_t h = 0; h < helpers; ++h) {
      helpers_[h]->phase = &phase;
      helpers_[h]->state.store(Helper::kGiven, std::memory_order_release);
      helpers_[h]->state.notify_one();
    }
    phase.drain();
    for (std::size_t h = 0; h < helpers; ++h) {
      std::uint32_t given = Helper::kGiven;
      if (helpers_[h]->state.compare_exchange_strong(given, Helper::kIdle)) continue;
      for (std::uint32_t now = given; now != Helper::kIdle;
           now = helpers_[h]->state.load(std::memory_order_acquire)) {
        helpers_[h]->state.wait(now, std::memory_order_acquire);
      }
    }
    taken_.store(false, std::memory_order_release);
    return true;
  }

 private:
  std::atomic<bool> taken_{false};
  std::vector<Helper*> helpers_;  // only the phase that took the pool touches it
};

// Never destroyed: its threads wait on it until the process ends, after static destructors.
Pool& pool() {
  static Pool* const instance = new Pool();
  return *instance;
}

}  // namespace

void runParallel(std::size_t n, std::size_t threads, void (*run)(const void*, std::size_t),
                 const void* context) {
  Phase phase;
  phase.n = n;
  phase.run = run;
  phase.context = context;
  if (pool().run(phase, threads - 1)) return;
  std::vector<std::thread> own;
  own.reserve(threads - 1);
  for (std::size_t t = 1; t < threads; ++t)
    own.emplace_back([&phase] { phase.drain(); });
  phase.drain();
  for (std::thread& thread : own)
    thread.join();
}

}  // namespace quillsafe::store::internal
