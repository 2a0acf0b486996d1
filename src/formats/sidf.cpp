/*
 * Writes and reads SIDF tables, runs of tagged fields, in a buffer that the caller supplies
 * through sidf_set_buffer. sidf_put_fldtbl and sidf_get_fldtbl pick a table's functions by its
 * number; apart from full paths, these share one writer and one reader driven by field
 * descriptions. They move the same position and available counters and keep their progress in tbl,
 * so that a table cut by the end of one buffer goes on in the next. Results are 1 for a finished
 * table, 0 when the buffer ran out and -1 for a refusal; some malformed input raises an exception
 * instead.
 */
#include "formats/sidf.h"

#include <cstring>
#include <new>
#include <stdexcept>

#include "formats/attribute_header.h"
#include "formats/byte_buffer.h"
#include "formats/sidf_field_tables.h"
#include "foundation/checked_cast.h"
#include "platform/coding.h"

using namespace coding;
#include "foundation/crc.h"
#include "foundation/error.h"
#include "logging/log_show.h"

namespace {

constexpr int kModule = 17;
constexpr int kFieldTooLarge = 4099;
constexpr int kTableDecodeError = 4169;
constexpr int kBadOpeningSize = 4170;
constexpr int kUnknownFid = 4171;
constexpr int kBadSync = 4173;
constexpr int kBadTable = 4176;
constexpr int kTraceGate = 16387;
constexpr std::uint16_t kSync = 0x5AA5;
constexpr std::uint32_t kEndOfData = 0xFFFFFFFFu;
constexpr std::uint32_t kFullPaths = 0x10;
constexpr std::uint32_t kLongName = 0xC08C8C01u;
constexpr std::uint32_t kMaxName = 32000;

[[noreturn]] void raise(const std::string& text) { throw std::runtime_error(text); }

// The number holds the first wire byte highest, so its magnitude gives the wire length: 0x12 takes
// one byte, 0x8500 two and 0x808004 three.
std::uint32_t fidLength(std::uint32_t fid) {
  if (fid & 0xFF000000u) return 4;
  if (fid & 0x00FF0000u) return 3;
  if (fid & 0x0000FF00u) return 2;
  return 1;
}

// Without a CRC record the running value starts at 0 and sidf_putfid leaves it there, so the
// closing field of a written table carries 0.
std::uint32_t seed(const sidf* s) { return s->crc ? 0xFFFFFFFFu : 0; }

bool unsupported(std::uint32_t fid) { return fid == 0x09 || fid == 0x8001 || fid == 0x813F; }

bool isFilesetHeader(std::uint32_t fid) { return fid == 0x808004 || fid == 0x808035; }

// The fewest bytes (at least one) that hold the value.
std::uint32_t significantBytes(std::uint64_t value) {
  std::uint32_t n = 1;
  while (n < 8 && (value >> (8 * n)) != 0) ++n;
  return n;
}

int putBytes(sidf* s, std::uint32_t fid, const void* data, std::uint32_t size) {
  return sidf_putfid(s, fid, sidf_copy_data, size, data);
}

// A number of the fewest bytes, or of the implied size.
int putNumber(sidf* s, std::uint32_t fid, std::uint64_t value, std::uint32_t width) {
  // With an implied size no length byte goes out and a reader takes just the implied number of
  // bytes, so width has to agree with the FID; the NarrowWord case in putField relies on the
  // surplus zero being skipped. Without one, 300 goes out as a length of 2 followed by 2C 01.
  unsigned char bytes[8];
  put_le64(bytes, value);
  std::uint32_t implied = sidf_implied_size(fid);
  std::uint32_t size = implied ? width : significantBytes(value);
  return putBytes(s, fid, bytes, size);
}

// Zero bytes in front of a field are padding, such as padOut leaves at the end of a buffer.
void skipZeros(sidf* s) {
  while (s->available > 0 && *s->position == 0) {
    ++s->position;
    --s->available;
  }
}

// Finishes a cut buffer: zeroes what is left, so that a reader skips it, and returns 0 to ask for
// another buffer. The count includes the padding and, for a resumed table, also the bytes sent in
// earlier buffers.
int padOut(sidf* s, std::uint32_t* count) {
  if (s->position && s->available) std::memset(s->position, 0, s->available);
  if (s->position) s->position += s->available;
  s->tbl.table_bytes += s->available;
  s->available = 0;
  if (count) *count = s->tbl.table_bytes;
  return 0;
}

// A resumed table counts its bytes from zero again, because sidf_putfid compares that count with
// resume_limit, but it keeps the CRC already reached over the bytes sent.
void beginTable(sidf* s) {
  s->tbl.table_bytes = 0;
  if (!s->tbl.resume_limit) s->tbl.table_crc = seed(s);
}

// Table 0x1D opens as 1D 02 A5 5A: the FID, the length, then the sync word low byte first. A
// placeholder adds field 0x01, and the place where that field starts is remembered. A resumed run
// repeats the stored value, so that the repeated opening is as long as the one already sent.
int putOpening(sidf* s, std::uint32_t fid, bool placeholder) {
  unsigned char sync[2];
  put_le16(sync, kSync);
  if (!putBytes(s, fid, sync, 2)) return 0;
  if (!placeholder) return 1;
  s->tbl.placeholder_position = s->position;
  if (!s->tbl.resume_limit) s->tbl.placeholder = 0;
  unsigned char value = static_cast<unsigned char>(s->tbl.placeholder);
  return putBytes(s, 0x01, &value, 1);
}

void logTableFailure(const char* name) {
  log_show(nullptr, kModule, kFieldTooLarge, std::string("Invalid FID size, greater than data structure field size"));
  log_show(nullptr, kModule, kTableDecodeError, std::string(name));
}

// --- the generic table writer ------------------------------------------------

bool memberIsZero(const unsigned char* member, const SidfField& field, const sidf* s) {
  switch (field.wire) {
    case SidfWire::HashText:
      return s->smt.hash_text.empty();
    case SidfWire::SecondText:
      return s->smt.second_text.empty();
    case SidfWire::Text:
      return member[0] == 0;
    default:
      for (std::uint16_t i = 0; i < field.capacity; ++i) {
        if (member[i]) return false;
      }
      return true;
  }
}

// A field its own reader would refuse is not written: the backup would be
// taken and its restore would fail on the table.
int refuseField(const SidfTable& table) {
  log_show(nullptr, kModule, kTableDecodeError, std::string(table.name));
  return -1;
}

// The step decides whether and in what form the field goes out, and the field's wire type decides
// how its member is encoded. Returns 1 when the field was written or is not due, 0 when the buffer
// is full and -1 when the field is refused. Cases that return a put call directly bypass the wire
// switch below.
int putField(sidf* s, const SidfTable& table, const SidfStep& step, unsigned char* block) {
  const SidfField* field = sidf_find_field(table, step.fid);
  VaultUtilities::sanityCheck(field != nullptr, __FILE__, __LINE__);
  const unsigned char* member = block + field->offset;
  switch (step.when) {
    case SidfWhen::Always:
      break;
    case SidfWhen::NonZero:
      if (memberIsZero(member, *field, s)) return 1;
      break;
    case SidfWhen::AllOnes:
      return putNumber(s, step.fid, 0xFFFFFFFFu, 4);
    case SidfWhen::Zero16:
      return putNumber(s, step.fid, 0, 2);
    case SidfWhen::ShortSequence:
      // A sequence up to 0xFFFF goes out here in two bytes and a larger one in the LongSequence
      // step, so the two steps never both write it.
      if (s->smh.sequence > 0xFFFF) return 1;
      return putNumber(s, step.fid, s->smh.sequence, 2);
    case SidfWhen::LongSequence:
      if (s->smh.sequence <= 0xFFFF) return 1;
      break;
    case SidfWhen::FirstSequence:
      if (s->smh.sequence != 1) return 1;
      break;
    case SidfWhen::FirstNonEmpty:
      if (s->smh.sequence != 1 || s->smh.stream_name[0] == 0) return 1;
      break;
    case SidfWhen::BlockSizes: {
      std::uint32_t n = 0;
      // Clearing the lowest set bit each time makes n the number of set bits: 0x0B gives 3, so six
      // bytes of sizes. The sizes are packed at the front of block_sizes, not indexed by bit. At
      // most 32 bits can be set, which is just what the 64 bytes hold.
      for (std::uint32_t map = s->smh.block_map; map; map &= map - 1) ++n;
      if (n == 0) return 1;
      unsigned char bytes[64];
      for (std::uint32_t i = 0; i < n; ++i) put_le16(bytes + 2 * i, s->smh.block_sizes[i]);
      return putBytes(s, step.fid, bytes, 2 * n);
    }
    case SidfWhen::NewNetWare:
      if (s->fsethdr.f8062 < 0x50000) return 1;
      break;
    case SidfWhen::OldNetWare:
      if (s->fsethdr.f8062 >= 0x50000) return 1;
      break;
    case SidfWhen::NarrowWord: {
      // The FID implies one byte and readers take one: the zero high byte
      // that follows is skipped as padding, a non-zero one would not be.
      std::uint16_t value = get_le16(member);
      if (value > 0xFF) return refuseField(table);
      return putNumber(s, step.fid, value, 2);
    }
  }
  switch (field->wire) {
    case SidfWire::Number:
      return putNumber(s, step.fid, get_le32(member), 4);
    case SidfWire::Number16: {
      std::uint16_t value = get_le16(member);
      if (sidf_implied_size(step.fid)) return putNumber(s, step.fid, value, 2);
      // In little-endian memory the low byte comes first, so for a value below 256 the member's
      // first byte is the whole value.
      return putBytes(s, step.fid, member, value < 256 ? 1 : 2);
    }
    case SidfWire::Byte:
      return putBytes(s, step.fid, member, 1);
    case SidfWire::Number64:
      return putNumber(s, step.fid, get_le64(member), 8);
    case SidfWire::Text: {
      std::uint32_t length =
          static_cast<std::uint32_t>(strnlen(reinterpret_cast<const char*>(member), field->capacity));
      // Sent with its zero byte, which must fit the reader's limit.
      if (length + 1 > field->limit) return refuseField(table);
      // The copy supplies the closing zero byte even when the text fills its member without one.
      std::string text(reinterpret_cast<const char*>(member), length);
      return putBytes(s, step.fid, text.c_str(), length + 1);
    }
    case SidfWire::Date: {
      unsigned char bytes[16];
      isotime value;
      std::memcpy(&value, member, sizeof value);
      isotimeToBytes(value, bytes);
      return putBytes(s, step.fid, bytes, 16);
    }
    case SidfWire::List16:
      return putBytes(s, step.fid, member, field->capacity);
    case SidfWire::HashText:
    case SidfWire::SecondText: {
      const std::string& text = field->wire == SidfWire::HashText ? s->smt.hash_text : s->smt.second_text;
      if (text.size() + 1 > field->limit) return refuseField(table);
      return putBytes(s, step.fid, text.c_str(), static_cast<std::uint32_t>(text.size() + 1));
    }
  }
  return -1;
}

// Runs the table's steps in order between an opening and a closing field. When a field does not
// fit, the rest is padded and 0 returned; the next call starts over from the opening, and
// sidf_putfid takes the repeated bytes back out. The block must therefore not change between the
// calls, or the repeat would no longer match what was sent. A refused field returns -1 and leaves
// the earlier fields in the buffer.
int writeTable(sidf* s, const SidfTable& table, std::uint32_t fid, std::uint32_t* count) {
  beginTable(s);
  auto* block = static_cast<unsigned char*>(table.block(*s));
  // Members live in native order in memory; on this platform that is the
  // wire's little-endian order, which the typed writers read back by get_le.
  static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "blocks are read as little-endian bytes");
  if (!putOpening(s, fid, table.placeholder)) return padOut(s, count);
  for (std::size_t i = 0; i < table.stepCount; ++i) {
    int result = putField(s, table, table.steps[i], block);
    if (result < 0) return -1;
    if (result == 0) return padOut(s, count);
  }
  // A fileset header closes with the FID that opened it. The CRC is passed as it stood before this
  // field, so it covers everything from the opening up to here but not the closing field itself.
  std::uint32_t closing = isFilesetHeader(table.fid) ? fid : table.closing;
  if (!putNumber(s, closing, s->tbl.table_crc, 4)) return padOut(s, count);
  if (count) *count = s->tbl.table_bytes;
  return 1;
}

