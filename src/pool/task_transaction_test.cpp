#include "pool/task_transaction.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "database/replication_package.h"
#include "formats/folder_claim.h"
#include "formats/left_working_copies.h"
#include "formats/synch_set.h"
#include "platform/file_io.h"
#include "platform/folder_mark.h"
#include "platform/power_loss.h"
#include "storage_io/file_base.h"
#include "tests/logging/test_files.h"
#include "tests/support/bindfs_view.h"
#include "tests/support/file_contents.h"
#include "tests/support/file_system_modes.h"
#include "tests/support/forked_child.h"
#include "tests/support/injected_file_failures.h"
#include "tests/support/log_lines.h"
#include "tests/support/loop_ext4.h"
#include "tests/support/memory_task_database.h"
#include "tests/support/old_synch_writer.h"
#include "tests/support/raised_text.h"
#include "tests/support/run_program.h"
#include "tests/support/skipped_sleeps.h"
#include "tests/support/small_drive.h"
#include "tests/support/synch_entries.h"
#include "tests/support/synch_files.h"
#include "tests/support/task_folder_files.h"
#include "tests/support/vault_test_environment.h"

namespace {

using namespace vault_test::task_folder;

using DataObjects::TaskDataObject;
using Pool::TaskTransaction;
using vault_test::MemoryTaskDatabase;

std::uint64_t crcOf(const std::string& name) { return FileBase::getFullFileCRC(path(name)); }
std::uint32_t crcOfText(const std::string& bytes) {
  put("crc.scratch", bytes);
  const std::uint32_t crc = FileBase::getFullFileCRC(path("crc.scratch"));
  FileBase::deleteFile(path("crc.scratch").c_str());
  return crc;
}
bool dropAll(const TaskDataObject&) { return true; }
bool markedSuspectInTheDatabase() {
  for (const TaskDataObject& update : MemoryTaskDatabase::updates()) {
    if (update.status == TaskDataObject::Suspect) return true;
  }
  return false;
}

// Written as an engine writes a working copy: through the file seam under
// a name of its own, renamed into place, never flushed.
void writeUnflushed(const std::string& posixPath, const std::string& bytes) {
  const std::string written = posixPath + ".tmp";
  const int fd = platform::io::open(written.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << written;
  EXPECT_TRUE(platform::io::write_all(fd, bytes.data(), bytes.size())) << written;
  ::close(fd);
  EXPECT_EQ(0, platform::io::rename(written.c_str(), posixPath.c_str())) << posixPath;
}

// Appended in place through the file seam, never flushed, as an engine
// adds blocks to a pool file.
void appendUnflushed(const std::string& posixPath, const std::string& bytes) {
  const int fd = platform::io::open(posixPath.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0) << posixPath;
  EXPECT_TRUE(platform::io::write_all(fd, bytes.data(), bytes.size())) << posixPath;
  ::close(fd);
}

// The safeset numbers of a set file, read whole and verified.
std::vector<std::uint32_t> numbersIn(const std::string& name) { return vault_test::synchNumbersIn(path(name)); }

// Safesets 1 to `last`.
std::vector<std::uint32_t> upTo(std::uint32_t last) {
  std::vector<std::uint32_t> numbers;
  for (std::uint32_t n = 1; n <= last; ++n) numbers.push_back(n);
  return numbers;
}

// Bytes of a file changed in place where `at` says (its middle), as a
// damaged block leaves them.
void damage(const std::string& name) {
  std::string bytes = text(name);
  ASSERT_GT(bytes.size(), 16u) << name;
  for (std::size_t at = bytes.size() / 2; at < bytes.size() / 2 + 8; ++at) bytes[at] = static_cast<char>(~bytes[at]);
  put(name, bytes);
}

// Waits past the tick of the clock that files are stamped with: what was
// written before is older than a transaction begun after.
void nextChangeTick() { ::usleep(50 * 1000); }

// Change times read 3 s older than they are (until the layer's reset):
// what the test wrote before a transaction began reads as written before
// the 2 s a commit allows for coarse stamps. Nothing written during the
// transaction is looked for by its stamp while this holds.
void stampsOfLongAgo() { platform::power_loss::stamp_change_times(0, -3000000000LL); }

template <typename Call>
std::string logged(Call call) {
  testing::internal::CaptureStdout();
  call();
  return vault_test::withoutLogPrefixes(testing::internal::GetCapturedStdout());
}

// What a commit cut after its log raises.
const char kCutAfterTheLog[] =
    "power went out; its log stays in 'C:\\Sync\\T': the transaction is completed at the set's next opening";

// A transaction that notes each action it carries out, and may fail after
// a number of them (a crash between two steps).
class ObservedTransaction : public TaskTransaction {
 public:
  using TaskTransaction::calcFileCRC;
  using TaskTransaction::isSetFile;
  using TaskTransaction::TaskTransaction;
  std::vector<std::string> actions;
  int failAfter = -1;
  std::string savedLog;

 protected:
  void takeAction(const TransactionRecord& record, TransactionRecord::Type type) override {
    if (record.type() != type) return;
    if (failAfter == 0) throw std::runtime_error("power went out");
    --failAfter;
    TaskTransaction::takeAction(record, type);
    actions.push_back(record.toString());
  }
  void saveLog() override {
    TaskTransaction::saveLog();
    if (FileBase::exists(path(TransactionLog::DEFAULT_TRANSACTION_LOG_NAME))) {
      savedLog = text(TransactionLog::DEFAULT_TRANSACTION_LOG_NAME);
    }
  }
};

class TaskTransactionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vault_test::make_dirs(posix(""));
    task = vault_test::useMemorySynchTask(kDir);
  }
  void TearDown() override {
    platform::power_loss::reset();
    TaskTransaction::drawIdsFrom(nullptr);
    MemoryTaskDatabase::remove();
  }

  vault_test::NoPlaybackJobs noPlaybackJobs;

  // C:\Sync\U, a folder beside the log's, made; its POSIX path.
  static std::string otherFolder() {
    const std::string folder = vault_test::root() + "/drives/c/Sync/U";
    vault_test::make_dirs(folder);
    return folder;
  }

  // A task whose aborted transaction marks it suspect.
  TaskDataObject movableTask() {
    TaskDataObject movable = task;
    movable.standalone = false;
    movable.synchLocationPathPolicy = 0;  // the location as it stands
    MemoryTaskDatabase::tasks()[movable.id] = movable;
    return movable;
  }
  static bool markedSuspect() { return markedSuspectInTheDatabase(); }
  static bool logExists() { return exists(TransactionLog::DEFAULT_TRANSACTION_LOG_NAME); }

  TaskDataObject task;
};

TEST_F(TaskTransactionTest, TemporaryNamesAreTheWholeNameFollowedByTheId) {
  TaskTransaction transaction(task, kDir);
  const std::string id = transaction.getId();
  ASSERT_EQ(id.size(), 8u);
  for (char c : id) EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(c)) && !std::islower(c)) << id;

  std::set<std::string> temporaries;
  for (std::size_t length : {9u, 31u, 35u, 39u, 50u}) {
    const std::string stem = length == 9 ? "synch" : std::string(length - 4, 'n');
    for (const char* extension : {".dat", ".mir"}) {
      const std::string name = stem + extension;
      const std::string temporary = transaction.getTempFile(kDir, name, false);
      EXPECT_EQ(temporary, name + id) << length;
      EXPECT_NE(temporary, name);
      temporaries.insert(temporary);
    }
  }
  EXPECT_EQ(temporaries.size(), 10u);  // no two files of one transaction share a temporary
  EXPECT_EQ(transaction.getTempFile("", "x", false), "x" + id);
}

TEST_F(TaskTransactionTest, GetTempFileCopiesTheOriginalOnlyWhenAsked) {
  TaskTransaction transaction(task, kDir);
  const std::string id = transaction.getId();
  put("a", "original a");
  put("b", "original b");

  EXPECT_EQ(transaction.getTempFile(std::string(kDir) + "\\", "a", true), "a" + id);
  EXPECT_EQ(text("a" + id), "original a");
  transaction.getTempFile(kDir, "b", true);
  put("b" + id, "already working");  // its writer's work
  transaction.getTempFile(kDir, "B", true);
  EXPECT_EQ(text("b" + id), "already working");  // a copy it made is kept, however spelt
  transaction.getTempFile(kDir, "missing", true);
  EXPECT_FALSE(exists("missing" + id));
  put("c", "c");
  transaction.getTempFile(kDir, "c", false);
  EXPECT_FALSE(exists("c" + id));

  // Which side of the copy failed tells a full disk from a damaged file,
  // whatever the error; neither leaves a copy.
  put("d", "d");
  vault_test::injectFileFailures("WriteFile=23@*\\d*");
  EXPECT_EQ(vault_test::raisedText([&] { transaction.getTempFile(kDir, "d", true); }),
            "Failed to backup file d to start the Task transaction. err = 23");
  EXPECT_FALSE(exists("d" + id));
  vault_test::injectFileFailures("ReadFile=112@*\\d");
  bool unreadable = false;
  try {
    transaction.getTempFile(kDir, "d", true);
  } catch (const UnreadableOriginal& error) {
    unreadable = true;
    EXPECT_EQ(std::string(error.what()),
              "Failed to read file " + path("d") + " to start the Task transaction. err = 112");
  }
  EXPECT_TRUE(unreadable);
  EXPECT_FALSE(exists("d" + id));
  vault_test::injectFileFailures("");
  EXPECT_EQ(transaction.getTempFile(kDir, "d", true), "d" + id);
  EXPECT_EQ(text("d" + id), "d");

  // A folder not made yet: the name, and nothing made.
  for (bool copy : {false, true}) {
    EXPECT_EQ(transaction.getTempFile("C:\\Sync\\NotYet\\Made", "synch.dat", copy), "synch.dat" + id);
  }
  EXPECT_FALSE(FileBase::exists("C:\\Sync\\NotYet"));
}

TEST_F(TaskTransactionTest, CommitWritesTheLogThenRenamesThenDeletesInRecordedOrder) {
  {
    ObservedTransaction empty(task, kDir);
    empty.commit();
    EXPECT_EQ(empty.getStatus(), TaskTransaction::COMMITTED);
    EXPECT_TRUE(empty.savedLog.empty());
    EXPECT_FALSE(logExists());
  }
  ObservedTransaction transaction(task, kDir);
  put("A", "old A");
  put("B", "old B");
  put("X", "x");
  put("Y", "y");
  put("a.new", "new A");
  put("b.new", "new B");
  EXPECT_EQ(transaction.calcFileCRC(path("nothing")), 0u);
  transaction.recordDelete(path("X"));
  transaction.recordRename(path("a.new"), path("A"));
  transaction.recordDelete(path("Y"));
  transaction.recordRename(path("b.new"), path("B"));
  transaction.recordRename(path("never.written"), path("C"));  // CRC 0, and its rename fails
  EXPECT_EQ(transaction.getStatus(), TaskTransaction::NOT_STARTED);
  EXPECT_FALSE(logExists());

  EXPECT_EQ(vault_test::raisedText([&] { transaction.commit(); }),
            "Failed to rename file [C:\\Sync\\T\\never.written] to [C:\\Sync\\T\\C] in transaction.. err = 2; its log "
            "stays in 'C:\\Sync\\T': the transaction is completed at the set's next opening");
  EXPECT_NE(transaction.savedLog.find("RENAME,0," + path("never.written") + ",0," + path("C")), std::string::npos);
  EXPECT_NE(transaction.savedLog.find("RENAME," + std::to_string(crcOf("A")) + "," + path("a.new") + ",0," + path("A")),
            std::string::npos);
  EXPECT_EQ(
      transaction.actions,
      (std::vector<std::string>{"RENAME," + std::to_string(crcOf("A")) + "," + path("a.new") + ",0," + path("A"),
                                "RENAME," + std::to_string(crcOf("B")) + "," + path("b.new") + ",0," + path("B")}));
  EXPECT_TRUE(logExists());  // kept for playback
  EXPECT_EQ(text("A"), "new A");

  // Without the failing record everything goes through, deletes last.
  FileBase::deleteFile(path(TransactionLog::DEFAULT_TRANSACTION_LOG_NAME).c_str());
  ObservedTransaction second(task, kDir);
  put("c.new", "new C");
  second.recordDelete(path("X"));
  second.recordRename(path("c.new"), path("C"));
  second.recordDelete(path("Y"));
  second.commit();
  EXPECT_EQ(second.actions,
            (std::vector<std::string>{"RENAME," + std::to_string(crcOf("C")) + "," + path("c.new") + ",0," + path("C"),
                                      "DELETE," + std::to_string(crcOfText("x")) + "," + path("X"),
                                      "DELETE," + std::to_string(crcOfText("y")) + "," + path("Y")}));
  EXPECT_EQ(second.getStatus(), TaskTransaction::COMMITTED);
  EXPECT_FALSE(exists("X"));
  EXPECT_FALSE(exists("Y"));
  EXPECT_FALSE(exists("c.new"));
  EXPECT_EQ(text("C"), "new C");
  EXPECT_FALSE(logExists());
}

TEST_F(TaskTransactionTest, AnAbortedTransactionMarksItsTaskSuspectUnlessInPlace) {
  for (bool inPlace : {true, false}) {
    MemoryTaskDatabase::updates().clear();
    put(TransactionLog::DEFAULT_TRANSACTION_LOG_NAME, "left by another transaction");
    {
      TaskTransaction transaction(inPlace ? task : movableTask(), kDir);
      put("n", "n");
      transaction.recordRename(path("n"), path("o"));
      EXPECT_EQ(vault_test::raisedText([&] { transaction.commit(); }),
                "Cannot save transaction: another transaction is already in progress");
      EXPECT_EQ(transaction.getStatus(), TaskTransaction::IN_PROGRESS);
      EXPECT_FALSE(markedSuspect());
    }
    EXPECT_EQ(markedSuspect(), !inPlace) << inPlace;
    EXPECT_EQ(text(TransactionLog::DEFAULT_TRANSACTION_LOG_NAME), "left by another transaction");
  }
  // Never begun: nothing marked, nothing written.
  MemoryTaskDatabase::updates().clear();
  FileBase::deleteFile(path(TransactionLog::DEFAULT_TRANSACTION_LOG_NAME).c_str());
  { TaskTransaction(movableTask(), kDir).recordDelete(path("n")); }
  EXPECT_FALSE(markedSuspect());
  EXPECT_TRUE(exists("n"));
}

