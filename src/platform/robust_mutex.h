#pragma once
// Locks of the process-shared robust pthread mutexes that the named objects
// keep in shared memory (init_shared_robust_mutex), which no owner that is
// gone can hold for ever.
//
// The kernel marks a robust mutex abandoned (EOWNERDEAD for the next
// locker) when its owning thread ends, by walking that thread's list of
// held robust mutexes. Where it cannot walk the list (an entry lies in
// memory unmapped since), the lock word keeps the id of a thread that no
// longer exists, and every later lock would sleep for ever. So a lock that
// has waited kRobustOwnerCheck looks at the owner the lock word names, and
// where that thread has ended marks the mutex abandoned as the kernel would
// have. A live owner is waited for: only a thread that is gone loses its lock.

#include <pthread.h>
#include <sys/types.h>

#include <chrono>

#include "platform/futex.h"

namespace platform {

// How long a lock waits before it asks whether the owner still runs, and
// so how long an owner that is gone blocks at most. Since only an owner that
// has ended loses the lock, the bound need not outlast a slow live holder:
// a tenth of a second is far past the microseconds a holder table is held,
// short beside the seconds callers wait for a named mutex, and costs a
// waiter on a busy mutex one look in /proc per tenth.
constexpr std::chrono::milliseconds kRobustOwnerCheck{100};

// The thread id that `mutex`'s lock word names as its owner; 0 when it is
// free or was marked abandoned.
pid_t robust_mutex_owner(const pthread_mutex_t* mutex);

// Marks `mutex` abandoned when the thread its lock word names has ended
// (waking its sleepers); true when it did.
bool recover_dead_owner(pthread_mutex_t* mutex);

// Locks `mutex` by `deadline` (steady clock; Deadline::max() waits as long
// as a live owner holds it): 0, EOWNERDEAD (the caller then owns it and
// makes it consistent), ETIMEDOUT, or another error of pthread_mutex_lock.
int lock_robust_mutex(pthread_mutex_t* mutex, Deadline deadline);

}  // namespace platform
