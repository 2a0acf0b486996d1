/*
 * Takes the word by swapping 0 for 1 and frees it by swapping 1 for 0, so a word already freed
 * shows up as a failed swap.
 */
#include "foundation/atomic_lock.h"

#include "foundation/log_call.h"
#include "platform/win_time.h"

namespace {

constexpr int kModule = 1;
constexpr int kInformation = 4097;
constexpr unsigned kTriesPerNotice = 1000;

// A failed exchange overwrites from, which is only this call's copy.
bool exchange(volatile std::int32_t* word, std::int32_t from, std::int32_t to) {
  return __atomic_compare_exchange_n(word, &from, to, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}

}  // namespace

AtomicLock::AtomicLock(volatile std::int32_t& word) : lockWord(&word) {
  for (unsigned tries = 1; !exchange(lockWord, 0, 1); ++tries) {
    Sleep(10);
    // 1000 sleeps of 10 ms put about 10 seconds between notices.
    if (tries % kTriesPerNotice == 0) log_show(kModule, kInformation, "Trying to acquire atomic lock...");
  }
}

AtomicLock::~AtomicLock() {
  if (!exchange(lockWord, 1, 0)) {
    log_show(kModule, kInformation, "Unexpected: scoped atomic lock was freed from outside");
  }
}
