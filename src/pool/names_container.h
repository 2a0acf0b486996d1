#pragma once
// Pool::NamesContainer: the index file of a safeset's file names. After the
// 512-byte header block come name records, each optionally followed by an
// attribute list; the caller decides which follows which.
//
//   name record:    u32 L (name length + 1), u32 name space, L bytes (the
//                   name and its zero); an empty name is one u32 0. Files of
//                   header version below 3 have a 6-byte head: u16 L, u32.
//   attribute list: per attribute u32 n, u32 type, n bytes, in ascending
//                   type; ended by u32 0; an empty map is written as nothing.
//                   An empty value cannot be stored (its length would end
//                   the list) and is left out.
//
// Lengths come from storage: each is checked against the bytes left before
// anything is allocated or read. At the end of the file readName answers
// an empty name and stays there; a record cut short is a read error. Read
// errors are FileCorruptionError with the container's name.

#include <cstdint>
#include <map>
#include <vector>

#include "foundation/file_name.h"
#include "storage_io/index_file_base.h"

namespace Pool {

typedef std::uint32_t FileAttributeType;
typedef std::map<FileAttributeType, std::vector<char>> FileAttributes;

class NamesContainer : public IndexFileBase {
 public:
  NamesContainer() = default;
  ~NamesContainer() override = default;

  void writeName(const VFileName* name);
  VFileName readName();
  void writeAttributes(const FileAttributes& attributes);
  FileAttributes readAttributes();

 private:
  // Bytes from the current position to the end of the file.
  std::uint64_t bytesLeft();
  [[noreturn]] void corrupt(const std::string& text);
};

}  // namespace Pool
