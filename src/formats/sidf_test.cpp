/*
 * Tests the SIDF coder from the outside: tables are written into byte buffers, taken apart by a
 * small second parser and read back by a new coder for comparison. fill puts values in a coder,
 * writeTable or writeSplit encodes them, readTable or readSplit decodes the bytes, and blockOf
 * turns both sides into comparable bytes. fieldsOf and chainedCrc do not call the coder, so a
 * mistake made alike in its writer and its reader still shows. The coder keeps counters, a buffer
 * position and resume state between calls, so the choice between a new coder and a reused one
 * matters here. Refusals are checked by result code, raised text or captured log lines.
 */
#include "formats/sidf.h"

#include <gtest/gtest.h>

#include <boost/crc.hpp>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "formats/sidf_field_tables.h"
#include "tests/support/log_lines.h"
#include "tests/support/raised_text.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Every table kind the writer knows, by the FID the dispatcher takes.
const std::uint32_t kAllTables[] = {0x808000, 0x808003, 0x808004, 0x808009, 0x05,   0x0C,  0x0D,
                                    0x0E,     0x0F,     0x10,     0x1D,     0x1E,   0x2F,  0x30,
                                    0x13,     0x8600,   0x8100,   0x8300,   0x8400, 0x8500};

// An independent reading of one field: FID by its leading bytes, the size
// the FID implies or its length byte. Written from the format, not the coder.
struct Field {
  std::uint32_t fid;
  // First byte of the FID, so start to end spans FID, length bytes and data, which is the range
  // chainedCrc runs over.
  std::size_t start;
  std::size_t end;  // one past the data
  // A value packed into its length byte is stored here as that one value: 0xC5 gives {5}.
  Bytes data;
};

// Gives the data size that the FID itself fixes, or 0 when a length byte must follow. The low
// three bits of the deciding byte are a power of two: 0x8052 has bit 0x40 set and ends in 2, so 1
// << 2 = 4 bytes. The deciding byte is the last one for 0xC00F7A, but the one before it for
// 0x80F203 and 0xC00FF201, where 0xF2 again gives 4.
std::uint32_t impliedSize(std::uint32_t fid, std::size_t fidBytes) {
  if (fidBytes <= 2) return (fid & 0x40) ? 1u << (fid & 7) : 0;
  std::uint32_t first = fidBytes == 3 ? fid >> 16 : fid >> 24;
  if (fidBytes == 3 && first < 0xC0) return (fid & 0xF000) == 0xF000 ? 1u << ((fid >> 8) & 7) : 0;
  if (fidBytes == 3) return (fid & 0xC0) == 0x40 ? 1u << (fid & 7) : 0;
  return first <= 0xDF && (fid & 0xF000) == 0xF000 ? 1u << ((fid >> 8) & 7) : 0;
}

// Splits a table into fields in the order they appear. The input must end on a field boundary,
// since the lookahead and the lengths are taken from the bytes as they come.
std::vector<Field> fieldsOf(const Bytes& table) {
  std::vector<Field> out;
  std::size_t at = 0;
  while (at < table.size()) {
    // A zero where a FID should start is padding between fields. It joins no field, so it also
    // stays out of the CRC.
    if (table[at] == 0) {
      ++at;
      continue;
    }
    Field f{0, at, 0, {}};
    // The FID's width follows from its leading bytes: 0x29 stands alone, 0x80 0x52 is two bytes
    // because the second is below 0x80, 0x80 0x80 0x26 is three, and 0xC0 0x0F is four bytes with
    // 0xF2 next but three with 0x02 next.
    std::size_t n = table[at] < 0x80                               ? 1
                    : (table[at] < 0xC0 && table[at + 1] < 0x80)   ? 2
                    : (table[at] >= 0xC0 && table[at + 2] >= 0x80) ? 4
                                                                   : 3;
    for (std::size_t i = 0; i < n; ++i) f.fid = (f.fid << 8) | table[at + i];
    at += n;
    std::uint32_t size = impliedSize(f.fid, n);
    if (!size) {
      unsigned char l = table[at++];
      // From 0xC0 up, the length byte is the value itself in its low six bits and no data follows:
      // 0xC5 means 5, and the largest value that fits is 63.
      if (l >= 0xC0) {
        f.data.push_back(l & 0x3F);
        f.end = at;
        out.push_back(f);
        continue;
      }
      if (l < 0x80) {
        size = l;
      } else {
        // From 0x80 to 0xBF the byte tells how many length bytes follow, lowest first: 0x81 means
        // two, so 0x34 0x12 after it is a length of 0x1234.
        for (unsigned i = 0; i < l - 0x7Fu; ++i) size |= static_cast<std::uint32_t>(table[at + i]) << (8 * i);
        at += l - 0x7F;
      }
    }
    f.data.assign(table.begin() + at, table.begin() + at + size);
    at += size;
    // The writer sends this one-byte FID's 16-bit member whole.
    if (f.fid == 0x8640 && at < table.size() && table[at] == 0) ++at;
    // Set after the extra zero byte of 0x8640 is taken, so that byte counts as part of the field
    // and enters the CRC. The FID implies only 1 << 0 = 1 byte, and without the step above the
    // zero would pass for padding.
    f.end = at;
    out.push_back(f);
  }
  return out;
}

// The table CRC as the format chains it: a CRC-32 per field, each seeded
// (and finished) with the previous result, from 0xFFFFFFFF.
std::uint32_t chainedCrc(const Bytes& table) {
  std::vector<Field> fields = fieldsOf(table);
  std::uint32_t value = 0xFFFFFFFFu;
  // Stops before the last field, because that one carries the CRC and cannot cover itself.
  for (std::size_t i = 0; i + 1 < fields.size(); ++i) {
    // Boost keeps its register unreflected: the seed goes in bit-reversed.
    std::uint32_t reversed = 0;
    // Mirrors the 32 bits, so 0x00000001 becomes 0x80000000. The starting value of all ones is its
    // own mirror image.
    for (int bit = 0; bit < 32; ++bit) reversed |= ((value >> bit) & 1u) << (31 - bit);
    // The previous result is both the seed (mirrored) and the final XOR (as it is). For the first
    // field both are 0xFFFFFFFF, which is the ordinary CRC-32; later fields differ from a CRC-32
    // run over the joined bytes, so the field boundaries matter.
    boost::crc_basic<32> crc(0x04C11DB7, reversed, value, true, true);
    crc.process_bytes(table.data() + fields[i].start, fields[i].end - fields[i].start);
    value = crc.checksum();
  }
  return value;
}

// Reads up to four bytes lowest first: {0x34, 0x12} gives 0x1234. Empty data gives 0, and bytes
// past the fourth are ignored.
std::uint32_t numberOf(const Bytes& data) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < data.size() && i < 4; ++i) value |= static_cast<std::uint32_t>(data[i]) << (8 * i);
  return value;
}

// Gives a coder with fresh counters and resume state, owned by the caller and deleted with the
// pointer.
std::unique_ptr<sidf> coder() { return std::unique_ptr<sidf>(sidf_create(0, false)); }

// Writes one table into a buffer of `capacity`; the bytes written.
Bytes writeTable(sidf* s, std::uint32_t fid, std::size_t capacity = 100000, int expected = 1) {
  Bytes out(capacity);
  sidf_set_buffer(s, out.data(), static_cast<std::uint32_t>(capacity));
  // Starts at zero so that the result shrinks to nothing if the call sets no count.
  std::uint32_t count = 0;
  EXPECT_EQ(sidf_put_fldtbl(s, fid, &count), expected) << std::hex << fid;
  out.resize(count);
  return out;
}

