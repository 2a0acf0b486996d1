#include "storage_io/os_ascii_file.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/file_contents.h"
#include "tests/support/vault_test_environment.h"

namespace {

class OsAsciiFileTest : public ::testing::Test {
 protected:
  void SetUp() override { vault_test::make_dirs(vault_test::root() + "/drives/c/Text"); }

  static std::string posix(const std::string& name) { return vault_test::root() + "/drives/c/Text/" + name; }

  // Opens a file holding `bytes` for reading.
  static OsAsciiFile* reader(const std::string& bytes, bool useCache = false) {
    vault_test::write_file(posix("in.txt"), bytes);
    return new OsAsciiFile("C:\\Text\\in.txt", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0, useCache);
  }

  // Every line readLine gives with a buffer of `size` bytes (a line as
  // the bytes before the terminator), then whether it ended with null.
  static std::vector<std::string> lines(OsAsciiFile& file, DWORD size) {
    std::vector<char> buffer(size + 1, 'X');  // a guard byte after the buffer
    std::vector<std::string> result;
    while (char* line = file.readLine(buffer.data(), size)) {
      EXPECT_EQ(buffer.data(), line);
      result.emplace_back(line);
      EXPECT_EQ('X', buffer[size]) << "readLine wrote past its buffer";
    }
    return result;
  }
};

TEST_F(OsAsciiFileTest, ReadLineTable) {
  struct Case {
    std::string bytes;
    DWORD size;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"ab\r\ncd", 10, {"ab\n", "cd"}},
      {"ab\ncd\n", 10, {"ab\n", "cd\n"}},
      {"xyz", 3, {"xy"}},  // a last line filling the buffer gives up its last byte
      {"xyz", 4, {"xyz"}},
      {"abc\n", 4, {"abc"}},  // an LF in the last byte becomes the terminator
      {"abc\ndef\n", 4, {"abc", "def"}},
      {"a\r\n\r\nb", 8, {"a\n", "\n", "b"}},
      {"\n\n", 8, {"\n", "\n"}},
      {"a\rb\n", 8, {"a\rb\n"}},  // a lone CR stays in the line
      {"ab\0cd", 10, {"ab"}},     // a zero byte at the end of the file ends the last line
      {"", 8, {}},
  };
  for (const Case& c : cases) {
    std::unique_ptr<OsAsciiFile> file(reader(c.bytes));
    EXPECT_EQ(c.expected, lines(*file, c.size)) << '"' << c.bytes << "\" in " << c.size;
  }
}

TEST_F(OsAsciiFileTest, ReadLineLeavesThePositionAfterTheLineEnd) {
  for (bool useCache : {false, true}) {
    std::unique_ptr<OsAsciiFile> file(reader("first\r\nsecond\nthird", useCache));
    char buffer[32];
    ASSERT_NE(nullptr, file->readLine(buffer, sizeof buffer));
    EXPECT_EQ(7, file->tell64());
    ASSERT_NE(nullptr, file->readLine(buffer, sizeof buffer));
    EXPECT_EQ(14, file->tell64());
    EXPECT_STREQ("third", file->readLine(buffer, sizeof buffer));
    EXPECT_EQ(nullptr, file->readLine(buffer, sizeof buffer));
  }
}

TEST_F(OsAsciiFileTest, OverlongLineRaisesAndNamesTheBuffer) {
  std::unique_ptr<OsAsciiFile> file(reader(std::string(20, 'q') + "\nrest\n"));
  char buffer[8];
  try {
    file->readLine(buffer, sizeof buffer);
    FAIL() << "an over-long line was returned";
  } catch (const std::exception& error) {
    EXPECT_STREQ(
        "C:\\Text\\in.txt:   input line is longer than the provided buffer (buffer size = 8),  current file "
        "position = 8,  total file size = 26",
        error.what());
  }
  EXPECT_EQ(8, file->tell64());
  EXPECT_EQ(std::string(8, 'q'), std::string(buffer, 8));

  // A zero byte before the end of the file counts as a line without end.
  std::unique_ptr<OsAsciiFile> zero(reader(std::string("ab\0cd\nef\n", 9)));
  EXPECT_THROW(zero->readLine(buffer, 4), std::exception);
}

TEST_F(OsAsciiFileTest, WriteLineTurnsLineFeedsIntoCrLf) {
  {
    OsAsciiFile file("C:\\Text\\out.txt", GENERIC_WRITE, 0, CREATE_ALWAYS, 0, false);
    EXPECT_EQ(1, file.writeLine("abc"));
    EXPECT_EQ(1, file.writeLine("a\nb\n"));
    EXPECT_EQ(1, file.writeLine("c\r\n"));
    EXPECT_EQ(1, file.writeLine(""));
  }
  EXPECT_EQ("abca\r\nb\r\nc\r\r\n", vault_test::file_contents(posix("out.txt")));
}

TEST_F(OsAsciiFileTest, GetCharacter) {
  std::unique_ptr<OsAsciiFile> file(reader("\r\nA\rB\xff\x80z"));
  EXPECT_EQ(10, file->getCharacter());
  EXPECT_EQ(2, file->tell64());
  EXPECT_EQ('A', file->getCharacter());
  EXPECT_EQ(13, file->getCharacter());
  EXPECT_EQ(4, file->tell64());
  EXPECT_EQ('B', file->getCharacter());
  EXPECT_EQ(-1, file->getCharacter());  // 0xFF reads as the end of the file does
  EXPECT_EQ(-128, file->getCharacter());
  EXPECT_EQ('z', file->getCharacter());  // a last single byte
  EXPECT_EQ(-1, file->getCharacter());
  EXPECT_EQ(8, file->tell64());

  std::unique_ptr<OsAsciiFile> lone(reader("\r"));
  EXPECT_EQ(13, lone->getCharacter());
  EXPECT_EQ(-1, lone->getCharacter());
}

}  // namespace
