// Threads of several processes taking one folder's set lock, each opening
// and closing its own handle of the lock's named mutex at every lock.

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "formats/sync_set_lock.h"
#include "foundation/settings.h"
#include "tests/support/forked_child.h"
#include "tests/support/raised_text.h"
#include "tests/support/vault_test_environment.h"

namespace {

using vault_test::ForkedChild;

const char kDir[] = "C:\\Sync\\T";

// In memory the lockers share; plain, since the lock guards it.
struct Tally {
  long inside;
  long counted;
};

// Each lock ends with its handle closed while the process's other threads
// hold or wait for the same mutex. Every locker must end well, one at a
// time; then the lock must be free for a process that comes after.
TEST(SyncSetLockProcessTest, ThreadsOfTwoProcessesLockingOneFolder) {
  constexpr int kProcesses = 2, kThreads = 4, kRounds = 2000;
  vault_test::make_dirs(vault_test::root() + "/drives/c/Sync/T");
  sys_setconfignum("InternalSyncLockTimeout", 20000);
  void* memory = ::mmap(nullptr, sizeof(Tally), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(MAP_FAILED, memory);
  auto* tally = static_cast<volatile Tally*>(memory);

  std::vector<std::unique_ptr<ForkedChild>> lockers;
  for (int p = 0; p < kProcesses; ++p) {
    lockers.emplace_back(new ForkedChild([&](ForkedChild&) {
      std::atomic<int> failures{0};
      std::vector<std::thread> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
          for (int round = 0; round < kRounds; ++round) {
            const std::string raised = vault_test::raisedText([&] {
              SyncSetLock lock(kDir);
              if (++tally->inside != 1) ++failures;
              ++tally->counted;
              --tally->inside;
            });
            if (!raised.empty()) ++failures;
          }
        });
      }
      for (std::thread& thread : threads) thread.join();
      return failures == 0 ? 0 : 1;
    }));
  }
  // A crashed locker answers -1, one that hangs kHung.
  for (auto& locker : lockers) EXPECT_EQ(0, locker->wait_for(120));
  EXPECT_EQ(kProcesses * kThreads * kRounds, tally->counted);

  ForkedChild next([](ForkedChild&) { return vault_test::raisedText([] { SyncSetLock lock(kDir); }).empty() ? 0 : 1; });
  EXPECT_EQ(0, next.wait_for(60));
  ::munmap(memory, sizeof(Tally));
}

}  // namespace