// Reads one table from the bytes: the result, the FID in `fid`.
int readTable(sidf* s, Bytes bytes, std::uint32_t* fid, std::uint32_t* count = nullptr) {
  std::uint32_t used = 0;
  // The coder is pointed at this function's own copy of the bytes, which ends with the call. Set a
  // new buffer before using the same coder's position again.
  sidf_set_buffer(s, bytes.data(), static_cast<std::uint32_t>(bytes.size()));
  int result = sidf_get_fldtbl(s, fid, &used);
  if (count) *count = used;
  return result;
}

std::vector<std::uint32_t> fidsOf(const Bytes& table) {
  std::vector<std::uint32_t> fids;
  for (const Field& f : fieldsOf(table)) fids.push_back(f.fid);
  return fids;
}

bool has(const std::vector<std::uint32_t>& fids, std::uint32_t fid) {
  return std::find(fids.begin(), fids.end(), fid) != fids.end();
}

// Sets every field the table's writer sends to a value of its own.
void fill(sidf* s, std::uint32_t fid, std::size_t maxText) {
  // The path list is filled through its own members and returns early, because the byte-wise
  // filling below suits only plain blocks.
  if (fid == 0x10) {
    s->flp.Init();
    s->flp.path_flags = 1;
    for (std::uint32_t i = 0; i < 5; ++i) {
      fnsblk b;
      // One name space in the middle is wider than 16 bits and differs from its neighbours, so the
      // list has to change name space twice: 8, 0x12345, then 8 again.
      b.name_space = i == 2 ? 0x12345 : 8;
      b.path_name = "\\dir" + std::to_string(i);
      s->flp.names.push_back(b);
    }
    return;
  }
  // The trailer's texts are string objects, and clearing them with memset as below would destroy
  // them, so they are assigned by name.
  if (fid == 0x1E) {
    s->smt.stream_crc = 0xCAFEBABE;
    s->smt.hash_text = "hash";
    s->smt.second_text = "second";
    return;
  }
  const SidfTable* table = sidf_find_table(fid);
  ASSERT_NE(table, nullptr);
  auto* block = static_cast<unsigned char*>(table->block(*s));
  std::memset(block, 0, table->blockSize);  // padding too, for comparing bytes
  for (std::size_t i = 0; i < table->stepCount; ++i) {
    const SidfField* f = sidf_find_field(*table, table->steps[i].fid);
    unsigned char* member = block + f->offset;
    // Multiplying by an odd constant is one-to-one modulo 2^32, so different FIDs get different
    // seeds. A value stored in the wrong member is then likely to show in the comparison.
    std::uint32_t seed = f->fid * 2654435761u;
    switch (f->wire) {
      case SidfWire::Number: {
        // The set bit keeps the top byte from being zero, so the number needs all four bytes and a
        // shortened copy is noticed.
        std::uint32_t v = seed | 0x01000000u;
        std::memcpy(member, &v, 4);
        break;
      }
      case SidfWire::Number16: {
        // The set bit 0x100 keeps the high byte from being zero, so both bytes have to survive the
        // trip.
        std::uint16_t v = static_cast<std::uint16_t>(seed | 0x100);
        // 0x8640 is refused above 255 by the writer, so the usual value with bit 0x100 set would
        // make the whole table fail.
        if (f->fid == 0x8640) v = 0xAB;
        std::memcpy(member, &v, 2);
        break;
      }
      // At least 0x80, which is too large for the six bits a length byte can carry.
      case SidfWire::Byte:
        *member = static_cast<unsigned char>(seed | 0x80);
        break;
      case SidfWire::Number64: {
        // Both halves carry bits, with the top and bottom bit of the low half set, so losing or
        // swapping a half changes the value.
        std::uint64_t v = (std::uint64_t{seed} << 32) | 0x80000001u;
        std::memcpy(member, &v, 8);
        break;
      }
      case SidfWire::Text: {
        // Both the limit and the capacity count the zero byte, hence the minus one: a limit of 32
        // allows 31 letters when the member is large enough. The terminator is there already,
        // because the block was cleared first.
        std::size_t n = std::min<std::size_t>({maxText, f->limit - 1u, f->capacity - 1u});
        for (std::size_t c = 0; c < n; ++c) member[c] = static_cast<unsigned char>('a' + (c + seed) % 26);
        break;
      }
      case SidfWire::Date: {
        // The remainders keep each part in range, and a day from 1 to 28 exists in every month.
        isotime t(2000 + seed % 50, 1 + seed % 12, 1 + seed % 28, seed % 24, seed % 60, 7, 5);
        std::memcpy(member, &t, sizeof t);
        break;
      }
      case SidfWire::List16:
        // Three sizes, 4096, 4095 and 4094, which match the three bits set in the block map 0x0B
        // given to the stream header below.
        for (int c = 0; c < 3; ++c) {
          std::uint16_t v = static_cast<std::uint16_t>(4096 - c);
          std::memcpy(member + 2 * c, &v, 2);
        }
        break;
      default:
        break;
    }
  }
  // Sequence 1 makes the writer send the fields it leaves out for later sequences, such as 0x1F
  // and 0xC00F02, and the block map brings in 0xC00F03. Without them the round trip would not
  // touch those fields.
  if (fid == 0x1D) {
    s->smh.sequence = 1;
    s->smh.block_map = 0x0B;
  }
  if (fid == 0x05) s->buffhdr.f8000 = 0, s->buffhdr.f8008 = 0xFFFFFFFFu;
}

// The bytes of a table's block after reading, for comparison.
Bytes blockOf(sidf* s, std::uint32_t fid) {
  if (fid == 0x10) {
    // Flattens the path list to its flag byte, then for each name the low byte of its name space,
    // the text and a '|' that keeps neighbouring names apart.
    Bytes out{s->flp.path_flags};
    for (std::uint32_t i = 0; i < s->flp.names.length(); ++i) {
      const fnsblk& b = s->flp.names[i];
      out.push_back(static_cast<unsigned char>(b.name_space));
      out.insert(out.end(), b.path_name.begin(), b.path_name.end());
      out.push_back('|');
    }
    return out;
  }
  if (fid == 0x1E) {
    std::string all = std::to_string(s->smt.stream_crc) + "/" + s->smt.hash_text + "/" + s->smt.second_text;
    return Bytes(all.begin(), all.end());
  }
  if (fid == 0x2F) return Bytes{s->reqhdr};
  // 0x808035 is the FID that later file set headers are written under. It has the same block as
  // 0x808004, so it is looked up there.
  const SidfTable* table = sidf_find_table(fid == 0x808035 ? 0x808004 : fid);
  auto* block = static_cast<unsigned char*>(table->block(*s));
  return Bytes(block, block + table->blockSize);
}

