#pragma once
// The block record of a safeset's block lists: a block's hash and its
// address (safeset file, stream in the file, block in the stream), 40
// bytes in memory and in the lists' files:
//
//   offset  size  field
//        0    16  the block's VaultHash
//       16     8  fileIndex    (little-endian, as every number below)
//       24     8  streamIndex
//       32     4  blockIndex
//       36     4  zero
//
// and its two orders: by hash (addresses play no part, so records with one
// hash are equivalent) and by address (the hash plays no part).

#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/coding.h"
#include "pool/sorted_large_container.h"
#include "pool/vault_hash.h"

namespace Pool {

struct BlockRecord {
  BlockRecord() = default;
  BlockRecord(std::uint64_t file, std::uint64_t stream, std::uint32_t block)
      : fileIndex(file), streamIndex(stream), blockIndex(block) {}

  std::uint64_t fileIndex = 0;
  std::uint64_t streamIndex = 0;
  std::uint32_t blockIndex = 0;
  // The record's last four bytes are alignment, always written as zero.
};

typedef std::pair<VaultHash, BlockRecord> PoolBlockRecord;

struct ComparePoolBlockRecordsByHash {
  bool operator()(const PoolBlockRecord& a, const PoolBlockRecord& b) const { return a.first < b.first; }
};

struct ComparePoolBlockRecordsByAddrress {
  bool operator()(const PoolBlockRecord& a, const PoolBlockRecord& b) const {
    if (a.second.fileIndex != b.second.fileIndex) return a.second.fileIndex < b.second.fileIndex;
    if (a.second.streamIndex != b.second.streamIndex) return a.second.streamIndex < b.second.streamIndex;
    return a.second.blockIndex < b.second.blockIndex;
  }
};

// Hash order for a buffer of block records, faster than std::sort alone:
// the records are first put in place by their first hash byte, then each
// run is sorted. Records of equal hashes come in no fixed order.
void sortRecords(std::vector<PoolBlockRecord>::iterator first, std::vector<PoolBlockRecord>::iterator last,
                 const ComparePoolBlockRecordsByHash& compare);

}  // namespace Pool

template <>
struct SortedRecordCodec<Pool::PoolBlockRecord> {
  static constexpr std::uint32_t SIZE = 40;

  static void encode(const Pool::PoolBlockRecord& record, unsigned char* image) {
    std::memcpy(image, record.first.data(), Pool::VaultHash::SIZE);
    coding::put_le64(image + 16, record.second.fileIndex);
    coding::put_le64(image + 24, record.second.streamIndex);
    coding::put_le32(image + 32, record.second.blockIndex);
    coding::put_le32(image + 36, 0);
  }
  static Pool::PoolBlockRecord decode(const unsigned char* image) {
    Pool::PoolBlockRecord record;
    std::memcpy(record.first.data(), image, Pool::VaultHash::SIZE);
    record.second.fileIndex = coding::get_le64(image + 16);
    record.second.streamIndex = coding::get_le64(image + 24);
    record.second.blockIndex = coding::get_le32(image + 32);
    return record;
  }
  // The merge's sentinel: the invalid hash and every address bit set.
  static Pool::PoolBlockRecord largest() {
    return Pool::PoolBlockRecord(Pool::VaultHash(), Pool::BlockRecord(~std::uint64_t{0}, ~std::uint64_t{0}, ~0u));
  }
};

// The pool library's own instances, compiled once with it.
extern template class SortedRecordIterator<Pool::PoolBlockRecord>;
extern template class SortedLargeContainer<Pool::PoolBlockRecord, Pool::ComparePoolBlockRecordsByHash>;
extern template class SortedLargeContainer<Pool::PoolBlockRecord, Pool::ComparePoolBlockRecordsByAddrress>;
extern template std::string mergeSortedFiles<Pool::PoolBlockRecord, Pool::ComparePoolBlockRecordsByHash>(
    const std::vector<std::string>&, const Pool::ComparePoolBlockRecordsByHash&, const std::string&, bool,
    std::uint32_t);
extern template std::string mergeSortedFiles<Pool::PoolBlockRecord, Pool::ComparePoolBlockRecordsByAddrress>(
    const std::vector<std::string>&, const Pool::ComparePoolBlockRecordsByAddrress&, const std::string&, bool,
    std::uint32_t);
