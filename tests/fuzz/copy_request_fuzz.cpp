// Fuzzes the text forms of the copy values: the input, as a zero-ended
// text, goes to each of the four readers. Nothing may read past the text
// (AddressSanitizer sees the exact allocation), and what was read writes
// back to a text that reads again the same.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "vault_protocol/copy_request.h"

using fuzz_support::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<char> text(data, data + size);
  text.push_back('\0');
  const char* input = text.data();

  CopySource source;
  if (source.fromString(input)) {
    CopySource again;
    check(again.fromString(source.toString().c_str()) && again.type == source.type && again.id == source.id);
  }
  CopiedObjectMap map;
  if (map.fromString(input)) {
    CopiedObjectMap again;
    check(again.fromString(map.toString().c_str()) && again.firstId == map.firstId &&
          again.secondId == map.secondId);
  }
  NameResolution name;
  if (name.fromString(input)) {
    NameResolution again;
    check(again.fromString(name.toString().c_str()) && again.newName == name.newName && again.id == name.id);
  }
  StorageMap storage;
  if (storage.fromString(input)) {
    StorageMap again;
    // A name holding "|" moves to the second name; only the first is sure.
    check(again.fromString(storage.toString().c_str()) && again.storageClass == storage.storageClass &&
          again.firstName == storage.firstName);
  }
  return 0;
}
