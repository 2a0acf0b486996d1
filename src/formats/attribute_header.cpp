/*
 * Reads and writes single fields of packed file attribute headers in five name space layouts. Each
 * layout is a table that maps a key to an offset and a kind, and the kind decides how a value is
 * converted in either direction. hdr_create allocates a zeroed header, applies the reset entry and
 * then copies a record in field by field through hdr_setattr; the getters share getAttribute.
 * Getters and setters return 1 on success and 0 when the space, key or value is refused. The
 * header carries no mark of its layout, so callers must pass the same name space number
 * throughout.
 */
#include "formats/attribute_header.h"

#include <cstdlib>
#include <cstring>
#include <iterator>

#include "formats/sidf.h"
#include "platform/coding.h"

using namespace coding;
#include "foundation/os_time.h"
#include "logging/log_show.h"

namespace {

constexpr int kModule = 29;
constexpr int kNoMemory = 4109;

// A new kind needs a case in both getAttribute and hdr_setattr.
enum class Kind : std::uint8_t {
  Byte,        // one byte each way
  ByteAs16,    // a stored byte exchanged as a 16-bit number
  Word,        // 16-bit
  Long,        // 32-bit
  Time,        // 8-byte file time, exchanged as isotime
  Text,        // zero-terminated, `aux` bytes
  ShortName,   // Win32 short name of `aux` bytes, the length given and returned
  Reset,       // code 1: set only, stores `aux` into `width` bytes at `offset`
  LowClearing, // Win32 size low word; a set clears the high word at `aux` first
  Blocks,      // get: the 32-bit at `offset` in blocks, rounded up; `aux` > 1: a fixed
               // block size, else the block size at offset 36 (set there)
  Const512,    // get 512, set nothing
  Zero,        // get 0, set nothing
};

// The meaning of aux depends on the kind: a text capacity, a reset value, a block size or a second
// offset. Only Reset reads width; the other kinds fix their own size.
struct Attribute {
  std::uint32_t key;  // generic code (below 0x20) or FID
  Kind kind;
  std::uint16_t offset;
  std::uint16_t width;
  std::uint32_t aux;
};

constexpr std::uint16_t kFatBlockSize = 36;

// Several keys may lead to the same bytes: 2, 4, 14 and 0x8342 all reach the 32-bit number at 28,
// so a set through one is seen through the others.
const Attribute kFat[] = {
    {1, Kind::Reset, 2, 1, 0},      {2, Kind::Long, 28, 4, 0},     {3, Kind::Blocks, 28, 4, 0},
    {4, Kind::Long, 28, 4, 0},      {5, Kind::Blocks, 28, 4, 0},   {6, Kind::Byte, 2, 1, 0},
    {7, Kind::Time, 4, 8, 0},       {11, Kind::Const512, 0, 0, 0}, {12, Kind::Word, 0, 2, 0},
    {14, Kind::Long, 28, 4, 0},     {15, Kind::Long, 32, 4, 0},    {0x8340, Kind::Byte, 2, 1, 0},
    {0x83F400, Kind::Time, 4, 8, 0}, {0x8342, Kind::Long, 28, 4, 0},
};

const Attribute kNfs[] = {
    {1, Kind::Reset, 4, 4, 128},      {2, Kind::Long, 64, 4, 0},       {4, Kind::Long, 64, 4, 0},
    {6, Kind::Long, 4, 4, 0},         {7, Kind::Time, 56, 8, 0},       {12, Kind::Word, 0, 2, 0},
    {13, Kind::Long, 28, 4, 0},       {14, Kind::Long, 64, 4, 0},      {15, Kind::Long, 68, 4, 0},
    {0x80F203, Kind::Long, 4, 4, 0},  {0x80F209, Kind::Long, 8, 4, 0}, {0x80F204, Kind::Long, 12, 4, 0},
    {0x80F206, Kind::Long, 28, 4, 0}, {0x44, Kind::Time, 48, 8, 0},    {0x74, Kind::Time, 56, 8, 0},
    {0x8342, Kind::Long, 64, 4, 0},   {0x8552, Kind::Long, 64, 4, 0},  {0x8542, Kind::Long, 68, 4, 0},
};

// The block counts here use a fixed size of 512, so a stored 1000 reads as 2 blocks through code
// 3.
const Attribute kHpfs[] = {
    {1, Kind::Reset, 2, 1, 0},         {2, Kind::Long, 16, 4, 0},         {3, Kind::Blocks, 16, 4, 512},
    {4, Kind::Long, 20, 4, 0},         {5, Kind::Blocks, 20, 4, 512},     {6, Kind::ByteAs16, 2, 1, 0},
    {7, Kind::Time, 24, 8, 0},         {9, Kind::Time, 40, 8, 0},         {11, Kind::Const512, 0, 0, 0},
    {12, Kind::Word, 0, 2, 0},         {14, Kind::Long, 16, 4, 0},        {15, Kind::Zero, 0, 0, 0},
    {0x8440, Kind::ByteAs16, 2, 1, 0}, {0x8442, Kind::Long, 16, 4, 0},    {0x8452, Kind::Long, 20, 4, 0},
    {0x84F400, Kind::Time, 24, 8, 0},  {0x84F401, Kind::Time, 32, 8, 0},  {0x84F402, Kind::Time, 40, 8, 0},
};

// The three texts lie back to back: 67 + 256 = 323, 323 + 256 = 579, and the last ends at 836, so
// the space's size must be at least that.
const Attribute kNwfs[] = {
    {1, Kind::Reset, 4, 4, 0},        {2, Kind::Long, 16, 4, 0},         {6, Kind::Long, 4, 4, 0},
    {7, Kind::Time, 8, 8, 0},         {9, Kind::Time, 28, 8, 0},         {12, Kind::Word, 0, 2, 0},
    {14, Kind::Long, 16, 4, 0},       {15, Kind::Long, 20, 4, 0},        {0x8142, Kind::Long, 4, 4, 0},
    {0x81F400, Kind::Time, 8, 8, 0},  {0x814A, Kind::Long, 16, 4, 0},    {0x8552, Kind::Long, 16, 4, 0},
    {0x8542, Kind::Long, 20, 4, 0},   {0x8151, Kind::Word, 24, 2, 0},    {0x8159, Kind::Word, 26, 2, 0},
    {0x81F402, Kind::Time, 28, 8, 0}, {0x81F401, Kind::Time, 36, 8, 0},  {0x81F404, Kind::Time, 44, 8, 0},
    {0x8162, Kind::Long, 52, 4, 0},   {0x816A, Kind::Long, 56, 4, 0},    {0x8172, Kind::Long, 60, 4, 0},
    {0x8179, Kind::Word, 64, 2, 0},   {0x8101, Kind::Byte, 66, 1, 0},    {0x8119, Kind::Text, 67, 256, 256},
    {0x8120, Kind::Text, 323, 256, 256}, {0x8117, Kind::Text, 579, 257, 257},
};

// Codes 2 and 4 clear the high word at 32 when they set the low word at 36, while 14 and 0x8552
// write the low word alone.
const Attribute kWin32[] = {
    {1, Kind::Reset, 4, 4, 0x80},         {2, Kind::LowClearing, 36, 4, 32}, {4, Kind::LowClearing, 36, 4, 32},
    {6, Kind::Long, 4, 4, 0},             {7, Kind::Time, 24, 8, 0},         {9, Kind::Time, 8, 8, 0},
    {12, Kind::Word, 0, 2, 0},            {14, Kind::Long, 36, 4, 0},        {15, Kind::Long, 32, 4, 0},
    {0x8562, Kind::Long, 4, 4, 0},        {0x85F400, Kind::Time, 8, 8, 0},   {0x85F401, Kind::Time, 16, 8, 0},
    {0x85F402, Kind::Time, 24, 8, 0},     {0x8542, Kind::Long, 32, 4, 0},    {0x8552, Kind::Long, 36, 4, 0},
    {0x8501, Kind::ShortName, 40, 16, 16},
};

struct Space {
  int number;
  std::uint32_t size;
  const Attribute* attributes;
  std::size_t count;
};

// A further name space needs a row here and its own cases in hdr_create, hdr_hdr2atr and
// hdr_isdir, which switch on the same numbers.
const Space kSpaces[] = {
    {0, HDR_FAT_SIZE, kFat, std::size(kFat)},       {2, HDR_NFS_SIZE, kNfs, std::size(kNfs)},
    {4, HDR_HPFS_SIZE, kHpfs, std::size(kHpfs)},    {7, HDR_NWFS_SIZE, kNwfs, std::size(kNwfs)},
    {8, HDR_WIN32_SIZE, kWin32, std::size(kWin32)},
};

const Space* spaceOf(int number) {
  for (const Space& space : kSpaces) {
    if (space.number == number) return &space;
  }
  return nullptr;
}

const Attribute* attributeOf(const Space& space, std::uint32_t key) {
  for (std::size_t i = 0; i < space.count; ++i) {
    if (space.attributes[i].key == key) return &space.attributes[i];
  }
  return nullptr;
}

// The buffer's size is not passed, so the caller must provide room for the kind: 1, 2 or 4 bytes,
// an isotime, or aux bytes for a text. length is written only for a short name and may be null.
int getAttribute(int name_space, const void* header, std::uint32_t code, void* value, std::uint32_t* length) {
  const Space* space = spaceOf(name_space);
  if (!space || !header || !value) return 0;
  const Attribute* attribute = attributeOf(*space, code);
  if (!attribute) return 0;
  const auto* at = static_cast<const unsigned char*>(header) + attribute->offset;
  auto* out = static_cast<unsigned char*>(value);
  switch (attribute->kind) {
    case Kind::Byte:
      *out = *at;
      return 1;
    case Kind::ByteAs16:
      put_le16(out, *at);
      return 1;
    case Kind::Word:
      std::memcpy(out, at, 2);
      return 1;
    case Kind::Long:
    case Kind::LowClearing:
      std::memcpy(out, at, 4);
      return 1;
    case Kind::Time: {
      sysdate time{get_le32(at), get_le32(at + 4)};
      isotime result;
      // A time that does not convert leaves the caller's value untouched.
      if (!sys_sys2iso(&result, &time)) return 0;
      std::memcpy(out, &result, sizeof result);
      return 1;
    }
    case Kind::Text:
    case Kind::ShortName: {
      // Stopping at aux - 1 leaves room for the terminator even when the stored field has no zero:
      // a 16-byte short name yields at most 15 characters.
      std::size_t n = strnlen(reinterpret_cast<const char*>(at), attribute->aux - 1);
      std::memcpy(out, at, n);
      out[n] = 0;
      if (attribute->kind == Kind::ShortName && length) *length = static_cast<std::uint32_t>(n);
      return 1;
    }
    case Kind::Reset:
      return 0;
    case Kind::Blocks: {
      // Adding block - 1 before the division rounds up: 1025 bytes in blocks of 512 give 1536 /
      // 512 = 3. The sum is 64-bit, so a size near the 32-bit limit does not wrap.
      std::uint32_t block = attribute->aux > 1 ? attribute->aux
                                               : get_le32(static_cast<const unsigned char*>(header) + kFatBlockSize);
      // No block size set yet: no blocks, rather than a division by zero.
      std::uint32_t blocks = block == 0 ? 0 : static_cast<std::uint32_t>((std::uint64_t{get_le32(at)} + block - 1) / block);
      std::memcpy(out, &blocks, 4);
      return 1;
    }
    case Kind::Const512: {
      std::uint32_t fixed = 512;
      std::memcpy(out, &fixed, 4);
      return 1;
    }
    case Kind::Zero:
      std::memset(out, 0, 4);
      return 1;
  }
  return 0;
}

}  // namespace

