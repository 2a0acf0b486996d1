#include "pool/lock_manager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <queue>
#include <string>
#include <thread>
#include <vector>

#include "foundation/log_call.h"
#include "foundation/os_time.h"
#include "foundation/settings.h"
#include "platform/file_mapping.h"
#include "platform/process.h"
#include "platform/sync_objects.h"
#include "pool/auto_unlock_manager.h"
#include "pool/pool_op_interrupt_checker.h"
#include "pool/shared_memory_lock_storage.h"
#include "tests/support/log_lines.h"
#include "tests/support/retired_thread.h"
#include "tests/support/vault_test_environment.h"

namespace {

using namespace Pool::Locking;

DataObjects::TaskDataObject testTask() {
  DataObjects::TaskDataObject task;
  task.name = "Nightly N";
  task.guid = "{5C0FFEE0-1111-4222-8333-444455556666}";
  task.synchLocation = "C:\\sync";
  task.standalone = true;
  return task;
}

// A thread that runs what it is given, one call after another, so a test
// can hold locks in "another thread" and end that thread on demand.
class Worker {
 public:
  Worker() : thread_([this] { loop(); }) {}
  ~Worker() { end(); }

  // Runs `call` on the worker and returns its future.
  template <class F>
  auto post(F call) -> std::future<decltype(call())> {
    auto task = std::make_shared<std::packaged_task<decltype(call())()>>(std::move(call));
    auto future = task->get_future();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      calls_.push([task] { (*task)(); });
    }
    wake_.notify_one();
    return future;
  }
  template <class F>
  auto run(F call) -> decltype(call()) {
    return post(std::move(call)).get();
  }
  DWORD id() {
    return run([] { return GetCurrentThreadId(); });
  }
  // Returns once the system counts the thread as ended.
  void end() {
    if (!thread_.joinable()) return;
    const DWORD thread = id();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_one();
    thread_.join();
    vault_test::await_thread_retired(thread);
  }

 private:
  void loop() {
    for (;;) {
      std::function<void()> call;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [this] { return stop_ || !calls_.empty(); });
        if (calls_.empty()) return;
        call = std::move(calls_.front());
        calls_.pop();
      }
      call();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::queue<std::function<void()>> calls_;
  bool stop_ = false;
  std::thread thread_;
};

class LockManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { vault_test::make_dirs(vault_test::root() + "/drives/c/sync"); }

  // The texts of the locks of (this process, thread) in a fresh read.
  static std::vector<std::string> locksOf(LockManager& manager, DWORD thread) {
    manager.readLocks();
    std::vector<std::string> texts;
    for (LockRecord* record : manager.getRecords()) {
      if (record->processId != GetCurrentProcessId() || record->threadId != thread) continue;
      for (const auto& lock : record->locks) texts.push_back(lock->toString());
    }
    return texts;
  }
  // Polls the table until `thread` holds `count` locks.
  static void awaitLocks(LockManager& reader, DWORD thread, std::size_t count) {
    while (locksOf(reader, thread).size() != count) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  static std::size_t recordCount(LockManager& manager) {
    manager.readLocks();
    return manager.getRecords().size();
  }

  // A manager made, bound and used on `worker`'s thread.
  static std::shared_ptr<LockManager> managerOn(Worker& worker) {
    return worker.run([] {
      auto manager = std::shared_ptr<LockManager>(new LockManager, [](LockManager* m) { delete m; });
      manager->init(testTask(), "");
      return manager;
    });
  }
  // Destroys `manager` on its own thread.
  static void dropOn(Worker& worker, std::shared_ptr<LockManager>& manager) {
    worker.run([&] { manager.reset(); });
  }

  static std::string captured(const std::function<void()>& body) {
    testing::internal::CaptureStdout();
    body();
    return vault_test::withoutLogPrefixes(testing::internal::GetCapturedStdout());
  }
};

