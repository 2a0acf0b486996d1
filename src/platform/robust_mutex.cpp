#include "platform/robust_mutex.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <ctime>

#include "platform/process.h"
#include "platform/shared_segment.h"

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

// The record of the owner that the lock word `seen` names, read whole (no
// owner wrote it meanwhile); false where it is not that owner's.
bool read_owner(RobustLock* lock, int seen, TaskStamp& stamp) {
  const std::uint32_t thread = static_cast<std::uint32_t>(seen) & FUTEX_TID_MASK;
  const RobustOwner& owner = lock->owner;
  const std::uint32_t before = owner.sequence.load(std::memory_order_acquire);
  if ((before & 1) != 0) return false;
  stamp.thread = owner.thread.load(std::memory_order_relaxed);
  stamp.process = owner.process.load(std::memory_order_relaxed);
  stamp.namespaces = owner.namespaces.load(std::memory_order_relaxed);
  stamp.start = owner.start.load(std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_acquire);
  // The word again, then the record: an owner that took the mutex since
  // bumped the sequence, or cleared the thread on its way out, before the
  // word could name a new owner.
  if (__atomic_load_n(lock_word(&lock->mutex), __ATOMIC_ACQUIRE) != seen) return false;
  return stamp.thread == thread && owner.thread.load(std::memory_order_acquire) == thread &&
         owner.sequence.load(std::memory_order_acquire) == before;
}

}  // namespace

bool init_robust_lock(RobustLock* lock) {
  return init_shared_robust_mutex(&lock->mutex) && init_shared_robust_mutex(&lock->recovering);
}

pid_t robust_mutex_owner(const pthread_mutex_t* mutex) {
  const unsigned word = static_cast<unsigned>(__atomic_load_n(lock_word(mutex), __ATOMIC_ACQUIRE));
  return static_cast<pid_t>(word & FUTEX_TID_MASK);
}

namespace detail {

void note_new_robust_owner(RobustLock* lock, const TaskStamp& me) {
  RobustOwner& owner = lock->owner;
  // Only the owner writes, under the mutex: plain increments suffice.
  const std::uint32_t sequence = owner.sequence.load(std::memory_order_relaxed);
  owner.sequence.store(sequence + 1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  owner.process.store(me.process, std::memory_order_relaxed);
  owner.namespaces.store(me.namespaces, std::memory_order_relaxed);
  owner.start.store(me.start, std::memory_order_relaxed);
  owner.thread.store(me.thread, std::memory_order_relaxed);
  owner.sequence.store(sequence + 2, std::memory_order_release);
}

}  // namespace detail

bool recover_dead_owner(RobustLock* lock) {
  int* word = lock_word(&lock->mutex);
  if (robust_mutex_owner(&lock->mutex) == 0) return false;
  // One judge at a time: a word that names an ended owner changes only
  // here, so no other judge can mark it, hand it on and see the id reused
  // between this one's judgement and its mark.
  const int turn = ::pthread_mutex_trylock(&lock->recovering);
  if (turn == EOWNERDEAD) ::pthread_mutex_consistent(&lock->recovering);
  if (turn != 0 && turn != EOWNERDEAD) return false;
  bool marked = false;
  int seen = __atomic_load_n(word, __ATOMIC_ACQUIRE);
  TaskStamp owner;
  if ((static_cast<unsigned>(seen) & FUTEX_TID_MASK) != 0 && read_owner(lock, seen, owner) && known_gone(owner)) {
    // What the kernel writes for each mutex on the list of a thread that
    // ends. The exchange fails where a waiter set its bit meanwhile: the
    // next look tries again.
    const unsigned waiters = static_cast<unsigned>(seen) & FUTEX_WAITERS;
    const int dead = static_cast<int>(waiters | FUTEX_OWNER_DIED);
    marked = __atomic_compare_exchange_n(word, &seen, dead, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
    // Robust mutexes sleep on shared futexes, whatever their process-sharing.
    if (marked && waiters != 0) ::syscall(SYS_futex, word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
  }
  ::pthread_mutex_unlock(&lock->recovering);
  return marked;
}

int lock_robust_mutex(RobustLock* lock, Deadline deadline) {
  pthread_mutex_t* mutex = &lock->mutex;
  int rc = ::pthread_mutex_trylock(mutex);
  if (rc == EBUSY) {
    // Only a wait past the check asks about the owner: a short or polling
    // wait for a busy mutex costs no look in /proc.
    const Deadline check = std::chrono::steady_clock::now() + kRobustOwnerCheck;
    for (;;) {
      const Deadline now = std::chrono::steady_clock::now();
      const Deadline until = deadline - now > kRobustOwnerCheck ? now + kRobustOwnerCheck : deadline;
      const timespec at = monotonic(until);
      rc = ::pthread_mutex_clocklock(mutex, CLOCK_MONOTONIC, &at);
      if (rc != ETIMEDOUT) break;
      // Once marked, the next round takes it (EOWNERDEAD) unless another waiter was quicker.
      const Deadline after = std::chrono::steady_clock::now();
      if (after >= check && recover_dead_owner(lock)) continue;
      if (after >= deadline) return ETIMEDOUT;
    }
  }
  if (rc == 0 || rc == EOWNERDEAD) note_robust_owner(lock);
  return rc;
}

}  // namespace platform
