// The pool lock tables between real processes, in both forms: what one
// process writes another reads, ended holders vanish at the next write, a
// checker that may not see a holder keeps it, the storage access excludes
// other processes, a writer killed at any step leaves a whole table, and
// processes racing on "data.locks" share one file and lose no update.

#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/environment.h"
#include "platform/file_api.h"
#include "platform/process.h"
#include "platform/sync_objects.h"
#include "pool/file_lock_storage.h"
#include "pool/shared_memory_lock_storage.h"
#include "tests/support/file_contents.h"
#include "tests/support/forked_child.h"
#include "tests/support/raised_text.h"
#include "tests/support/vault_test_environment.h"

namespace {

using namespace Pool::Locking;
using vault_test::ForkedChild;

enum class Form { SharedMemory, File };

class LockTableProcess : public ::testing::TestWithParam<Form> {
 protected:
  void SetUp() override {
    vault_test::make_dirs(vault_test::root() + "/drives/c/sync");
    task.guid = "{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}";
    task.synchLocation = "C:\\sync";
    task.standalone = true;
  }

  std::unique_ptr<LockStorage> storage(Form form) const {
    if (form == Form::SharedMemory) return std::make_unique<SharedMemoryLockStorage>(task, "");
    return std::make_unique<FileLockStorage>(task, "");
  }
  std::unique_ptr<LockStorage> storage() const { return storage(GetParam()); }

  static std::string filePath() { return vault_test::root() + "/drives/c/sync/Locks/data.locks"; }

  // The record of (process, thread), or null.
  static LockRecord* find(LockStorage& table, DWORD process, DWORD thread) {
    for (auto& record : table.records) {
      if (record->processId == process && record->threadId == thread) return record.get();
    }
    return nullptr;
  }
  static LockRecord* findProcess(LockStorage& table, DWORD process) {
    for (auto& record : table.records) {
      if (record->processId == process) return record.get();
    }
    return nullptr;
  }
  // The record of the calling thread, made when missing.
  static LockRecord& own(LockStorage& table) {
    if (LockRecord* found = find(table, GetCurrentProcessId(), GetCurrentThreadId())) return *found;
    table.records.push_back(std::make_unique<LockRecord>(GetCurrentProcessId(), GetCurrentThreadId()));
    return *table.records.back();
  }
  static std::vector<std::uint32_t> safesets(const LockRecord& record) {
    std::vector<std::uint32_t> numbers;
    for (const auto& lock : record.locks) {
      if (const auto* safeset = dynamic_cast<const SafesetLock*>(lock.get()))
        numbers.push_back(safeset->getSafesetNumber());
    }
    return numbers;
  }

