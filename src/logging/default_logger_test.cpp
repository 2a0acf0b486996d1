/*
 * Checks DefaultLogger on real files under the test root, where C:\logs is the directory
 * drives/c/logs. Each case places or opens a file through the logger, then reads it back with
 * fileText or fileLines, which see the bytes on disk and not the logger's view. The cases cover
 * line ends, open modes and positions, renaming, long lines and several processes on one file.
 */
#include "logging/default_logger.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/file_types.h"
#include "storage_io/file_error.h"
#include "tests/support/forked_child.h"
#include "tests/support/log_file_fixture.h"

namespace {

class DefaultLoggerTest : public vault_test::LogFileTest {
 protected:
  const std::string path = "C:\\logs\\file.log";
};

TEST_F(DefaultLoggerTest, WritesTurnLineFeedsIntoCrLf) {
  DefaultLogger logger;
  logger.open(path, "w");
  logger.write("abc", 'I');
  EXPECT_EQ(logger.tell(), 3);  // no line end added
  logger.writeString("a\nb\n", 'E');
  logger.flush();
  // Each line feed gained a CR on disk, and the flush comes first so that the read finds the text
  // there.
  EXPECT_EQ(fileText(path), "abca\r\nb\r\n");
  EXPECT_EQ(logger.readAll(), "abca\nb\n");
  // The position counts bytes on disk, CRs included: "abca" 4, CR LF 2, "b" 1, CR LF 2 make 9.
  EXPECT_EQ(logger.tell(), 9);
  EXPECT_EQ(logger.getType(), Loggers::DefaultLogType);
}

TEST_F(DefaultLoggerTest, ModesOpenCreateAndPosition) {
  vault_test::write_file(vault_test::root() + "/drives/c/logs/file.log", "old\r\n");
  DefaultLogger logger;
  logger.open(path, "a");
  // Append mode starts at the end: "old" and CR LF are 5 bytes.
  EXPECT_EQ(logger.tell(), 5);
  logger.open(path, "r+");
  EXPECT_EQ(logger.tell(), 0);
  logger.open(path, "r");
  EXPECT_EQ(logger.readAll(), "old\n");

  // Unknown modes leave the open file as it was.
  for (const char* mode : {"x", "R", "", "rw"}) {
    SCOPED_TRACE(mode);
    // Position 2 is a marker: a reopened file would answer 0 or its end, 5.
    logger.seek(2);
    logger.open("C:\\logs\\other.log", mode);
    EXPECT_EQ(logger.tell(), 2);
  }
  EXPECT_EQ(fileText("C:\\logs\\other.log"), "");

  // "r" on a missing file raises and keeps the previous file.
  EXPECT_THROW(logger.open("C:\\logs\\missing.log", "r"), FileNotExistException);
  EXPECT_EQ(logger.tell(), 2);

  logger.open("C:\\logs\\new.log", "a");
  EXPECT_EQ(logger.tell(), 0);
  logger.open(path, "w");
  EXPECT_EQ(fileText(path), "");
}

TEST_F(DefaultLoggerTest, OpenLogWritesFromTheStartOrAppends) {
  vault_test::write_file(vault_test::root() + "/drives/c/logs/file.log", "12345\r\n");
  DefaultLogger logger;
  logger.openLog(path, FILE_ATTRIBUTE_NORMAL, 1);
  logger.write("ab", 'I');
  logger.close();
  // Mode 1 does not truncate: "ab" replaces "12", and "345" with its line end stays.
  EXPECT_EQ(fileText(path), "ab345\r\n");
  logger.openLog(path, FILE_FLAG_WRITE_THROUGH | FILE_ATTRIBUTE_NORMAL, 0);
  logger.write("z\n", 'I');
  logger.close();
  EXPECT_EQ(fileText(path), "ab345\r\nz\r\n");
  EXPECT_THROW(logger.openLog("C:\\nodir\\x.log", FILE_ATTRIBUTE_NORMAL, 0), std::exception);
}

TEST_F(DefaultLoggerTest, RenameMovesTheFileAndTakesEqualNamesAsDone) {
  vault_test::write_file(vault_test::root() + "/drives/c/logs/file.log", "x");
  DefaultLogger logger;
  // No file is open in this logger; rename works from the two names alone.
  EXPECT_EQ(logger.rename(path, path), 1);
  EXPECT_EQ(logger.rename("C:\\LOGS\\FILE.LOG", path), 1);
  EXPECT_EQ(fileText(path), "x");
  EXPECT_EQ(logger.rename("C:\\logs\\moved.log", path), 1);
  EXPECT_EQ(fileText("C:\\logs\\moved.log"), "x");
  // The call before moved the file away, so the old name no longer exists.
  EXPECT_EQ(logger.rename("C:\\logs\\again.log", path), -1);
}

TEST_F(DefaultLoggerTest, ReadAllRefusesOverlongLines) {
  vault_test::write_file(vault_test::root() + "/drives/c/logs/file.log", std::string(300, 'q') + "\r\n");
  DefaultLogger logger;
  logger.open(path, "r");
  EXPECT_THROW(logger.readAll(), std::exception);
}

// One log opened by path in several processes: every line of each lands once.
TEST_F(DefaultLoggerTest, OneLogOpenInSeveralProcessesKeepsEveryLine) {
  constexpr int kProcesses = 3;
  constexpr int kLines = 300;
  std::vector<std::unique_ptr<vault_test::ForkedChild>> writers;
  for (int p = 0; p < kProcesses; ++p) {
    // `p` is captured by value because the loop goes on changing it while the writers exist.
    writers.emplace_back(new vault_test::ForkedChild([&, p](vault_test::ForkedChild&) {
      DefaultLogger logger;
      logger.openLog(path, FILE_ATTRIBUTE_NORMAL, 0);
      for (int i = 0; i < kLines; ++i)
        logger.writeString("writer " + std::to_string(p) + " line " + std::to_string(i) + "\n", 'I');
      logger.close();
      return 0;
    }));
  }
  for (auto& writer : writers) EXPECT_EQ(0, writer->wait());
  const std::vector<std::string> lines = fileLines(path);
  // 3 writers of 300 lines make 900. A lost line lowers this count; a doubled one shows in the set
  // below, since writer and number make each line unique.
  EXPECT_EQ(static_cast<std::size_t>(kProcesses * kLines), lines.size());
  EXPECT_EQ(lines.size(), std::set<std::string>(lines.begin(), lines.end()).size());
}

}  // namespace
