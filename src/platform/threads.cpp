/*
 * Starts detached helper threads that each run a caller's function once. StartHelperThread puts
 * the function and argument in a heap Start record. The new thread copies that record, frees it,
 * restores the creator's processor set on Linux, and then calls the function. On Linux the thread
 * is first created bound to the caller's allowed processors minus the one the caller is on. When
 * that cannot be set up, it falls back to a thread with default attributes.
 */
#include "platform/threads.h"

#include <pthread.h>
#include <sched.h>

#include <new>

namespace quillsafe::platform {
namespace {

struct Start {
  void (*run)(void*) = nullptr;
  void* arg = nullptr;
#if defined(__linux__)
  bool placed = false;
  cpu_set_t allowed{};  // the creator's processors, given back once the thread runs
#endif
};

void* begin(void* raw) {
  Start* start = static_cast<Start*>(raw);
  // Once create succeeds, the thread owns the record: it copies the record and deletes it before
  // run, which may never return. The caller frees it only when every create fails.
  const Start copy = *start;
  delete start;
#if defined(__linux__)
  if (copy.placed) (void)::sched_setaffinity(0, sizeof copy.allowed, &copy.allowed);
#endif
  copy.run(copy.arg);
  return nullptr;
}

bool create(Start* start, const pthread_attr_t* attr) {
  pthread_t thread;
  if (::pthread_create(&thread, attr, begin, start) != 0) return false;
  (void)::pthread_detach(thread);
  return true;
}

}  // namespace

bool StartHelperThread(void (*run)(void*), void* arg) {
  Start* start = new (std::nothrow) Start{};
  if (start == nullptr) return false;
  start->run = run;
  start->arg = arg;
#if defined(__linux__)
  cpu_set_t elsewhere;
  const int here = ::sched_getcpu();
  if (here >= 0 && ::sched_getaffinity(0, sizeof start->allowed, &start->allowed) == 0) {
    elsewhere = start->allowed;
    // For example, allowed {0,1,2} with the caller on 1 leaves {0,2}. With a single allowed
    // processor the set is empty and the bound start is skipped.
    CPU_CLR(here, &elsewhere);
    pthread_attr_t attr;
    if (CPU_COUNT(&elsewhere) > 0 && ::pthread_attr_init(&attr) == 0) {
      start->placed = ::pthread_attr_setaffinity_np(&attr, sizeof elsewhere, &elsewhere) == 0;
      const bool started = start->placed && create(start, &attr);
      (void)::pthread_attr_destroy(&attr);
      if (started) return true;
      // A failed bound attempt clears placed, so the fallback thread does not reset its affinity
      // in begin.
      start->placed = false;
    }
  }
#endif
  if (create(start, nullptr)) return true;
  delete start;
  return false;
}

}  // namespace quillsafe::platform
