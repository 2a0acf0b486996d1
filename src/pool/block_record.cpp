/*
 * Sorts block records by hash and holds the one instantiation of the sorting and merging templates
 * that the header declares extern. Large buffers are split into 256 runs by first hash byte and
 * each run is sorted alone, which is right only while the hash's operator< ranks that byte first,
 * as unsigned.
 */
#include "pool/block_record.h"

#include <algorithm>
#include <cstddef>

namespace Pool {

void sortRecords(std::vector<PoolBlockRecord>::iterator first, std::vector<PoolBlockRecord>::iterator last,
                 const ComparePoolBlockRecordsByHash& compare) {
  const std::size_t n = static_cast<std::size_t>(last - first);
  if (n < 4096) {
    std::sort(first, last, compare);
    return;
  }
  // In-place distribution by the first byte: each misplaced record is
  // swapped straight into the next free place of its byte's run.
  std::size_t begin[257] = {};
  // Counts sit one slot up, so the running sum turns begin[b] into the start of run b and begin[b
  // + 1] into its end: three records of byte 0 and two of byte 1 give 0, 3, 5.
  for (auto it = first; it != last; ++it) ++begin[it->first.data()[0] + 1];
  for (unsigned b = 0; b < 256; ++b) begin[b + 1] += begin[b];
  std::size_t next[256];
  std::copy(begin, begin + 256, next);
  for (unsigned b = 0; b < 256; ++b) {
    // Runs below b are already full, so a misplaced record belongs to a later run, which still has
    // a free place for it.
    while (next[b] < begin[b + 1]) {
      const unsigned byte = first[next[b]].first.data()[0];
      if (byte == b) {
        ++next[b];
      } else {
        std::swap(first[next[b]], first[next[byte]++]);
      }
    }
  }
  for (unsigned b = 0; b < 256; ++b) std::sort(first + begin[b], first + begin[b + 1], compare);
}

}  // namespace Pool

template class SortedRecordIterator<Pool::PoolBlockRecord>;
template class SortedLargeContainer<Pool::PoolBlockRecord, Pool::ComparePoolBlockRecordsByHash>;
template class SortedLargeContainer<Pool::PoolBlockRecord, Pool::ComparePoolBlockRecordsByAddrress>;
template std::string mergeSortedFiles<Pool::PoolBlockRecord, Pool::ComparePoolBlockRecordsByHash>(
    const std::vector<std::string>&, const Pool::ComparePoolBlockRecordsByHash&, const std::string&, bool,
    std::uint32_t);
template std::string mergeSortedFiles<Pool::PoolBlockRecord, Pool::ComparePoolBlockRecordsByAddrress>(
    const std::vector<std::string>&, const Pool::ComparePoolBlockRecordsByAddrress&, const std::string&, bool,
    std::uint32_t);
