#include "platform/robust_mutex.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include "platform/shared_segment.h"
#include "tests/support/forked_child.h"
#include "tests/support/unmarked_end.h"

namespace {

using platform::Deadline;
using platform::lock_robust_mutex;

Deadline after(std::chrono::milliseconds wait) { return std::chrono::steady_clock::now() + wait; }

class RobustMutexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    void* memory =
        ::mmap(nullptr, sizeof(platform::RobustLock), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(MAP_FAILED, memory);
    lock_ = static_cast<platform::RobustLock*>(memory);
    mutex_ = &lock_->mutex;
    ASSERT_TRUE(platform::init_robust_lock(lock_));
  }
  void TearDown() override { ::munmap(lock_, sizeof(platform::RobustLock)); }

  platform::RobustLock* lock_ = nullptr;
  pthread_mutex_t* mutex_ = nullptr;
};

// The owner ended where the kernel could not mark the mutex: its id stays
// in the lock word, and a plain lock would sleep for ever. A waiter already
// asleep gets it abandoned within the check, and the next lock gets it free.
TEST_F(RobustMutexTest, AnOwnerThatEndedUnmarkedLosesTheLock) {
  vault_test::run_on_thread_ending_unmarked([&] { ASSERT_EQ(0, lock_robust_mutex(lock_, Deadline::max())); });
  ASSERT_NE(0, platform::robust_mutex_owner(mutex_));
  timespec now;
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  EXPECT_EQ(ETIMEDOUT, ::pthread_mutex_clocklock(mutex_, CLOCK_MONOTONIC, &now));  // what a lock alone meets

  std::thread waiter([&] {
    ASSERT_EQ(EOWNERDEAD, lock_robust_mutex(lock_, after(std::chrono::seconds(20))));
    EXPECT_EQ(0, ::pthread_mutex_consistent(mutex_));
    EXPECT_EQ(0, platform::unlock_robust_mutex(lock_));
  });
  waiter.join();
  EXPECT_EQ(0, platform::robust_mutex_owner(mutex_));
  EXPECT_EQ(0, lock_robust_mutex(lock_, after(std::chrono::milliseconds(0))));
  EXPECT_EQ(0, platform::unlock_robust_mutex(lock_));
}

// A live owner, a thread of this process or of another, is waited for past
// the check for as long as the deadline allows; once it is gone the lock is
// had (killed: marked by the kernel).
TEST_F(RobustMutexTest, ALiveOwnerKeepsItsLock) {
  const auto wait = platform::kRobustOwnerCheck * 3;
  std::atomic<int> step{0};
  std::thread holder([&] {
    EXPECT_EQ(0, lock_robust_mutex(lock_, Deadline::max()));
    step = 1;
    while (step != 2) std::this_thread::yield();
    EXPECT_EQ(0, platform::unlock_robust_mutex(lock_));
  });
  while (step != 1) std::this_thread::yield();
  EXPECT_EQ(ETIMEDOUT, lock_robust_mutex(lock_, after(wait)));
  EXPECT_FALSE(platform::recover_dead_owner(lock_));
  step = 2;
  EXPECT_EQ(0, lock_robust_mutex(lock_, after(std::chrono::seconds(20))));
  EXPECT_EQ(0, platform::unlock_robust_mutex(lock_));
  holder.join();

  vault_test::ForkedChild other([&](vault_test::ForkedChild& self) {
    if (lock_robust_mutex(lock_, Deadline::max()) != 0) return 1;
    self.ready_and_wait();
    return 0;
  });
  ASSERT_TRUE(other.await_ready());
  EXPECT_EQ(ETIMEDOUT, lock_robust_mutex(lock_, after(wait)));
  EXPECT_FALSE(platform::recover_dead_owner(lock_));
  other.kill();
  other.wait();
  EXPECT_EQ(EOWNERDEAD, lock_robust_mutex(lock_, after(std::chrono::seconds(20))));
  ::pthread_mutex_consistent(mutex_);
  platform::unlock_robust_mutex(lock_);
}

}  // namespace
