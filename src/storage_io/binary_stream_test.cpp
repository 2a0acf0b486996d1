/*
 * Checks VBinaryStream against literal byte images, positions and message ids, over memory buffers
 * and over files in a test drive. Two fixture helpers run the same calls in both modes: one
 * collects what is written, the other feeds given bytes to reads. Error checks go through a helper
 * that turns a raised module 55 error into its id. The file tests look at the result from outside
 * the stream as well, through the POSIX name of the file, and there the stream has to be closed
 * first so that its gathered bytes are on the file. The later tests mix moves, reads and writes on
 * one stream to catch stale read-ahead and lost or misplaced writes.
 */
#include "storage_io/binary_stream.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/error.h"
#include "foundation/iso_time.h"
#include "storage_io/os_file.h"
#include "tests/support/file_contents.h"
#include "tests/support/injected_file_failures.h"
#include "tests/support/skipped_sleeps.h"
#include "tests/support/vault_test_environment.h"

namespace {

// The same file under its two names: this one for the host's own calls, the next one, with
// backslashes, for the stream. A test that prepares or inspects a file uses this form.
std::string posix(const std::string& name) { return vault_test::root() + "/drives/c/Data/" + name; }
std::string path(const std::string& name) { return "C:\\Data\\" + name; }

// Built by push_back, so zero bytes are kept; a string literal would end at the first one.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// The error `call` raises: module 55 and its message id; 0 when it passes.
unsigned errorId(const std::function<void()>& call, std::string* argument = nullptr) {
  // Only the vault's own error type is caught. Anything else, such as std::out_of_range, leaves
  // this helper and fails the test unless the test catches it itself.
  try {
    call();
  } catch (const VaultUtilities::Error& error) {
    // A mismatch is recorded without stopping, so the id is still returned and compared by the
    // caller.
    EXPECT_EQ(55, error.getModuleId());
    if (argument) *argument = error.what();
    return error.getErrorId();
  }
  // `argument` keeps its old value here, so a text checked after a passing call would be the one
  // from an earlier error.
  return 0;
}

class BinaryStreamTest : public ::testing::Test {
 protected:
  // Makes the Data folder itself, which has to be there before the tests write files into it by
  // their POSIX names.
  void SetUp() override { vault_test::make_dirs(posix("")); }

  // What `write` writes, in memory mode and in file mode: both must agree.
  static std::string written(const std::function<void(VBinaryStream&)>& write, std::size_t room = 64) {
    // `room` must hold all that `write` produces, or the memory run raises 4152 and the test ends
    // there. `write` runs twice and so must give the same bytes each time.
    std::vector<unsigned char> buffer(room);
    VBinaryStream memory;
    memory.Open(buffer.data(), static_cast<unsigned>(buffer.size()), VBinaryStream::WRITE);
    write(memory);
    // The buffer is larger than the output, so the position after the last write tells how many of
    // its bytes count.
    std::int64_t used = 0;
    memory.GetCurFilePos(used);
    const std::string inMemory(reinterpret_cast<const char*>(buffer.data()), static_cast<std::size_t>(used));
    ::unlink(posix("w.bin").c_str());
    {
      // The old w.bin had to go first because WRITE does not truncate: after a 300-byte text a
      // 3-byte one would leave the old tail behind. The inner block closes the stream, which
      // brings the gathered bytes to the file before it is read back.
      VBinaryStream file;
      file.Open(path("w.bin").c_str(), VBinaryStream::WRITE);
      write(file);
    }
    const std::string inFile = vault_test::file_contents(posix("w.bin"));
    EXPECT_EQ(inMemory, inFile);
    return inMemory;
  }

