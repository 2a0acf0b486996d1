#include "jobs/lock_mutex.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "platform/handle_table.h"
#include "platform/sync_objects.h"

namespace {

TEST(LockMutex, EmptyHandleLocksNothing) { EXPECT_NO_THROW(LockMutex(nullptr, 0)); }

TEST(LockMutex, HoldsForTheScopeAndTakesItAgainRecursively) {
  HANDLE mutex = CreateMutexA(nullptr, FALSE, "Global\\LockMutexTest");
  ASSERT_NE(nullptr, mutex);
  {
    LockMutex outer(mutex, 0);
    LockMutex inner(mutex, 0);  // the owning thread may take it again
  }
  // Released twice: free for anyone now.
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(mutex, 0));
  ReleaseMutex(mutex);
  CloseHandle(mutex);
}

TEST(LockMutex, FailuresAreReportedNotHidden) {
  HANDLE bogus = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(0x7FFF0001));
  try {
    LockMutex lock(bogus, 0);
    FAIL() << "a failed wait counted as taken";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ("Failed to wait for access to the mutex (6)", e.what());
  }

  // A mutex whose handle goes away while held cannot be released: a warning.
  HANDLE mutex = CreateMutexA(nullptr, FALSE, nullptr);
  ASSERT_NE(nullptr, mutex);
  testing::internal::CaptureStdout();
  {
    LockMutex lock(mutex, 0);
    CloseHandle(mutex);
  }
  std::string shown = testing::internal::GetCapturedStdout();
  EXPECT_NE(std::string::npos, shown.find("Failed to release mutex object.(6)")) << shown;
}

}  // namespace
