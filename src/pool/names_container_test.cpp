/*
 * Checks the container against real files: bytes are written through it, or planted raw behind a
 * header it wrote, and then read back while positions, values and error texts are compared.
 * written() makes a committed file and returns its data without the header block; stored() builds
 * on that and patches the version byte afterwards; reading() opens the result. The tests share one
 * path, so a reader has to be opened after the bytes meant for it are stored.
 */
#include "pool/names_container.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/mini_dumper.h"
#include "foundation/settings.h"
#include "storage_io/file_error.h"
#include "tests/logging/test_files.h"
#include "tests/support/file_contents.h"
#include "tests/support/log_lines.h"
#include "tests/support/raised_text.h"
#include "tests/support/vault_test_environment.h"

namespace {

using Pool::FileAttributes;
using Pool::NamesContainer;

const char kPath[] = "C:\\Names\\names.idx";
// The host's path of the file that kPath names. The helpers use it to see and change the raw bytes
// without going through the container.
std::string posix() { return vault_test::root() + "/drives/c/Names/names.idx"; }

// Low byte first: 10000 (0x2710) gives the bytes 10 27 00 00. The character list keeps zero bytes,
// at which a C string would stop.
std::string le32(std::uint32_t v) {
  return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                     static_cast<char>(v >> 24)};
}

template <typename Call>
std::string logged(Call call) {
  // The log goes to standard output, so capture starts just before the call and returns the lines
  // of that call alone.
  testing::internal::CaptureStdout();
  call();
  return vault_test::withoutLogPrefixes(testing::internal::GetCapturedStdout());
}

class NamesContainerTest : public ::testing::Test {
 protected:
  void SetUp() override { vault_test::make_dirs(vault_test::root() + "/drives/c/Names"); }

  // Writes through the container and gives the bytes after the header.
  template <typename Body>
  static std::string written(Body body) {
    NamesContainer file;
    file.open(kPath, FileBase::MODE_WRITE, FileBase::HINT_SEQUENTIAL);
    body(file);
    file.commit(false, nullptr);
    file.close(true);
    // With the header block cut off, index 0 of this string is the container's position 0, which
    // lets the tests compare tell() with its size.
    return vault_test::file_contents(posix()).substr(512);
  }
  // A committed container whose data are `bytes`, its header version set.
  static void stored(const std::string& bytes, std::uint8_t version = 9) {
    // The bytes go in as they are, with no record layout applied, so a test can store cut or
    // contradictory records.
    written([&](NamesContainer& file) { file.write(bytes.data(), static_cast<unsigned>(bytes.size())); });
    std::string all = vault_test::file_contents(posix());
    // The version sits in byte 8 of the header. Version 2 makes the reader expect 6-byte heads,
    // the default 9 makes it expect 8-byte ones.
    all[8] = static_cast<char>(version);
    vault_test::write_file(posix(), all);
  }
  static void reading(NamesContainer& file) { file.open(kPath, FileBase::MODE_READ, FileBase::HINT_SEQUENTIAL); }
};

TEST_F(NamesContainerTest, RecordsHaveTheirByteLayoutBothWays) {
  const FileAttributes attributes{{1, {'a', 'b', 'c'}}};
  // Type 7 is listed first, but the map sorts by type, so type 2 has to come first in the bytes.
  const FileAttributes two{{7, {'z'}}, {2, {'x', 'y'}}};
  const std::string bytes = written([&](NamesContainer& file) {
    const VFileName letter("A", 4);
    const VFileName empty("");
    file.writeName(&letter);
    file.writeAttributes(attributes);
    file.writeName(&empty);
    file.writeAttributes(FileAttributes());  // nothing at all
    file.writeAttributes(two);
  });
  // The records take 10, 15, 4 and 23 bytes, so they end at 10, 25, 29 and 52; the positions
  // checked below follow from this. "A\0" needs its explicit length 2, or the string would lose
  // the zero.
  EXPECT_EQ(bytes, le32(2) + le32(4) + std::string("A\0", 2) +                         // one letter: 10 bytes
                       le32(3) + le32(1) + "abc" + le32(0) +                           // {1: 3 bytes}: 15 bytes
                       le32(0) +                                                       // empty name: 4 bytes
                       le32(2) + le32(2) + "xy" + le32(1) + le32(7) + "z" + le32(0));  // ascending type

  NamesContainer file;
  reading(file);
  const VFileName letter = file.readName();
  EXPECT_STREQ(letter.c_str(), "A");
  EXPECT_EQ(letter.GetNameSpace(), 4);
  EXPECT_EQ(file.readAttributes(), attributes);
  EXPECT_EQ(file.tell(), 25u);  // after the terminator
  EXPECT_STREQ(file.readName().c_str(), "");
  EXPECT_EQ(file.tell(), 29u);
  // The empty map left no bytes, so the list at 29 is already the second one. The reader makes one
  // call here where the writer made two.
  EXPECT_EQ(file.readAttributes(), two);
  EXPECT_EQ(file.tell(), bytes.size());
  // The end of the file reads as an empty name, and stays the end.
  for (int again = 0; again < 2; ++again) {
    EXPECT_STREQ(file.readName().c_str(), "");
    EXPECT_EQ(file.tell(), bytes.size());
  }
}