  DataObjects::TaskDataObject task;
};

INSTANTIATE_TEST_SUITE_P(BothForms, LockTableProcess, ::testing::Values(Form::SharedMemory, Form::File),
                         [](const ::testing::TestParamInfo<Form>& info) {
                           return info.param == Form::SharedMemory ? std::string("SharedMemory") : std::string("File");
                         });

TEST_P(LockTableProcess, WrittenByOneProcessReadByAnother) {
  auto holder = storage();
  holder->open();
  holder->update();
  ForkedChild writer([&](ForkedChild& self) {
    auto table = storage();
    table->open();
    LockRecord& mine = own(*table);
    mine.locks.push_back(std::make_unique<SafesetLock>(9, WRITE_LOCK));
    mine.locks.push_back(std::make_unique<PoolFileLock>("pool.dat", READ_LOCK));
    table->update();
    self.ready_and_wait();
    return 0;
  });
  ASSERT_TRUE(writer.await_ready());
  holder->open();
  LockRecord* seen = nullptr;
  for (auto& record : holder->records) {
    if (record->processId != GetCurrentProcessId()) seen = record.get();
  }
  ASSERT_NE(nullptr, seen);
  ASSERT_EQ(2u, seen->locks.size());
  EXPECT_TRUE(*seen->locks.front() == SafesetLock(9, WRITE_LOCK));
  EXPECT_TRUE(*seen->locks.back() == PoolFileLock("pool.dat", READ_LOCK));
  holder->update();
  writer.go();
  EXPECT_EQ(0, writer.wait());
}

TEST_P(LockTableProcess, RecordsOfAKilledProcessAreDroppedAtTheNextWrite) {
  auto holder = storage();
  holder->open();
  own(*holder).locks.push_back(std::make_unique<SafesetLock>(1, READ_LOCK));
  holder->update();
  pid_t childPid = 0;
  ForkedChild victim([&](ForkedChild& self) {
    auto table = storage();
    table->open();
    own(*table).locks.push_back(std::make_unique<PoolSystemLock>(WRITE_LOCK));
    table->update();
    self.ready_and_wait();
    return 0;
  });
  ASSERT_TRUE(victim.await_ready());
  holder->open();
  for (auto& record : holder->records) {
    if (record->processId != GetCurrentProcessId()) childPid = static_cast<pid_t>(record->processId);
  }
  ASSERT_NE(0, childPid);
  holder->update();
  victim.kill();
  EXPECT_EQ(-1, victim.wait());

  holder->open();
  // The file table also drops ended records after each read.
  EXPECT_EQ(GetParam() == Form::SharedMemory, findProcess(*holder, static_cast<DWORD>(childPid)) != nullptr);
  holder->update();
  holder->open();
  EXPECT_EQ(nullptr, findProcess(*holder, static_cast<DWORD>(childPid)));
  ASSERT_NE(nullptr, find(*holder, GetCurrentProcessId(), GetCurrentThreadId()));  // a live holder stays
  holder->update();
}

TEST_P(LockTableProcess, RecordsOfAnEndedThreadAreDroppedAtTheNextWrite) {
  auto holder = storage();
  holder->open();
  own(*holder).locks.push_back(std::make_unique<SafesetLock>(1, READ_LOCK));
  holder->update();
  DWORD endedThread = 0;
  std::thread([&] {
    auto table = storage();
    table->open();
    own(*table).locks.push_back(std::make_unique<SafesetLock>(2, WRITE_LOCK));
    endedThread = GetCurrentThreadId();
    table->update();
  }).join();
  holder->open();
  holder->update();
  holder->open();
  EXPECT_EQ(nullptr, find(*holder, GetCurrentProcessId(), endedThread));
  EXPECT_NE(nullptr, find(*holder, GetCurrentProcessId(), GetCurrentThreadId()));
  holder->update();
}

TEST_P(LockTableProcess, StorageAccessIsExclusiveBetweenProcesses) {
  auto table = storage();
  table->open();
  table->update();
  ForkedChild holder([&](ForkedChild& self) {
    auto own = storage();
    own->open();  // holds the access until its update
    self.ready_and_wait();
    own->update();
    return 0;
  });
  ASSERT_TRUE(holder.await_ready());
  EXPECT_FALSE(table->lockStorageAccess(0));
  EXPECT_FALSE(table->lockStorageAccess(30));
  table->unlockStorageAccess();  // nothing held, nothing done
  EXPECT_EQ("Could not obtain scoped lock for locking storage",
            vault_test::raisedText([&] { LockStorage::ScopedLock scoped(*table, 0); }));
  holder.go();
  EXPECT_EQ(0, holder.wait());
  EXPECT_TRUE(table->lockStorageAccess(0));
  { LockStorage::ScopedLock scoped(*table, 0); }  // already held counts as taken; released at its end
  EXPECT_TRUE(table->lockStorageAccess(0));
  table->unlockStorageAccess();
}

TEST_P(LockTableProcess, AnUpdateWakesAWaitingProcess) {
  auto waiter = storage();
  waiter->open();
  waiter->update();  // its own update signals too
  waiter->open();    // a fresh directory notification
  waiter->unlockStorageAccess();
  HANDLE changed = waiter->getChangedEvent();
  ASSERT_NE(nullptr, changed);
  ASSERT_NE(INVALID_HANDLE_VALUE, changed);
  if (GetParam() == Form::SharedMemory) WaitForSingleObject(changed, 0);  // takes the own signal
  EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(changed, 0));
  ForkedChild writer([&](ForkedChild&) {
    auto table = storage();
    table->open();
    own(*table).locks.push_back(std::make_unique<SafesetLock>(3, WRITE_LOCK));
    table->update();
    return 0;
  });
  EXPECT_EQ(0, writer.wait());
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(changed, 10000));
}

