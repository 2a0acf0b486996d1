#include "formats/transaction_log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/file_io.h"
#include "platform/power_loss.h"
#include "storage_io/file_base.h"
#include "tests/support/file_contents.h"
#include "tests/support/forked_child.h"
#include "tests/support/injected_file_failures.h"
#include "tests/support/raised_text.h"
#include "tests/support/skipped_sleeps.h"
#include "tests/support/vault_test_environment.h"

namespace {

const char* const kHeader =
    "# Do NOT modify this file or manually execute any of the scripted vault commands below. Doing so\r\n"
    "# can result in pool corruption and data loss.\r\n";

// The CRC of the log written independently: MSB first, register from 0, no final xor.
std::uint32_t bitwiseCrc(const std::string& text) {
  std::uint32_t reg = 0;
  for (unsigned char c : text) {
    reg ^= static_cast<std::uint32_t>(c) << 24;
    for (int bit = 0; bit < 8; ++bit) reg = (reg & 0x80000000u) ? (reg << 1) ^ 0x04C11DB7u : reg << 1;
  }
  return reg;
}

class TransactionLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vault_test::make_dirs(vault_test::root() + "/drives/c/Sync");
    for (const char* name : {"C:\\Sync\\t.log", "C:\\Sync\\t.log.CORRUPTED"}) {
      if (FileBase::exists(name)) FileBase::deleteFile(name);
    }
  }

  void TearDown() override { platform::power_loss::reset(); }

  static std::string posix(const std::string& name = "t.log") { return vault_test::root() + "/drives/c/Sync/" + name; }
  static void writeLog(const std::string& bytes) { vault_test::write_file(posix(), bytes); }
  static std::string logWith(const std::string& lines) { return std::string(kHeader) + lines; }
  // How a load of the damaged log t.log, its own fault `fault`, begins its
  // refusal (its way out follows).
  static std::string damaged(const std::string& fault) {
    return "The transaction log C:\\Sync\\t.log is damaged (" + fault +
           "): it is kept, with the working copies it names, and nothing is played back. ";
  }
  // The refusal `raised` cut to the length of damaged(`fault`).
  static std::string head(const std::string& raised, const std::string& fault) {
    return raised.substr(0, damaged(fault).size());
  }
  static void saveOne() {
    TransactionLog log("C:\\Sync", "t.log");
    log.addRecord(TransactionRecord(TransactionRecord::DELETE, 0, "x"));
    ASSERT_TRUE(log.save());
  }
};

TEST_F(TransactionLogTest, SavesTheFormatAndItsCrc) {
  EXPECT_EQ(0x6ba01b0u, bitwiseCrc("DELETE,0,x"));
  EXPECT_EQ(0x86bcb8ffu, bitwiseCrc("RENAME,1,a,2,bDELETE,3,c"));
  {
    TransactionLog log("C:\\Sync", "t.log");
    log.addRecord(TransactionRecord(TransactionRecord::DELETE, 0, "x"));
    ASSERT_TRUE(log.save());
    EXPECT_EQ(logWith("1\r\n1\r\nDELETE,0,x\r\nEFF557BE-4659-45ef-BD39-25503F8D9AF0\r\n6ba01b0\r\n"),
              vault_test::file_contents(posix()));
    log.clear();
    EXPECT_FALSE(log.exists());
  }
  TransactionLog log("C:\\Sync\\", "t.log");
  log.addRecords({TransactionRecord(TransactionRecord::RENAME, 1, "a", 2, "b"),
                  TransactionRecord(TransactionRecord::DELETE, 3, "c")});
  ASSERT_TRUE(log.save());
  EXPECT_EQ(logWith("1\r\n2\r\nRENAME,1,a,2,b\r\nDELETE,3,c\r\nEFF557BE-4659-45ef-BD39-25503F8D9AF0\r\n86bcb8ff\r\n"),
            vault_test::file_contents(posix()));
  {
    // The transaction's id ahead of the records, as a comment outside the
    // CRC: a reader skips it, and the refusal of a log damaged elsewhere
    // can still name it.
    FileBase::deleteFile("C:\\Sync\\t.log");
    TransactionLog named("C:\\Sync\\", "t.log");
    named.transactionId("0A1B2C3D");
    named.addRecords({TransactionRecord(TransactionRecord::RENAME, 1, "a", 2, "b"),
                      TransactionRecord(TransactionRecord::DELETE, 3, "c")});
    ASSERT_TRUE(named.save());
    EXPECT_EQ(logWith("# Transaction 0A1B2C3D\r\n1\r\n2\r\nRENAME,1,a,2,b\r\nDELETE,3,c\r\n"
                      "EFF557BE-4659-45ef-BD39-25503F8D9AF0\r\n86bcb8ff\r\n"),
              vault_test::file_contents(posix()));
  }

  TransactionLog again("C:\\Sync", "t.log");
  ASSERT_TRUE(again.load());
  std::vector<TransactionRecord> records;
  again.getRecords(records);
  ASSERT_EQ(2u, records.size());
  EXPECT_EQ("RENAME,1,a,2,b", records[0].toString());
  EXPECT_EQ("DELETE,3,c", records[1].toString());
}

