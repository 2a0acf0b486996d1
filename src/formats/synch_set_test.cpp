/*
 * Runs VSynchSet on files in a test directory: the tests write synch.dat and synch.mir, open a set
 * there and check the entries, journal number, log lines, task status and errors that follow.
 * Current-format files are built through RecordContainer and old-format ones through OldWriter;
 * damage is done afterwards by changing bytes, cutting, deleting or injecting read failures. The
 * fixture holds task 17 in an in-memory database and records job submissions instead of running
 * them. Both outlast a single pass of a loop, so loops that check the status or the submissions
 * reset them first.
 */
#include "formats/synch_set.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "database/local_settings.h"
#include "formats/record_container.h"
#include "formats/sync_entry_record.h"
#include "formats/task_transaction_interface.h"
#include "formats/transaction_log.h"
#include "foundation/error.h"
#include "foundation/os_time.h"
#include "foundation/settings.h"
#include "jobs/job_submission.h"
#include "platform/coding.h"
#include "storage_io/file_base.h"
#include "storage_io/file_services.h"
#include "storage_io/index_file_base.h"
#include "tests/support/file_contents.h"
#include "tests/support/injected_file_failures.h"
#include "tests/support/log_lines.h"
#include "tests/support/memory_task_database.h"
#include "tests/support/old_synch_writer.h"
#include "tests/support/raised_text.h"
#include "tests/support/vault_test_environment.h"

namespace {

using DataObjects::TaskDataObject;
using vault_test::MemoryTaskDatabase;
using vault_test::OldWriter;

const char kDir[] = "C:\\Sync\\T";

// Host path of a file in the directory that kDir names in Windows form. Calls such as unlink and
// rename and the byte-level helpers need this spelling, while sets and containers are given the
// one from path().
std::string posix(const std::string& name) { return vault_test::root() + "/drives/c/Sync/T/" + name; }
std::string path(const std::string& name) { return std::string(kDir) + "\\" + name; }

// The backup time depends on `day` alone, so two entries given the same day tie on time. The
// default peripheral 0x10000 is the plain online value; with 0x110000 the entry is reported as
// partial by IsOnlinePartial().
VSynchEntry entry(std::uint32_t number, std::uint32_t flags, int day, std::uint32_t peripheral = 0x10000,
                  bool active = true) {
  VSynchEntry e;
  e.active = active;
  e.synchnum = number;
  e.flags = flags;
  e.backuptime = isotime(2026, 5, day, 10, 0, 0);
  e.peripheral = peripheral;
  e.location = VFileName("C:\\Vault\\T\\" + std::to_string(number));
  return e;
}

// A current-format file of `entries` with `journal`, as the writer leaves it.
void writeCurrent(const std::string& name, const std::vector<VSynchEntry>& entries, std::uint32_t journal) {
  // The journal number goes into the header's task area as four little-endian bytes at offset 40,
  // and an opened set reports it through getJournalNumber(). It is set before commit() so that the
  // committed header carries it.
  RecordContainer<SyncEntryRecord> file;
  file.open(path(name).c_str(), FileBase::MODE_WRITE, FileBase::HINT_SEQUENTIAL);
  OutputRecordContainerIterator<SyncEntryRecord> out(file);
  for (const VSynchEntry& e : entries) *out++ = e;
  file.header().setTaskIdentification("nullptr");
  coding::put_le32(file.header().taskArea + 40, journal);
  file.commit(true, name.c_str());
  file.close(true);
}

// Rewrites the whole file with one byte changed, keeping its length. No check value is recomputed,
// which is why a change inside a record makes the file fail verification. `at` must lie inside the
// file, because the index is not checked.
void patch(const std::string& name, std::size_t at, char byte) {
  std::string bytes = vault_test::file_contents(posix(name));
  bytes[at] = byte;
  vault_test::write_file(posix(name), bytes);
}

// Builds a version 3 image in memory: the header with the journal number, one record per number,
// the end tag 0xAA and the journal number again. The reader compares the two journal values, so
// they have to be equal for the image to count as whole.
std::string oldFile(std::uint32_t journal, const std::vector<std::uint32_t>& numbers) {
  OldWriter w;
  w.header(3, journal);
  for (std::uint32_t n : numbers) w.entry(3, n, "C:\\Vault\\T\\" + std::to_string(n));
  w.u8(0xAA);
  w.u32(journal);
  return w.bytes;
}

// One recorded call of the job submitter. The arguments are copied into strings so that they can
// still be checked once the caller's array is gone.
struct Submission {
  std::string queue;
  std::string program;
  int priority;
  std::vector<std::string> arguments;
};

class SynchSetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // posix("") is the directory itself with its trailing slash, so this creates the place where
    // the tests put their files.
    vault_test::make_dirs(posix(""));
    MemoryTaskDatabase::clear();
    MemoryTaskDatabase::install();
    task.id = 17;
    task.name = "Daily";
    task.guid = "5b0c2b4e-0000-4000-8000-000000000017";
    task.standalone = true;
    task.synchLocation = std::string(kDir) + "\\";
    // The database gets its own copy. A set marks that stored record and leaves `task` as it was,
    // so assigning `task` again resets the status between rounds.
    MemoryTaskDatabase::tasks()[17] = task;
    // The lambda captures `this`, so the former submitter must be back in place before the fixture
    // is destroyed; TearDown() does that.
    saved = setJobSubmitter([this](const char* queue, const char* program, SubmitPriority priority, int count,
                                   const char* const* arguments) {
      submissions.push_back(
          {queue, program, static_cast<int>(priority), std::vector<std::string>(arguments, arguments + count)});
      return submitResult;
    });
  }
  void TearDown() override {
    setJobSubmitter(saved);
    MemoryTaskDatabase::remove();
  }

  // What `call` logged, without the line prefixes.
  template <typename Call>
  static std::string logged(Call call) {
    // The log is read from captured standard output. `call` must not let an error escape, or the
    // capture would be left running; callers that expect one put raisedText() inside `call`.
    testing::internal::CaptureStdout();
    call();
    return vault_test::withoutLogPrefixes(testing::internal::GetCapturedStdout());
  }
  // The added newline ties the match to the end of a log line, so a message that goes on after
  // `line` does not count. The start is not tied: `line` may be the tail of a longer message.
  static bool has(const std::string& log, const std::string& line) {
    return log.find(line + "\n") != std::string::npos;
  }

  TaskDataObject task;
  JobSubmitter saved;
  std::vector<Submission> submissions;
  // What the recorded submitter returns. The set logs a result of 1 as a successful request and 0
  // as a failed one.
  int submitResult = 1;
};

