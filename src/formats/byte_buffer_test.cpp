#include "formats/byte_buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Reads every unread byte.
std::string drain(void* b) {
  char bytes[256];
  const std::uint32_t n = buf_read(bytes, sizeof bytes, b);
  return std::string(bytes, n);
}

std::uint32_t put(void* b, const std::string& text) {
  return buf_write(text.data(), static_cast<std::uint32_t>(text.size()), b);
}

TEST(ByteBuffer, CreationKinds) {
  // Capacity 0 without storage: writes move nothing, no data can be declared.
  void* none = buf_create(nullptr, 0);
  ASSERT_NE(none, nullptr);
  EXPECT_EQ(put(none, "abc"), 0u);
  EXPECT_EQ(buf_setdata(none, 1), 0);
  EXPECT_EQ(buf_ltrim(none), 1);
  EXPECT_EQ(buf_remove(none), 0);

  // Caller storage starts empty and stays the caller's.
  std::vector<unsigned char> storage = {'x', 'y', 'z', 0, 0, 0, 0, 0};
  void* callers = buf_create(storage.data(), 8);
  char c;
  EXPECT_EQ(buf_read(&c, 1, callers), 0u);
  ASSERT_EQ(buf_setdata(callers, 3), 1);
  EXPECT_EQ(buf_setdata(callers, 9), 0);
  EXPECT_EQ(drain(callers), "xyz");
  EXPECT_EQ(buf_remove(callers), 0);
  EXPECT_EQ(storage[0], 'x');  // still ours: ASan would report a free

  // Own storage.
  void* own = buf_create(nullptr, 16);
  EXPECT_EQ(put(own, "hello"), 5u);
  EXPECT_EQ(drain(own), "hello");
  buf_remove(own);
  EXPECT_EQ(buf_remove(nullptr), 0);
}

TEST(ByteBuffer, SetDataThenWriteAppendsAfterTheData) {
  unsigned char storage[8] = {'a', 'b', 'c'};
  void* b = buf_create(storage, sizeof storage);
  ASSERT_EQ(buf_setdata(b, 3), 1);
  EXPECT_EQ(put(b, "defghij"), 5u);  // free is 8 - 3
  EXPECT_EQ(drain(b), "abcdefgh");
  buf_remove(b);
}

TEST(ByteBuffer, WriteAndReadClip) {
  void* b = buf_create(nullptr, 10);
  ASSERT_EQ(put(b, "123456"), 6u);
  EXPECT_EQ(buf_write(nullptr, 10, b), 4u);  // 4 free: four zero bytes
  EXPECT_EQ(drain(b), std::string("123456\0\0\0\0", 10));
  EXPECT_EQ(put(b, "x"), 0u);  // reading frees no space

  buf_reset(b);
  put(b, "abc");
  char out[10];
  EXPECT_EQ(buf_read(out, 10, b), 3u);
  EXPECT_EQ(put(b, "1234567890"), 7u);
  buf_remove(b);
}

TEST(ByteBuffer, CopyMovesOrRefuses) {
  void* src = buf_create(nullptr, 8);
  void* dst = buf_create(nullptr, 6);
  put(src, "abcd");
  EXPECT_EQ(buf_copy(dst, src, 5), 0);  // the source holds 4
  EXPECT_EQ(buf_copy(dst, src, 3), 1);
  put(dst, "xyz");
  EXPECT_EQ(buf_copy(dst, src, 1), 0);  // the destination is full
  EXPECT_EQ(drain(src), "d");
  EXPECT_EQ(drain(dst), "abcxyz");
  buf_remove(src);
  buf_remove(dst);
}

TEST(ByteBuffer, PadAppendsZerosCompactingWhenShort) {
  void* b = buf_create(nullptr, 20);
  put(b, std::string(13, 'a'));
  EXPECT_EQ(buf_pad(b, 8), 16u);
  EXPECT_EQ(buf_pad(b, 8), 16u);  // already a multiple: nothing written
  EXPECT_EQ(drain(b), std::string(13, 'a') + std::string(3, '\0'));
  buf_remove(b);

  // 4 free, 3 needed after reading 10 of 17: fits only once compacted.
  b = buf_create(nullptr, 21);
  put(b, std::string(17, 'b'));
  char skip[10];
  buf_read(skip, 10, b);
  put(b, "cc");
  EXPECT_EQ(buf_pad(b, 4), 12u);
  EXPECT_EQ(drain(b), std::string(7, 'b') + "cc" + std::string(3, '\0'));
  buf_remove(b);

  // Only 2 free even after compaction: refused, the compaction stays.
  b = buf_create(nullptr, 10);
  put(b, "123456789");
  buf_read(skip, 1, b);
  EXPECT_EQ(buf_pad(b, 6), 0u);
  EXPECT_EQ(put(b, "xyz"), 2u);  // room made by the compaction
  EXPECT_EQ(drain(b), "23456789xy");
  EXPECT_EQ(buf_pad(b, 0), 0u);
  buf_remove(b);
}