// One row per case of the playback checks: which files exist with what
// contents, what the record says, and the outcome.
TEST_F(TaskTransactionTest, PlaybackVerifiesEachRecordAgainstTheFiles) {
  const std::uint32_t crcNew = crcOfText("new");
  const std::uint32_t crcOld = crcOfText("old");
  const std::uint32_t crcOther = crcOfText("other");
  const std::string T = path("t");
  const std::string O = path("o");
  const auto hex = [](std::uint64_t value) {
    char buffer[20];
    std::snprintf(buffer, sizeof buffer, "%llX", static_cast<unsigned long long>(value));
    return std::string(buffer);
  };
  const struct Row {
    const char* temporary;  // null: missing
    const char* original;
    TransactionRecord record;
    bool collected;
    std::string error;
  } rows[] = {
      {nullptr, "new", {TransactionRecord::RENAME, crcNew, T, 0, O}, false, ""},
      {nullptr,
       "other",
       {TransactionRecord::RENAME, crcNew, T, 0, O},
       false,
       "Existing file CRC " + hex(crcOther) + " for [" + O + "] doesn't match previous temp CRC " + hex(crcNew) +
           " in renaming verification"},
      {nullptr,
       nullptr,
       {TransactionRecord::RENAME, crcNew, T, 0, O},
       false,
       "Both temporary file [" + T + "] and original file [" + O + "] are missing in renaming verification"},
      {"new", "old", {TransactionRecord::RENAME, crcNew, T, 0, O}, true, ""},
      // Both files as the record states them: the rename is still to do.
      {"new", "old", {TransactionRecord::RENAME, crcNew, T, crcOld, O}, true, ""},
      {"new",
       "other",
       {TransactionRecord::RENAME, crcNew, T, crcOld, O},
       false,
       "CRC mismatch: [" + hex(crcNew) + "|" + hex(crcNew) + "],[" + hex(crcOther) + "|" + hex(crcOld) +
           "] in renaming verification"},
      {"other",
       "old",
       {TransactionRecord::RENAME, crcNew, T, 0, O},
       false,
       "CRC mismatch: [" + hex(crcOther) + "|" + hex(crcNew) + "],[0|0] in renaming verification"},
      {"new", nullptr, {TransactionRecord::RENAME, crcNew, T, crcOld, O}, true, ""},
      {"other",
       nullptr,
       {TransactionRecord::RENAME, crcNew, T, 0, O},
       false,
       "Existing file CRC " + hex(crcOther) + " for [" + T + "] doesn't match previous temp CRC " + hex(crcNew) +
           " in renaming verification"},
      {nullptr, nullptr, {TransactionRecord::DELETE, crcOld, O}, false, ""},
      {nullptr, "old", {TransactionRecord::DELETE, crcOld, O}, false, ""},
      {nullptr,
       "other",
       {TransactionRecord::DELETE, crcOld, O},
       false,
       "Detected CRC mismatch [Recorded:" + hex(crcOld) + ",Actual:" + hex(crcOther) + "] on original file [" + O +
           "] in deletion verification"},
  };
  TaskTransaction transaction(task, kDir);
  int index = 0;
  for (const Row& row : rows) {
    FileBase::deleteFile(T.c_str());
    FileBase::deleteFile(O.c_str());
    if (row.temporary) put("t", row.temporary);
    if (row.original) put("o", row.original);
    std::vector<TransactionRecord> renames;
    std::string error;
    const std::string log =
        logged([&] { error = vault_test::raisedText([&] { transaction.verifyRecords(row.record, renames); }); });
    EXPECT_EQ(error, row.error) << "row " << index;
    EXPECT_EQ(renames.size(), row.collected ? 1u : 0u) << "row " << index;
    if (row.record.type() == TransactionRecord::RENAME && !row.original && row.temporary && row.record.orgFileCRC()) {
      EXPECT_NE(log.find("Original file [" + O + "] is missing, continue on renaming verification ..."),
                std::string::npos);
    }
    if (row.record.type() == TransactionRecord::DELETE && !row.original) {
      EXPECT_NE(log.find("Original file [" + O + "] had been deleted in deletion verification"), std::string::npos);
    }
    ++index;
  }
  TransactionRecord unknown;
  unknown.tmpFileName("tmp");
  unknown.orgFileName("org");
  std::vector<TransactionRecord> renames;
  EXPECT_NE(logged([&] {
              transaction.verifyRecords(unknown, renames);
            }).find("Unknown type 0 detected on playing back transaction for task Daily"),
            std::string::npos);
  EXPECT_TRUE(renames.empty());
}

