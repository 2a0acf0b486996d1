// Fuzzes the registry store's value files as another process or a damaged
// disk could leave them. The input is an entry name (up to the first NUL)
// and the file's bytes. A file with the right magic, length and CRC reads
// as its type and data, and writing that value back gives the same bytes;
// anything else reads as ERROR_REGISTRY_CORRUPT. Enumerated names query
// back to the same value or are refused as names.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <zlib.h>

#include "fuzz_support.h"
#include "platform/registry.h"
#include "platform/registry_file.h"

namespace {

using fuzz_support::check;

const char kKey[] = "SOFTWARE\\Fuzz";

std::uint32_t word(const std::string& bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i)
    value = (value << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
  return value;
}

// What the reader must make of the bytes: false for a damaged file.
bool wellFormed(const std::string& bytes, DWORD& type, std::string& data) {
  if (bytes.size() < 16 || bytes.compare(0, 4, "VRG1") != 0) return false;
  data = bytes.substr(16);
  if (word(bytes, 8) != data.size()) return false;
  const uLong crc = ::crc32(0L, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
  if (word(bytes, 12) != static_cast<std::uint32_t>(crc)) return false;
  type = word(bytes, 4);
  return true;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A value as RegQueryValueExA gives it.
LONG query(HKEY key, const char* name, DWORD& type, std::string& data) {
  DWORD size = 0;
  LONG rc = RegQueryValueExA(key, name, nullptr, &type, nullptr, &size);
  if (rc != ERROR_SUCCESS) return rc;
  data.assign(size, '\0');
  rc = RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&data[0]), &size);
  data.resize(size);
  return rc;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_support::silenceLog();
  fuzz_support::useTemporaryRoot();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::size_t split = std::min(input.find('\0'), input.size());
  std::string entry = input.substr(0, std::min<std::size_t>(split, 200));
  for (char& c : entry) c = c == '/' ? '_' : c;  // one entry of the key's directory
  const std::string bytes = split < input.size() ? input.substr(split + 1) : std::string();

  HKEY key;
  check(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) ==
        ERROR_SUCCESS);
  const std::string dir = fuzz_support::rootPath() + "/registry/HKEY_LOCAL_MACHINE/SOFTWARE/Fuzz";
  const std::string file = dir + "/@" + entry;
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << bytes;
  }

  DWORD expectedType = REG_NONE;
  std::string expectedData;
  const bool good = wellFormed(bytes, expectedType, expectedData);

  char name[512];
  DWORD nameLength = sizeof name;
  DWORD type = REG_NONE;
  DWORD dataSize = 0;
  const LONG enumerated = RegEnumValueA(key, 0, name, &nameLength, nullptr, &type, nullptr, &dataSize);
  check(enumerated == (good ? ERROR_SUCCESS : ERROR_REGISTRY_CORRUPT));
  if (good) {
    check(type == expectedType && dataSize == expectedData.size());
    // The decoded name finds the value again, or is no name a value may have.
    std::string got;
    const LONG queried = query(key, name, type, got);
    check(queried == ERROR_INVALID_NAME || (queried == ERROR_SUCCESS && type == expectedType && got == expectedData));
    // Written back through the store, the value is the same bytes.
    std::filesystem::remove(file);
    check(RegSetValueExA(key, "v", 0, expectedType, reinterpret_cast<const BYTE*>(expectedData.data()),
                         static_cast<DWORD>(expectedData.size())) == ERROR_SUCCESS);
    check(readFile(dir + "/@v") == bytes);
    check(query(key, "v", type, got) == ERROR_SUCCESS && type == expectedType && got == expectedData);
  }
  std::string text;
  platform::export_registry_text("HKEY_LOCAL_MACHINE\\SOFTWARE\\Fuzz", text);
  RegCloseKey(key);
  std::filesystem::remove_all(dir);
  platform::registry_drop_cache();
  return 0;
}
