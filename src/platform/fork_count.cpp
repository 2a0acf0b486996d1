/*
 * Counts forks with a child-side pthread_atfork handler that the first call registers, so counting
 * starts at that call.
 */
#include "platform/fork_count.h"

#include <pthread.h>

#include <atomic>

namespace platform {

namespace {
std::atomic<unsigned> g_forks{0};
}  // namespace

unsigned forks_so_far() {
  static const bool counted = [] {
    ::pthread_atfork(nullptr, nullptr, [] { g_forks.fetch_add(1, std::memory_order_relaxed); });
    return true;
  }();
  (void)counted;
  return g_forks.load(std::memory_order_relaxed);
}

}  // namespace platform
