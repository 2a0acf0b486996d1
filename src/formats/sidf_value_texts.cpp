/*
 * Turns coded SIDF values into readable text and prints a coder state for diagnostics. Constant
 * tables pair a code or a bit with its text; find scans one table, and lookUp copies the result
 * into the caller's buffer. Values that pack several fields are split by shifts and masks,
 * assembled in a std::string and then copied out. An unknown code yields a placeholder text and
 * not an error, except in Sidf::SourceOSName, which raises. sidf_dump stands apart: it uses none
 * of the tables and only reads the state it prints.
 */
#include "formats/sidf_value_texts.h"

#include <cstdio>
#include <cstring>
#include <iterator>
#include <stdexcept>

#include "formats/sidf.h"
#include "foundation/crc.h"
#include "platform/coding.h"

namespace {

// One table row. Depending on the table, value is a whole code compared for equality or a single
// bit tested with a mask, so a table must be used with the matching kind of search.
struct Text {
  std::uint32_t value;
  const char* text;
};

// Codes 3 to 9 have no row, so a lookup of them falls back to the placeholder.
const Text kStreamTypes[] = {{0, "File data"},       {1, "Resource data"},    {2, "FTAM"},
                             {10, "Extended attribute"}, {11, "Alternate data"}, {12, "Security data"},
                             {13, "Link data"},       {14, "Reparse point"},   {15, "Property data"},
                             {16, "Object ID"},       {17, "Sparse data"}};
const Text kStreamFormats[] = {{0, "Clear"}, {1, "Compressed"}, {2, "Sparse"}, {3, "Delta block"}, {4, "Delta extent"}};
const Text kMediaMarks[] = {
    {0, "Precede file set headers"}, {1, "Precede file set trailers"}, {2, "Precede buffers"}};
// Codes 0 to 15 have no gap here, and SourceOSName raises for whatever is not listed. A new row
// therefore also widens what that function accepts.
const Text kSourceOs[] = {{0, "Netware"},   {1, "DOS"},          {2, "OS/2"},         {3, "Macintosh"},
                          {4, "Unix"},      {5, "Windows NT"},   {6, "Lan Manager"},  {7, "Lan Server"},
                          {8, "Vines"},     {9, "OpenVMS"},      {10, "Windows"},     {11, "Windows (32 bit)"},
                          {12, "Windows 2000"}, {13, "Windows XP"}, {14, "Windows 2003"}, {15, "OS400"}};
const Text kResourceTypes[] = {
    {0, "Full Server"}, {1, "Netware Bindery"}, {2, "Directory Services"}, {3, "Volume"}, {4, "Path"}};
const Text kSourceNames[] = {{0, "X.500"}, {1, "SMS"},         {2, "common"},
                             {3, "DNS"},   {4, "Street Talk"}, {5, "Lan Server"}};
// Code 6 has no row. The last two codes sit at the top of the 32-bit range (-4 and -2 if read as
// signed), so value has to stay an unsigned 32-bit field.
const Text kNameSpaces[] = {{0, "DOS"},  {1, "MAC"},   {2, "UFS"},  {3, "FTAM"},        {4, "HPFS"},
                            {5, "NTFS"}, {7, "NWFS"},  {8, "WIN32"}, {9, "AS400"},      {0xFFFFFFFCu, "DSNS"},
                            {0xFFFFFFFEu, "TSA"}};
const Text kBufferTypes[] = {{0, "Developer"},       {1, "Data set"},          {2, "Session index"},
                             {3, "Session sub-index"}, {4, "Partition index"}, {5, "Partition sub-index"}};
// Keyed by the low byte of a medium type whose high byte is 0. The texts begin with their own
// "Disk" or "Tape", and sidf_medtyp2asc puts "Direct Access " before them.
const Text kDiskMedia[] = {
    {1, "Disk [flexible, sides-1; unspecified medium]"},
    {2, "Disk [flexible, sides-1; unspecified medium]"},
    {5, "Disk [200mm, (8,0)in, sides-1, ANSI X3.73-1980]"},
    {6, "Disk [200mm, (8,0)in, sides-2]"},
    {9, "Disk [200mm, (8,0)in, sides-1, No standard]"},
    {10, "Disk [200mm, (8,0)in, sides-2, ANSI X3.121-1984]"},
    {13, "Disk [130mm, (2,25)in, sides-1, ANSI X3.82-1980]"},
    {18, "Disk [130mm, (2,25)in, sides-2, ANSI X3.125-1985]"},
    {22, "Disk [130mm, (2,25)in, sides-2, ANSI X3.126-1986]"},
    {26, "Disk [130mm, (2,25)in, sides-2, ISO DIS8630-1985]"},
    {30, "Disk [90mm, (3,5)in, sides-2, ANSI X3.137]"},
    {64, "Tape [6,3mm, (0,25)in, tracks-12]"},
    {68, "Tape [6,3mm, (0,25)in, tracks-24]"},
};
// Keyed by the low byte of a medium type whose high byte is 1. Codes 4 and 14 are absent and come
// out as "[N/A]".
const Text kTapeDensities[] = {
    {1, "[12,7mm, (0,5)in, tracks-9, NRZI, Reel, X3.22-1983]"},
    {2, "[12,7mm, (0,5)in, tracks-9, PE, Reel, X3.39-1986]"},
    {3, "[12,7mm, (0,5)in, tracks-9, GCR, Reel, X3.54-1986]"},
    {5, "[6,3mm, (0,25)in, tracks-4/9, GCR, Reel, X3.136-1986]"},
    {6, "[12,7mm, (0,5)in, tracks-9, PE, Cassette, X3.157-1987]"},
    {7, "[6,3mm, (0,25)in, tracks-4, IMFM, Cartridge, X3.116-1986]"},
    {8, "[3,81mm, (0,15)in, tracks-4, GCR, Cartridge, X3.158-1987]"},
    {9, "[12,7mm, (0,5)in, tracks-18, GCR, Cartridge, X3B5/87-099]"},
    {10, "[12,7mm, (0,5)in, tracks-22, MFM, Cartridge, X3B%/86-199]"},
    {11, "[6,3mm, (0,25)in, tracks-4, PE, Cartridge, X3.56-1986]"},
    {12, "[12,7mm, (0,5)in, tracks-24, GCR, Cartridge, HI-TC1]"},
    {13, "[12,7mm, (0,5)in, tracks-24, GCR, Cartridge, HI-TC2]"},
    {15, "[6,3mm, (0,25)in, tracks-15, GCR, Cartridge, QIC-120]"},
    {16, "[6,3mm, (0,25)in, tracks-18, GCR, Cartridge, QIC-150]"},
    {17, "[6,3mm, (0,25)in, tracks-26, GCR, Cartridge, QIC-320]"},
    {18, "[6,3mm, (0,25)in, tracks-30, RLL, Cartridge, QIC-1350]"},
    {19, "[3,81mm, (0,15)in, tracks-1, DDS, Cassette, X3B5/88-185A]"},
    {20, "[8,00mm, (0,315)in, tracks-1, RLL, Cassette, X3.202-1991]"},
    {21, "[8,00mm, (0,315)in, tracks-1, RLL, Cassette, ECMA TC17]"},
    {22, "[12,7mm, (0,5)in, tracks-48, MFM, Cartridge, X3.193-1990]"},
    {23, "[12,7mm, (0,5)in, tracks-48, MFM, Cartridge, X3B5/91-174]"},
};
// Keyed by the high byte of a medium type. Classes 0 and 1 are missing because they have detailed
// tables of their own; 2 to 9 are all present.
const Text kDeviceClasses[] = {{2, "Printer"}, {3, "Processor Device"}, {4, "WORM"}, {5, "CD Rom"},
                               {6, "Scanner"}, {7, "Optical Memory"},   {8, "Medium Changer"}, {9, "Communication"}};
// The location byte is matched as a whole, not bit by bit: 0x03 is undefined and does not read as
// "null" plus "local".
const Text kLocations[] = {{1, "null"}, {2, "local"}, {4, "server"}, {16, "server"}};
const Text kDevices[] = {{0x02, "disk"}, {0x04, "tape"}, {0x08, "worm"}};
// Also matched as a whole byte, so 0x05 reads "recalled" although 0x01 and 0x04 have rows of their
// own. Row order does not matter while the values stay distinct.
const Text kClasses[] = {{0x01, "online"}, {0x02, "archive"}, {0x04, "offline"}, {0x05, "recalled"},
                         {0x0C, "recalled"}, {0x08, "workarea"}};
const Text kCategoryKinds[] = {{1, "full"}, {2, "incremental"}, {4, "differential"}};

// Bits and their pieces, in the order they are written.
const Text kExcluded[] = {{0x01, "DS"}, {0x02, "EAS"}, {0x04, "SS"}, {0x40, "ALT"}};
// These bits and those of kExcluded do not overlap, which lets sidf_bckopt2asc run both tables
// over the same value.
const Text kUnchanged[] = {{0x08, "DS"}, {0x10, "EAS"}, {0x20, "SS"}, {0x80, "ALT"}, {0x100, "OTHR"}};
// Each piece carries its own leading slash, so pieces can be appended to any text without a
// separator. Bit 0x08 has no piece and is ignored.
const Text kBackupCategories[] = {{0x01, "/Full"}, {0x02, "/Incr"}, {0x04, "/Diff"},
                                  {0x10, "/Dta"},  {0x20, "/Cmp"},  {0x40, "/Enc"}};
// The leading space belongs to the piece, so a category without attributes ends cleanly in
// "Attributes:".
const Text kCategoryAttributes[] = {{0x10, " dta"}, {0x20, " cmp"}, {0x40, " enc"}, {0x80, " upd"}};

// Linear search returning the first row that matches; the array length is deduced, so a table can
// grow without other changes. `otherwise` may be null, which lets a caller tell a miss from a
// text.
template <std::size_t N>
const char* find(const Text (&table)[N], std::uint32_t value, const char* otherwise) {
  for (const Text& entry : table) {
    if (entry.value == value) return entry.text;
  }
  return otherwise;
}

// The result is 1 whether or not the code was known, so a caller can recognize a miss only by the
// placeholder text. `otherwise` must not be null here, since it goes straight to strcpy.
template <std::size_t N>
int lookUp(char* out, const Text (&table)[N], std::uint32_t value, const char* otherwise = "?") {
  std::strcpy(out, find(table, value, otherwise));
  return 1;
}

// The pieces of the set bits, each behind a backslash-joined list; "No
// streams" when none is set.
template <std::size_t N>
std::string streamList(const Text (&table)[N], std::uint32_t value) {
  std::string text;
  for (const Text& entry : table) {
    if (value & entry.value) text += std::string(entry.text) + "\\";
  }
  // The placeholder ends in a backslash like the real pieces, so the pop_back below can drop the
  // last character in both cases and never meets an empty string.
  if (text.empty()) text = "No streams\\";
  text.pop_back();
  return text;
}

}  // namespace

