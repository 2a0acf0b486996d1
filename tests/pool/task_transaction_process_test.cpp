// A synchronisation set saved through a task transaction, cut short by a
// killed process or a power loss at every step: afterwards the set holds
// its old entries or its new ones, never a mix.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "formats/synch_set.h"
#include "formats/transaction_log.h"
#include "platform/power_loss.h"
#include "pool/task_transaction.h"
#include "storage_io/file_base.h"
#include "tests/logging/test_files.h"
#include "tests/support/file_contents.h"
#include "tests/support/forked_child.h"
#include "tests/support/injected_file_failures.h"
#include "tests/support/memory_task_database.h"
#include "tests/support/raised_text.h"
#include "tests/support/synch_entries.h"
#include "tests/support/synch_files.h"
#include "tests/support/task_folder_files.h"
#include "tests/support/vault_test_environment.h"

namespace {

using namespace vault_test::task_folder;

using DataObjects::TaskDataObject;
using vault_test::MemoryTaskDatabase;

bool dropAll(const TaskDataObject&) { return true; }

std::vector<std::uint32_t> numbersIn(const std::string& name) { return vault_test::synchNumbersIn(path(name)); }

class TaskTransactionProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vault_test::make_dirs(posix(""));
    task = vault_test::useMemorySynchTask(kDir);
  }
  void TearDown() override { MemoryTaskDatabase::remove(); }

  vault_test::NoPlaybackJobs noPlaybackJobs;

  // The set with entry 1 and a file the transaction will delete.
  void oldState() {
    for (const std::string& name : vault_test::files_in(posix(""))) ::unlink(posix(name).c_str());
    VSynchSet::createNew(task, kDir, false, DataObjects::ReplicationDirection(0));
    VSynchSet set(VSynchSet::IncludePartialEntries, false);
    set.Open(kDir, task, true);
    set.AddEntry(vault_test::newSynchEntry(1));
    set.Close(true, &dropAll);
    vault_test::write_file(posix("extra.dat"), "to be deleted");
  }
  // Entry 2 added through `transaction` (working copies written and
  // recorded), and extra.dat recorded for deletion; nothing committed.
  void prepare(Pool::TaskTransaction& transaction) {
    VSynchSet set(VSynchSet::ExcludePartialEntries, false);
    set.setTaskTransaction(&transaction);
    set.Open(kDir, task, true);
    set.AddEntry(vault_test::newSynchEntry(2, 1));
    set.Close(true, &dropAll);
    transaction.recordDelete(path("extra.dat"));
  }
  static bool logExists() { return FileBase::exists(path(TransactionLog::DEFAULT_TRANSACTION_LOG_NAME)); }

  // Whole: old or new in both files and in the deleted file. With a log
  // left, the set refuses to open until playback finished it.
  void expectOldOrNew(const std::string& where, bool playBack = true) {
    if (logExists()) {
      VSynchSet refused(VSynchSet::ExcludePartialEntries, false);
      EXPECT_EQ(vault_test::raisedText([&] { refused.Open(kDir); }), "Task has unfinished transaction") << where;
      if (!playBack) return;
      Pool::TaskTransaction(task, kDir).playback();
    }
    const std::vector<std::uint32_t> numbers = numbersIn("synch.dat");
    EXPECT_EQ(numbersIn("synch.mir"), numbers) << where;
    const bool isNew = numbers == std::vector<std::uint32_t>{1, 2};
    EXPECT_TRUE(isNew || numbers == std::vector<std::uint32_t>{1}) << where;
    EXPECT_EQ(FileBase::exists(path("extra.dat")), !isNew) << where;
    VSynchSet set(VSynchSet::ExcludePartialEntries, false);
    set.Open(kDir);
    EXPECT_EQ(set.NumEntries(), numbers.size()) << where;
  }

  TaskDataObject task;
};

TEST_F(TaskTransactionProcessTest, AWriterKilledAtAnyStepLeavesTheOldSetOrTheNew) {
  const struct {
    const char* rule;
    bool logLeft;
  } steps[] = {
      {"CreateFile=kill@*Crellow.exe.config*", false},  // before the log is written
      {"WriteFile=kill@*Crellow.exe.config*", false},   // while it is written
      {"MoveFileEx=kill@*Crellow.exe.config*", false},  // written, before it is named
      {"MoveFileEx=kill+1", true},                      // after the log
      {"MoveFileEx=kill+2", true},                      // after the first rename
      {"DeleteFile=kill@*extra.dat", true},             // after the second rename
      {"DeleteFile=kill@*Crellow.exe.config", true},    // after the delete, before the log goes
  };
  for (const auto& step : steps) {
    oldState();
    vault_test::ForkedChild writer([&](vault_test::ForkedChild&) {
      Pool::TaskTransaction transaction(task, kDir);
      prepare(transaction);
      vault_test::injectFileFailures(step.rule);
      transaction.commit();
      return 0;
    });
    EXPECT_EQ(writer.wait(), -1) << step.rule;  // killed where the rule says
    vault_test::injectFileFailures("");
    EXPECT_EQ(logExists(), step.logLeft) << step.rule;
    expectOldOrNew(step.rule);
    // What a writer cut before its log left is cleared by the opening.
    EXPECT_FALSE(FileBase::exists(path(std::string(TransactionLog::DEFAULT_TRANSACTION_LOG_NAME) + ".new")))
        << step.rule;
    EXPECT_EQ(numbersIn("synch.dat").size(), step.logLeft ? 2u : 1u) << step.rule;
  }
}

// The power goes out after n changing calls of commit; for each cut that
// leaves a log, also after m calls of the playback that follows.
TEST_F(TaskTransactionProcessTest, APowerLossAtAnyStepOfCommitOrPlaybackLeavesTheOldSetOrTheNew) {
  for (int n = 0;; ++n) {
    oldState();
    bool completed = false;
    {
      Pool::TaskTransaction transaction(task, kDir);
      prepare(transaction);
      platform::power_loss::start(n);
      try {
        transaction.commit();
      } catch (const std::exception&) {
      }
      completed = platform::power_loss::steps_taken() < n;
      platform::power_loss::cut();
    }
    const std::string where = "commit cut after " + std::to_string(n);
    if (logExists()) {
      for (int m = 0;; ++m) {
        platform::power_loss::start(m);
        try {
          Pool::TaskTransaction(task, kDir).playback();
        } catch (const std::exception&) {
        }
        const bool played = platform::power_loss::steps_taken() < m;
        platform::power_loss::cut();
        expectOldOrNew(where + ", playback cut after " + std::to_string(m), false);
        if (played) break;
        ASSERT_LT(m, 200);
      }
    }
    expectOldOrNew(where);
    if (completed) {
      EXPECT_EQ(numbersIn("synch.dat").size(), 2u);
      break;
    }
    ASSERT_LT(n, 200);
  }
}

}  // namespace