// --- the generic table reader ------------------------------------------------

struct FieldAt {
  std::uint32_t fid;
  std::uint32_t size;
  const unsigned char* data;
  unsigned char inLength;  // the single byte carried in the length byte
};

// Reads the next field whole: 1, or 0 with the position where it was.
int nextField(sidf* s, FieldAt& field) {
  // If the FID, the size or the data is cut off, position and available go back to where they were
  // before the padding. The writer does not split a field across buffers either, so the next
  // buffer brings it whole.
  unsigned char* mark = s->position;
  std::uint32_t left = s->available;
  skipZeros(s);
  std::uint32_t length = 0;
  if (!sidf_getfid(s, &field.fid, &length) || !sidf_getsize(s, field.fid, &field.size) || s->available < field.size) {
    s->position = mark;
    s->available = left;
    return 0;
  }
  field.data = s->position;
  // In this form sidf_getsize left the position on the length byte. 0xC5 gives the value 5, and
  // adding the size of 1 below steps over that byte.
  field.inLength = s->value_in_length ? static_cast<unsigned char>(*s->position & 0x3F) : 0;
  if (s->value_in_length) field.data = &field.inLength;
  s->position += field.size;
  s->available -= field.size;
  return 1;
}

std::uint64_t numberOf(const FieldAt& field, std::uint32_t width) {
  // Bytes that were not sent count as zero, so a field of size 0 reads as 0. Bytes past width are
  // ignored.
  unsigned char bytes[8] = {};
  std::memcpy(bytes, field.data, field.size < width ? field.size : width);
  return get_le64(bytes);
}