// A damaged log's refusal finishes its transaction forward, naming only
// what it looked at: the transaction's id, as the log's comment and its
// copies' names tell it (one witness changed is outvoted), and each
// working copy still there that is named as the file it stands for
// followed by that id, in a folder the log names, over that file (the
// set's own files last); a line that pairs its copy with another file is
// named as such, with what the copy's name stands for. No other
// transaction's copy is named. Where the log cannot be read whole (a line
// zeroed, no line read: the set's whole copies beside it name the
// transaction), the refusal says how much was read, tells the other copies
// by their id and has the set's own renamed only once none is left; where
// no copy is left, every rename is done. A log whose name cannot even be
// looked at is moved out once its file system is checked, which may remove
// it, after the renames.
TEST_F(TransactionLogTest, ADamagedLogsRefusalNamesOnlyTheCopiesItVouchesFor) {
  const std::string pool = vault_test::root() + "/drives/c/Sync/U/";
  vault_test::make_dirs(pool);
  const std::string set =
      "C:\\Sync\\synch.dat0A1B2C3D over C:\\Sync\\synch.dat, C:\\Sync\\synch.mir0A1B2C3D over C:\\Sync\\synch.mir; ";
  const std::string finish =
      "A person must act, finishing the transaction, since every working copy was whole on disk before the log was "
      "named and one no longer there was renamed already: 1. rename each working copy named above";
  const std::string after =
      " over the file it stands for, the set's own files (synch.dat, synch.mir) after every other; 2. move the log "
      "out of its folder; 3. enable the task";
  const std::string done =
      "every rename is done, and nothing is left to rename. A person must act: 1. move the log out of its folder; 2. "
      "enable the task";
  const std::string byCopies =
      "Its transaction is 0A1B2C3D; its working copies still there, each named as the file "
      "it stands for followed by 0A1B2C3D in a folder its lines name, each over that file: ";
  // Where the log cannot be read whole: the copies its unread lines name
  // are told by their id, and the set's own wait for them.
  const std::string others =
      "its other working copies, in the folders of the task's pools, are each named as the file it stands for "
      "followed by 0A1B2C3D; A person must act, finishing the transaction, since every working copy was whole on "
      "disk before the log was named and one no longer there was renamed already: ";
  const std::string byId =
      "rename each file in the folders of the task's pools named as the file it stands for followed by 0A1B2C3D "
      "over that file: the log does not tell where all of them lie; ";
  const std::string setLast =
      "only once no such file is left, rename the set's own working copies named above over synch.dat and "
      "synch.mir; ";
  struct Case {
    const char* shown;
    bool idLine;
    const char* original;            // of the pool file's record
    const char* rule;                // how the log cannot be read
    std::vector<std::string> files;  // "U/": in the pool's folder, else beside the log
    std::string wayOut;
    bool zeroPoolLine = false;  // the pool file's record zeroed, not the CRC
  };
  const std::vector<std::string> all = {"synch.dat0A1B2C3D", "synch.mir0A1B2C3D", "synch.dat0A1B2C3D.new",
                                        "U/P0A1B2C3D",       "U/P0BADC0DE",       "P0BADC0DE"};
  const Case cases[] = {
      {"a bad CRC", true, "P", "", all,
       byCopies + "C:\\Sync\\U\\P0A1B2C3D over C:\\Sync\\U\\P, " + set + finish + after},
      {"a bad CRC, no id line", false, "P", "", all,
       byCopies + "C:\\Sync\\U\\P0A1B2C3D over C:\\Sync\\U\\P, " + set + finish + after},
      {"a bad CRC, a record's original changed", true, "O", "", all,
       byCopies + "C:\\Sync\\U\\P0A1B2C3D over C:\\Sync\\U\\P, " + set +
           "lines that pair no copy with the file its name stands for: C:\\Sync\\U\\P0A1B2C3D over C:\\Sync\\U\\O "
           "(the copy's name stands for C:\\Sync\\U\\P); " +
           finish + after},
      {"a bad CRC, every rename done",
       true,
       "P",
       "",
       {"U/P0BADC0DE", "P0BADC0DE"},
       byCopies + "none; no working copy of it is left: " + done},
      {"a record zeroed", true, "P", "", all,
       byCopies + "C:\\Sync\\U\\P0A1B2C3D over C:\\Sync\\U\\P, " + set +
           "the log cannot be read whole: 3 of the 4 records its count line gives could be read, 1 of its lines "
           "cannot be read; " +
           others +
           "1. rename each working copy named above over the file it stands for, but for the set's own "
           "(synch.dat, synch.mir); 2. " +
           byId + "3. " + setLast + "4. move the log out of its folder; 5. enable the task",
       true},
      {"no read", true, "P", "ReadFile=23@*t.log", all,
       "Its lines cannot be read; the set's working copies beside it name its transaction, 0A1B2C3D; its working "
       "copies still there, each named as the file it stands for followed by 0A1B2C3D beside it, each over that "
       "file: " +
           set + others + "1. " + byId + "2. " + setLast + "3. move the log out of its folder; 4. enable the task"},
      {"no read, no set copies",
       true,
       "P",
       "ReadFile=23@*t.log",
       {"U/P0BADC0DE", "P0BADC0DE"},
       "Its lines cannot be read, and no working copy of the set lies beside it: a commit renames the set's own "
       "files after every other, so " +
           done},
      {"no look",
       true,
       "P",
       "PathFileExists=1117@*t.log;CreateFile=1117@*t.log",
       {"P0BADC0DE"},
       "Its lines cannot be read, and no working copy of the set lies beside it: a commit renames the set's own "
       "files after every other, so every rename is done, and nothing is left to rename. A person must act: 1. have "
       "its file system checked (fsck, the volume unmounted), which may remove the log: a log that cannot even be "
       "looked at has a damaged inode, and can be neither moved nor removed before; then move the log out of its "
       "folder where it is still there; 2. enable the task"},
  };
  const auto remove = [&pool](const std::string& name) {
    ::unlink((name.rfind("U/", 0) == 0 ? pool + name.substr(2) : posix(name)).c_str());
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    ::unlink(posix().c_str());
    for (const std::string& name : all) remove(name);
    for (const std::string& name : c.files) {
      vault_test::write_file(name.rfind("U/", 0) == 0 ? pool + name.substr(2) : posix(name), "copy");
    }
    {
      TransactionLog log("C:\\Sync", "t.log");
      if (c.idLine) log.transactionId("0A1B2C3D");
      log.addRecords(
          {TransactionRecord(TransactionRecord::RENAME, 1, "C:\\Sync\\synch.dat0A1B2C3D", 2, "C:\\Sync\\synch.dat"),
           TransactionRecord(TransactionRecord::RENAME, 3, "C:\\Sync\\synch.mir0A1B2C3D", 4, "C:\\Sync\\synch.mir"),
           TransactionRecord(TransactionRecord::RENAME, 5, "C:\\Sync\\U\\P0A1B2C3D", 6,
                             std::string("C:\\Sync\\U\\") + c.original),
           TransactionRecord(TransactionRecord::DELETE, 7, "C:\\Sync\\U\\Q")});
      ASSERT_TRUE(log.save());
    }
    std::string bytes = vault_test::file_contents(posix());
    if (c.zeroPoolLine) {
      // As a block the medium lost: its line's bytes all zero.
      const std::size_t line = bytes.find("RENAME,5,");
      ASSERT_NE(std::string::npos, line);
      std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(line),
                bytes.begin() + static_cast<std::ptrdiff_t>(bytes.find('\r', line)), '\0');
    } else {
      bytes[bytes.size() - 3] = bytes[bytes.size() - 3] == '0' ? '1' : '0';  // the CRC's last digit
    }
    writeLog(bytes);
    vault_test::injectFileFailures(c.rule);
    TransactionLog log("C:\\Sync", "t.log");
    const std::string raised = vault_test::raisedText([&] { log.load(); });
    vault_test::injectFileFailures("");
    const std::size_t at = raised.find(" is damaged (");
    const std::size_t back = raised.find("nothing is played back. ");
    ASSERT_NE(std::string::npos, at) << raised;
    ASSERT_NE(std::string::npos, back) << raised;
    EXPECT_EQ(c.wayOut, raised.substr(back + std::strlen("nothing is played back. "))) << raised;
  }
  for (const std::string& name : all) remove(name);

  // Witnesses that disagree, one against one: no id is told, and no copy named.
  ::unlink(posix().c_str());
  {
    TransactionLog log("C:\\Sync", "t.log");
    log.transactionId("0A1B2C3D");
    log.addRecord(TransactionRecord(TransactionRecord::RENAME, 5, "C:\\Sync\\U\\P0BADC0DE", 6, "C:\\Sync\\U\\P"));
    ASSERT_TRUE(log.save());
  }
  std::string bytes = vault_test::file_contents(posix());
  bytes[bytes.size() - 3] = bytes[bytes.size() - 3] == '0' ? '1' : '0';
  writeLog(bytes);
  vault_test::write_file(pool + "P0BADC0DE", "copy");
  TransactionLog log("C:\\Sync", "t.log");
  const std::string raised = vault_test::raisedText([&] { log.load(); });
  EXPECT_NE(std::string::npos,
            raised.find("Its transaction's id cannot be told: its comment and lines name 0A1B2C3D or 0BADC0DE: no "
                        "working copy can be vouched for as its own, so none is named."))
      << raised;
  EXPECT_EQ(std::string::npos, raised.find(" over ")) << raised;
  ::unlink((pool + "P0BADC0DE").c_str());
}

