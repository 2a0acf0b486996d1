#pragma once
// HeaderedFileBase<IndexFileHeader>: a FileBase whose first 512-byte block
// holds an IndexFileHeader. Positions its user sees start after the block;
// a file opened for writing starts with a zero block and feeds every byte
// written from offset 512 on into a running CRC (kind 1, register started
// at 0xFFFFFFFF, never inverted), which commit stores in the header. Data
// is written once, in order: rewriting data would leave the CRC wrong.
// The VFileName form of open is FileBase's and skips the header handling.

#include <cstdint>
#include <memory>

#include "platform/win_types.h"
#include "storage_io/file_base.h"
#include "storage_io/index_file_header.h"

struct crc;

template <typename Header>
class HeaderedFileBase;

template <>
class HeaderedFileBase<IndexFileHeader> : public FileBase {
 public:
  HeaderedFileBase();
  // Closes as close(true) does; logs instead of raising.
  ~HeaderedFileBase() override;

  using FileBase::open;
  // Mode 1 loads the header and stands after the block; mode 2 writes a zero
  // block and starts the CRC; mode 3 leaves the block alone until close.
  void open(const char* path, AccessMode mode, OptimizerHint hint) override;
  // Writes the header image first when it was not written since the open.
  void close(bool flush) override;
  unsigned int write(const void* data, unsigned int length) override;
  std::uint64_t tell() override;
  void seek(std::uint64_t position) override;

  // The data size of a file open for reading.
  LARGE_INTEGER getSize() const;

  IndexFileHeader& header() { return header_; }
  operator IndexFileHeader&() { return header_; }
  void resetHeader();
  // Loads the header of a file open for reading (once per file).
  void readHeader();
  // Writes the block from `header` at offset 0, outside the CRC; the
  // position is then 512.
  void writeHeader(const IndexFileHeader& header);

 protected:
  // The CRC is folded as bytes are written, so the register is final.
  std::uint32_t getRunningCrc() const { return runningCrc_; }
  void destroyCrc();

  IndexFileHeader header_;

 private:
  bool crcActive_ = false;
  std::uint32_t runningCrc_ = 0xFFFFFFFFu;
  std::unique_ptr<crc, std::uint32_t (*)(crc*)> crcObject_;
  bool headerLoaded_ = false;
  bool headerWritten_ = false;
};