// A transaction that names working copies "<name>.work".
class WorkingCopies : public TaskTransactionInterface {
 public:
  // Records the request and answers with a bare name, without the directory. It creates no file,
  // so a test has to write the ".work" file itself before it opens a set with this transaction.
  std::string getTempFile(const std::string& directory, const std::string& fileName, bool copyExisting) override {
    asked.push_back(directory + fileName + (copyExisting ? " copy" : ""));
    return fileName + ".work";
  }
  // Nothing is carried out on commit, so a test that wants the working copies under their final
  // names renames them itself.
  void commit() override {}
  void recordRename(std::uint64_t, const std::string&, std::uint64_t, const std::string&) override {}
  void recordRename(const std::string&, const std::string&) override {}
  void recordDelete(const std::string&, std::uint64_t) override {}
  void recordDelete(const std::string&) override {}
  void playback() override {}
  std::vector<std::string> asked;
};

// Corrupt and Version1 start as good files and get one byte changed afterwards; Missing stands for
// a file that is not written.
enum FileKind { Good, Corrupt, Missing, Version1 };

// Missing leaves a file from an earlier round where it is, so callers unlink first. Corrupt needs
// at least one entry: records start at byte 512 and the location lies at offset 69 in a record, so
// byte 582 is the second character of the first location, and "C:\Vault" becomes "CZ\Vault".
void makeFile(const std::string& name, FileKind kind, std::uint32_t journal, const std::vector<VSynchEntry>& entries) {
  if (kind == Missing) return;
  writeCurrent(name, entries, journal);
  if (kind == Corrupt) patch(name, 512 + 70, 'Z');
  if (kind == Version1) patch(name, 8, 1);
}

TEST_F(SynchSetTest, LoaderChoosesTheNewerIntactFile) {
  // The main file has two entries and the mirror one, so the entry count shows which file was
  // loaded even when the journal numbers are equal.
  const std::vector<VSynchEntry> mainEntries{entry(1, 1, 1), entry(2, 1, 2)};
  const std::vector<VSynchEntry> mirrorEntries{entry(1, 1, 1)};
  const struct {
    FileKind main;
    std::uint32_t mainJournal;
    FileKind mirror;
    std::uint32_t mirrorJournal;
    std::uint32_t journal;
    std::uint32_t entries;
    std::vector<std::string> warnings;
  } rows[] = {
      // Equal journals, main corrupt: the mirror without the mismatch warning.
      {Corrupt, 5, Good, 5, 5, 1, {"Using data from MIRROR synch file"}},
      {Good,
       7,
       Good,
       6,
       7,
       2,
       {"Main and mirror synch files have mismatching journal numbers", "Using data from MAIN synch file"}},
      {Corrupt,
       7,
       Good,
       6,
       6,
       1,
       {"Main and mirror synch files have mismatching journal numbers", "Using data from MIRROR synch file"}},
      {Missing, 0, Good, 3, 3, 1, {"Missing MAIN synch file", "Using data from MIRROR synch file"}},
      {Good, 4, Good, 4, 4, 2, {}},
      // Journals ignored below version 2: nothing loaded, no word on the choice.
      {Version1,
       8,
       Version1,
       8,
       0,
       0,
       {"Unexpected format version in file 'C:\\Sync\\T\\synch.dat'",
        "Unexpected format version in file 'C:\\Sync\\T\\synch.mir'"}},
  };
  for (const auto& row : rows) {
    // The pointer difference is the row's index, which is then printed with a failure.
    SCOPED_TRACE(&row - rows);
    ::unlink(posix("synch.dat").c_str());
    ::unlink(posix("synch.mir").c_str());
    makeFile("synch.dat", row.main, row.mainJournal, mainEntries);
    makeFile("synch.mir", row.mirror, row.mirrorJournal, mirrorEntries);
    VSynchSet set;
    // Open() returns 1 in every row, including the version 1 row that loads nothing.
    const std::string log = logged([&] { EXPECT_EQ(set.Open(kDir, task, false), 1); });
    EXPECT_EQ(set.getJournalNumber(), row.journal);
    EXPECT_EQ(set.NumEntries(), row.entries);
    EXPECT_FALSE(set.isOldFileFormat());
    // This tells a set whose records could not be read from one that is really empty: both have 0
    // entries.
    EXPECT_EQ(set.hasUnloadedRecords(), row.main == Version1);
    std::size_t warnings = 0;
    // Counting the warnings as well as looking for the expected ones makes a surplus warning fail
    // the row. The code with its blank is 12 characters long, so the message starts at `at` + 12;
    // 25 is the length of the name compared there.
    for (std::size_t at = log.find("QOLT-W-0002 "); at != std::string::npos; at = log.find("QOLT-W-0002 ", at + 1)) {
      // The file cache asks the test's database, which has no answer.
      if (log.compare(at + 12, 25, "getFileCacheConfiguration") != 0) ++warnings;
    }
    EXPECT_EQ(warnings, row.warnings.size()) << log;
    for (const std::string& w : row.warnings) EXPECT_TRUE(has(log, "QOLT-W-0002 " + w)) << log;
    // The corrupt main file is still reported as an error although the opening succeeds from the
    // mirror.
    if (row.main == Corrupt) {
      EXPECT_TRUE(has(log, "QOLT-E-0003 Error verifying 'C:\\Sync\\T\\synch.dat':")) << log;
    }
  }
}

