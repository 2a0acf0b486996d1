// Fuzzes binary-stream reads of outside bytes. The first byte gives the
// number of calls, the next bytes choose them; the rest is the data, read
// once as a memory stream and once as a file. Only VaultUtilities::Error
// may leave a call, and both modes must give the same values and stop at
// the same call with the same message.

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "foundation/error.h"
#include "fuzz_support.h"
#include "storage_io/binary_stream.h"

namespace {

using fuzz_support::check;

// What the calls gave, one line per call, then the message that stopped them.
std::string run(VBinaryStream& stream, const std::vector<std::uint8_t>& calls) {
  std::string trace;
  try {
    for (std::uint8_t call : calls) {
      switch (call % 12) {
        case 0: { unsigned char v = 0; stream.ReadByte(v); trace += std::to_string(v); break; }
        case 1: { std::int16_t v = 0; stream.ReadInt16(v); trace += std::to_string(v); break; }
        case 2: { std::int32_t v = 0; stream.ReadInt32(v, call / 12 % 5); trace += std::to_string(v); break; }
        case 3: { std::int64_t v = 0; stream.ReadInt64(v, call / 12 % 9); trace += std::to_string(v); break; }
        case 4: { VBigInt v; stream.ReadInt64(v, call / 12 % 9); trace += v.GetNumStr(); break; }
        case 5: trace += stream.ReadString(); break;
        case 6: { char b[8]; stream.ReadString(b, sizeof b); trace += b; break; }
        case 7: { std::string t; stream.ReadString2(t); trace += t; break; }
        case 8: { char b[8]; stream.ReadString2(b, sizeof b); trace += b; break; }
        case 9: { isotime d; stream.ReadDate(d); trace += std::to_string(d.year); break; }
        case 10: { char b[5]; stream.ReadBytes(b, call / 12 % 6); trace += std::string(b, call / 12 % 6); break; }
        case 11: { stream.UngetByte(0); trace += std::to_string(stream.AtEndOfStream()); break; }
      }
      trace += '\n';
    }
  } catch (const VaultUtilities::Error& error) {
    trace += "error " + std::to_string(error.getErrorId());
  }
  return trace;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_support::silenceLog();
  fuzz_support::useTemporaryRoot();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t count = std::min<std::size_t>(data[0] % 32, size - 1);
  const std::vector<std::uint8_t> calls(data + 1, data + 1 + count);
  std::vector<unsigned char> bytes(data + 1 + count, data + size);

  VBinaryStream memory;
  memory.Open(bytes.data(), static_cast<unsigned>(bytes.size()), VBinaryStream::READ);
  const std::string inMemory = run(memory, calls);

  const std::string posix = fuzz_support::rootPath() + "/drives/c/Dir/stream.bin";
  {
    std::ofstream out(posix, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  VBinaryStream file;
  file.Open("C:\\Dir\\stream.bin", VBinaryStream::READ);
  const std::string inFile = run(file, calls);
  check(inMemory == inFile);
  return 0;
}
