#pragma once
// Pool::SafesetReader: the pool engine's reader of one safeset's data, with
// the file and stream objects it hands out (the engine builds them all;
// this library only calls them), and Pool::StreamDataBlock, the block the
// engine fills. Files, streams and blocks are numbered from 0.
//
// Operations are declared in the engine's slot order; each destructor takes
// the place of slots the system never calls, so the last shared pointer
// runs the engine's own destructor.

#include <cstdint>
#include <vector>

#include <boost/shared_ptr.hpp>

namespace Pool {

class StreamBlockData;  // the engine's data of a block

// A block as the engine reads it. This library reads only `hash` (empty
// when the block has none); the other fields are the engine's.
struct StreamDataBlock {
  StreamDataBlock();
  StreamDataBlock(const StreamDataBlock& other);
  StreamDataBlock& operator=(const StreamDataBlock& other);
  ~StreamDataBlock();

  std::uint32_t length;                     // 0 when constructed
  boost::shared_ptr<StreamBlockData> data;  // empty when constructed
  std::uint64_t offset;                     // all bits set when constructed
  std::vector<unsigned char> hash;
  std::uint32_t sequence;  // all bits set when constructed
};

class SafesetStream {
 public:
  // The whole block, its hash included.
  virtual void readBlock(std::uint64_t block, StreamDataBlock& out) = 0;
  // At least the block's hash.
  virtual void readBlockInfo(std::uint64_t block, StreamDataBlock& out) = 0;
  virtual ~SafesetStream();
  virtual std::uint64_t getBlockCount() = 0;
  // Switches the engine's validation of the stream's pool blocks.
  virtual void setValidate(bool validate) = 0;
};

class SafesetFile {
 public:
  virtual boost::shared_ptr<SafesetStream> getStream(std::uint64_t stream) = 0;
  virtual ~SafesetFile();
  virtual std::uint64_t getStreamCount() = 0;
};

class SafesetReader {
 public:
  virtual boost::shared_ptr<SafesetFile> getFile(std::uint64_t file) = 0;
  virtual ~SafesetReader();
  virtual std::uint64_t getFileCount() = 0;
};

}  // namespace Pool