TEST_F(TransactionLogTest, ATasksLogLivesWithItsSynchronizationFiles) {
  DataObjects::TaskDataObject task;
  task.name = "Daily";
  task.standalone = true;  // its location is its directory: no database read
  task.synchLocation = "C:\\Sync";
  TransactionLog log(task, TransactionLog::DEFAULT_TRANSACTION_LOG_NAME);
  EXPECT_EQ("C:\\Sync\\Crellow.exe.config", log.getPath());
  log.addRecord(TransactionRecord(TransactionRecord::DELETE, 5, "x"));
  ASSERT_TRUE(log.save());
  EXPECT_TRUE(FileBase::exists("C:\\Sync\\Crellow.exe.config"));
  log.clear();

  task.synchLocation.clear();
  task.standalone = false;
  task.computerId = 3;
  EXPECT_THROW(TransactionLog(task, "t.log"), std::exception);  // no vault database here
}

TEST_F(TransactionLogTest, SaveRefusals) {
  TransactionLog log("C:\\Sync", "t.log");
  EXPECT_FALSE(log.save());
  EXPECT_FALSE(log.exists());
  for (const std::string& name :
       {std::string("a,b"), std::string(" a"), std::string("a "), std::string(1100, 'n'), std::string(),
        std::string("a\tb"), std::string("a\rb"), std::string("a\x7f"), std::string("a\0b", 3)}) {
    TransactionLog bad("C:\\Sync", "t.log");
    bad.addRecord(TransactionRecord(TransactionRecord::DELETE, 1, name));
    EXPECT_NE("", vault_test::raisedText([&] { bad.save(); })) << name.substr(0, 10);
    EXPECT_FALSE(bad.exists());
  }
  writeLog("x");
  log.addRecord(TransactionRecord(TransactionRecord::DELETE, 1, "x"));
  EXPECT_EQ("Cannot save transaction: another transaction is already in progress",
            vault_test::raisedText([&] { log.save(); }));
}