void clearBlock(sidf* s, const SidfTable& table) {
  // The trailer block holds string objects, which a memset would corrupt, so its members are
  // cleared one by one.
  if (table.fid == 0x1E) {
    s->smt.f21 = 0;
    s->smt.stream_crc = 0;
    s->smt.hash_text.clear();
    s->smt.second_text.clear();
    return;
  }
  std::memset(table.block(*s), 0, table.blockSize);
}

// Stores one field: 1, or -1 when it exceeds its member.
int storeField(sidf* s, const SidfField& spec, const FieldAt& field, unsigned char* block) {
  if (field.size > spec.limit) return -1;
  // The writer sends a one-byte zero as size 0, so the member simply keeps the zero that
  // clearBlock gave it.
  if (field.size == 0) return 1;
  unsigned char* member = block + spec.offset;
  switch (spec.wire) {
    case SidfWire::Number:
      put_le32(member, static_cast<std::uint32_t>(numberOf(field, 4)));
      return 1;
    case SidfWire::Number16:
      put_le16(member, static_cast<std::uint16_t>(numberOf(field, 2)));
      return 1;
    case SidfWire::Byte:
      *member = field.data[0];
      return 1;
    case SidfWire::Number64:
      put_le64(member, numberOf(field, 8));
      return 1;
    case SidfWire::Text:
      // A text filling its member must bring its zero byte.
      if (field.size >= spec.capacity && std::memchr(field.data, 0, field.size) == nullptr) return -1;
      std::memcpy(member, field.data, field.size);
      return 1;
    case SidfWire::Date: {
      unsigned char bytes[16] = {};
      std::memcpy(bytes, field.data, field.size);
      isotime value = isotimeFromBytes(bytes);
      std::memcpy(member, &value, sizeof value);
      return 1;
    }
    case SidfWire::List16:
      std::memcpy(member, field.data, field.size & ~1u);
      return 1;
    case SidfWire::HashText:
      // The last byte is the text's zero and is left off. The subtraction cannot wrap, because
      // empty fields have returned above.
      s->smt.hash_text.assign(reinterpret_cast<const char*>(field.data), field.size - 1);
      return 1;
    case SidfWire::SecondText:
      s->smt.second_text.assign(reinterpret_cast<const char*>(field.data), field.size - 1);
      return 1;
  }
  return -1;
}

