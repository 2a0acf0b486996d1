/*
 * Turns steady_clock deadlines into absolute kernel timeouts and sleeps on one 32-bit word or on
 * several. Deadline::max() stands for no limit and reaches the kernel as a null timeout. A return
 * from a wait proves nothing about the words, so callers have to read them again in a loop.
 */
#include "platform/futex.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ctime>
#include <thread>

#include "platform/win_types.h"

namespace platform {
namespace {

// 2500000000 ns since the clock's epoch becomes tv_sec 2 and tv_nsec 500000000.
timespec to_monotonic_timespec(Deadline deadline) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count();
  timespec ts;
  ts.tv_sec = static_cast<time_t>(ns / 1000000000);
  ts.tv_nsec = static_cast<long>(ns % 1000000000);
  return ts;
}

// Set once the kernel answers ENOSYS and not cleared again; relaxed order is enough, as a thread
// that misses it only repeats the failing call.
std::atomic<bool> g_waitv_missing{false};

}  // namespace

Deadline deadline_after(std::uint32_t ms) {
  if (ms == INFINITE) return Deadline::max();
  return std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
}

bool futex_wait(std::atomic<std::uint32_t>* word, std::uint32_t expected, Deadline deadline) {
  // FUTEX_WAIT_BITSET takes an absolute CLOCK_MONOTONIC time, the clock of steady_clock.
  timespec ts;
  timespec* timeout = nullptr;
  if (deadline != Deadline::max()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    ts = to_monotonic_timespec(deadline);
    timeout = &ts;
  }
  long rc = ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), FUTEX_WAIT_BITSET, expected, timeout,
                      nullptr, FUTEX_BITSET_MATCH_ANY);
  // A changed word (EAGAIN) or a signal (EINTR) also gives true, so true does not mean that a wake
  // came.
  return !(rc != 0 && errno == ETIMEDOUT);
}

void futex_wake_all(std::atomic<std::uint32_t>* word) {
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

void futex_wait_any(std::atomic<std::uint32_t>* const* words, const std::uint32_t* expected, unsigned count,
                    Deadline deadline) {
  if (std::chrono::steady_clock::now() >= deadline) return;
  if (count > 0 && count <= FUTEX_WAITV_MAX && !g_waitv_missing.load(std::memory_order_relaxed)) {
    struct futex_waitv waiters[FUTEX_WAITV_MAX] = {};
    for (unsigned i = 0; i < count; ++i) {
      waiters[i].val = expected[i];
      waiters[i].uaddr = reinterpret_cast<std::uintptr_t>(words[i]);
      waiters[i].flags = FUTEX_32;
    }
    timespec ts;
    timespec* timeout = nullptr;
    if (deadline != Deadline::max()) {
      ts = to_monotonic_timespec(deadline);
      timeout = &ts;
    }
    long rc = ::syscall(SYS_futex_waitv, waiters, count, 0, timeout, CLOCK_MONOTONIC);
    if (rc >= 0 || errno != ENOSYS) return;
    g_waitv_missing.store(true, std::memory_order_relaxed);
  }
  // Also reached with a count of 0 or above FUTEX_WAITV_MAX; a deadline 1 ms away cuts the 2 ms
  // slice to 1 ms.
  auto slice = std::chrono::steady_clock::now() + std::chrono::milliseconds(2);
  std::this_thread::sleep_until(slice < deadline ? slice : deadline);
}

}  // namespace platform