TEST_F(TransactionLogTest, LoadsCommentsBlanksAndOtherSpellings) {
  writeLog(logWith("\r\n; note\r\n1\r\n   \r\n1\r\n# c\r\nrename, 7 ,t,9,o dir\r\n"
                   "eff557be-4659-45ef-bd39-25503f8d9af0\r\n\r\n") +
           "0x" +
           [] {
             char text[16];
             std::snprintf(text, sizeof text, "%X", bitwiseCrc("RENAME,7,t,9,o dir"));
             return std::string(text);
           }() +
           "\r\n");
  TransactionLog log("C:\\Sync", "t.log");
  ASSERT_TRUE(log.load());
  std::vector<TransactionRecord> records;
  log.getRecords(records);
  ASSERT_EQ(1u, records.size());
  EXPECT_EQ(TransactionRecord::RENAME, records[0].type());
  EXPECT_EQ(7u, records[0].tmpFileCRC());
  EXPECT_EQ("t", records[0].tmpFileName());
  EXPECT_EQ(9u, records[0].orgFileCRC());
  EXPECT_EQ("o dir", records[0].orgFileName());

  // A missing CRC line reads as 0: records it does not vouch for are refused.
  FileBase::deleteFile("C:\\Sync\\t.log");
  writeLog(logWith("1\r\n1\r\nDELETE,0,x\r\nEFF557BE-4659-45ef-BD39-25503F8D9AF0\r\n"));
  EXPECT_EQ(damaged("Transaction file is corrupted: invalid CRC"),
            head(vault_test::raisedText([&] { log.load(); }), "Transaction file is corrupted: invalid CRC"));
  EXPECT_TRUE(log.exists());
  EXPECT_FALSE(FileBase::exists("C:\\Sync\\t.log.CORRUPTED"));
}

