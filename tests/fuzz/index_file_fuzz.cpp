// Fuzzes index files as a damaged disk or another writer could leave them:
// the input is the whole file. Opening it for reading and verifying it with
// the CRC may only raise file errors, with the code the first block calls
// for (worked out here from the bytes and zlib), recognition must agree
// with the signature, and nothing may be written to the file.

#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "fuzz_support.h"
#include "storage_io/file_error.h"
#include "storage_io/index_file_base.h"

namespace {

using fuzz_support::check;

const char kName[] = "f.idx";

std::uint32_t word(const std::string& bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
  return value;
}

// The error value verify must raise; 0 when the file passes.
unsigned expectedCode(const std::string& bytes) {
  if (bytes.empty()) return 4099;  // no first block at all
  std::string block = bytes.substr(0, 512);
  block.resize(512, '\0');
  if (word(block, 0) != 0xADDEDBEEu) return 1;
  if (static_cast<unsigned char>(block[8]) >= 10) return 2;
  if (std::string(block.c_str() + 15, strnlen(block.c_str() + 15, 40)) != kName) return 3;
  const std::string data = bytes.size() > 512 ? bytes.substr(512) : std::string();
  const auto crc = static_cast<std::uint32_t>(
      ::crc32(0L, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
  if (word(block, 9) != ~crc) return 4;
  return 0;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_support::silenceLog();
  fuzz_support::useTemporaryRoot();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const std::string posix = fuzz_support::rootPath() + "/drives/c/Dir/" + kName;
  {
    std::ofstream out(posix, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  const std::string path = std::string("C:\\Dir\\") + kName;
  unsigned code = 0;
  try {
    IndexFileBase file;
    file.open(path.c_str(), FileBase::MODE_READ, FileBase::HINT_NONE);
    file.verify(true);
  } catch (const FileCorruptionError& error) {
    code = error.getErrVal();
  }
  check(code == expectedCode(bytes));
  check(IndexFileBase::isIndexFile(path) == (size >= 4 && word(bytes, 0) == 0xADDEDBEEu));
  check(readFile(posix) == bytes);
  return 0;
}
