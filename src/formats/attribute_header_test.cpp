/*
 * Exercises the hdr_ calls with gtest, mostly through a small owner that keeps a header together
 * with the name space it must be passed with. The first test covers fresh headers, refusals and
 * the directory check. The second writes by one code and reads by another to show which codes
 * share a field. The third fills headers from SIDF blocks and reads them back through the same
 * getters.
 */
#include "formats/attribute_header.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "formats/sidf.h"
#include "foundation/os_time.h"

namespace {

struct Header {
  explicit Header(int ns, const void* record = nullptr) : ns(ns), data(hdr_create(ns, record)) {}
  ~Header() { hdr_destroy(data); }
  std::uint32_t get32(std::uint32_t code) {
    // The filler makes a getter that reports 1 but writes nothing, or fewer than four bytes, show
    // up as a wrong value.
    std::uint32_t value = 0xDEADBEEF;
    EXPECT_EQ(hdr_getattr(ns, data, code, &value, nullptr), 1) << code;
    return value;
  }
  int set32(std::uint32_t code, std::uint32_t value) { return hdr_setattr(ns, data, code, &value, 4); }
  isotime getTime(std::uint32_t code) {
    isotime t;
    EXPECT_EQ(hdr_getattr(ns, data, code, &t, nullptr), 1);
    return t;
  }
  int ns;
  void* data;
};

bool sameTime(const isotime& a, const isotime& b) {
  return a.year == b.year && a.month == b.month && a.day == b.day && a.hour == b.hour && a.minute == b.minute &&
         a.second == b.second;
}

TEST(AttributeHeader, NewHeadersAndDirectories) {
  Header win(8);
  ASSERT_NE(win.data, nullptr);
  std::uint32_t attributes = 0;
  ASSERT_EQ(hdr_hdr2atr(&attributes, win.data, 8), 1);
  EXPECT_EQ(attributes, 0x80u);
  Header nfs(2);
  EXPECT_EQ(nfs.get32(6), 128u);
  EXPECT_EQ(hdr_create(5, nullptr), nullptr);
  EXPECT_EQ(hdr_create(1, nullptr), nullptr);
  std::uint32_t value = 0;
  // Here the header is valid and only the name space is wrong; next the header is null, then the
  // code is unknown.
  EXPECT_EQ(hdr_getattr(5, win.data, 6, &value, nullptr), 0);
  EXPECT_EQ(hdr_getattr(8, nullptr, 6, &value, nullptr), 0);
  EXPECT_EQ(hdr_getattr(8, win.data, 13, &value, nullptr), 0);  // a code Win32 does not know

  struct Dir {
    int ns;
    std::uint32_t attributes;
    int expected;
  };
  // For 0, 4 and 8 bit 0x10 decides, also beside other bits as in 0x11. For NFS the file type in
  // the mode decides: 0x41ED is octal 40755, a directory, and 0x81A4 is octal 100644, a regular
  // file. 0x14000 shows that bits above the 16-bit mode do not matter.
  const Dir cases[] = {{8, 0x80, 0}, {8, 0x10, 1}, {0, 0x10, 1}, {4, 0x11, 1}, {7, 0x20, 0},
                       {2, 0x41ED, 1}, {2, 0x81A4, 0}, {2, 0x14000, 1}, {2, 0x10, 0}, {5, 0x10, 0}};
  for (const Dir& c : cases) EXPECT_EQ(hdr_isdir(c.ns, c.attributes), c.expected) << c.ns << " " << c.attributes;
}

TEST(AttributeHeader, GenericCodesByNameSpace) {
  Header win(8);
  win.set32(15, 7);
  win.set32(2, 1000);
  EXPECT_EQ(win.get32(15), 0u);  // code 2 clears the high word
  win.set32(15, 7);
  // Code 14 sets the low word alone, so the 7 in the high word survives, unlike with code 2 above.
  win.set32(14, 2000);
  EXPECT_EQ(win.get32(15), 7u);
  EXPECT_EQ(win.get32(0x8552), 2000u);
  win.set32(6, 0x21);
  EXPECT_EQ(win.get32(0x8562), 0x21u);
  EXPECT_EQ(hdr_setattr(8, win.data, 1, nullptr, 0), 1);
  EXPECT_EQ(win.get32(6), 0x80u);
  EXPECT_EQ(hdr_setattr(8, win.data, 3, nullptr, 0), 0);

  Header fat(0);
  fat.set32(2, 1000);
  EXPECT_EQ(fat.get32(3), 0u);  // no block size yet: no blocks
  // Written, code 3 is the block size; read, it is the number of blocks, rounded up: 1000 bytes in
  // blocks of 512 give 2. The exact fit of 1024 below must also give 2, not 3.
  fat.set32(3, 512);
  EXPECT_EQ(fat.get32(3), 2u);
  fat.set32(2, 1024);
  EXPECT_EQ(fat.get32(5), 2u);
  EXPECT_EQ(fat.get32(11), 512u);
  unsigned char attribute = 0x21;
  EXPECT_EQ(hdr_setattr(0, fat.data, 6, &attribute, 1), 1);
  unsigned char back = 0;
  EXPECT_EQ(hdr_fat_getattr(fat.data, 0x8340, &back, nullptr), 1);
  EXPECT_EQ(back, 0x21);

  Header hpfs(4);
  // No block size is set here, yet 513 bytes count as 2 blocks and 1 byte as 1, which fits a fixed
  // unit of 512.
  hpfs.set32(2, 513);
  hpfs.set32(4, 1);
  EXPECT_EQ(hpfs.get32(3), 2u);
  EXPECT_EQ(hpfs.get32(5), 1u);
  EXPECT_EQ(hpfs.get32(15), 0u);
  std::uint16_t wide = 0x31;
  EXPECT_EQ(hdr_setattr(4, hpfs.data, 6, &wide, 2), 1);
  std::uint32_t attributes = 0;
  hdr_hdr2atr(&attributes, hpfs.data, 4);
  EXPECT_EQ(attributes, 0x31u);

  Header nfs(2);
  nfs.set32(13, 99);
  EXPECT_EQ(nfs.get32(0x80F206), 99u);
  EXPECT_EQ(hdr_setattr(2, nfs.data, 3, nullptr, 0), 0);

  Header nw(7);
  EXPECT_EQ(hdr_setattr(7, nw.data, 0x8119, "volume", 0), 1);
  char text[260] = {};
  EXPECT_EQ(hdr_nwfs_getattr(nw.data, 0x8119, text, nullptr), 1);
  EXPECT_STREQ(text, "volume");
  std::string tooLong(256, 'v');
  EXPECT_EQ(hdr_setattr(7, nw.data, 0x8120, tooLong.c_str(), 0), 0);

  std::uint32_t length = 0;
  // The text has 16 characters: a length of 15 is accepted and cuts off the final X, while 16 is
  // refused.
  EXPECT_EQ(hdr_setattr(8, win.data, 0x8501, "SHORTNAMEFILE.TX", 15), 1);
  EXPECT_EQ(hdr_win32_getattr(win.data, 0x8501, text, &length), 1);
  EXPECT_EQ(length, 15u);
  EXPECT_EQ(std::string(text), "SHORTNAMEFILE.T");
  EXPECT_EQ(hdr_setattr(8, win.data, 0x8501, "SHORTNAMEFILE.TX", 16), 0);

  // A time never set reads as now.
  isotime now;
  sys_sys2iso(&now, nullptr);
  EXPECT_EQ(win.getTime(7).year, now.year);
}

TEST(AttributeHeader, CreatedFromCharacteristicsBlocks) {
  // The three times differ in every field, so a time read from the wrong slot cannot match.
  const isotime a(2021, 3, 4, 5, 6, 7), b(2022, 4, 5, 6, 7, 8), c(2023, 5, 6, 7, 8, 9);

  sidf_win32char_blk win{};
  win.f8562 = 0x10;
  win.f8542 = 1;
  win.f8552 = 2;
  std::strcpy(win.f8501, "ABCDEFGH.TXT");
  // Shorter than the text above, so the name must end by this length and not by the NUL: ABCDE.
  win.short_name_length = 5;
  win.f85F400 = a;
  win.f85F401 = b;
  win.f85F402 = c;
  Header w(8, &win);
  EXPECT_EQ(w.get32(6), 0x10u);
  EXPECT_EQ(w.get32(15), 1u);
  EXPECT_EQ(w.get32(14), 2u);
  EXPECT_TRUE(sameTime(w.getTime(9), a));
  EXPECT_TRUE(sameTime(w.getTime(0x85F401), b));
  EXPECT_TRUE(sameTime(w.getTime(7), c));
  char name[20];
  std::uint32_t length = 0;
  hdr_getattr(8, w.data, 0x8501, name, &length);
  EXPECT_EQ(std::string(name), "ABCDE");

  sidf_fatchar_blk fat{};
  fat.f8340 = 0x20;
  fat.f8342 = 77;
  fat.f83F400 = a;
  Header f(0, &fat);
  EXPECT_EQ(f.get32(14), 77u);
  EXPECT_TRUE(sameTime(f.getTime(7), a));

  sidf_hpfschar_blk hpfs{};
  hpfs.f8440 = 0x01;
  hpfs.f8442 = 0xAAAA;
  hpfs.f8452 = 0xBBBB;
  hpfs.f84F400 = a;
  hpfs.f84F401 = b;
  hpfs.f84F402 = c;
  Header h(4, &hpfs);
  // The times no longer overlap each other or the sizes.
  EXPECT_EQ(h.get32(2), 0xAAAAu);
  EXPECT_EQ(h.get32(4), 0xBBBBu);
  // Code 7 reads the first of the three times here and code 9 the third, the reverse of Win32
  // above.
  EXPECT_TRUE(sameTime(h.getTime(7), a));
  EXPECT_TRUE(sameTime(h.getTime(0x84F401), b));
  EXPECT_TRUE(sameTime(h.getTime(9), c));

  sidf_nfschar_blk nfs{};
  nfs.f80F203 = 0x41ED;
  nfs.f80F209 = 9;
  nfs.nfs_size_low = 4;
  nfs.f8542 = 3;
  nfs.f74 = b;
  Header n(2, &nfs);
  EXPECT_EQ(n.get32(6), 0x41EDu);
  EXPECT_EQ(n.get32(0x80F209), 9u);
  EXPECT_EQ(n.get32(14), 4u);
  EXPECT_EQ(n.get32(15), 3u);
  EXPECT_TRUE(sameTime(n.getTime(7), b));

  sidf_nwfschar_blk nw{};
  nw.f8142 = 0x10;
  nw.f8552 = 6;
  nw.f8542 = 1;
  nw.f8101 = 0x42;
  std::strcpy(nw.f8117, "owner");
  nw.f81F402 = c;
  Header v(7, &nw);
  EXPECT_EQ(v.get32(6), 0x10u);
  EXPECT_EQ(v.get32(2), 6u);
  EXPECT_EQ(v.get32(15), 1u);
  EXPECT_TRUE(sameTime(v.getTime(9), c));
  unsigned char byte = 0;
  EXPECT_EQ(hdr_getattr(7, v.data, 0x8101, &byte, nullptr), 1);
  EXPECT_EQ(byte, 0x42);
  char text[260];
  hdr_getattr(7, v.data, 0x8117, text, nullptr);
  EXPECT_EQ(std::string(text), "owner");
}

}  // namespace