// One changed character in a record is caught by the CRC: the log is kept
// as it is, as after a parse error, and nothing of it is kept for a replay.
TEST_F(TransactionLogTest, ALogWhoseCrcDoesNotMatchIsRefused) {
  {
    TransactionLog log("C:\\Sync", "t.log");
    for (int i = 0; i < 20; ++i) {
      const std::string name = "C:\\Pool\\" + std::to_string(100 + i) + ".dat";
      if (i % 2) {
        log.addRecord(TransactionRecord(TransactionRecord::DELETE, 7, name));
      } else {
        log.addRecord(TransactionRecord(TransactionRecord::RENAME, 5, name + ".new", 6, name));
      }
    }
    ASSERT_TRUE(log.save());
  }
  std::string bytes = vault_test::file_contents(posix());
  const std::size_t at = bytes.find("DELETE,7,C:\\Pool\\105.dat");
  ASSERT_NE(std::string::npos, at);
  bytes[at + std::string("DELETE,7,C:\\Pool\\10").size()] = '4';
  writeLog(bytes);

  TransactionLog log("C:\\Sync", "t.log");
  EXPECT_EQ(damaged("Transaction file is corrupted: invalid CRC"),
            head(vault_test::raisedText([&] { log.load(); }), "Transaction file is corrupted: invalid CRC"));
  std::vector<TransactionRecord> records;
  log.getRecords(records);
  EXPECT_TRUE(records.empty());
  EXPECT_EQ(bytes, vault_test::file_contents(posix()));
  EXPECT_FALSE(FileBase::exists("C:\\Sync\\t.log.CORRUPTED"));
}

// A log is named only once whole: one at its name that fails a check, or
// cannot be read at all, is damage. It stays at its name as it is (no
// ".CORRUPTED" copy), and the error names it.
TEST_F(TransactionLogTest, DamagedLogsStayWhereTheyAre) {
  const std::string sig = "EFF557BE-4659-45ef-BD39-25503F8D9AF0\r\n";
  struct Case {
    std::string body;
    std::string error;
  };
  const Case cases[] = {
      {"2\r\n1\r\nDELETE,0,x\r\n" + sig, "Transaction file is corrupted: invalid file version"},
      {"", "Transaction file is corrupted: invalid file version"},
      {"1\r\n1\r\nRENAME,7,t,9\r\n" + sig, "Insufficient number of parameters in transaction record"},
      {"1\r\n1\r\nRENAME,7,t,9,o,x\r\n" + sig, "Unexpected number of parameters while parsing transaction record"},
      {"1\r\n1\r\nCOPY,1,a\r\n" + sig, "Unknown transaction record type"},
      {"1\r\n1\r\nUNKNOWN\r\n" + sig, "Insufficient number of parameters in transaction record"},
      {"1\r\n2\r\nDELETE,0,x\r\n" + sig,
       "Insufficient number of parameters in transaction record"},  // the signature read as a record
      {"1\r\n0\r\nDELETE,0,x\r\n" + sig, "Transaction file is corrupted: invalid file signature"},
      {"1\r\n1\r\nDELETE,0,x\r\nEFF557BE-4659-45ef-BD39-25503F8D9AF0 \r\n",
       "Transaction file is corrupted: invalid file signature"},
      {"1\r\n1\r\nDELETE,0,x\r\n", "Transaction file is corrupted: invalid file signature"},
      {"1\r\n1\r\nDELETE,0," + std::string(2000, 'y') + "\r\n" + sig, ""},  // the reader's own error
      // The end of the file where a record is due: no endless run of empty records.
      {"1\r\n2147483647\r\n", "Transaction file is corrupted: invalid record count"},
      {"1\r\n1\r\nDELETE,0,a\rb\r\n" + sig, "Control character in transaction record"},
      {"1\r\n1\r\nDELETE,0,  \r\n" + sig, "Insufficient number of parameters in transaction record"},
  };
  for (const Case& c : cases) {
    writeLog(logWith(c.body));
    TransactionLog log("C:\\Sync", "t.log");
    const std::string raised = vault_test::raisedText([&] { log.load(); });
    if (c.error.empty()) {
      EXPECT_EQ(0u, raised.rfind(damaged("").substr(0, damaged("").find('(') + 1), 0)) << raised;
    } else {
      EXPECT_EQ(damaged(c.error), head(raised, c.error)) << c.body;
    }
    EXPECT_EQ(logWith(c.body), vault_test::file_contents(posix()));
    EXPECT_FALSE(FileBase::exists("C:\\Sync\\t.log.CORRUPTED"));
    std::vector<TransactionRecord> records;
    log.getRecords(records);
    EXPECT_TRUE(records.empty());
  }
  // A whole log whose every read fails, as a bad block's do.
  FileBase::deleteFile("C:\\Sync\\t.log");
  TransactionLog whole("C:\\Sync", "t.log");
  whole.addRecord(TransactionRecord(TransactionRecord::DELETE, 0, "x"));
  ASSERT_TRUE(whole.save());
  vault_test::injectFileFailures("ReadFile=23@*t.log");
  TransactionLog unreadable("C:\\Sync", "t.log");
  const std::string raised = vault_test::raisedText([&] { unreadable.load(); });
  vault_test::injectFileFailures("");
  EXPECT_EQ(0u, raised.rfind("The transaction log C:\\Sync\\t.log is damaged (", 0)) << raised;
  EXPECT_TRUE(unreadable.exists());
  EXPECT_FALSE(FileBase::exists("C:\\Sync\\t.log.CORRUPTED"));
  FileBase::deleteFile("C:\\Sync\\t.log");
  TransactionLog missing("C:\\Sync", "t.log");
  EXPECT_EQ("Cannot load transaction: transaction log is missing", vault_test::raisedText([&] { missing.load(); }));
}