TEST(SidfFields, GoldenCoding) {
  struct Case {
    std::uint32_t fid;
    Bytes data;
    Bytes expected;
  };
  // 200 bytes is past 0x7F, so the length no longer fits the length byte: 0x80 announces one more
  // byte, 0xC8. The 0x1234 bytes below need two, announced by 0x81 and sent lowest first.
  Bytes big(200, 0x11);
  Bytes expectedBig = {0x29, 0x80, 0xC8};
  expectedBig.insert(expectedBig.end(), big.begin(), big.end());
  Bytes huge(0x1234, 0x22);
  Bytes expectedHuge = {0x29, 0x81, 0x34, 0x12};
  expectedHuge.insert(expectedHuge.end(), huge.begin(), huge.end());
  const Case cases[] = {
      {0x29, {0x00}, {0x29, 0x00}},
      {0x29, {0x05}, {0x29, 0xC5}},
      {0x29, {0x40}, {0x29, 0x01, 0x40}},
      {0x29, {0x34, 0x12}, {0x29, 0x02, 0x34, 0x12}},
      {0x29, {}, {0x29, 0x00}},
      {0x29, big, expectedBig},
      {0x29, huge, expectedHuge},
      {0x8052, {1, 2, 3, 4}, {0x80, 0x52, 1, 2, 3, 4}},                  // implied 4
      {0xC00FF201, {9, 0, 0, 0}, {0xC0, 0x0F, 0xF2, 0x01, 9, 0, 0, 0}},  // 4-byte FID, implied 4
      {0x808026, {7}, {0x80, 0x80, 0x26, 0xC7}},
  };
  for (const Case& c : cases) {
    // A new coder for each case, since table_bytes adds up over calls and is compared with the
    // size of this one field.
    auto s = coder();
    Bytes out(0x2000);
    sidf_set_buffer(s.get(), out.data(), static_cast<std::uint32_t>(out.size()));
    ASSERT_EQ(sidf_putfid(s.get(), c.fid, sidf_copy_data, static_cast<std::uint32_t>(c.data.size()), c.data.data()), 1);
    out.resize(out.size() - s->available);
    EXPECT_EQ(out, c.expected) << std::hex << c.fid;
    EXPECT_EQ(s->tbl.table_bytes, c.expected.size());
  }
  // No room: nothing written, the position where it was.
  auto s = coder();
  // The field would need five bytes: one for the FID, one for the length and three of data.
  Bytes small(3);
  sidf_set_buffer(s.get(), small.data(), 3);
  Bytes data = {1, 2, 3};
  EXPECT_EQ(sidf_putfid(s.get(), 0x29, sidf_copy_data, 3, data.data()), 0);
  EXPECT_EQ(s->available, 3u);
  EXPECT_EQ(s->position, small.data());
}

TEST(SidfFields, FidAndSizeReading) {
  auto s = coder();
  // Five FIDs of 4, 3, 2, 1 and 4 bytes, 14 in all, with nothing between them. The sixth read
  // finds the buffer empty, returns 0 and sets the FID to 0.
  Bytes bytes = {0xC0, 0x0F, 0xF2, 0x01, 0x80, 0x80, 0x04, 0x83, 0x00, 0x05, 0xFF, 0xFF, 0xFF, 0xFF};
  sidf_set_buffer(s.get(), bytes.data(), static_cast<std::uint32_t>(bytes.size()));
  std::uint32_t fid = 0, length = 0;
  const std::pair<std::uint32_t, std::uint32_t> expected[] = {
      {0xC00FF201, 4}, {0x808004, 3}, {0x8300, 2}, {0x05, 1}, {0xFFFFFFFF, 4}};
  for (auto [want, n] : expected) {
    ASSERT_EQ(sidf_getfid(s.get(), &fid, &length), 1);
    EXPECT_EQ(fid, want);
    EXPECT_EQ(length, n);
  }
  EXPECT_EQ(sidf_getfid(s.get(), &fid, &length), 0);
  EXPECT_EQ(fid, 0u);

  // A FID cut by the buffer's end leaves the position alone.
  Bytes cut = {0xC0, 0x0F};
  sidf_set_buffer(s.get(), cut.data(), 2);
  EXPECT_EQ(sidf_getfid(s.get(), &fid, &length), 0);
  EXPECT_EQ(s->available, 2u);

  // 0x85 would announce 0x85 - 0x7F = 6 length bytes, more than a 32-bit size can take, so this is
  // raised as an error and not treated as a short buffer.
  Bytes sizes = {0x85};
  sidf_set_buffer(s.get(), sizes.data(), 1);
  std::uint32_t size = 0;
  EXPECT_EQ(vault_test::raisedText([&] { sidf_getsize(s.get(), 0x29, &size); }),
            "Invalid sidf data. Unexpected FID length.");
  // 0x82 announces three length bytes and only one is there. That is a cut, not bad data: the
  // result is 0 and the position goes back, so the read can be repeated with more bytes.
  Bytes partial = {0x82, 0x01};
  sidf_set_buffer(s.get(), partial.data(), 2);
  EXPECT_EQ(sidf_getsize(s.get(), 0x29, &size), 0);
  EXPECT_EQ(s->available, 2u);
  EXPECT_EQ(sidf_getsize(s.get(), 0, &size), 0);
}

TEST(SidfTables, DispatchEdges) {
  auto s = coder();
  std::uint32_t fid = 1, count = 1;
  Bytes zeros(64, 0);
  // Nothing but padding is no error: the result is 0, and the FID and the count are both reset
  // from the 1 they start with.
  EXPECT_EQ(readTable(s.get(), zeros, &fid, &count), 0);
  EXPECT_EQ(fid, 0u);
  EXPECT_EQ(count, 0u);

  // The count includes the padding before the marker: two zeros and four bytes make 6.
  EXPECT_EQ(readTable(s.get(), Bytes{0, 0, 0xFF, 0xFF, 0xFF, 0xFF}, &fid, &count), 1);
  EXPECT_EQ(fid, 0xFFFFFFFFu);
  EXPECT_EQ(count, 6u);

  // L = 0xC5 carries the value 5 in the length byte.
  EXPECT_EQ(readTable(s.get(), Bytes{0x0C, 0x02, 0xA5, 0x5A, 0x29, 0xC5, 0x0C, 0x00}, &fid, &count), 1);
  EXPECT_EQ(fid, 0x0Cu);
  EXPECT_EQ(count, 8u);
  EXPECT_EQ(s->dirhdr.f29, 5);
  EXPECT_EQ(s->dirhdr.fC00FF211, 0u);

  // Four refusals: a sync field of the wrong length, a sync field with a wrong second byte, and
  // two well-formed tables whose FIDs the dispatcher does not take.
  EXPECT_EQ(readTable(s.get(), Bytes{0x0C, 0x04, 0xA5, 0x5A, 0, 0}, &fid), -1);
  EXPECT_EQ(readTable(s.get(), Bytes{0x0C, 0x02, 0xA5, 0x5B}, &fid), -1);
  EXPECT_EQ(readTable(s.get(), Bytes{0x09, 0x02, 0xA5, 0x5A, 0x09, 0x00}, &fid), -1);
  EXPECT_EQ(readTable(s.get(), Bytes{0x33, 0x02, 0xA5, 0x5A, 0x33, 0x00}, &fid), -1);
  for (std::uint32_t refused : {0x09u, 0x8001u, 0x813Fu, 0x33u}) {
    // A refused FID must use up none of the buffer, so all 64 bytes are still available
    // afterwards.
    Bytes out(64, 0xEE);
    sidf_set_buffer(s.get(), out.data(), 64);
    EXPECT_EQ(sidf_put_fldtbl(s.get(), refused, &count), -1);
    EXPECT_EQ(s->available, 64u);
  }
  EXPECT_EQ(sidf_put_filehdr(s.get(), &count), -1);
  EXPECT_EQ(sidf_get_fileinf(s.get(), &count), -1);
}

