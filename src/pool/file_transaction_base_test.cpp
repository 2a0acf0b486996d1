/*
 * Runs a small derived transaction over files in a task folder and checks what commit, rollback,
 * destruction, a failed rename, a power cut and a killed process leave behind. Each test starts
 * from files a, b and c with old text; the transaction copies a file to a .bak file before writing
 * new text, and can create others. Database updates are kept in memory and show whether the task
 * was marked suspect.
 */
#include "pool/file_transaction_base.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/power_loss.h"
#include "storage_io/file_base.h"
#include "tests/support/file_contents.h"
#include "tests/support/forked_child.h"
#include "tests/support/injected_file_failures.h"
#include "tests/support/log_lines.h"
#include "tests/support/memory_task_database.h"
#include "tests/support/synch_entries.h"
#include "tests/support/task_folder_files.h"
#include "tests/support/vault_test_environment.h"

namespace {

using namespace vault_test::task_folder;

using DataObjects::TaskDataObject;
using vault_test::MemoryTaskDatabase;

// Changes files in place the way the derived classes do: a copy of each
// file as its backup, then the new contents; new files entered without one.
class CopyingTransaction : public Pool::FileTransactionBase {
 public:
  using FileTransactionBase::FileTransactionBase;

  // Sets the status alone; without it commit refuses and the destructor leaves the files as they
  // are.
  void begin() { status_ = BEGUN; }
  void change(const std::string& name, const std::string& contents) {
    const std::string backup = name + ".bak";
    ASSERT_TRUE(FileBase::copyFile(path(name), path(backup), true));
    // Entered before the new contents are written, so a changed file is at no moment without a
    // backup in the map.
    backups_[path(name)] = path(backup);
    put(name, contents);
  }
  void create(const std::string& name, const std::string& contents) {
    backups_[path(name)] = "";
    put(name, contents);
  }

 protected:
  // The base class demands it, but the tests call change and create directly and need no work
  // here.
  void execute() override {}
};

class FileTransactionBaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vault_test::make_dirs(posix(""));
    task = vault_test::useMemorySynchTask(kDir);
    task.standalone = false;
    task.synchLocationPathPolicy = 0;  // the location as it stands
    MemoryTaskDatabase::tasks()[task.id] = task;
    put("a", "old a");
    put("b", "old b");
    put("c", "old c");
  }
  void TearDown() override { MemoryTaskDatabase::remove(); }

  bool markedSuspect() const {
    for (const TaskDataObject& update : MemoryTaskDatabase::updates()) {
      if (update.status == TaskDataObject::Suspect) return true;
    }
    return false;
  }
  // What `call` logs, without the lines' prefixes.
  template <typename Call>
  static std::string logged(Call call) {
    // Google Test allows one capture of stdout at a time, so calls of logged must not nest.
    testing::internal::CaptureStdout();
    call();
    return vault_test::withoutLogPrefixes(testing::internal::GetCapturedStdout());
  }
  // Leaves the transaction begun, with three backed-up files and one created. The keys are paths
  // in one folder, so a rollback meets them in the order a, b, c, d.
  void changeAll(CopyingTransaction& transaction) {
    transaction.begin();
    transaction.change("a", "new a");
    transaction.change("b", "new b");
    transaction.change("c", "new c");
    transaction.create("d", "new d");
  }

  TaskDataObject task;
};

TEST_F(FileTransactionBaseTest, CommitKeepsTheChangesAndDropsTheBackups) {
  CopyingTransaction transaction(task);
  changeAll(transaction);
  EXPECT_TRUE(transaction.commit());
  EXPECT_EQ(transaction.getStatus(), Pool::FileTransactionBase::COMMITTED);
  for (const char* name : {"a", "b", "c", "d"}) EXPECT_EQ(text(name), std::string("new ") + name);
  for (const char* name : {"a.bak", "b.bak", "c.bak"}) EXPECT_FALSE(exists(name)) << name;
  EXPECT_FALSE(markedSuspect());
}

TEST_F(FileTransactionBaseTest, CommitOutsideABegunTransactionMarksTheTaskSuspect) {
  CopyingTransaction transaction(task);
  const std::string log = logged([&] { EXPECT_FALSE(transaction.commit()); });
  EXPECT_NE(log.find("Failed to Commit transaction for Task " + task.toLogString() + ": Invalid transaction status: 0"),
            std::string::npos)
      << log;
  EXPECT_EQ(transaction.getStatus(), Pool::FileTransactionBase::CREATED);
  EXPECT_TRUE(markedSuspect());
}

TEST_F(FileTransactionBaseTest, RollbackRestoresInKeyOrderAndDeletesCreatedFiles) {
  {
    // The inner scope destroys the transaction before the files are checked, so a destructor that
    // acted again after the rollback would show.
    CopyingTransaction transaction(task);
    changeAll(transaction);
    EXPECT_TRUE(transaction.rollback());
    EXPECT_EQ(transaction.getStatus(), Pool::FileTransactionBase::ROLLED_BACK);
  }
  for (const char* name : {"a", "b", "c"}) EXPECT_EQ(text(name), std::string("old ") + name);
  EXPECT_FALSE(exists("d"));
  EXPECT_FALSE(markedSuspect());

  // Destroyed while begun: rolled back; committed or never begun: untouched.
  {
    CopyingTransaction abandoned(task);
    changeAll(abandoned);
  }
  for (const char* name : {"a", "b", "c"}) EXPECT_EQ(text(name), std::string("old ") + name);
  {
    CopyingTransaction untouched(task);
    // Entered in the map, yet d stays: begin was never called, so the destructor finds status 0.
    untouched.create("d", "kept");
  }
  EXPECT_EQ(text("d"), "kept");
}