TEST_F(LockManagerTest, AnOwnLockIsTakenAgainAtOnceAndNeedsTwoUnlocks) {
  LockManager manager;
  manager.init(testTask(), "");
  const SafesetLock read(3, READ_LOCK);
  ASSERT_TRUE(manager.lock(read));
  ASSERT_TRUE(manager.lock(read, 0));
  EXPECT_EQ((std::vector<std::string>{"(SS# 3, R )", "(SS# 3, R )"}), locksOf(manager, GetCurrentThreadId()));
  manager.unlock(read);
  EXPECT_EQ(1u, locksOf(manager, GetCurrentThreadId()).size());
  manager.unlock(read);
  EXPECT_EQ(0u, recordCount(manager));
  EXPECT_EQ(LockManager::INFINITE_TIMEOUT, manager.getDefaultTimeout());
}

TEST_F(LockManagerTest, TryLockAgainstAHolderChangesNothingAndLogsBothLines) {
  Worker holder;
  auto other = managerOn(holder);
  ASSERT_TRUE(holder.run([&] { return other->lock(SafesetLock(4, WRITE_LOCK)); }));
  const DWORD holderId = holder.id();

  LockManager manager;
  manager.init(testTask(), "");
  ASSERT_TRUE(manager.lock(SafesetLock(9, READ_LOCK)));
  bool result = true;
  const std::string log = captured([&] { result = manager.tryLock(SafesetLock(4, READ_LOCK)); });
  EXPECT_FALSE(result);
  EXPECT_NE(std::string::npos, log.find("Resource conflict (SS# 4, R ). Failed to lock...")) << log;
  EXPECT_NE(std::string::npos, log.find("\tCurrent lock (SS# 4, RW) is held by:   Process: " +
                                        std::to_string(GetCurrentProcessId())))
      << log;
  EXPECT_NE(std::string::npos, log.find(",  Thread: " + std::to_string(holderId))) << log;
  EXPECT_EQ((std::vector<std::string>{"(SS# 9, R )"}), locksOf(manager, GetCurrentThreadId()));
  EXPECT_EQ((std::vector<std::string>{"(SS# 4, RW)"}), locksOf(manager, holderId));
  // Locks that meet nothing are granted at once.
  EXPECT_TRUE(manager.tryLock(SafesetLock(5, WRITE_LOCK)));
  EXPECT_TRUE(manager.tryLock(PoolFileLock(0x77u, WRITE_LOCK)));
  dropOn(holder, other);
}

TEST_F(LockManagerTest, AZeroTimeOutGivesUpTheThreadsLocksAndFails) {
  Worker holder;
  auto other = managerOn(holder);
  ASSERT_TRUE(holder.run([&] { return other->lock(SafesetLock(4, READ_LOCK)); }));

  LockManager manager;
  manager.init(testTask(), "");
  ASSERT_TRUE(manager.lock(SafesetLock(1, READ_LOCK)));
  ASSERT_TRUE(manager.lock(SafesetLock(2, WRITE_LOCK)));
  bool result = true;
  const std::string log = captured([&] { result = manager.lock(PoolSystemLock(WRITE_LOCK), 0); });
  EXPECT_FALSE(result);
  EXPECT_NE(std::string::npos, log.find("Resource conflict (SYL, RW). Waiting for resources to be freed ...")) << log;
  EXPECT_NE(std::string::npos, log.find("Timed-out waiting for resources to be freed...")) << log;
  EXPECT_TRUE(locksOf(manager, GetCurrentThreadId()).empty());
  EXPECT_EQ((std::vector<std::string>{"(SS# 4, R )"}), locksOf(manager, holder.id()));
  dropOn(holder, other);
}