// What a writer killed at each step of an update leaves: the old table
// before the new one is whole somewhere, the new one after.
TEST_P(LockTableProcess, AWriterKilledAtEachStepLeavesTheOldOrTheNewTable) {
  struct Step {
    const char* name;
    bool newTable;
  };
  const std::vector<Step> steps =
      GetParam() == Form::SharedMemory
          ? std::vector<Step>{{"removed", false}, {"pending-half", false}, {"pending", false},
                              {"marked", true},   {"zeroed", true},        {"copy-half", true},
                              {"copied", true},   {"unmarked", true},      {"signalled", true}}
          : std::vector<Step>{{"write", false}, {"flush", true}, {"written", true}};
  auto holder = storage();
  holder->open();
  LockRecord& mine = own(*holder);
  for (std::uint32_t n = 1; n <= 300; ++n) mine.locks.push_back(std::make_unique<SafesetLock>(n, READ_LOCK));
  holder->update();
  const DWORD parent = GetCurrentProcessId();
  const DWORD parentThread = GetCurrentThreadId();

  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    ForkedChild writer([&](ForkedChild&) {
      LockStorage::setUpdateStepHook([&](const char* name) {
        if (std::string(name) == step.name) ::raise(SIGKILL);
      });
      auto table = storage();
      table->open();
      LockRecord* theirs = find(*table, parent, parentThread);
      if (!theirs) return 2;
      theirs->locks.clear();
      for (std::uint32_t n = 1000; n < 1400; ++n) theirs->locks.push_back(std::make_unique<SafesetLock>(n, WRITE_LOCK));
      table->update();
      return 0;
    });
    ASSERT_EQ(-1, writer.wait());  // killed at the step

    holder->open();
    LockRecord* seen = find(*holder, parent, parentThread);
    ASSERT_NE(nullptr, seen);
    const std::vector<std::uint32_t> numbers = safesets(*seen);
    std::vector<std::uint32_t> expected;
    for (std::uint32_t n = step.newTable ? 1000 : 1; n < (step.newTable ? 1400u : 301u); ++n) expected.push_back(n);
    EXPECT_EQ(expected, numbers);
    // Back to the old table for the next step.
    seen->locks.clear();
    for (std::uint32_t n = 1; n <= 300; ++n) seen->locks.push_back(std::make_unique<SafesetLock>(n, READ_LOCK));
    holder->update();
  }
}

// A counter in the parent's record, raised by processes that each read,
// decide and write: no raise may be lost between two deciders.
TEST_P(LockTableProcess, RacingUpdatersLoseNoUpdate) {
  constexpr int kProcesses = 4;
  constexpr std::uint32_t kRounds = 150;
  auto holder = storage();
  holder->open();
  own(*holder).locks.push_back(std::make_unique<SafesetLock>(1, READ_LOCK));
  holder->update();
  const DWORD parent = GetCurrentProcessId();
  const DWORD parentThread = GetCurrentThreadId();
  std::vector<std::unique_ptr<ForkedChild>> racers;
  for (int i = 0; i < kProcesses; ++i) {
    racers.push_back(std::make_unique<ForkedChild>([&](ForkedChild&) {
      auto table = storage();
      for (std::uint32_t round = 0; round < kRounds; ++round) {
        table->open();
        LockRecord* counter = find(*table, parent, parentThread);
        if (!counter || counter->locks.size() != 1) return 3;
        const std::uint32_t value = safesets(*counter).front();
        counter->locks.clear();
        counter->locks.push_back(std::make_unique<SafesetLock>(value + 1, READ_LOCK));
        table->update();
      }
      return 0;
    }));
  }
  for (auto& racer : racers) EXPECT_EQ(0, racer->wait());
  holder->open();
  LockRecord* counter = find(*holder, parent, parentThread);
  ASSERT_NE(nullptr, counter);
  EXPECT_EQ(std::vector<std::uint32_t>{1 + kProcesses * kRounds}, safesets(*counter));
  holder->update();
}