TEST_F(NamesContainerTest, OldFilesHaveSixByteHeads) {
  // The first record is 2 + 4 + 3 = 9 bytes. The empty one adds 4, ending at 13: it is a u32 0 in
  // old files too, so a reader cannot insist on 6 bytes for a head.
  stored(std::string("\x03\x00", 2) + le32(8) + std::string("ab\0", 3) + le32(0), 2);
  NamesContainer file;
  reading(file);
  const VFileName name = file.readName();
  EXPECT_STREQ(name.c_str(), "ab");
  EXPECT_EQ(name.GetNameSpace(), 8);
  EXPECT_EQ(file.tell(), 9u);
  EXPECT_STREQ(file.readName().c_str(), "");  // an empty record at the very end, shorter than a head
  EXPECT_EQ(file.tell(), 13u);
}

TEST_F(NamesContainerTest, LengthsFromStorageAreCheckedBeforeReading) {
  // Each case is one step short of a whole record. A length of 6 with 2 bytes left gives the
  // "truncated" text, while 10000 with 100 left, or 9001 with 9000 left, gives the text with both
  // sizes. The last attribute is refused although its 3 bytes are there: nothing would remain for
  // the list's ending zero.
  const struct {
    std::string bytes;
    bool attributes;
    std::string text;
  } cases[] = {
      {le32(5), false, "File name length/name space truncated (could not completely read the file name)."},
      {le32(6) + le32(8) + "ab", false, "File name truncated (could not read file name fully) (1)."},
      {le32(10000) + le32(8) + std::string(100, 'x'), false,
       "File name length of 10000 exceeds the current file size 100"},
      {le32(9001) + le32(8) + std::string(9000, 'x'), false,
       "File name length of 9001 exceeds the current file size 9000"},
      {le32(3) + std::string("\x01", 1), true,
       "Attribute length/type truncated (could not completely read the attribute)."},
      {le32(0x7FFFFFF0) + le32(1) + "abc", true, "File attribute size of 2147483632 exceeds the current file size 3"},
      {le32(3) + le32(1) + "abc", true, "File attribute size of 3 exceeds the current file size 3"},
  };
  for (const auto& c : cases) {
    stored(c.bytes);
    NamesContainer file;
    reading(file);
    try {
      if (c.attributes) {
        file.readAttributes();
      } else {
        file.readName();
      }
      ADD_FAILURE() << "no error for " << c.text;
    } catch (const FileCorruptionError& error) {
      // The error text is searched, not compared whole, because it also carries the container's
      // name, which the next check looks for.
      EXPECT_NE(std::string(error.what()).find(c.text), std::string::npos) << error.what();
      EXPECT_NE(std::string(error.what()).find("names.idx"), std::string::npos) << error.what();
    }
  }
  // A long name that fits is read from the heap.
  const std::string longName(9000, 'n');
  // Four bytes follow the name, so here it does not end the file; the exact fit has its own test
  // below.
  stored(le32(9001) + le32(8) + longName + std::string(1, '\0') + "more");
  NamesContainer file;
  reading(file);
  EXPECT_EQ(file.readName().c_str(), longName);
}

// A record cut short by the end of the file is a cut file, not the empty
// name that ends the list.
TEST_F(NamesContainerTest, ARecordCutShortIsACutFile) {
  // The stray bytes are zeros on purpose: a reader that missed the cut would take them for an
  // empty name. In the third case a whole 10-byte record comes first, so the loop needs a second
  // read to reach the 2 stray bytes.
  const struct {
    std::string bytes;
    std::uint8_t version;
  } cases[] = {
      {std::string(1, '\0'), 9},
      {std::string(3, '\0'), 9},
      {le32(2) + le32(4) + std::string("A\0", 2) + std::string(2, '\0'), 9},
      {std::string(2, '\0'), 2},
      {std::string(3, '\0'), 2},
  };
  for (const auto& c : cases) {
    stored(c.bytes, c.version);
    NamesContainer file;
    reading(file);
    const std::string text = vault_test::raisedText([&] {
      while (file.tell() < c.bytes.size()) file.readName();
    });
    EXPECT_NE(text.find("File name length/name space truncated (could not completely read the file name)."),
              std::string::npos)
        << text << " for " << c.bytes.size() << " bytes, version " << int(c.version);
  }
}