  // Runs `read` over `data` as a memory stream and as a file stream.
  static void readBoth(const std::string& data, const std::function<void(VBinaryStream&)>& read) {
    // A copy, because Open takes a buffer that is not const.
    std::vector<unsigned char> buffer(data.begin(), data.end());
    VBinaryStream memory;
    memory.Open(buffer.data(), static_cast<unsigned>(buffer.size()), VBinaryStream::READ);
    // `read` runs once for each mode, so whatever it captures must allow a second run.
    read(memory);
    vault_test::write_file(posix("r.bin"), data);
    VBinaryStream file;
    file.Open(path("r.bin").c_str(), VBinaryStream::READ);
    read(file);
  }
};

TEST_F(BinaryStreamTest, IntegerEncodings) {
  // With n = 0 nothing is written and the expected prefix is empty; with n = 3 the bytes are 1, 2,
  // 3 and the top byte 0x84 is dropped.
  for (int n = 0; n <= 4; ++n) {
    SCOPED_TRACE(n);
    const std::string out = written([n](VBinaryStream& s) { s.WriteInt32(0x84030201u, n); });
    EXPECT_EQ(bytes({1, 2, 3, 0x84}).substr(0, static_cast<std::size_t>(n)), out);
  }
  for (int n = 0; n <= 8; ++n) {
    SCOPED_TRACE(n);
    const std::string out = written([n](VBinaryStream& s) { s.WriteInt64(0x8807060504030201ull, n); });
    EXPECT_EQ(bytes({1, 2, 3, 4, 5, 6, 7, 0x88}).substr(0, static_cast<std::size_t>(n)), out);
  }
  EXPECT_EQ(bytes({0x34, 0x12, 9}), written([](VBinaryStream& s) {
              s.WriteInt16(0x1234);
              s.WriteByte(9);
            }));
  // Fewer bytes than the target holds are zero-extended, also into signed targets.
  readBoth(bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), [](VBinaryStream& s) {
    // Starting from -7 sets the upper bits, so a read that stored just its two bytes and left the
    // rest alone would not give 65535.
    std::int32_t value = -7;
    s.ReadInt32(value, 2);
    EXPECT_EQ(65535, value);
    std::int64_t wide = -7;
    s.ReadInt64(wide, 3);
    EXPECT_EQ(0xFFFFFF, wide);
    // Zero bytes still assign the target: it becomes 0 and the stream does not move. The reads
    // take 2 + 3 + 0 + 2 bytes, exactly the seven supplied.
    s.ReadInt32(value, 0);
    EXPECT_EQ(0, value);
    // At full width there is nothing to extend, so FF FF is -1 here, where the two-byte read into
    // 32 bits gave 65535.
    std::int16_t half = 0;
    s.ReadInt16(half);
    EXPECT_EQ(-1, half);
  });
}

TEST_F(BinaryStreamTest, BigIntegersAreWrittenMostSignificantFirst) {
  // The low word is the first argument: 0x05060708 is the low half, so three bytes of the value
  // are 6, 7, 8 and not 1, 2, 3.
  const VBigInt value(0x05060708u, 0x01020304u);
  EXPECT_EQ(bytes({1, 2, 3, 4, 5, 6, 7, 8}), written([&](VBinaryStream& s) { s.WriteInt64(value, 8); }));
  EXPECT_EQ(bytes({6, 7, 8}), written([&](VBinaryStream& s) { s.WriteInt64(value, 3); }));
  readBoth(bytes({6, 7, 8}), [](VBinaryStream& s) {
    // All bits set beforehand, so a high word that the short read failed to clear would show.
    VBigInt read(0xFFFFFFFFu, 0xFFFFFFFFu);
    s.ReadInt64(read, 3);
    EXPECT_EQ(0x060708u, read.LoBits());
    EXPECT_EQ(0u, read.HiBits());
  });
}

