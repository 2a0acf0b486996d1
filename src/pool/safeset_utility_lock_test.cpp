/*
 * Runs the lock helper against synchronisation files written to disk and a task table kept in
 * memory. Each test writes a set, asks for locks and compares what the table then records for the
 * calling thread, in order, with the expected texts. Because the table is read through a separate
 * manager, the checks do not rest on what the object under test believes it holds. Locks go with
 * the helper's scope, which is why the scopes and resets matter.
 */
#include "pool/safeset_utility_lock.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>

#include "platform/process.h"
#include "pool/lock_manager.h"
#include "tests/support/memory_task_database.h"
#include "tests/support/synch_entries.h"
#include "tests/support/synch_files.h"
#include "tests/support/vault_test_environment.h"

namespace {

using namespace Pool::Locking;
using vault_test::MemoryTaskDatabase;

const char kDir[] = "C:\\Sync\\Chains";

// Sets of real synchronisation files; the locks seen in the task's table.
class SafesetUtilityLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vault_test::make_dirs(vault_test::root() + "/drives/c/Sync/Chains");
    task = vault_test::useMemorySynchTask(kDir);
  }
  void TearDown() override { MemoryTaskDatabase::remove(); }

  // Entries given as (number, base) pairs.
  void writeSet(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& chain) {
    std::vector<VSynchEntry> entries;
    for (const auto& link : chain) {
      // The helper returns a raw pointer; it is owned here and a copy goes into the list.
      std::unique_ptr<VSynchEntry> entry(vault_test::newSynchEntry(link.first, link.second));
      entries.push_back(*entry);
    }
    vault_test::writeSynchFiles(kDir, entries);
  }

  // The calling thread's locks, in table order.
  std::vector<std::string> held() {
    LockManager reader;
    reader.init(task, "");
    reader.readLocks();
    std::vector<std::string> texts;
    for (LockRecord* record : reader.getRecords()) {
      // The table also holds records of other threads, and the test with a competing holder must
      // not count those.
      if (record->processId != GetCurrentProcessId() || record->threadId != GetCurrentThreadId()) continue;
      for (const auto& lock : record->locks) texts.push_back(lock->toString());
    }
    return texts;
  }

  DataObjects::TaskDataObject task;
};

TEST_F(SafesetUtilityLockTest, AFullReadFollowsTheChainOfBases) {
  struct Case {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> chain;
    std::uint32_t number;
    bool result;
    std::vector<std::string> locks;
  };
  const Case cases[] = {
      {{{1, 0}, {2, 1}, {3, 2}}, 3, true, {"(SS# 3, R )", "(SS# 2, R )", "(SS# 1, R )"}},
      // 2 missing: the chain goes on at the nearest lower entry.
      {{{1, 0}, {3, 2}}, 3, true, {"(SS# 3, R )", "(SS# 1, R )"}},
      {{{1, 0}, {2, 1}, {3, 2}}, 1, true, {"(SS# 1, R )"}},
      {{{1, 0}, {2, 1}}, 7, false, {}},
      {{}, 1, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.number);
    writeSet(c.chain);
    // Made anew in each round, so the locks of one case are gone before the next is compared.
    SafesetUtilityLock lock(task);
    EXPECT_EQ(c.result, lock.lockFullRead(c.number, 1000, LOCK_WAIT));
    EXPECT_EQ(c.locks, held());
  }
  EXPECT_TRUE(held().empty());  // all went with the last holder
}

TEST_F(SafesetUtilityLockTest, DependantWriteReferencedRead) {
  writeSet({{1, 0}, {2, 1}, {3, 2}});
  {
    SafesetUtilityLock lock(task);
    EXPECT_TRUE(lock.lockDependantWriteReferencedRead(2));
    // The write lock on 3 comes first, then the reads down the chain.
    EXPECT_EQ((std::vector<std::string>{"(SS# 3, RW)", "(SS# 2, R )", "(SS# 1, R )"}), held());
  }
  {
    SafesetUtilityLock lock(task);
    EXPECT_TRUE(lock.lockDependantWriteReferencedRead(3));  // the last: reads only
    EXPECT_EQ((std::vector<std::string>{"(SS# 3, R )", "(SS# 2, R )", "(SS# 1, R )"}), held());
    EXPECT_TRUE(lock.lockDependantWriteReferencedRead(9));  // no entry: nothing
    // The count is still that of the call before: an unknown number neither adds nor releases a
    // lock.
    EXPECT_EQ(3u, held().size());
  }
  writeSet({});
  SafesetUtilityLock empty(task);
  EXPECT_TRUE(empty.lockDependantWriteReferencedRead(2));
  EXPECT_TRUE(empty.lockAllTaskSafesets(READ_LOCK, LOCK_WAIT, 0));
  EXPECT_TRUE(held().empty());
}

