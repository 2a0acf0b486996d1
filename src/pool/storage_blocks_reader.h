#pragma once
// Pool::StorageBlocksReader: serves deduplication in the pool engine. It
// walks every block of one safeset through the engine's SafesetReader and
// lists each block's hash and address ordered by hash (the all-blocks
// list); the engine then fills the required-blocks list (ordered by
// address) from it, and getNext reads those blocks back one by one in that
// order, checking that each still has the hash it was listed with. Both
// lists spill to temporary files beside the task's files when they outgrow
// "DedupMinEntriesInVector" records:
//   <dir>safeset-<first>-<second>-all-blocks-info.tmp
//   <dir>safeset-<first>-<second>-required-blocks-info.tmp
// and their chunk and merge files; the destructor deletes them all.
//
// Order of calls: construct, setDoValidatePoolBlocks (optional),
// loadSafesetBlocks, the required list and the range (addRequiredBlock,
// finalizeRequiredBlocks or setRange), getNext until false. One thread.

#include <cstdint>

#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>

#include "database/task_data_object.h"
#include "pool/block_record.h"
#include "pool/safeset_reader.h"
#include "pool/sorted_large_container.h"

namespace Pool {

class StorageBlocksReader : private boost::noncopyable {
 public:
  typedef SortedLargeContainer<PoolBlockRecord, ComparePoolBlockRecordsByHash> AllBlocks;
  typedef SortedLargeContainer<PoolBlockRecord, ComparePoolBlockRecordsByAddrress> RequiredBlocks;
  typedef SortedRecordIterator<PoolBlockRecord> Position;

  // The two numbers only name the files. Reads the setting, names the
  // files in the directory the task's next file would go to (made when
  // missing); nothing is written yet.
  StorageBlocksReader(const DataObjects::TaskDataObject& task, boost::shared_ptr<SafesetReader> reader,
                      std::uint32_t firstNumber, std::uint32_t secondNumber);
  // Deletes both lists' files, then releases the engine's objects.
  virtual ~StorageBlocksReader();

  // Handed to every stream object opened afterwards; true at first.
  void setDoValidatePoolBlocks(bool validate) { validate_ = validate; }

  // Lists every block that has a hash; a hash of other than 16 bytes, or a
  // stream of 2^32 or more blocks, raises std::exception.
  void loadSafesetBlocks();

  // The next block of the range, read through the engine into `block`;
  // false when the range is done (or was never set). A block without a
  // hash, or whose hash is not the one listed, raises std::exception and
  // leaves the position on it.
  virtual bool getNext(StreamDataBlock& block);

  // The engine's side.
  AllBlocks& allBlocks() { return allBlocks_; }
  RequiredBlocks& requiredBlocks() { return requiredBlocks_; }
  void addRequiredBlock(const PoolBlockRecord& record) { requiredBlocks_.add(record); }
  // Finalises the required list (a file only when it spilled) and sets the
  // range to all of it.
  void finalizeRequiredBlocks();
  // The records getNext hands out: from `current` up to `end`.
  void setRange(const Position& current, const Position& end);

 private:
  // Drops the engine's objects that the record now current does not use.
  void keepObjectsFor(const PoolBlockRecord& done);

  AllBlocks allBlocks_;
  RequiredBlocks requiredBlocks_;
  Position current_;
  Position end_;
  DataObjects::TaskDataObject task_;
  boost::shared_ptr<SafesetReader> reader_;
  boost::shared_ptr<SafesetFile> file_;
  boost::shared_ptr<SafesetStream> stream_;
  std::uint32_t firstNumber_;
  std::uint32_t secondNumber_;
  bool validate_ = true;
};

}  // namespace Pool
