#include "installer/dump_contents.h"

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

namespace Corvell {

namespace {

// The archive format's versions read here: 1.12 (pg_dump 9.5) to 1.15
// (pg_dump 16). 1.14 added the table access method, 1.15 wrote the
// compression as a byte of its own.
constexpr int kOldestMinor = 12;
constexpr int kTableAccessMethod = 14;
constexpr int kCompressionByte = 15;
constexpr int kNewestMinor = 15;
constexpr int kCustomFormat = 1;
constexpr std::size_t kChunk = 64 * 1024;  // a string is read in pieces: its length is the archive's word

class ArchiveReader {
 public:
  explicit ArchiveReader(std::istream& in) : in_(in) {}

  int byte() {
    const int c = in_.get();
    if (c == std::char_traits<char>::eof()) cut();
    return c;
  }

  void setSizes(int intSize, int offsetSize) {
    if (intSize < 1 || intSize > 8 || offsetSize < 1 || offsetSize > 8) {
      throw std::runtime_error("the backup's archive has integers of an unknown size");
    }
    intSize_ = intSize;
    offsetSize_ = offsetSize;
  }

  // A sign byte, then the magnitude's bytes, least significant first.
  std::int64_t integer() {
    const bool negative = byte() != 0;
    std::uint64_t magnitude = 0;
    for (int i = 0; i < intSize_; ++i) magnitude |= static_cast<std::uint64_t>(byte()) << (8 * i);
    if (magnitude > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
      throw std::runtime_error("the backup's archive holds an integer out of range");
    }
    const auto value = static_cast<std::int64_t>(magnitude);
    return negative ? -value : value;
  }

  void skipOffset() {
    byte();  // whether the data's place is known
    for (int i = 0; i < offsetSize_; ++i) byte();
  }

  // A length (negative: none), then as many bytes; `present` tells which.
  std::string text(bool* present = nullptr) {
    const std::int64_t length = integer();
    if (present) *present = length >= 0;
    std::string value;
    for (std::int64_t left = length; left > 0;) {
      const std::size_t piece = left < static_cast<std::int64_t>(kChunk) ? static_cast<std::size_t>(left) : kChunk;
      const std::size_t at = value.size();
      value.resize(at + piece);
      if (!in_.read(&value[at], static_cast<std::streamsize>(piece))) cut();
      left -= static_cast<std::int64_t>(piece);
    }
    return value;
  }

 private:
  [[noreturn]] static void cut() { throw std::runtime_error("the backup's archive ends before its table of contents"); }

  std::istream& in_;
  int intSize_ = 4;
  int offsetSize_ = 8;
};

int toInt(std::int64_t value) { return static_cast<int>(value); }

}  // namespace

std::vector<DumpEntry> readDumpContents(std::istream& in) {
  ArchiveReader archive(in);
  static const char kMagic[] = "PGDMP";
  for (const char* c = kMagic; *c; ++c) {
    if (archive.byte() != static_cast<unsigned char>(*c)) {
      throw std::runtime_error("the backup is not an archive of pg_dump");
    }
  }
  const int major = archive.byte(), minor = archive.byte();
  archive.byte();  // revision
  if (major != 1 || minor < kOldestMinor || minor > kNewestMinor) {
    throw std::runtime_error("the backup's archive is of format " + std::to_string(major) + "." +
                             std::to_string(minor) + ", which this restore does not read");
  }
  const int intSize = archive.byte(), offsetSize = archive.byte();
  archive.setSizes(intSize, offsetSize);
  if (archive.byte() != kCustomFormat) throw std::runtime_error("the backup's archive is not of the custom format");
  if (minor >= kCompressionByte) {
    archive.byte();
  } else {
    archive.integer();
  }
  for (int field = 0; field < 7; ++field) archive.integer();  // when it was made
  for (int field = 0; field < 3; ++field) archive.text();     // the database, the server's and pg_dump's versions
  const std::int64_t count = archive.integer();
  if (count < 0) throw std::runtime_error("the backup's archive gives a negative count of entries");
  std::vector<DumpEntry> entries;
  for (std::int64_t i = 0; i < count; ++i) {
    DumpEntry entry;
    entry.id = toInt(archive.integer());
    archive.integer();  // whether it has data
    entry.catalog = archive.text();
    entry.oid = archive.text();
    entry.name = archive.text();
    entry.kind = archive.text();
    archive.integer();  // its section
    entry.definition = archive.text();
    archive.text();  // the statement that drops it
    archive.text();  // the COPY that loads its data
    entry.schema = archive.text();
    archive.text();  // its tablespace
    if (minor >= kTableAccessMethod) archive.text();
    entry.owner = archive.text();
    archive.text();  // "false": no OIDs
    for (bool present = true;;) {
      const std::string dependency = archive.text(&present);
      if (!present) break;
      std::size_t end = 0;
      int id = 0;
      try {
        id = std::stoi(dependency, &end);
      } catch (const std::exception&) {
        end = 0;
      }
      if (end == 0 || end != dependency.size()) {
        throw std::runtime_error("the backup's archive names a dependency that is not a number");
      }
      entry.dependencies.push_back(id);
    }
    archive.skipOffset();
    entries.push_back(std::move(entry));
  }
  return entries;
}

}  // namespace Corvell