// The record must be the block type that belongs to the name space, as it is cast unchecked. A
// null record gives a header with defaults only, an unknown space gives null, and the result is
// released with hdr_destroy.
void* hdr_create(int name_space, const void* record) {
  const Space* space = spaceOf(name_space);
  if (!space) return nullptr;
  // Zeroed memory makes fields that are not set later read as 0 or as empty text.
  void* header = std::calloc(1, space->size);
  if (!header) {
    log_show(nullptr, kModule, kNoMemory, static_cast<unsigned long long>(space->size));
    return nullptr;
  }
  // This has to come before the record is copied, because the reset entry writes to the attribute
  // field and would overwrite the record's value.
  hdr_setattr(name_space, header, 1, nullptr, 0);
  if (!record) return header;
  auto set = [&](std::uint32_t fid, const void* value, std::uint32_t length = 0) {
    hdr_setattr(name_space, header, fid, value, length);
  };
  switch (name_space) {
    case 0: {
      const auto* fat = static_cast<const sidf_fatchar_blk*>(record);
      set(0x83F400, &fat->f83F400);
      set(0x8340, &fat->f8340);
      set(0x8342, &fat->f8342);
      break;
    }
    case 2: {
      const auto* nfs = static_cast<const sidf_nfschar_blk*>(record);
      set(0x80F203, &nfs->f80F203);
      set(0x44, &nfs->f44);
      set(0x80F206, &nfs->f80F206);
      set(0x74, &nfs->f74);
      set(0x80F204, &nfs->f80F204);
      set(0x80F209, &nfs->f80F209);
      set(0x8552, &nfs->nfs_size_low);
      set(0x8542, &nfs->f8542);
      break;
    }
    case 4: {
      const auto* hpfs = static_cast<const sidf_hpfschar_blk*>(record);
      // The ByteAs16 setter reads two bytes from its input, so the value goes through a 16-bit
      // local.
      std::uint16_t attribute = hpfs->f8440;
      set(0x8440, &attribute);
      set(0x84F400, &hpfs->f84F400);
      set(0x84F401, &hpfs->f84F401);
      set(0x84F402, &hpfs->f84F402);
      set(0x8442, &hpfs->f8442);
      set(0x8452, &hpfs->f8452);
      break;
    }
    case 7: {
      const auto* nw = static_cast<const sidf_nwfschar_blk*>(record);
      set(0x8142, &nw->f8142);
      set(0x81F400, &nw->f81F400);
      set(0x81F402, &nw->f81F402);
      set(0x81F401, &nw->f81F401);
      set(0x81F404, &nw->f81F404);
      set(0x8552, &nw->f8552);
      set(0x8542, &nw->f8542);
      set(0x8151, &nw->f8151);
      set(0x8159, &nw->f8159);
      set(0x8162, &nw->f8162);
      set(0x816A, &nw->f816A);
      set(0x8172, &nw->f8172);
      set(0x8179, &nw->f8179);
      set(0x8101, &nw->f8101);
      set(0x8119, nw->f8119);
      set(0x8120, nw->f8120);
      set(0x8117, nw->f8117);
      break;
    }
    case 8: {
      // The high word 0x8542 and the low word 0x8552 are plain 32-bit sets, so both survive.
      // Setting the low word through code 2 afterwards would wipe the high one.
      const auto* win = static_cast<const sidf_win32char_blk*>(record);
      set(0x8562, &win->f8562);
      set(0x8542, &win->f8542);
      set(0x8552, &win->f8552);
      set(0x85F400, &win->f85F400);
      set(0x85F401, &win->f85F401);
      set(0x85F402, &win->f85F402);
      set(0x8501, win->f8501, win->short_name_length);
      break;
    }
  }
  return header;
}

