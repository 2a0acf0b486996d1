#pragma once
// VCatalogStream: the catalog of one safeset ("%08ld.CAT"), the common base
// of the version-4 and version-5 formats. It owns the binary stream of the
// file and knows the 9-byte common header and the coding of an entry's
// fixed part (values, id, date), which both versions share.
//
// A catalog object belongs to one thread at a time. Writing: construct a
// version class, OpenNew, WriteEntry..., Close. Reading: OpenExisting (the
// caller owns and deletes the result), ReadEntry with first = true, then
// with first = false until it answers false.

#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>

#include "formats/catalog_entry.h"
#include "foundation/error.h"
#include "platform/coding.h"
#include "storage_io/binary_stream.h"

class VProgress;

class VCatalogStream : private boost::noncopyable {
 public:
  // What the common header holds.
  struct HDR {
    std::uint16_t version = 0;
    std::uint32_t headerValue = 0;
    std::uint8_t nameSpace = 8;
  };

  static constexpr int kModule = 30;
  static constexpr std::uint16_t kSignature = 0xF0FA;
  static constexpr unsigned kCommonHeaderSize = 9;

  VCatalogStream();
  // Never raises: errors are logged.
  virtual ~VCatalogStream();

  // Errors inside WriteEntry and Close come back as false (after logging);
  // errors inside ReadEntry are thrown.
  virtual bool WriteEntry(VCatalogEntry* entry) = 0;
  virtual bool ReadEntry(const char* pattern, int nameSpace, unsigned flags, bool first, VCatalogEntry& entry) = 0;
  virtual bool Close(boost::shared_ptr<VProgress> progress) = 0;

  // Creates (or opens) the file for writing and writes the header.
  bool OpenNew(const char* path);
  // The file "%08ld.CAT" of `number` in `name`, a sibling of the last
  // directory level of `directory`.
  bool OpenNew(const char* directory, const char* name, unsigned number);
  // The catalog of the file's version, or null (the error is logged).
  static VCatalogStream* OpenExisting(const char* path);

  int GetVersion() const { return version; }

  // The flag of ReadEntry that searches every name of every drive.
  static constexpr unsigned kUniversalSearch = 8;

 protected:
  // Reads the common header; a first byte other than 0xFA is pushed back
  // and gives version 0.
  static HDR ReadFileHeader(VBinaryStream& stream);
  void WriteFileCommonHeader();

  // The name-space check and the universal-search rewrite shared by both
  // versions' ReadEntry: the name space to use, and `pattern` replaced by
  // the universal pattern when flag 8 starts a search.
  int CheckSearchArguments(std::string& pattern, int nameSpace, unsigned flags, bool first) const;

  // ---- The fixed part of an entry ----
  // The four values at `out`, each most significant byte first (the one
  // such integer of the format) in as many bytes as it uses: the end of
  // what was put, or null for a value a 3-bit byte count cannot hold (2^56
  // or more). `bits` gets the flags word's field for the byte counts.
  // `out` has room for kValuesBytes + 8 bytes: each value is put as one word.
  static constexpr std::size_t kValuesBytes = 28;
  // Always inline: a call costs as much as the work.
  __attribute__((always_inline)) static unsigned char* PutValues(unsigned char* out, const VCatalogEntry& entry,
                                                                 std::uint16_t& bits);
  static std::uint32_t PackDate(const isotime& date);
  // Reads the values, the id (when flags bit 15) and the date with its zone
  // word against the reader's last id and zone word.
  void ReadFixedPart(std::uint16_t flags, VCatalogEntry& entry, std::int32_t& lastId, std::uint16_t& lastZone);

  // "%s-F-0055 error reading file %s" / "...0056 error writing file %s" of
  // the catalog, with `cause` when it is a system error.
  VaultUtilities::Error ReadError() const;
  VaultUtilities::Error WriteError() const;
  std::string FileName() const;
  // `error` with `cause` added as its cause.
  static VaultUtilities::Error WithCause(VaultUtilities::Error error, const std::exception& cause);
  // Closes the catalog's file; false after logging a failure.
  bool CloseStream();

  std::unique_ptr<VBinaryStream> stream;
  std::uint16_t version = 0;
  std::uint32_t headerValue = 0;
  std::uint8_t nameSpace = 8;

 private:
  // Reads what follows the common header (version 5: its index words).
  virtual void ReadFileHeader() = 0;
  virtual void WriteFileHeader() = 0;
  bool OpenNewFile(const std::string& path);
};

// Inline: they run once for every entry written.
inline unsigned char* VCatalogStream::PutValues(unsigned char* out, const VCatalogEntry& entry, std::uint16_t& bits) {
  const VBigInt* values[] = {&entry.value1, &entry.value2, &entry.value3, &entry.value4};
  // The counts gather in a local: a store through `bits` might alias `out`
  // and would split each word below into byte stores.
  unsigned counts = 0;
  for (int i = 0; i < 4; ++i) {
    const std::uint64_t v = static_cast<std::uint64_t>(values[i]->HiBits()) << 32 | values[i]->LoBits();
    if (v == 0) continue;
    const unsigned used = (71u - static_cast<unsigned>(__builtin_clzll(v))) / 8u;
    if (used > 7) return nullptr;
    counts |= used << (3 * i);
    // The used bytes at the top of one big-endian word, written whole.
    coding::put_be64(out, v << (64 - 8 * used));
    out += used;
  }
  bits = static_cast<std::uint16_t>(counts);
  return out;
}

inline std::uint32_t VCatalogStream::PackDate(const isotime& date) {
  return (date.minute & 0x3Fu) | (date.hour & 0x1Fu) << 6 | (date.day & 0x1Fu) << 11 | (date.month & 0xFu) << 16 |
         (static_cast<std::uint32_t>(static_cast<std::uint16_t>(date.year)) & 0x7FFu) << 20;
}
