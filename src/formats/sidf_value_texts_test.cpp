/*
 * Checks the texts made from coded SIDF values and the printed form of a coder state. The first
 * test runs a table of calls through one loop, then covers the appending and the raising function
 * separately. The second captures standard output and compares it after withoutPointers has
 * replaced the addresses, which differ from run to run.
 */
#include "formats/sidf_value_texts.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "formats/attribute_header.h"
#include "formats/sidf.h"
#include "tests/support/raised_text.h"

namespace {

TEST(SidfValueTexts, Table) {
  struct Case {
    // Wrapping each call in a function of the buffer alone lets writers with 16-bit and 32-bit
    // arguments share one table.
    std::function<int(char*)> call;
    std::string text;
    int result;
  };
  const Case cases[] = {
      {[](char* o) { return sidf_strmtyp2asc(o, 14); }, "Reparse point", 1},
      {[](char* o) { return sidf_strmtyp2asc(o, 3); }, "?", 1},
      {[](char* o) { return sidf_strmfmt2asc(o, 3); }, "Delta block", 1},
      {[](char* o) { return sidf_medmrk2asc(o, 2); }, "Precede buffers", 1},
      {[](char* o) { return sidf_srcos2asc(o, 11); }, "Windows (32 bit)", 1},
      {[](char* o) { return sidf_restyp2asc(o, 4); }, "Path", 1},
      {[](char* o) { return sidf_srcnam2asc(o, 9); }, "Undefined", 1},
      {[](char* o) { return sidf_namspc2asc(o, 0xFFFFFFFC); }, "DSNS", 1},
      {[](char* o) { return sidf_namspc2asc(o, 6); }, "?", 1},
      {[](char* o) { return sidf_buftyp2asc(o, 5); }, "Partition sub-index", 1},
      {[](char* o) { return sidf_medtyp2asc(o, 0x0005); }, "Direct Access Disk [200mm, (8,0)in, sides-1, ANSI X3.73-1980]", 1},
      {[](char* o) { return sidf_medtyp2asc(o, 0x0003); }, "Disk [N/A]", 1},
      {[](char* o) { return sidf_medtyp2asc(o, 0x0113); }, "Sequential [3,81mm, (0,15)in, tracks-1, DDS, Cassette, X3B5/88-185A]", 1},
      {[](char* o) { return sidf_medtyp2asc(o, 0x010E); }, "[N/A]", 1},
      {[](char* o) { return sidf_medtyp2asc(o, 0x0400); }, "WORM", 1},
      {[](char* o) { return sidf_medtyp2asc(o, 0x0A00); }, "Unknown", 1},
      {[](char* o) { return sidf_fmtnam2asc(o, 0x53494446); }, "SIDF", 4},
      {[](char* o) { return sidf_fmtver2asc(o, 0x01000000); }, "1.00", 4},
      {[](char* o) { return sidf_fmtver2asc(o, 0x020305FF); }, "2.35", 4},
      {[](char* o) { return sidf_bckopt2asc(o, 0); }, "No streams excluded, No streams unchanged", 1},
      {[](char* o) { return sidf_bckopt2asc(o, 0x41); }, "DS\\ALT excluded, No streams unchanged", 1},
      {[](char* o) { return sidf_bckopt2asc(o, 0x1A8); }, "No streams excluded, DS\\SS\\ALT\\OTHR unchanged", 1},
      {[](char* o) { return sidf_peripheral2asc(o, 0x00010202); }, "Location: local, Device: disk, Class: online", 1},
      {[](char* o) { return sidf_peripheral2asc(o, 0xFF110810); },
       "Location: server, Device: worm, Class: <undefined>", 1},
      {[](char* o) { return sidf_category2asc(o, 0x0312); }, "Category: incremental, Attributes: dta, Retention#: 3", 1},
      {[](char* o) { return sidf_category2asc(o, 0xF0); }, "Category: <undefined>, Attributes: dta cmp enc upd, Retention#: 0", 1},
  };
  for (const Case& c : cases) {
    // The buffer starts with text in it, so a writer that appended, or wrote nothing, would fail
    // the comparison.
    char out[256] = "stale";
    EXPECT_EQ(c.call(out), c.result) << c.text;
    EXPECT_EQ(std::string(out), c.text);
  }
  // This function appends, so it stays out of the table above and gets a buffer that begins empty.
  char categories[64] = "";
  // 0x23 is 0x20 + 0x02 + 0x01; the pieces come out in table order, lowest bit first.
  sidf_bckcat2asc(categories, 0x23);
  EXPECT_STREQ(categories, "/Full/Incr/Cmp");
  // The second call adds 0x10 and 0x40 behind the first text, which shows that earlier content
  // survives.
  sidf_bckcat2asc(categories, 0x50);
  EXPECT_STREQ(categories, "/Full/Incr/Cmp/Dta/Enc");
  EXPECT_EQ(Sidf::SourceOSName(15), "OS400");
  // 16 is the first value past the end of the source OS table.
  EXPECT_EQ(vault_test::raisedText([] { Sidf::SourceOSName(16); }), "Source OS not recognized");
}

// Replaces every "0x" and the hex digits after it with "P". It relies on %p printing addresses
// with that prefix.
std::string withoutPointers(std::string text) {
  // The search resumes one past the replaced spot, since the "P" put there is a single character.
  for (std::size_t at = text.find("0x"); at != std::string::npos; at = text.find("0x", at + 1)) {
    std::size_t end = at + 2;
    while (end < text.size() && std::isxdigit(static_cast<unsigned char>(text[end]))) ++end;
    text.replace(at, end - at, "P");
  }
  return text;
}

TEST(SidfValueTexts, Dump) {
  sidf s;
  fnsblk b;
  b.path_name = "\\dir\\file";
  s.flp.names.push_back(b);
  s.nfs.nfs_size_low = 7;
  // The value exceeds 32 bits on purpose: the expected 5 shows that the dump prints only the low
  // half.
  s.smh.stream_length = 0x100000005ULL;
  s.smt.stream_crc = 9;
  // hdr_destroy is handed over as the deleter, so the header is released together with the state.
  s.fheader.reset(hdr_create(8, nullptr), hdr_destroy);
  std::uint32_t size = 1234;
  // Attribute 14 is set through the header's own interface, while the dump reads raw bytes at
  // offset 36. The expected 1234 ties the two together and fails if the layout moves.
  hdr_setattr(8, s.fheader.get(), 14, &size, 4);
  testing::internal::CaptureStdout();
  sidf_dump(&s);
  EXPECT_EQ(withoutPointers(testing::internal::GetCapturedStdout()),
            "sidf ptr : P\nsidf->crc ptr : P\nsidf->crc->tab[] value : 0\nsidf->fheader ptr : P\n"
            "sidf->fheader->fhdr_size_low value : 1234\nsidf->flp.fnscnt : 1\n"
            "\tsidf->flp.fnsent[0].path_name : \\dir\\file\n\tpath_name strlen : 9\n"
            "sidf->nfs.nfs_size_low : 7\nsidf->smh.steam_length.lo : 5\nsidf->smt.stream_crc : 9\n");

  sidf bare;
  // The dump above shows a calculator in a state that was never given one, so it has to be dropped
  // here to reach the "(none)" branch. The attribute header is absent without help.
  bare.crc.reset();
  testing::internal::CaptureStdout();
  sidf_dump(&bare);
  std::string out = withoutPointers(testing::internal::GetCapturedStdout());
  // Only the lines about missing parts and the empty name list are compared; the numbers after
  // them are left out.
  EXPECT_NE(out.find("sidf->crc ptr : (none)\nsidf->fheader ptr : (none)\nsidf->flp.fnscnt : 0\n"), std::string::npos);
}

}  // namespace