// A log is read no further than the largest one the vault writes can
// reach (2^20 records of at most 1022 characters), whatever it holds: a
// file that never ends (a FUSE server's) would otherwise hold the set's
// lock for ever. Lines without end stop the byte count; endless short
// lines stop the line count; both are told, with the byte reading stopped
// at, as damage.
TEST_F(TransactionLogTest, AReadStopsPastTheLargestLogTheVaultWrites) {
  // Scaled down: 1,000 records in place of 2^20.
  constexpr std::size_t kRecords = 1000;
  constexpr std::uint64_t kLargestBytes = (kRecords + 16) * std::uint64_t{1024};
  TransactionLog::mostRecordsForTests(kRecords);
  struct Restore {
    ~Restore() { TransactionLog::mostRecordsForTests(0); }
  } restore;
  std::string comments;
  for (std::size_t i = 0; i < kRecords + 64; ++i) comments += "#\n";
  const struct {
    const char* label;
    std::function<void()> make;
    std::uint64_t stoppedAt;  // 0: anywhere past the lines' bound
    const char* loadSays;     // a load's fault
  } kCases[] = {
      {"no line end", [] { ASSERT_EQ(0, ::truncate(posix().c_str(), static_cast<off_t>(2 * kLargestBytes))); },
       kLargestBytes, "input line is longer than the provided buffer"},
      {"endless comment lines", [&] { vault_test::write_file(posix(), logWith("1\r\n1\r\n") + comments); }, 0,
       "past the largest log the vault writes"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    writeLog("");
    c.make();
    TransactionLog log("C:\\Sync", "t.log");
    const TransactionLog::Remnants remnants = log.remnants();
    EXPECT_TRUE(remnants.stopped);
    EXPECT_TRUE(remnants.pastLargest);
    EXPECT_FALSE(remnants.whole);
    if (c.stoppedAt != 0) {
      EXPECT_EQ(c.stoppedAt, remnants.stoppedAt);
    }
    const std::string raised = vault_test::raisedText([&] { log.load(); });
    EXPECT_EQ(0u, raised.rfind("The transaction log C:\\Sync\\t.log is damaged (", 0)) << raised.substr(0, 300);
    EXPECT_NE(std::string::npos, raised.find(c.loadSays)) << raised.substr(0, 300);
    EXPECT_TRUE(log.exists());
  }
  FileBase::deleteFile("C:\\Sync\\t.log");
  // Nor does a save write a larger one.
  TransactionLog large("C:\\Sync", "t.log");
  for (std::size_t i = 0; i <= kRecords; ++i) large.addRecord(TransactionRecord(TransactionRecord::DELETE, 0, "x"));
  EXPECT_EQ("Cannot save transaction: more than 1000 records", vault_test::raisedText([&] { large.save(); }));
  EXPECT_FALSE(large.exists());
}

// A save that fails removes the partial file it made, so the next save is
// not refused and no load takes it for a corrupted transaction.
// "Is it there?" has three answers. A log whose name cannot be looked at
// (its inode damaged: EBADMSG, EIO) is a log that cannot be read: damage,
// refused by every call, named, never taken for no log and never written
// over. A passing error (no memory; a FUSE or network mount whose server
// is gone: ENOTCONN, ESTALE) is raised as itself, naming the log, and is
// no damage.
TEST_F(TransactionLogTest, ALogThatCannotBeLookedAtIsNoMissingLog) {
  struct Case {
    std::string rule;
    bool damage;
  };
  const Case cases[] = {
      {"PathFileExists=1117@*t.log", true},  // EIO, EBADMSG, EUCLEAN
      {"PathFileExists=e" + std::to_string(EBADMSG) + "@*t.log", true},
      {"PathFileExists=23@*t.log", true},  // a CRC error of the medium
      {"PathFileExists=8@*t.log", false},  // no memory: passing
      {"PathFileExists=e" + std::to_string(ENOTCONN) + "@*t.log", false},
      {"PathFileExists=e" + std::to_string(ESTALE) + "@*t.log", false},
  };
  saveOne();
  const std::string bytes = vault_test::file_contents(posix());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    vault_test::injectFileFailures(c.rule.c_str());
    TransactionLog log("C:\\Sync", "t.log");
    log.addRecord(TransactionRecord(TransactionRecord::DELETE, 1, "y"));
    for (const auto& call : std::vector<std::function<void()>>{[&] { log.exists(); }, [&] { log.load(); },
                                                               [&] { log.save(); }, [&] { log.clear(); }}) {
      bool damaged = false;
      std::string raised;
      try {
        call();
      } catch (const TransactionLogDamaged& error) {
        damaged = true;
        raised = error.what();
      } catch (const std::exception& error) {
        raised = error.what();
      }
      EXPECT_EQ(c.damage, damaged) << raised;
      EXPECT_EQ(0u, raised.rfind("The transaction log C:\\Sync\\t.log ", 0)) << raised;
      EXPECT_NE(raised.find(c.damage ? "is damaged (it cannot be looked at: " : "cannot be read now (it cannot be"),
                std::string::npos)
          << raised;
    }
    vault_test::injectFileFailures("");
    EXPECT_EQ(bytes, vault_test::file_contents(posix()));
    EXPECT_FALSE(FileBase::exists("C:\\Sync\\t.log.new"));
  }
  // Absent is "no".
  FileBase::deleteFile("C:\\Sync\\t.log");
  vault_test::injectFileFailures("PathFileExists=1117@*other.log");
  EXPECT_FALSE(TransactionLog("C:\\Sync", "t.log").exists());
  EXPECT_FALSE(TransactionLog("C:\\Sync\\none", "t.log").exists());  // ENOTDIR's kin: no folder
  vault_test::injectFileFailures("");
}

