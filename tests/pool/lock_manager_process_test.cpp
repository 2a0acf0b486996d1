// The pool lock manager between real processes (pool_lock_helper): waits
// for another process's locks and each way such a wait ends, processes
// contending for overlapping sets, holders killed mid-way, the wrong-thread
// rule, and the auto-unlock manager's interrupt request.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "foundation/settings.h"
#include "jobs/maintenance_events.h"
#include "jobs/vault_command_session.h"
#include "platform/process.h"
#include "platform/sync_objects.h"
#include "pool/auto_unlock_manager.h"
#include "pool/interrupt_request.h"
#include "pool/lock_conflict.h"
#include "pool/lock_manager.h"
#include "tests/pool/pool_lock_process.h"
#include "tests/pool/pool_lock_task.h"
#include "tests/support/vault_test_environment.h"

namespace {

using namespace Pool::Locking;
using pool_lock_test::HelperProcess;

class LockManagerProcessTest : public ::testing::Test {
 protected:
  // The table form: 1 shared memory, 0 the file "data.locks".
  virtual unsigned storageMode() const { return 1; }

  void SetUp() override {
    vault_test::make_dirs(vault_test::root() + "/drives/c/sync");
    sys_setconfignum("PoolLockStorageMode", storageMode());
  }
  void TearDown() override {
    sys_setconfignum("PoolLockStorageMode", 1);
    sys_setconfignum("PoolLockManagerExits", 1);
    sys_setconfignum("LogTryLockConflicts", 1);
  }

  // A helper whose worker W has a manager of `kind`.
  static std::unique_ptr<HelperProcess> helper(const std::string& worker, const std::string& kind = "plain") {
    auto process = std::make_unique<HelperProcess>();
    EXPECT_EQ("ok", process->ask(worker + " new " + kind));
    return process;
  }

