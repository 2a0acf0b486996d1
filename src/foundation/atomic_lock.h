#pragma once
// A scoped spin lock over a caller's 32-bit word (0 free, 1 held), which may
// lie in shared memory so that processes share it. The constructor waits,
// backing off 10 ms between tries, until it holds the word.

#include <cstdint>

class AtomicLock {
 public:
  // The word must be 4-byte aligned.
  explicit AtomicLock(volatile std::int32_t& word);
  // Frees the word; logs when something else had freed it already. Never throws.
  ~AtomicLock();
  AtomicLock(const AtomicLock&) = delete;
  AtomicLock& operator=(const AtomicLock&) = delete;

 private:
  volatile std::int32_t* lockWord;
};
