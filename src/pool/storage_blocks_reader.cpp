/*
 * Runs in two passes over one safeset. The first fills the hash-ordered list from block
 * information alone, without reading block contents into the list. The second follows the current
 * range and reads each block through a file and a stream object that stay open between calls, so
 * neighbouring blocks share them. After each block the reader looks ahead to the next record to
 * decide which of these objects to keep.
 */
#include "pool/storage_blocks_reader.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/format.hpp>

#include "foundation/hex_text.h"
#include "foundation/log_call.h"
#include "foundation/settings.h"
#include "storage_io/path_helpers.h"
#include "storage_locations/task_storage_descriptor.h"

namespace Pool {

namespace {

constexpr int kPoolModule = 54;
constexpr int kError = 4099;
constexpr int kTrace = 16385;
constexpr unsigned kDefaultEntries = 500000;
// The highest count allowed per stream: with 4294967295 blocks the last number is 4294967294,
// which still fits the record's 32-bit field.
constexpr std::uint64_t kMostBlocks = 0xFFFFFFFFu;

std::string hashText(const std::vector<unsigned char>& bytes) {
  std::string text;
  hexEncode(bytes, text);
  return text;
}

// Name and capacity are set first, so that reserve() and clear() work on a configured list. With
// numbers 3 and 7 the first pattern gives "safeset-3-7-all-blocks-info.tmp".
template <typename List>
void prepare(List& list, const std::string& directory, const char* pattern, std::uint32_t first, std::uint32_t second,
             std::uint32_t capacity) {
  list.setFinalName(directory + boost::str(boost::format(pattern) % first % second));
  list.setCapacity(capacity);
  list.reserve();
  list.clear();
}

// A destructor's clear: failures are logged.
template <typename List>
void clearLogging(List& list) {
  // Catching here keeps exceptions inside the destructor and lets the second list be cleared even
  // when the first one fails.
  try {
    list.clear();
  } catch (const std::exception& error) {
    log_show(kPoolModule, kError, "Error in Pool::StorageBlocksReader::~StorageBlocksReader: %s", error.what());
  } catch (...) {
    log_show(kPoolModule, kError, "%s", "Unknown error in Pool::StorageBlocksReader::~StorageBlocksReader");
  }
}

}  // namespace

StorageBlocksReader::StorageBlocksReader(const DataObjects::TaskDataObject& task,
                                         boost::shared_ptr<SafesetReader> reader, std::uint32_t firstNumber,
                                         std::uint32_t secondNumber)
    : allBlocks_(ComparePoolBlockRecordsByHash(), false),
      requiredBlocks_(ComparePoolBlockRecordsByAddrress(), false),
      task_(task),
      reader_(reader),
      firstNumber_(firstNumber),
      secondNumber_(secondNumber) {
  // A placeholder: only the returned directory is used, as both lists bring their own names.
  std::string name = "dummy.tmp";
  std::string directory = TaskStorageDescriptor::getNextFileLocation(task_, name, true);
  // prepare joins directory and name directly, so the separator must already be there.
  AddTrailingSlash(directory);
  unsigned entries = kDefaultEntries;
  sys_getconfignum("DedupMinEntriesInVector", &entries, kDefaultEntries);
  log_show(kPoolModule, kTrace, "%s", ("DedupMinEntriesInVector:" + std::to_string(entries)).c_str());
  // A setting of 0 or 1 is raised to 2; larger values, such as the default 500000, pass unchanged.
  const std::uint32_t capacity = std::max<std::uint32_t>(entries, 2);
  prepare(allBlocks_, directory, "safeset-%1%-%2%-all-blocks-info.tmp", firstNumber_, secondNumber_, capacity);
  prepare(requiredBlocks_, directory, "safeset-%1%-%2%-required-blocks-info.tmp", firstNumber_, secondNumber_,
          capacity);
}

StorageBlocksReader::~StorageBlocksReader() {
  clearLogging(allBlocks_);
  clearLogging(requiredBlocks_);
  // Released from the inside out: the stream came from the file, and the file from the reader.
  stream_.reset();
  file_.reset();
  reader_.reset();
}

void StorageBlocksReader::loadSafesetBlocks() {
  for (std::uint64_t i = 0; i < reader_->getFileCount(); ++i) {
    const boost::shared_ptr<SafesetFile> file = reader_->getFile(i);
    for (std::uint64_t j = 0; j < file->getStreamCount(); ++j) {
      const boost::shared_ptr<SafesetStream> stream = file->getStream(j);
      stream->setValidate(validate_);
      // The count is asked for again in each round and checked before the end test. An empty
      // stream therefore stops at k = 0 without reading anything.
      for (std::uint64_t k = 0;; ++k) {
        // Block numbers are 32-bit in the records: 2^32 blocks or more cannot be listed.
        const std::uint64_t blocks = stream->getBlockCount();
        if (blocks > kMostBlocks) {
          throw std::runtime_error(boost::str(
              boost::format("Too many blocks for 32-bit block numbers @ File %1% , Stream %2% [ count = %3% ]") % i %
              j % blocks));
        }
        if (k >= blocks) break;
        StreamDataBlock block;
        stream->readBlockInfo(k, block);
        // Skipped before the size check, so a block without a hash is no error here; getNext, in
        // contrast, refuses one.
        if (block.hash.empty()) continue;
        // Must come before the memcpy, which copies a fixed number of bytes and would run past the
        // end of a shorter hash.
        if (block.hash.size() != VaultHash::SIZE) {
          throw std::runtime_error(
              boost::str(boost::format("Block hash size is not compatible with VautlHash @ File %1% , Stream %2% , "
                                       "Block %3% [ size = %4% ]") %
                         i % j % k % block.hash.size()));
        }
        PoolBlockRecord record;
        std::memcpy(record.first.data(), block.hash.data(), VaultHash::SIZE);
        record.second = BlockRecord(i, j, static_cast<std::uint32_t>(k));
        allBlocks_.add(record);
      }
    }
  }
  // Comes after the last add. An exception in the loops skips it, leaving the list unfinalised
  // with the records added so far.
  allBlocks_.finalize(false);
}

void StorageBlocksReader::finalizeRequiredBlocks() {
  // The list is finalised before its iterators are taken, so the range covers the finished order.
  requiredBlocks_.finalize(false);
  setRange(requiredBlocks_.begin(), requiredBlocks_.end());
}

void StorageBlocksReader::setRange(const Position& current, const Position& end) {
  current_ = current;
  end_ = end;
}

bool StorageBlocksReader::getNext(StreamDataBlock& block) {
  if (current_ == end_) return false;
  // A copy, because current_ moves on below while keepObjectsFor still needs the record just read.
  const PoolBlockRecord record = *current_;
  const BlockRecord& at = record.second;
  // Within a range, keepObjectsFor has already dropped what this record cannot use, so an object
  // still set is reused without comparing indexes.
  if (!file_) {
    file_ = reader_->getFile(at.fileIndex);
    stream_ = file_->getStream(at.streamIndex);
    stream_->setValidate(validate_);
  } else if (!stream_) {
    stream_ = file_->getStream(at.streamIndex);
    stream_->setValidate(validate_);
  }
  // Fills the caller's block before the checks, so after an exception it may hold data that failed
  // them.
  stream_->readBlock(at.blockIndex, block);
  if (block.hash.empty()) {
    throw std::runtime_error(boost::str(boost::format("Block hash is empty @ File %1% , Stream %2% , Block %3%") %
                                        at.fileIndex % at.streamIndex % at.blockIndex));
  }
  // A hash of another length than the listed one differs from it too.
  if (block.hash.size() != VaultHash::SIZE ||
      std::memcmp(block.hash.data(), record.first.data(), VaultHash::SIZE) != 0) {
    throw std::runtime_error(boost::str(
        boost::format("Block hashes are different @ File %1% , Stream %2% , Block %3% [ %4% != %5% ]") % at.fileIndex %
        at.streamIndex % at.blockIndex % static_cast<std::string>(record.first) % hashText(block.hash)));
  }
  // Advances only once the checks have passed; keepObjectsFor then compares the finished record
  // with the new current one.
  ++current_;
  keepObjectsFor(record);
  return true;
}

void StorageBlocksReader::keepObjectsFor(const PoolBlockRecord& done) {
  if (current_ == end_) {
    stream_.reset();
    file_.reset();
    return;
  }
  const BlockRecord& next = current_->second;
  // Files are compared first, since a stream index only counts within its file. Going from file 2,
  // stream 0 to file 2, stream 1 drops just the stream; going to file 3, stream 0 drops both,
  // though the stream index is equal.
  if (next.fileIndex != done.second.fileIndex) {
    stream_.reset();
    file_.reset();
  } else if (next.streamIndex != done.second.streamIndex) {
    stream_.reset();
  }
}

}  // namespace Pool