  // The lock texts of (process, thread) in a fresh read of the table.
  static std::vector<std::string> locksOf(DWORD process, DWORD thread) {
    LockManager reader;
    reader.init(pool_lock_test::task(), "");
    reader.readLocks();
    std::vector<std::string> texts;
    for (LockRecord* record : reader.getRecords()) {
      if (record->processId != process || record->threadId != thread) continue;
      for (const auto& lock : record->locks) texts.push_back(lock->toString());
    }
    return texts;
  }
  static DWORD tid(HelperProcess& process, const std::string& worker) {
    return static_cast<DWORD>(std::stoul("0" + process.ask(worker + " tid")));
  }
  static DWORD pid(HelperProcess& process) { return static_cast<DWORD>(process.pid()); }
};

class LockManagerProcess : public LockManagerProcessTest, public ::testing::WithParamInterface<unsigned> {
 protected:
  unsigned storageMode() const override { return GetParam(); }
};

// The main case: a pool-system write request against another process's
// safeset read lock gives up the requester's locks (written), waits, and
// takes the request and its earlier locks once the holding thread ends.
TEST_P(LockManagerProcess, AWriterWaitsForAnotherProcessesReaderToEnd) {
  auto holder = helper("h");
  ASSERT_EQ("1", holder->ask("h lock 5:R"));
  const DWORD holderThread = tid(*holder, "h");
  auto waiter = helper("w");
  ASSERT_EQ("1", waiter->ask("w lock 2:R"));
  const DWORD waiterThread = tid(*waiter, "w");

  waiter->send("w lock S:W");
  EXPECT_NE("", waiter->lineWith("Resource conflict (SYL, RW). Waiting for resources to be freed ..."));
  const std::string holderLine = waiter->lineWith("\tCurrent lock (SS# 5, R ) is held by:");
  EXPECT_NE(std::string::npos, holderLine.find("Process: " + std::to_string(pid(*holder)) + " (pool_lock_helper),  Thread: " +
                                               std::to_string(holderThread)))
      << holderLine;
  EXPECT_TRUE(locksOf(pid(*waiter), waiterThread).empty());
  // The first wait ends at once on the change the waiter's own release
  // made; the second waits for the holder.
  EXPECT_NE("", waiter->lineWith("Lock changed. Continuing ..."));
  EXPECT_NE("", waiter->lineWith("Waiting for resources to be freed ..."));

  ASSERT_EQ("ended", holder->ask("h end"));  // a plain manager leaves its lock to the thread's end
  EXPECT_NE("", waiter->lineWith("Resources freed. Continuing ..."));
  EXPECT_EQ("1", waiter->reply("w"));
  EXPECT_EQ((std::vector<std::string>{"(SYL, RW)", "(SS# 2, R )"}), locksOf(pid(*waiter), waiterThread));
}

// Two processes each holding what the other asks for: the first to wait
// gives its lock up, so the second gets both, and the first follows.
TEST_P(LockManagerProcess, CrossedRequestsDoNotDeadlock) {
  auto first = helper("a");
  auto second = helper("b");
  ASSERT_EQ("1", first->ask("a lock 1:W"));
  ASSERT_EQ("1", second->ask("b lock 2:W"));
  first->send("a lock 2:W");
  ASSERT_NE("", first->lineWith("Waiting for resources to be freed ..."));
  EXPECT_EQ("1", second->ask("b lock 1:W"));
  EXPECT_EQ((std::vector<std::string>{"(SS# 2, RW)", "(SS# 1, RW)"}), locksOf(pid(*second), tid(*second, "b")));
  ASSERT_EQ("done", second->ask("b unlock 1:W"));
  ASSERT_EQ("done", second->ask("b unlock 2:W"));
  EXPECT_EQ("1", first->reply("a"));
  EXPECT_EQ((std::vector<std::string>{"(SS# 2, RW)", "(SS# 1, RW)"}), locksOf(pid(*first), tid(*first, "a")));
}

// A holder killed while another process waits for it: the waiter goes on.
TEST_P(LockManagerProcess, AKilledHolderFreesTheWaiter) {
  auto holder = helper("h");
  ASSERT_EQ("1", holder->ask("h lock 1:W"));
  auto waiter = helper("w");
  waiter->send("w lock 1:R");
  ASSERT_NE("", waiter->lineWith("Waiting for resources to be freed ..."));
  holder->kill();
  EXPECT_EQ(128 + SIGKILL, holder->wait());
  EXPECT_EQ("1", waiter->reply("w"));
  EXPECT_EQ((std::vector<std::string>{"(SS# 1, R )"}), locksOf(pid(*waiter), tid(*waiter, "w")));
}

// Three processes take overlapping sets over and over: each gets its whole
// set every time, and no read of the table ever shows two live threads
// holding conflicting locks.
TEST_P(LockManagerProcess, ThreeProcessesContendingNeverShareAConflict) {
  const char* const sets[] = {"1:W,2:W,S:R", "2:W,3:W", "3:W,1:R,4:A"};
  std::vector<std::unique_ptr<HelperProcess>> processes;
  for (const char* set : sets) {
    processes.push_back(helper("c"));
    processes.back()->send(std::string("c churn 150 ") + set);
  }
  LockManager reader;
  reader.init(pool_lock_test::task(), "");
  int seen = 0;
  for (int round = 0; round < 300; ++round) {
    reader.readLocks();
    const auto records = reader.getRecords();
    for (LockRecord* a : records) {
      for (LockRecord* b : records) {
        if (a == b) continue;
        for (const auto& x : a->locks) {
          for (const auto& y : b->locks) {
            ++seen;
            ASSERT_FALSE(locksConflict(*x, *y)) << x->toString() << " of " << a->processId << " beside "
                                                << y->toString() << " of " << b->processId;
          }
        }
      }
    }
  }
  for (auto& process : processes) EXPECT_EQ("150", process->reply("c"));
  RecordProperty("lock pairs seen", seen);
}

INSTANTIATE_TEST_SUITE_P(Tables, LockManagerProcess, ::testing::Values(1u, 0u),
                         [](const ::testing::TestParamInfo<unsigned>& info) {
                           return info.param == 1 ? std::string("SharedMemory") : std::string("File");
                         });

// Each way a wait for another process's lock ends, with its line.
TEST_F(LockManagerProcessTest, AWaitEndsByUnlockStopHandleTimeOutAndInterrupt) {
  auto holder = helper("h");
  ASSERT_EQ("1", holder->ask("h lock 1:W"));
  auto waiter = helper("w");

  ASSERT_EQ("ok", waiter->ask("w drain"));
  waiter->send("w lock 1:R");
  ASSERT_NE("", waiter->lineWith("Waiting for resources to be freed ..."));
  ASSERT_EQ("done", holder->ask("h unlock 1:W"));
  EXPECT_NE("", waiter->lineWith("Lock changed. Continuing ..."));
  EXPECT_EQ("1", waiter->reply("w"));
  ASSERT_EQ("done", waiter->ask("w unlock 1:R"));
  ASSERT_EQ("1", holder->ask("h lock 1:W"));

  // A stop handle after the change event and the holder's thread.
  ASSERT_EQ("ok", waiter->ask("w stop Global\\LockWaitStop"));
  waiter->send("w lock 1:R");
  ASSERT_NE("", waiter->lineWith("Waiting for resources to be freed ..."));
  HANDLE stop = CreateEventA(nullptr, TRUE, FALSE, "Global\\LockWaitStop");
  ASSERT_TRUE(SetEvent(stop));
  EXPECT_NE("", waiter->lineWith("Received external stop request #2 while waiting for resources to be freed..."));
  EXPECT_EQ("0", waiter->reply("w"));
  CloseHandle(stop);

  ASSERT_EQ("ok", waiter->ask("t new plain"));
  waiter->send("t lock 1:R 30");
  EXPECT_NE("", waiter->lineWith("Timed-out waiting for resources to be freed..."));
  EXPECT_EQ("0", waiter->reply("t"));

  // Inside a host the thread's maintenance interrupt event ends the wait, and
  // the interrupt request of another process is what its checker reports.
  auto hosted = std::make_unique<HelperProcess>();
  ASSERT_EQ("ok", hosted->ask("main dllrun"));
  ASSERT_EQ("ok", hosted->ask("y new plain"));
  const DWORD hostedThread = tid(*hosted, "y");
  hosted->send("y lock 1:R");
  ASSERT_NE("", hosted->lineWith("Waiting for resources to be freed ..."));
  VaultCommandSession::setDllRun(true);
  {
    Pool::InterruptRequest request(pool_lock_test::task());
    request.SetInterrupt();
    HANDLE event = SetMaintenanceInterruptRequest(hostedThread);
    ASSERT_NE(nullptr, event);
    EXPECT_EQ("E Interrupt request from other application detected for task 'Shared S'", hosted->reply("y"));
    CloseHandle(event);
  }
  VaultCommandSession::setDllRun(false);
}

TEST_F(LockManagerProcessTest, TryLockConflictLinesFollowTheSetting) {
  auto holder = helper("h");
  ASSERT_EQ("1", holder->ask("h lock 1:W"));
  auto logging = helper("w");
  EXPECT_EQ("0", logging->ask("w trylock 1:R"));
  EXPECT_NE(std::string::npos, logging->output().find("Resource conflict (SS# 1, R ). Failed to lock..."));
  EXPECT_NE(std::string::npos, logging->output().find("\tCurrent lock (SS# 1, RW) is held by:"));

  sys_setconfignum("LogTryLockConflicts", 0);
  auto quiet = helper("w");
  EXPECT_EQ("0", quiet->ask("w trylock 1:R"));
  EXPECT_EQ(std::string::npos, quiet->output().find("Resource conflict"));
}

TEST_F(LockManagerProcessTest, AnUnlockFromAnotherThreadEndsTheProcessUnlessTheSettingIsZero) {
  auto strict = helper("w");
  ASSERT_EQ("1", strict->ask("w lock 1:R"));
  strict->send("w foreign-unlock 1:R");
  EXPECT_EQ(13, strict->wait());
  EXPECT_NE("", strict->lineWith("but unlock request is from"));

  sys_setconfignum("PoolLockManagerExits", 0);
  auto lenient = helper("w");
  ASSERT_EQ("1", lenient->ask("w lock 1:R"));
  EXPECT_EQ("done", lenient->ask("w foreign-unlock 1:R"));
  EXPECT_NE(std::string::npos, lenient->output().find("but unlock request is from"));
  EXPECT_EQ((std::vector<std::string>{"(SS# 1, R )"}), locksOf(pid(*lenient), tid(*lenient, "w")));
  // Destruction from another thread: logged, and the lock stays with its
  // thread (in a table that another holds open).
  LockManager keeper;
  keeper.init(pool_lock_test::task(), "");
  keeper.readLocks();
  EXPECT_EQ("done", lenient->ask("w foreign-delete"));
  EXPECT_NE(std::string::npos, lenient->output().find("but destructor is from"));
  EXPECT_EQ((std::vector<std::string>{"(SS# 1, R )"}), locksOf(pid(*lenient), tid(*lenient, "w")));

  sys_setconfignum("PoolLockManagerExits", 1);
  auto destroyed = helper("w");
  ASSERT_EQ("1", destroyed->ask("w lock 1:R"));
  destroyed->send("w foreign-delete");
  EXPECT_EQ(13, destroyed->wait());
  EXPECT_NE("", destroyed->lineWith("but destructor is from"));
}

// An interrupt request raised before the wait makes a holder that polls its
// checker in another process give its locks back.
TEST_F(LockManagerProcessTest, LockWithInterruptEventMakesAPollingHolderGiveWay) {
  auto holder = helper("h", "auto");
  holder->send("h poll 1:W");
  ASSERT_EQ("holding", holder->reply("h"));
  {
    AutoUnlockManager manager(pool_lock_test::task(), "");
    EXPECT_FALSE(manager.tryLock(SafesetLock(1, READ_LOCK)));
    EXPECT_TRUE(manager.lockWithInterruptEvent(SafesetLock(1, READ_LOCK), 20000));
    EXPECT_EQ("interrupted", holder->reply("h"));
  }
  EXPECT_TRUE(locksOf(GetCurrentProcessId(), GetCurrentThreadId()).empty());
}

TEST_F(LockManagerProcessTest, HasAppendLocksWhileTheAppenderLives) {
  auto appender = helper("h", "auto");
  ASSERT_EQ("1", appender->ask("h lock 3:A"));
  EXPECT_EQ("1", appender->ask("h hasappend"));
  AutoUnlockManager manager(pool_lock_test::task(), "");
  ASSERT_TRUE(manager.lock(SafesetLock(4, READ_LOCK)));
  EXPECT_TRUE(manager.hasAppendLocks());
  appender->kill();
  appender->wait();
  EXPECT_EQ(2u, manager.getRecords().size());  // as last read
  EXPECT_FALSE(manager.hasAppendLocks());
}

}  // namespace
