/*
 * Exercises the lock on words local to each test: contention between four threads, a second holder
 * waiting for the first scope to end, and the notice logged when the word is cleared early. Each
 * test ends by checking that the word is back at 0.
 */
#include "foundation/atomic_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(AtomicLock, ThreadsTakeTheWordOneAtATime) {
  volatile std::int32_t word = 0;
  int counter = 0;  // guarded by the word only
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        AtomicLock lock(word);
        // A nonzero previous count means another thread is still between its own add and subtract.
        if (inside.fetch_add(1) != 0) overlap = true;
        ++counter;
        inside.fetch_sub(1);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_FALSE(overlap);
  EXPECT_EQ(800, counter);
  EXPECT_EQ(0, word);
}

TEST(AtomicLock, SecondWaitsForTheFirstsEnd) {
  volatile std::int32_t word = 0;
  std::atomic<bool> secondIn{false};
  std::thread second;
  {
    AtomicLock first(word);
    EXPECT_EQ(1, word);
    second = std::thread([&] {
      AtomicLock lock(word);
      secondIn = true;
    });
    // Gives the second thread time to try and fail; the lock's release at the closing brace must
    // come before join, or join would never return.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(secondIn);
  }
  second.join();
  EXPECT_TRUE(secondIn);
  EXPECT_EQ(0, word);
}

TEST(AtomicLock, FreedFromOutsideIsReported) {
  volatile std::int32_t word = 0;
  testing::internal::CaptureStdout();
  {
    AtomicLock lock(word);
    word = 0;
  }
  EXPECT_NE(std::string::npos,
            testing::internal::GetCapturedStdout().find("Unexpected: scoped atomic lock was freed from outside"));
  EXPECT_EQ(0, word);
}

}  // namespace
