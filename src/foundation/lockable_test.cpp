/*
 * Runs the same time-out, recursion and hand-over tests on both lock kinds, then checks what
 * belongs to the named mutex or to AutoLock alone. OtherThreadHolder supplies the contention,
 * because either lock lets its own holder in again and a single thread would not be refused.
 */
#include "foundation/lockable.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/sync_objects.h"

namespace {

using CriticalSectionLock = OS::LockableImpl<OS::Traits::CriticalSection>;
using NamedLock = OS::NamedLockableImpl<OS::Traits::NamedMutex>;

// Holds `lock` on another thread until released.
class OtherThreadHolder {
 public:
  // Returns only once the other thread has the lock, so a test can rely on contention from its
  // next statement on.
  explicit OtherThreadHolder(OS::Lockable& lock)
      : thread([this, &lock] {
          lock.lock();
          held = true;
          while (!release) std::this_thread::yield();
          lock.unlock();
        }) {
    while (!held) std::this_thread::yield();
  }
  ~OtherThreadHolder() {
    // Set before the join, or the thread would spin on and the join would not return.
    release = true;
    thread.join();
  }

 private:
  std::atomic<bool> held{false};
  std::atomic<bool> release{false};
  // Declared last: the thread starts during initialisation and uses both flags, which must exist
  // by then.
  std::thread thread;
};

struct MakeCriticalSection {
  CriticalSectionLock lock;
};
struct MakeNamed {
  NamedLock lock{"Global\\LockableTest"};
};
using Kinds = ::testing::Types<MakeCriticalSection, MakeNamed>;
template <class T>
class LockKinds : public ::testing::Test {};
TYPED_TEST_SUITE(LockKinds, Kinds);

TYPED_TEST(LockKinds, HeldElsewhereTimesOutAndIsTakenOnceFree) {
  TypeParam made;
  OS::Lockable& lock = made.lock;
  {
    OtherThreadHolder holder(lock);
    EXPECT_FALSE(lock.lock(0));
    EXPECT_FALSE(lock.lock(250));
    OS::AutoLock guard(&lock, 50);
    EXPECT_FALSE(guard.isLocked());
  }
  // The guard that timed out did not unlock what it never held.
  EXPECT_TRUE(lock.lock(0));
  EXPECT_TRUE(lock.unlock());
}

TYPED_TEST(LockKinds, OwnerMayTakeItAgain) {
  TypeParam made;
  OS::Lockable& lock = made.lock;
  {
    OS::AutoLock outer(&lock);
    // Time-out 0 succeeds because the holder is let in again at once. In the in-process lock the
    // depth is now 2, and the two guards bring it to 1 and then 0.
    OS::AutoLock inner(&lock, 0);
    EXPECT_TRUE(outer.isLocked());
    EXPECT_TRUE(inner.isLocked());
  }
  std::atomic<bool> taken{false};
  // Tried from another thread, since a hold left behind would not stop this one.
  std::thread([&] {
    taken = lock.lock(0);
    if (taken) lock.unlock();
  }).join();
  EXPECT_TRUE(taken);  // both guards released their hold
}

TYPED_TEST(LockKinds, WaiterGetsTheLockWhenReleased) {
  TypeParam made;
  OS::Lockable& lock = made.lock;
  std::atomic<bool> got{false};
  // Declared outside the block, so it can still be waiting when the holder's destructor releases
  // the lock; joining it inside would wait on a lock that is not yet given up.
  std::thread waiter;
  {
    OtherThreadHolder holder(lock);
    waiter = std::thread([&] {
      OS::AutoLock guard(&lock, INFINITE);
      got = guard.isLocked();
    });
  }
  waiter.join();
  EXPECT_TRUE(got);
}

TEST(NamedLockable, AbandonedByAnEndedThreadIsTakenAsSuccess) {
  NamedLock lock("Global\\AbandonedLock");
  std::thread([&] { ASSERT_TRUE(lock.lock()); }).join();  // ends holding it
  testing::internal::CaptureStdout();
  EXPECT_TRUE(lock.lock(1000));
  EXPECT_NE(std::string::npos, testing::internal::GetCapturedStdout().find("was abandoned"));
  // Taking an abandoned mutex is a full hold and needs its own unlock.
  EXPECT_TRUE(lock.unlock());
  EXPECT_FALSE(lock.unlock());  // not held any more
}

TEST(NamedLockable, SameNameIsOneLockOtherNamesAreNot) {
  NamedLock a("Global\\SharedName");
  NamedLock b("Global\\SharedName");
  NamedLock other("Global\\OtherName");
  // Held by another thread: on this one b.lock(0) would succeed, as both objects name one mutex
  // and its owner may take it again.
  OtherThreadHolder holder(a);
  EXPECT_FALSE(b.lock(0));
  EXPECT_TRUE(other.lock(0));
  other.unlock();
}

TEST(NamedLockable, AnUnusableNameThrowsWithTheOsError) {
  try {
    NamedLock lock("Global\\bad\\name");
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_STREQ("Failed to create Mutex Global\\bad\\name. (3)", e.what());
  }
}

// A lock whose calls fail or throw, for the guard's own rules.
class RefusingLock : public OS::Lockable {
 public:
  bool lock(unsigned int) override { return granted; }
  bool lock() override { return granted; }
  bool unlock() override {
    // Counted before the throw, so that a failing unlock shows up in the count too.
    ++unlocks;
    if (throwOnUnlock) throw std::runtime_error("unlock broke");
    return true;
  }
  bool granted = false;
  bool throwOnUnlock = false;
  int unlocks = 0;
};

TEST(AutoLock, UnlocksOnlyWhatItTookAndNeverThrows) {
  RefusingLock lock;
  { OS::AutoLock guard(&lock); }
  EXPECT_EQ(0, lock.unlocks);

  lock.granted = true;
  lock.throwOnUnlock = true;
  testing::internal::CaptureStdout();
  { OS::AutoLock guard(&lock, 10); }
  EXPECT_EQ(1, lock.unlocks);
  EXPECT_NE(std::string::npos,
            testing::internal::GetCapturedStdout().find("Error in OS::AutoLock::~AutoLock: unlock broke"));
}

}  // namespace