int sidf_strmtyp2asc(char* out, std::uint16_t value) { return lookUp(out, kStreamTypes, value); }
int sidf_strmfmt2asc(char* out, std::uint16_t value) { return lookUp(out, kStreamFormats, value); }
int sidf_medmrk2asc(char* out, std::uint32_t value) { return lookUp(out, kMediaMarks, value); }
int sidf_srcos2asc(char* out, std::uint32_t value) { return lookUp(out, kSourceOs, value); }
int sidf_restyp2asc(char* out, std::uint32_t value) { return lookUp(out, kResourceTypes, value); }
// The one table lookup here that replaces the default "?" with a word of its own.
int sidf_srcnam2asc(char* out, std::uint32_t value) { return lookUp(out, kSourceNames, value, "Undefined"); }
int sidf_namspc2asc(char* out, std::uint32_t value) { return lookUp(out, kNameSpaces, value); }
int sidf_buftyp2asc(char* out, std::uint32_t value) { return lookUp(out, kBufferTypes, value); }

// The high byte picks the device class and the low byte the medium within it. For 0x0113 the class
// is 1 and the code 0x13, or 19, so the text is "Sequential " plus the DDS cassette row. The low
// byte has no effect for classes 2 and up.
int sidf_medtyp2asc(char* out, std::uint16_t value) {
  unsigned deviceClass = value >> 8;
  unsigned code = value & 0xFF;
  std::string text;
  if (deviceClass >= 10) {
    text = "Unknown";
  } else if (deviceClass == 0) {
    // A null default marks a miss, which must be tested before the text is built: the fallback
    // takes no "Direct Access " prefix, and a null pointer must not reach std::string.
    const char* medium = find(kDiskMedia, code, nullptr);
    text = medium ? std::string("Direct Access ") + medium : "Disk [N/A]";
  } else if (deviceClass == 1) {
    const char* density = find(kTapeDensities, code, nullptr);
    text = density ? std::string("Sequential ") + density : "[N/A]";
  } else {
    text = find(kDeviceClasses, deviceClass, "?");
  }
  std::strcpy(out, text.c_str());
  return 1;
}