TEST(SidfTables, EveryTableRoundTripsWithACheckedCrc) {
  auto writer = coder();
  writer->fsethdr.f8062 = 0x50000;
  for (std::uint32_t fid : kAllTables) fill(writer.get(), fid, 1000);
  for (std::uint32_t fid : kAllTables) {
    SCOPED_TRACE(fid);
    Bytes table = writeTable(writer.get(), fid);
    ASSERT_FALSE(table.empty());
    std::vector<Field> fields = fieldsOf(table);
    // front() and back() below need at least an opening and a closing field.
    ASSERT_GE(fields.size(), 2u);
    // Opening sync field and closing CRC field over the whole table.
    EXPECT_EQ(fields.front().data, (Bytes{0xA5, 0x5A}));
    EXPECT_EQ(fields.back().end, table.size());
    EXPECT_EQ(numberOf(fields.back().data), chainedCrc(table));

    auto reader = coder();
    std::uint32_t got = 0, count = 0;
    ASSERT_EQ(readTable(reader.get(), table, &got, &count), 1);
    EXPECT_EQ(count, table.size());
    // Expects 0x808004 itself and not 0x808035, which holds because this writer sends only one
    // file set header.
    EXPECT_EQ(got, fid);
    EXPECT_EQ(reader->tbl.table_crc, chainedCrc(table));
    Bytes written = blockOf(writer.get(), fid);
    Bytes read = blockOf(reader.get(), fid);
    // Writing a buffer header raises the writer's own number afterwards, so the blocks differ by
    // design. Only the number is checked, and the copy lets the common comparison pass.
    if (fid == 0x05) {
      // The writer counts its buffers on.
      EXPECT_EQ(reader->buffhdr.f07 + 1, writer->buffhdr.f07);
      read = written;
    }
    ASSERT_EQ(read.size(), written.size());
    for (std::size_t i = 0; i < read.size(); ++i) ASSERT_EQ(read[i], written[i]) << "byte " << i;
  }
}

TEST(SidfTables, BufferAndFileSetHeaderNumbering) {
  auto s = coder();
  // The number is sent first and raised afterwards: the first header carries 41 and the second 42.
  s->buffhdr.f07 = 41;
  Bytes first = writeTable(s.get(), 0x05);
  Bytes second = writeTable(s.get(), 0x05);
  EXPECT_EQ(Bytes(first.begin(), first.begin() + 4), (Bytes{0x05, 0x02, 0xA5, 0x5A}));
  EXPECT_EQ(Bytes(first.begin() + 4, first.begin() + 13),
            (Bytes{0x01, 0x00, 0x80, 0x08, 0x04, 0xFF, 0xFF, 0xFF, 0xFF}));
  // FID 0x8000 followed by a zero length byte, which is how a value of 0 is sent.
  const Bytes zero16 = {0x80, 0x00, 0x00};
  EXPECT_NE(std::search(first.begin(), first.end(), zero16.begin(), zero16.end()), first.end());
  for (auto [bytes, number] : {std::pair{first, 41u}, std::pair{second, 42u}}) {
    auto reader = coder();
    std::uint32_t fid = 0;
    ASSERT_EQ(readTable(reader.get(), bytes, &fid), 1);
    EXPECT_EQ(reader->buffhdr.f07, number);
    EXPECT_EQ(reader->buffhdr.f8008, 0xFFFFFFFFu);
    EXPECT_EQ(reader->buffhdr.f8000, 0u);
  }

  // The coder counts its file set headers. The first opens and closes with 0x808004, the next with
  // 0x808035, and the reader reports whichever FID opened the table.
  Bytes set1 = writeTable(s.get(), 0x808004);
  Bytes set2 = writeTable(s.get(), 0x808004);
  EXPECT_EQ(fidsOf(set1).front(), 0x808004u);
  EXPECT_EQ(fidsOf(set1).back(), 0x808004u);
  EXPECT_EQ(fidsOf(set2).front(), 0x808035u);
  EXPECT_EQ(fidsOf(set2).back(), 0x808035u);
  EXPECT_EQ(s->fileset_headers, 2u);
  auto reader = coder();
  std::uint32_t fid = 0;
  EXPECT_EQ(readTable(reader.get(), set2, &fid), 1);
  EXPECT_EQ(fid, 0x808035u);
}

TEST(SidfTables, StreamHeaderConditionalFields) {
  auto s = coder();
  std::strcpy(s->smh.stream_name, "data");
  // Past the first sequence the name is left out although it is set, and with no block map there
  // are no block sizes either.
  s->smh.sequence = 2;
  std::vector<std::uint32_t> fids = fidsOf(writeTable(s.get(), 0x1D));
  for (std::uint32_t absent : {0xC00F02u, 0xC00F7Au, 0x1Fu, 0xC00F06u, 0xC00F03u, 0xC00F05u}) {
    EXPECT_FALSE(has(fids, absent)) << std::hex << absent;
  }
  EXPECT_TRUE(has(fids, 0x61));

  // 70000 does not fit in 16 bits, so the number moves from 0x61, whose FID implies two bytes, to
  // 0xC00F05. The reader must put either one in the same member.
  s->smh.sequence = 70000;
  s->smh.block_map = 0x0B;
  s->smh.block_sizes[0] = 1;
  s->smh.block_sizes[1] = 2;
  s->smh.block_sizes[2] = 0x1234;
  Bytes table = writeTable(s.get(), 0x1D);
  fids = fidsOf(table);
  EXPECT_TRUE(has(fids, 0xC00F05));
  EXPECT_FALSE(has(fids, 0x61));
  for (const Field& f : fieldsOf(table)) {
    if (f.fid == 0xC00F03) {
      EXPECT_EQ(f.data, (Bytes{1, 0, 2, 0, 0x34, 0x12}));
    }
  }
  auto reader = coder();
  std::uint32_t fid = 0;
  ASSERT_EQ(readTable(reader.get(), table, &fid), 1);
  EXPECT_EQ(reader->smh.sequence, 70000u);
  EXPECT_EQ(reader->smh.block_sizes[2], 0x1234);

  // Back at sequence 1 the fields of a first header appear, while a block map of 0 drops the block
  // sizes even though the array still holds them.
  s->smh.sequence = 1;
  s->smh.block_map = 0;
  fids = fidsOf(writeTable(s.get(), 0x1D));
  EXPECT_FALSE(has(fids, 0xC00F03));
  EXPECT_TRUE(has(fids, 0x1F));
  EXPECT_TRUE(has(fids, 0xC00F02));
}