// A null header is accepted, since free ignores it.
int hdr_destroy(void* header) {
  std::free(header);
  return 0;
}

int hdr_getattr(int name_space, const void* header, std::uint32_t code, void* value, std::uint32_t* length) {
  return getAttribute(name_space, header, code, value, length);
}

// The getters named after a layout only fix the name space number; a space without one goes
// through hdr_getattr.
int hdr_fat_getattr(const void* header, std::uint32_t code, void* value, std::uint32_t* length) {
  return getAttribute(0, header, code, value, length);
}

int hdr_nfs_getattr(const void* header, std::uint32_t code, void* value, std::uint32_t* length) {
  return getAttribute(2, header, code, value, length);
}

int hdr_nwfs_getattr(const void* header, std::uint32_t code, void* value, std::uint32_t* length) {
  return getAttribute(7, header, code, value, length);
}

int hdr_win32_getattr(const void* header, std::uint32_t code, void* value, std::uint32_t* length) {
  return getAttribute(8, header, code, value, length);
}

// On a return of 0 the header is unchanged, because each check comes before the first write.
// length counts only for a short name.
int hdr_setattr(int name_space, void* header, std::uint32_t code, const void* value, std::uint32_t length) {
  const Space* space = spaceOf(name_space);
  if (!space || !header) return 0;
  const Attribute* attribute = attributeOf(*space, code);
  if (!attribute) return 0;
  auto* base = static_cast<unsigned char*>(header);
  unsigned char* at = base + attribute->offset;
  const auto* in = static_cast<const unsigned char*>(value);
  // Reset, Const512 and Zero never read the input, so only they accept a null value.
  if (!in && attribute->kind != Kind::Reset && attribute->kind != Kind::Const512 && attribute->kind != Kind::Zero) {
    return 0;
  }
  switch (attribute->kind) {
    case Kind::Byte:
      *at = *in;
      return 1;
    case Kind::ByteAs16:
      *at = static_cast<unsigned char>(get_le16(in));
      return 1;
    case Kind::Word:
      std::memcpy(at, in, 2);
      return 1;
    case Kind::Long:
      std::memcpy(at, in, 4);
      return 1;
    case Kind::LowClearing:
      // Without this an old high word would stay joined to the new size: with a high word of 1,
      // setting 100 would mean 4 GiB plus 100 bytes.
      put_le32(base + attribute->aux, 0);
      std::memcpy(at, in, 4);
      return 1;
    case Kind::Time: {
      isotime given;
      std::memcpy(&given, in, sizeof given);
      sysdate time{};
      if (!sys_iso2sys(&time, &given)) return 0;
      put_le32(at, time.dwLowDateTime);
      put_le32(at + 4, time.dwHighDateTime);
      return 1;
    }
    case Kind::Text: {
      // Longer texts are refused, never cut.
      std::size_t n = strnlen(reinterpret_cast<const char*>(in), attribute->aux);
      // A text needs room for its terminator, so a 256-byte field takes at most 255 characters.
      if (n >= attribute->aux) return 0;
      // Clearing the whole field first supplies the terminator and removes the tail of a longer
      // earlier text.
      std::memset(at, 0, attribute->aux);
      std::memcpy(at, in, n);
      return 1;
    }
    case Kind::ShortName:
      // The length comes from the caller and no terminator is looked for, so the input must hold
      // that many bytes; 15 is the most a 16-byte field takes.
      if (length >= attribute->aux) return 0;
      std::memset(at, 0, attribute->aux);
      std::memcpy(at, in, length);
      return 1;
    case Kind::Reset: {
      unsigned char bytes[4];
      // The value is laid out low byte first, so a width of 1 stores just its low byte and a width
      // of 4 stores 0x80 as 80 00 00 00.
      put_le32(bytes, attribute->aux);
      std::memcpy(at, bytes, attribute->width);
      return 1;
    }
    case Kind::Blocks:
      // Setting a block count's key stores the block size, not a count. With a fixed block size
      // nothing is stored, yet the call still succeeds.
      if (attribute->aux <= 1) std::memcpy(base + kFatBlockSize, in, 4);
      return 1;
    case Kind::Const512:
    case Kind::Zero:
      return 1;
  }
  return 0;
}

