#pragma once
// The stand-in engine's safeset reader (Pool::SafesetReader) over its pool
// files (drumlet_pool_files.h), made through an export of its own since
// the factory has no slot for it. File i of the reader is the pool's i-th
// file; that file's blocks of the safeset, in order, make its streams,
// `blocksPerStream` to a stream (a file without such blocks has none). A
// block's hash is its stored digest, none when its data is empty.
// readBlockInfo reads the pool file as it was when the stream was got;
// readBlock reads it again, so a test may change a block after loading.

#include <cstdint>
#include <string>

namespace Pool {
class SafesetReader;

// The engine's data of a block: its bytes, filled by readBlock.
class StreamBlockData {
 public:
  std::string bytes;
};
}  // namespace Pool

struct DrumletReaderOptions {
  std::uint32_t safeset = 0;
  std::uint32_t blocksPerStream = 4;
  // Every hash gets this many bytes (the digest cut, or padded with zeros).
  std::uint32_t hashBytes = 16;
  // Not 0: the number of blocks every stream reports.
  std::uint64_t reportedBlocks = 0;
};

// What the readers did since the last reset.
struct DrumletReaderCalls {
  int files = 0;        // getFile
  int streams = 0;      // getStream
  int blockReads = 0;   // readBlock
  int infoReads = 0;    // readBlockInfo
  int validateOff = 0;  // setValidate(false)
  int validateOn = 0;   // setValidate(true)
  int liveObjects = 0;  // readers, files and streams not yet destroyed
};

extern "C" {
// A new reader over the pool in `directory` (a POSIX path), owned by the
// caller; null when the directory holds no pool index.
Pool::SafesetReader* DrumletOpenSafesetReader(const char* directory, const DrumletReaderOptions* options);
void DrumletReaderCallsTaken(DrumletReaderCalls* calls);
void DrumletResetReaderCalls();
}