TEST(SidfTables, StreamHeaderKeepsReadOnlyFieldsUntilReencoded) {
  // 1D sync, 0x2B = 3, 0x1B = 9, 0x800A = 0x100, 0x800B = 7, close.
  Bytes table = {0x1D, 0x02, 0xA5, 0x5A, 0x2B, 0xC3, 0x1B, 0xC9, 0x80,
                 0x0A, 0x02, 0x00, 0x01, 0x80, 0x0B, 0xC7, 0x1D, 0x00};
  auto s = coder();
  std::uint32_t fid = 0;
  ASSERT_EQ(readTable(s.get(), table, &fid), 1);
  EXPECT_EQ(s->smh.stream_type, 3);
  EXPECT_EQ(s->smh.key, 9u);
  EXPECT_EQ(s->smh.dst, 0x100u);
  EXPECT_EQ(s->smh.dsz, 7u);
  // The same coder writes again with key, dst and dsz still set from the reading, so the fields
  // are missing because the writer does not send them and not because they are empty.
  std::vector<std::uint32_t> fids = fidsOf(writeTable(s.get(), 0x1D));
  EXPECT_FALSE(has(fids, 0x1B));
  EXPECT_FALSE(has(fids, 0x800A));
  EXPECT_FALSE(has(fids, 0x800B));
}

// Writes a table into buffers of the given sizes, one after another.
std::vector<Bytes> writeSplit(sidf* s, std::uint32_t fid, const std::vector<std::size_t>& sizes) {
  std::vector<Bytes> buffers;
  // Offers the same table again with each new buffer. A result of 0 means the buffer ran out and
  // the coder keeps its place, 1 means the table is finished, and running out of sizes before that
  // fails the test.
  for (std::size_t size : sizes) {
    Bytes out(size);
    sidf_set_buffer(s, out.data(), static_cast<std::uint32_t>(size));
    std::uint32_t count = 0;
    int result = sidf_put_fldtbl(s, fid, &count);
    EXPECT_GE(result, 0);
    // Measured by the room that is left, so padding the writer put at the end stays in the
    // returned buffer.
    out.resize(size - s->available);
    buffers.push_back(out);
    if (result == 1) return buffers;
  }
  ADD_FAILURE() << "table did not end";
  return buffers;
}

// Reads one table fed buffer by buffer as a caller does: the unconsumed
// bytes stay and the next buffer is appended. The last result.
int readSplit(sidf* s, const std::vector<Bytes>& buffers, std::uint32_t* fid) {
  Bytes pending;
  int result = 0;
  for (const Bytes& buffer : buffers) {
    pending.insert(pending.end(), buffer.begin(), buffer.end());
    std::uint32_t count = 0;
    sidf_set_buffer(s, pending.data(), static_cast<std::uint32_t>(pending.size()));
    result = sidf_get_fldtbl(s, fid, &count);
    // Only 0 asks for more bytes. Both 1 and -1 end the reading at once, so later buffers may
    // never be looked at.
    if (result != 0) return result;
    // Drops only what the reader consumed; a field cut at the end stays in front of the next
    // buffer's bytes.
    pending.erase(pending.begin(), pending.begin() + count);
  }
  return result;
}

TEST(SidfTables, TablesSplitAcrossBuffersReadBackAsFromOne) {
  // A fixed seed, so a failing cut comes back on the next run. The failure message gives the size
  // of the first buffer.
  std::mt19937 random(1234);
  for (std::uint32_t fid : kAllTables) {
    SCOPED_TRACE(fid);
    auto whole = coder();
    // Version 0x50000 makes the 0x8100 table send 0x8552 and 0x8542 in place of 0x814A. fill
    // clears only the block of its own table, so the value is still there when that table is
    // written.
    whole->fsethdr.f8062 = 0x50000;
    fill(whole.get(), fid, 40);
    Bytes one = writeTable(whole.get(), fid);
    if (fid == 0x10) whole->flp.setLastFid(0);
    for (int round = 0; round < 8; ++round) {
      // Writing moves the coder's counters on, so each round starts from a new coder to stay
      // comparable with the table written in one piece.
      auto s = coder();
      s->fsethdr.f8062 = 0x50000;
      fill(s.get(), fid, 40);
      // Cut once: the first buffer takes part of the table, the second the rest.
      std::size_t first = std::uniform_int_distribution<std::size_t>(1, one.size() - 1)(random);
      std::vector<Bytes> buffers = writeSplit(s.get(), fid, {first, one.size() + 64});
      auto reader = coder();
      std::uint32_t got = 0;
      ASSERT_EQ(readSplit(reader.get(), buffers, &got), 1) << first;
      EXPECT_EQ(got, fid);
      auto oneReader = coder();
      std::uint32_t ignored = 0;
      ASSERT_EQ(readTable(oneReader.get(), one, &ignored), 1);
      EXPECT_EQ(blockOf(reader.get(), fid), blockOf(oneReader.get(), fid));
      EXPECT_EQ(reader->tbl.table_crc, oneReader->tbl.table_crc);
    }
  }
}

TEST(SidfTables, ABufferTooSmallForTheRepeatedPartStaysPadding) {
  auto s = coder();
  fill(s.get(), 0x808000, 20);
  auto whole = coder();
  fill(whole.get(), 0x808000, 20);
  Bytes one = writeTable(whole.get(), 0x808000);
  // The first buffer takes 60 bytes of the table; the second has no room
  // for them again, so it must carry nothing of the table; the third does.
  std::vector<Bytes> buffers = writeSplit(s.get(), 0x808000, {60, 30, one.size() + 64});
  ASSERT_EQ(buffers.size(), 3u);
  // The middle buffer is used up completely but holds zeros only, which a reader takes for
  // padding.
  EXPECT_EQ(buffers[1], Bytes(30, 0));
  auto reader = coder();
  std::uint32_t fid = 0;
  // Leaves out the padding buffer: the first and third alone must give the same block and the same
  // CRC as the table written in one piece.
  ASSERT_EQ(readSplit(reader.get(), {buffers[0], buffers[2]}, &fid), 1);
  EXPECT_EQ(blockOf(reader.get(), 0x808000), blockOf(whole.get(), 0x808000));
  EXPECT_EQ(reader->tbl.table_crc, chainedCrc(one));
}

TEST(SidfTables, StreamHeaderCutTwiceIsRefused) {
  auto s = coder();
  std::strcpy(s->smh.stream_name, "a long enough stream name");
  // Sequence 1 brings the long name into the table.
  s->smh.sequence = 1;
  Bytes table = writeTable(s.get(), 0x1D);
  // The pieces are plain cuts of a finished table, not the output of writeSplit. One cut in a
  // stream header can be read, as the split test shows, but a second one must give -1.
  std::size_t third = table.size() / 3;
  std::vector<Bytes> pieces = {Bytes(table.begin(), table.begin() + third),
                               Bytes(table.begin() + third, table.begin() + 2 * third),
                               Bytes(table.begin() + 2 * third, table.end())};
  auto reader = coder();
  std::uint32_t fid = 0;
  EXPECT_EQ(readSplit(reader.get(), pieces, &fid), -1);
}

TEST(SidfFullPaths, ThreeThousandNamesAcrossFourKilobyteBuffers) {
  auto s = coder();
  s->flp.Init();
  std::vector<fnsblk> names;
  for (std::uint32_t i = 0; i < 3000; ++i) {
    fnsblk b;
    // The name space changes between 8 and 0 all through the list, so a name read back after a
    // buffer change must still have the right one.
    b.name_space = i % 3 == 0 ? 8 : 0;
    b.path_name = "\\level" + std::to_string(i);
    names.push_back(b);
    s->flp.names.push_back(b);
  }
  // 200 buffers is only an upper bound; writeSplit returns as soon as the table ends.
  std::vector<Bytes> buffers = writeSplit(s.get(), 0x10, std::vector<std::size_t>(200, 4096));
  EXPECT_GT(buffers.size(), 10u);
  Bytes all;
  for (const Bytes& b : buffers) all.insert(all.end(), b.begin(), b.end());
  auto reader = coder();
  std::uint32_t fid = 0;
  ASSERT_EQ(readSplit(reader.get(), buffers, &fid), 1);
  EXPECT_EQ(fid, 0x10u);
  ASSERT_EQ(reader->flp.names.length(), 3000u);
  for (std::uint32_t i = 0; i < 3000; ++i) ASSERT_EQ(reader->flp.names[i], names[i]) << i;
  // The CRC chain runs on across the buffers, so it equals the one worked out over all of them
  // joined, with padding left out.
  EXPECT_EQ(reader->tbl.table_crc, chainedCrc(all));
}

