#pragma once
// Locks of the process-shared robust pthread mutexes that the named objects
// keep in shared memory, which no owner that is gone can hold for ever.
//
// The kernel marks a robust mutex abandoned (EOWNERDEAD for the next
// locker) when its owning thread ends, by walking that thread's list of
// held robust mutexes. Where it cannot walk the list (an entry lies in
// memory unmapped since), the lock word keeps the id of a thread that no
// longer exists, and every later lock would sleep for ever. So a lock that
// has waited kRobustOwnerCheck looks at the owner, and where that thread is
// known to have ended marks the mutex abandoned as the kernel would have.
//
// The lock word names its owner by a thread id alone, as the owner's own
// PID namespace numbers it. So each owner writes beside the mutex who it is
// (a TaskStamp: its namespaces and start beside its ids), and only an owner
// whose record matches the lock word and that known_gone judges ended loses
// the lock: an owner of another namespace, hidden by /proc, or whose record
// does not match is waited for. Waiters that judge take turns (`recovering`),
// so an id reused between the judgement and the mark cannot be robbed.

#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>

#include "platform/futex.h"
#include "platform/process.h"

namespace platform {

// How long a lock waits before it asks whether the owner still runs, and
// so how long an owner that is gone blocks at most. Since only an owner that
// has ended loses the lock, the bound need not outlast a slow live holder:
// a tenth of a second is far past the microseconds a holder table is held,
// short beside the seconds callers wait for a named mutex, and costs a
// waiter on a busy mutex one look in /proc per tenth.
constexpr std::chrono::milliseconds kRobustOwnerCheck{100};

// Written by the owner only, while it holds the mutex: `sequence` is odd
// while the rest is being written, and `thread` is cleared before release.
struct RobustOwner {
  std::atomic<std::uint32_t> sequence;
  std::atomic<std::uint32_t> thread;
  std::atomic<std::uint32_t> process;
  std::uint32_t reserved;
  std::atomic<std::uint64_t> namespaces;
  std::atomic<std::uint64_t> start;
};

// In shared memory, with the same binary layout in every process.
struct RobustLock {
  pthread_mutex_t mutex;
  RobustOwner owner;
  pthread_mutex_t recovering;  // held by the waiter that judges the owner
};

// Initialises `lock` in zeroed shared memory.
bool init_robust_lock(RobustLock* lock);

// The thread id that `mutex`'s lock word names as its owner; 0 when it is
// free or was marked abandoned.
pid_t robust_mutex_owner(const pthread_mutex_t* mutex);

namespace detail {
// The record written whole, for an owner of another process or thread than the last.
void note_new_robust_owner(RobustLock* lock, const TaskStamp& me);
}  // namespace detail

// Records the calling thread as the owner; called once it holds the mutex.
inline void note_robust_owner(RobustLock* lock) {
  const TaskStamp& me = own_thread_stamp();
  RobustOwner& owner = lock->owner;
  // The thread that held it last, as a rule: the record stands but for its
  // thread, and a judge that read it before reads the same.
  if (owner.start.load(std::memory_order_relaxed) == me.start &&
      owner.process.load(std::memory_order_relaxed) == me.process &&
      owner.namespaces.load(std::memory_order_relaxed) == me.namespaces) {
    owner.thread.store(me.thread, std::memory_order_release);
    return;
  }
  detail::note_new_robust_owner(lock, me);
}

// Clears the record; called before the mutex is unlocked.
inline void clear_robust_owner(RobustLock* lock) { lock->owner.thread.store(0, std::memory_order_release); }

// Whether the calling thread is the recorded owner (the ids alone could be
// another namespace's thread's).
inline bool robust_owner_is_caller(const RobustLock* lock) {
  const TaskStamp& me = own_thread_stamp();
  return lock->owner.thread.load(std::memory_order_relaxed) == me.thread &&
         lock->owner.process.load(std::memory_order_relaxed) == me.process &&
         lock->owner.namespaces.load(std::memory_order_relaxed) == me.namespaces;
}

// Marks the mutex abandoned (waking its sleepers) when the owner the lock
// word names is known gone by its record; true when it did.
bool recover_dead_owner(RobustLock* lock);

// Locks `lock` by `deadline` (steady clock; Deadline::max() waits as long
// as a live owner holds it) and records the caller as its owner: 0,
// EOWNERDEAD (the caller then owns it and makes it consistent), ETIMEDOUT,
// or another error of pthread_mutex_lock.
int lock_robust_mutex(RobustLock* lock, Deadline deadline);
// Clears the record and unlocks.
inline int unlock_robust_mutex(RobustLock* lock) {
  clear_robust_owner(lock);
  return ::pthread_mutex_unlock(&lock->mutex);
}

}  // namespace platform
