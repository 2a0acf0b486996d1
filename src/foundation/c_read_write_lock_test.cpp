/*
 * Exercises the lock with real threads. One test mixes readers and writers and records any overlap
 * in atomics, which stay valid even if the lock fails; the other steps through a fixed scene of
 * reader, waiting writer and late reader, using pauses to let each thread reach its wait.
 */
#include "foundation/c_read_write_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(50)); }

TEST(CReadWriteLock, ReadersShareAndAWriterIsAlone) {
  CReadWriteLock lock;
  std::atomic<int> readers{0};
  std::atomic<int> writers{0};
  std::atomic<bool> overlap{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        // Each thread writes in 400 of its 2000 rounds, and adding t shifts the turns so that the
        // threads do not all write in the same round.
        if ((i + t) % 5 == 0) {
          lock.LockWriter();
          // fetch_add returns the count before the addition, so anything but 0 means a second
          // writer is inside.
          if (writers.fetch_add(1) != 0 || readers.load() != 0) overlap = true;
          writers.fetch_sub(1);
          lock.UnlockWriter();
        } else {
          lock.LockReader();
          readers.fetch_add(1);
          if (writers.load() != 0) overlap = true;
          readers.fetch_sub(1);
          lock.UnlockReader();
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_FALSE(overlap);
}

TEST(CReadWriteLock, WaitingWriterKeepsNewReadersOutUntilItIsDone) {
  CReadWriteLock lock;
  lock.LockReader();
  std::atomic<int> step{0};
  std::atomic<bool> writerIn{false};
  std::thread writer([&] {
    lock.LockWriter();
    writerIn = true;
    step = 1;
    settle();
    writerIn = false;
    lock.UnlockWriter();
  });
  settle();
  EXPECT_FALSE(writerIn);  // one reader inside holds it off

  std::atomic<bool> lateReaderSawWriter{false};
  std::atomic<bool> lateReaderIn{false};
  std::thread lateReader([&] {
    lock.LockReader();
    lateReaderIn = true;
    // The writer clears writerIn before it unlocks, so step 1 with writerIn false means its whole
    // turn is over.
    lateReaderSawWriter = step.load() == 1 && !writerIn;
    lock.UnlockReader();
  });
  settle();
  EXPECT_FALSE(lateReaderIn);  // the gate is closed to new readers

  lock.UnlockReader();
  writer.join();
  lateReader.join();
  EXPECT_TRUE(lateReaderSawWriter);  // in only after the writer had been and gone
}

}  // namespace