TEST_F(LockManagerTest, UnlockingALockNotHeldChangesNoLock) {
  LockManager manager;
  manager.init(testTask(), "");
  manager.unlock(SafesetLock(8, READ_LOCK));  // no record: nothing to do
  EXPECT_EQ(0u, recordCount(manager));
  ASSERT_TRUE(manager.lock(SafesetLock(8, READ_LOCK)));
  manager.unlock(SafesetLock(8, WRITE_LOCK));  // the mode differs
  manager.unlock(SafesetLock(7, READ_LOCK));
  EXPECT_EQ((std::vector<std::string>{"(SS# 8, R )"}), locksOf(manager, GetCurrentThreadId()));
  const SafesetLock one(8, READ_LOCK);
  const PoolSystemLock system(READ_LOCK);
  const LockObject* both[] = {&one, &system};
  ASSERT_TRUE(manager.lockMultiple(both + 1, 1));
  manager.unlockMultiple(both, 2);
  EXPECT_EQ(0u, recordCount(manager));
}

// The test sleep before each wait counts the waits that begin.
std::atomic<int> g_waitsBegun{0};
void countWait(DWORD) { ++g_waitsBegun; }

// The holder gives way in each way a wait can end; the waiter's log says
// which, and the waiter gets its request with its earlier locks again.
TEST_F(LockManagerTest, AWaitEndsByUnlockAndByTheHolderThreadsEndOnEitherHandlePath) {
  os_time::Source source = os_time::systemSource();
  source.sleep = &countWait;
  const os_time::Source saved = os_time::setSource(source);
  for (int ending : {0, 1, 2}) {
    SCOPED_TRACE(ending);
    const bool savedPidfds = platform::use_thread_pidfds(ending != 2);
    auto holder = std::make_unique<Worker>();
    auto other = managerOn(*holder);
    ASSERT_TRUE(holder->run([&] { return other->lock(SafesetLock(6, READ_LOCK)); }));

    Worker waiter;
    const DWORD waiterId = waiter.id();
    auto manager = managerOn(waiter);
    manager->setTestSleep(1);
    ASSERT_TRUE(waiter.run([&] { return manager->lock(SafesetLock(2, READ_LOCK)); }));
    g_waitsBegun = 0;
    testing::internal::CaptureStdout();
    auto granted = waiter.post([&] { return manager->lock(PoolSystemLock(WRITE_LOCK)); });
    // Its first wait ends at once on the change its own release made; the
    // second is the wait for the holder.
    while (g_waitsBegun < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (ending == 0) {
      holder->run([&] { other->unlock(SafesetLock(6, READ_LOCK)); });
    } else {
      holder->run([&] { other.reset(); });  // a plain manager leaves its locks
      holder.reset();                      // until its thread ends
    }
    EXPECT_TRUE(granted.get());
    const std::string log = vault_test::withoutLogPrefixes(testing::internal::GetCapturedStdout());
    EXPECT_NE(std::string::npos, log.find("!!!! LockManager::lockImpl waiting for 1 milliseconds for automated tests !!!!"))
        << log;
    const std::string ended = ending == 0 ? "Lock changed. Continuing ..." : "Resources freed. Continuing ...";
    EXPECT_NE(std::string::npos, log.find(ended, log.rfind("Waiting for resources to be freed"))) << log;
    LockManager reader;
    reader.init(testTask(), "");
    EXPECT_EQ((std::vector<std::string>{"(SYL, RW)", "(SS# 2, R )"}), locksOf(reader, waiterId));
    dropOn(waiter, manager);
    if (holder) dropOn(*holder, other);
    platform::use_thread_pidfds(savedPidfds);
  }
  os_time::setSource(saved);
}

TEST_F(LockManagerTest, AStopHandleEndsAWaitAndOneBudgetServesEveryRetry) {
  Worker holder;
  auto other = managerOn(holder);
  ASSERT_TRUE(holder.run([&] { return other->lock(SafesetLock(1, WRITE_LOCK)); }));

  LockManager manager;
  manager.init(testTask(), "");
  HANDLE stop = CreateEventA(nullptr, TRUE, TRUE, nullptr);
  HANDLE unset = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  manager.addFirstStopHandle(unset);
  manager.addNextStopHandle(nullptr);  // not added
  manager.addNextStopHandle(stop);
  bool result = true;
  std::string log = captured([&] { result = manager.lock(SafesetLock(1, READ_LOCK)); });
  EXPECT_FALSE(result);
  // The change event and the holder thread come first, then the stop handles.
  EXPECT_NE(std::string::npos,
            log.find("Received external stop request #3 while waiting for resources to be freed..."))
      << log;

  // Other writers keep waking the waiter; its budget still ends the request.
  manager.addFirstStopHandle(nullptr);
  std::atomic<bool> busy{true};
  Worker churn;
  auto churner = managerOn(churn);
  auto churning = churn.post([&] {
    while (busy) {
      churner->lock(SafesetLock(50, READ_LOCK));
      churner->unlock(SafesetLock(50, READ_LOCK));
    }
    return 0;
  });
  log = captured([&] { result = manager.lock(SafesetLock(1, READ_LOCK), 300); });
  busy = false;
  churning.get();
  EXPECT_FALSE(result);
  EXPECT_NE(std::string::npos, log.find("Timed-out waiting for resources to be freed...")) << log;
  dropOn(churn, churner);

  for (int i = 0; i < 13; ++i) manager.addNextStopHandle(unset);
  EXPECT_THROW(manager.addNextStopHandle(unset), std::length_error);
  CloseHandle(stop);
  CloseHandle(unset);
  dropOn(holder, other);
}

TEST_F(LockManagerTest, LockMultipleTakesTheWholeSetAfterWaiting) {
  Worker holder;
  auto other = managerOn(holder);
  ASSERT_TRUE(holder.run([&] { return other->lock(SafesetLock(12, WRITE_LOCK)); }));

  Worker waiter;
  const DWORD waiterId = waiter.id();
  auto manager = managerOn(waiter);
  LockManager reader;
  reader.init(testTask(), "");
  const SafesetLock a(11, READ_LOCK), b(12, READ_LOCK), c(13, APPEND_LOCK);
  const LockObject* set[] = {&a, &b, &c};
  ASSERT_TRUE(waiter.run([&] { return manager->lock(SafesetLock(20, READ_LOCK)); }));
  testing::internal::CaptureStdout();
  auto granted = waiter.post([&] { return manager->lockMultiple(set, 3); });
  awaitLocks(reader, waiterId, 0);  // given up at the conflict on b
  holder.run([&] { other->unlock(SafesetLock(12, WRITE_LOCK)); });
  EXPECT_TRUE(granted.get());
  const std::string log = vault_test::withoutLogPrefixes(testing::internal::GetCapturedStdout());
  EXPECT_NE(std::string::npos, log.find("Acquired all necessary locks. Continuing...")) << log;
  EXPECT_EQ((std::vector<std::string>{"(SS# 11, R )", "(SS# 12, R )", "(SS# 13, A )", "(SS# 20, R )"}),
            locksOf(reader, waiterId));
  dropOn(waiter, manager);
  dropOn(holder, other);
}

TEST_F(LockManagerTest, TransfersMoveListedLocksBetweenThreads) {
  Worker first, second;
  auto manager = managerOn(first);
  ASSERT_TRUE(first.run([&] { return manager->lock(SafesetLock(1, READ_LOCK)); }));
  ASSERT_TRUE(first.run([&] { return manager->lock(SafesetLock(2, READ_LOCK)); }));
  const DWORD to = second.id();
  LockManager::LockList list{boost::shared_ptr<LockObject>(new SafesetLock(2, READ_LOCK)), nullptr,
                             boost::shared_ptr<LockObject>(new SafesetLock(9, READ_LOCK))};
  first.run([&] { manager->transferThreadOwnershipTo(to, list); });
  EXPECT_EQ((std::vector<std::string>{"(SS# 1, R )"}), locksOf(*manager, first.id()));
  EXPECT_EQ((std::vector<std::string>{"(SS# 2, R )"}), locksOf(*manager, to));

  // The new owner already owns it: nothing changes.
  const std::string log = captured([&] { second.run([&] { manager->transferThreadOwnershipTo(to, list); }); });
  EXPECT_NE(std::string::npos,
            log.find("Lock ownership transfer: the ownership has already been obtained by thread " +
                     std::to_string(to)))
      << log;
  // New locks go to the new owner, who unlocks them.
  ASSERT_TRUE(second.run([&] { return manager->lock(SafesetLock(3, READ_LOCK)); }));
  EXPECT_EQ((std::vector<std::string>{"(SS# 2, R )", "(SS# 3, R )"}), locksOf(*manager, to));
  // And back.
  first.run([&] { manager->transferThreadOwnershipFrom(to, list); });
  EXPECT_EQ((std::vector<std::string>{"(SS# 1, R )", "(SS# 2, R )"}), locksOf(*manager, first.id()));
  dropOn(first, manager);
}

TEST_F(LockManagerTest, WaitForLockUpdateSeesAWrite) {
  LockManager unbound;
  EXPECT_FALSE(unbound.waitForLockUpdate(0));
  Worker writer;
  auto other = managerOn(writer);
  LockManager manager;
  manager.init(testTask(), "");
  manager.readLocks();
  EXPECT_FALSE(manager.waitForLockUpdate(0));
  ASSERT_TRUE(writer.run([&] { return other->lock(SafesetLock(5, READ_LOCK)); }));
  EXPECT_TRUE(manager.waitForLockUpdate(20000));
  dropOn(writer, other);
}

TEST_F(LockManagerTest, StorageModeTwoIsRefused) {
  sys_setconfignum("PoolLockStorageMode", 2);
  LockManager manager;
  sys_setconfignum("PoolLockStorageMode", 1);
  try {
    manager.init(testTask(), "");
    ADD_FAILURE() << "no error";
  } catch (const std::exception& error) {
    EXPECT_STREQ("Pool system needs shared memory storage lock.", error.what());
  }
}

// Logging reads the trace level again at most once a second in a process:
// after changing it, waits until lock tracing follows (at once in a
// process of its own, within a second where other tests logged before).
void waitForLockTracing(bool on) {
  constexpr int kLockVerboseId = 16387;
  for (int i = 0; i < 600 && logCheckTraceLevel(kLockVerboseId) != on; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// With lock tracing on, requests dump the table before and after.
TEST_F(LockManagerTest, VerboseRequestsDumpTheTable) {
  sys_setconfignum("LogTraceLevel", 3);
  waitForLockTracing(true);
  std::string log;
  {
    Worker fresh;  // reads the trace level at its first call
    log = captured([&] {
      fresh.run([] {
        LockManager manager;
        manager.init(testTask(), "");
        manager.lock(SafesetLock(4, READ_LOCK));
        const SafesetLock a(5, READ_LOCK);
        const PoolSystemLock b(READ_LOCK);
        const LockObject* both[] = {&a, &b};
        manager.unlockMultiple(both, 2);
        manager.unlock(SafesetLock(4, READ_LOCK));
        manager.dumpRequest(nullptr, LockManager::DUMP_PROCESS_LOCKS);
      });
    });
  }
  sys_setconfignum("LogTraceLevel", 0);
  waitForLockTracing(false);
  Worker quiet;
  quiet.run([] { LockManager manager; });  // verbose off again for the process
  const std::string self = std::to_string(GetCurrentProcessId());
  for (const std::string& line :
       {std::string("Lock verbose logging is enabled"),
        "Current lock state for Task Nightly N , GUID " + testTask().guid + ", secondaryLocation ",
        std::string("\tNo locks."), "Lock request: Task Nightly N , GUID " + testTask().guid,
        "\t\tpool_tests (" + self + ", ", std::string("): (SS# 4, R )"),
        std::string("Multiple unlock request: Task Nightly N"), std::string("): (SS# 5, R ), (SYL, R )"),
        std::string("Unlock request: Task Nightly N"), std::string("Dump process locks: Task Nightly N"),
        std::string("): (all locks)"), std::string("New lock state for Task Nightly N")}) {
    EXPECT_NE(std::string::npos, log.find(line)) << line << "\n" << log;
  }
}

// --- auto-unlock managers ---

TEST_F(LockManagerTest, AutoUnlockGivesBackWhatItTookLastFirst) {
  Worker owner;
  auto manager = owner.run([] { return std::make_shared<AutoUnlockManager>(testTask(), ""); });
  const SafesetLock a(1, READ_LOCK), b(2, READ_LOCK), c(3, READ_LOCK);
  owner.run([&] {
    EXPECT_TRUE(manager->lock(a));
    EXPECT_TRUE(manager->lock(b, 1000));
    EXPECT_TRUE(manager->tryLock(c));
    EXPECT_TRUE(manager->lock(a));  // twice ...
    manager->unlock(a);             // ... released once
    manager->unlock(b);             // not released again at the end
  });
  LockManager reader;
  reader.init(testTask(), "");
  EXPECT_EQ((std::vector<std::string>{"(SS# 3, R )", "(SS# 1, R )"}), locksOf(reader, owner.id()));

  // Each release rewrites the table: the records between show the order.
  std::vector<std::vector<std::string>> seen;
  const DWORD ownerId = owner.id();
  LockStorage::setUpdateStepHook([&](const char* step) {
    if (std::string(step) != "signalled") return;
    LockManager look;
    look.init(testTask(), "");
    seen.push_back(locksOf(look, ownerId));
  });
  owner.run([&] { manager.reset(); });
  LockStorage::setUpdateStepHook(nullptr);
  // The second `a` went first, then `c`.
  EXPECT_EQ((std::vector<std::vector<std::string>>{{"(SS# 3, R )"}, {}}), seen);
  EXPECT_EQ(0u, recordCount(reader));
}

// Both forms raise the task's interrupt request before they ask, so that an
// operation holding what they need stops and lets go; the request stays
// raised until the manager ends, and the locks go with it.
TEST_F(LockManagerTest, LockMultipleWithInterruptEventAsksHoldersToStopFirst) {
  Pool::PoolOpInterruptChecker checker(testTask());
  Worker holder;
  auto other = managerOn(holder);
  const auto holderIsAsked = [&] { return holder.run([&] { return checker.interruptRequestPending(); }); };
  const SafesetLock read(1, READ_LOCK), two(2, READ_LOCK);
  const PoolSystemLock system(READ_LOCK);
  const LockObject* both[] = {&read, &system};
  const LockObject* second[] = {&two};
  LockManager reader;
  reader.init(testTask(), "");
  Worker owner;
  const DWORD ownerId = owner.id();

  // The untimed form, nothing in its way.
  auto manager = owner.run([] { return std::make_shared<AutoUnlockManager>(testTask(), ""); });
  EXPECT_FALSE(holderIsAsked());
  EXPECT_TRUE(owner.run([&] { return manager->lockMultipleWithInterruptEvent(both, 2); }));
  EXPECT_TRUE(holderIsAsked());
  EXPECT_FALSE(owner.run([&] { return checker.interruptRequestPending(); })) << "the requester is spared";
  EXPECT_EQ((std::vector<std::string>{"(SS# 1, R )", "(SYL, R )"}), locksOf(reader, ownerId));
  owner.run([&] { manager.reset(); });
  EXPECT_FALSE(holderIsAsked());
  EXPECT_TRUE(locksOf(reader, ownerId).empty());

  // The timed form against a holder that does not let go: nothing is taken,
  // so nothing of the holder's is given back at the end.
  const SafesetLock write(1, WRITE_LOCK);
  ASSERT_TRUE(holder.run([&] { return other->lock(write); }));
  manager = owner.run([] { return std::make_shared<AutoUnlockManager>(testTask(), ""); });
  EXPECT_FALSE(owner.run([&] { return manager->lockMultipleWithInterruptEvent(both, 2, 0); }));
  EXPECT_TRUE(holderIsAsked());
  EXPECT_TRUE(owner.run([&] { return manager->lockMultiple(second, 1); }));
  owner.run([&] { manager.reset(); });
  EXPECT_EQ((std::vector<std::string>{"(SS# 1, RW)"}), locksOf(reader, holder.id()));
  EXPECT_TRUE(locksOf(reader, ownerId).empty());

  // A holder that polls its checker, as a pool operation does, lets go once
  // asked: the request came before the wait.
  auto yielded = holder.post([&] {
    while (!checker.interruptRequestPending()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    other->unlock(write);
  });
  manager = owner.run([] { return std::make_shared<AutoUnlockManager>(testTask(), ""); });
  EXPECT_TRUE(owner.run([&] { return manager->lockMultipleWithInterruptEvent(both, 2, 600000); }));
  yielded.get();
  EXPECT_EQ((std::vector<std::string>{"(SS# 1, R )", "(SYL, R )"}), locksOf(reader, ownerId));
  owner.run([&] { manager.reset(); });
  EXPECT_EQ(0u, recordCount(reader));
  EXPECT_FALSE(holderIsAsked());
  dropOn(holder, other);
}

// dumpLocks shows the table, every thread's record, whatever the trace level.
TEST_F(LockManagerTest, DumpLocksShowsTheTable) {
  AutoUnlockManager manager(testTask(), "");
  const std::string title = "Current lock state for Task Nightly N , GUID " + testTask().guid + ", secondaryLocation ";
  std::string log = captured([&] { manager.dumpLocks(); });
  EXPECT_NE(std::string::npos, log.find(title)) << log;
  EXPECT_NE(std::string::npos, log.find("\tNo locks.")) << log;

  const SafesetLock read(3, READ_LOCK);
  const PoolSystemLock system(READ_LOCK);
  const LockObject* both[] = {&read, &system};
  ASSERT_TRUE(manager.lockMultiple(both, 2));
  Worker other;
  auto another = managerOn(other);
  ASSERT_TRUE(other.run([&] { return another->lock(SafesetLock(4, READ_LOCK)); }));
  const std::string self = std::to_string(GetCurrentProcessId());
  log = captured([&] { manager.dumpLocks(); });
  EXPECT_NE(std::string::npos, log.find(title)) << log;
  EXPECT_NE(std::string::npos, log.find("\t\tpool_tests (" + self + ", " + std::to_string(GetCurrentThreadId()) +
                                        "): (SS# 3, R ), (SYL, R )"))
      << log;
  EXPECT_EQ(std::string::npos, log.find("No locks.")) << log;
  manager.readLocks();
  log = captured([&] { manager.dumpLocks(); });
  EXPECT_NE(std::string::npos,
            log.find("\t\tpool_tests (" + self + ", " + std::to_string(other.id()) + "): (SS# 4, R )"))
      << log;
  dropOn(other, another);
}

// A write drops the record of a holder that ended since the manager last
// read the table; the next request must not meet the dropped lock.
TEST_F(LockManagerTest, AHolderRecordDroppedByAWriteIsForgottenByTheNextRequest) {
  auto holder = std::make_unique<Worker>();
  auto other = managerOn(*holder);
  ASSERT_TRUE(holder->run([&] { return other->lock(SafesetLock(7, WRITE_LOCK)); }));
  LockManager manager;
  manager.init(testTask(), "");
  ASSERT_TRUE(manager.lock(SafesetLock(8, READ_LOCK)));
  holder->run([&] { other.reset(); });  // a plain manager leaves its locks
  holder.reset();                       // until its thread ends
  // The table as this manager wrote it: not read again.
  ASSERT_TRUE(manager.lock(SafesetLock(9, READ_LOCK)));
  EXPECT_TRUE(manager.tryLock(SafesetLock(7, WRITE_LOCK)));
  EXPECT_EQ(1u, recordCount(manager));
  EXPECT_EQ((std::vector<std::string>{"(SS# 8, R )", "(SS# 9, R )", "(SS# 7, RW)"}),
            locksOf(manager, GetCurrentThreadId()));
}

// Two records of one thread, as another writer may leave them: as the first
// goes, the second moves up, and only the records after it are rewritten.
TEST_F(LockManagerTest, TheThreadsSecondRecordMovesUpWhenItsFirstGoes) {
  Worker first;
  Worker second;
  const DWORD process = GetCurrentProcessId();
  const DWORD self = GetCurrentThreadId();
  const DWORD firstId = first.id();
  SharedMemoryLockStorage writer(testTask(), "");
  writer.open();
  std::uint32_t safeset = 1;
  for (DWORD thread : {self, firstId, self, second.id()}) {
    auto record = std::make_unique<LockRecord>(process, thread);
    record->locks.push_back(std::make_unique<SafesetLock>(safeset++, READ_LOCK));
    writer.records.push_back(std::move(record));
  }
  writer.update();

  LockManager manager;
  manager.init(testTask(), "");
  manager.unlock(SafesetLock(1, READ_LOCK));
  manager.unlock(SafesetLock(3, READ_LOCK));
  LockManager reader;
  reader.init(testTask(), "");
  reader.readLocks();
  std::vector<std::string> left;
  for (LockRecord* record : reader.getRecords()) {
    ASSERT_EQ(1u, record->locks.size());
    left.push_back((record->threadId == firstId ? "first " : "other ") + record->locks.front()->toString());
  }
  EXPECT_EQ((std::vector<std::string>{"first (SS# 2, R )", "other (SS# 4, R )"}), left);
}

TEST_F(LockManagerTest, AManagerThatNeverLockedOpensNoTable) {
  const std::string mapping = "Global\\SharedMem:" + testTask().guid;
  {
    AutoUnlockManager manager(testTask(), "");
    EXPECT_TRUE(manager.getRecords().empty());
    EXPECT_EQ(testTask().guid, manager.getTask().guid);
  }
  EXPECT_EQ(nullptr, OpenFileMappingA(FILE_MAP_READ, FALSE, mapping.c_str()));
  // A failed lock adds nothing to what is given back.
  Worker holder;
  auto other = managerOn(holder);
  ASSERT_TRUE(holder.run([&] { return other->lock(SafesetLock(1, WRITE_LOCK)); }));
  {
    ClearAlllockManager manager(testTask());
    EXPECT_FALSE(manager.tryLock(SafesetLock(1, READ_LOCK)));
    EXPECT_FALSE(manager.lockAs(LOCK_TRY, SafesetLock(1, READ_LOCK), 0));
    EXPECT_FALSE(manager.lockAs(LOCK_WAIT, SafesetLock(1, READ_LOCK), 0));
  }
  dropOn(holder, other);
  { TaskInformationLock information(testTask(), READ_LOCK, LOCK_WITH_INTERRUPT, 10); }
}

TEST_F(LockManagerTest, HasAppendLocksFollowsTheAppendersThread) {
  auto appender = std::make_unique<Worker>();
  auto other = managerOn(*appender);
  ASSERT_TRUE(appender->run([&] { return other->lock(SafesetLock(7, APPEND_LOCK)); }));
  AutoUnlockManager manager(testTask(), "");
  ASSERT_TRUE(manager.lock(SafesetLock(8, READ_LOCK)));
  EXPECT_TRUE(manager.hasAppendLocks());
  appender->run([&] { other.reset(); });  // the record stays ...
  appender.reset();                      // ... after its thread ended
  EXPECT_FALSE(manager.hasAppendLocks());
  manager.readLocks();
  EXPECT_EQ(2u, manager.getRecords().size());
  EXPECT_FALSE(manager.hasAppendLocks());
  ASSERT_TRUE(manager.tryLock(SafesetLock(9, APPEND_LOCK)));  // its own counts too
  EXPECT_TRUE(manager.hasAppendLocks());
}

}  // namespace