unsigned char* readableBlock(sidf* s, const SidfTable& table) {
  // The trailer's two words lead its block; its strings are stored apart.
  if (table.fid == 0x1E) return reinterpret_cast<unsigned char*>(&s->smt);
  return static_cast<unsigned char*>(table.block(*s));
}

// Reads fields until the closing one and stores those the table describes. When the buffer ends
// first it returns 0 and keeps what was stored; the next call must find table_in_progress set, or
// clearBlock would wipe the first part. The count covers this call only.
int readTable(sidf* s, const SidfTable& table, std::uint32_t* count) {
  if (!s->tbl.table_in_progress) clearBlock(s, table);
  unsigned char* block = readableBlock(s, table);
  std::uint32_t start = s->available;
  for (;;) {
    FieldAt field{};
    if (!nextField(s, field)) {
      if (count) *count = start - s->available;
      return 0;
    }
    bool closing = isFilesetHeader(table.fid) ? isFilesetHeader(field.fid) : field.fid == table.closing;
    if (closing) {
      // From here on table_crc is the value stored in the data, not one computed while reading.
      s->tbl.table_crc = static_cast<std::uint32_t>(numberOf(field, 4));
      if (count) *count = start - s->available;
      return 1;
    }
    const SidfField* spec = sidf_find_field(table, field.fid);
    // An unknown FID is logged and passed over. nextField has already moved behind its data, so
    // reading goes on with the field after it.
    if (!spec) {
      log_show(nullptr, kModule, kUnknownFid, static_cast<unsigned long long>(field.fid));
      continue;
    }
    if (field.fid == 0x01) {
      if (field.size > spec->limit) {
        logTableFailure(table.name);
        return -1;
      }
      continue;
    }
    if (storeField(s, *spec, field, block) < 0) {
      logTableFailure(table.name);
      return -1;
    }
  }
}

int writeByFid(sidf* s, std::uint32_t fid, std::uint32_t* count) {
  const SidfTable* table = sidf_find_table(fid);
  return table ? writeTable(s, *table, fid, count) : -1;
}

int readByFid(sidf* s, std::uint32_t fid, std::uint32_t* count) {
  const SidfTable* table = sidf_find_table(fid);
  return table ? readTable(s, *table, count) : -1;
}

// The table being read: the one in progress, else the one just opened.
std::uint32_t currentTable(const sidf* s, std::uint32_t opened) {
  return s->tbl.table_in_progress ? s->tbl.table_in_progress : opened;
}

}  // namespace

// --- record lifecycle ----------------------------------------------------------

void sidf_copy_data(sidf* s, const void* data, std::uint32_t size) {
  // Does not look at the room left, which sidf_putfid checks before the call. Another writer must
  // likewise advance position and available by exactly size, since the byte count and the CRC
  // range are taken from that movement.
  std::memcpy(s->position, data, size);
  s->position += size;
  s->available -= size;
}

sidf::sidf() : sidf_control(), sidf_blocks() {
  crc.reset(crc_create(CRC_SIDF), [](struct crc* record) { crc_destroy(record); });
}

sidf::sidf(const sidf& other) : sidf() { *this = other; }

sidf& sidf::operator=(const sidf& other) {
  if (this == &other) return *this;
  // Members outside the two bases are copied by name, so one added to sidf needs its own line
  // here. crc, fheader and buffer become shared with the other object, and both positions point
  // into the same memory.
  static_cast<sidf_control&>(*this) = other;
  crc = other.crc;
  fheader = other.fheader;
  static_cast<sidf_blocks&>(*this) = other;
  flp = other.flp;
  buffer = other.buffer;
  buffer_word = other.buffer_word;
  return *this;
}

sidf::~sidf() {
  // The shared members release what they own with the last copy; a failure
  // there is logged, never raised out of a destructor.
  try {
    fheader.reset();
    crc.reset();
    buffer.reset();
  } catch (const std::exception& error) {
    log_show(1, kFieldTooLarge, "Error in sidf::~sidf: %s", error.what());
  } catch (...) {
    log_show(1, kFieldTooLarge, "%s", "Unknown error in sidf::~sidf");
  }
}

void sidf::reset() {
  static_cast<sidf_control&>(*this) = sidf_control();
  fheader.reset();
}

sidf* sidf_create(int, bool) { return new (std::nothrow) sidf(); }

int sidf_destroy(sidf* state) {
  delete state;
  return 0;
}

int sidf_reset(sidf*) { return 1; }

int sidf_set_buffer(sidf* s, void* data, std::uint32_t length) {
  // Only borrows the memory. The table progress is left alone, which is what lets a cut table
  // continue in the new buffer.
  s->position = static_cast<unsigned char*>(data);
  s->available = length;
  return 1;
}