TEST_F(SynchSetTest, BothFilesCorruptMarkTheTaskSuspect) {
  makeFile("synch.dat", Corrupt, 3, {entry(1, 1, 1)});
  makeFile("synch.mir", Corrupt, 3, {entry(1, 1, 1)});
  VSynchSet set;
  const char kText[] = "Both the main and mirror synch files are physically corrupted: can not recover";
  EXPECT_EQ(vault_test::raisedText([&] { set.Open(kDir, task, true); }), kText);
  // The status is read from the database record, since `task` is only the copy it was made from.
  EXPECT_EQ(MemoryTaskDatabase::tasks()[17].status, static_cast<std::uint32_t>(TaskDataObject::Suspect));
  EXPECT_EQ(set.NumEntries(), 0u);
}

// Damage to a file's head (its signature changed or unreadable, the file
// cut short or zeroed, a bad sector) is damage as a failed check is: the set opens from
// the partner with every entry, a save rewrites both, and both heads
// damaged are refused as both damaged with the task marked.
TEST_F(SynchSetTest, ADamagedHeadIsServedByItsPartner) {
  std::vector<VSynchEntry> six;
  for (std::uint32_t n = 1; n <= 6; ++n) six.push_back(entry(n, 1, static_cast<int>(n)));
  // Makes a damage function for a given length. The size is captured by value because the returned
  // function is called after cutTo() has ended.
  const auto cutTo = [](std::size_t size) {
    return [size](const std::string& name) {
      vault_test::write_file(posix(name), vault_test::file_contents(posix(name)).substr(0, size));
    };
  };
  // The order of the rows matters: the last part of the test picks two of them by index.
  const struct {
    const char* what;
    std::function<void(const std::string&)> damage;
  } damages[] = {
      {"signature byte", [](const std::string& name) { patch(name, 0, '\x11'); }},
      {"head zeroed",
       [](const std::string& name) {
         std::string bytes = vault_test::file_contents(posix(name));
         std::fill(bytes.begin(), bytes.begin() + 512, '\0');
         vault_test::write_file(posix(name), bytes);
       }},
      {"cut to 2 bytes", cutTo(2)},
      {"cut to 0 bytes", cutTo(0)},
      // A bad sector: every read of the file fails until a save replaces it.
      {"unreadable",
       [](const std::string& name) { vault_test::injectFileFailures(("ReadFile=1117@*\\" + name + "*").c_str()); }},
  };
  for (const auto& damage : damages) {
    for (const char* damaged : {"synch.dat", "synch.mir"}) {
      for (bool transacted : {false, true}) {
        SCOPED_TRACE(std::string(damage.what) + " " + damaged + (transacted ? " transacted" : ""));
        // A Suspect status from an earlier round would fail the status check below, so the stored
        // task is put back first.
        MemoryTaskDatabase::tasks()[17] = task;
        makeFile("synch.dat", Good, 7, six);
        makeFile("synch.mir", Good, 7, six);
        damage.damage(damaged);
        WorkingCopies transaction;
        if (transacted) {
          for (const char* name : {"synch.dat", "synch.mir"}) {
            // The copies are taken after the damage, so that the transaction's files carry it as
            // well.
            vault_test::write_file(posix(name) + ".work", vault_test::file_contents(posix(name)));
          }
        }
        VSynchSet set;
        if (transacted) set.setTaskTransaction(&transaction);
        const std::string log =
            logged([&] { EXPECT_EQ(vault_test::raisedText([&] { set.Open(kDir, task, true); }), ""); });
        EXPECT_EQ(set.NumEntries(), 6u);
        EXPECT_EQ(set.getJournalNumber(), 7u);
        // The mirror is announced as the source just when the main file is the damaged one; with a
        // damaged mirror this line must be absent.
        EXPECT_EQ(has(log, "QOLT-W-0002 Using data from MIRROR synch file"), std::string(damaged) == "synch.dat")
            << log;
        // Both files were written with journal 7. A head that cannot be read must not be reported
        // as a difference in journal numbers.
        EXPECT_EQ(log.find("mismatching journal"), std::string::npos) << log;
        EXPECT_NE(MemoryTaskDatabase::tasks()[17].status, static_cast<std::uint32_t>(TaskDataObject::Suspect));

        // The injected failures go by file name, so they would also hit the rewritten files when
        // the set is opened again.
        if (damage.what == std::string("unreadable")) vault_test::injectFileFailures("");
        // The set is handed a heap-allocated entry, and the test does not delete it. It raises the
        // count from 6 to 7, which tells the saved files from the earlier ones.
        set.AddEntry(new VSynchEntry(entry(7, 1, 7)));
        EXPECT_EQ(vault_test::raisedText([&] { set.Close(true, nullptr); }), "");
        // Takes the place of the transaction's commit, which does nothing here.
        if (transacted) {
          for (const char* name : {"synch.dat", "synch.mir"}) {
            ASSERT_EQ(0, ::rename((posix(name) + ".work").c_str(), posix(name).c_str()));
            // The header holds the file's own name, so after the rename on disk it has to be
            // changed to match.
            IndexFileBase::changeFileNameInHeader(VFileName(path(name)), VFileName(name), 0);
          }
        }
        VSynchSet reopened;
        const std::string again = logged([&] { reopened.Open(kDir, task, false); });
        EXPECT_EQ(reopened.NumEntries(), 7u);
        // Seven entries could come from one good file. The absence of error lines is the check
        // that the damaged partner was replaced too.
        EXPECT_EQ(again.find("QOLT-E-"), std::string::npos) << again;
      }
    }
  }

  makeFile("synch.dat", Good, 7, six);
  makeFile("synch.mir", Good, 7, six);
  // Rows 0 and 3 are the changed signature byte and the cut to 0 bytes, so the two files are
  // damaged in different ways and still count as both corrupted.
  damages[0].damage("synch.dat");
  damages[3].damage("synch.mir");
  VSynchSet set;
  EXPECT_EQ(vault_test::raisedText([&] { set.Open(kDir, task, false); }),
            "Both the main and mirror synch files are physically corrupted: can not recover");
  EXPECT_EQ(MemoryTaskDatabase::tasks()[17].status, static_cast<std::uint32_t>(TaskDataObject::Suspect));
}