// Long names are read from the heap; one may end the file exactly.
TEST_F(NamesContainerTest, ALongLastNameEndingTheFileIsRead) {
  // The length counts the closing zero: 8191 stands for 8190 letters, and the file's data are 8 +
  // 8191 = 8199 bytes.
  for (const std::uint32_t length : {8191u, 8192u, 9000u}) {
    const std::string name(length - 1, 'n');
    const std::string bytes = le32(length) + le32(8) + name + std::string(1, '\0');
    stored(bytes);
    NamesContainer file;
    reading(file);
    try {
      EXPECT_EQ(file.readName().c_str(), name) << length;
    } catch (const FileCorruptionError& error) {
      ADD_FAILURE() << length << ": " << error.what();
    }
    EXPECT_EQ(file.tell(), bytes.size()) << length;
    EXPECT_STREQ(file.readName().c_str(), "");
    EXPECT_EQ(file.tell(), bytes.size()) << length;
  }
}

// An empty value would end the list early (its length is the terminator's
// 0): it is left out, and what follows reads back as written.
TEST_F(NamesContainerTest, AnEmptyAttributeValueIsLeftOut) {
  const VFileName first("first", 8), second("second", 8);
  const std::string bytes = written([&](NamesContainer& file) {
    file.writeName(&first);
    file.writeAttributes(FileAttributes{{1, {}}, {2, {'a', 'b', 'c'}}});
    file.writeName(&second);
    file.writeAttributes(FileAttributes{{5, {}}});  // nothing left: written as nothing
    file.writeName(&first);
  });
  NamesContainer file;
  reading(file);
  EXPECT_STREQ(file.readName().c_str(), "first");
  EXPECT_EQ(file.readAttributes(), (FileAttributes{{2, {'a', 'b', 'c'}}}));
  // The writer's second list took no bytes, so no readAttributes call belongs here; it would take
  // the next name's head for an attribute.
  EXPECT_STREQ(file.readName().c_str(), "second");
  EXPECT_STREQ(file.readName().c_str(), "first");
  EXPECT_EQ(file.tell(), bytes.size());
}

TEST_F(NamesContainerTest, AnEmptyAttributeListWarnsOncePerProcess) {
  // Two lists that consist of their ending zero alone, 4 bytes each, one for each read below.
  stored(le32(0) + le32(0));
  NamesContainer file;
  reading(file);
  const std::string warning =
      "Found empty attribute in safeset file-names. Please run the \"downgrade names\" command on this task.";
  // The warning is counted per process, so this holds as long as no earlier test reads a list that
  // starts with its ending zero; none above does.
  EXPECT_NE(logged([&] { EXPECT_TRUE(file.readAttributes().empty()); }).find(warning), std::string::npos);
  EXPECT_EQ(file.tell(), 4u);
  EXPECT_EQ(logged([&] { EXPECT_TRUE(file.readAttributes().empty()); }).find(warning), std::string::npos);
}

TEST_F(NamesContainerTest, RequestedDumpsAreWrittenOncePerPlace) {
  const std::string dumps = vault_test::root() + "/drives/c/dumps";
  vault_test::make_dirs(dumps);
  sys_setconfigstr("DumpPath", "C:\\dumps");
  sys_setconfignum("AttributesDumps", 1);
  MiniDumper dumper("names");
  // In a full run this error was already raised above, before the setting was made; that must not
  // have used up the one dump.
  const auto oversized = [&] {
    stored(le32(10000) + le32(8) + std::string(10, 'x'));
    NamesContainer file;
    reading(file);
    EXPECT_THROW(file.readName(), FileCorruptionError);
  };
  EXPECT_NE(logged(oversized).find("Generating the user requested 'AttributesDumps' dump file (1)."),
            std::string::npos);
  EXPECT_EQ(vault_test::files_in(dumps).size(), 1u);
  // The same error is raised again, but its place has had its dump, so neither the log nor the
  // folder gains one.
  EXPECT_EQ(logged(oversized).find("Generating"), std::string::npos);
  EXPECT_EQ(vault_test::files_in(dumps).size(), 1u);

  // Writing an empty value is a different place, number 3, with its own count: the folder goes
  // from one dump to two.
  std::string log = logged([&] {
    written([](NamesContainer& file) { file.writeAttributes(FileAttributes{{3, {}}}); });
  });
  EXPECT_NE(log.find("dump file (3)."), std::string::npos);
  EXPECT_EQ(vault_test::files_in(dumps).size(), 2u);
}

}  // namespace
