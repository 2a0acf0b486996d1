#pragma once
// Thin wrappers over the futex system calls on words in memory shared
// between processes (no FUTEX_PRIVATE_FLAG), used by the named objects.

#include <atomic>
#include <chrono>
#include <cstdint>

namespace platform {

using Deadline = std::chrono::steady_clock::time_point;

// A deadline `ms` milliseconds from now; INFINITE gives Deadline::max().
Deadline deadline_after(std::uint32_t ms);

// Sleeps while *word == expected, until woken or the deadline passes.
// Returns false when the deadline passed.
bool futex_wait(std::atomic<std::uint32_t>* word, std::uint32_t expected, Deadline deadline);

// Wakes every waiter on `word`.
void futex_wake_all(std::atomic<std::uint32_t>* word);

// Sleeps until one of `count` words differs from its expected value, a
// wake arrives, or the deadline passes (FUTEX_WAITV; where the kernel lacks
// it, a short sleep instead: the caller re-checks in a loop anyway).
void futex_wait_any(std::atomic<std::uint32_t>* const* words, const std::uint32_t* expected,
                    unsigned count, Deadline deadline);

}  // namespace platform
