#include "platform/robust_mutex.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <ctime>

#include "platform/process.h"

namespace platform {
namespace {

// glibc keeps the futex word of a robust mutex first: the owner's thread
// id beside the kernel's FUTEX_WAITERS and FUTEX_OWNER_DIED bits.
static_assert(offsetof(pthread_mutex_t, __data.__lock) == 0, "the lock word opens a glibc mutex");

int* lock_word(pthread_mutex_t* mutex) { return &mutex->__data.__lock; }
const int* lock_word(const pthread_mutex_t* mutex) { return &mutex->__data.__lock; }

timespec monotonic(Deadline deadline) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count();
  return timespec{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
}

}  // namespace

pid_t robust_mutex_owner(const pthread_mutex_t* mutex) {
  const unsigned word = static_cast<unsigned>(__atomic_load_n(lock_word(mutex), __ATOMIC_ACQUIRE));
  return static_cast<pid_t>(word & FUTEX_TID_MASK);
}

bool recover_dead_owner(pthread_mutex_t* mutex) {
  int* word = lock_word(mutex);
  int seen = __atomic_load_n(word, __ATOMIC_ACQUIRE);
  const pid_t owner = static_cast<pid_t>(static_cast<unsigned>(seen) & FUTEX_TID_MASK);
  if (owner == 0 || is_task_alive(static_cast<DWORD>(owner))) return false;
  // What the kernel writes for each mutex on the list of a thread that
  // ends. The exchange fails where the word changed since it was read, so
  // a mutex released and taken again meanwhile is left to its new owner.
  const unsigned waiters = static_cast<unsigned>(seen) & FUTEX_WAITERS;
  const int marked = static_cast<int>(waiters | FUTEX_OWNER_DIED);
  if (!__atomic_compare_exchange_n(word, &seen, marked, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) return false;
  // Robust mutexes sleep on shared futexes, whatever their process-sharing.
  if (waiters != 0) ::syscall(SYS_futex, word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
  return true;
}

int lock_robust_mutex(pthread_mutex_t* mutex, Deadline deadline) {
  int rc = ::pthread_mutex_trylock(mutex);
  if (rc != EBUSY) return rc;
  // Only a wait past the check asks about the owner: a short or polling
  // wait for a busy mutex costs no look in /proc.
  const Deadline check = std::chrono::steady_clock::now() + kRobustOwnerCheck;
  for (;;) {
    const Deadline now = std::chrono::steady_clock::now();
    const Deadline until = deadline - now > kRobustOwnerCheck ? now + kRobustOwnerCheck : deadline;
    const timespec at = monotonic(until);
    rc = ::pthread_mutex_clocklock(mutex, CLOCK_MONOTONIC, &at);
    if (rc != ETIMEDOUT) return rc;
    // Once marked, the next round takes it (EOWNERDEAD) unless another waiter was quicker.
    const Deadline after = std::chrono::steady_clock::now();
    if (after >= check && recover_dead_owner(mutex)) continue;
    if (after >= deadline) return ETIMEDOUT;
  }
}

}  // namespace platform
