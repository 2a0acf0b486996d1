// The task verifier on a task in memory with its synchronisation files
// under C:\sync, the task's pool system lock held by a helper process when
// a test needs it held elsewhere.

#include "pool_management/verify_manager.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "formats/synch_set.h"
#include "foundation/settings.h"
#include "pool/pool_error.h"
#include "pool_management/pelmark_exception.h"
#include "tests/pool/pool_lock_process.h"
#include "tests/pool/pool_lock_task.h"
#include "tests/support/log_file_fixture.h"
#include "tests/support/memory_task_database.h"
#include "tests/support/old_synch_writer.h"
#include "tests/support/raised_text.h"
#include "tests/support/synch_entries.h"
#include "tests/support/synch_files.h"

namespace {

using Pelmark::PelmarkException;
using Pelmark::VerifyManager;
using vault_test::MemoryTaskDatabase;

constexpr DIVA::DIVAProgramOperationCodes kVerify{10};
const char kDir[] = "C:\\sync";

// The lock tests' task (id 71, standalone in C:\sync) with synchronisation
// files of two safesets and the online pool "p-online" (its share empty);
// a session on a host thread without a run; the thread's log.
class VerifyManagerTest : public vault_test::LogFileTest {
 protected:
  // The order matters: the task database is in place before the files are written and the session
  // is made, and the host flag is set before the session is constructed.
  void SetUp() override {
    LogFileTest::SetUp();
    MemoryTaskDatabase::clear();
    MemoryTaskDatabase::install();
    task = pool_lock_test::task();
    task.name = "Daily";
    MemoryTaskDatabase::tasks()[task.id] = task;
    // Each pool is a GUID with a number, zero standing for an empty share; a later test sets 4096
    // to give the task data.
    MemoryTaskDatabase::pools()[task.id] = {{"p-online", 0}};
    vault_test::make_dirs(vault_test::root() + "/drives/c/sync");
    std::vector<VSynchEntry> entries;
    for (std::uint32_t number : {1u, 2u}) {
      // The loop makes entries (1, 0) and (2, 1). Each is copied into the vector, and the pointer
      // frees the original.
      std::unique_ptr<VSynchEntry> entry(vault_test::newSynchEntry(number, number - 1));
      entries.push_back(*entry);
    }
    vault_test::writeSynchFiles(kDir, entries);
    VaultCommandSession::setDllRun(true);
    session.reset(new VaultCommandSession("qopoolop", kVerify));
    openLog();  // after the session: a host thread's own log
  }
  // Undoes SetUp in reverse, the session first while the task database is still installed. The
  // host flag and the database are static, so they would otherwise carry over into the next test.
  void TearDown() override {
    session.reset();
    VaultCommandSession::setDllRun(false);
    MemoryTaskDatabase::remove();
    LogFileTest::TearDown();
  }

  // Maps a name in C:\sync to the real path below the test root, for system calls that know
  // nothing of drive letters: "synch.dat" becomes root/drives/c/sync/synch.dat.
  static std::string posix(const std::string& name) { return vault_test::root() + "/drives/c/sync/" + name; }
  static bool exists(const std::string& name) { return ::access(posix(name).c_str(), F_OK) == 0; }
  // The helper process holding the task's pool system write lock.
  std::unique_ptr<pool_lock_test::HelperProcess> holdSystemLock() {
    std::unique_ptr<pool_lock_test::HelperProcess> helper(new pool_lock_test::HelperProcess());
    // EXPECT is used because ASSERT needs a function returning void. Callers keep the returned
    // helper for the whole test, so that the lock stays held while they verify.
    EXPECT_EQ(helper->ask("H new auto"), "ok");
    EXPECT_EQ(helper->ask("H lock S:W"), "1");
    return helper;
  }
  // Returns the text of the PelmarkException, or an empty string when verification passes. Other
  // exceptions go through to the test. Both lists keep whatever was added before the throw, which
  // the tests inspect.
  std::string verifyFailure(std::vector<std::string>& files, std::vector<std::string>& pools) {
    try {
      VerifyManager::verifyTask(session, task, files, pools);
    } catch (const PelmarkException& e) {
      return e.what();
    }
    return std::string();
  }