TEST(SidfFullPaths, LongNamesFlagsAndRefusals) {
  auto s = coder();
  s->flp.Init();
  fnsblk b;
  b.name_space = 8;
  // 511 and 512 bytes lie on either side of the switch between the two name FIDs, so the table
  // must contain both 0x12 and 0xC08C8C01.
  b.path_name = std::string(511, 'x');
  s->flp.names.push_back(b);
  b.path_name = std::string(512, 'y');
  s->flp.names.push_back(b);
  Bytes table = writeTable(s.get(), 0x10);
  std::vector<std::uint32_t> fids = fidsOf(table);
  EXPECT_TRUE(has(fids, 0x12));
  EXPECT_TRUE(has(fids, 0xC08C8C01));
  auto reader = coder();
  std::uint32_t fid = 0;
  ASSERT_EQ(readTable(reader.get(), table, &fid), 1);
  ASSERT_EQ(reader->flp.names.length(), 2u);
  EXPECT_EQ(reader->flp.names[0].path_name, std::string(511, 'x'));
  EXPECT_EQ(reader->flp.names[1].path_name, std::string(512, 'y'));

  // 0x50 in the middle drops the names before it.
  Bytes middle = {0x10, 0x02, 0xA5, 0x5A, 0x01, 0x00, 0x50, 0x01, 0x11, 0xC8, 0x12,
                  0x02, 'a',  0,    0x50, 0x02, 0x12, 0x02, 'b',  0,    0x10, 0x00};
  // The second 0x50 replaces the flags with 2 and empties the list, leaving "b" alone. No 0x11
  // follows it, so "b" takes name space 8 from the 0x11 0xC8 read before it.
  ASSERT_EQ(readTable(reader.get(), middle, &fid), 1);
  EXPECT_EQ(reader->flp.path_flags, 2);
  ASSERT_EQ(reader->flp.names.length(), 1u);
  EXPECT_EQ(reader->flp.names[0].path_name, "b");
  EXPECT_EQ(reader->flp.names[0].name_space, 8u);

  auto empty = coder();
  empty->flp.Init();
  // A name with no text raises an error instead of returning -1, so it is caught as text here.
  empty->flp.names.push_back(fnsblk());
  Bytes out(256);
  sidf_set_buffer(empty.get(), out.data(), 256);
  std::uint32_t count = 0;
  EXPECT_EQ(vault_test::raisedText([&] { sidf_put_fldtbl(empty.get(), 0x10, &count); }),
            "Unexpected 0-length file name.");

  auto tooLong = coder();
  tooLong->flp.Init();
  b.path_name = std::string(32001, 'z');
  tooLong->flp.names.push_back(b);
  Bytes large(40000);
  sidf_set_buffer(tooLong.get(), large.data(), 40000);
  EXPECT_EQ(vault_test::raisedText([&] { sidf_put_fldtbl(tooLong.get(), 0x10, &count); }),
            "Invalid sidf data. File name is longer than 32000 bytes.");
  // Nor is such a name taken on reading.
  Bytes longTable = {0x10, 0x02, 0xA5, 0x5A, 0xC0, 0x8C, 0x8C, 0x01, 0x81, 0x02, 0x7D};
  longTable.insert(longTable.end(), 32002, 'q');
  EXPECT_EQ(vault_test::raisedText([&] { readTable(reader.get(), longTable, &fid); }),
            "Invalid sidf data. File name is longer than 32000 bytes.");
}

// Reads a table built from raw fields; the result and what was logged.
std::pair<int, std::string> readLogged(sidf* s, const Bytes& table) {
  // Has to be paired with GetCapturedStdout, which also ends the capture; gtest allows only one
  // capture at a time.
  testing::internal::CaptureStdout();
  std::uint32_t fid = 0;
  int result = readTable(s, table, &fid);
  return {result, vault_test::withoutLogPrefixes(testing::internal::GetCapturedStdout())};
}

// Wraps raw fields in a sync field and a closing field of length 0, which carries no CRC, so the
// tests need not work one out. The FID goes highest byte first and may have up to three bytes:
// 0x808000 gives 80 80 00 02 A5 5A, the fields, then 80 80 00 00.
Bytes tableWith(std::uint32_t fid, const Bytes& fields) {
  Bytes t;
  std::uint32_t n = fid > 0xFFFF ? 3 : fid > 0xFF ? 2 : 1;
  for (std::uint32_t i = 0; i < n; ++i) t.push_back(static_cast<unsigned char>(fid >> (8 * (n - 1 - i))));
  t.insert(t.end(), {0x02, 0xA5, 0x5A});
  t.insert(t.end(), fields.begin(), fields.end());
  for (std::uint32_t i = 0; i < n; ++i) t.push_back(static_cast<unsigned char>(fid >> (8 * (n - 1 - i))));
  t.push_back(0x00);
  return t;
}

// The length goes into a single byte, so it must stay below 0x80 to be read as a length. With zero
// set, the last of the counted bytes is the terminator: length 32 is 31 letters and a zero.
Bytes textField(Bytes fid, std::size_t length, bool zero) {
  Bytes f = fid;
  f.push_back(static_cast<unsigned char>(length));
  for (std::size_t i = 0; i < length; ++i) f.push_back(zero && i + 1 == length ? 0 : 'n');
  return f;
}

