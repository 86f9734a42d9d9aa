#include "platform/threads.h"

#include <sched.h>

#include <atomic>
#include <cstring>

#include <gtest/gtest.h>

namespace quillsafe::platform {
namespace {

struct Seen {
  std::atomic<bool> done{false};
  int value = 0;
#if defined(__linux__)
  cpu_set_t processors{};
#endif
};

void record(void* arg) {
  Seen* seen = static_cast<Seen*>(arg);
  seen->value = 42;
#if defined(__linux__)
  (void)::sched_getaffinity(0, sizeof seen->processors, &seen->processors);
#endif
  seen->done.store(true);
  seen->done.notify_one();
}

// The thread runs its function and, once running, may use every processor its creator may:
// being started elsewhere must not pin it there.
TEST(StartHelperThread, RunsWithTheCreatorsProcessors) {
  Seen seen;
  ASSERT_TRUE(StartHelperThread(record, &seen));
  seen.done.wait(false);
  EXPECT_EQ(seen.value, 42);
#if defined(__linux__)
  cpu_set_t mine;
  ASSERT_EQ(::sched_getaffinity(0, sizeof mine, &mine), 0);
  EXPECT_TRUE(CPU_EQUAL(&mine, &seen.processors));
#endif
}

#if defined(__linux__)
// On a single allowed processor there is nowhere else to start: the thread still starts there.
TEST(StartHelperThread, StartsOnTheOnlyProcessorThereIs) {
  cpu_set_t before;
  ASSERT_EQ(::sched_getaffinity(0, sizeof before, &before), 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(::sched_getcpu(), &one);
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  Seen seen;
  const bool started = StartHelperThread(record, &seen);
  if (started) seen.done.wait(false);
  ASSERT_EQ(::sched_setaffinity(0, sizeof before, &before), 0);
  ASSERT_TRUE(started);
  EXPECT_TRUE(CPU_EQUAL(&one, &seen.processors));
}
#endif

}  // namespace
}  // namespace quillsafe::platform