TEST_F(BinaryStreamTest, StringEncodings) {
  EXPECT_EQ(std::string("abc") + '\0', written([](VBinaryStream& s) { s.WriteString("abc"); }));
  // `head` is what comes before the text: k, then the length in k bytes, lowest first. 300 is
  // 0x012C, hence 2, 2C, 01. 65536 and 16777216 are the smallest lengths that need three and four
  // bytes, and an empty text still has a one-byte length of 0.
  struct Case {
    std::size_t length;
    std::string head;
  } cases[] = {
      {0, bytes({1, 0})},
      {300, bytes({2, 0x2C, 1})},
      {65536, bytes({3, 0, 0, 1})},
      {16777216, bytes({4, 0, 0, 0, 1})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    const std::string text(c.length, 't');
    // The longest head is five bytes, so eight spare bytes are enough.
    const std::string out = written([&](VBinaryStream& s) { s.WriteString2(text); }, c.length + 8);
    EXPECT_EQ(c.head + text, out);
    readBoth(out, [&](VBinaryStream& s) {
      // A text that is not empty, so the case of length 0 shows that the old content is replaced.
      std::string read = "old";
      s.ReadString2(read);
      EXPECT_EQ(text, read);
      EXPECT_EQ(1, s.AtEndOfStream());
    });
  }
  // The explicit length 8 keeps both terminators, which a plain literal conversion would cut at
  // the first.
  readBoth(std::string("one\0two\0", 8) + bytes({1, 2}) + "hi", [](VBinaryStream& s) {
    EXPECT_EQ("one", s.ReadString());
    // "two" and its terminator fill the four bytes exactly, the smallest buffer that is accepted.
    char buffer[4];
    s.ReadString(buffer, sizeof buffer);
    EXPECT_STREQ("two", buffer);
    // The stream holds no terminator after "hi"; the read has to add one, or the rest of "two"
    // would still be in the buffer.
    s.ReadString2(buffer, sizeof buffer);
    EXPECT_STREQ("hi", buffer);
  });
}

TEST_F(BinaryStreamTest, DatesAreTheRecordImage) {
  // The fields set below lie outside the constructor's arguments. The image carries them too, so a
  // stream that wrote only the calendar fields would fail the comparison.
  isotime date(2012, 1, 5, 13, 45, 12, 34, 5, 6);
  date.typeAndZone = 0x1078;
  date.reserved[0] = 0xA1;
  date.reserved[3] = 0xD4;
  unsigned char image[16];
  isotimeToBytes(date, image);
  const std::string out = written([&](VBinaryStream& s) { s.WriteDate(date); });
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(image), 16), out);
  readBoth(out, [&](VBinaryStream& s) {
    isotime read;
    s.ReadDate(read);
    unsigned char again[16];
    isotimeToBytes(read, again);
    EXPECT_EQ(0, std::memcmp(image, again, 16));
  });
}

TEST_F(BinaryStreamTest, MemoryBoundsAndTheirErrors) {
  unsigned char three[3] = {0xFF, 0xFF, 0x7F};
  VBinaryStream s;
  s.Open(three, 3, VBinaryStream::READ);
  std::int32_t value = 0;
  std::string argument;
  // A short read leaves the stream where it was.
  EXPECT_EQ(4151u, errorId([&] { s.ReadInt32(value, 4); }, &argument));
  EXPECT_EQ("BinStream Buffer", argument);
  std::int64_t position = -1;
  // Four bytes were asked of three. The position still being 0 is what lets the three-byte read
  // below succeed.
  s.GetCurFilePos(position);
  EXPECT_EQ(0, position);
  EXPECT_EQ(0, s.AtEndOfStream());
  s.ReadInt32(value, 3);
  EXPECT_EQ(0x7FFFFF, value);
  EXPECT_EQ(1, s.AtEndOfStream());

  // No room: a String2 writes nothing, a String what fits.
  unsigned char four[4] = {};
  VBinaryStream w;
  w.Open(four, 4, VBinaryStream::WRITE);
  // "abc" needs 1 + 1 + 3 = 5 bytes and there are four, so the refusal must come before the head
  // is written.
  EXPECT_EQ(4152u, errorId([&] { w.WriteString2("abc"); }));
  w.GetCurFilePos(position);
  EXPECT_EQ(0, position);
  EXPECT_EQ(4152u, errorId([&] { w.WriteString("abcdef"); }));
  EXPECT_EQ(0, std::memcmp(four, "abcd", 4));

  unsigned char noZero[3] = {'a', 'b', 'c'};
  s.Open(noZero, 3, VBinaryStream::READ);
  // Without a terminator the search takes all three bytes before it fails, so unlike the short
  // integer read this one leaves the stream at its end.
  EXPECT_EQ(4151u, errorId([&] { s.ReadString(); }));
  EXPECT_EQ(1, s.AtEndOfStream());

  // A date needs all 16 bytes; the last word fails.
  unsigned char fifteen[15] = {};
  s.Open(fifteen, 15, VBinaryStream::READ);
  isotime date;
  EXPECT_EQ(4151u, errorId([&] { s.ReadDate(date); }));
  // Three whole words of four bytes were taken; the fourth finds only three bytes. A failed date
  // read therefore does not restore the position.
  s.GetCurFilePos(position);
  EXPECT_EQ(12, position);

  // Stepping back: not before the buffer.
  s.Open(noZero, 3, VBinaryStream::READ);
  EXPECT_EQ(4151u, errorId([&] { s.UngetByte(0); }));
  unsigned char byte = 0;
  s.ReadByte(byte);
  // The 0 passed here is not stored: the next read still finds the 'a' of the buffer.
  s.UngetByte(0);
  s.ReadByte(byte);
  EXPECT_EQ('a', byte);
}