// The four bytes of the value are the characters themselves, highest byte first: 0x53494446 gives
// "SIDF". The buffer needs five bytes, and a zero byte inside the value ends the text early.
int sidf_fmtnam2asc(char* out, std::uint32_t value) {
  coding::put_be32(out, value);
  out[4] = 0;
  return 4;
}

// Writes the three upper bytes as one character each, with a dot after the first, and ignores the
// lowest byte: 0x020305FF gives "2.35". Adding to '0' yields a digit only for components from 0 to
// 9.
int sidf_fmtver2asc(char* out, std::uint32_t value) {
  out[0] = static_cast<char>('0' + (value >> 24));
  out[1] = '.';
  out[2] = static_cast<char>('0' + ((value >> 16) & 0xFF));
  out[3] = static_cast<char>('0' + ((value >> 8) & 0xFF));
  out[4] = 0;
  return 4;
}

// Both lists are drawn from the one value. With 0x09, bit 0x01 gives "DS excluded" and bit 0x08
// gives "DS unchanged".
int sidf_bckopt2asc(char* out, std::uint32_t value) {
  std::string text = streamList(kExcluded, value) + " excluded, " + streamList(kUnchanged, value) + " unchanged";
  std::strcpy(out, text.c_str());
  return 1;
}

// strcat looks for the end of the existing text, so `out` must already be zero-terminated; pass an
// empty string to start afresh. A value without known bits leaves the buffer as it was.
int sidf_bckcat2asc(char* out, std::uint32_t value) {
  for (const Text& entry : kBackupCategories) {
    if (value & entry.value) std::strcat(out, entry.text);
  }
  return 1;
}

