// The stand-in engine's safeset reader (see drumlet_safeset_reader.h).

#include "tests/standins/drumlet/drumlet_safeset_reader.h"

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <vector>

#include <boost/make_shared.hpp>

#include "pool/safeset_reader.h"
#include "tests/standins/drumlet/drumlet_pool_files.h"

// Reaches a block in three steps. The exported open function reads the index into a Reader,
// getFile resolves a file name to a path for a File, and getStream gives a Stream a window onto
// that file's matching blocks. The three classes copy their path and options, so a File or Stream
// does not depend on the object that made it. A block number becomes a file position by filtering
// on the safeset number and then adding the stream's offset. Calls and live objects are tallied in
// process-wide counters, which the last two exports copy out and reset.
#define DRUMLET_EXPORT extern "C" __attribute__((visibility("default")))

namespace drumlet {
namespace {

struct Counters {
  std::atomic<int> files{0}, streams{0}, blockReads{0}, infoReads{0}, validateOff{0}, validateOn{0}, live{0};
};
Counters counters;

// Counts the engine objects alive.
struct Live {
  Live() { ++counters.live; }
  // A copy is destroyed like any other object, so it has to count itself. The implicit copy
  // constructor would skip the increment and let the tally drop too low.
  Live(const Live&) : Live() {}
  ~Live() { --counters.live; }
};

// The positions in a pool file of the blocks of one safeset.
std::vector<std::size_t> blocksOf(const std::vector<Block>& blocks, std::uint32_t safeset) {
  std::vector<std::size_t> at;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    if (blocks[i].safeset == safeset) at.push_back(i);
  }
  return at;
}

class Stream : public Pool::SafesetStream {
 public:
  Stream(const std::string& path, const DrumletReaderOptions& options, std::uint64_t first)
      : path_(path), options_(options), first_(first), snapshot_(readPoolFile(path)) {}

  void readBlock(std::uint64_t block, Pool::StreamDataBlock& out) override {
    ++counters.blockReads;
    // The position is worked out again from the fresh read, since the file may have changed. When
    // the block is gone, fill throws before it touches `out`.
    const std::vector<Block> now = readPoolFile(path_);
    fill(now, block, out);
    // A new buffer for each call leaves bytes handed out earlier unchanged.
    out.data = boost::make_shared<Pool::StreamBlockData>();
    out.data->bytes = now[position(now, block)].data;
    out.length = static_cast<std::uint32_t>(out.data->bytes.size());
  }
  void readBlockInfo(std::uint64_t block, Pool::StreamDataBlock& out) override {
    ++counters.infoReads;
    // `out` stays as the caller passed it, whereas readBlock throws for such a block.
    if (block >= realCount(snapshot_)) return;  // reported, not stored: no hash
    fill(snapshot_, block, out);
  }
  std::uint64_t getBlockCount() override {
    return options_.reportedBlocks ? options_.reportedBlocks : realCount(snapshot_);
  }
  void setValidate(bool validate) override { ++(validate ? counters.validateOn : counters.validateOff); }

 private:
  std::uint64_t realCount(const std::vector<Block>& blocks) const {
    const std::uint64_t all = blocksOf(blocks, options_.safeset).size();
    // The inner min keeps the unsigned subtraction from wrapping when the file now has fewer
    // blocks than first_. With 4 per stream and first_ 8, 10 blocks give min(4, 2) = 2, and 6
    // blocks give 0.
    return std::min<std::uint64_t>(options_.blocksPerStream, all - std::min(all, first_));
  }
  std::size_t position(const std::vector<Block>& blocks, std::uint64_t block) const {
    const std::vector<std::size_t> at = blocksOf(blocks, options_.safeset);
    if (block >= realCount(blocks)) throw std::out_of_range("Drumlet: no such block");
    return at[first_ + block];
  }
  void fill(const std::vector<Block>& blocks, std::uint64_t block, Pool::StreamDataBlock& out) const {
    const Block& stored = blocks[position(blocks, block)];
    out.hash.clear();
    // Returning before the resize keeps the hash of an empty block at length zero instead of
    // padding it to hashBytes zeros.
    if (stored.data.empty()) return;
    out.hash.assign(stored.digest.begin(), stored.digest.end());
    out.hash.resize(options_.hashBytes, 0);
  }

  Live live_;
  std::string path_;
  DrumletReaderOptions options_;
  std::uint64_t first_;  // the stream's first block among the file's blocks of the safeset
  std::vector<Block> snapshot_;
};

class File : public Pool::SafesetFile {
 public:
  File(const std::string& path, const DrumletReaderOptions& options) : path_(path), options_(options) {}

  boost::shared_ptr<Pool::SafesetStream> getStream(std::uint64_t stream) override {
    // Counted before the range check, so a refused request shows in the tally too.
    ++counters.streams;
    if (stream >= getStreamCount()) throw std::out_of_range("Drumlet: no such stream");
    return boost::make_shared<Stream>(path_, options_, stream * options_.blocksPerStream);
  }
  std::uint64_t getStreamCount() override {
    const std::uint64_t blocks = blocksOf(readPoolFile(path_), options_.safeset).size();
    // Rounds up so that a last, partly filled stream counts: with 4 per stream, 10 blocks give 13
    // / 4 = 3 and no blocks give 3 / 4 = 0.
    return (blocks + options_.blocksPerStream - 1) / options_.blocksPerStream;
  }

 private:
  Live live_;
  std::string path_;
  DrumletReaderOptions options_;
};

class Reader : public Pool::SafesetReader {
 public:
  Reader(const std::string& directory, const PoolIndex& index, const DrumletReaderOptions& options)
      : directory_(directory), index_(index), options_(options) {}

  boost::shared_ptr<Pool::SafesetFile> getFile(std::uint64_t file) override {
    ++counters.files;
    if (file >= index_.files.size()) throw std::out_of_range("Drumlet: no such file");
    return boost::make_shared<File>(poolFilePath(directory_, index_, index_.files[file]), options_);
  }
  std::uint64_t getFileCount() override { return index_.files.size(); }

 private:
  Live live_;
  std::string directory_;
  PoolIndex index_;
  DrumletReaderOptions options_;
};

}  // namespace
}  // namespace drumlet

DRUMLET_EXPORT Pool::SafesetReader* DrumletOpenSafesetReader(const char* directory,
                                                             const DrumletReaderOptions* options) {
  drumlet::PoolIndex index;
  if (!drumlet::readIndex(directory, index)) return nullptr;
  DrumletReaderOptions chosen = *options;
  // getStreamCount divides by this value, so it must not be zero. The change is made to a copy,
  // and the caller's options stay as they were.
  if (chosen.blocksPerStream == 0) chosen.blocksPerStream = 1;
  return new drumlet::Reader(directory, index, chosen);
}

DRUMLET_EXPORT void DrumletReaderCallsTaken(DrumletReaderCalls* calls) {
  using drumlet::counters;
  calls->files = counters.files;
  calls->streams = counters.streams;
  calls->blockReads = counters.blockReads;
  calls->infoReads = counters.infoReads;
  calls->validateOff = counters.validateOff;
  calls->validateOn = counters.validateOn;
  calls->liveObjects = counters.live;
}

DRUMLET_EXPORT void DrumletResetReaderCalls() {
  using drumlet::counters;
  counters.files = counters.streams = counters.blockReads = counters.infoReads = 0;
  // The live count is left out: objects still alive will decrement it later, and a reset would
  // send it below zero.
  counters.validateOff = counters.validateOn = 0;
}
