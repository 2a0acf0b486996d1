/*
 * Exercises doOnce on real files while a derived class replaces the move, so that the reported
 * error and what happened on disk can be set apart. A table of source and target states runs
 * against several errors and settings, and each round rebuilds both files. A second test keeps one
 * object over several attempts to show what it remembers, and the last one lets the real move run.
 */
#include "storage_io/move_file_with_check_crc.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "foundation/settings.h"
#include "platform/file_system.h"
#include "platform/last_error.h"
#include "storage_io/index_file_base.h"
#include "tests/support/file_contents.h"
#include "tests/support/vault_test_environment.h"

namespace {

// A move that reports `error` whether or not it took place.
class FailingMove : public MoveFileWithCheckCRC {
 public:
  FailingMove(DWORD error, bool happens, int checkFlag)
      : MoveFileWithCheckCRC("C:\\Data\\source", "C:\\Data\\target", MOVEFILE_REPLACE_EXISTING, checkFlag),
        error_(error),
        happens_(happens) {}

  int moveFileEx(const std::string& from, const std::string& to, DWORD flags) override {
    ++moves;
    if (happens_) MoveFileExA(from.c_str(), to.c_str(), flags);
    // Set after the real move, which may change the last error itself; doOnce must see the chosen
    // code.
    SetLastError(error_);
    return 0;
  }
  int moves = 0;