// There is a single save slot, so a second save before a load overwrites the first. In between the
// object has no buffer, and no field fits until one is set.
void sidf_save_buf_state(sidf* s) {
  s->saved_position = s->position;
  s->saved_available = s->available;
  s->buffer_saved = 1;
  s->position = nullptr;
  s->available = 0;
}

void sidf_load_buf_state(sidf* s) {
  s->position = s->saved_position;
  s->available = s->saved_available;
  sidf_cancel_buf_state(s);
}

void sidf_cancel_buf_state(sidf* s) {
  s->buffer_saved = 0;
  s->saved_position = nullptr;
  s->saved_available = 0;
}

// The table state starts fresh afterwards, so another table can be handled in the middle of a cut
// one, which goes on after sidf_load_tbl_state.
void sidf_save_tbl_state(sidf* s) {
  s->saved_tbl = s->tbl;
  s->table_saved = 1;
  s->tbl = sidf_table_state();
}

void sidf_load_tbl_state(sidf* s) {
  s->tbl = s->saved_tbl;
  sidf_cancel_tbl_state(s);
}

void sidf_cancel_tbl_state(sidf* s) {
  s->table_saved = 0;
  s->saved_tbl = sidf_table_state();
}

// --- fields --------------------------------------------------------------------

std::uint32_t sidf_implied_size(std::uint32_t fid) {
  // With bit 0x40 set, the low three bits give the size as a power of two: 0x50 means one byte,
  // 0x43 would mean eight. Longer FIDs carry the exponent in other places. A result of 0 says that
  // the size is sent with the field.
  if (fid < 0x10000) return (fid & 0x40) ? 1u << (fid & 7) : 0;
  if (fid < 0x1000000) {
    std::uint32_t first = fid >> 16;
    if (first >= 0x80 && first <= 0xBF && (fid & 0xF000) == 0xF000) return 1u << ((fid >> 8) & 7);
    if (first >= 0xC0 && (fid & 0x40) && !(fid & 0x80)) return 1u << (fid & 7);
    return 0;
  }
  std::uint32_t first = fid >> 24;
  if (first >= 0xC0 && first <= 0xDF && (fid & 0xF000) == 0xF000) return 1u << ((fid >> 8) & 7);
  return 0;
}

int sidf_getfid(sidf* s, std::uint32_t* fid, std::uint32_t* length) {
  *fid = 0;
  if (length) *length = 0;
  const unsigned char* p = s->position;
  std::uint32_t n = 0;
  if (s->available < 1) return 0;
  // The leading bytes tell the length: 12 stands alone, 85 00 is two bytes, 80 80 04 three because
  // the second byte is not below 0x80, and C0 8C 8C 01 four because the third is not either and
  // the first is at least 0xC0. Nothing is consumed until all the bytes are there.
  if (p[0] < 0x80) {
    n = 1;
  } else {
    if (s->available < 2) return 0;
    if (p[0] < 0xC0 && p[1] < 0x80) {
      n = 2;
    } else {
      if (s->available < 3) return 0;
      n = (p[0] >= 0xC0 && p[2] >= 0x80) ? 4 : 3;
      if (s->available < n) return 0;
    }
  }
  std::uint32_t value = 0;
  for (std::uint32_t i = 0; i < n; ++i) value = (value << 8) | p[i];
  if (s->crc) s->tbl.read_crc = crc_calculate(s->crc.get(), reinterpret_cast<const char*>(p), n, s->tbl.read_crc);
  s->position += n;
  s->available -= n;
  *fid = value;
  if (length) *length = n;
  return 1;
}

int sidf_getsize(sidf* s, std::uint32_t fid, std::uint32_t* size) {
  s->value_in_length = 0;
  *size = 0;
  if (fid == 0) return 0;
  std::uint32_t implied = sidf_implied_size(fid);
  if (implied) {
    *size = implied;
    return 1;
  }
  if (s->available < 1) return 0;
  unsigned char l = *s->position;
  if (l < 0x80) {
    ++s->position;
    --s->available;
    *size = l;
    return 1;
  }
  if (l >= 0xC0) {
    // This byte is length and value in one. It is left unread, so that nextField can take the low
    // six bits from it.
    s->value_in_length = 1;
    *size = 1;
    return 1;
  }
  if (l > 0x83) raise("Invalid sidf data. Unexpected FID length.");
  // 0x80 to 0x83 announce one to four size bytes, lowest first: 81 2C 01 gives n = 2 and a size of
  // 300.
  std::uint32_t n = l - 0x7Fu;
  if (s->available < 1 + n) return 0;
  std::uint32_t value = 0;
  for (std::uint32_t i = 0; i < n; ++i) value |= static_cast<std::uint32_t>(s->position[1 + i]) << (8 * i);
  s->position += 1 + n;
  s->available -= 1 + n;
  *size = value;
  return 1;
}