// Location, device and class are the three lower bytes, lowest first; the top byte is ignored.
// Thus 0x00010202 splits into 0x02 "local", 0x02 "disk" and 0x01 "online".
int sidf_peripheral2asc(char* out, std::uint32_t value) {
  std::string text = std::string("Location: ") + find(kLocations, value & 0xFF, "<undefined>") +
                     ", Device: " + find(kDevices, (value >> 8) & 0xFF, "<undefined>") +
                     ", Class: " + find(kClasses, (value >> 16) & 0xFF, "<undefined>");
  std::strcpy(out, text.c_str());
  return 1;
}

// Bits 0 to 3 are the kind, 4 to 7 the attributes and 8 to 11 the retention number. In 0x0312 the
// kind is 2 (incremental), bit 0x10 adds " dta" and the retention is 3.
int sidf_category2asc(char* out, std::uint32_t value) {
  std::string text = std::string("Category: ") + find(kCategoryKinds, value & 0x0F, "<undefined>") + ", Attributes:";
  for (const Text& entry : kCategoryAttributes) {
    if (value & entry.value) text += entry.text;
  }
  // Large enough: the label takes 14 characters and the masked number at most two digits, 17 bytes
  // with the terminator.
  char retention[32];
  std::snprintf(retention, sizeof retention, ", Retention#: %u", (value >> 8) & 0x0F);
  std::strcpy(out, (text + retention).c_str());
  return 1;
}

// Shares the table with sidf_srcos2asc but passes a null default, so an unlisted code becomes an
// exception instead of "?".
std::string Sidf::SourceOSName(unsigned value) {
  const char* text = find(kSourceOs, value, nullptr);
  if (!text) throw std::runtime_error("Source OS not recognized");
  return text;
}

// The state must not be null, since its members are read at once. The calculator and the attribute
// header are tested first because either may be absent.
void sidf_dump(sidf* s) {
  std::printf("sidf ptr : %p\n", static_cast<void*>(s));
  if (s->crc) {
    std::printf("sidf->crc ptr : %p\n", static_cast<void*>(s->crc.get()));
    std::printf("sidf->crc->tab[] value : %u\n", s->crc->table[0]);
  } else {
    std::printf("sidf->crc ptr : (none)\n");
  }
  if (s->fheader) {
    // The size low word of the attribute headers that are 56 bytes (Win32).
    std::printf("sidf->fheader ptr : %p\n", s->fheader.get());
    // The header is held through an untyped pointer, so the field is read as four little-endian
    // bytes at offset 36, whatever the byte order or alignment of the machine.
    std::printf("sidf->fheader->fhdr_size_low value : %u\n",
                coding::get_le32(static_cast<const unsigned char*>(s->fheader.get()) + 36));
  } else {
    std::printf("sidf->fheader ptr : (none)\n");
  }
  std::uint32_t count = s->flp.names.length();
  std::printf("sidf->flp.fnscnt : %d\n", static_cast<int>(count));
  for (std::uint32_t i = 0; i < count; ++i) {
    const fnsblk& block = s->flp.names[i];
    std::printf("\tsidf->flp.fnsent[%d].path_name : %s\n", static_cast<int>(i), block.path_name.c_str());
    // strlen stops at the first zero byte, so this is the length of the printed text and can be
    // less than the size of the stored string.
    std::printf("\tpath_name strlen : %d\n", static_cast<int>(std::strlen(block.path_name.c_str())));
  }
  std::printf("sidf->nfs.nfs_size_low : %u\n", s->nfs.nfs_size_low);
  // Only the low 32 bits are printed: a length of 0x100000005 shows as 5.
  std::printf("sidf->smh.steam_length.lo : %u\n", static_cast<unsigned>(s->smh.stream_length & 0xFFFFFFFFu));
  std::printf("sidf->smt.stream_crc : %u\n", s->smt.stream_crc);
}