// A damaged file whose partner is missing has nothing to fall back on: the
// set is refused, not read as empty, and neither an open nor a save of a set
// opened before the damage changes the files.
TEST_F(SynchSetTest, ALoneDamagedFileIsRefusedAndKept) {
  std::vector<VSynchEntry> six;
  for (std::uint32_t n = 1; n <= 6; ++n) six.push_back(entry(n, 1, static_cast<int>(n)));
  const struct {
    const char* damaged;
    const char* gone;
    const char* text;
  } rows[] = {
      {"synch.dat", "synch.mir",
       "The main synch file is physically corrupted and the mirror synch file is missing: can not recover"},
      {"synch.mir", "synch.dat",
       "The mirror synch file is physically corrupted and the main synch file is missing: can not recover"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.damaged);
    MemoryTaskDatabase::tasks()[17] = task;
    makeFile("synch.dat", Good, 7, six);
    makeFile("synch.mir", Good, 7, six);
    // Opened while both files are whole, so it has six entries in memory. A save that did not look
    // at the files again would write them over the damaged one.
    VSynchSet early;
    ASSERT_EQ(early.Open(kDir, task, false), 1);
    ASSERT_EQ(early.NumEntries(), 6u);

    // Writes the file anew with the same journal number and entries and then changes one byte, so
    // nothing but the check can tell it from the good one.
    makeFile(row.damaged, Corrupt, 7, six);
    ASSERT_EQ(0, ::unlink(posix(row.gone).c_str()));
    // The bytes after the damage; the refused opening and the refused save must both leave them as
    // they are.
    const std::string kept = vault_test::file_contents(posix(row.damaged));

    VSynchSet set;
    EXPECT_EQ(vault_test::raisedText([&] { set.Open(kDir, task, false); }), row.text);
    // The error text alone would not show whether entries from the damaged file stayed behind in
    // the set.
    EXPECT_EQ(set.NumEntries(), 0u);
    EXPECT_EQ(MemoryTaskDatabase::tasks()[17].status, static_cast<std::uint32_t>(TaskDataObject::Suspect));

    // The save rereads the files under the lock: the same refusal.
    early.AddEntry(new VSynchEntry(entry(7, 1, 7)));
    EXPECT_EQ(vault_test::raisedText([&] { early.Close(true, nullptr); }), row.text);
    EXPECT_EQ(vault_test::file_contents(posix(row.damaged)), kept);
    // A refused save must not create the missing partner either.
    EXPECT_FALSE(FileBase::exists(path(row.gone)));
    ::unlink(posix(row.damaged).c_str());
  }
}

TEST_F(SynchSetTest, PartialEntriesByMode) {
  // The second entry has 0x110000, which is 0x10000 with 0x100000 added. Both files hold two
  // entries, so a count of 1 comes from the mode given to the constructor and not from the files.
  writeCurrent("synch.dat", {entry(1, 1, 1), entry(2, 1, 2, 0x110000)}, 2);
  writeCurrent("synch.mir", {entry(1, 1, 1), entry(2, 1, 2, 0x110000)}, 2);
  VSynchSet exclude(VSynchSet::ExcludePartialEntries);
  exclude.Open(kDir, task, false);
  EXPECT_EQ(exclude.NumEntries(), 1u);
  VSynchSet include(VSynchSet::IncludePartialEntries);
  include.Open(kDir, task, false);
  EXPECT_EQ(include.NumEntries(), 2u);
  EXPECT_TRUE(include.FindEntry(2)->IsOnlinePartial());
}

TEST_F(SynchSetTest, AnUnterminatedLocationIsRefusedNamingTheFile) {
  writeCurrent("synch.dat", {entry(1, 1, 1)}, 2);
  std::string bytes = vault_test::file_contents(posix("synch.dat"));
  // Fills the whole 512-byte location of the first record, which starts 69 bytes after the
  // 512-byte header, so that no zero is left to end the text.
  bytes.replace(512 + 69, 512, std::string(512, 'x'));
  vault_test::write_file(posix("synch.dat"), bytes);
  // Write the CRC again so that the file is intact apart from its location.
  {
    RecordContainer<SyncEntryRecord> file;
    file.open(path("synch.dat").c_str(), FileBase::MODE_WRITE, FileBase::HINT_SEQUENTIAL);
    // Writes the one record back as raw bytes. It is 605 bytes long: the location ends at 69 + 512
    // = 581 and 24 bytes follow. `bytes` was read beforehand, so opening the file for writing
    // cannot lose the altered record.
    file.write(bytes.data() + 512, 605);
    file.header().setTaskIdentification("nullptr");
    coding::put_le32(file.header().taskArea + 40, 2);
    file.commit(true, "synch.dat");
    file.close(true);
  }
  VSynchSet set;
  try {
    // The file passes its check, so this is not the case of a corrupted file: the error must come
    // from the record's content.
    set.Open(kDir, task, false);
    FAIL();
  } catch (const VaultUtilities::Error& error) {
    // Module 36 and code 4355 are the pair VSynchStream also raises for an invalid format; here
    // the message is the full path of the file.
    EXPECT_TRUE(error.matches(36, 4355));
    EXPECT_EQ(error.getErrorMessage(), "C:\\Sync\\T\\synch.dat");
  }
  EXPECT_EQ(set.NumEntries(), 0u);
}