// A log that cannot be opened for a passing reason (too many open files,
// a mount whose server is gone) is no damage: the load fails with that
// cause and the log's path, and the next load reads it whole. A read that
// the medium fails is damage.
TEST_F(TransactionLogTest, APassingErrorAtTheOpeningIsNoDamage) {
  saveOne();
  const struct {
    std::string rule;
    const char* cause;
  } cases[] = {
      {"CreateFile=4@*t.log", "The system cannot open the file."},
      {"ReadFile=8@*t.log", "Not enough storage"},
      {"CreateFile=e" + std::to_string(ENOTCONN) + "@*t.log", "The specified network name is no longer available."},
      {"ReadFile=e" + std::to_string(ESTALE) + "@*t.log", "The specified network name is no longer available."},
      {"ReadFile=e" + std::to_string(EHOSTDOWN) + "@*t.log", "The remote computer is not available."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    vault_test::injectFileFailures(c.rule.c_str());
    TransactionLog log("C:\\Sync", "t.log");
    std::string raised;
    try {
      log.load();
    } catch (const TransactionLogDamaged& error) {
      ADD_FAILURE() << error.what();
    } catch (const std::exception& error) {
      raised = error.what();
    }
    vault_test::injectFileFailures("");
    EXPECT_EQ(0u, raised.rfind("The transaction log C:\\Sync\\t.log cannot be read now (", 0)) << raised;
    EXPECT_NE(raised.find(c.cause), std::string::npos) << raised;
    EXPECT_TRUE(TransactionLog("C:\\Sync", "t.log").load());
  }
  vault_test::injectFileFailures("ReadFile=1117@*t.log");
  TransactionLog log("C:\\Sync", "t.log");
  EXPECT_THROW(log.load(), TransactionLogDamaged);
  vault_test::injectFileFailures("");
}

// Where the file system has neither a rename that refuses to replace nor
// hard links (exFAT through FUSE: EINVAL, then EPERM), the log is named by
// a plain rename once its name is seen free, under the lock that orders
// its writers; a log already there is still never written over.
TEST_F(TransactionLogTest, ALogIsNamedWhereNoRenameRefusesToReplace) {
  platform::power_loss::refuse_exclusive_names(true);
  saveOne();
  EXPECT_TRUE(TransactionLog("C:\\Sync", "t.log").load());
  const std::string bytes = vault_test::file_contents(posix());
  TransactionLog second("C:\\Sync", "t.log");
  second.addRecord(TransactionRecord(TransactionRecord::DELETE, 1, "y"));
  EXPECT_EQ("Cannot save transaction: another transaction is already in progress",
            vault_test::raisedText([&] { second.save(); }));
  // The seam itself, past the save's own look: the name taken is refused.
  vault_test::write_file(posix("t.log.new"), "other");
  EXPECT_EQ(-1, platform::io::rename_no_replace(posix("t.log.new").c_str(), posix().c_str()));
  EXPECT_EQ(EEXIST, errno);
  EXPECT_EQ(bytes, vault_test::file_contents(posix()));
  EXPECT_EQ("other", vault_test::file_contents(posix("t.log.new")));
  platform::power_loss::reset();
}

TEST_F(TransactionLogTest, FailedWriteOrFlushFailsSaveAndLeavesNoFile) {
  vault_test::SkippedSleeps noWaits;  // a full disk is retried before it is given up
  for (const char* rule : {"WriteFile=112@*t.log*", "FlushFileBuffers=112@*t.log*"}) {
    vault_test::injectFileFailures(rule);
    TransactionLog log("C:\\Sync", "t.log");
    log.addRecord(TransactionRecord(TransactionRecord::DELETE, 0, "x"));
    EXPECT_NE("", vault_test::raisedText([&] { log.save(); })) << rule;
    vault_test::injectFileFailures("");
    EXPECT_FALSE(log.exists()) << rule;
    EXPECT_FALSE(FileBase::exists("C:\\Sync\\t.log.new")) << rule;
    EXPECT_FALSE(FileBase::exists("C:\\Sync\\t.log.CORRUPTED")) << rule;
    // The records stay, and the next save writes them.
    ASSERT_TRUE(log.save()) << rule;
    TransactionLog again("C:\\Sync", "t.log");
    EXPECT_TRUE(again.load()) << rule;
    log.clear();
    EXPECT_FALSE(log.exists()) << rule;
  }
}

TEST_F(TransactionLogTest, ChildKilledWhileSaving) {
  vault_test::ForkedChild child([](vault_test::ForkedChild& self) {
    TransactionLog log("C:\\Sync", "t.log");
    for (int i = 0; i < 20000; ++i) log.addRecord(TransactionRecord(TransactionRecord::DELETE, i, "file name"));
    self.ready_and_wait();
    log.save();
    return 0;
  });
  ASSERT_TRUE(child.await_ready());
  child.go();
  child.kill();
  child.wait();
  // The log is whole or not there: a kill while it is written leaves only
  // its unsaved copy, which no playback reads.
  TransactionLog log("C:\\Sync", "t.log");
  if (!log.exists()) return;
  EXPECT_EQ("", vault_test::raisedText([&] { log.load(); }));
  std::vector<TransactionRecord> records;
  log.getRecords(records);
  EXPECT_EQ(records.size(), 20000u);
}

TEST_F(TransactionLogTest, StopFlagIsPerThreadAndRestored) {
  EXPECT_TRUE(TransactionLog::stopOnUnFinishedTransactions());
  {
    TransactionLog log("C:\\Sync", "t.log");
    TransactionLog::stopOnUnFinishedTransactions(false);
    EXPECT_FALSE(TransactionLog::stopOnUnFinishedTransactions());
    std::thread([] { EXPECT_TRUE(TransactionLog::stopOnUnFinishedTransactions()); }).join();
  }
  EXPECT_TRUE(TransactionLog::stopOnUnFinishedTransactions());
  TransactionLog::stopOnUnFinishedTransactions(false);
  {
    TransactionLog log("C:\\Sync", "t.log");
    TransactionLog::stopOnUnFinishedTransactions(true);
  }
  EXPECT_FALSE(TransactionLog::stopOnUnFinishedTransactions());
}

// Every record that reads writes back the line it came from, spelled the writer's way.
TEST(TransactionRecordTest, ReadsOnlyWhatItWritesBack) {
  struct Case {
    std::string line;
    std::string error;  // empty: reads
  };
  const Case cases[] = {
      {"DELETE,0,x", ""},
      {" rename , 7 ,t t,9,\to\r\n", ""},
      {"DELETE,0,\x80\xff", ""},
      {"", "Insufficient number of parameters in transaction record"},
      {",,,", "Insufficient number of parameters in transaction record"},
      {"DELETE,0, \t ", "Insufficient number of parameters in transaction record"},
      {"RENAME,1, ,2,b", "Insufficient number of parameters in transaction record"},
      {std::string("DELETE,0,a\0b", 12), "Control character in transaction record"},
      {"DELETE,0,a\rb", "Control character in transaction record"},
      {"RENAME,1,a\x01,2,b", "Control character in transaction record"},
      {"DEL\nETE,0,x", "Control character in transaction record"},
      {"DELETE,0,a\x7f", "Control character in transaction record"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    TransactionRecord record;
    EXPECT_EQ(c.error, vault_test::raisedText([&] { record.fromString(c.line); }));
    if (!c.error.empty()) continue;
    TransactionRecord again;
    again.fromString(record.toString());
    EXPECT_EQ(record.toString(), again.toString());
  }
}

TEST(TransactionRecordTest, ConstructorsCheckTheType) {
  EXPECT_EQ("Wrong transaction record type or class constructor type",
            vault_test::raisedText([] { TransactionRecord(TransactionRecord::DELETE, 1, "a", 2, "b"); }));
  EXPECT_EQ("Wrong transaction record type or class constructor type",
            vault_test::raisedText([] { TransactionRecord(TransactionRecord::RENAME, 1, "a"); }));
  EXPECT_EQ("Unknown transaction record type", vault_test::raisedText([] { TransactionRecord().toString(); }));
  TransactionRecord record;
  record.fromString(",,DELETE,, -5 ,a b,");
  EXPECT_EQ("DELETE,18446744073709551611,a b", record.toString());
}

}  // namespace