TEST(SidfTables, Limits) {
  const std::string overLimit = "SIDF-E-0003 Invalid FID size, greater than data structure field size\n";
  struct Case {
    const char* what;
    std::uint32_t table;
    Bytes fields;
    int result;
    const char* name;
  };
  // Most text must have its zero byte within the limit, so 32 bytes pass with one and fail
  // without. 0x8501 is looser: 14 letters pass with no zero byte, and 15 bytes fail even with one.
  const Case cases[] = {
      {"16-bit over its limit", 0x0C, {0x29, 0x03, 1, 2, 3}, -1, "SIDF_SOURCE_DIRECTORY_HEADER"},
      {"text at its limit with a zero byte", 0x808000, textField({0x80, 0x80, 0x32}, 32, true), 1, nullptr},
      {"text at its limit without a zero byte", 0x808000, textField({0x80, 0x80, 0x32}, 32, false), -1,
       "SIDF_VOLUME_HEADER"},
      {"text over its limit", 0x808000, textField({0x80, 0x80, 0x32}, 33, true), -1, "SIDF_VOLUME_HEADER"},
      {"short name of 13 and a zero byte", 0x8500, textField({0x85, 0x01}, 14, true), 1, nullptr},
      {"short name of 14 without a zero byte", 0x8500, textField({0x85, 0x01}, 14, false), 1, nullptr},
      {"short name of 14 and a zero byte", 0x8500, textField({0x85, 0x01}, 15, true), -1, "SIDF_WIN32_CHAR"},
      {"33 bytes in a 34-byte member", 0x808004, textField({0xC0, 0x0F, 0x01}, 33, false), 1, nullptr},
      {"placeholder over 2", 0x8300, {0x01, 0x03, 0, 0, 0}, -1, "SIDF_FAT_CHAR"},
  };
  for (const Case& c : cases) {
    auto s = coder();
    auto [result, logged] = readLogged(s.get(), tableWith(c.table, c.fields));
    EXPECT_EQ(result, c.result) << c.what;
    if (c.name) {
      EXPECT_EQ(logged, overLimit + "SIDF-F-0073 error decoding field table /" + c.name + "/\n") << c.what;
    } else {
      EXPECT_EQ(logged, "") << c.what;
    }
  }
  // An unknown FID is skipped with its message; reading goes on.
  auto s = coder();
  // As a table 0x33 is refused, but as a field it is stepped over by its length, so the 0x29 after
  // it still gives 4.
  auto [result, logged] = readLogged(s.get(), tableWith(0x0C, {0x33, 0x01, 0x55, 0x29, 0xC4}));
  EXPECT_EQ(result, 1);
  EXPECT_EQ(s->dirhdr.f29, 4);
  EXPECT_EQ(logged, "SIDF-F-0075 invalid FID detected, ID /0x33/\n");
}

// Every bounded field a writer sends, at its reader's limit (written, then
// read back the same) and one past it (refused with message 4169, as the
// reader would refuse it, rather than written for a restore that fails).
TEST(SidfTables, WritersRefuseWhatTheirReadersRefuse) {
  struct Row {
    std::uint32_t table;
    std::uint32_t fid;
    std::uint32_t limit;  // bytes with the zero byte; for 0x8640 the largest value
    const char* name;
  };
  const Row rows[] = {
      {0x808000, 0x808030, 64, "SIDF_VOLUME_HEADER"},    {0x808000, 0x808027, 64, "SIDF_VOLUME_HEADER"},
      {0x808000, 0x808032, 32, "SIDF_VOLUME_HEADER"},    {0x808000, 0x8002, 32, "SIDF_VOLUME_HEADER"},
      {0x808004, 0x808005, 64, "SIDF_FILE_SET_HEADER"},  {0x808004, 0x02, 32, "SIDF_FILE_SET_HEADER"},
      {0x808004, 0x808036, 32, "SIDF_FILE_SET_HEADER"},  {0x808004, 0x04, 32, "SIDF_FILE_SET_HEADER"},
      {0x808004, 0x808023, 32, "SIDF_FILE_SET_HEADER"},  {0x808004, 0x808006, 32, "SIDF_FILE_SET_HEADER"},
      {0x808004, 0x808007, 32, "SIDF_FILE_SET_HEADER"},  {0x808004, 0x808008, 8, "SIDF_FILE_SET_HEADER"},
      {0x808004, 0x8002, 32, "SIDF_FILE_SET_HEADER"},    {0x808004, 0x80802B, 128, "SIDF_FILE_SET_HEADER"},
      {0x808004, 0xC00F00, 13, "SIDF_FILE_SET_HEADER"},  {0x808004, 0xC00F01, 33, "SIDF_FILE_SET_HEADER"},
      {0x808009, 0x808005, 64, "SIDF_FILE_SET_TRAILER"}, {0x808009, 0x808006, 32, "SIDF_FILE_SET_TRAILER"},
      {0x808009, 0x808007, 32, "SIDF_FILE_SET_TRAILER"}, {0x808009, 0x808008, 8, "SIDF_FILE_SET_TRAILER"},
      {0x808009, 0x02, 32000, "SIDF_FILE_SET_TRAILER"},  {0x808009, 0x04, 32, "SIDF_FILE_SET_TRAILER"},
      {0x808009, 0x808023, 32, "SIDF_FILE_SET_TRAILER"}, {0x1D, 0x1F, 256, "SIDF_STREAM_HEADER"},
      {0x1E, 0xC00F8103, 0xFFFF, "SIDF_STREAM_TRAILER"}, {0x1E, 0xC00F8104, 0xFFFF, "SIDF_STREAM_TRAILER"},
      {0x8100, 0x8119, 256, "SIDF_NWFS_CHAR"},           {0x8100, 0x8120, 256, "SIDF_NWFS_CHAR"},
      {0x8100, 0x8117, 256, "SIDF_NWFS_CHAR"},           {0x8500, 0x8501, 14, "SIDF_WIN32_CHAR"},
      {0x8600, 0x8640, 255, "SIDF_CHARACTERISTICS"},
  };
  // Every such field of every generic table has its row.
  for (std::uint32_t table : {0x808000u, 0x808003u, 0x808004u, 0x808009u, 0x05u, 0x0Cu, 0x0Du, 0x0Eu, 0x0Fu, 0x1Du,
                              0x1Eu, 0x30u, 0x13u, 0x8600u, 0x8100u, 0x8300u, 0x8400u, 0x8500u}) {
    const SidfTable* t = sidf_find_table(table);
    ASSERT_NE(t, nullptr);
    for (std::size_t i = 0; i < t->stepCount; ++i) {
      const SidfField* f = sidf_find_field(*t, t->steps[i].fid);
      const bool bounded = f->wire == SidfWire::Text || f->wire == SidfWire::HashText ||
                           f->wire == SidfWire::SecondText || t->steps[i].when == SidfWhen::NarrowWord;
      // Compared in both directions: a text field added to a table without a row here fails, and
      // so does a row for a field that has no bound.
      const bool listed = std::any_of(std::begin(rows), std::end(rows),
                                      [&](const Row& r) { return r.table == table && r.fid == f->fid; });
      EXPECT_EQ(bounded, listed) << std::hex << table << " " << f->fid;
    }
  }
  for (const Row& row : rows) {
    for (std::uint32_t size : {row.limit, row.limit + 1}) {
      SCOPED_TRACE(testing::Message() << std::hex << row.table << " " << row.fid << std::dec << " " << size);
      auto s = coder();
      // Short texts elsewhere, so only the field under test is near its limit. For 0x1D this also
      // sets sequence 1, without which 0x1F would not be sent.
      fill(s.get(), row.table, 4);
      const SidfTable* table = sidf_find_table(row.table);
      const SidfField* field = sidf_find_field(*table, row.fid);
      unsigned char* member = static_cast<unsigned char*>(table->block(*s)) + field->offset;
      // One less than size, as the limit counts the zero byte: at limit 32 the text has 31
      // letters, and one past it has 32.
      std::string text(size - 1, 'k');
      if (row.fid == 0x8640) {
        s->as400.f8640 = static_cast<std::uint16_t>(size);
      } else if (field->wire == SidfWire::HashText) {
        s->smt.hash_text = text;
      } else if (field->wire == SidfWire::SecondText) {
        s->smt.second_text = text;
      } else {
        ASSERT_LE(text.size(), field->capacity);  // one past a full member is all of it, unterminated
        std::memset(member, 0, field->capacity);
        std::memcpy(member, text.data(), text.size());
      }
      const bool fits = size == row.limit;
      testing::internal::CaptureStdout();
      // The large capacity leaves room for the longest text, 0xFFFF with its zero byte, so a
      // refusal comes from the limit and not from a full buffer.
      Bytes written = writeTable(s.get(), row.table, 200000, fits ? 1 : -1);
      const std::string logged = vault_test::withoutLogPrefixes(testing::internal::GetCapturedStdout());
      if (!fits) {
        EXPECT_EQ(logged, std::string("SIDF-F-0073 error decoding field table /") + row.name + "/\n");
        continue;
      }
      EXPECT_EQ(logged, "");
      auto reader = coder();
      std::uint32_t fid = 0;
      ASSERT_EQ(readTable(reader.get(), written, &fid), 1);
      if (row.fid == 0x8640) {
        EXPECT_EQ(reader->as400.f8640, row.limit);
      } else if (field->wire == SidfWire::HashText) {
        EXPECT_EQ(reader->smt.hash_text, text);
      } else if (field->wire == SidfWire::SecondText) {
        EXPECT_EQ(reader->smt.second_text, text);
      } else {
        const unsigned char* read = static_cast<unsigned char*>(table->block(*reader)) + field->offset;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(read)), text);
      }
    }
  }
}