TEST_F(SynchSetTest, OldFormatIsReadFromTheNewerFile) {
  // The main file has more entries but the lower journal number, 4 against 5. One entry and
  // journal 5 therefore show that the journal decides and not the size.
  vault_test::write_file(posix("synch.dat"), oldFile(4, {1, 2}));
  vault_test::write_file(posix("synch.mir"), oldFile(5, {1}));
  VSynchSet set;
  set.Open(kDir, task, false);
  EXPECT_TRUE(set.isOldFileFormat());
  EXPECT_EQ(set.getJournalNumber(), 5u);
  EXPECT_EQ(set.NumEntries(), 1u);
  // A read-only set let go of the files: another opening works; one for
  // update keeps them until it goes.
  {
    VSynchSet again;
    again.Open(kDir, task, true);
    EXPECT_EQ(again.NumEntries(), 1u);
  }

  // One unreadable file gives way to the other; both unreadable fail.
  vault_test::write_file(posix("synch.mir"), std::string("\xFA\xF3\x09\x00", 4));
  VSynchSet oneBad;
  oneBad.Open(kDir, task, false);
  EXPECT_EQ(oneBad.getJournalNumber(), 4u);
  EXPECT_EQ(oneBad.NumEntries(), 2u);
  // The four bytes are a correct signature and a version word made of 9 and 0. ReadFileHeader()
  // accepts versions 1 to 3, so it refuses the file before it reads a journal number.
  vault_test::write_file(posix("synch.dat"), std::string("\xFA\xF3\x09\x00", 4));
  VSynchSet bothBad;
  EXPECT_EQ(vault_test::raisedText([&] { bothBad.Open(kDir, task, false); }),
            "Both the main and mirror synch files are physically corrupted: can not recover");
}

// An old-format file that is empty (no header) says nothing of the set: it
// is damaged as one cut short or with a changed trailer is. Beside a whole
// partner the set opens from that one and a save rewrites both; beside a
// damaged or empty partner, or alone, the set is refused and the task
// marked, and the save of a set opened before the damage changes no file.
TEST_F(SynchSetTest, AnEmptyOldFormatFileIsDamagedAsAnUnreadableOne) {
  const std::string whole = oldFile(7, {1, 2, 3});
  std::string trailer = whole;
  // The last byte belongs to the journal number repeated after the end tag. Changing it makes the
  // trailer differ from the header's 7, which ReadFileTrailer() refuses once the entries have been
  // read.
  trailer.back() = '\x55';
  const std::string both = "Both the main and mirror synch files are physically corrupted: can not recover";
  // Each partner is tried with either file as the empty one. The cut at 8 + 30 bytes keeps the
  // header, which is 2 bytes of signature, 2 of version and 4 of journal number, and ends inside
  // the first entry.
  const struct {
    const char* what;
    std::string bytes;  // the partner as the damage leaves it
    bool gone;
    std::string refusal[2];  // when synch.dat is the empty one, and when synch.mir is; none: opened
  } partners[] = {
      {"whole", whole, false, {"", ""}},
      {"cut mid-entry", whole.substr(0, 8 + 30), false, {both, both}},
      {"trailer changed", trailer, false, {both, both}},
      {"empty", "", false, {both, both}},
      {"gone",
       "",
       true,
       {"The main synch file is physically corrupted and the mirror synch file is missing: can not recover",
        "The mirror synch file is physically corrupted and the main synch file is missing: can not recover"}},
  };
  for (const auto& partner : partners) {
    for (int emptyOne = 0; emptyOne < 2; ++emptyOne) {
      const std::string empty = emptyOne == 0 ? "synch.dat" : "synch.mir";
      const std::string other = emptyOne == 0 ? "synch.mir" : "synch.dat";
      SCOPED_TRACE(empty + " empty, " + other + " " + partner.what);
      MemoryTaskDatabase::tasks()[17] = task;
      // Both files are whole at first so that `early` can open with three entries; the damage
      // comes after that.
      for (const char* name : {"synch.dat", "synch.mir"}) vault_test::write_file(posix(name), whole);
      VSynchSet early;
      ASSERT_EQ(early.Open(kDir, task, false), 1);
      early.AddEntry(new VSynchEntry(entry(4, 1, 4)));
      // Cuts the file to nothing. VSynchStream alone would read it as version 0 with no entries,
      // so the refusal has to come from the set.
      vault_test::write_file(posix(empty), "");
      if (partner.gone) {
        ASSERT_EQ(0, ::unlink(posix(other).c_str()));
      } else {
        vault_test::write_file(posix(other), partner.bytes);
      }
      // An empty text stands for an opening that succeeds. raisedText() also gives an empty text
      // when nothing is raised, so one comparison serves both outcomes.
      const std::string& refusal = partner.refusal[emptyOne];
      VSynchSet set;
      EXPECT_EQ(vault_test::raisedText([&] { set.Open(kDir, task, false); }), refusal);
      EXPECT_EQ(set.NumEntries(), refusal.empty() ? 3u : 0u);
      EXPECT_EQ(MemoryTaskDatabase::tasks()[17].status == static_cast<std::uint32_t>(TaskDataObject::Suspect),
                !refusal.empty());
      // Taken before the save below, so the comparison shows what the save did to the partner.
      const std::string kept = vault_test::file_contents(posix(other));
      EXPECT_EQ(vault_test::raisedText([&] { early.Close(true, nullptr); }), refusal);
      if (!refusal.empty()) {
        // A refused save must leave the empty file empty and not fill it from the entries that
        // `early` has in memory.
        EXPECT_EQ(vault_test::file_contents(posix(empty)), "");
        if (!partner.gone) {
          EXPECT_EQ(vault_test::file_contents(posix(other)), kept);
        }
        continue;
      }
      VSynchSet reopened;
      EXPECT_EQ(vault_test::raisedText([&] { reopened.Open(kDir, task, false); }), "");
      // The three entries loaded by `early` and the one added to it.
      EXPECT_EQ(reopened.NumEntries(), 4u);
      EXPECT_FALSE(reopened.isOldFileFormat()) << "the save left a file of the old format";
    }
  }
}