// Writes one field whole or not at all. While resume_limit is set, the fields repeat what an
// earlier buffer already holds: they run through the same code so that their bytes are counted,
// but they leave the CRC alone. For a size of 1, data must point at the value's byte even with
// another writer, since the byte may go into the length byte.
int sidf_putfid(sidf* s, std::uint32_t fid, sidf_data_writer writer, std::uint32_t size, const void* data) {
  unsigned char* startPosition = s->position;
  std::uint32_t startAvailable = s->available;
  std::uint32_t startCrc = s->tbl.table_crc;
  auto noRoom = [&]() {
    s->position = startPosition;
    s->available = startAvailable;
    s->tbl.table_crc = startCrc;
    if (s->tbl.resume_limit) {
      // A re-run that does not fit either: take the re-written bytes back
      // out too, or they would stand before the padding as a broken table.
      s->position -= s->tbl.table_bytes;
      s->available += s->tbl.table_bytes;
      return 0;
    }
    // Remembers how much of the table has been accepted so far. If not even the first field fitted
    // this is 0, and the next call begins the table afresh.
    s->tbl.resume_limit = CHECKED_CAST(std::uint32_t, s->tbl.table_bytes);
    return 0;
  };
  // Four FID bytes, one length byte and up to four size bytes make nine.
  unsigned char head[9];
  std::uint32_t n = fidLength(fid);
  for (std::uint32_t i = 0; i < n; ++i) head[i] = static_cast<unsigned char>(fid >> (8 * (n - 1 - i)));
  bool dataLeft = writer != nullptr && size > 0;
  if (!sidf_implied_size(fid)) {
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    if (size == 0) {
      head[n++] = 0x00;
    } else if (size == 1 && bytes && bytes[0] < 0x40) {
      head[n++] = CHECKED_CAST(unsigned char, 0xC0u | bytes[0]);
      // Zero is sent as an empty field, which storeField and numberOf both read back as zero.
      if (bytes[0] == 0) head[n - 1] = 0x00;
      dataLeft = false;
    } else if (size < 0x80) {
      head[n++] = CHECKED_CAST(unsigned char, size);
    } else {
      std::uint32_t sizeBytes = significantBytes(size);
      head[n++] = CHECKED_CAST(unsigned char, 0x80u + sizeBytes - 1);
      for (std::uint32_t i = 0; i < sizeBytes; ++i) head[n++] = static_cast<unsigned char>(size >> (8 * i));
    }
  }
  if (s->available < n) return noRoom();
  std::memcpy(s->position, head, n);
  s->position += n;
  s->available -= n;
  if (dataLeft) {
    if (s->available < size) return noRoom();
    writer(s, data, size);
  }
  std::uint32_t written = startAvailable - s->available;
  s->tbl.table_bytes += written;
  if (!s->tbl.resume_limit) {
    if (s->crc) {
      s->tbl.table_crc =
          crc_calculate(s->crc.get(), reinterpret_cast<const char*>(startPosition), written, s->tbl.table_crc);
    }
  } else if (s->tbl.table_bytes >= s->tbl.resume_limit) {
    s->position -= s->tbl.table_bytes;
    s->available += s->tbl.table_bytes;
    s->tbl.resume_limit = 0;
  }
  return 1;
}

// --- full paths ------------------------------------------------------------------

int sidf_put_fullpth(sidf* s, std::uint32_t* count) {
  full_pth& path = s->flp;
  // Once the opening is out, the last FID and next_block say where to go on, and nothing is
  // repeated. resume_limit must then be cleared, or new fields would be taken for repeats and
  // removed again.
  auto cut = [&]() {
    if (path.getLastFid() != 0) s->tbl.resume_limit = 0;
    return padOut(s, count);
  };
  if (path.getLastFid() == 0) {
    beginTable(s);
    if (!putOpening(s, kFullPaths, true) || !putBytes(s, 0x50, &path.path_flags, 1)) return cut();
    path.setLastFid(0x11);
    path.next_block = 0;
  }
  for (;;) {
    if (path.next_block >= path.names.length()) {
      path.setLastFid(kFullPaths);
      if (!putNumber(s, kFullPaths, s->tbl.table_crc, 4)) return cut();
      if (count) *count = s->tbl.table_bytes;
      return 1;
    }
    std::uint32_t last = path.getLastFid();
    VaultUtilities::sanityCheck(last == 0x11 || last == 0x12 || last == kLongName, __FILE__, __LINE__);
    const fnsblk& block = path.names[path.next_block];
    // After a cut between the name space and the name, the last FID is already that of a name, so
    // the next call sends the name alone.
    if (last == 0x11) {
      if (!putNumber(s, 0x11, block.name_space, 4)) return cut();
      path.setLastFid(0x12);
    }
    const std::string& name = path.names[path.next_block].path_name;
    if (name.size() > kMaxName) {
      raise(VaultUtilities::formatMessage("Invalid sidf data. File name is longer than %d bytes.", kMaxName));
    }
    // Names of up to 511 bytes go under 0x12 and longer ones under the four-byte FID, both with
    // their zero byte.
    std::uint32_t fid = name.size() < 512 ? 0x12 : kLongName;
    path.setLastFid(fid);
    if (name.empty()) raise("Unexpected 0-length file name.");
    if (!putBytes(s, fid, name.c_str(), static_cast<std::uint32_t>(name.size() + 1))) return cut();
    path.setLastFid(0x11);
    ++path.next_block;
  }
}

