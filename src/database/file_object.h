#pragma once
// FileObject: a file as replication compares it between vaults, by name
// (without regard to case) and by the MD5 digest of its content. A plain
// value, copied freely; not a row of the vault database.

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/file_name.h"

namespace DataObjects {

class FileObject {
 public:
  // Given by the creator and carried; the walk never reads it.
  enum FILE_LOCATION : std::uint32_t {};

  static constexpr std::size_t HASH_SIZE = 16;

  FileObject();
  // The four values 0, the hash 16 zero bytes and the text empty; then the
  // hash of the file's content when `computeHash`.
  FileObject(const VFileName& name, bool computeHash, const std::string& guid, std::uint16_t attributes,
             FILE_LOCATION location);
  FileObject(const FileObject&) = default;
  FileObject& operator=(const FileObject&) = default;
  virtual ~FileObject() = default;

  std::string toString() const { return name.GetPath(); }

  // Recomputes the hash from the file named. A file that cannot be opened
  // or read is logged and leaves an empty hash, which equals no digest; an
  // empty file gives 16 zero bytes. Raises only what is not a std::exception.
  static void computeFileHash(FileObject& file);

  // Names compared as the C library does without regard to case; equal
  // names then ordered by the hash bytes, unsigned, a prefix first.
  bool operator==(const FileObject& other) const;
  bool operator!=(const FileObject& other) const { return !(*this == other); }
  bool operator<(const FileObject& other) const;

  VFileName name;
  std::string guid;
  std::uint16_t attributes = 0xFFFF;
  FILE_LOCATION location = FILE_LOCATION(0);
  std::uint32_t extraValues[4] = {0, 0, 0, 0};
  std::vector<unsigned char> hash;
  std::string extraText;
};

}  // namespace DataObjects
