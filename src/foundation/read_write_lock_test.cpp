/*
 * Exercises the reader/writer lock through its scoped guards: the limit of 50 readers, a writer's
 * timeout, sharing by name and a refused name. Guards are taken on one thread, so an expected
 * failure must come from a timeout; one test adds a second thread that waits without limit. Each
 * test uses a lock name of its own, because locks of equal name share their state.
 */
#include "foundation/read_write_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using ReadLock = ReadWriteLock::ScopedReadLock;
using WriteLock = ReadWriteLock::ScopedWriteLock;

const char kReadFailure[] = "Failed to acquire read/write lock for read access";
const char kWriteFailure[] = "Failed to acquire read/write lock for write access";

// Returns the exception's text, or "acquired" when the guard was built. The guard is local to the
// try block, so a lock that was obtained is already released on return.
template <class Scoped>
std::string failureOf(ReadWriteLock& lock, DWORD timeout) {
  try {
    Scoped scoped(lock, timeout);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "acquired";
}

TEST(ReadWriteLock, FiftyReadersTogetherTheFiftyFirstWaits) {
  ReadWriteLock lock("Fifty");
  std::vector<std::unique_ptr<ReadLock>> readers;
  for (int i = 0; i < ReadWriteLock::kUnits; ++i) readers.emplace_back(new ReadLock(lock, 1000));
  EXPECT_EQ(kReadFailure, failureOf<ReadLock>(lock, 50));

  // The 51st gets in as soon as one leaves.
  std::atomic<bool> in{false};
  std::thread late([&] {
    ReadLock reader(lock, INFINITE);
    in = true;
  });
  // Time for the thread to reach its wait. If it starts late, `in` is still false, so a slow
  // machine cannot fail the check below.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(in);
  readers.pop_back();
  late.join();
  EXPECT_TRUE(in);
}

TEST(ReadWriteLock, WriterThatTimesOutGivesBackWhatItTook) {
  ReadWriteLock lock("Writer");
  {
    ReadLock reader(lock, 1000);
    EXPECT_EQ(kWriteFailure, failureOf<WriteLock>(lock, 20));
    // Readers go on: the units the writer had collected are back.
    std::vector<std::unique_ptr<ReadLock>> others;
    // Starting at 1 counts the reader above: 1 + 49 = 50 units. With a timeout of 0, a single unit
    // kept by the writer would make the last guard throw.
    for (int i = 1; i < ReadWriteLock::kUnits; ++i) others.emplace_back(new ReadLock(lock, 0));
  }
  WriteLock writer(lock, 1000);
  EXPECT_EQ(kReadFailure, failureOf<ReadLock>(lock, 20));
}

TEST(ReadWriteLock, SameNameExcludesOtherNamesDoNot) {
  ReadWriteLock a("Shared");
  ReadWriteLock b("Shared");
  ReadWriteLock other("Unrelated");
  WriteLock writer(a, 1000);
  EXPECT_EQ(kReadFailure, failureOf<ReadLock>(b, 20));
  EXPECT_EQ(kWriteFailure, failureOf<WriteLock>(b, 20));
  EXPECT_EQ("acquired", failureOf<WriteLock>(other, 20));
}

TEST(ReadWriteLock, UnusableNameThrowsWithTheOsError) {
  try {
    // The backslash acts as a path separator in the object's name, hence OS error 3, path not
    // found.
    ReadWriteLock lock("bad\\name");
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ("Could not create semaphore for reader/writer lock, OS error 3", e.what());
  }
}

}  // namespace