TEST_F(BinaryStreamTest, DamagedLengthsAndSmallBuffersAreRefused) {
  // k must be 1 to 4, so 0 and 5 are refused. The length 0xFFFFFFFF stands before a single byte.
  // The last two cases have valid data, but three characters and a terminator need four bytes and
  // the buffer has three.
  struct Case {
    const char* what;
    std::string data;
    std::function<void(VBinaryStream&)> read;
  } cases[] = {
      {"k 0", bytes({0, 1, 'a'}), [](VBinaryStream& s) { std::string t; s.ReadString2(t); }},
      {"k 5", bytes({5, 1, 0, 0, 0, 0, 'a'}), [](VBinaryStream& s) { std::string t; s.ReadString2(t); }},
      {"length past the end", bytes({4, 0xFF, 0xFF, 0xFF, 0xFF, 'a'}),
       [](VBinaryStream& s) { std::string t; s.ReadString2(t); }},
      {"String2 buffer too small", bytes({1, 3}) + "abc", [](VBinaryStream& s) { char b[3]; s.ReadString2(b, 3); }},
      {"String buffer too small", std::string("abc\0", 4), [](VBinaryStream& s) { char b[3]; s.ReadString(b, 3); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    readBoth(c.data, [&](VBinaryStream& s) { EXPECT_EQ(4151u, errorId([&] { c.read(s); })); });
  }
}

TEST_F(BinaryStreamTest, OpeningFiles) {
  VBinaryStream s;
  unsigned char buffer[2] = {};
  // A memory stream is opened first to show that a refused file name leaves it in use.
  s.Open(buffer, 2, VBinaryStream::WRITE);
  std::string text;
  EXPECT_EQ(4099u, errorId([&] { s.Open("", VBinaryStream::READ); }, &text));
  EXPECT_EQ("Failed to open file. Invalid file name (empty or nullptr).", text);
  s.WriteByte(1);  // still the memory stream

  EXPECT_EQ(4166u, errorId([&] { s.Open(path("missing.bin").c_str(), VBinaryStream::READ); }, &text));
  EXPECT_EQ(path("missing.bin"), text);
  // With detailed errors the id changes from 4166 to 4098 and the argument is a whole sentence,
  // ending in the system's error code, instead of the bare path.
  EXPECT_EQ(4098u, errorId([&] { s.Open(path("missing.bin").c_str(), VBinaryStream::READ, true); }, &text));
  EXPECT_EQ("Failed to open '" + path("missing.bin") + "' for read.(2)", text);

  // Writing opens without truncating.
  vault_test::write_file(posix("keep.bin"), "0123456789");
  {
    VBinaryStream w;
    w.Open(path("keep.bin").c_str(), VBinaryStream::WRITE);
    w.WriteBytes("ab", 2);
  }
  EXPECT_EQ("ab23456789", vault_test::file_contents(posix("keep.bin")));

  // Updating a missing file in a missing folder makes both.
  {
    VBinaryStream u;
    u.Open(path("new\\deeper\\u.bin").c_str(), VBinaryStream::UPDATE);
    u.WriteString("xyz");
    EXPECT_EQ(path("new\\deeper\\u.bin"), u.GetName());
  }
  EXPECT_EQ(std::string("xyz\0", 4), vault_test::file_contents(posix("new/deeper/u.bin")));
}

TEST_F(BinaryStreamTest, UpdateStreamsTurnBetweenWritingAndReading) {
  vault_test::write_file(posix("u.bin"), "0123456789");
  VBinaryStream u;
  u.Open(path("u.bin").c_str(), VBinaryStream::UPDATE);
  u.WriteBytes("ab", 2);
  unsigned char byte = 0;
  // The two gathered bytes must reach the file before this read, which then goes on at position 2.
  u.ReadByte(byte);
  EXPECT_EQ('2', byte);
  std::int64_t position = 0;
  u.GetCurFilePos(position);
  EXPECT_EQ(3, position);
  // The write belongs at position 3, where the stream stands, although the file itself may have
  // been read further ahead. It replaces the '3'.
  u.WriteByte('Z');
  EXPECT_EQ(10u, u.GetStreamSize());
  u.RewindStream(VBinaryStream::READ);
  // One byte more than is read, left 0, so the array can be compared as a string.
  char all[11] = {};
  u.ReadBytes(all, 10);
  EXPECT_STREQ("ab2Z456789", all);
  EXPECT_EQ(1, u.AtEndOfStream());
  u.UngetByte(0);
  EXPECT_EQ(0, u.AtEndOfStream());
  u.Close();
  EXPECT_EQ("ab2Z456789", vault_test::file_contents(posix("u.bin")));
}

TEST_F(BinaryStreamTest, AnExistingFileThatCannotBeOpenedForUpdateIsNotReplaced) {
  vault_test::SkippedSleeps sleeps;
  vault_test::write_file(posix("locked.bin"), "precious");
  // The injected error is 112, not the 2 that a missing file gives, so UPDATE must not go on to
  // make a new file over the existing one.
  vault_test::injectFileFailures("CreateFile=112@*locked.bin");
  VBinaryStream u;
  std::string text;
  EXPECT_EQ(4145u, errorId([&] { u.Open(path("locked.bin").c_str(), VBinaryStream::UPDATE); }, &text));
  EXPECT_EQ(path("locked.bin"), text);
  EXPECT_EQ(4098u, errorId([&] { u.Open(path("locked.bin").c_str(), VBinaryStream::UPDATE, true); }, &text));
  EXPECT_EQ("Failed to open '" + path("locked.bin") + "' for update.", text);
  EXPECT_EQ(0, u.IsOpened());
  EXPECT_EQ("precious", vault_test::file_contents(posix("locked.bin")));
}

TEST_F(BinaryStreamTest, PositioningAndRawData) {
  VBinaryStream s;
  s.Open(path("raw.bin").c_str(), VBinaryStream::WRITE);
  EXPECT_EQ(6u, s.WriteRawData("abcdef", 6));
  s.WriteBytes("gh", 2);
  // From here the moves run: 'A' at 0, two on from 1 to 3 for 'D', then the end at 8 for 'i',
  // which makes nine bytes.
  s.MoveCurFilePosBEG();
  s.WriteByte('A');
  s.MoveCurFilePos(2);
  s.WriteByte('D');
  s.MoveCurFilePosEND();
  s.WriteByte('i');
  s.SetCurFilePos(1);
  s.Flush();
  char back[4] = {};
  // Reads back on a stream opened for WRITE. Bytes 1 to 3 include the 'D' written in place, and
  // the position ends at 4.
  EXPECT_EQ(3u, s.ReadRawData(back, 3));
  EXPECT_STREQ("bcD", back);
  std::int64_t position = 0;
  s.GetCurFilePos(position);
  EXPECT_EQ(4, position);
  s.Close();
  EXPECT_EQ("AbcDefghi", vault_test::file_contents(posix("raw.bin")));
  EXPECT_EQ(0, s.IsOpened());
  EXPECT_EQ(0, s.AtEndOfStream());  // nothing attached
}

TEST_F(BinaryStreamTest, RewindIsRefusedAgainstTheOpenMode) {
  vault_test::write_file(posix("r.bin"), "r");
  VBinaryStream r;
  r.Open(path("r.bin").c_str(), VBinaryStream::READ);
  EXPECT_EQ(4352u, errorId([&] { r.RewindStream(VBinaryStream::WRITE); }));
  // The 0 stands for no error raised.
  EXPECT_EQ(0u, errorId([&] { r.RewindStream(VBinaryStream::READ); }));
  VBinaryStream w;
  w.Open(path("w.bin").c_str(), VBinaryStream::WRITE);
  EXPECT_EQ(4352u, errorId([&] { w.RewindStream(VBinaryStream::READ); }));
  EXPECT_EQ(4352u, errorId([&] { w.RewindStream(VBinaryStream::UPDATE); }));
  // A stream with nothing attached is refused with the same id as one of the wrong mode.
  VBinaryStream none;
  EXPECT_EQ(4352u, errorId([&] { none.RewindStream(VBinaryStream::READ); }));
}

TEST_F(BinaryStreamTest, SizeOfASparseFilePastFourGigabytes) {
  const int fd = ::open(posix("sparse.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  // Only the size is set, so the file takes hardly any disk space. 5,000,000,000 is above
  // 4,294,967,296, the first size that 32 bits cannot hold.
  ASSERT_EQ(0, ::ftruncate(fd, 5000000000LL));
  ::close(fd);
  VBinaryStream s;
  s.Open(path("sparse.bin").c_str(), VBinaryStream::READ);
  // This error is not a VaultUtilities::Error, so errorId would not catch it.
  try {
    s.GetStreamSize();
    FAIL() << "no error";
  } catch (const std::out_of_range& error) {
    EXPECT_EQ(0u, std::string(error.what()).find("Overflow when casting a value at ")) << error.what();
  }
}

// A file of `size` bytes, byte i being i * 7 mod 251.
std::string patterned(std::size_t size) {
  // The values repeat only after 251 bytes, and within that span they all differ. A read from a
  // wrong offset shows unless it is off by a multiple of 251, which no power of two is.
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>(i * 7 % 251);
  return out;
}

TEST_F(BinaryStreamTest, ReadsSeeWritesAndMovesAcrossTheReadAhead) {
  const std::string data = patterned(20000);
  vault_test::write_file(posix("ra.bin"), data);
  VBinaryStream u;
  u.Open(path("ra.bin").c_str(), VBinaryStream::UPDATE);
  char got[16] = {};
  // `got` limits n to 16. Each call moves first, so it tests the move as well as the read.
  const auto readAt = [&](std::int64_t at, unsigned n) {
    u.SetCurFilePos(at);
    u.ReadBytes(got, n);
    return std::string(got, n);
  };
  EXPECT_EQ(data.substr(0, 10), readAt(0, 10));
  // Across the end of the first fill, then back into it.
  EXPECT_EQ(data.substr(4090, 12), readAt(4090, 12));
  EXPECT_EQ(data.substr(100, 4), readAt(100, 4));
  std::int64_t position = 0;
  // The stream's own place, 100 + 4, and not that of the file, which stands at the end of what was
  // read ahead.
  u.GetCurFilePos(position);
  EXPECT_EQ(104, position);
  // A write inside the bytes read ahead, read back from both sides of it.
  u.SetCurFilePos(4095);
  u.WriteBytes("WXYZ", 4);
  u.GetCurFilePos(position);
  EXPECT_EQ(4099, position);
  std::string expected = data;
  expected.replace(4095, 4, "WXYZ");
  EXPECT_EQ(expected.substr(4090, 12), readAt(4090, 12));
  unsigned char byte = 0;
  // The read above ended at 4102, so this step back and the read after it give byte 4101 and leave
  // the stream at 4102 again for the write.
  u.UngetByte(0);
  u.ReadByte(byte);
  EXPECT_EQ(static_cast<unsigned char>(expected[4101]), byte);
  // A write right after a read lands where the stream stands.
  u.WriteByte('!');
  expected[4102] = '!';
  // The write ended at 4103, so the three bytes read are 4100 to 4102, with the new '!' last.
  u.MoveCurFilePos(-3);
  u.ReadBytes(got, 3);
  EXPECT_EQ(expected.substr(4100, 3), std::string(got, 3));
  // A long read, then the end: short by 40 bytes, consumed up to the end.
  std::vector<char> big(15000);
  u.SetCurFilePos(4000);
  u.ReadBytes(big.data(), 15000);
  EXPECT_EQ(expected.substr(4000, 15000), std::string(big.data(), big.size()));
  u.SetCurFilePos(19950);
  EXPECT_EQ(0, u.AtEndOfStream());
  EXPECT_EQ(expected.substr(19950, 10), readAt(19950, 10));
  // The stream stands at 19960 with 40 bytes left and 80 asked. Unlike the short integer read from
  // memory, this failure moves the position, to the end at 20000.
  EXPECT_EQ(4151u, errorId([&] { u.ReadBytes(big.data(), 80); }));
  u.GetCurFilePos(position);
  EXPECT_EQ(20000, position);
  EXPECT_EQ(1, u.AtEndOfStream());
  // Bytes appended after the end was met are read.
  u.WriteBytes("tail", 4);
  // Two old bytes and the four new ones: an end remembered from the failed read would hide the
  // latter.
  u.SetCurFilePos(19998);
  EXPECT_EQ(expected.substr(19998) + "tail", readAt(19998, 6));
  u.Close();
  EXPECT_EQ(expected + "tail", vault_test::file_contents(posix("ra.bin")));
}

TEST_F(BinaryStreamTest, LockedBytesAreRefusedAndFreedBytesRead) {
  const std::string data = patterned(100000);
  vault_test::write_file(posix("held.bin"), data);
  // A second handle on the same file, sharing reads, so that its lock stands against the stream's
  // handle.
  OsFile holder(path("held.bin"), GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0, false);
  LARGE_INTEGER at, length;
  at.QuadPart = 70000;
  length.QuadPart = 10;
  holder.lockRegion(at, length, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY);
  VBinaryStream r;
  r.Open(path("held.bin").c_str(), VBinaryStream::READ);
  char got[10] = {};
  // The lock lies far beyond these ten bytes, so reading ahead must not make this read fail.
  r.ReadBytes(got, 10);
  EXPECT_EQ(data.substr(0, 10), std::string(got, 10));
  r.SetCurFilePos(70000);
  EXPECT_EQ(4151u, errorId([&] { r.ReadBytes(got, 10); }));
  holder.unlockRegion(at, length);
  // Set again so that the test does not depend on where the refused read left the stream. The same
  // stream must now get the bytes, with nothing kept of the earlier refusal.
  r.SetCurFilePos(70000);
  r.ReadBytes(got, 10);
  EXPECT_EQ(data.substr(70000, 10), std::string(got, 10));
}

}  // namespace

TEST_F(BinaryStreamTest, BytesFilledInPlaceAreWrittenOnlyAsCommitted) {
  unsigned char buffer[8];
  VBinaryStream memory;
  memory.Open(buffer, sizeof buffer, VBinaryStream::WRITE);
  EXPECT_EQ(nullptr, memory.WriteRoom(4));

  // Longer than the loop can ever commit, 30000 times 5 bytes, so old bytes remain after the last
  // write to be read back.
  const std::string data = patterned(200000);
  vault_test::write_file(posix("room.bin"), data);
  std::string expected = data;
  VBinaryStream u;
  u.Open(path("room.bin").c_str(), VBinaryStream::UPDATE);
  char got[8] = {};
  u.ReadBytes(got, 8);  // a read-ahead the room must leave behind
  u.WriteBytes("ab", 2);
  expected.replace(8, 2, "ab");
  // Rooms larger than what is committed, a room given up, and enough
  // bytes in place to pass the stream's gathering limit twice.
  std::size_t at = 10;
  for (int i = 0; i < 30000; ++i) {
    unsigned char* room = u.WriteRoom(16);
    ASSERT_NE(nullptr, room);
    // The whole room is filled, more than is committed, so that bytes written beyond the commit
    // would spoil the file's comparison at the end.
    std::memset(room, 'z', 16);
    // This room is given up: `at` stays, and the next room must start at the same place.
    if (i % 7 == 3) continue;
    // One to five bytes, always fewer than the 16 asked for. For i = 4 it is five times 'e'.
    const unsigned n = 1 + static_cast<unsigned>(i % 5);
    std::memset(room, 'a' + i % 26, n);
    u.CommitWrite(n);
    expected.replace(at, n, std::string(n, static_cast<char>('a' + i % 26)));
    at += n;
  }
  // The position must count committed bytes that are still gathered in the stream.
  std::int64_t position = 0;
  u.GetCurFilePos(position);
  EXPECT_EQ(static_cast<std::int64_t>(at), position);
  // Turning to reading writes out the gathered bytes first; what follows them is the file's old
  // content.
  u.ReadBytes(got, 4);
  EXPECT_EQ(expected.substr(at, 4), std::string(got, 4));
  u.Close();
  EXPECT_EQ(expected, vault_test::file_contents(posix("room.bin")));
}