// Each sleep the retries take, in milliseconds; the main file becomes
// writable after `releaseAfter` sleeps when that is not 0.
std::vector<DWORD>& sleeps() {
  // The replaced sleep function captures nothing, so it shares this list and `releaseAfter` with
  // the test at namespace level.
  static std::vector<DWORD> taken;
  return taken;
}
// The sleep function compares this with the list's size after adding to it. That size is at least
// 1, so 0 means the file is not released at all.
std::size_t releaseAfter = 0;

TEST_F(SynchSetTest, OldFormatForUpdateRetriesTheMainFile) {
  // A read-only main cannot be opened for update. The file layer's own
  // retries stay out of the count.
  sys_setconfignum("NumRetriesOnAccessDenied", 0);
  os_time::Source source = os_time::systemSource();
  // Only the sleep is replaced, so the waits are recorded without taking real time. With a release
  // of 3 the file becomes writable during the third sleep, and the attempt after it succeeds.
  source.sleep = [](DWORD ms) {
    sleeps().push_back(ms);
    if (sleeps().size() == releaseAfter) FileBase::makeFileWritable(path("synch.dat").c_str());
  };
  const os_time::Source saved = os_time::setSource(source);
  // The mirror is intact and readable, yet the rows without a release end in an error: an
  // old-format set opened for update must have its main file and does not go on with the mirror
  // alone.
  vault_test::write_file(posix("synch.dat"), oldFile(6, {1, 2, 3}));
  vault_test::write_file(posix("synch.mir"), oldFile(2, {1}));
  // The expected number of sleeps is the wait divided by the check, rounded down and at least 1. A
  // wait of 5 with a check of 2 gives 2 sleeps of 2 seconds.
  const struct {
    unsigned wait, check;
    std::size_t release;
    std::size_t sleeps;  // of `check` seconds each
    bool opens;
  } rows[] = {
      {30, 1, 0, 30, false}, {5, 2, 0, 2, false}, {0, 0, 0, 1, false},  // a check of 0 counts as 1
      {1, 5, 0, 1, false},                                              // the wait is raised to the check
      {30, 1, 3, 3, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(&row - rows);
    // A file that has been released stays writable, so the attribute is set again for each row.
    FileServices().__SetFileAttributes(path("synch.dat").c_str(), FILE_ATTRIBUTE_READONLY);
    sys_setconfignum("WaitForSynchFile", row.wait);
    sys_setconfignum("CheckForSynchFile", row.check);
    sleeps().clear();
    releaseAfter = row.release;
    VSynchSet set;
    // Both outcomes are allowed to arrive here, and either branch compares itself with row.opens,
    // so the wrong one fails wherever it lands.
    try {
      set.Open(kDir, task, true);
      EXPECT_TRUE(row.opens);
      EXPECT_EQ(set.getJournalNumber(), 6u);
      EXPECT_EQ(set.NumEntries(), 3u);
    } catch (const VaultUtilities::Error& error) {
      EXPECT_FALSE(row.opens) << error.what();
      EXPECT_EQ(error.getModuleId(), 55) << error.what();
      // The timeout is the last of the causes inside an outer error from module 55. The list must
      // not be empty when back() is called, hence the assertion that ends the test.
      ASSERT_FALSE(error.getCausingErrors().empty()) << error.what();
      EXPECT_TRUE(error.getCausingErrors().back().matches(35, 4099));
      EXPECT_EQ(error.getCausingErrors().back().getErrorMessage(), "Timeout when waiting for file access.");
      EXPECT_EQ(set.NumEntries(), 0u);
    }
    // The settings are in seconds and the recorded sleeps in milliseconds: a check of 2 gives
    // 2000, and a check of 0 gives 1000.
    const DWORD each = (row.check == 0 ? 1 : row.check) * 1000;
    EXPECT_EQ(sleeps(), std::vector<DWORD>(row.sleeps, each));
  }
  os_time::setSource(saved);

  // Reading only: a missing main counts as absent at once.
  ::unlink(posix("synch.dat").c_str());
  sleeps().clear();
  VSynchSet reader;
  reader.Open(kDir, task, false);
  EXPECT_EQ(reader.getJournalNumber(), 2u);
  EXPECT_TRUE(sleeps().empty());
}

TEST_F(SynchSetTest, PreviousNumberPass) {
  // Archived and metadata values contain the 0x10000 bit of the online one as well, so testing
  // that bit alone would not tell them apart.
  const std::uint32_t kOnline = 0x10000, kArchived = 0x50000, kMetadata = 0x110000;
  // In the first row entry 5 names 4, which is not in the file, and gets 3, the online entry
  // before it. In the second row 6 names 3 although 5, which itself has a previous number, lies
  // between, and that is refused. In the third row 5 has previous number 0, which makes it a seed,
  // so 6 may keep 3.
  const struct {
    std::vector<std::uint32_t> numbers, previous, peripheral;
    std::vector<std::uint32_t> expected;  // previous numbers after the pass
    std::string failure;
  } rows[] = {
      {{3, 5}, {0, 4}, {kOnline, kOnline}, {0, 3}, ""},
      {{3, 5, 6},
       {0, 3, 3},
       {kOnline, kOnline, kOnline},
       {},
       "Unexpected: sync entry #00000006 has previous sync #00000003, while more recent non-seed online safeset "
       "#00000005 exists. Manual adjustment required"},
      {{3, 5, 6}, {0, 0, 3}, {kOnline, kOnline, kOnline}, {0, 0, 3}, ""},
      // Archived and metadata entries are left alone and do not move `last`.
      {{3, 4, 5, 6}, {0, 9, 9, 3}, {kOnline, kArchived, kMetadata, kOnline}, {0, 9, 9, 3}, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(&row - rows);
    OldWriter w;
    w.header(3, 1);
    for (std::size_t i = 0; i < row.numbers.size(); ++i) {
      w.entry(3, row.numbers[i], "C:\\x", 8, {0, 0, 0, 0, 0, 0}, row.previous[i], row.peripheral[i]);
    }
    w.u8(0xAA);
    w.u32(1);
    vault_test::write_file(posix("synch.dat"), w.bytes);
    // Both files get the same bytes, so the choice between them has no influence on the result.
    vault_test::write_file(posix("synch.mir"), w.bytes);
    VSynchSet set;
    const std::string log =
        logged([&] { EXPECT_EQ(vault_test::raisedText([&] { set.Open(kDir, task, true); }), row.failure); });
    // `expected` is empty for the failing row, so the comparison loop must not be reached with it.
    if (!row.failure.empty()) {
      EXPECT_EQ(set.NumEntries(), row.numbers.size());  // what was loaded stays
      continue;
    }
    // synchcmp is the field that holds the previous number. The iterator lookup is used because it
    // finds an entry whatever its state.
    for (std::size_t i = 0; i < row.numbers.size(); ++i) {
      EXPECT_EQ(set.FindEntryIterator(row.numbers[i])->second->synchcmp, row.expected[i]) << i;
    }
    // The first row is the one whose number is moved, from 4 to 3, and the change must be logged.
    if (&row == rows) {
      EXPECT_TRUE(
          has(log, "QOLT-I-0001 Adjusting previous safeset number for safeset #00000005: #00000004 -> 00000003"))
          << log;
    }
    // The third row is accepted but still noted in the log, as a seed stands between 6 and its
    // previous entry 3.
    if (&row == rows + 2) {
      EXPECT_TRUE(has(log,
                      "QOLT-I-0001 sync entry #00000006 has previous sync #00000003, while more recent seed "
                      "online safeset #00000005 exists."))
          << log;
    }
  }
}

TEST_F(SynchSetTest, FindLatestAndHighest) {
  // Entries 2 and 4 tie on day 1. Entry 7 has the highest number and the latest time but is
  // inactive, so it would win most searches if that flag were not looked at.
  const std::vector<VSynchEntry> entries{entry(2, 0x1, 1), entry(4, 0x1, 1), entry(5, 0x2, 2),
                                         entry(6, 0x1, 3, 0x40000), entry(7, 0x1, 9, 0x10000, false)};
  writeCurrent("synch.dat", entries, 1);
  VSynchSet set;
  set.Open(kDir, task, false);
  // A `below` of 0 sets no limit. With 5 the candidates at 0x10000 are 2 and 4, and the tie goes
  // to the lower one. In the last row 2 is the only entry below 3 and it is not at 0x40000, so
  // nothing is found.
  const struct {
    std::uint32_t below, type, bits, expected;
  } rows[] = {
      {0, 0, 0x10000, 2},     // full only: the lowest number of the latest time
      {0, 2, 0x10000, 5},     // incrementals too
      {5, 2, 0x10000, 2},     // below 5
      {0, 0, 0xFFFFFFFF, 6},  // any storage
      {0, 0, 0x40000, 6},    {3, 2, 0x40000, 0},
  };
  for (const auto& row : rows) {
    const VSynchEntry* found = set.FindLatest(row.below, row.type, row.bits);
    // No entry has the number 0, so 0 can stand for a null result.
    EXPECT_EQ(found ? found->synchnum : 0u, row.expected) << (&row - rows);
  }
  ASSERT_NE(set.FindHighest(), nullptr);
  EXPECT_EQ(set.FindHighest()->synchnum, 6u);  // 7 is inactive
  // FindEntry() passes over inactive entries, while the iterator lookup, NumEntries(),
  // getEntries() and rbegin() include them.
  EXPECT_EQ(set.FindEntry(7), nullptr);
  EXPECT_NE(set.FindEntryIterator(7), set.end());
  EXPECT_EQ(set.NumEntries(), 5u);
  std::map<std::uint32_t, VSynchEntry> copies;
  set.getEntries(copies);
  EXPECT_EQ(copies.size(), 5u);
  EXPECT_EQ(set.rbegin()->first, 7u);
}

TEST_F(SynchSetTest, AnUnfinishedTransactionStopsTheOpening) {
  writeCurrent("synch.dat", {entry(1, 1, 1)}, 1);
  writeCurrent("synch.mir", {entry(1, 1, 1)}, 1);
  // The two results cover an accepted and a refused submission. Each round has to start without a
  // pending log, because its first opening must succeed.
  for (int result : {1, 0}) {
    SCOPED_TRACE(result);
    ::unlink(posix("Crellow.exe.config").c_str());
    submissions.clear();
    submitResult = result;
    MemoryTaskDatabase::tasks()[17].status = TaskDataObject::Enabled;
    VSynchSet set;
    set.Open(kDir, task, false);
    // A saved log with one record in the set's directory is enough to stop the next opening; the
    // file named in the record does not have to exist.
    TransactionLog pending(kDir, TransactionLog::DEFAULT_TRANSACTION_LOG_NAME);
    pending.addRecord(TransactionRecord(TransactionRecord::DELETE, 0, "C:\\Sync\\T\\gone"));
    ASSERT_TRUE(pending.save());
    std::string text;
    // raisedText() sits inside logged(), so the error is caught before it can cut the capture
    // short, and its text is kept in the outer variable.
    const std::string log = logged([&] { text = vault_test::raisedText([&] { set.Open(kDir, task, false); }); });
    EXPECT_EQ(text, "Task has unfinished transaction");
    EXPECT_TRUE(set.needsRecovery());
    EXPECT_EQ(set.NumEntries(), 1u);  // unchanged
    EXPECT_EQ(MemoryTaskDatabase::tasks()[17].status, static_cast<std::uint32_t>(TaskDataObject::Suspect));
    // An assertion, because the lines below index both elements. The same request goes to two
    // programs, and each takes its arguments in a form of its own.
    ASSERT_EQ(submissions.size(), 2u);
    EXPECT_EQ(submissions[0].queue, "QO_BATCH");
    EXPECT_EQ(submissions[0].program, "QOPOOLOP");
    EXPECT_EQ(submissions[0].priority, 3);
    EXPECT_EQ(submissions[0].arguments, (std::vector<std::string>{"REPLAYTRANSACTION", "TASK", "17"}));
    EXPECT_EQ(submissions[1].program, "SECONDARYOP");
    EXPECT_EQ(submissions[1].arguments, (std::vector<std::string>{"REPLAYTRANSACTION", "taskid=17"}));
    EXPECT_TRUE(has(log, "QOLT-I-0001 Submitting playback request for unfinished transactions in task '" +
                             task.toLogString() + "'"))
        << log;
    // One outcome line is expected for each of the two submissions. A failed submission changes
    // only this line: the error, the Suspect status and the second request stay the same.
    const std::string outcome = result ? "QOLT-S-0171 submit request succeeded" : "QOLT-E-0172 submit request failed";
    std::size_t count = 0;
    for (std::size_t at = log.find(outcome); at != std::string::npos; at = log.find(outcome, at + 1)) ++count;
    EXPECT_EQ(count, 2u) << log;
  }

  // Without a task the location is named.
  submissions.clear();
  // The log saved in the last round is still in the directory, so this opening stops as well.
  VSynchSet byLocation;
  EXPECT_EQ(vault_test::raisedText([&] { byLocation.Open(kDir); }), "Task has unfinished transaction");
  ASSERT_EQ(submissions.size(), 2u);
  EXPECT_EQ(submissions[0].arguments, (std::vector<std::string>{"REPLAYTRANSACTION", "LOCATION", kDir}));
  EXPECT_EQ(submissions[1].arguments,
            (std::vector<std::string>{"REPLAYTRANSACTION", "storage_location=" + std::string(kDir)}));

  // A thread told not to stop opens as usual.
  TransactionLog::stopOnUnFinishedTransactions(false);
  VSynchSet goesOn;
  EXPECT_EQ(goesOn.Open(kDir), 1);
  // The setting outlives the set, so without this a later test on the same thread would open in
  // spite of a pending log.
  TransactionLog::stopOnUnFinishedTransactions(true);
}

TEST_F(SynchSetTest, MissingFilesNameTheTaskOrTheLocation) {
  VSynchSet byLocation;
  EXPECT_EQ(vault_test::raisedText([&] { byLocation.Open(kDir); }), "Could not find synch file in 'C:\\Sync\\T'");
  // A task with data in a pool must have its files.
  MemoryTaskDatabase::pools()[17] = {{"{pool-a}", 0}, {"{pool-b}", 4096}};
  // Unlike the opening by location above, the error now has to name the task and the directory
  // that was searched.
  VSynchSet byTask;
  try {
    byTask.Open(kDir, task, false);
    FAIL();
  } catch (const VaultUtilities::Error& error) {
    EXPECT_TRUE(error.matches(1, 4099));
    EXPECT_EQ(error.getErrorMessage(),
              "Could not find synch file for task 'cust/loc/host/Daily'. Searched in 'C:\\Sync\\T'");
  }
  // The mirror alone is enough.
  writeCurrent("synch.mir", {entry(1, 1, 1)}, 1);
  VSynchSet mirrorOnly;
  EXPECT_EQ(mirrorOnly.Open(kDir, task, false), 1);
  EXPECT_EQ(mirrorOnly.NumEntries(), 1u);
  // The task's own directory, as its storage descriptor gives it.
  VSynchSet byTaskDirectory;
  // Given no directory, the set has to find it through the task; the lone mirror written above is
  // what it opens.
  EXPECT_EQ(byTaskDirectory.Open(task, false), 1);
  EXPECT_EQ(byTaskDirectory.NumEntries(), 1u);
  EXPECT_EQ(byTaskDirectory.getTask()->id, 17u);
}

TEST_F(SynchSetTest, ATaskTransactionsWorkingCopiesAreRead) {
  writeCurrent("synch.dat", {entry(1, 1, 1)}, 1);
  writeCurrent("synch.mir", {entry(1, 1, 1)}, 1);
  // The working copies as the transaction would have copied them.
  vault_test::write_file(posix("synch.dat.work"), vault_test::file_contents(posix("synch.dat")));
  writeCurrent("synch.mir", {entry(1, 1, 1), entry(2, 1, 2)}, 2);
  vault_test::write_file(posix("synch.mir.work"), vault_test::file_contents(posix("synch.mir")));
  // The working mirror was copied after the mirror had been rewritten with journal 2 and two
  // entries, while the working main file has journal 1 and one entry. Two entries therefore mean
  // that the newer working copy was chosen.
  WorkingCopies transaction;
  VSynchSet set;
  set.setTaskTransaction(&transaction);
  set.Open(kDir, task, true);
  // Both files are requested with the existing content copied, the main file first.
  EXPECT_EQ(transaction.asked,
            (std::vector<std::string>{"C:\\Sync\\T\\synch.dat copy", "C:\\Sync\\T\\synch.mir copy"}));
  EXPECT_EQ(set.getMainFileName(), "synch.dat.work");
  EXPECT_EQ(set.getMirrorFileName(), "synch.mir.work");
  EXPECT_EQ(set.getJournalNumber(), 2u);
  EXPECT_EQ(set.NumEntries(), 2u);
  // The header keeps a zero-terminated file name at byte 15, and building the string from a
  // pointer stops at that zero. After an opening for update the name must be that of the working
  // copy.
  EXPECT_EQ(std::string(vault_test::file_contents(posix("synch.dat.work")).c_str() + 15), "synch.dat.work");
}

}  // namespace