// A checker dropped to another account may not signal the holder's threads,
// nor (with /proc mounted hidepid) see them: it keeps their records.
TEST(LockTableAccounts, AnUnprivilegedCheckerKeepsALiveHolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to another account";
  vault_test::make_dirs(vault_test::root() + "/drives/c/sync");
  DataObjects::TaskDataObject task;
  task.guid = "{11111111-2222-3333-4444-555555555555}";
  task.synchLocation = "C:\\sync";
  task.standalone = true;
  SharedMemoryLockStorage holder(task, "");
  holder.open();
  holder.records.push_back(std::make_unique<LockRecord>(GetCurrentProcessId(), GetCurrentThreadId()));
  holder.records.back()->locks.push_back(std::make_unique<SafesetLock>(4, WRITE_LOCK));
  holder.update();
  // The named objects' folder as the vault makes it for its group (root's here).
  ASSERT_EQ(0, ::chmod(platform::ipc_dir().c_str(), 0770));

  constexpr int kNoMount = 64;
  for (bool hideProc : {false, true}) {
    SCOPED_TRACE(hideProc ? "with /proc hidden" : "with /proc readable");
    ForkedChild checker([&](ForkedChild&) {
      SharedMemoryLockStorage table(task, "");  // settings read while still allowed
      if (hideProc &&
          (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
           ::mount("proc", "/proc", "proc", 0, "hidepid=2,gid=65533") != 0)) {
        return kNoMount;
      }
      // The vault's group (root's here) still opens the 0660 objects; /proc
      // hides from all but the group its mount names.
      if (::setgroups(0, nullptr) != 0 || ::setuid(65534) != 0) return 100;
      table.open();
      table.records.push_back(std::make_unique<LockRecord>(GetCurrentProcessId(), GetCurrentThreadId()));
      table.update();  // drops what has ended before writing
      return 0;
    });
    const int result = checker.wait();
    if (result == kNoMount) {
      std::cout << "[ SKIPPED  ] no private /proc with hidepid here" << std::endl;
      continue;
    }
    ASSERT_EQ(0, result);
    holder.open();
    bool kept = false;
    for (auto& record : holder.records) kept = kept || record->processId == GetCurrentProcessId();
    EXPECT_TRUE(kept);
    holder.update();
  }
}

// Processes that open, update and close "data.locks" again and again, so
// that now and then none has it open and the next one discards the table:
// each always works on the file that bears the name, and finds its own
// record there while it has the file open.
TEST(LockTableFile, ProcessesRacingToOpenUpdateAndDiscardShareOneFile) {
  vault_test::make_dirs(vault_test::root() + "/drives/c/sync");
  DataObjects::TaskDataObject task;
  task.guid = "{99999999-8888-7777-6666-555555555555}";
  task.synchLocation = "C:\\sync";
  task.standalone = true;
  const std::string path = vault_test::root() + "/drives/c/sync/Locks/data.locks";
  constexpr int kProcesses = 4;
  constexpr std::uint32_t kRounds = 300;
  std::vector<std::unique_ptr<ForkedChild>> racers;
  for (int i = 0; i < kProcesses; ++i) {
    racers.push_back(std::make_unique<ForkedChild>([&, i](ForkedChild&) {
      int discarded = 0;
      for (std::uint32_t round = 1; round <= kRounds; ++round) {
        FileLockStorage table(task, "");
        table.open();
        LockRecord* mine = nullptr;
        for (auto& record : table.records) {
          if (record->processId == GetCurrentProcessId()) mine = record.get();
        }
        if (!mine) {
          discarded += round > 1;
          table.records.push_back(std::make_unique<LockRecord>(GetCurrentProcessId(), GetCurrentThreadId()));
          mine = table.records.back().get();
        }
        mine->locks.clear();
        mine->locks.push_back(std::make_unique<SafesetLock>(round, WRITE_LOCK));
        table.update();
        struct stat byName, byHandle;
        if (::stat(path.c_str(), &byName) != 0 ||
            ::fstat(platform::file_descriptor(static_cast<HANDLE>(table.getFileHandle())), &byHandle) != 0 ||
            byName.st_ino != byHandle.st_ino) {
          return 4;  // two files under one name
        }
        table.open();
        bool found = false;
        for (auto& record : table.records) {
          found = found || (record->processId == GetCurrentProcessId() && record->locks.size() == 1 &&
                            *record->locks.front() == SafesetLock(round, WRITE_LOCK));
        }
        table.update();
        if (!found) return 5;  // lost while the file was open
      }
      vault_test::write_file(vault_test::root() + "/discarded." + std::to_string(i), std::to_string(discarded));
      return 0;
    }));
  }
  for (auto& racer : racers) EXPECT_EQ(0, racer->wait());
  int discarded = 0;
  for (int i = 0; i < kProcesses; ++i) {
    discarded += std::stoi(vault_test::file_contents(vault_test::root() + "/discarded." + std::to_string(i)));
  }
  std::cout << "tables discarded while racing: " << discarded << std::endl;
}

}  // namespace
