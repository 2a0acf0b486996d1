// Fuzzes the safeset file-name container's reader: the input's first byte
// picks the header version (below 3: six-byte heads) and the order of name
// and attribute reads, the rest is the data after the header. Lengths come
// from storage, so any input gives names, attribute lists or a
// FileCorruptionError, never a read past the file; names alone never move
// past its end.

#include <cstdint>
#include <fstream>
#include <string>

#include "fuzz_support.h"
#include "pool/names_container.h"
#include "storage_io/file_error.h"

using fuzz_support::check;

extern "C" int LLVMFuzzerInitialize(int*, char***) { return fuzz_support::quietMachine(); }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t control = data[0];
  const std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  {
    Pool::NamesContainer file;
    file.open("C:\\Dir\\names.idx", FileBase::MODE_WRITE, FileBase::HINT_SEQUENTIAL);
    if (!bytes.empty()) file.write(bytes.data(), static_cast<unsigned>(bytes.size()));
    file.commit(false, nullptr);
    file.close(true);
  }
  {
    // The version byte of the header block.
    std::fstream raw(fuzz_support::rootPath() + "/drives/c/Dir/names.idx",
                     std::ios::in | std::ios::out | std::ios::binary);
    raw.seekp(8);
    raw.put(static_cast<char>((control & 1) ? 2 : 9));
  }
  Pool::NamesContainer file;
  file.open("C:\\Dir\\names.idx", FileBase::MODE_READ, FileBase::HINT_SEQUENTIAL);
  try {
    // Names alone, or each name followed by its attribute list.
    const bool withAttributes = (control & 2) != 0;
    while (file.tell() < bytes.size()) {
      const std::uint64_t before = file.tell();
      const VFileName name = file.readName();
      check(file.tell() > before);
      check(static_cast<std::uint64_t>(name.GetLength()) < bytes.size());
      if (withAttributes && file.tell() < bytes.size()) {
        const std::uint64_t start = file.tell();
        std::size_t total = 0;
        for (const auto& attribute : file.readAttributes()) total += attribute.second.size();
        check(file.tell() > start && total < bytes.size());
      }
    }
    if (!withAttributes) {
      // Names alone end at the end of the file, where an empty name stays.
      check(file.tell() == bytes.size());
      check(file.readName().GetLength() == 0 && file.tell() == bytes.size());
    }
  } catch (const FileCorruptionError&) {
  }
  return 0;
}