  DataObjects::TaskDataObject task;
  boost::shared_ptr<VaultCommandSession> session;
};

TEST_F(VerifyManagerTest, BothFilesPresentAreListedWithoutTakingTheLock) {
  const std::unique_ptr<pool_lock_test::HelperProcess> holder = holdSystemLock();
  sys_setconfignum("MaintenanceOptimizeLockTimeout", 0xFFFFFFFF);  // a lock asked for would never come
  // The entry already in the list must survive, because verifyTask appends to the caller's lists
  // and does not replace them.
  std::vector<std::string> files(1, "kept"), pools;
  VerifyManager::verifyTask(session, task, files, pools);
  EXPECT_EQ(files, (std::vector<std::string>{"kept", "C:\\sync\\synch.dat", "C:\\sync\\synch.mir"}));
  EXPECT_EQ(pools, std::vector<std::string>{"p-online"});
  EXPECT_EQ(countLogged("One of the Synch Files is missing"), 0u);
}

// Each file is removed in turn while the other is still there to restore it from. The first round
// leaves both in place again, so the second starts from a complete pair.
TEST_F(VerifyManagerTest, MissingFileIsWrittenAgainUnderTheWriteLock) {
  for (const char* missing : {"synch.mir", "synch.dat"}) {
    SCOPED_TRACE(missing);
    ASSERT_EQ(::unlink(posix(missing).c_str()), 0);
    std::vector<std::string> files, pools;
    VerifyManager::verifyTask(session, task, files, pools);
    EXPECT_TRUE(exists(missing));
    // The file just written again is listed along with the one that was there.
    EXPECT_EQ(files.size(), 2u);
  }
  EXPECT_EQ(
      countLogged("W-0002 One of the Synch Files is missing for task 'cust/loc/host/Daily', Will re-create it..."), 2u);
  // Both written again hold the set.
  VSynchSet set;
  // By now synch.dat has been rebuilt with only the rebuilt synch.mir to read from, so finding
  // both entries shows that neither round lost any.
  set.Open(task, false);
  EXPECT_EQ(set.NumEntries(), 2u);
}

// Outside a host "OptimizeLockTimeout" bounds the wait, inside one
// "MaintenanceOptimizeLockTimeout"; the other setting asks for no limit.
TEST_F(VerifyManagerTest, LockHeldElsewhereBeyondTheTimeOutFailsTheVerification) {
  const std::unique_ptr<pool_lock_test::HelperProcess> holder = holdSystemLock();
  ASSERT_EQ(::unlink(posix("synch.mir").c_str()), 0);
  // The first round runs as outside a host, the second as inside one. The setting that should
  // apply is 50 and the other is unlimited, so reading the wrong one would hang the test instead
  // of letting it pass.
  for (bool inHost : {false, true}) {
    SCOPED_TRACE(inHost);
    VaultCommandSession::setDllRun(inHost);
    sys_setconfignum("OptimizeLockTimeout", inHost ? 0xFFFFFFFF : 50);
    sys_setconfignum("MaintenanceOptimizeLockTimeout", inHost ? 50 : 0xFFFFFFFF);
    std::vector<std::string> files, pools;
    EXPECT_EQ(verifyFailure(files, pools), "Failed to obtain lock for re-creating missing synch file.");
    // The failure comes before anything is listed, and the missing file is not created without the
    // lock.
    EXPECT_TRUE(files.empty());
    EXPECT_FALSE(exists("synch.mir"));
  }
  // Puts back the mode the session was created in, before the log is read and the session is torn
  // down.
  VaultCommandSession::setDllRun(true);
  // One line for each round: the failure is logged and also thrown to the caller.
  EXPECT_EQ(countLogged("E-0003 Failed to verify task 71: Failed to obtain lock for re-creating missing synch file."),
            2u);
}

// With synch.mir gone, a set in the current format would be repaired. For the old format nothing
// is repaired or listed and no error is raised, but the pools are still collected.
TEST_F(VerifyManagerTest, OldFormatSetSkipsTheFileCheck) {
  vault_test::OldWriter w;
  w.header(3, 1);
  w.entry(3, 1, "C:\\Vault\\T\\1");
  w.u8(0xAA);
  w.u32(1);
  // Overwrites the synch.dat from SetUp, so the old layout is the only set left once synch.mir is
  // removed.
  vault_test::write_file(posix("synch.dat"), w.bytes);
  ASSERT_EQ(::unlink(posix("synch.mir").c_str()), 0);
  std::vector<std::string> files, pools;
  VerifyManager::verifyTask(session, task, files, pools);
  EXPECT_TRUE(files.empty());
  EXPECT_EQ(pools, std::vector<std::string>{"p-online"});
  EXPECT_FALSE(exists("synch.mir"));
  EXPECT_EQ(countLogged("Task Daily ({7A0C1B2D-3E4F-4051-8627-38495A6B7C8D}, #71)  Synch files verification will be "
                        "skipped due to old files format"),
            1u);
}

// A pool that also has a secondary storage row is left out, and the others keep their order: p-a,
// p-s, p-b with p-s secondary gives p-a, p-b. A task with only secondary pools gets an empty list
// and no error; the error needs a task with no pools at all.
TEST_F(VerifyManagerTest, OnlyOnlinePoolsAreListedAndATaskNeedsOne) {
  struct Case {
    std::vector<std::pair<std::string, std::int64_t>> pools;
    std::vector<std::string> secondary;
    std::vector<std::string> listed;
  } cases[] = {
      {{{"p-a", 0}, {"p-s", 0}, {"p-b", 0}}, {"p-s"}, {"p-a", "p-b"}},
      {{{"p-s", 0}, {"p-t", 0}}, {"p-s", "p-t"}, {}},
  };
  for (const Case& c : cases) {
    MemoryTaskDatabase::pools()[task.id] = c.pools;
    // The rows are static and shared by the rounds, so those of the previous case have to go
    // first.
    MemoryTaskDatabase::secondaryStorages().clear();
    for (const std::string& guid : c.secondary) {
      DataObjects::SecondaryStorageDataObject storage;
      storage.taskId = task.id;
      storage.poolGuid = guid;
      MemoryTaskDatabase::secondaryStorages().push_back(storage);
    }
    std::vector<std::string> files, pools;
    // Called directly and not through verifyFailure, so an exception in either case fails the
    // test.
    VerifyManager::verifyTask(session, task, files, pools);
    EXPECT_EQ(pools, c.listed);
  }

  // Now the task has no pool of any kind, which is the case that raises the error.
  MemoryTaskDatabase::pools()[task.id].clear();
  std::vector<std::string> files, pools;
  EXPECT_EQ(verifyFailure(files, pools),
            "pool not found for task (from database): {7A0C1B2D-3E4F-4051-8627-38495A6B7C8D}");
  EXPECT_EQ(files.size(), 2u);  // the files were checked first
  EXPECT_TRUE(pools.empty());
}

TEST_F(VerifyManagerTest, SetThatCannotBeOpenedFailsTheVerification) {
  // Both files gone from a task with data in its pool: nothing to read, and
  // nothing made anew.
  MemoryTaskDatabase::pools()[task.id] = {{"p-online", 4096}};
  ASSERT_EQ(::unlink(posix("synch.dat").c_str()), 0);
  ASSERT_EQ(::unlink(posix("synch.mir").c_str()), 0);
  std::vector<std::string> files, pools;
  // The exception carries only the general text; the cause, that no synch file was found, appears
  // in a log line of its own.
  EXPECT_EQ(verifyFailure(files, pools), "Failed to open synch file.");
  EXPECT_EQ(countLogged("Could not find synch file for task"), 1u);
  EXPECT_EQ(countLogged("E-0003 Failed to verify task 71: Failed to open synch file."), 1u);
}

// The sizes sit on either side of the limit. At 511 bytes the file is refused for its size; at 512
// it passes that check and is refused as invalid. The third file is never created and gives the
// same opening text as the second.
TEST_F(VerifyManagerTest, TaskFilesTooShortOrDamagedStopTheTasksWriters) {
  vault_test::write_file(posix("short.idx"), std::string(511, '\0'));
  vault_test::write_file(posix("zero.idx"), std::string(512, '\0'));
  struct Case {
    const char* file;
    std::string text;  // how the raised text starts
  } cases[] = {
      {"short.idx", "C:\\sync\\short.idx: File size is smaller than header size"},
      {"zero.idx", "File Invalid:  C:\\sync\\zero.idx, error: "},
      {"missing.idx", "File Invalid:  C:\\sync\\missing.idx, error: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    try {
      VerifyManager::verifyTaskFile(session, task, std::string(kDir) + "\\" + c.file);
      // ADD_FAILURE does not leave the test, so the remaining cases still run.
      ADD_FAILURE() << "no error raised";
    } catch (const Pool::DisableTaskWritersError& e) {
      // All three failures share one error number and carry the task's GUID, which tells a handler
      // whose writers to stop.
      EXPECT_EQ(e.getErrorNumber(), 0x330002u);
      EXPECT_EQ(e.getJobGuid(), task.guid);
      // Searching backwards from position 0 can only match at the start, so this compares the
      // beginning of the text and leaves the rest open.
      EXPECT_EQ(std::string(e.what()).rfind(c.text, 0), 0u) << e.what();
    }
    // The line is logged for a file that fails too, once for each call.
    EXPECT_EQ(countLogged(std::string("I-0001 Verifying task \"Daily\" file \"C:\\sync\\") + c.file + "\""), 1u);
  }
  // A committed index file passes.
  VerifyManager::verifyTaskFile(session, task, "C:\\sync\\synch.dat");
}

}  // namespace