TEST_F(SafesetUtilityLockTest, EveryInterruptChoiceAndAFailureHalfway) {
  // Entry 3 has no base, yet it must be locked too: locking all goes by the entries, not by a
  // chain.
  writeSet({{1, 0}, {2, 1}, {3, 0}});
  // The value 7 has no name in the enumeration and must act as a single attempt.
  for (LockWithInterrupt how : {LOCK_WAIT, LOCK_WITH_INTERRUPT, LOCK_TRY, static_cast<LockWithInterrupt>(7)}) {
    SCOPED_TRACE(static_cast<int>(how));
    SafesetUtilityLock lock(task);
    EXPECT_TRUE(lock.lockAllTaskSafesets(WRITE_LOCK, how, 1000));
    EXPECT_EQ((std::vector<std::string>{"(SS# 1, RW)", "(SS# 2, RW)", "(SS# 3, RW)"}), held());
  }
  // Another thread holds safeset 2: the locks taken before it stay.
  std::vector<std::string> during;
  bool result = true;
  // Two threads are needed because locks are recorded per thread: one holds safeset 2, the other
  // asks for everything and meets the refusal.
  std::thread other([&] {
    AutoUnlockManager holder(task, "");
    // A failed assertion only leaves this lambda; `during` would then stay empty and fail the last
    // comparison.
    ASSERT_TRUE(holder.lock(SafesetLock(2, READ_LOCK)));
    std::thread requester([&] {
      for (LockWithInterrupt how : {LOCK_WAIT, LOCK_TRY}) {
        SafesetUtilityLock lock(task);
        result = result && !lock.lockAllTaskSafesets(WRITE_LOCK, how, 0);
        // Counted while `lock` still lives, since its end would release what the refused call left
        // behind.
        during.push_back(std::to_string(held().size()));
      }
    });
    // Joined before `holder` goes out of scope, so safeset 2 stays locked through both attempts.
    requester.join();
  });
  other.join();
  EXPECT_TRUE(result);
  // A wait gives the thread's locks up; one attempt keeps them.
  EXPECT_EQ((std::vector<std::string>{"0", "1"}), during);
}

TEST_F(SafesetUtilityLockTest, CopiesShareOneManagerWhoseLocksGoWithTheLastCopy) {
  writeSet({{1, 0}, {2, 1}});
  auto manager = boost::make_shared<AutoUnlockManager>(task, "");
  // Safeset 9 is not in the set; its lock shows that locks taken earlier through the manager live
  // on with the helper.
  ASSERT_TRUE(manager->lock(SafesetLock(9, READ_LOCK)));
  auto first = std::make_unique<SafesetUtilityLock>(manager);
  // From here on only `first` keeps the manager alive.
  manager.reset();
  ASSERT_TRUE(first->lockFullRead(2, 1000, LOCK_WAIT));
  auto second = std::make_unique<SafesetUtilityLock>(*first);
  EXPECT_EQ(first->getManager(), second->getManager());
  // The copy still holds the manager, so all three locks must remain.
  first.reset();
  EXPECT_EQ((std::vector<std::string>{"(SS# 9, R )", "(SS# 2, R )", "(SS# 1, R )"}), held());
  second.reset();
  EXPECT_TRUE(held().empty());
}

TEST_F(SafesetUtilityLockTest, ASetThatCannotBeLoadedIsFalse) {
  // Both files are overwritten, so neither offers a readable set.
  for (const char* name : {"synch.dat", "synch.mir"})
    vault_test::write_file(vault_test::root() + "/drives/c/Sync/Chains/" + name, "not a synchronisation file");
  VSynchSet set;
  EXPECT_FALSE(SafesetUtilityLock::getSynchSet(task, set));
  SafesetUtilityLock lock(task);
  EXPECT_FALSE(lock.lockAllTaskSafesets(READ_LOCK, LOCK_WAIT, 0));
  EXPECT_FALSE(lock.lockFullRead(1, 0, LOCK_WAIT));
  EXPECT_FALSE(lock.lockDependantWriteReferencedRead(1));
  // With proper files in place, the same `set` object must load after its earlier failure.
  writeSet({{1, 0}});
  EXPECT_TRUE(SafesetUtilityLock::getSynchSet(task, set));
  EXPECT_EQ(1u, set.NumEntries());
}

}  // namespace