int sidf_get_fullpth(sidf* s, std::uint32_t* count) {
  full_pth& path = s->flp;
  // A continued table keeps path.current, so a name space read at the end of one buffer still
  // joins the name that begins the next.
  if (!s->tbl.table_in_progress) path.Init();
  std::uint32_t start = s->available;
  for (;;) {
    FieldAt field{};
    if (!nextField(s, field)) {
      if (count) *count = start - s->available;
      return 0;
    }
    switch (field.fid) {
      case kFullPaths:
        s->tbl.table_crc = static_cast<std::uint32_t>(numberOf(field, 4));
        if (count) *count = start - s->available;
        return 1;
      case 0x01:
      case 0x50:
      case 0x11:
        if (field.size > (field.fid == 0x01 ? 2u : field.fid == 0x50 ? 1u : 4u)) {
          logTableFailure("SIDF_FULL_PATHS");
          return -1;
        }
        if (field.fid == 0x50) {
          path.path_flags = field.size ? field.data[0] : 0;
          path.names.clear();
        } else if (field.fid == 0x11) {
          path.current.name_space = static_cast<std::uint32_t>(numberOf(field, 4));
        }
        break;
      case 0x12:
      case kLongName:
        if (field.size > kMaxName + 1) {
          raise(VaultUtilities::formatMessage("Invalid sidf data. File name is longer than %d bytes.", kMaxName));
        }
        if (field.size) path.current.path_name.assign(reinterpret_cast<const char*>(field.data), field.size - 1);
        path.names.push_back(path.current);
        break;
      default:
        log_show(nullptr, kModule, kUnknownFid, static_cast<unsigned long long>(field.fid));
        break;
    }
  }
}

// --- table writers and readers -------------------------------------------------------

#define SIDF_GENERIC_CODER(name, fid)                                                      \
  int sidf_put_##name(sidf* s, std::uint32_t* count) { return writeByFid(s, fid, count); } \
  int sidf_get_##name(sidf* s, std::uint32_t* count) { return readByFid(s, fid, count); }
// Each line defines a sidf_put_ and a sidf_get_ function over the generic writer and reader. A
// number for which no table is found makes both return -1.
SIDF_GENERIC_CODER(volhdr, 0x808000)
SIDF_GENERIC_CODER(voltlr, 0x808003)
SIDF_GENERIC_CODER(fsettlr, 0x808009)
SIDF_GENERIC_CODER(sdirhdr, 0x0C)
SIDF_GENERIC_CODER(sdirtlr, 0x0D)
SIDF_GENERIC_CODER(sfilhdr, 0x0E)
SIDF_GENERIC_CODER(sfiltlr, 0x0F)
SIDF_GENERIC_CODER(strmhdr, 0x1D)
SIDF_GENERIC_CODER(strmtlr, 0x1E)
SIDF_GENERIC_CODER(request_trailer, 0x30)
SIDF_GENERIC_CODER(fatchar, 0x8300)
SIDF_GENERIC_CODER(win32char, 0x8500)
SIDF_GENERIC_CODER(hpfschar, 0x8400)
SIDF_GENERIC_CODER(nwfschar, 0x8100)
SIDF_GENERIC_CODER(nfschar, 0x13)
SIDF_GENERIC_CODER(as400char, 0x8600)
#undef SIDF_GENERIC_CODER

int sidf_put_fsethdr(sidf* s, std::uint32_t* count) {
  // The count picks the number, whichever of the two the caller asked sidf_put_fldtbl for. It
  // rises only after a complete header, so a resumed header goes on under the number it began
  // with.
  std::uint32_t fid = s->fileset_headers == 0 ? 0x808004 : 0x808035;
  int result = writeByFid(s, fid, count);
  if (result == 1) {
    if (s->fileset_headers == 0) s->reserved_second = 0;
    ++s->fileset_headers;
  }
  return result;
}

int sidf_get_fsethdr(sidf* s, std::uint32_t* count) { return readByFid(s, 0x808004, count); }

int sidf_put_buffhdr(sidf* s, std::uint32_t* count) {
  int result = writeByFid(s, 0x05, count);
  // Raised only once the header is complete, so a resumed header repeats the same f07.
  if (result == 1) ++s->buffhdr.f07;
  return result;
}

int sidf_get_buffhdr(sidf* s, std::uint32_t* count) { return readByFid(s, 0x05, count); }

int sidf_put_request_header(sidf* s, std::uint32_t* count) { return writeByFid(s, 0x2F, count); }

int sidf_get_request_header(sidf* s, std::uint32_t* count) {
  if (!s->tbl.table_in_progress) s->reqhdr = 0;
  return readByFid(s, 0x2F, count);
}

int sidf_put_filehdr(sidf*, std::uint32_t*) { return -1; }
int sidf_put_fileinf(sidf*, std::uint32_t*) { return -1; }
int sidf_get_filehdr(sidf*, std::uint32_t*) { return -1; }
int sidf_get_fileinf(sidf*, std::uint32_t*) { return -1; }

// --- dispatch ----------------------------------------------------------------------