 private:
  DWORD error_;
  bool happens_;
};

// The host path of a file in C:\Data: the tests prepare files here, and the class under test
// reaches the same files by the drive path.
std::string posix(const std::string& name) { return vault_test::root() + "/drives/c/Data/" + name; }

// Goes through IndexFileBase, so the file gets a real header and CRC rather than bytes made up by
// the test.
void writeIndex(const std::string& name, const std::string& data) {
  IndexFileBase file;
  file.open(("C:\\Data\\" + name).c_str(), FileBase::MODE_WRITE, FileBase::HINT_NONE);
  file.header().setTaskIdentification("{task}");
  file.write(data.data(), static_cast<unsigned>(data.size()));
  file.commit(true, nullptr);
}

enum class Kind { Plain, Index };

void make(const std::string& name, Kind kind, const std::string& data) {
  if (kind == Kind::Index) {
    writeIndex(name, data);
  } else {
    vault_test::write_file(posix(name), data);
  }
}

// One starting state of the two files. When targetMade is false, target and targetData are not
// used.
struct Row {
  const char* what;
  Kind source;
  std::string sourceData;
  Kind target;  // of a target made before the move
  std::string targetData;
  bool targetMade;
  bool happens;   // the move takes place and still reports failure
  // Necessary but not sufficient: the test also asks for a fitting error, the check flag and the
  // setting.
  bool counted;   // counts as moved when the check is on and the error fits
  std::string damageTarget;  // bytes put over the target's data (index files)
};

TEST(MoveFileWithCheckCrc, FailedMovesAreCheckedOnlyWhereAMoveCanHaveHappened) {
  // As long as FileHeaderSize, so "tail" and "TAIL" lie beyond the header. Those two files agree
  // in size and in their first 512 bytes, and only the whole-file CRC tells them apart.
  const std::string head(512, 'h');
  const Row rows[] = {
      {"target missing, source there", Kind::Plain, "s", Kind::Plain, "", false, false, false, ""},
      {"plain moved", Kind::Plain, "small", Kind::Plain, "", false, true, true, ""},
      {"plain identical beside the source", Kind::Plain, head + "tail", Kind::Plain, head + "tail", true, false, true,
       ""},
      {"plain other size", Kind::Plain, "abc", Kind::Plain, "abcd", true, false, false, ""},
      {"plain same head other tail", Kind::Plain, head + "tail", Kind::Plain, head + "TAIL", true, false, false, ""},
      {"index moved", Kind::Index, "data", Kind::Index, "", false, true, true, ""},
      {"index same CRC beside the source", Kind::Index, "data", Kind::Index, "data", true, false, true, ""},
      {"index other CRC", Kind::Index, "data", Kind::Index, "DATA", true, false, false, ""},
      {"index same stored CRC, damaged data", Kind::Index, "data", Kind::Index, "data", true, false, false, "XX"},
      {"index source, plain target", Kind::Index, "data", Kind::Plain, head + "plain", true, false, false, ""},
      {"plain source, index target", Kind::Plain, head + "plain", Kind::Index, "data", true, false, false, ""},
  };
  // Both switches on, then each one off alone: either must be enough to turn the check off.
  struct Setting {
    int checkFlag;
    unsigned renameSuccess;
  } settings[] = {{1, 1}, {0, 1}, {1, 0}};
  for (const Setting& setting : settings) {
    sys_setconfignum("RenameSuccessIfCRCMatch", setting.renameSuccess);
    for (const Row& row : rows) {
      // Error 32 is the control: a move that reports it counts as failed even in the rows where
      // the file did arrive.
      for (DWORD error : {2u, 5u, 183u, 32u}) {
        SCOPED_TRACE(std::string(row.what) + ", error " + std::to_string(error) + ", check " +
                     std::to_string(setting.checkFlag) + ", setting " + std::to_string(setting.renameSuccess));
        // The round before may have left either file, for instance a target that was really moved,
        // so both are removed first. A file that is not there makes unlink fail, which does not
        // matter here.
        vault_test::make_dirs(posix(""));
        ::unlink(posix("source").c_str());
        ::unlink(posix("target").c_str());
        make("source", row.source, row.sourceData);
        if (row.targetMade) make("target", row.target, row.targetData);
        if (!row.damageTarget.empty()) {
          std::string bytes = vault_test::file_contents(posix("target"));
          // Offset 512 is just past the header, so the stored CRC stays as it was while the data
          // under it changes. A file shorter than 512 bytes would make replace throw.
          bytes.replace(512, row.damageTarget.size(), row.damageTarget);
          vault_test::write_file(posix("target"), bytes);
        }
        FailingMove move(error, row.happens, setting.checkFlag);
        // Four of the eleven rows are counted, so with three fitting errors and one setting that
        // has both switches on, 12 of the 132 rounds expect success.
        const bool expected = row.counted && error != 32 && setting.checkFlag && setting.renameSuccess;
        EXPECT_EQ(expected ? 1 : 0, move.doOnce());
        // A refused move must still show its own error, although the checks make system calls of
        // their own after it.
        EXPECT_EQ(expected ? 0u : error, GetLastError());
      }
    }
  }
}

TEST(MoveFileWithCheckCrc, LaterAttemptsCompareWithTheFirstPictureAndLogOnce) {
  vault_test::make_dirs(posix(""));
  vault_test::write_file(posix("source"), "abc");
  vault_test::write_file(posix("target"), "abcd");
  // The sizes are 3 and 4 bytes, so both attempts fail on the same comparison and produce the same
  // text.
  FailingMove move(183, false, 1);
  testing::internal::CaptureStdout();
  EXPECT_EQ(0, move.doOnce());
  EXPECT_EQ(0, move.doOnce());
  std::string log = testing::internal::GetCapturedStdout();
  const std::string line = "The target file is not the same size of the source file C:\\Data\\target";
  ASSERT_NE(std::string::npos, log.find(line)) << log;
  // The second search starts one character after the first match; finding nothing proves that the
  // repeated text was logged once.
  EXPECT_EQ(std::string::npos, log.find(line, log.find(line) + 1)) << log;

  // Both files gone at a later attempt.
  ::unlink(posix("source").c_str());
  ::unlink(posix("target").c_str());
  FailingMove gone(2, false, 1);
  // Written after the object was made but before its first doOnce, which is when the source is
  // read.
  vault_test::write_file(posix("source"), "abc");
  testing::internal::CaptureStdout();
  EXPECT_EQ(0, gone.doOnce());  // source there, target missing: one more move
  EXPECT_EQ(2, gone.moves);
  ::unlink(posix("source").c_str());
  // The object still holds the source's header from the first call, so this attempt is checked
  // although the source is gone, and it ends at the message for two missing files.
  EXPECT_EQ(0, gone.doOnce());
  log = testing::internal::GetCapturedStdout();
  EXPECT_NE(std::string::npos, log.find("None of rename source and target file exist.")) << log;
  EXPECT_EQ(2u, GetLastError());

  // A source missing from the start is never checked.
  FailingMove never(2, false, 1);
  EXPECT_EQ(0, never.doOnce());
  // One move, against two for the object above, shows that the check was not entered.
  EXPECT_EQ(1, never.moves);
  EXPECT_EQ(2u, GetLastError());
}

TEST(MoveFileWithCheckCrc, ARealMoveSucceedsWithoutAnyCheck) {
  vault_test::make_dirs(posix(""));
  vault_test::write_file(posix("a"), "payload");
  // The base class is used directly, so its own system calls run; the replace flag lets the move
  // pass even if a "b" is already there.
  MoveFileWithCheckCRC move("C:\\Data\\a", "C:\\Data\\b", MOVEFILE_REPLACE_EXISTING, 1);
  EXPECT_EQ(1, move.doOnce());
  EXPECT_EQ(0, ::access(posix("b").c_str(), F_OK));
}

}  // namespace