// What commit or rollback answered true for survives a power cut: the
// deleted files (created ones at rollback, backups at commit) stay deleted.
TEST_F(FileTransactionBaseTest, AnAnsweredCommitOrRollbackSurvivesAPowerCut) {
  namespace power_loss = platform::power_loss;
  // Ends the simulated power loss on every way out of the test, so that later tests do not run
  // under it.
  struct Reset {
    ~Reset() { power_loss::reset(); }
  } reset;
  for (bool rollback : {true, false}) {
    for (const char* name : {"a", "b", "c"}) put(name, std::string("old ") + name);
    FileBase::deleteFile(path("d").c_str());
    CopyingTransaction transaction(task);
    changeAll(transaction);
    // Started only after the changes are made, so the cut puts to the test what commit or rollback
    // itself did.
    power_loss::start();
    EXPECT_TRUE(rollback ? transaction.rollback() : transaction.commit()) << rollback;
    power_loss::cut();
    const char* kept = rollback ? "old " : "new ";
    for (const char* name : {"a", "b", "c"}) {
      EXPECT_EQ(text(name), kept + std::string(name)) << rollback;
      EXPECT_FALSE(exists(std::string(name) + ".bak")) << name << " " << rollback;
    }
    EXPECT_EQ(exists("d"), !rollback) << rollback;
  }
  EXPECT_FALSE(markedSuspect());
}

// After a commit the backups are gone: a rollback would only delete what
// the transaction created. It changes nothing and answers false.
TEST_F(FileTransactionBaseTest, ARollbackAfterACommitChangesNothing) {
  CopyingTransaction transaction(task);
  transaction.begin();
  // The name sorts before b, so a walk in key order would reach the created file before the entry
  // whose backup is gone.
  transaction.create("a.new", "created");
  transaction.change("b", "new b");
  EXPECT_TRUE(transaction.commit());
  EXPECT_FALSE(exists("b.bak"));
  const std::string log = logged([&] { EXPECT_FALSE(transaction.rollback()); });
  EXPECT_NE(log.find("Cannot roll back transaction for Task " + task.toLogString() + ": it was committed"),
            std::string::npos)
      << log;
  EXPECT_EQ(text("a.new"), "created");
  EXPECT_EQ(text("b"), "new b");
  EXPECT_EQ(transaction.getStatus(), Pool::FileTransactionBase::COMMITTED);
  EXPECT_FALSE(markedSuspect());
}

TEST_F(FileTransactionBaseTest, AFailedRenameStopsTheRollback) {
  CopyingTransaction transaction(task);
  changeAll(transaction);
  // The rename before it, of a's backup, goes through, so the rollback stops halfway with b and c
  // still changed.
  vault_test::injectFileFailures("MoveFileEx=112x1+1");  // b's restore fails
  EXPECT_FALSE(transaction.rollback());
  EXPECT_EQ(text("a"), "old a");
  EXPECT_EQ(text("b"), "new b");
  EXPECT_EQ(text("c"), "new c");  // later entries untouched
  EXPECT_EQ(text("d"), "new d");
  EXPECT_TRUE(exists("b.bak"));
  EXPECT_TRUE(markedSuspect());
  // The failed rollback still ends in this status, so the destructor does not try again.
  EXPECT_EQ(transaction.getStatus(), Pool::FileTransactionBase::ROLLED_BACK);
}

// A process killed during its rollback leaves every file either restored or
// still changed with its backup beside it.
TEST_F(FileTransactionBaseTest, AKilledRollbackLosesNoFile) {
  // passes is the number of renames let through before the kill. With 1, a is restored while b and
  // c keep the new text and their backups.
  for (int passes = 0; passes < 3; ++passes) {
    for (const char* name : {"a", "b", "c"}) {
      put(name, std::string("old ") + name);
      // A killed child leaves backups behind, and one from the pass before could be taken for this
      // pass's own.
      FileBase::deleteFile(path(std::string(name) + ".bak").c_str());
    }
    vault_test::ForkedChild child([&](vault_test::ForkedChild&) {
      CopyingTransaction transaction(task);
      changeAll(transaction);
      vault_test::injectFileFailures(("MoveFileEx=kill+" + std::to_string(passes)).c_str());
      transaction.rollback();
      return 0;
    });
    // The child must have been killed; reaching its return would mean the rollback ran to its end
    // and the pass proved nothing.
    EXPECT_EQ(child.wait(), -1);
    vault_test::injectFileFailures("");
    for (const char* name : {"a", "b", "c"}) {
      const bool restored = text(name) == std::string("old ") + name;
      const bool backedUp =
          text(name) == std::string("new ") + name && text(std::string(name) + ".bak") == std::string("old ") + name;
      EXPECT_TRUE(restored || backedUp) << name << " after " << passes;
      // name[0] - 'a' gives 0, 1 or 2, the file's place in key order. After 2 renames a and b are
      // restored (0 and 1 are below 2) and c is not.
      EXPECT_EQ(restored, name[0] - 'a' < passes) << name << " after " << passes;
    }
  }
}

}  // namespace