TEST_F(TaskTransactionTest, PlaybackFinishesACommitCutBetweenTwoRenames) {
  put("A", "old A");
  put("B", "old B");
  put("D", "gone");
  put("a.new", "new A");
  put("b.new", "new B");
  {
    ObservedTransaction crashed(task, kDir);
    crashed.recordRename(path("a.new"), path("A"));
    crashed.recordRename(path("b.new"), path("B"));
    crashed.recordDelete(path("D"));
    crashed.failAfter = 1;
    EXPECT_EQ(vault_test::raisedText([&] { crashed.commit(); }), kCutAfterTheLog);
  }
  ASSERT_TRUE(logExists());
  EXPECT_EQ(text("A"), "new A");
  EXPECT_EQ(text("B"), "old B");

  // A set refuses to open while the log is there.
  VSynchSet refused(VSynchSet::ExcludePartialEntries, false);
  EXPECT_EQ(vault_test::raisedText([&] { refused.Open(kDir); }), "Task has unfinished transaction");

  TaskTransaction playback(task, kDir);
  const std::string log = logged([&] { playback.playback(); });
  EXPECT_EQ(playback.getStatus(), TaskTransaction::COMMITTED);
  EXPECT_EQ(text("A"), "new A");
  EXPECT_EQ(text("B"), "new B");
  EXPECT_FALSE(exists("D"));
  EXPECT_FALSE(logExists());
  for (const std::string& line :
       std::vector<std::string>{"Playing back transaction log for Task Daily", "Verifying CRC of transaction files",
                                "    Verifying file to be renamed. [" + path("a.new") + "] to [" + path("A") + "]",
                                "Renaming transaction files to commit the transaction",
                                "    Renaming file [" + path("b.new") + "] to [" + path("B") + "]",
                                "Deleting transaction files after commit", "    Deleting file [" + path("D") + "]"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
  EXPECT_EQ(log.find("Renaming file [" + path("a.new")), std::string::npos);  // done before the cut

  EXPECT_EQ(vault_test::raisedText([&] { TaskTransaction(task, kDir).playback(); }),
            "Cannot load transaction: transaction log is missing");
}

TEST_F(TaskTransactionTest, ARenameRecordCarryingTheOriginalsCrcIsPlayedBack) {
  put("t", "new");
  put("o", "old");
  {
    TransactionLog log(kDir, TransactionLog::DEFAULT_TRANSACTION_LOG_NAME);
    log.addRecord(TransactionRecord(TransactionRecord::RENAME, crcOf("t"), path("t"), crcOf("o"), path("o")));
    ASSERT_TRUE(log.save());
  }
  TaskTransaction playback(task, kDir);
  EXPECT_EQ(vault_test::raisedText([&] { playback.playback(); }), "");
  EXPECT_EQ(playback.getStatus(), TaskTransaction::COMMITTED);
  EXPECT_EQ(text("o"), "new");
  EXPECT_FALSE(exists("t"));
  EXPECT_FALSE(logExists());
}

TEST_F(TaskTransactionTest, AFailedVerificationChangesNoFile) {
  put("A", "old A");
  put("a.new", "new A");
  put("B", "old B");
  put("b.new", "new B");
  {
    ObservedTransaction crashed(task, kDir);
    crashed.recordRename(path("a.new"), path("A"));
    crashed.recordRename(path("b.new"), path("B"));
    crashed.failAfter = 0;
    EXPECT_THROW(crashed.commit(), std::runtime_error);
  }
  put("b.new", "changed since");
  TaskTransaction playback(task, kDir);
  EXPECT_NE(vault_test::raisedText([&] { playback.playback(); }).find("CRC mismatch"), std::string::npos);
  EXPECT_EQ(text("A"), "old A");
  EXPECT_EQ(text("a.new"), "new A");
  EXPECT_TRUE(logExists());
}

// A set saved through a transaction whose commit was cut at its first
// rename, its log written; then another set took the folder (a task made
// or mounted there since). The playback renames nothing over it: the set's
// renames carry the CRCs of the files they replace.
TEST_F(TaskTransactionTest, APlaybackRenamesNothingOverASetOtherThanTheOneItsSaveReplaces) {
  VSynchSet::createNew(task, kDir, false, DataObjects::ReplicationDirection(0));
  {
    ObservedTransaction crashed(task, kDir);
    VSynchSet set(VSynchSet::IncludePartialEntries, false);
    set.setTaskTransaction(&crashed);
    set.Open(kDir, task, true);
    set.AddEntry(vault_test::newSynchEntry(9001));
    set.Close(true, &dropAll);
    crashed.failAfter = 0;
    EXPECT_EQ(vault_test::raisedText([&] { crashed.commit(); }), kCutAfterTheLog);
  }
  ASSERT_TRUE(logExists());
  vault_test::writeSynchFiles(kDir, {}, 1);
  const std::string main = text("synch.dat");
  const std::string mirror = text("synch.mir");
  TaskTransaction playback(task, kDir);
  const std::string refused = vault_test::raisedText([&] { playback.playback(); });
  EXPECT_NE(refused.find("CRC mismatch"), std::string::npos);
  // The whole copies are as the log records them: the files that differ
  // are the set's, and the error names those.
  for (const char* name : {"synch.dat", "synch.mir"}) {
    EXPECT_NE(refused.find(path(name) + " is not as the log records it"), std::string::npos) << refused;
  }
  EXPECT_EQ(text("synch.dat"), main);
  EXPECT_EQ(text("synch.mir"), mirror);
  EXPECT_TRUE(logExists());
}

TEST_F(TaskTransactionTest, CleanupDropsTheTemporariesAndKeepsTheOriginals) {
  put("A", "old A");
  put("a.new", "new A");
  put("D", "d");
  {
    ObservedTransaction crashed(task, kDir);
    crashed.recordRename(path("a.new"), path("A"));
    crashed.recordDelete(path("D"));
    crashed.failAfter = 0;
    EXPECT_THROW(crashed.commit(), std::runtime_error);
  }
  TaskTransaction transaction(task, kDir);
  const std::string log = logged([&] { transaction.cleanup(); });
  EXPECT_NE(log.find("    Cleaning up file [" + path("a.new") + "]"), std::string::npos);
  EXPECT_FALSE(exists("a.new"));
  EXPECT_EQ(text("A"), "old A");
  EXPECT_EQ(text("D"), "d");
  EXPECT_FALSE(logExists());
}

// A commit refused by a full drive before its first rename leaves the task
// as it was: no partial log to block it, no temporaries taking the space.
TEST_F(TaskTransactionTest, ACommitRefusedByAFullDriveLeavesTheTaskAsItWas) {
  vault_test::SmallDrive drive(posix(""), 1024);
  if (!drive.reason().empty()) GTEST_SKIP() << drive.reason();
  vault_test::SkippedSleeps noWaits;  // a full disk is retried before it is given up
  VSynchSet::createNew(task, kDir, false, DataObjects::ReplicationDirection(0));
  const TaskDataObject movable = movableTask();
  std::vector<std::string> names;
  std::vector<std::string> temporaries;
  {
    TaskTransaction transaction(movable, kDir);
    for (int i = 0; i < 80; ++i) {
      names.push_back("file" + std::to_string(i));
      put(names.back(), "old " + names.back());
      temporaries.push_back(transaction.getTempFile(kDir, names.back(), true));
      put(temporaries.back(), "new " + names.back());
      transaction.recordRename(path(temporaries.back()), path(names.back()));
    }
    for (const char* name : {"x", "y", "z"}) {
      put(name, name);
      transaction.recordDelete(path(name));
    }
    ASSERT_TRUE(drive.fill(2048));
    ASSERT_LT(drive.freeBytes(), 4096u);
    EXPECT_NE(vault_test::raisedText([&] { transaction.commit(); }).find("There is not enough space on the disk"),
              std::string::npos);
    EXPECT_EQ(transaction.getStatus(), TaskTransaction::NOT_STARTED);
    EXPECT_FALSE(logExists());
  }
  EXPECT_FALSE(markedSuspect());
  for (const std::string& temporary : temporaries) EXPECT_FALSE(exists(temporary)) << temporary;
  for (const std::string& name : names) EXPECT_EQ(text(name), "old " + name);
  for (const char* name : {"x", "y", "z"}) EXPECT_TRUE(exists(name)) << name;
  VSynchSet set(VSynchSet::ExcludePartialEntries, false);
  EXPECT_EQ(vault_test::raisedText([&] { set.Open(kDir); }), "");

  // The space the temporaries gave back is enough for the next commit.
  TaskTransaction next(movable, kDir);
  put("file0.next", "newer");
  next.recordRename(path("file0.next"), path("file0"));
  next.recordDelete(path("x"));
  next.commit();
  EXPECT_EQ(next.getStatus(), TaskTransaction::COMMITTED);
  EXPECT_EQ(text("file0"), "newer");
  EXPECT_FALSE(exists("x"));
  EXPECT_FALSE(logExists());
}

// Once the log's folder reaches the disk after the transaction, a power cut
// finds every change made, a delete in another folder included.
TEST_F(TaskTransactionTest, DeletesAreOnDiskBeforeTheLogGoes) {
  namespace power_loss = platform::power_loss;
  const std::string gone = "C:\\Sync\\U\\gone";
  for (bool byPlayback : {false, true}) {
    put("A", "old A");
    put("a.new", "new A");
    vault_test::write_file(otherFolder() + "/gone", "gone");
    const auto record = [&](TaskTransaction& transaction) {
      transaction.recordRename(path("a.new"), path("A"));
      transaction.recordDelete(gone);
    };
    if (byPlayback) {
      ObservedTransaction crashed(task, kDir);
      record(crashed);
      crashed.failAfter = 0;
      EXPECT_THROW(crashed.commit(), std::runtime_error);
      ASSERT_TRUE(logExists());
    }
    power_loss::start();
    if (byPlayback) {
      TaskTransaction(task, kDir).playback();
    } else {
      TaskTransaction transaction(task, kDir);
      record(transaction);
      transaction.commit();
    }
    ASSERT_TRUE(platform::io::sync_folder(posix("")));
    power_loss::cut();
    EXPECT_FALSE(logExists()) << byPlayback;
    EXPECT_EQ(text("A"), "new A") << byPlayback;
    EXPECT_FALSE(exists("a.new")) << byPlayback;
    EXPECT_FALSE(FileBase::exists(gone)) << byPlayback;
  }
}

// Working copies written as an engine writes them, through the file seam
// and never flushed (one beside the log, one in another folder), are on
// disk before the commit's log: a power cut once the log is written finds
// each copy as the log records it, and the playback finishes the commit.
TEST_F(TaskTransactionTest, WorkingCopiesAreOnDiskBeforeTheLog) {
  namespace power_loss = platform::power_loss;
  put("A", "old A");
  vault_test::write_file(otherFolder() + "/B", "old B");
  power_loss::start();
  {
    ObservedTransaction crashed(task, kDir);
    writeUnflushed(posix("a.work"), "new A");
    writeUnflushed(otherFolder() + "/b.work", "new B");
    crashed.recordRename(path("a.work"), path("A"));
    crashed.recordRename("C:\\Sync\\U\\b.work", "C:\\Sync\\U\\B");
    crashed.failAfter = 0;  // the power goes out once the log is written
    EXPECT_THROW(crashed.commit(), std::runtime_error);
  }
  power_loss::cut();
  ASSERT_TRUE(logExists());
  EXPECT_EQ("", vault_test::raisedText([&] { TaskTransaction(task, kDir).playback(); }));
  EXPECT_EQ(text("A"), "new A");
  EXPECT_EQ(vault_test::file_contents(otherFolder() + "/B"), "new B");
  EXPECT_FALSE(logExists());
}

// A commit flushes what its log names and what its writer changed beside
// the copies since the transaction began (an engine's pool file appended
// to in place, a new one written beside its index), and nothing else:
// another task's file in another folder is not waited for (a power cut
// once the log is written takes its contents), a file beside the copies
// that did not change is not flushed, and a copy its writer made durable
// is not flushed again.
TEST_F(TaskTransactionTest, ACommitFlushesWhatItsLogNamesAndNothingElse) {
  namespace power_loss = platform::power_loss;
  put("A", "old A");
  put("pool.PF", "block 1;");
  const std::string another = vault_test::root() + "/drives/c/Sync/V";
  vault_test::make_dirs(another);
  nextChangeTick();
  power_loss::start();
  {
    ObservedTransaction crashed(task, kDir);
    writeUnflushed(another + "/other.task", "not the commit's");
    appendUnflushed(posix("pool.PF"), "block 2;");
    writeUnflushed(posix("new.PF"), "block 3;");
    writeUnflushed(posix("a.work"), "new A");
    crashed.recordRename(path("a.work"), path("A"));
    crashed.failAfter = 0;  // the power goes out once the log is written
    EXPECT_THROW(crashed.commit(), std::runtime_error);
  }
  power_loss::cut();
  EXPECT_EQ("", vault_test::raisedText([&] { TaskTransaction(task, kDir).playback(); }));
  EXPECT_EQ(text("A"), "new A");
  EXPECT_EQ(text("pool.PF"), "block 1;block 2;");
  EXPECT_EQ(text("new.PF"), "block 3;");
  EXPECT_EQ(vault_test::file_contents(another + "/other.task"), "");

  // The same commit of a copy its writer flushed, said durable or not,
  // beside files unchanged since before it began, or without them; and
  // beside files written just before it began, as a bulk write leaves
  // them, told apart by the file system's own stamps (`longAgo` false: as
  // the kernel stamps them).
  const auto stepsOfCommit = [&](bool durable, bool longAgo) {
    put("b.work", "new B");
    EXPECT_TRUE(platform::io::sync_path(posix("b.work")));
    nextChangeTick();
    TaskTransaction transaction(task, kDir);
    if (durable) {
      transaction.recordDurableRename(crcOf("b.work"), path("b.work"), 0, path("B"));
    } else {
      transaction.recordRename(path("b.work"), path("B"));
    }
    power_loss::start();
    if (longAgo) stampsOfLongAgo();
    transaction.commit();
    const int steps = power_loss::steps_taken();
    power_loss::reset();
    EXPECT_EQ(text("B"), "new B");
    return steps;
  };
  const int besideFew = stepsOfCommit(true, true);
  EXPECT_EQ(stepsOfCommit(false, true) - besideFew, 2);  // the copy's flush and its folder's
  for (int i = 0; i < 20; ++i) put("unchanged" + std::to_string(i), "as it was");
  EXPECT_EQ(stepsOfCommit(true, true), besideFew);
  for (int i = 0; i < 20; ++i) put("bulk" + std::to_string(i), "written just before");
  EXPECT_EQ(stepsOfCommit(true, false), besideFew);
}

// The set and the pool in C:\Sync\U (POSIX `pool`) before an engine's
// backup: the set empty, pool.PF holding safeset 1's block, its index
// naming it, all of them older than a transaction begun next.
void beforeEngineBackup(const TaskDataObject& task, const std::string& pool) {
  for (const std::string& folder : {posix(""), pool}) {
    for (const std::string& name : vault_test::files_in(folder)) ::unlink((folder + "/" + name).c_str());
  }
  VSynchSet::createNew(task, kDir, false, DataObjects::ReplicationDirection(0));
  vault_test::write_file(pool + "/pool.PF", "block 1;");
  vault_test::write_file(pool + "/pool.idx", "pool.PF");
  nextChangeTick();
}

// An engine's backup of safesets 2 and 3 to the pool in C:\Sync\U (POSIX
// `pool`), through a task transaction it commits: safeset 2's block
// appended in place to pool.PF, safeset 3's in new.PF beside the index
// (which keeps the times of the file it was copied from, long past), the
// index's working copy, none of them flushed, and the set saved through
// the same transaction naming both. With `clockSetBack`, the power-loss
// layer's clock is set back 3 s once the transaction began (what the
// engine writes then bears stamps from before the start), and has passed
// the start again by the commit. `beforeCommit` runs just before it.
void engineBackupCommitted(const TaskDataObject& task, const std::string& pool, bool clockSetBack = false,
                           const std::function<void()>& beforeCommit = {}) {
  const std::string poolFolder = "C:\\Sync\\U\\";
  TaskTransaction transaction(task, kDir);
  if (clockSetBack) platform::power_loss::set_clock_back(3 * vault_test::kStampSecond);
  appendUnflushed(pool + "/pool.PF", "block 2;");
  writeUnflushed(pool + "/new.PF", "block 3;");
  const timespec copiedTimes[2] = {{0, UTIME_OMIT}, {946684800, 0}};
  EXPECT_EQ(0, ::utimensat(AT_FDCWD, (pool + "/new.PF").c_str(), copiedTimes, 0));
  const std::string index = transaction.getTempFile(poolFolder, "pool.idx", false);
  writeUnflushed(pool + "/" + index, "pool.PF new.PF");
  transaction.recordRename(poolFolder + index, poolFolder + "pool.idx");
  VSynchSet set(VSynchSet::IncludePartialEntries, false);
  set.setTaskTransaction(&transaction);
  set.Open(kDir, task, true);
  set.AddEntry(vault_test::newSynchEntry(2));
  set.AddEntry(vault_test::newSynchEntry(3));
  set.Close(true, &dropAll);
  if (clockSetBack) platform::power_loss::pass_time(4 * vault_test::kStampSecond);
  if (beforeCommit) beforeCommit();
  transaction.commit();
}

// What engineBackupCommitted committed, as the set's next opening finds
// it once the playback it submits for a log left there has run.
void expectBackupKept(const TaskDataObject& task, const std::string& pool) {
  if (exists(TransactionLog::DEFAULT_TRANSACTION_LOG_NAME)) {
    EXPECT_EQ("", vault_test::raisedText([&] { TaskTransaction(task, kDir).playback(); }));
  }
  EXPECT_EQ(vault_test::file_contents(pool + "/pool.PF"), "block 1;block 2;");
  EXPECT_EQ(vault_test::file_contents(pool + "/new.PF"), "block 3;");
  EXPECT_EQ(vault_test::file_contents(pool + "/pool.idx"), "pool.PF new.PF");
  VSynchSet set(VSynchSet::ExcludePartialEntries, false);
  EXPECT_EQ("", vault_test::raisedText([&] { set.Open(kDir); }));
  EXPECT_NE(set.FindEntry(2), nullptr);
  EXPECT_NE(set.FindEntry(3), nullptr);
}

// Waits, where need be, for the start of a second: what a transaction
// begun now changes within half a second bears the whole-second stamp of
// its start, which reads as before it.
void earlyInASecond() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  if (now.tv_nsec > 500000000) ::usleep(static_cast<useconds_t>((1000000000 - now.tv_nsec) / 1000 + 20000));
}

// An engine's backup through a task transaction (engineBackupCommitted).
// Once the commit returned, a power cut loses none of them, on
// any file system: however coarse its stamps, whatever clock stamps them
// (a FUSE server's behind the kernel's, or ahead of it while the kernel's
// writeback cache stamps the writes by its own), where change times follow
// the modification time, and where only a file's own flush reaches the
// disk (FUSE). There the commit's log may come back, and its playback
// finds its work done. The same where the wall clock was set back 3 s
// after the transaction began (an NTP step, `date -s`) and had passed its
// start again by the commit: what the engine wrote bears stamps from
// before the start, early in its second, the kernel's as much as a
// marker's.
TEST_F(TaskTransactionTest, APowerCutAfterTheCommitLosesNothingAnEngineWroteBesideItsIndex) {
  namespace power_loss = platform::power_loss;
  const std::string pool = otherFolder();
  for (const vault_test::FileSystemMode& mode : vault_test::kFileSystemModes) {
    for (bool clockSetBack : {false, true}) {
      SCOPED_TRACE(std::string(mode.name) + (clockSetBack ? ", the clock set back" : ""));
      beforeEngineBackup(task, pool);
      if (clockSetBack) earlyInASecond();
      power_loss::start();
      vault_test::actAs(mode);
      engineBackupCommitted(task, pool, clockSetBack);
      power_loss::cut();
      power_loss::reset();
      expectBackupKept(task, pool);
    }
  }
}

// The look at the pool file the engine appended to fails while the commit
// runs (EIO, EINTR: a FUSE or network server's answers): the commit
// flushes the file or fails; it never returns with the append lost at a
// cut.
TEST_F(TaskTransactionTest, APoolFileThatCannotBeLookedAtIsFlushedOrFailsTheCommit) {
  namespace power_loss = platform::power_loss;
  const std::string pool = otherFolder();
  for (const int err : {EIO, EINTR}) {
    SCOPED_TRACE(err);
    beforeEngineBackup(task, pool);
    power_loss::start();
    const std::string raised = vault_test::raisedText([&] {
      engineBackupCommitted(task, pool, false, [&] { EXPECT_TRUE(power_loss::fail_looks_of(pool + "/pool.PF", err)); });
    });
    power_loss::cut();
    power_loss::reset();
    if (raised.empty()) {
      expectBackupKept(task, pool);
    } else {
      EXPECT_NE(raised.find("pool.PF"), std::string::npos) << raised;
    }
  }
}

// The same backup on real volumes, cut at block level: the drive of the
// set and the pool is an ext4 volume of 128-byte inodes (whole-second
// stamps), seen as it is or through a FUSE view of it (bindfs), mounted so
// that nothing reaches its disk but what a flush asks for. Once the commit
// returned, the volume's image is copied as it stands, as a power cut
// leaves the disk; mounted again (its journal replayed), the copy holds
// every safeset the set names.
TEST_F(TaskTransactionTest, APowerCutAfterTheCommitLosesNothingOnRealVolumes) {
  const std::string drive = vault_test::root() + "/drives/c";
  const std::string image = vault_test::root() + "/c.img";
  const std::string cut = vault_test::root() + "/cut.img";
  for (bool fuse : {false, true}) {
    SCOPED_TRACE(fuse ? "a FUSE view of ext4 with 128-byte inodes" : "ext4 with 128-byte inodes");
    const std::string disk = fuse ? vault_test::root() + "/disk" : drive;
    {
      vault_test::LoopExt4 volume(image, disk, 32, {"-I", "128"}, "commit=600");
      if (!volume.mounted()) GTEST_SKIP() << "no ext4 volume of the test's own: " << volume.reason();
      std::unique_ptr<vault_test::BindfsView> view;
      if (fuse) {
        view = std::make_unique<vault_test::BindfsView>(disk, drive);
        if (!view->mounted()) GTEST_SKIP() << "no FUSE view of the test's own: " << view->reason();
      }
      vault_test::make_dirs(posix(""));
      const std::string pool = otherFolder();
      VSynchSet::createNew(task, kDir, false, DataObjects::ReplicationDirection(0));
      vault_test::write_file(pool + "/pool.PF", "block 1;");
      vault_test::write_file(pool + "/pool.idx", "pool.PF");
      const int whole = ::open(disk.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ASSERT_EQ(0, ::syncfs(whole));  // all that was there before is on the disk
      ::close(whole);
      earlyInASecond();
      engineBackupCommitted(task, pool);
      ASSERT_TRUE(vault_test::copyImage(image, cut));
    }
    vault_test::LoopExt4 after(cut, drive);
    ASSERT_TRUE(after.mounted()) << after.reason();
    expectBackupKept(task, drive + "/Sync/U");
  }
}

// A flush of the working copies that fails, of a copy's contents or of its
// folder, fails the commit before its log is written: the working copies
// go, the originals stay, nothing marks the task, and the next commit goes
// through.
TEST_F(TaskTransactionTest, AFailedFlushOfTheWorkingCopiesFailsTheCommitBeforeItsLog) {
  const TaskDataObject movable = movableTask();
  const struct {
    void (*fail)(int, int);
    const char* text;
  } rows[] = {
      {&platform::power_loss::fail_file_syncs, "Failed to flush the file C:\\Sync\\T\\a.new. err = 5"},
      {&platform::power_loss::fail_folder_syncs, "Failed to flush the folder C:\\Sync\\T. err = 5"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    put("A", "old A");
    put("a.new", "new A");
    nextChangeTick();  // the original is not the writer's change
    {
      TaskTransaction transaction(movable, kDir);
      transaction.recordRename(path("a.new"), path("A"));
      row.fail(EIO, 1);
      stampsOfLongAgo();
      const std::string error = vault_test::raisedText([&] { transaction.commit(); });
      platform::power_loss::reset();
      EXPECT_EQ(row.text, error);
      EXPECT_EQ(transaction.getStatus(), TaskTransaction::NOT_STARTED);
    }
    EXPECT_FALSE(markedSuspect());
    EXPECT_FALSE(logExists());
    EXPECT_FALSE(exists("a.new"));
    EXPECT_EQ(text("A"), "old A");

    put("a.new", "new A");
    TaskTransaction next(movable, kDir);
    next.recordRename(path("a.new"), path("A"));
    next.commit();
    EXPECT_EQ(text("A"), "new A");
    EXPECT_FALSE(logExists());
  }
}

// A set saved through a transaction: another process opening it during the
// commit waits for the lock and then sees every new entry.
TEST_F(TaskTransactionTest, TheSetLockIsHeldThroughCommit) {
  VSynchSet::createNew(task, kDir, false, DataObjects::ReplicationDirection(0));
  {
    VSynchSet set(VSynchSet::IncludePartialEntries, false);
    set.Open(kDir, task, true);
    set.AddEntry(vault_test::newSynchEntry(1));
    set.Close(true, &dropAll);
  }

  class Pausing : public ObservedTransaction {
   public:
    using ObservedTransaction::ObservedTransaction;
    std::unique_ptr<vault_test::ForkedChild> reader;

   protected:
    void takeAction(const TransactionRecord& record, TransactionRecord::Type type) override {
      ObservedTransaction::takeAction(record, type);
      if (reader || record.type() != type) return;
      reader.reset(new vault_test::ForkedChild([](vault_test::ForkedChild& self) {
        self.ready_and_wait();
        VSynchSet set(VSynchSet::ExcludePartialEntries, false);
        set.Open(kDir);
        return static_cast<int>(set.NumEntries());
      }));
      reader->await_ready();
      reader->go();
      ::usleep(200 * 1000);  // the reader is now waiting for the lock
    }
  };
  Pausing transaction(task, kDir);
  {
    VSynchSet set(VSynchSet::ExcludePartialEntries, false);
    set.setTaskTransaction(&transaction);
    set.Open(kDir, task, true);
    set.AddEntry(vault_test::newSynchEntry(2, 1, 0x10000));
    set.Close(true, &dropAll);
  }
  transaction.commit();
  ASSERT_TRUE(transaction.reader);
  EXPECT_EQ(transaction.reader->wait(), 2);
}

// The folder's working copies of the synch files, sorted.
std::vector<std::string> synchCopies() {
  std::vector<std::string> copies;
  for (const std::string& name : Pool::transactionFilesIn(kDir)) {
    if (Pool::synchCopyTransactionId(name)) copies.push_back(name);
  }
  std::sort(copies.begin(), copies.end());
  return copies;
}

// A save through a transaction cut before its commit's log leaves its
// working copies with no log, and a kill or a cut may leave a start
// marker. The next commit in the folder, or the next opening, removes them
// under the set lock; it passes over the copies and marker of a
// transaction still under way in another process and files that are not
// such copies, and those of a transaction that ends without committing go
// at the opening after.
TEST_F(TaskTransactionTest, CopiesACutLeftBeforeTheLogGoAtTheNextCommitOrOpening) {
  VSynchSet::createNew(task, kDir, false, DataObjects::ReplicationDirection(0));
  const TaskDataObject saved = task;
  const auto saving = [saved](vault_test::ForkedChild& self) {
    TaskTransaction transaction(saved, kDir);
    {
      VSynchSet set(VSynchSet::IncludePartialEntries, false);
      set.setTaskTransaction(&transaction);
      set.Open(kDir, saved, true);
      set.AddEntry(vault_test::newSynchEntry(9));
      set.Close(true, &dropAll);
    }
    self.ready_and_wait();
    return 0;
  };
  put("synch.dat0A1B2C3G", "not a copy");
  for (bool byCommit : {true, false}) {
    SCOPED_TRACE(byCommit ? "commit" : "opening");
    vault_test::ForkedChild live(saving);
    ASSERT_TRUE(live.await_ready());
    const std::vector<std::string> kept = synchCopies();
    EXPECT_EQ(kept.size(), 2u);  // the live child waits for go: no ASSERT from here
    // Start markers as a kill or a cut leaves them: a gone transaction's,
    // and one bearing the live child's id.
    const std::string goneMarker = Pool::startMarkerName(0x0A1B2C3D);
    const std::string liveMarker =
        Pool::startMarkerName(kept.empty() ? 0 : Pool::synchCopyTransactionId(kept.front()).value_or(0));
    put(goneMarker, "");
    put(liveMarker, "");
    ::usleep(20 * 1000);  // another tick: another transaction id
    {
      vault_test::ForkedChild cut(saving);
      EXPECT_TRUE(cut.await_ready());
      cut.kill();
    }
    put("synch.mir0A1B2C3D.old", "a save's stage, cut");
    EXPECT_EQ(synchCopies().size(), 5u);

    if (byCommit) {
      put("a.new", "new A");
      TaskTransaction next(task, kDir);
      next.recordRename(path("a.new"), path("A"));
      next.commit();
      EXPECT_EQ(text("A"), "new A");
    } else {
      VSynchSet set;
      set.Open(kDir, task, false);
    }
    EXPECT_EQ(synchCopies(), kept);
    EXPECT_TRUE(exists("synch.dat0A1B2C3G"));
    EXPECT_FALSE(logExists());
    EXPECT_FALSE(exists(goneMarker));
    EXPECT_TRUE(exists(liveMarker));

    live.go();
    EXPECT_EQ(live.wait(), 0);
    VSynchSet set;
    set.Open(kDir, task, false);
    EXPECT_EQ(synchCopies(), std::vector<std::string>());
    EXPECT_FALSE(exists(liveMarker));
    EXPECT_EQ(set.FindEntry(9), nullptr);  // nothing committed it
  }
}

// A transaction whose log lies in the task's own synchronisation folder,
// however the folder is spelt, commits only while the vault holds the task
// (its id with its GUID), asked under the set lock that a mount's roll-back
// holds while it removes the task. Refused, it writes no log, its working
// copies go and the set stays as it was, so nothing blocks the next opening
// or commit; a playback is refused before any change, its log kept for a
// vault that holds the task again. With the task held both go as before.
TEST_F(TaskTransactionTest, ACommitOrPlaybackIntoTheFolderOfATaskThatIsGoneIsRefused) {
  ASSERT_EQ(
      0, ::symlink((vault_test::root() + "/drives/c/Sync").c_str(), (vault_test::root() + "/drives/c/Alias").c_str()));
  const TaskDataObject movable = movableTask();
  TaskDataObject mountedAgain = movable;
  mountedAgain.id = 18;
  VSynchSet::createNew(movable, kDir, false, DataObjects::ReplicationDirection(0));
  const auto backUp = [&movable](TaskTransaction& transaction, const std::string& directory, std::uint32_t number) {
    VSynchSet set(VSynchSet::IncludePartialEntries, false);
    set.setTaskTransaction(&transaction);
    set.Open(directory, movable, true);
    set.AddEntry(vault_test::newSynchEntry(number, 0, 0x10000));
    set.Close(true, &dropAll);
  };
  const auto entries = [] {
    VSynchSet set(VSynchSet::ExcludePartialEntries, false);
    set.Open(kDir);
    return set.NumEntries();
  };
  const struct {
    const char* directory;
    bool mountedAgainUnderANewId;
  } cases[] = {
      {"C:\\Sync\\T", false},        {"C:\\Sync\\T", true},  {"c:/sync/t", false},
      {"\\\\?\\C:\\Sync\\T", false}, {"C:\\Alias\\T", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.directory) + (c.mountedAgainUnderANewId ? ", mounted again" : ""));
    MemoryTaskDatabase::tasks().clear();
    MemoryTaskDatabase::tasks()[movable.id] = movable;
    MemoryTaskDatabase::updates().clear();
    TaskTransaction transaction(movable, c.directory);
    backUp(transaction, c.directory, 2);
    const std::string copies[] = {"synch.dat" + transaction.getId(), "synch.mir" + transaction.getId()};
    ASSERT_TRUE(exists(copies[0]));
    const std::string main = text("synch.dat");
    MemoryTaskDatabase::tasks().clear();
    if (c.mountedAgainUnderANewId) MemoryTaskDatabase::tasks()[mountedAgain.id] = mountedAgain;
    EXPECT_EQ(vault_test::raisedText([&] { transaction.commit(); }),
              "Task 'Daily' (" + movable.guid + ", #17) is no longer in the vault: its transaction in '" + c.directory +
                  "' is not committed");
    EXPECT_EQ(transaction.getStatus(), TaskTransaction::NOT_STARTED);
    EXPECT_FALSE(logExists());
    for (const std::string& copy : copies) EXPECT_FALSE(exists(copy)) << copy;
    EXPECT_EQ(text("synch.dat"), main);
    EXPECT_EQ(entries(), 0u);
    EXPECT_FALSE(markedSuspect());
  }

  // A commit cut after its log was written, then played back.
  MemoryTaskDatabase::tasks()[movable.id] = movable;
  {
    ObservedTransaction crashed(movable, kDir);
    backUp(crashed, kDir, 3);
    crashed.failAfter = 0;
    EXPECT_EQ(vault_test::raisedText([&] { crashed.commit(); }), kCutAfterTheLog);
  }
  ASSERT_TRUE(logExists());
  const std::string log = text(TransactionLog::DEFAULT_TRANSACTION_LOG_NAME);
  MemoryTaskDatabase::tasks().clear();
  TaskTransaction refused(movable, kDir);
  EXPECT_EQ(vault_test::raisedText([&] { refused.playback(); }),
            "Task 'Daily' (" + movable.guid + ", #17) is no longer in the vault: its transaction in '" + kDir +
                "' is not played back");
  EXPECT_EQ(refused.getStatus(), TaskTransaction::NOT_STARTED);
  EXPECT_EQ(text(TransactionLog::DEFAULT_TRANSACTION_LOG_NAME), log);
  MemoryTaskDatabase::tasks()[movable.id] = movable;
  TaskTransaction(movable, kDir).playback();
  EXPECT_FALSE(logExists());
  EXPECT_EQ(entries(), 1u);

  TaskTransaction held(movable, "c:/sync/t");
  backUp(held, "c:/sync/t", 4);
  held.commit();
  EXPECT_EQ(held.getStatus(), TaskTransaction::COMMITTED);
  EXPECT_EQ(entries(), 2u);
}

// A set of safesets 1 to 40 in both files, saved plainly, or as the old
// stream format has them.
void fortySafesets(const TaskDataObject& task, bool oldFormat = false) {
  for (const std::string& name : vault_test::files_in(posix(""))) ::unlink(posix(name).c_str());
  if (oldFormat) {
    vault_test::OldWriter old;
    old.header(3, 6);
    for (std::uint32_t n = 1; n <= 40; ++n) old.entry(3, n, "C:\\Vault\\T\\" + std::to_string(n));
    old.u8(0xAA);
    old.u32(6);
    for (const char* name : {"synch.dat", "synch.mir"}) put(name, old.bytes);
    return;
  }
  VSynchSet::createNew(task, kDir, false, DataObjects::ReplicationDirection(0));
  VSynchSet set(VSynchSet::IncludePartialEntries, false);
  set.Open(kDir, task, true);
  for (std::uint32_t n = 1; n <= 40; ++n) set.AddEntry(vault_test::newSynchEntry(n));
  set.Close(true, &dropAll);
}

// Safeset `number` added through `transaction`, as a backup saves the set.
void saveThrough(TaskTransaction& transaction, const TaskDataObject& task, std::uint32_t number) {
  VSynchSet set(VSynchSet::IncludePartialEntries, false);
  set.setTaskTransaction(&transaction);
  set.Open(kDir, task, true);
  set.AddEntry(vault_test::newSynchEntry(number));
  set.Close(true, &dropAll);
}

// One bad block in either set file, at its head or in its middle: every
// read that covers it fails, as a copy of the whole file does. A save
// through a transaction makes that file's working copy from its partner's
// and commits, writing both files whole, and the set then opens with every
// entry. Both files unreadable is refused as both damaged, and nothing is
// written.
TEST_F(TaskTransactionTest, ABadBlockInEitherSetFileIsServedByItsPartnerAtATransactedSave) {
  for (bool oldFormat : {false, true}) {
    for (const char* file : {"synch.dat", "synch.mir"}) {
      for (bool head : {true, false}) {
        SCOPED_TRACE(std::string(file) + (head ? ", head" : ", middle") + (oldFormat ? ", old format" : ""));
        fortySafesets(task, oldFormat);
        const std::size_t at = head ? 0 : text(file).size() / 2;
        const std::string rules =
            "CopyFile=23@*\\" + std::string(file) + ";ReadFile=23^" + std::to_string(at) + "@*\\" + std::string(file);
        vault_test::injectFileFailures(rules.c_str());
        TaskTransaction transaction(task, kDir);
        EXPECT_EQ("", vault_test::raisedText([&] {
                    saveThrough(transaction, task, 41);
                    transaction.commit();
                  }));
        vault_test::injectFileFailures("");
        EXPECT_EQ(numbersIn("synch.dat"), upTo(41));
        EXPECT_EQ(numbersIn("synch.mir"), upTo(41));
        VSynchSet set(VSynchSet::ExcludePartialEntries, false);
        set.Open(kDir);
        EXPECT_EQ(set.NumEntries(), 41u);
      }
    }
  }
  fortySafesets(task);
  const std::string main = text("synch.dat");
  vault_test::injectFileFailures("ReadFile=23@*\\synch.[dm][ai][tr]");
  TaskTransaction transaction(task, kDir);
  EXPECT_EQ(vault_test::raisedText([&] { saveThrough(transaction, task, 41); }),
            "Both the main and mirror synch files are physically corrupted: can not recover");
  vault_test::injectFileFailures("");
  EXPECT_EQ(text("synch.dat"), main);
}

// A commit cut after its log (before its renames, or after some: the pool
// file's first, the set's after it), then one of the set's files damaged:
// the working copy still to be renamed, or the file it was renamed to. The
// playback leaves that file's rename undone and finishes the rest (the
// other set file, a pool file), and the set opens from the partner with
// the new safeset. Where the damage is in the file whose copy, whole, is
// still to replace it, the copy replaces it, and both files are whole:
// also where both set files are damaged so. A damage it cannot pass over
// (both set copies, or another file the log names) changes nothing, and
// the error names each file to put back or take away.
TEST_F(TaskTransactionTest, APlaybackPassesOverOneDamagedSetFileAndFinishesTheRest) {
  struct Case {
    int renamedBeforeTheCut;
    std::vector<const char*> damaged;  // "synch.dat": the file or its working copy, as the cut left it
    bool played;
    bool original = false;  // the damage is in the file its copy (whole) is still to replace
  };
  const Case cases[] = {
      {0, {"synch.dat"}, true},
      {0, {"synch.mir"}, true},
      {2, {"synch.dat"}, true},
      {2, {"synch.mir"}, true},
      {0, {"synch.dat", "synch.mir"}, false},
      {0, {"P"}, false},
      {1, {"synch.mir", "P"}, false},
      {0, {"synch.dat"}, true, true},
      {2, {"synch.mir"}, true, true},
      {0, {"synch.dat", "synch.mir"}, true, true},
      {1, {"synch.dat", "synch.mir"}, true, true},
  };
  for (const Case& c : cases) {
    std::string names;
    for (const char* name : c.damaged) names += std::string(" ") + name;
    SCOPED_TRACE("renamed " + std::to_string(c.renamedBeforeTheCut) + ", damaged" + names +
                 (c.original ? " (the original)" : ""));
    fortySafesets(task);
    const std::string oldP(64, 'o');
    const std::string newP(64, 'n');
    put("P", oldP);
    std::string id;
    {
      ObservedTransaction crashed(task, kDir);
      id = crashed.getId();
      saveThrough(crashed, task, 41);
      put("P" + id, newP);
      crashed.recordRename(path("P" + id), path("P"));
      crashed.failAfter = c.renamedBeforeTheCut;
      EXPECT_EQ(vault_test::raisedText([&] { crashed.commit(); }), kCutAfterTheLog);
    }
    // The set's own files are renamed after every other file.
    const auto renamed = [&](const std::string& name) {
      const int order = name == "P" ? 0 : name == "synch.dat" ? 1 : 2;
      return order < c.renamedBeforeTheCut;
    };
    std::vector<std::string> damagedFiles;
    for (const char* name : c.damaged) {
      damagedFiles.push_back(renamed(name) || c.original ? std::string(name) : name + id);
      damage(damagedFiles.back());
    }
    const std::string log = text(TransactionLog::DEFAULT_TRANSACTION_LOG_NAME);
    const std::string pBefore = text("P");
    const std::string error = vault_test::raisedText([&] { TaskTransaction(task, kDir).playback(); });
    if (c.played) {
      EXPECT_EQ(error, "");
      EXPECT_FALSE(logExists());
      EXPECT_EQ(text("P"), newP);
      VSynchSet set(VSynchSet::ExcludePartialEntries, false);
      EXPECT_EQ("", vault_test::raisedText([&] { set.Open(kDir); }));
      EXPECT_NE(set.FindEntry(41), nullptr);
      EXPECT_EQ(set.NumEntries(), 41u);
      // A damaged file whose copy is whole is replaced by it: both whole.
      if (c.original) {
        EXPECT_EQ(numbersIn("synch.dat"), upTo(41));
        EXPECT_EQ(numbersIn("synch.mir"), upTo(41));
      }
      continue;
    }
    for (const std::string& file : damagedFiles) {
      EXPECT_NE(error.find(path(file) + " is not as the log records it"), std::string::npos) << error;
    }
    EXPECT_EQ(text(TransactionLog::DEFAULT_TRANSACTION_LOG_NAME), log);
    EXPECT_EQ(text("P"), pBefore);
    FileBase::deleteFile(path(TransactionLog::DEFAULT_TRANSACTION_LOG_NAME).c_str());
  }
}

// A commit that died between its renames (safeset 41 in its pool file,
// not yet in synch.dat nor in synch.mir), whose log was then damaged. A
// log is named only once whole, so the damage is no half-written log: the
// playback and every opening of the set are refused, naming the log, and
// mark the task suspect; the log stays as it is (no ".CORRUPTED" copy),
// and so do the working copies that could still finish the commit.
TEST_F(TaskTransactionTest, ADamagedLogIsKeptWithItsWorkingCopiesAndRefused) {
  const TaskDataObject movable = movableTask();
  fortySafesets(movable);
  put("P", std::string(64, 'o'));
  std::string id;
  {
    ObservedTransaction crashed(movable, kDir);
    id = crashed.getId();
    saveThrough(crashed, movable, 41);
    put("P" + id, std::string(64, 'n'));
    crashed.recordRename(path("P" + id), path("P"));
    crashed.failAfter = 1;
    EXPECT_EQ(vault_test::raisedText([&] { crashed.commit(); }), kCutAfterTheLog);
  }
  MemoryTaskDatabase::tasks()[movable.id].status = TaskDataObject::Enabled;
  MemoryTaskDatabase::updates().clear();
  damage(TransactionLog::DEFAULT_TRANSACTION_LOG_NAME);
  const std::string log = text(TransactionLog::DEFAULT_TRANSACTION_LOG_NAME);
  const std::vector<std::string> kept = {"synch.dat" + id, "synch.mir" + id};
  const std::string refusal =
      "The transaction log " + path(TransactionLog::DEFAULT_TRANSACTION_LOG_NAME) + " is damaged (";
  const auto expectKept = [&](const std::string& raised) {
    EXPECT_EQ(0u, raised.rfind(refusal, 0)) << raised;
    EXPECT_TRUE(markedSuspect());
    EXPECT_EQ(text(TransactionLog::DEFAULT_TRANSACTION_LOG_NAME), log);
    EXPECT_FALSE(exists(std::string(TransactionLog::DEFAULT_TRANSACTION_LOG_NAME) + ".CORRUPTED"));
    for (const std::string& copy : kept) EXPECT_TRUE(exists(copy)) << copy;
    MemoryTaskDatabase::tasks()[movable.id].status = TaskDataObject::Enabled;
    MemoryTaskDatabase::updates().clear();
  };
  expectKept(vault_test::raisedText([&] { TaskTransaction(movable, kDir).playback(); }));
  for (int opening = 0; opening < 2; ++opening) {
    VSynchSet set(VSynchSet::ExcludePartialEntries, false);
    expectKept(vault_test::raisedText([&] { set.Open(kDir, movable, false); }));
    EXPECT_TRUE(set.needsRecovery());
  }
}

// Safesets 1 to 40 in the set and in its pool file P (the numbers it
// holds), then safeset 41 saved through a transaction (the set's renames
// recorded first), P's copy holding 41 too, and the old pool piece Q to go;
// its commit cut after `renamed` renames (of 3: the pool file's, then the
// set's two): its log stays. The transaction's id.
std::string cutAfterItsLog(const TaskDataObject& task, int renamed) {
  fortySafesets(task);
  put("P", "1-40");
  put("Q", "old piece");
  ObservedTransaction crashed(task, kDir);
  saveThrough(crashed, task, 41);
  put("P" + crashed.getId(), "1-41");
  crashed.recordRename(path("P" + crashed.getId()), path("P"));
  crashed.recordDelete(path("Q"));
  crashed.failAfter = renamed;
  const std::string raised = vault_test::raisedText([&] { crashed.commit(); });
  EXPECT_EQ(renamed < 4 ? std::string(kCutAfterTheLog) : std::string(), raised);
  return crashed.getId();
}

// Whether the set, opened, names safeset 41 only where its pool file holds it.
void expectNoSafesetThePoolLacks(const TaskDataObject& task, const std::string& where) {
  VSynchSet set(VSynchSet::ExcludePartialEntries, false);
  ASSERT_EQ("", vault_test::raisedText([&] { set.Open(kDir, task, false); })) << where;
  const bool named = set.FindEntry(41) != nullptr;
  EXPECT_EQ(named ? 41u : 40u, set.NumEntries()) << where;
  if (named) {
    EXPECT_EQ("1-41", text("P")) << where;
  }
}

// The safesets the pool file P holds, as the test writes it: their
// numbers, each followed by a blank.
std::string poolHolding(const std::vector<std::uint32_t>& numbers) {
  std::string bytes;
  for (std::uint32_t n : numbers) bytes += std::to_string(n) + " ";
  return bytes;
}

// Safesets 1 to 40 in the set (its two files' bytes `set`) and in P, then
// a transaction that adds safeset 41 or removes safeset 3, from the set
// and from P (rewritten through its working copy), P's rename recorded
// after the set's.
void stageAddOrRemove(TaskTransaction& transaction, const TaskDataObject& task, const std::string (&set)[2],
                      bool removes) {
  for (const std::string& name : vault_test::files_in(posix(""))) ::unlink(posix(name).c_str());
  put("synch.dat", set[0]);
  put("synch.mir", set[1]);
  put("P", poolHolding(upTo(40)));
  {
    VSynchSet saved(VSynchSet::IncludePartialEntries, false);
    saved.setTaskTransaction(&transaction);
    saved.Open(kDir, task, true);
    if (removes) {
      saved.deleteSyncAndRelink(3, VSynchSet::SilentRelinking);
    } else {
      saved.AddEntry(vault_test::newSynchEntry(41));
    }
    saved.Close(true, &dropAll);
  }
  std::vector<std::uint32_t> changed = upTo(removes ? 40 : 41);
  if (removes) changed.erase(changed.begin() + 2);
  put("P" + transaction.getId(), poolHolding(changed));
  transaction.recordRename(path("P" + transaction.getId()), path("P"));
}

// The POSIX path of the test's Windows path `windows` on drive C.
std::string onDisk(const std::string& windows) {
  std::string path = windows.substr(3);
  std::replace(path.begin(), path.end(), '\\', '/');
  return vault_test::root() + "/drives/c/" + path;
}

bool isHexId(const std::string& text) {
  return text.size() == 8 &&
         std::all_of(text.begin(), text.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// The damaged log's way out followed as a person reads its refusal
// `refusal`: where it tells of other files named as the file they stand
// for followed by an id (eight hexadecimal digits, or a given one), each
// such file in the set's folder and the task's pools' (C:\Sync\U, and the
// POSIX folders `pools`) renamed over that file, then each pair it names
// ("<copy> over <file>") in the order named, the set's own files after
// every other; then, where it says so, the log moved out. False where it
// gives no steps.
bool followTheWayOut(const std::string& refusal, const std::vector<std::string>& pools = {}) {
  if (refusal.find("A person must act") == std::string::npos) return false;
  std::string pattern;  // an id; "*" for any
  const std::string followedBy = "followed by ";
  for (std::size_t at = refusal.find(followedBy); at != std::string::npos; at = refusal.find(followedBy, at + 1)) {
    const std::string next = refusal.substr(at + followedBy.size());
    if (next.size() < 8) continue;
    // What describes the copies listed beside it is no other file.
    if (next.compare(8, 27, " in a folder its lines name") == 0 || next.compare(8, 21, " beside it, each over") == 0) {
      continue;
    }
    pattern = next.rfind("eight hexadecimal digits", 0) == 0 ? "*" : next.substr(0, 8);
  }
  std::vector<std::string> folders = {posix(""), vault_test::root() + "/drives/c/Sync/U/"};
  folders.insert(folders.end(), pools.begin(), pools.end());
  const auto renameBearing = [&pattern, &folders](bool setFiles) {
    if (pattern.empty()) return;
    for (const std::string& folder : folders) {
      for (const std::string& name : vault_test::files_in(folder)) {
        if (name.size() <= 8 || (name.rfind("synch.", 0) == 0) != setFiles) continue;
        const std::string id = name.substr(name.size() - 8);
        if (!isHexId(id) || (pattern != "*" && id != pattern)) continue;
        EXPECT_EQ(0, ::rename((folder + name).c_str(), (folder + name.substr(0, name.size() - 8)).c_str())) << name;
      }
    }
  };
  std::vector<std::pair<std::string, std::string>> pairs;  // as named
  for (const std::string& listed :
       {std::string("each over that file: "), std::string("each over the file it stands for: ")}) {
    const std::size_t from = refusal.find(listed);
    if (from == std::string::npos) continue;
    const std::string list = refusal.substr(from + listed.size(), refusal.find("; ", from) - from - listed.size());
    for (std::size_t at = 0; list != "none" && at < list.size();) {
      const std::size_t end = std::min(list.find(", ", at), list.size());
      const std::string pair = list.substr(at, end - at);
      const std::size_t over = pair.find(" over ");
      EXPECT_NE(std::string::npos, over) << pair;
      if (over == std::string::npos) break;
      pairs.emplace_back(onDisk(pair.substr(0, over)), onDisk(pair.substr(over + 6)));
      at = end + 2;
    }
  }
  // The named ones first, then the others the text tells of; the set's own
  // files after every other.
  for (bool setFiles : {false, true}) {
    for (const auto& pair : pairs) {
      if ((pair.second.find("/synch.") != std::string::npos) != setFiles || ::access(pair.first.c_str(), F_OK) != 0) {
        continue;
      }
      EXPECT_EQ(0, ::rename(pair.first.c_str(), pair.second.c_str())) << pair.first;
    }
    renameBearing(setFiles);
  }
  if (refusal.find("move the log out of its folder") != std::string::npos &&
      ::access(posix(TransactionLog::DEFAULT_TRANSACTION_LOG_NAME).c_str(), F_OK) == 0) {
    EXPECT_EQ(0, ::rename(posix(TransactionLog::DEFAULT_TRANSACTION_LOG_NAME).c_str(),
                          (vault_test::root() + "/log.moved").c_str()));
  }
  return true;
}

// A log removed by hand (as a check of its file system removes one) at any
// step of a commit whose set was recorded before its pool file: where the
// set's working copies are still there, its trace keeps the opening out,
// naming the log as gone, and the way out it gives, followed, leaves the
// set naming only what its pool file holds; where they are gone (the set's
// own files are renamed after every other, whatever order they were
// recorded in), every rename is done and the set opens. Nothing of the
// transaction is left.
TEST_F(TaskTransactionTest, ALogRemovedByHandAtAnyStepLeavesASetNamingOnlyWhatItsPoolHolds) {
  for (int renamed = 0; renamed <= 4; ++renamed) {
    const std::string where = "cut after " + std::to_string(renamed) + " steps";
    const std::string id = cutAfterItsLog(task, renamed);
    const bool setLeft = exists("synch.dat" + id) || exists("synch.mir" + id);
    ::unlink(posix(TransactionLog::DEFAULT_TRANSACTION_LOG_NAME).c_str());
    VSynchSet refused(VSynchSet::ExcludePartialEntries, false);
    const std::string refusal = vault_test::raisedText([&] { refused.Open(kDir, task, false); });
    if (setLeft) {
      EXPECT_EQ(0u, refusal.rfind("The transaction log " + path(TransactionLog::DEFAULT_TRANSACTION_LOG_NAME) +
                                      " is gone, but the trace " + path(TransactionLog::DEFAULT_TRANSACTION_LOG_NAME) +
                                      "." + id + ".named of its transaction",
                                  0))
          << where << ": " << refusal;
      EXPECT_TRUE(followTheWayOut(refusal)) << where << ": " << refusal;
    } else {
      EXPECT_EQ("", refusal) << where;
    }
    expectNoSafesetThePoolLacks(task, where);
    EXPECT_EQ("1-41", text("P")) << where;
    EXPECT_EQ(std::vector<std::string>(), Pool::transactionFilesIn(kDir)) << where;
  }
}

// The set, opened, names only safesets its pool file holds, in both of
// its files; the safesets of the state it is in (`expected`), when given.
void expectASetNamingOnlyWhatThePoolHolds(const TaskDataObject& task, const std::string& where,
                                          const std::vector<std::uint32_t>& expected = {}) {
  VSynchSet set(VSynchSet::ExcludePartialEntries, false);
  ASSERT_EQ("", vault_test::raisedText([&] { set.Open(kDir, task, false); })) << where;
  const std::string pool = " " + text("P");
  for (std::uint32_t n = 1; n <= 41; ++n) {
    const VSynchEntry* entry = set.FindEntry(n);
    if (entry && entry->active) {
      EXPECT_NE(std::string::npos, pool.find(" " + std::to_string(n) + " ")) << where << ": safeset " << n;
    }
  }
  for (const char* file : {"synch.dat", "synch.mir"}) {
    for (std::uint32_t n : numbersIn(file)) {
      EXPECT_NE(std::string::npos, pool.find(" " + std::to_string(n) + " ")) << where << ": " << file << " " << n;
    }
    if (!expected.empty()) {
      EXPECT_EQ(expected, numbersIn(file)) << where << ": " << file;
    }
  }
}

// A transaction that removes (safeset 3 dropped from the set, P rewritten
// without it) and one that adds, each killed at every step of its commit
// and of the playback after it, the one that removes also cut by a power
// loss after each change of its commit; the log then damaged (a bad CRC,
// or for the one that removes also no line readable) and the way out its
// refusal gives followed: the set never names what the pool lacks, and
// where the log was named the transaction is finished, since every copy
// was whole on disk before the log was named.
TEST_F(TaskTransactionTest, ADamagedLogsWayOutNeverServesASetNamingWhatThePoolLacks) {
  const TaskDataObject movable = movableTask();
  fortySafesets(movable);
  const std::string forty[] = {text("synch.dat"), text("synch.mir")};
  std::vector<std::uint32_t> removed = upTo(40);
  removed.erase(removed.begin() + 2);
  // The log at its name damaged, then the way out of its refusal followed.
  const auto damagedThenFollowed = [&](bool unreadable, const std::string& where) {
    if (unreadable) {
      vault_test::injectFileFailures("ReadFile=23@*\\Crellow.exe.config");
    } else {
      std::string bytes = text(TransactionLog::DEFAULT_TRANSACTION_LOG_NAME);
      bytes[bytes.size() - 3] = bytes[bytes.size() - 3] == '0' ? '1' : '0';  // the CRC's last digit
      put(TransactionLog::DEFAULT_TRANSACTION_LOG_NAME, bytes);
    }
    VSynchSet refused(VSynchSet::ExcludePartialEntries, false);
    const std::string refusal = vault_test::raisedText([&] { refused.Open(kDir, movable, false); });
    vault_test::injectFileFailures("");
    ASSERT_EQ(
        0u, refusal.find("The transaction log " + path(TransactionLog::DEFAULT_TRANSACTION_LOG_NAME) + " is damaged ("))
        << where << ": " << refusal;
    EXPECT_TRUE(followTheWayOut(refusal)) << where << ": " << refusal;
  };
  for (bool removes : {true, false}) {
    const std::vector<std::uint32_t> after = removes ? removed : upTo(41);
    // The log's lines unreadable: for a transaction that removes, after
    // kills of its commit.
    for (bool unreadable : removes ? std::vector<bool>{false, true} : std::vector<bool>{false}) {
      // Killed after `kill` actions of the commit (its renames, then its
      // deletes), and of the playback after it after `played` (-1: none).
      for (int kill = 0;; ++kill) {
        bool committed = false;
        for (int played = -1; played < 0 || !unreadable; ++played) {
          const std::string where = std::string(removes ? "removes" : "adds") + (unreadable ? ", unreadable" : "") +
                                    ", killed after " + std::to_string(kill) +
                                    (played < 0 ? "" : ", playback killed after " + std::to_string(played));
          SCOPED_TRACE(where);
          {
            ObservedTransaction crashed(movable, kDir);
            stageAddOrRemove(crashed, movable, forty, removes);
            crashed.failAfter = kill;
            vault_test::raisedText([&] { crashed.commit(); });
          }
          if (!logExists()) {
            committed = true;
            expectASetNamingOnlyWhatThePoolHolds(movable, where, after);
            break;
          }
          bool playedWhole = false;
          if (played >= 0) {
            ObservedTransaction playback(movable, kDir);
            playback.failAfter = played;
            vault_test::raisedText([&] { playback.playback(); });
            playedWhole = !logExists();
          }
          if (logExists()) damagedThenFollowed(unreadable, where);
          expectASetNamingOnlyWhatThePoolHolds(movable, where, after);
          if (playedWhole) break;
          ASSERT_LT(played, 20);
        }
        if (committed) break;
        ASSERT_LT(kill, 20);
      }
    }
    // A power cut after each change the commit makes, of one that removes.
    for (int steps = 0; removes; ++steps) {
      const std::string where =
          std::string(removes ? "removes" : "adds") + ", power cut after " + std::to_string(steps);
      SCOPED_TRACE(where);
      bool completed = false;
      {
        TaskTransaction transaction(movable, kDir);
        stageAddOrRemove(transaction, movable, forty, removes);
        platform::power_loss::start(steps);
        vault_test::raisedText([&] { transaction.commit(); });
        completed = platform::power_loss::steps_taken() < steps;
        platform::power_loss::cut();
      }
      if (logExists()) {
        damagedThenFollowed(false, where);
        expectASetNamingOnlyWhatThePoolHolds(movable, where, after);
      } else {
        expectASetNamingOnlyWhatThePoolHolds(movable, where);
      }
      if (completed) break;
      ASSERT_LT(steps, 200);
    }
  }
}

// What an opening, a playback and a sweep refused for the log C:\Sync\T's
// log must leave: the refusal, naming the log as damaged, the task marked
// suspect, and every file of the folder as it was (nothing swept).
void expectRefusedAsDamaged(const TaskDataObject& task, const std::vector<std::string>& before,
                            const std::string& refusal) {
  VSynchSet set(VSynchSet::ExcludePartialEntries, false);
  const std::string opened = vault_test::raisedText([&] { set.Open(kDir, task, false); });
  EXPECT_EQ(0u, opened.rfind(refusal, 0)) << opened;
  // Its inode damaged, the log can be moved out only once the file system is checked.
  EXPECT_NE(std::string::npos, opened.find("(fsck, the volume unmounted)")) << opened;
  EXPECT_TRUE(set.needsRecovery());
  EXPECT_TRUE(markedSuspectInTheDatabase());
  const std::string played = vault_test::raisedText([&] { TaskTransaction(task, kDir).playback(); });
  EXPECT_EQ(0u, played.rfind(refusal, 0)) << played;
  Pool::removeLeftWorkingCopies(kDir);
  EXPECT_EQ(before, vault_test::files_in(posix("")));
}

// "Is it there?" has three answers: a log whose name cannot be looked at
// (its inode damaged: EBADMSG, EIO) is a log that cannot be read, not no
// log. The opening, the playback and the sweep refuse it as damaged,
// naming it, and sweep nothing: not the copies that would finish its
// commit, nor those a cut before its log left.
TEST_F(TaskTransactionTest, ALogThatCannotBeLookedAtIsRefusedAndNothingSwept) {
  const TaskDataObject movable = movableTask();
  for (const char* error : {"1117", "23"}) {
    SCOPED_TRACE(error);
    cutAfterItsLog(movable, 1);
    put("synch.dat0001E240", "left by a cut before its log");
    MemoryTaskDatabase::tasks()[movable.id].status = TaskDataObject::Enabled;
    MemoryTaskDatabase::updates().clear();
    const std::vector<std::string> before = vault_test::files_in(posix(""));
    vault_test::injectFileFailures(("PathFileExists=" + std::string(error) + "@*\\Crellow.exe.config").c_str());
    expectRefusedAsDamaged(movable, before,
                           "The transaction log " + path(TransactionLog::DEFAULT_TRANSACTION_LOG_NAME) +
                               " is damaged (it cannot be looked at: ");
    vault_test::injectFileFailures("");
  }
}

// The same on a real volume: one byte of the log's inode changed on an
// ext4 volume with metadata checksums, whose stat then answers EBADMSG.
TEST_F(TaskTransactionTest, ALogWhoseInodeIsDamagedOnExt4IsRefusedAndNothingSwept) {
  const std::string drive = vault_test::root() + "/drives/c";
  const std::string image = vault_test::root() + "/c.img";
  const TaskDataObject movable = movableTask();
  std::vector<std::string> before;
  {
    vault_test::LoopExt4 volume(image, drive, 16, {"-O", "metadata_csum"}, "errors=continue");
    if (!volume.mounted()) GTEST_SKIP() << "no ext4 volume of the test's own: " << volume.reason();
    vault_test::make_dirs(posix(""));
    cutAfterItsLog(movable, 1);
    before = vault_test::files_in(posix(""));
  }
  const std::string inode =
      std::string("sif /Sync/T/") + TransactionLog::DEFAULT_TRANSACTION_LOG_NAME + " checksum 0x1";
  if (vault_test::runProgram({"/usr/sbin/debugfs", "-w", "-R", inode.c_str(), image.c_str()}) != 0) {
    GTEST_SKIP() << "debugfs could not change the log's inode";
  }
  vault_test::LoopExt4 damaged(image, drive);
  ASSERT_TRUE(damaged.mounted()) << damaged.reason();
  struct stat seen;
  ASSERT_NE(0, ::lstat(posix(TransactionLog::DEFAULT_TRANSACTION_LOG_NAME).c_str(), &seen));
  ASSERT_EQ(EBADMSG, errno);
  MemoryTaskDatabase::tasks()[movable.id].status = TaskDataObject::Enabled;
  MemoryTaskDatabase::updates().clear();
  expectRefusedAsDamaged(movable, before,
                         "The transaction log " + path(TransactionLog::DEFAULT_TRANSACTION_LOG_NAME) +
                             " is damaged (it cannot be looked at: ");
}

// On a fresh ext4 volume with metadata checksums as drive C (its image
// file `image`), safesets 1 to 40 and a commit that removes safeset 3
// (from the set, and from its pool file P, rewritten) cut after its first
// rename, P's; the volume then unmounted. Why no such volume could be
// had, or empty.
std::string cutARemovalOnExt4(const TaskDataObject& task, const std::string& image) {
  vault_test::LoopExt4 volume(image, vault_test::root() + "/drives/c", 16, {"-O", "metadata_csum"}, "errors=continue");
  if (!volume.mounted()) return volume.reason();
  vault_test::make_dirs(posix(""));
  fortySafesets(task);
  const std::string forty[] = {text("synch.dat"), text("synch.mir")};
  ObservedTransaction crashed(task, kDir);
  stageAddOrRemove(crashed, task, forty, true);
  crashed.failAfter = 1;
  EXPECT_EQ(kCutAfterTheLog, vault_test::raisedText([&] { crashed.commit(); }));
  return "";
}

// A commit that removes safeset 3 (from the set, and from its pool file P,
// rewritten) cut once P is renamed, its log's inode then damaged on ext4
// (its extent header: every look fails EUCLEAN), which e2fsck -fy clears,
// removing the log. Followed in the refusal's own order (the renames, then
// the check, then the log moved where it is still there), the way out keeps
// what was acknowledged. Where a check at boot came first, the log's trace
// keeps the opening and a commit out, naming the log as gone, and the way
// out it gives does the same. Either way the set names nothing P lacks.
TEST_F(TaskTransactionTest, ACheckThatRemovesADamagedLogLeavesTheSetNamingOnlyWhatThePoolHolds) {
  const std::string drive = vault_test::root() + "/drives/c";
  const std::string image = vault_test::root() + "/c.img";
  const TaskDataObject movable = movableTask();
  std::vector<std::uint32_t> removed = upTo(40);
  removed.erase(removed.begin() + 2);
  const std::string log = path(TransactionLog::DEFAULT_TRANSACTION_LOG_NAME);
  for (bool checkFirst : {false, true}) {
    SCOPED_TRACE(checkFirst ? "checked at boot" : "the refusal's order");
    const std::string missing = cutARemovalOnExt4(movable, image);
    if (!missing.empty()) GTEST_SKIP() << "no ext4 volume of the test's own: " << missing;
    const std::string header =
        std::string("sif /Sync/T/") + TransactionLog::DEFAULT_TRANSACTION_LOG_NAME + " block[0] 0x1";
    if (vault_test::runProgram({"/usr/sbin/debugfs", "-w", "-R", header.c_str(), image.c_str()}) != 0) {
      GTEST_SKIP() << "debugfs could not change the log's inode";
    }
    if (!checkFirst) {
      vault_test::LoopExt4 damaged(image, drive);
      ASSERT_TRUE(damaged.mounted()) << damaged.reason();
      VSynchSet refused(VSynchSet::ExcludePartialEntries, false);
      const std::string refusal = vault_test::raisedText([&] { refused.Open(kDir, movable, false); });
      ASSERT_EQ(0u, refusal.rfind("The transaction log " + log + " is damaged (it cannot be looked at: ", 0))
          << refusal;
      // The renames; the log cannot be moved before the check.
      ASSERT_TRUE(followTheWayOut(refusal)) << refusal;
    }
    const int checked = vault_test::runProgram({"/usr/sbin/e2fsck", "-fy", image.c_str()});
    ASSERT_TRUE(checked == 0 || checked == 1) << checked;
    vault_test::LoopExt4 volume(image, drive);
    ASSERT_TRUE(volume.mounted()) << volume.reason();
    if (exists(TransactionLog::DEFAULT_TRANSACTION_LOG_NAME)) GTEST_SKIP() << "e2fsck kept the log";
    if (checkFirst) {
      VSynchSet refused(VSynchSet::ExcludePartialEntries, false);
      const std::string refusal = vault_test::raisedText([&] { refused.Open(kDir, movable, false); });
      ASSERT_EQ(0u, refusal.rfind("The transaction log " + log + " is gone, but the trace ", 0)) << refusal;
      TaskTransaction next(movable, kDir);
      put("Q" + next.getId(), "next");
      next.recordRename(path("Q" + next.getId()), path("Q"));
      EXPECT_EQ(0u, vault_test::raisedText([&] { next.commit(); }).rfind("The transaction log " + log + " is gone", 0));
      EXPECT_FALSE(exists("Q"));
      ASSERT_TRUE(followTheWayOut(refusal)) << refusal;
    }
    expectASetNamingOnlyWhatThePoolHolds(movable, "after the way out", removed);
    EXPECT_EQ(std::vector<std::string>(), Pool::transactionFilesIn(kDir));
  }
}

// A commit that removes safeset 3 (from the set, and from its pool file P,
// rewritten) cut after its first rename (P's), then one bit of its
// folder's block flipped on ext4 with metadata checksums: neither the log
// can be looked at nor the folder listed (EBADMSG). Whether the set's
// working copies lie beside the log cannot be told, so the refusal names
// the folder as one that cannot be looked at now and gives no step, never
// "every rename is done", and sweeps nothing. Once the check has put the
// block right, the playback finishes the transaction.
TEST_F(TaskTransactionTest, ALogWhoseFolderCannotBeListedOnExt4GetsNoStepThatServesTheSet) {
  const std::string drive = vault_test::root() + "/drives/c";
  const std::string image = vault_test::root() + "/c.img";
  const TaskDataObject movable = movableTask();
  std::vector<std::uint32_t> removed = upTo(40);
  removed.erase(removed.begin() + 2);
  const std::string missing = cutARemovalOnExt4(movable, image);
  if (!missing.empty()) GTEST_SKIP() << "no ext4 volume of the test's own: " << missing;
  // A bit of the folder's one block past its entries: the check only puts
  // its checksum right.
  if (vault_test::runProgram({"/usr/sbin/debugfs", "-w", "-R", "zap_block -f /Sync/T -b 16384 0", image.c_str()}) !=
      0) {
    GTEST_SKIP() << "debugfs could not change the folder's block";
  }
  {
    vault_test::LoopExt4 damaged(image, drive);
    ASSERT_TRUE(damaged.mounted()) << damaged.reason();
    std::unique_ptr<DIR, int (*)(DIR*)> listed(::opendir(posix("").c_str()), ::closedir);
    ASSERT_TRUE(listed);
    errno = 0;
    ASSERT_EQ(nullptr, ::readdir(listed.get()));
    ASSERT_EQ(EBADMSG, errno);
    MemoryTaskDatabase::tasks()[movable.id].status = TaskDataObject::Enabled;
    VSynchSet refused(VSynchSet::ExcludePartialEntries, false);
    const std::string refusal = vault_test::raisedText([&] { refused.Open(kDir, movable, false); });
    ASSERT_EQ(0u, refusal.rfind("The transaction log " + path(TransactionLog::DEFAULT_TRANSACTION_LOG_NAME) +
                                    " is damaged (it cannot be looked at: ",
                                0))
        << refusal;
    EXPECT_NE(std::string::npos, refusal.find(std::string("its folder ") + kDir + "\\ (")) << refusal;
    EXPECT_NE(std::string::npos, refusal.find(") cannot be looked at now: the way out is told once it can be"))
        << refusal;
    EXPECT_EQ(std::string::npos, refusal.find("every rename is done")) << refusal;
    EXPECT_FALSE(followTheWayOut(refusal)) << refusal;
  }
  const int checked = vault_test::runProgram({"/usr/sbin/e2fsck", "-fy", image.c_str()});
  ASSERT_TRUE(checked == 0 || checked == 1) << checked;
  vault_test::LoopExt4 volume(image, drive);
  ASSERT_TRUE(volume.mounted()) << volume.reason();
  MemoryTaskDatabase::tasks()[movable.id].status = TaskDataObject::Enabled;
  EXPECT_EQ("", vault_test::raisedText([&] { TaskTransaction(movable, kDir).playback(); }));
  expectASetNamingOnlyWhatThePoolHolds(movable, "after the check", removed);
}

// A FUSE or network folder whose server is gone answers every look with a
// link error (a bindfs view whose server was killed: ENOTCONN), whether it
// is the set's own folder or the drive's, which every name on the way to
// the set passes. That is no damage, though nothing can be read: the
// opening, the playback and the opening again fail naming the error and
// the folder that cannot be looked at (whether it holds a log cannot be
// told), mark nothing, and once the mount is back the next opening reads
// the set.
TEST_F(TaskTransactionTest, AFolderWhoseServerIsGoneCannotBeReadNowAndMarksNothing) {
  const TaskDataObject movable = movableTask();
  const struct {
    const char* mounted;  // below VAULT_ROOT
    const char* below;    // the set's folder below the view's
  } cases[] = {
      {"/drives/c/Sync/T", ""},
      {"/drives/c", "/Sync/T"},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mounted);
    const std::string disk = vault_test::root() + "/disk" + std::to_string(++round);
    const std::string folder = vault_test::root() + c.mounted;
    vault_test::make_dirs(disk + c.below);
    {
      vault_test::BindfsView view(disk, folder);
      if (!view.mounted()) GTEST_SKIP() << "no FUSE view of the test's own: " << view.reason();
      fortySafesets(movable);
      MemoryTaskDatabase::tasks()[movable.id].status = TaskDataObject::Enabled;
      MemoryTaskDatabase::updates().clear();
      ASSERT_TRUE(view.killServer());
      const std::string passing = std::string("The folder ") + kDir +
                                  ", which holds the task's transaction log if it has one, cannot be looked at now (";
      VSynchSet set(VSynchSet::ExcludePartialEntries, false);
      for (const std::string& raised : {vault_test::raisedText([&] { set.Open(kDir, movable, false); }),
                                        vault_test::raisedText([&] { TaskTransaction(movable, kDir).playback(); }),
                                        vault_test::raisedText([&] { set.Open(kDir, movable, false); })}) {
        EXPECT_EQ(0u, raised.rfind(passing, 0)) << raised;
        EXPECT_NE(raised.find("The specified network name is no longer available."), std::string::npos) << raised;
      }
      EXPECT_FALSE(set.needsRecovery());
      EXPECT_FALSE(markedSuspect());
    }
    vault_test::BindfsView back(disk, folder);
    ASSERT_TRUE(back.mounted()) << back.reason();
    VSynchSet set(VSynchSet::ExcludePartialEntries, false);
    EXPECT_EQ("", vault_test::raisedText([&] { set.Open(kDir, movable, false); }));
    EXPECT_EQ(40u, set.NumEntries());
    EXPECT_FALSE(markedSuspect());
  }
}

// A passing error at the log's opening (too many open files; a link error
// of a FUSE or network mount whose server is gone, at the log's open or at
// its look) is no damage: the opening and the playback fail with that
// cause and the log's path, mark nothing and sweep nothing, and the next
// opening has the log played back whole.
TEST_F(TaskTransactionTest, APassingErrorAtTheLogsOpeningMarksNothing) {
  const TaskDataObject movable = movableTask();
  const struct {
    std::string rule;
    const char* cause;
  } cases[] = {
      {"CreateFile=4", "The system cannot open the file."},
      {"CreateFile=e" + std::to_string(ENOTCONN), "The specified network name is no longer available."},
      {"PathFileExists=e" + std::to_string(ENOTCONN), "The specified network name is no longer available."},
      {"PathFileExists=e" + std::to_string(ESTALE), "The specified network name is no longer available."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    cutAfterItsLog(movable, 1);
    MemoryTaskDatabase::tasks()[movable.id].status = TaskDataObject::Enabled;
    MemoryTaskDatabase::updates().clear();
    const std::vector<std::string> before = vault_test::files_in(posix(""));
    const std::string passing =
        "The transaction log " + path(TransactionLog::DEFAULT_TRANSACTION_LOG_NAME) + " cannot be read now (";
    vault_test::injectFileFailures((c.rule + "@*\\Crellow.exe.config").c_str());
    VSynchSet set(VSynchSet::ExcludePartialEntries, false);
    for (const std::string& raised : {vault_test::raisedText([&] { set.Open(kDir, movable, false); }),
                                      vault_test::raisedText([&] { TaskTransaction(movable, kDir).playback(); })}) {
      EXPECT_EQ(0u, raised.rfind(passing, 0)) << raised;
      EXPECT_NE(raised.find(c.cause), std::string::npos) << raised;
    }
    vault_test::injectFileFailures("");
    EXPECT_FALSE(set.needsRecovery());
    EXPECT_FALSE(markedSuspect());
    EXPECT_FALSE(markedSuspectInTheDatabase());
    EXPECT_EQ(before, vault_test::files_in(posix("")));
    VSynchSet again(VSynchSet::ExcludePartialEntries, false);
    EXPECT_EQ("Task has unfinished transaction", vault_test::raisedText([&] { again.Open(kDir, movable, false); }));
    EXPECT_EQ("", vault_test::raisedText([&] { TaskTransaction(movable, kDir).playback(); }));
    EXPECT_EQ(numbersIn("synch.dat"), upTo(41));
    EXPECT_EQ(numbersIn("synch.mir"), upTo(41));
    EXPECT_EQ("1-41", text("P"));
  }
}

// A writer may name its working copies itself, with its transaction's id
// or another, and record their renames: the commit's sweep of a cut's
// leftovers passes over every file its records name, and another process's
// opening of the set before the commit passes over the copies bearing the
// id of a transaction alive in this one.
TEST_F(TaskTransactionTest, AWriterThatNamesItsOwnCopiesCommitsWhole) {
  fortySafesets(task);
  for (bool ownId : {true, false}) {
    SCOPED_TRACE(ownId ? "its own id" : "another id");
    TaskTransaction transaction(task, kDir);
    const std::string id = ownId ? transaction.getId() : "0001E240";
    // The copies: the set with safeset 41, saved plainly and put aside.
    const std::string before[] = {text("synch.dat"), text("synch.mir")};
    {
      VSynchSet set(VSynchSet::IncludePartialEntries, false);
      set.Open(kDir, task, true);
      set.AddEntry(vault_test::newSynchEntry(41));
      set.Close(true, &dropAll);
    }
    for (const char* name : {"synch.dat", "synch.mir"}) put(name + id, text(name));
    put("synch.dat", before[0]);
    put("synch.mir", before[1]);
    if (ownId) {
      vault_test::ForkedChild opening([](vault_test::ForkedChild&) {
        VSynchSet set(VSynchSet::ExcludePartialEntries, false);
        set.Open(kDir);
        return static_cast<int>(set.NumEntries());
      });
      EXPECT_EQ(opening.wait(), 40);
    }
    for (const char* name : {"synch.dat", "synch.mir"}) transaction.recordRename(path(name + id), path(name));
    EXPECT_EQ("", vault_test::raisedText([&] { transaction.commit(); }));
    EXPECT_FALSE(logExists());
    EXPECT_EQ(numbersIn("synch.dat"), upTo(41));
    EXPECT_EQ(numbersIn("synch.mir"), upTo(41));
    fortySafesets(task);
  }
}

// Ids drawn in turn from `ids`, the last one again once all were drawn.
std::function<std::uint32_t()> idsInTurn(std::vector<std::uint32_t> ids) {
  auto next = std::make_shared<std::size_t>(0);
  return [ids, next] { return ids[std::min(ids.size() - 1, (*next)++)]; };
}

// A transaction's id is drawn again while anything in the log's folder
// bears it: a working copy at any stage, a start marker, a live
// transaction's mark, a pending log (whole or damaged) naming a copy of
// that id in another folder. A file of that id in another folder is not
// looked for.
TEST_F(TaskTransactionTest, TransactionIdsAreDrawnAgainWhileAnythingBearsThem) {
  const std::string pending = "C:\\Sync\\U\\P0BADC0DE";
  const auto pendingLog = [&pending](bool damaged) {
    {
      TransactionLog log(kDir, TransactionLog::DEFAULT_TRANSACTION_LOG_NAME);
      log.addRecord(TransactionRecord(TransactionRecord::RENAME, 1, pending, 0, "C:\\Sync\\U\\P"));
      ASSERT_TRUE(log.save());
    }
    if (damaged) damage(TransactionLog::DEFAULT_TRANSACTION_LOG_NAME);
  };
  const struct {
    const char* shown;
    std::function<void()> plant;
    bool drawnAgain;
  } rows[] = {
      {"nothing", [] {}, false},
      {"a copy in another folder", [] { vault_test::write_file(otherFolder() + "/P0BADC0DE", "x"); }, false},
      {"a set's working copy", [] { put("synch.dat0BADC0DE", "x"); }, true},
      {"a save's stage of one", [] { put("synch.mir0badc0de.new", "x"); }, true},
      {"a start marker", [] { put(Pool::startMarkerName(0x0BADC0DE), ""); }, true},
      {"a pending log naming a pool file's copy", [&] { pendingLog(false); }, true},
      {"a damaged pending log naming one", [&] { pendingLog(true); }, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.shown);
    for (const std::string& name : vault_test::files_in(posix(""))) ::unlink(posix(name).c_str());
    ::unlink((otherFolder() + "/P0BADC0DE").c_str());
    row.plant();
    TaskTransaction::drawIdsFrom(idsInTurn({0x0BADC0DE, 0x00C0FFEE}));
    EXPECT_EQ(row.drawnAgain ? "00C0FFEE" : "0BADC0DE", TaskTransaction(task, kDir).getId());
  }
  // A live transaction's mark, its copies not made yet.
  for (const std::string& name : vault_test::files_in(posix(""))) ::unlink(posix(name).c_str());
  platform::FolderMark live;
  ASSERT_TRUE(live.hold(kDir, 0x0BADC0DE));
  TaskTransaction::drawIdsFrom(idsInTurn({0x0BADC0DE, 0x00C0FFEE}));
  EXPECT_EQ("00C0FFEE", TaskTransaction(task, kDir).getId());
}

// An older set's working copies left under the id a transaction draws (a
// power cut before its log, an id come round again): the transaction
// draws another, and the set it commits names every safeset saved before.
// Where every id drawn is taken, or the copy lies where the draw does not
// look (a pool file's, in another folder), the copy is never taken for the
// transaction's own, whether it is to be copied or written by its writer
// (two sets sharing a pool's folder): the save is refused, naming it, and
// the copy stays.
TEST_F(TaskTransactionTest, AnOlderCopyUnderTheDrawnIdIsNeverTakenForTheTransactions) {
  VSynchSet::createNew(task, kDir, false, DataObjects::ReplicationDirection(0));
  {
    VSynchSet set(VSynchSet::IncludePartialEntries, false);
    set.Open(kDir, task, true);
    for (std::uint32_t n : {1u, 2u}) set.AddEntry(vault_test::newSynchEntry(n));
    set.Close(true, &dropAll);
  }
  const std::string older[] = {text("synch.dat"), text("synch.mir")};
  fortySafesets(task);
  const auto plant = [&older] {
    put("synch.dat0BADC0DE", older[0]);
    put("synch.mir0BADC0DE", older[1]);
  };
  plant();
  TaskTransaction::drawIdsFrom(idsInTurn({0x0BADC0DE, 0x00C0FFEE}));
  {
    TaskTransaction transaction(task, kDir);
    EXPECT_EQ("00C0FFEE", transaction.getId());
    EXPECT_EQ("", vault_test::raisedText([&] {
                saveThrough(transaction, task, 41);
                transaction.commit();
              }));
  }
  EXPECT_EQ(upTo(41), numbersIn("synch.dat"));
  EXPECT_EQ(upTo(41), numbersIn("synch.mir"));

  // Every id drawn taken.
  plant();
  TaskTransaction::drawIdsFrom(idsInTurn({0x0BADC0DE}));
  const std::string main = text("synch.dat");
  {
    TaskTransaction transaction(task, kDir);
    ASSERT_EQ("0BADC0DE", transaction.getId());
    EXPECT_EQ("Failed to start the Task transaction: the working copy " + path("synch.dat0BADC0DE") +
                  " is there already, and was not made by this transaction; it is kept",
              vault_test::raisedText([&] { saveThrough(transaction, task, 42); }));
  }
  EXPECT_TRUE(main == text("synch.dat"));
  EXPECT_TRUE(older[0] == text("synch.dat0BADC0DE"));

  // A pool file's copy, in a folder the draw does not look in.
  for (const char* name : {"synch.dat0BADC0DE", "synch.mir0BADC0DE"}) ::unlink(posix(name).c_str());
  vault_test::write_file(otherFolder() + "/P", "1-41");
  vault_test::write_file(otherFolder() + "/P0BADC0DE", "1-2");
  // Copied or written by its writer (another set's, sharing the folder).
  for (bool copyExisting : {true, false}) {
    TaskTransaction transaction(task, kDir);
    ASSERT_EQ("0BADC0DE", transaction.getId());
    EXPECT_EQ(
        "Failed to start the Task transaction: the working copy C:\\Sync\\U\\P0BADC0DE is there already, and "
        "was not made by this transaction; it is kept",
        vault_test::raisedText([&] { transaction.getTempFile("C:\\Sync\\U", "P", copyExisting); }))
        << copyExisting;
  }
  EXPECT_EQ("1-2", vault_test::file_contents(otherFolder() + "/P0BADC0DE"));
  TaskTransaction::drawIdsFrom(nullptr);
  TaskTransaction next(task, kDir);
  const std::string copy = next.getTempFile("C:\\Sync\\U", "P", true);
  appendUnflushed(otherFolder() + "/" + copy, ",42");
  next.recordRename("C:\\Sync\\U\\" + copy, "C:\\Sync\\U\\P");
  saveThrough(next, task, 42);
  next.commit();
  EXPECT_EQ("1-41,42", vault_test::file_contents(otherFolder() + "/P"));
  EXPECT_EQ(upTo(42), numbersIn("synch.dat"));
}

// A file the log names that cannot be looked at or read now (access
// refused, too many open files) is neither damage nor other than the log
// records it: the playback is refused whole, saying so, nothing changes,
// nothing is marked, and the next playback finishes. A working copy whose
// read the medium fails may be whole: where its partner serves the set,
// its rename is left undone, and the copy is kept.
TEST_F(TaskTransactionTest, AFileTheLogNamesThatCannotBeReadNowMarksNothingAndIsKept) {
  const TaskDataObject movable = movableTask();
  const struct {
    int renamed;
    const char* rule;  // "@" followed by the file: the injected failure's
    const char* file;  // "#": the transaction's id
    bool passing;
  } rows[] = {
      {1, "PathFileExists=5", "synch.dat#", true},
      {1, "CreateFile=4", "P", true},
      {1, "ReadFile=5", "synch.mir#", true},
      {0, "ReadFile=1117", "synch.dat#", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.rule) + " " + row.file);
    const std::string id = cutAfterItsLog(movable, row.renamed);
    std::string file = row.file;
    if (file.back() == '#') file = file.substr(0, file.size() - 1) + id;
    MemoryTaskDatabase::tasks()[movable.id].status = TaskDataObject::Enabled;
    MemoryTaskDatabase::updates().clear();
    std::vector<std::string> before;
    for (const std::string& name : vault_test::files_in(posix(""))) before.push_back(name + ":" + text(name));
    vault_test::injectFileFailures((std::string(row.rule) + "@*\\" + file).c_str());
    const std::string raised = vault_test::raisedText([&] { TaskTransaction(movable, kDir).playback(); });
    vault_test::injectFileFailures("");
    EXPECT_FALSE(markedSuspect());
    if (row.passing) {
      EXPECT_EQ(0u,
                raised.rfind("The file " + path(file) + ", which the transaction log " +
                                 path(TransactionLog::DEFAULT_TRANSACTION_LOG_NAME) + " names, cannot be read now (",
                             0))
          << raised;
      std::vector<std::string> after;
      for (const std::string& name : vault_test::files_in(posix(""))) after.push_back(name + ":" + text(name));
      EXPECT_TRUE(before == after);
      EXPECT_EQ("", vault_test::raisedText([&] { TaskTransaction(movable, kDir).playback(); }));
      EXPECT_EQ(upTo(41), numbersIn("synch.dat"));
    } else {
      EXPECT_EQ("", raised);
      EXPECT_TRUE(exists(file));
      EXPECT_EQ(upTo(41), numbersIn("synch.mir"));
    }
    EXPECT_FALSE(logExists());
    EXPECT_EQ("1-41", text("P"));
  }
}

// The pool's folder beside the set's: C:\Sync\U, made; its POSIX path
// with its trailing slash.
std::string poolFolder() {
  const std::string folder = vault_test::root() + "/drives/c/Sync/U/";
  vault_test::make_dirs(folder);
  return folder;
}

// The files of the set's folder and of the pool's, by POSIX path.
std::map<std::string, std::string> filesOfSetAndPool() {
  std::map<std::string, std::string> files;
  for (const std::string& folder : {posix(""), poolFolder()}) {
    for (const std::string& name : vault_test::files_in(folder)) {
      files[folder + name] = vault_test::file_contents(folder + name);
    }
  }
  return files;
}

void putBackSetAndPool(const std::map<std::string, std::string>& files) {
  for (const std::string& folder : {posix(""), poolFolder()}) {
    for (const std::string& name : vault_test::files_in(folder)) ::unlink((folder + name).c_str());
  }
  for (const auto& file : files) vault_test::write_file(file.first, file.second);
}

// The numbers poolHolding wrote into the pool's file `name`.
std::set<std::uint32_t> heldBy(const std::string& name) {
  std::set<std::uint32_t> numbers;
  const std::string bytes = vault_test::file_contents(poolFolder() + name);
  for (std::size_t at = 0; at < bytes.size();) {
    const std::size_t end = std::min(bytes.find(' ', at), bytes.size());
    if (end > at) numbers.insert(static_cast<std::uint32_t>(std::stoul(bytes.substr(at, end - at))));
    at = end + 1;
  }
  return numbers;
}

std::vector<std::uint32_t> from(std::uint32_t first, std::uint32_t last) {
  std::vector<std::uint32_t> numbers;
  for (std::uint32_t n = first; n <= last; ++n) numbers.push_back(n);
  return numbers;
}

// Safesets 1 to 40 in the set, 1 to 10 in the pool's file 00000000.PF, 11
// to 40 in 00000001.PF, and 00000003.PF and 00000005.PF holding others'.
void setAndPoolOfForty(const TaskDataObject& task) {
  fortySafesets(task);
  for (const std::string& name : vault_test::files_in(poolFolder())) ::unlink((poolFolder() + name).c_str());
  vault_test::write_file(poolFolder() + "00000000.PF", poolHolding(upTo(10)));
  vault_test::write_file(poolFolder() + "00000001.PF", poolHolding(from(11, 40)));
  vault_test::write_file(poolFolder() + "00000003.PF", "acknowledged 3");
  vault_test::write_file(poolFolder() + "00000005.PF", "acknowledged 5");
}

// What is wrong, if anything, with the set and the pool after a way out
// was followed: the set must open, name safesets 1 to 40 at least, and
// name only what 00000000.PF and 00000001.PF hold; the pool's files in
// `kept` must be as `before` has them.
std::string lossAfterTheWayOut(const TaskDataObject& task, const std::map<std::string, std::string>& before,
                               const std::vector<std::string>& kept) {
  VSynchSet set(VSynchSet::ExcludePartialEntries, false);
  const std::string opened = vault_test::raisedText([&] { set.Open(kDir, task, false); });
  if (!opened.empty()) return "the set does not open: " + opened;
  std::set<std::uint32_t> held = heldBy("00000000.PF");
  for (std::uint32_t n : heldBy("00000001.PF")) held.insert(n);
  for (std::uint32_t n = 1; n <= 40; ++n) {
    if (set.FindEntry(n) == nullptr) return "safeset " + std::to_string(n) + " is gone from the set";
  }
  for (const char* file : {"synch.dat", "synch.mir"}) {
    for (std::uint32_t n : numbersIn(file)) {
      if (held.count(n) == 0) return std::string(file) + " names safeset " + std::to_string(n) + ", not in the pool";
    }
  }
  for (const std::string& name : kept) {
    if (vault_test::file_contents(poolFolder() + name) != before.at(poolFolder() + name)) return name + " replaced";
  }
  return "";
}

// One damaged bit in a record's name must not make the way out pair a
// copy with a file it does not stand for. A commit that adds safeset 41
// (the set, and the pool's file 00000001.PF) killed once its log is named,
// before any rename; each byte of its log then damaged in turn with a few
// bit masks (of the fixed warning lines, only each line's first byte).
// Where the log still loads, the playback finishes; where it is refused,
// the way out it gives is followed. Either way the set names
// no safeset the pool lacks, keeps every acknowledged one, and no pool
// file holding acknowledged safesets is replaced.
TEST_F(TaskTransactionTest, EveryByteOfALogDamagedInTurnLeavesAWayOutThatLosesNothing) {
  const TaskDataObject movable = movableTask();
  setAndPoolOfForty(movable);
  {
    ObservedTransaction crashed(movable, kDir);
    saveThrough(crashed, movable, 41);
    std::vector<std::uint32_t> added = from(11, 41);
    vault_test::write_file(poolFolder() + "00000001.PF" + crashed.getId(), poolHolding(added));
    crashed.recordRename("C:\\Sync\\U\\00000001.PF" + crashed.getId(), "C:\\Sync\\U\\00000001.PF");
    crashed.failAfter = 0;
    EXPECT_EQ(kCutAfterTheLog, vault_test::raisedText([&] { crashed.commit(); }));
  }
  const std::map<std::string, std::string> staged = filesOfSetAndPool();
  const std::string log = text(TransactionLog::DEFAULT_TRANSACTION_LOG_NAME);
  const std::string damaged =
      "The transaction log " + path(TransactionLog::DEFAULT_TRANSACTION_LOG_NAME) + " is damaged (";
  int refused = 0;
  // Within the fixed warning lines ahead of the id, only a line's first
  // byte (a comment's mark) changes what is read.
  const std::size_t warning = log.find("# Transaction ");
  ASSERT_NE(std::string::npos, warning);
  for (std::size_t at = 0; at < log.size(); ++at) {
    if (at < warning && at > 0 && log[at - 1] != '\n') continue;
    for (const int mask : {0x01, 0x04, 0x10}) {
      const std::string where = "byte " + std::to_string(at) + " xor " + std::to_string(mask);
      putBackSetAndPool(staged);
      std::string bytes = log;
      bytes[at] = static_cast<char>(bytes[at] ^ mask);
      put(TransactionLog::DEFAULT_TRANSACTION_LOG_NAME, bytes);
      MemoryTaskDatabase::updates().clear();
      const std::string raised = vault_test::raisedText([&] { TaskTransaction(movable, kDir).playback(); });
      if (!raised.empty()) {
        ASSERT_EQ(0u, raised.rfind(damaged, 0)) << where << ": " << raised;
        ASSERT_TRUE(followTheWayOut(raised)) << where << ": " << raised;
        ++refused;
      }
      ASSERT_EQ("", lossAfterTheWayOut(movable, staged, {"00000000.PF", "00000003.PF", "00000005.PF"}))
          << where << ": " << raised;
    }
  }
  EXPECT_GT(refused, 0);
}

// A purge killed before its log was named left its copy of 00000001.PF
// (without safeset 13) in the pool's folder; a backup's commit (safeset 41
// into 00000000.PF) then died after its last rename, and its log cannot be
// read at all (zeroed, emptied, a read the medium fails, a name that
// cannot even be looked at). Every rename is done: the refusal says so and
// names no copy and no pattern, and following it keeps 00000001.PF as it
// was. The next commit that replaces 00000001.PF sweeps the purge's copy.
TEST_F(TaskTransactionTest, AnUnreadableLogOfARenamedSetSendsNobodyToAnotherTransactionsCopy) {
  const TaskDataObject movable = movableTask();
  const std::string cases[] = {"zeroed", "emptied", "ReadFile=23", "PathFileExists=1117"};
  for (const std::string& c : cases) {
    SCOPED_TRACE(c);
    setAndPoolOfForty(movable);
    std::vector<std::uint32_t> purged = from(11, 40);
    purged.erase(purged.begin() + 2);
    vault_test::write_file(poolFolder() + "00000001.PF0BADC0DE", poolHolding(purged));
    put("Q", "old piece");
    {
      ObservedTransaction crashed(movable, kDir);
      saveThrough(crashed, movable, 41);
      std::vector<std::uint32_t> added = upTo(10);
      added.push_back(41);
      vault_test::write_file(poolFolder() + "00000000.PF" + crashed.getId(), poolHolding(added));
      crashed.recordRename("C:\\Sync\\U\\00000000.PF" + crashed.getId(), "C:\\Sync\\U\\00000000.PF");
      crashed.recordDelete(path("Q"));
      crashed.failAfter = 3;  // every rename done, the delete not
      EXPECT_EQ(kCutAfterTheLog, vault_test::raisedText([&] { crashed.commit(); }));
    }
    const std::map<std::string, std::string> before = filesOfSetAndPool();
    const std::size_t size = text(TransactionLog::DEFAULT_TRANSACTION_LOG_NAME).size();
    if (c == "zeroed") put(TransactionLog::DEFAULT_TRANSACTION_LOG_NAME, std::string(size, '\0'));
    if (c == "emptied") put(TransactionLog::DEFAULT_TRANSACTION_LOG_NAME, "");
    if (c.find('=') != std::string::npos) vault_test::injectFileFailures((c + "@*\\Crellow.exe.config").c_str());
    VSynchSet refused(VSynchSet::ExcludePartialEntries, false);
    const std::string refusal = vault_test::raisedText([&] { refused.Open(kDir, movable, false); });
    vault_test::injectFileFailures("");
    EXPECT_NE(std::string::npos, refusal.find("every rename is done, and nothing is left to rename")) << refusal;
    EXPECT_EQ(std::string::npos, refusal.find("hexadecimal")) << refusal;
    EXPECT_EQ(std::string::npos, refusal.find(" over ")) << refusal;
    ASSERT_TRUE(followTheWayOut(refusal)) << refusal;
    EXPECT_EQ("", lossAfterTheWayOut(movable, before, {"00000001.PF", "00000003.PF", "00000005.PF"}));
    EXPECT_EQ(upTo(41), numbersIn("synch.dat"));
    EXPECT_EQ(0, ::access((poolFolder() + "00000001.PF0BADC0DE").c_str(), F_OK));
  }
  // The next commit replacing 00000001.PF sweeps the purge's copy.
  TaskTransaction next(movable, kDir);
  const std::string copy = next.getTempFile("C:\\Sync\\U", "00000001.PF", true);
  next.recordRename("C:\\Sync\\U\\" + copy, "C:\\Sync\\U\\00000001.PF");
  saveThrough(next, movable, 42);
  EXPECT_EQ("", vault_test::raisedText([&] { next.commit(); }));
  EXPECT_NE(0, ::access((poolFolder() + "00000001.PF0BADC0DE").c_str(), F_OK));
}

// The POSIX folder of the pool's piece `n`, C:\Sync\Pool\Piece<n>, made;
// with its trailing slash.
std::string pieceFolder(int n) {
  const std::string folder = vault_test::root() + "/drives/c/Sync/Pool/Piece" + std::to_string(100 + n) + "/";
  vault_test::make_dirs(folder);
  return folder;
}
std::string pieceFile(int n) { return "C:\\Sync\\Pool\\Piece" + std::to_string(100 + n) + "\\safeset.piece"; }

// Safesets 1 to 40 in the set and in the pool's index (C:\Sync\U\index),
// then a backup of safeset 41 through a transaction: a new piece of the
// pool in each of `pieces` folders of its own, the index naming 41, the set
// (its renames recorded first, as a save records them), the commit killed
// once its log is named, before any rename. The pool's folders, POSIX.
std::vector<std::string> cutBackupIntoPieces(const TaskDataObject& task, int pieces) {
  fortySafesets(task);
  std::vector<std::string> folders = {poolFolder()};
  for (const std::string& folder : {poolFolder(), vault_test::root() + "/drives/c/Sync/Pool/"}) {
    vault_test::make_dirs(folder);
    for (const std::string& name : vault_test::files_in(folder)) ::unlink((folder + name).c_str());
  }
  vault_test::write_file(poolFolder() + "index", poolHolding(upTo(40)));
  ObservedTransaction crashed(task, kDir);
  saveThrough(crashed, task, 41);
  const std::string id = crashed.getId();
  for (int n = 0; n < pieces; ++n) {
    folders.push_back(pieceFolder(n));
    for (const std::string& name : vault_test::files_in(folders.back())) ::unlink((folders.back() + name).c_str());
    vault_test::write_file(folders.back() + "safeset.piece" + id, "41");
    crashed.recordRename(pieceFile(n) + id, pieceFile(n));
  }
  vault_test::write_file(poolFolder() + "index" + id, poolHolding(upTo(41)));
  crashed.recordRename("C:\\Sync\\U\\index" + id, "C:\\Sync\\U\\index");
  crashed.failAfter = 0;
  EXPECT_EQ(kCutAfterTheLog, vault_test::raisedText([&] { crashed.commit(); }));
  return folders;
}

// What the set names that the pool lacks, after a way out was followed:
// safeset 41 where the index does not hold it or a piece of it is not in
// place; empty where nothing. The set must open and name 1 to 40.
std::string lackedByThePieces(const TaskDataObject& task, int pieces) {
  VSynchSet set(VSynchSet::ExcludePartialEntries, false);
  const std::string opened = vault_test::raisedText([&] { set.Open(kDir, task, false); });
  if (!opened.empty()) return "the set does not open: " + opened;
  for (std::uint32_t n = 1; n <= 40; ++n) {
    if (set.FindEntry(n) == nullptr) return "safeset " + std::to_string(n) + " is gone from the set";
  }
  if (set.FindEntry(41) == nullptr && numbersIn("synch.mir") == upTo(40)) return "";
  if (heldBy("index").count(41) == 0) return "the set names safeset 41, which the index lacks";
  for (int n = 0; n < pieces; ++n) {
    if (vault_test::file_contents(pieceFolder(n) + "safeset.piece") != "41") {
      return "the set names safeset 41, whose piece " + pieceFile(n) + " is not in place";
    }
  }
  return "";
}

// A backup into many pieces of a pool, each in a folder of its own, cut
// once its log is named; the log then damaged, every line of it readable
// (its CRC's last digit) or its second 4 KiB block zeroed, the index's line
// among the lost. The refusal names every copy its log holds, past any
// number of folders, or says that it could not read them all and has the
// set's own renamed only once none is left: followed as written, the set
// names nothing its pool lacks. Where a piece's folder cannot be listed
// (EIO), the refusal names it as one that cannot be looked at now and
// gives no step, and once it can be, the next one gives the whole way out.
TEST_F(TaskTransactionTest, AWayOutOfALogReadInPartNeverLeavesTheSetNamingWhatThePoolLacks) {
  const TaskDataObject movable = movableTask();
  const struct {
    int pieces;
    bool zeroed;    // else a bad CRC
    int unlisted;   // the piece whose folder cannot be listed at first, or -1
  } cases[] = {{70, false, -1}, {60, true, -1}, {5, false, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.pieces) + (c.zeroed ? " pieces, a block zeroed" : " pieces, a bad CRC") +
                 (c.unlisted < 0 ? "" : ", a folder unlisted"));
    const std::vector<std::string> pools = cutBackupIntoPieces(movable, c.pieces);
    std::string bytes = text(TransactionLog::DEFAULT_TRANSACTION_LOG_NAME);
    if (c.zeroed) {
      ASSERT_GT(bytes.find("C:\\Sync\\U\\index"), 4096u);
      std::fill(bytes.begin() + 4096,
                bytes.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(bytes.size(), 8192)), '\0');
    } else {
      bytes[bytes.size() - 3] = bytes[bytes.size() - 3] == '0' ? '1' : '0';
    }
    put(TransactionLog::DEFAULT_TRANSACTION_LOG_NAME, bytes);
    if (c.unlisted >= 0) {
      ASSERT_TRUE(platform::power_loss::fail_listings_of(pieceFolder(c.unlisted), EIO));
      VSynchSet refused(VSynchSet::ExcludePartialEntries, false);
      const std::string refusal = vault_test::raisedText([&] { refused.Open(kDir, movable, false); });
      platform::power_loss::reset();
      const std::string folder = pieceFile(c.unlisted).substr(0, pieceFile(c.unlisted).rfind('\\') + 1);
      EXPECT_NE(std::string::npos, refusal.find("folders that cannot be looked at now: " + folder + " (")) << refusal;
      EXPECT_FALSE(followTheWayOut(refusal, pools)) << refusal;
    }
    VSynchSet refused(VSynchSet::ExcludePartialEntries, false);
    const std::string refusal = vault_test::raisedText([&] { refused.Open(kDir, movable, false); });
    ASSERT_EQ(
        0u, refusal.find("The transaction log " + path(TransactionLog::DEFAULT_TRANSACTION_LOG_NAME) + " is damaged ("))
        << refusal;
    if (c.zeroed) {
      EXPECT_NE(std::string::npos,
                refusal.find(" of the " + std::to_string(c.pieces + 3) + " records its count line gives could be read"))
          << refusal;
    } else {
      EXPECT_NE(std::string::npos, refusal.find("C:\\Sync\\U\\index")) << refusal;
    }
    ASSERT_TRUE(followTheWayOut(refusal, pools)) << refusal;
    EXPECT_EQ("", lackedByThePieces(movable, c.pieces)) << refusal;
    EXPECT_EQ(upTo(41), numbersIn("synch.dat"));
  }
}

// A commit sweeps, in each folder of a file it replaces and where it holds
// its mark, the copies of that file that earlier transactions left (a kill
// before their log): not one whose id a live transaction's mark holds,
// not another file's, and nothing while a log lies in the set's folder or
// in the folder swept (another set's, kept beside its pool files), either
// of which may name any copy; nor one whose id a log's trace there bears,
// whose log went before its renames were done.
TEST_F(TaskTransactionTest, ACommitSweepsEarlierTransactionsCopiesOfWhatItReplaces) {
  fortySafesets(task);
  const std::string pool = poolFolder();
  platform::FolderMark live;
  ASSERT_TRUE(live.hold("C:\\Sync\\U\\", 0x0C0FFEE0));
  const struct {
    const char* shown;
    const char* log;  // where a pending log lies: "T", "U" or none
    bool trace;       // a trace of 0BADC0DE's log in the folder swept
    bool keptP;       // P0BADC0DE
    bool keptp;       // p0badc0d1
  } rows[] = {
      {"a log in the set's folder", "T", false, true, true},
      {"a log in the folder swept", "U", false, true, true},
      {"a trace in the folder swept", "", true, true, false},
      {"nothing", "", false, false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.shown);
    for (const char* name : {"P", "PQ", "P0BADC0DE", "PQ0BADC0DE", "p0badc0d1", "P0C0FFEE0", "R0BADC0DE"}) {
      vault_test::write_file(pool + name, name);
    }
    if (*row.log != '\0') {
      TransactionLog log(std::string("C:\\Sync\\") + row.log, TransactionLog::DEFAULT_TRANSACTION_LOG_NAME);
      log.addRecord(TransactionRecord(TransactionRecord::DELETE, 1, "C:\\Sync\\" + std::string(row.log) + "\\gone"));
      ASSERT_TRUE(log.save());
    }
    const std::string trace =
        pool + TransactionLog::traceName(TransactionLog::DEFAULT_TRANSACTION_LOG_NAME, "0BADC0DE");
    if (row.trace) vault_test::write_file(trace, "");
    TaskTransaction transaction(task, kDir);
    for (const char* name : {"P", "PQ"}) {
      const std::string copy = transaction.getTempFile("C:\\Sync\\U", name, true);
      vault_test::write_file(pool + copy, "new");
      transaction.recordRename("C:\\Sync\\U\\" + copy, "C:\\Sync\\U\\" + std::string(name));
    }
    const std::string raised = vault_test::raisedText([&] { transaction.commit(); });
    EXPECT_EQ(row.keptP, ::access((pool + "P0BADC0DE").c_str(), F_OK) == 0);
    EXPECT_EQ(row.keptP, ::access((pool + "PQ0BADC0DE").c_str(), F_OK) == 0);
    EXPECT_EQ(row.keptp, ::access((pool + "p0badc0d1").c_str(), F_OK) == 0);
    EXPECT_EQ(0, ::access((pool + "P0C0FFEE0").c_str(), F_OK));
    EXPECT_EQ(0, ::access((pool + "R0BADC0DE").c_str(), F_OK));
    // Only the set's own pending log refuses the commit.
    EXPECT_EQ(std::string(row.log) == "T", !raised.empty()) << raised;
    if (raised.empty()) {
      EXPECT_EQ("new", vault_test::file_contents(pool + "P"));
    }
    for (const std::string& folder : {posix(""), pool}) {
      ::unlink((folder + TransactionLog::DEFAULT_TRANSACTION_LOG_NAME).c_str());
    }
    ::unlink(trace.c_str());
  }
}

// "Is it there?" has three answers for the folders a set's file is judged
// by: a folder (the file's, or the log's) that cannot be looked at makes
// no answer, and raises, rather than "not the set's" (which would rename
// the set's file among the others, before them).
TEST_F(TaskTransactionTest, ASetFileIsJudgedOnlyWhereItsFoldersCanBeLookedAt) {
  ObservedTransaction transaction(task, kDir);
  const std::string pool = poolFolder();
  EXPECT_TRUE(transaction.isSetFile(path("synch.dat")));
  EXPECT_FALSE(transaction.isSetFile("C:\\Sync\\U\\synch.dat"));
  EXPECT_FALSE(transaction.isSetFile("C:\\Sync\\V\\synch.mir"));
  EXPECT_FALSE(transaction.isSetFile(path("P")));
  for (const std::string& folder : {posix(""), pool}) {
    SCOPED_TRACE(folder);
    ASSERT_TRUE(platform::power_loss::fail_looks_of(folder, EIO));
    for (const std::string& file : {path("synch.dat"), std::string("C:\\Sync\\U\\synch.dat")}) {
      if (file.find("\\U\\") != std::string::npos || folder == posix("")) {
        EXPECT_NE("", vault_test::raisedText([&] { transaction.isSetFile(file); })) << file;
      }
    }
    platform::power_loss::reset();
  }
}

TEST(SecondaryPoolTaskTransactionTest, CopiesShareOneTransaction) {
  vault_test::make_dirs(posix(""));
  TaskDataObject task = vault_test::useMemorySynchTask(kDir);
  boost::shared_ptr<TaskTransaction> shared(new TaskTransaction(task, kDir));
  Pool::SecondaryPoolTaskTransaction first(shared);
  Pool::SecondaryPoolTaskTransaction second = first;
  shared.reset();
  EXPECT_EQ(first.getTransaction(), second.getTransaction());
  EXPECT_EQ(first.getTransaction().use_count(), 3);
  MemoryTaskDatabase::remove();
}

}  // namespace