namespace {

typedef int (*TableCoder)(sidf*, std::uint32_t*);
struct Coders {
  std::uint32_t fid;
  TableCoder put;
  TableCoder get;
};
const Coders kCoders[] = {
    {0x808000, sidf_put_volhdr, sidf_get_volhdr},
    {0x808003, sidf_put_voltlr, sidf_get_voltlr},
    {0x808004, sidf_put_fsethdr, sidf_get_fsethdr},
    {0x808035, sidf_put_fsethdr, sidf_get_fsethdr},
    {0x808009, sidf_put_fsettlr, sidf_get_fsettlr},
    {0x05, sidf_put_buffhdr, sidf_get_buffhdr},
    {0x0C, sidf_put_sdirhdr, sidf_get_sdirhdr},
    {0x0D, sidf_put_sdirtlr, sidf_get_sdirtlr},
    {0x0E, sidf_put_sfilhdr, sidf_get_sfilhdr},
    {0x0F, sidf_put_sfiltlr, sidf_get_sfiltlr},
    {0x10, sidf_put_fullpth, sidf_get_fullpth},
    {0x1D, sidf_put_strmhdr, sidf_get_strmhdr},
    {0x1E, sidf_put_strmtlr, sidf_get_strmtlr},
    {0x2F, sidf_put_request_header, sidf_get_request_header},
    {0x30, sidf_put_request_trailer, sidf_get_request_trailer},
    {0x13, sidf_put_nfschar, sidf_get_nfschar},
    {0x8600, sidf_put_as400char, sidf_get_as400char},
    {0x8100, sidf_put_nwfschar, sidf_get_nwfschar},
    {0x8300, sidf_put_fatchar, sidf_get_fatchar},
    {0x8400, sidf_put_hpfschar, sidf_get_hpfschar},
    {0x8500, sidf_put_win32char, sidf_get_win32char},
};

const Coders* codersOf(std::uint32_t fid) {
  if (unsupported(fid)) return nullptr;
  for (const Coders& coders : kCoders) {
    if (coders.fid == fid) return &coders;
  }
  return nullptr;
}

void traceShow(int id, std::uint32_t value) {
  // Shown only when the trace level is on; otherwise the caller learns of malformed data just from
  // the -1.
  if (logCheckTraceLevel(kTraceGate)) log_show(nullptr, kModule, id, static_cast<unsigned long long>(value));
}

}  // namespace

int sidf_put_fldtbl(sidf* s, std::uint32_t fid, std::uint32_t* count) {
  const Coders* coders = codersOf(fid);
  if (!coders) return -1;
  std::uint32_t before = s->available;
  int result = coders->put(s, count);
  // Replaces the writer's count, which runs from the start of the table, with the bytes used in
  // this buffer, padding included.
  if (count) *count = before - s->available;
  return result;
}

int sidf_get_fldtbl(sidf* s, std::uint32_t* fid, std::uint32_t* count) {
  unsigned char* mark = s->position;
  std::uint32_t left = s->available;
  *fid = 0;
  if (count) *count = 0;
  std::uint32_t opened = 0;
  // A continued table has no second opening in the new buffer, so the FID and sync word are read
  // only for a new one.
  if (!s->tbl.table_in_progress) {
    if (!s->tbl.resume_limit) s->tbl.table_crc = seed(s);
    skipZeros(s);
    std::uint32_t length = 0;
    std::uint32_t size = 0;
    if (!sidf_getfid(s, &opened, &length)) {
      s->position = mark;
      s->available = left;
      return 0;
    }
    if (opened == kEndOfData) {
      *fid = opened;
      if (count) *count = left - s->available;
      return 1;
    }
    if (!sidf_getsize(s, opened, &size) || s->available < size) {
      s->position = mark;
      s->available = left;
      return 0;
    }
    if (size != 2 || s->value_in_length) {
      traceShow(kBadOpeningSize, size);
      return -1;
    }
    std::uint16_t sync = get_le16(s->position);
    s->position += 2;
    s->available -= 2;
    if (sync != kSync) {
      traceShow(kBadSync, sync);
      return -1;
    }
  }
  std::uint32_t table = currentTable(s, opened);
  const Coders* coders = codersOf(table);
  if (!coders) {
    if (!unsupported(table)) traceShow(kBadTable, table);
    s->tbl.table_in_progress = 0;
    return -1;
  }
  int result = coders->get(s, nullptr);
  if (result != 0) {
    *fid = table;
    s->tbl.table_in_progress = 0;
    if (count) *count = left - s->available;
    return result;
  }
  // A table other than full paths may be continued once: if the second buffer does not finish it
  // either, it is given up with -1. Full paths may run over more buffers.
  if (s->tbl.table_in_progress && table != kFullPaths) {
    traceShow(kBadTable, table);
    s->tbl.table_in_progress = 0;
    return -1;
  }
  // Tells the next call to go on with this table, without expecting an opening and without
  // clearing what was stored.
  s->tbl.table_in_progress = table;
  *fid = table;
  if (count) *count = left - s->available;
  return 0;
}

// --- raw stream data -----------------------------------------------------------------

int sidf_put_stream(sidf* s, const void* data, std::uint32_t length, std::uint32_t* count) {
  // Takes as much as fits, and count tells how much that was. The result speaks of the room left,
  // not of success: 100 bytes into exactly 100 give a count of 100 and the result 0.
  std::uint32_t n = length < s->available ? length : s->available;
  if (n) std::memcpy(s->position, data, n);
  s->position += n;
  s->available -= n;
  if (count) *count = n;
  return s->available ? 1 : 0;
}

int sidf_get_stream(sidf* s, void* destination, std::uint32_t length, std::uint32_t* count) {
  std::uint32_t n = length < s->available ? length : s->available;
  // memmove allows the destination to overlap the buffer. With a null destination the bytes are
  // skipped without being copied.
  if (destination && destination != s->position && n) std::memmove(destination, s->position, n);
  s->position += n;
  s->available -= n;
  if (count) *count = n;
  return s->available ? 1 : 0;
}
