/*
 * Checks index files from both sides: the class writes or changes a file, and the tests read its
 * raw bytes with a decoder of their own, so an error shared by the class's encoder and decoder
 * would still show. Files are named twice, by a Windows path for the class and by a POSIX path for
 * direct access. writeIndex makes a good file, patch damages one byte, and verifyCode turns the
 * outcome of a check into a number. Injected move and sync failures cover the paths where a rename
 * has to put names and files back.
 */
#include "storage_io/index_file_base.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "database/task_data_object.h"
#include "foundation/settings.h"
#include "platform/power_loss.h"
#include "storage_io/file_error.h"
#include "storage_io/file_services.h"
#include "tests/support/file_contents.h"
#include "tests/support/forked_child.h"
#include "tests/support/injected_file_failures.h"
#include "tests/support/skipped_sleeps.h"
#include "tests/support/vault_test_environment.h"

namespace {

// 38 characters long, within the 44 that the task area can hold.
const char kTask[] = "{6F9619FF-8B86-D011-B42D-00C04FC964FF}";

// The first block as the format describes it, decoded here on its own.
struct Decoded {
  std::uint32_t signature = 0;
  std::uint32_t headerSize = 0;
  unsigned version = 0;
  std::uint32_t crc = 0;
  unsigned flag = 0;
  std::string name;
  std::string task;
  bool tailZero = false;
};

// Starts at the highest byte, so the bytes EE DB DE AD give 0xADDEDBEE. The cast keeps bytes above
// 0x7F from being sign-extended.
std::uint32_t le32(const std::string& bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

// The file must hold the full 512-byte block, as the offsets are not checked. Name and task end at
// their first zero byte.
Decoded decode(const std::string& file) {
  Decoded d;
  d.signature = le32(file, 0);
  d.headerSize = le32(file, 4);
  d.version = static_cast<unsigned char>(file[8]);
  d.crc = le32(file, 9);
  d.flag = static_cast<unsigned char>(file[13]);
  d.name = std::string(file.c_str() + 15);
  d.task = std::string(file.c_str() + 55);
  // 100 bytes of header and 412 of padding make up the block of 512.
  d.tailZero = file.substr(100, 412) == std::string(412, '\0');
  return d;
}

// zlib inverts the register at the end and the file format does not, so the complement undoes that
// last step. For empty data zlib gives 0, and the result is 0xFFFFFFFF.
std::uint32_t stored(const std::string& data) {
  return ~static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

class IndexFileTest : public ::testing::Test {
 protected:
  void SetUp() override { vault_test::make_dirs(posix("")); }

  static std::string posix(const std::string& name) { return vault_test::root() + "/drives/c/Data/" + name; }
  static std::string path(const std::string& name) { return "C:\\Data\\" + name; }
  static std::string contents(const std::string& name) { return vault_test::file_contents(posix(name)); }
  static bool present(const std::string& name) { return ::access(posix(name).c_str(), F_OK) == 0; }

  // A committed index file holding `data`, written in pieces of `piece` bytes.
  static void writeIndex(const std::string& name, const std::string& data, std::size_t piece = 7,
                         const char* task = kTask) {
    // The order open, task id, data, commit, close matters: open resets the header, so an id set
    // earlier would be lost, and the commit takes the CRC of the data written so far.
    IndexFileBase file;
    file.open(path(name).c_str(), FileBase::MODE_WRITE, FileBase::HINT_SEQUENTIAL);
    file.header().setTaskIdentification(task);
    // The default piece of 7 splits 36 bytes into six writes, the last of one byte, so the CRC has
    // to carry over from call to call. Empty data makes no write at all and is still committed.
    for (std::size_t at = 0; at < data.size(); at += piece) {
      const std::string part = data.substr(at, piece);
      file.write(part.data(), static_cast<unsigned>(part.size()));
    }
    file.commit(true, nullptr);
    file.close(true);
  }

  // The code of the FileCorruptionError `check` raises on the file; 0 when it passes.
  static unsigned verifyCode(const std::string& name, const std::function<void(IndexFileBase&)>& check,
                             std::string* text = nullptr) {
    IndexFileBase file;
    // Outside the try, so an error while opening, which already loads the header, fails the test
    // instead of counting as a result of the check.
    file.open(path(name).c_str(), FileBase::MODE_READ, FileBase::HINT_NONE);
    try {
      check(file);
    } catch (const FileCorruptionError& error) {
      if (text) *text = error.what();
      return error.getErrVal();
    }
    return 0;
  }

  // `at` counts from the start of the file, header included, and must lie inside it. Offset 515 is
  // therefore the data byte with index 3.
  static void patch(const std::string& name, std::size_t at, char byte) {
    std::string bytes = contents(name);
    bytes[at] = byte;
    vault_test::write_file(posix(name), bytes);
  }

  vault_test::SkippedSleeps sleeps;
};

TEST_F(IndexFileTest, CommittedFirstBlockDecodes) {
  const std::string data = "index data that spans several writes";
  writeIndex("task.idx", data);
  const std::string bytes = contents("task.idx");
  ASSERT_EQ(512 + data.size(), bytes.size());
  // The signature is stored with its lowest byte first, so the raw bytes run opposite to the
  // number compared below.
  EXPECT_EQ(std::string("\xEE\xDB\xDE\xAD", 4), bytes.substr(0, 4));
  const Decoded d = decode(bytes);
  EXPECT_EQ(0xADDEDBEEu, d.signature);
  EXPECT_EQ(100u, d.headerSize);
  EXPECT_EQ(9u, d.version);
  EXPECT_EQ(stored(data), d.crc);
  EXPECT_EQ(1u, d.flag);
  EXPECT_EQ("task.idx", d.name);
  EXPECT_EQ(kTask, d.task);
  EXPECT_TRUE(d.tailZero);
  EXPECT_EQ(data, bytes.substr(512));
  EXPECT_TRUE(IndexFileBase::isIndexFile(path("task.idx")));
  EXPECT_EQ(0u, verifyCode("task.idx", [](IndexFileBase& f) { f.verify(true); }));

  // Reading sees the data only.
  IndexFileBase file;
  file.open(path("task.idx").c_str(), FileBase::MODE_READ, FileBase::HINT_NONE);
  EXPECT_EQ(static_cast<std::int64_t>(data.size()), file.getSize().QuadPart);
  EXPECT_EQ(0u, file.tell());
  // Position 6 is just behind "index " in the data, which is offset 518 in the file.
  file.seek(6);
  char buffer[4] = {};
  file.read(buffer, 4);
  EXPECT_EQ("data", std::string(buffer, 4));
  EXPECT_EQ(stored(data), file.getFileCrc(nullptr));
  // Still 6 + 4: computing the CRC over the data must not move the reader's position.
  EXPECT_EQ(10u, file.tell());

  // Without data the register is stored as it was started.
  writeIndex("empty.idx", "");
  EXPECT_EQ(0xFFFFFFFFu, decode(contents("empty.idx")).crc);
  EXPECT_EQ(0u, verifyCode("empty.idx", [](IndexFileBase& f) { f.verify(true); }));
}

TEST_F(IndexFileTest, LargeDataCrcMatchesZlib) {
  std::string data(200000, '\0');
  // The low byte of i * 31 alone repeats every 256 bytes. Mixing in i >> 9 changes the pattern
  // every 512 bytes, so blocks that were swapped or read twice would alter the CRC.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 31) ^ (i >> 9));
  // Pieces of 65553 bytes make three full writes and one of 3341, with boundaries that do not fall
  // on multiples of 64 KiB.
  writeIndex("big.idx", data, 65536 + 17);
  EXPECT_EQ(stored(data), decode(contents("big.idx")).crc);
  EXPECT_EQ(0u, verifyCode("big.idx", [](IndexFileBase& f) { f.verify(true); }));
}

TEST_F(IndexFileTest, AFileClosedWithoutCommitIsNoIndexFile) {
  {
    IndexFileBase file;
    file.open(path("raw.idx").c_str(), FileBase::MODE_WRITE, FileBase::HINT_NONE);
    // No commit follows; the end of the scope closes the file through the destructor.
    file.write("abc", 3);
  }
  EXPECT_EQ(std::string(512, '\0') + "abc", contents("raw.idx"));
  EXPECT_FALSE(IndexFileBase::isIndexFile(path("raw.idx")));
  // A zero signature fails the first check, so the CRC and the name play no part.
  EXPECT_EQ(1u, verifyCode("raw.idx", [](IndexFileBase& f) { f.verify(false); }));

  // One byte short of a signature, though the three bytes present are right.
  vault_test::write_file(posix("three.idx"), "\xEE\xDB\xDE");
  EXPECT_FALSE(IndexFileBase::isIndexFile(path("three.idx")));
  EXPECT_FALSE(IndexFileBase::isIndexFile(VFileName(path("missing.idx"))));
}

// The process ends without running destructors, so nothing can tidy up the file. It has to be
// recognisable as unfinished from what was written before the commit.
TEST_F(IndexFileTest, AWriterKilledBeforeCommitLeavesNoIndexFile) {
  vault_test::ForkedChild child([&](vault_test::ForkedChild& self) {
    IndexFileBase file;
    file.open(path("killed.idx").c_str(), FileBase::MODE_WRITE, FileBase::HINT_SEQUENTIAL);
    file.header().setTaskIdentification(kTask);
    const std::string data(300000, 'd');
    file.write(data.data(), static_cast<unsigned>(data.size()));
    // The kill arrives while the child waits here, so the commit below it does not run.
    self.ready_and_wait();
    file.commit(true, nullptr);
    return 0;
  });
  ASSERT_TRUE(child.await_ready());
  child.kill();
  EXPECT_EQ(-1, child.wait());
  EXPECT_FALSE(IndexFileBase::isIndexFile(path("killed.idx")));
  EXPECT_EQ(1u, verifyCode("killed.idx", [](IndexFileBase& f) { f.verify(true); }));
}

TEST_F(IndexFileTest, VerificationCodes) {
  const std::string data = "0123456789";
  DataObjects::TaskDataObject task;
  task.guid = kTask;
  DataObjects::TaskDataObject other;
  other.guid = "{00000000-0000-0000-0000-000000000000}";
  // Keeps the wrong guid of `other`, so a pass can come only from the standalone flag.
  DataObjects::TaskDataObject standalone = other;
  standalone.standalone = true;

  struct Case {
    const char* what;
    std::function<void()> damage;
    std::function<void(IndexFileBase&)> check;
    // As returned by verifyCode, with 0 for a check that passes.
    unsigned code;
    // Null where the message is not compared.
    const char* text;
  } cases[] = {
      {"intact", [] {}, [](IndexFileBase& f) { f.verify(true); }, 0, nullptr},
      {"signature", [] { patch("v.idx", 0, 'X'); }, [](IndexFileBase& f) { f.verify(false); }, 1,
       "File header contains invalid signature (2917063512)."},
      {"version 10 before the name",
       [] {
         // Both fields are damaged, and the expected code 2 shows that the version is judged
         // before the name.
         patch("v.idx", 8, 10);
         patch("v.idx", 15, 'w');
       },
       [](IndexFileBase& f) { f.verify(false); }, 2, "Can not recognize file header version (10)."},
      {"version 9 with minimum 10", [] {}, [](IndexFileBase& f) { EXPECT_FALSE(f.verify(10, true)); }, 0, nullptr},
      {"renamed", [] { patch("v.idx", 15, 'w'); }, [](IndexFileBase& f) { f.verify(false); }, 3,
       "filename should be: w.idx"},
      {"renamed, name not checked", [] { patch("v.idx", 15, 'w'); },
       [](IndexFileBase& f) { f.verifyWithoutFileName(true); }, 0, nullptr},
      {"flipped data byte", [] { patch("v.idx", 515, 'X'); }, [](IndexFileBase& f) { f.verify(true); }, 4, nullptr},
      {"flipped data byte, CRC not checked", [] { patch("v.idx", 515, 'X'); },
       [](IndexFileBase& f) { f.verify(false); }, 0, nullptr},
      {"task id matches", [] {}, [&](IndexFileBase& f) { f.verify(&task, true); }, 0, nullptr},
      {"task id mismatch", [] {}, [&](IndexFileBase& f) { f.verify(&other, true); }, 4099,
       "This file has a bad task Id string ({6F9619FF-8B86-D011-B42D-00C04FC964FF})."},
      {"standalone task", [] {}, [&](IndexFileBase& f) { f.verify(&standalone, true); }, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Written anew for each case, so that one case's damage does not reach the next. The signature
    // case turns the lowest byte EE into 58, and 0xADDEDB58 is the 2917063512 in its message.
    writeIndex("v.idx", data);
    c.damage();
    std::string text;
    EXPECT_EQ(c.code, verifyCode("v.idx", c.check, &text));
    if (c.text) {
      EXPECT_NE(std::string::npos, text.find(c.text)) << text;
    }
  }
  // The CRC message names both values.
  writeIndex("v.idx", data);
  patch("v.idx", 515, 'X');
  std::string text;
  verifyCode("v.idx", [](IndexFileBase& f) { f.verify(true); }, &text);
  std::string damaged = data;
  // The same change as the patch at 515, made in memory, gives the CRC that the damaged file must
  // report.
  damaged[3] = 'X';
  char expected[128];
  std::snprintf(expected, sizeof expected, "Expected 0x%X , got 0x%X", stored(data), stored(damaged));
  EXPECT_NE(std::string::npos, text.find(expected)) << text;
}

TEST_F(IndexFileTest, CommitNamesAndTheirLimits) {
  // 35 letters and the four of ".idx" make 39, the longest name that leaves room for a closing
  // zero in the 40 bytes between offsets 15 and 55.
  const std::string name39 = std::string(35, 'n') + ".idx";
  writeIndex(name39, "x");
  EXPECT_EQ(name39, decode(contents(name39)).name);

  const std::string name40 = std::string(36, 'n') + ".idx";
  IndexFileBase longer;
  longer.open(path(name40).c_str(), FileBase::MODE_WRITE, FileBase::HINT_NONE);
  try {
    longer.commit(true, nullptr);
    FAIL() << "committed";
  } catch (const FileError& error) {
    // The text starts with the full path, while the limit applies to the file part alone.
    EXPECT_EQ(path(name40) + " : The file name is too long. Cannot commit the file.", error.what());
  }
  // The refused commit leaves the file open, so it is closed here.
  longer.close(true);

  // A new name goes into the header; the file stays where it was written.
  {
    IndexFileBase file;
    file.open(path("temp.tmp").c_str(), FileBase::MODE_WRITE, FileBase::HINT_NONE);
    file.header().setTaskIdentification(kTask);
    file.write("payload", 7);
    file.commit(true, path("final.idx").c_str());
    file.close(true);
  }
  EXPECT_EQ("final.idx", decode(contents("temp.tmp")).name);
  // Between the commit under a new name and the move, the name check must fail with code 3.
  EXPECT_EQ(3u, verifyCode("temp.tmp", [](IndexFileBase& f) { f.verify(true); }));
  // Moves the file outside the class, so the header is not rewritten. That it verifies afterwards
  // shows the commit stored the right name.
  ASSERT_EQ(0, ::rename(posix("temp.tmp").c_str(), posix("final.idx").c_str()));
  EXPECT_EQ(0u, verifyCode("final.idx", [](IndexFileBase& f) { f.verify(true); }));

  IndexFileBase reading;
  reading.open(path("final.idx").c_str(), FileBase::MODE_READ, FileBase::HINT_NONE);
  EXPECT_THROW(reading.commit(true, nullptr), FileError);
}

TEST_F(IndexFileTest, RenamesKeepTheStoredNameInStep) {
  writeIndex("a.idx", "alpha");
  {
    IndexFileBase file;
    file.open(path("w.tmp").c_str(), FileBase::MODE_WRITE, FileBase::HINT_NONE);
    file.header().setTaskIdentification(kTask);
    file.write("omega", 5);
    // Commits and closes by itself, so neither call stands before it.
    file.rename(VFileName(path("o.idx")));
  }
  EXPECT_FALSE(present("w.tmp"));
  EXPECT_EQ(0u, verifyCode("o.idx", [](IndexFileBase& f) { f.verify(true); }));

  IndexFileBase::renameCommitedFile(VFileName(path("a.idx")), VFileName(path("moved.idx")));
  EXPECT_EQ(0u, verifyCode("moved.idx", [](IndexFileBase& f) { f.verify(true); }));
  // Changes the stored name but does not move the file: moved.idx now holds the name b.idx. The
  // value returned is the data CRC already in the header.
  EXPECT_EQ(stored("alpha"),
            IndexFileBase::changeFileNameInHeader(VFileName(path("moved.idx")), VFileName(path("b.idx")), 1));
  EXPECT_EQ("b.idx", decode(contents("moved.idx")).name);

  // A failed move gives the file its own name back.
  writeIndex("stay.idx", "data");
  // The move fails after the header has been rewritten to away.idx. verify can pass below only if
  // the old name was written back.
  vault_test::injectFileFailures("MoveFileEx=112@*stay.idx");
  EXPECT_THROW(IndexFileBase::renameCommitedFile(VFileName(path("stay.idx")), VFileName(path("away.idx"))), FileError);
  EXPECT_EQ(0u, verifyCode("stay.idx", [](IndexFileBase& f) { f.verify(true); }));
}

// A rename moves a file whose flush worked, or nothing: the old name stays
// and the target keeps what it held.
TEST_F(IndexFileTest, ARenameAfterAFailedFlushFailsAndMovesNothing) {
  writeIndex("o.idx", "old");
  const std::string before = contents("o.idx");
  {
    IndexFileBase file;
    file.open(path("w.tmp").c_str(), FileBase::MODE_WRITE, FileBase::HINT_NONE);
    file.header().setTaskIdentification(kTask);
    file.write("omega", 5);
    platform::power_loss::fail_file_syncs(EIO, -1);
    // The error comes from the close inside rename, before the target is deleted, so o.idx must
    // stay byte for byte the same.
    EXPECT_THROW(file.rename(VFileName(path("o.idx"))), FileError);
    // Reset inside the scope, so the syncs work again when the destructor of `file` runs.
    platform::power_loss::reset();
  }
  EXPECT_EQ(before, contents("o.idx"));

  // A header rewritten in place before a move is durable or raised.
  platform::power_loss::fail_file_syncs(EIO, -1);
  EXPECT_ANY_THROW(IndexFileBase::changeFileNameInHeader(VFileName(path("o.idx")), VFileName(path("p.idx")), 0));
  // The order of these two calls matters. changeFileNameInHeader has no step that restores the
  // name, while renameCommitedFile writes the old one back after its failure, and the last check
  // of o.idx depends on that.
  EXPECT_ANY_THROW(IndexFileBase::renameCommitedFile(VFileName(path("o.idx")), VFileName(path("p.idx"))));
  platform::power_loss::reset();
  EXPECT_FALSE(present("p.idx"));
  EXPECT_EQ(0u, verifyCode("o.idx", [](IndexFileBase& f) { f.verify(true); }));
}

TEST_F(IndexFileTest, HeaderRewritesNeedAnExistingFile) {
  EXPECT_ANY_THROW(IndexFileBase::changeFileNameInHeader(VFileName(path("none.idx")), VFileName(path("x.idx")), 0));
  EXPECT_ANY_THROW(IndexFileBase::changeCommitedFileTaskGuid(VFileName(path("none.idx")), kTask));
  // The failed calls must not have created an empty file under the missing name.
  EXPECT_FALSE(present("none.idx"));

  writeIndex("t.idx", "data");
  // Replaces 38 characters by 7. Reading back exactly "{short}" shows that the rest of the longer
  // id was cleared.
  IndexFileBase::changeCommitedFileTaskGuid(VFileName(path("t.idx")), "{short}");
  EXPECT_EQ("{short}", decode(contents("t.idx")).task);
  // 45 characters would fill the area with no room for the closing zero, so this is refused and 44
  // is the longest that passes.
  EXPECT_THROW(IndexFileBase::changeCommitedFileTaskGuid(VFileName(path("t.idx")), std::string(45, 'g')), FileError);
  IndexFileBase::changeCommitedFileTaskGuid(VFileName(path("t.idx")), std::string(44, 'g'));
  EXPECT_EQ(std::string(44, 'g'), decode(contents("t.idx")).task);
  // The data CRC still matches, because the task id lies in the header block outside it.
  EXPECT_EQ(0u, verifyCode("t.idx", [](IndexFileBase& f) { f.verify(true); }));
}

TEST_F(IndexFileTest, FailedBatchOfCommittedRenamesPutsEverythingBack) {
  std::vector<VFileName> sources;
  std::vector<VFileName> targets;
  for (const char* name : {"a", "b", "c"}) {
    // Sources and targets carry different data, so the contents tell which file ended up where.
    writeIndex(std::string(name) + ".src", std::string("new ") + name);
    writeIndex(std::string(name) + ".idx", std::string("old ") + name);
    sources.emplace_back(path(std::string(name) + ".src"));
    targets.emplace_back(path(std::string(name) + ".idx"));
  }
  // The third source is the one that fails, so two pairs have already moved and all three targets
  // are set aside when the rollback starts.
  vault_test::injectFileFailures("MoveFileEx=112@*\\c.src");
  EXPECT_THROW(IndexFileBase::renameCommitedFiles(sources, targets), FileError);
  for (const char* name : {"a", "b", "c"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(std::string("old ") + name, contents(std::string(name) + ".idx").substr(512));
    EXPECT_EQ(std::string("new ") + name, contents(std::string(name) + ".src").substr(512));
    // Checks the stored names as well as the contents: a.src and b.src were renamed in their
    // headers too and need their own names back.
    EXPECT_EQ(0u, verifyCode(std::string(name) + ".src", [](IndexFileBase& f) { f.verify(true); }));
    EXPECT_EQ(0u, verifyCode(std::string(name) + ".idx", [](IndexFileBase& f) { f.verify(true); }));
  }
  // Looks through the whole directory, since the checks above cover only the known names and would
  // miss a leftover file under a temporary one.
  DIR* dir = ::opendir(posix("").c_str());
  while (dirent* entry = ::readdir(dir)) EXPECT_NE(0, std::string(entry->d_name).compare(0, 3, "RNM")) << entry->d_name;
  ::closedir(dir);

  sys_setconfigstr("ErrorTestFailures", "");
  // Sends the next run through the logging branches too, both those of the renames and those of
  // changeFileNameInHeader.
  sys_setconfignum("DebugFileOperations", 1);
  // Uses the same lists and files as the failed run, which shows that the rollback left them fit
  // for another attempt.
  IndexFileBase::renameCommitedFiles(sources, targets);
  for (const char* name : {"a", "b", "c"}) {
    // The old target contents are replaced, and the stored names must now match the .idx names.
    EXPECT_EQ(std::string("new ") + name, contents(std::string(name) + ".idx").substr(512));
    EXPECT_EQ(0u, verifyCode(std::string(name) + ".idx", [](IndexFileBase& f) { f.verify(true); }));
    EXPECT_FALSE(present(std::string(name) + ".src"));
  }
}

}  // namespace