TEST(ByteBuffer, AlignMovesUnreadToTheStart) {
  unsigned char storage[8];
  void* b = buf_create(storage, 8);
  put(b, "abcdefgh");
  char skip[5];
  buf_read(skip, 5, b);
  EXPECT_EQ(buf_align(b), 1);
  EXPECT_EQ(std::memcmp(storage, "fgh", 3), 0);
  EXPECT_EQ(put(b, "12345"), 5u);
  EXPECT_EQ(drain(b), "fgh12345");
  buf_remove(b);
}

TEST(ByteBuffer, LtrimWithLength) {
  struct Case {
    const char* what;
    std::uint32_t readFirst;
    std::uint32_t trim;
    const char* unread;  // what is read afterwards
    std::uint32_t writable;
  };
  // Capacity 10 holding "abcdefgh".
  const Case cases[] = {
      {"nothing trimmed", 2, 0, "cdefgh", 2},
      {"read bytes only", 3, 2, "defgh", 4},
      {"past the bytes read: the unread dropped leave the count", 2, 5, "fgh", 7},
      {"the whole written part", 2, 8, "", 10},
      {"beyond the written part", 0, 9, "", 10},
      {"the capacity", 0, 10, "", 10},
  };
  for (const Case& c : cases) {
    unsigned char storage[10];
    void* b = buf_create(storage, 10);
    put(b, "abcdefgh");
    char skip[10];
    buf_read(skip, c.readFirst, b);
    EXPECT_EQ(buf_ltrim(b, c.trim), 1) << c.what;
    EXPECT_EQ(put(b, std::string(12, '.')), c.writable) << c.what;
    EXPECT_EQ(drain(b), c.unread + std::string(c.writable, '.')) << c.what;
    buf_remove(b);
  }
  EXPECT_EQ(buf_ltrim(nullptr, 1), 0);
}

TEST(ByteBuffer, LtrimDropsReadBytesAndZeroFiller) {
  unsigned char storage[12];
  void* b = buf_create(storage, 12);
  buf_write("ab", 2, b);
  buf_write(nullptr, 3, b);
  buf_write("cdef", 4, b);
  char skip[2];
  buf_read(skip, 2, b);
  ASSERT_EQ(buf_ltrim(b), 1);
  EXPECT_EQ(std::memcmp(storage, "cdef", 4), 0);
  EXPECT_EQ(put(b, "12345678910"), 8u);
  EXPECT_EQ(drain(b), "cdef12345678");
  buf_remove(b);

  // Data at the start and no filler: nothing changes.
  b = buf_create(nullptr, 4);
  put(b, "xy");
  EXPECT_EQ(buf_ltrim(b), 1);
  EXPECT_EQ(drain(b), "xy");
  // Only zeros to the end of the storage: emptied.
  buf_reset(b);
  buf_write(nullptr, 4, b);
  EXPECT_EQ(buf_ltrim(b), 1);
  EXPECT_EQ(put(b, "1234"), 4u);
  buf_remove(b);
  EXPECT_EQ(buf_ltrim(nullptr), 0);
}

TEST(ByteBuffer, JumpBackOnlyOverBytesRead) {
  void* b = buf_create(nullptr, 8);
  put(b, "abcdef");
  char skip[4];
  buf_read(skip, 4, b);
  EXPECT_EQ(buf_jumpBack(b, 5), 0);
  EXPECT_EQ(drain(b), "ef");
  EXPECT_EQ(buf_jumpBack(b, 3), 1);
  EXPECT_EQ(drain(b), "def");
  buf_remove(b);
}

TEST(ByteBuffer, MappedViewSharesStorageAndFreesNothing) {
  void* owner = buf_create(nullptr, 8);
  put(owner, "abcd");
  void* view = buf_create(nullptr, 0);
  ASSERT_EQ(buf_map(view, owner), 1);
  EXPECT_EQ(drain(view), "abcd");  // own positions
  buf_remove(view);
  EXPECT_EQ(drain(owner), "abcd");  // storage intact (ASan checks the free)

  // An owning destination gives up its own storage, not the source's.
  void* other = buf_create(nullptr, 4);
  buf_reset(owner);
  put(owner, "xy");
  ASSERT_EQ(buf_map(other, owner), 1);
  EXPECT_EQ(drain(other), "xy");
  buf_remove(other);
  EXPECT_EQ(drain(owner), "xy");
  buf_remove(owner);
}

}  // namespace