// Reads the attribute field without the tables, so these offsets must match their entries: one
// byte at 2 for spaces 0 and 4, 32 bits at 4 for the others. An unknown space leaves the output
// untouched.
int hdr_hdr2atr(std::uint32_t* attributes, const void* header, int name_space) {
  if (!attributes || !header) return 0;
  const auto* base = static_cast<const unsigned char*>(header);
  switch (name_space) {
    case 0:
    case 4:
      *attributes = base[2];
      return 1;
    case 2:
    case 7:
    case 8:
      *attributes = get_le32(base + 4);
      return 1;
    default:
      return 0;
  }
}

// Takes the number hdr_hdr2atr returns; an unknown space counts as not a directory.
int hdr_isdir(int name_space, std::uint32_t attributes) {
  switch (name_space) {
    case 0:
    case 4:
    case 7:
    case 8:
      return (attributes & 0x10) ? 1 : 0;
    case 2: {
      // Space 2 holds a Unix mode, whose top four of 16 bits give the file type: 0x41ED (octal
      // 040755) is a directory, 0x81A4 (octal 100644) is not.
      std::uint32_t type = attributes & 0xFFFF;
      return type >= 0x4000 && type <= 0x4FFF ? 1 : 0;
    }
    default:
      return 0;
  }
}