TEST(SidfCharacteristics, NetWareSizeByVersion) {
  // The last version below the switch and the first at it. The older one sends the size as 0x814A
  // and the newer as 0x8552, and both must end up in f8552.
  for (std::uint32_t version : {0x4FFFFu, 0x50000u}) {
    auto s = coder();
    s->fsethdr.f8062 = version;
    s->nwfs.f8552 = 0x11223344;
    // Set only for the version that sends it. For the older one it stays 0, which is also what the
    // reader must show.
    s->nwfs.f8542 = version >= 0x50000 ? 5 : 0;
    Bytes table = writeTable(s.get(), 0x8100);
    std::vector<std::uint32_t> fids = fidsOf(table);
    EXPECT_EQ(has(fids, 0x814A), version < 0x50000);
    EXPECT_EQ(has(fids, 0x8552), version >= 0x50000);
    EXPECT_EQ(has(fids, 0x8542), version >= 0x50000);
    // The reader is given no version, so it has to tell the two forms apart by their FIDs alone.
    auto reader = coder();
    std::uint32_t fid = 0;
    ASSERT_EQ(readTable(reader.get(), table, &fid), 1);
    EXPECT_EQ(reader->nwfs.f8552, 0x11223344u);
    EXPECT_EQ(reader->nwfs.f8542, s->nwfs.f8542);
  }
}

TEST(SidfCharacteristics, NfsAndAs400) {
  auto s = coder();
  std::uint32_t fid = 0;
  ASSERT_EQ(readTable(s.get(), tableWith(0x13, {0x83, 0x42, 0x78, 0x56, 0x34, 0x12}), &fid), 1);
  EXPECT_EQ(s->nfs.nfs_size_low, 0x12345678u);

  s->as400.f80F203 = 0x41ED;
  // The largest value allowed for 0x8640, sent as 0xFF 0x00.
  s->as400.f8640 = 0xFF;
  Bytes table = writeTable(s.get(), 0x8600);
  std::vector<std::uint32_t> fids = fidsOf(table);
  EXPECT_EQ(fids.front(), 0x8600u);
  // The table opens with 0x8600 but closes with 0x13, which is also the FID of the NFS table. The
  // reader must go by the opening FID when it chooses the block.
  EXPECT_EQ(fids.back(), 0x13u);
  auto reader = coder();
  // A marker value that would be overwritten if the fields went to the NFS block because of the
  // closing FID.
  reader->nfs.f80F203 = 0x1111;
  ASSERT_EQ(readTable(reader.get(), table, &fid), 1);
  EXPECT_EQ(fid, 0x8600u);
  EXPECT_EQ(reader->as400.f80F203, 0x41EDu);
  EXPECT_EQ(reader->as400.f8640, 0xFF);
  EXPECT_EQ(reader->nfs.f80F203, 0x1111u);  // the NFS block is not touched

  s->as400.f8640 = 256;
  testing::internal::CaptureStdout();
  writeTable(s.get(), 0x8600, 4096, -1);
  EXPECT_EQ(vault_test::withoutLogPrefixes(testing::internal::GetCapturedStdout()),
            "SIDF-F-0073 error decoding field table /SIDF_CHARACTERISTICS/\n");
}

TEST(SidfRecord, CopiesShareTheCalculatorAndStateCallsSaveAndRestore) {
  auto s = coder();
  s->smt.hash_text = "h";
  s->flp.names.push_back(fnsblk());
  {
    sidf copy(*s);
    EXPECT_EQ(copy.crc, s->crc);
    EXPECT_EQ(copy.smt.hash_text, "h");
    EXPECT_EQ(copy.flp.names.length(), 1u);
  }
  // A record reset by assigning a fresh one keeps a working calculator.
  *s = sidf();
  // Writing a table afterwards shows that the calculator taken over from the temporary record
  // still works once that record is gone.
  ASSERT_TRUE(s->crc);
  EXPECT_EQ(s->smt.hash_text, "");
  Bytes table = writeTable(s.get(), 0x0C);
  EXPECT_EQ(numberOf(fieldsOf(table).back().data), chainedCrc(table));

  Bytes buffer(8);
  sidf_set_buffer(s.get(), buffer.data(), 8);
  s->tbl.resume_limit = 3;
  s->tbl.table_in_progress = 0x1D;
  // Saving also clears the live state, so another table can be handled in between, and loading
  // brings the old values back. The two states are independent: they are loaded here in the
  // reverse order of saving.
  sidf_save_tbl_state(s.get());
  sidf_save_buf_state(s.get());
  EXPECT_EQ(s->position, nullptr);
  EXPECT_EQ(s->tbl.resume_limit, 0u);
  EXPECT_EQ(s->tbl.table_in_progress, 0u);
  sidf_load_buf_state(s.get());
  sidf_load_tbl_state(s.get());
  EXPECT_EQ(s->position, buffer.data());
  EXPECT_EQ(s->available, 8u);
  EXPECT_EQ(s->tbl.resume_limit, 3u);
  EXPECT_EQ(s->tbl.table_in_progress, 0x1Du);
  EXPECT_EQ(s->table_saved, 0);
}

TEST(SidfStream, RawDataCalls) {
  auto s = coder();
  Bytes buffer(5);
  sidf_set_buffer(s.get(), buffer.data(), 5);
  std::uint32_t count = 0;
  EXPECT_EQ(sidf_put_stream(s.get(), "abc", 3, &count), 1);
  EXPECT_EQ(count, 3u);
  // Only two of the four bytes fit. They are written all the same, and result 0 with a count of 2
  // tells the caller to send the rest with the next buffer.
  EXPECT_EQ(sidf_put_stream(s.get(), "defg", 4, &count), 0);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(std::string(buffer.begin(), buffer.end()), "abcde");
  sidf_set_buffer(s.get(), buffer.data(), 5);
  char out[4] = {};
  EXPECT_EQ(sidf_get_stream(s.get(), out, 3, &count), 1);
  EXPECT_EQ(std::string(out, 3), "abc");
  // With no destination the bytes are skipped. Only two are left of the nine asked for, so the
  // result is 0 and the count 2.
  EXPECT_EQ(sidf_get_stream(s.get(), nullptr, 9, &count), 0);
  EXPECT_EQ(count, 2u);
}

}  // namespace
