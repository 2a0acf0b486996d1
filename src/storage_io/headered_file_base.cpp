/*
 * Puts a fixed header block in front of a file's data and shifts positions so that users count
 * from the first data byte. Opening for writing reserves the block and starts the CRC, write folds
 * in the data, and writeHeader fills the block at the end. Opening for reading decodes the block
 * into header_. The flags headerLoaded_ and headerWritten_ decide whether a later readHeader or
 * close still has work to do.
 */
#include "storage_io/headered_file_base.h"

#include <strings.h>

#include <exception>

#include "foundation/crc.h"
#include "foundation/log_call.h"
#include "storage_io/file_error.h"

namespace {

constexpr int kGeneralModule = 1;
constexpr int kError = 4099;
constexpr std::uint64_t kBlock = IndexFileHeader::ROUNDED_SIZE;

}  // namespace

HeaderedFileBase<IndexFileHeader>::HeaderedFileBase() : crcObject_(nullptr, crc_destroy) {}

HeaderedFileBase<IndexFileHeader>::~HeaderedFileBase() {
  try {
    close(true);
  } catch (const std::exception& error) {
    log_show(kGeneralModule, kError, "Error in HeaderedFileBase<struct IndexFileHeader>::~HeaderedFileBase: %s",
             error.what());
  } catch (...) {
    log_show(nullptr, kGeneralModule, kError,
             std::string("Unknown error in HeaderedFileBase<struct IndexFileHeader>::~HeaderedFileBase"));
  }
  destroyCrc();
}

void HeaderedFileBase<IndexFileHeader>::open(const char* path, AccessMode mode, OptimizerHint hint) {
  // Reopening the same path, compared without case, keeps the loaded header, and readHeader then
  // returns early. Another path forces a new load.
  if (headerLoaded_ && strcasecmp(path ? path : "", getName()->c_str()) != 0) headerLoaded_ = false;
  headerWritten_ = false;
  runningCrc_ = 0xFFFFFFFFu;
  FileBase::open(path, mode, hint);
  if (mode == MODE_READ) {
    readHeader();
    // Needed in both cases: readHeader returns to the position it found, and does not move at all
    // when the header was already loaded.
    FileBase::seek(kBlock);
  } else if (mode == MODE_WRITE) {
    crcObject_.reset(crc_create(CRC_PACKET));
    crcActive_ = true;
    header_ = IndexFileHeader();
    writeHeader(header_);
    // writeHeader has just set the flag, but this block is a placeholder. Clearing it makes close
    // write header_ unless a real writeHeader came in between.
    headerWritten_ = false;
  }
}

unsigned int HeaderedFileBase<IndexFileHeader>::write(const void* data, unsigned int length) {
  // Bytes written into the first block are not data.
  if (crcActive_ && FileBase::tell() >= kBlock) {
    runningCrc_ = crc_byte_calculate(crcObject_.get(), static_cast<const char*>(data), length, runningCrc_);
  }
  return FileBase::write(data, length);
}

std::uint64_t HeaderedFileBase<IndexFileHeader>::tell() { return FileBase::tell() - kBlock; }

void HeaderedFileBase<IndexFileHeader>::seek(std::uint64_t position) { FileBase::seek(position + kBlock); }

LARGE_INTEGER HeaderedFileBase<IndexFileHeader>::getSize() const {
  LARGE_INTEGER size;
  // Signed arithmetic: a file of 548 bytes holds 36 bytes of data.
  size.QuadPart = static_cast<std::int64_t>(getPhysicalSize()) - static_cast<std::int64_t>(kBlock);
  return size;
}

void HeaderedFileBase<IndexFileHeader>::resetHeader() {
  header_ = IndexFileHeader();
  headerLoaded_ = false;
}

void HeaderedFileBase<IndexFileHeader>::readHeader() {
  if (getMode() != MODE_READ) {
    throw FileError(getName()->c_str(), "Attempt to verify a file opened for writing is not permitted.");
  }
  if (headerLoaded_) return;
  header_ = IndexFileHeader();
  const std::uint64_t position = FileBase::tell();
  FileBase::seek(0);
  unsigned char block[kBlock] = {};
  // Only a read of nothing fails here. A file of 3 bytes leaves the rest of the block zero and is
  // judged by its decoded fields.
  if (read(block, kBlock) == 0) throw FileCorruptionError(getName()->c_str(), "Can not read file header");
  header_ = IndexFileHeader::decode(block);
  FileBase::seek(position);
  headerLoaded_ = true;
}

void HeaderedFileBase<IndexFileHeader>::writeHeader(const IndexFileHeader& header) {
  unsigned char block[kBlock] = {};
  header.encode(block);
  FileBase::seek(0);
  FileBase::write(block, kBlock);
  headerWritten_ = true;
}

void HeaderedFileBase<IndexFileHeader>::destroyCrc() {
  crcActive_ = false;
  crcObject_.reset();
}

void HeaderedFileBase<IndexFileHeader>::close(bool flush) {
  if (isOpened() && getMode() == MODE_WRITE && !headerWritten_ && flush) {
    try {
      writeHeader(header_);
    } catch (const FileError&) {
      // The file is closed without a flush before the error goes on, so the caller gets back a
      // closed object.
      destroyCrc();
      FileBase::close(false);
      throw;
    }
  }
  destroyCrc();
  FileBase::close(flush);
}
