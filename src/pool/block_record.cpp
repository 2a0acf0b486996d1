#include "pool/block_record.h"

template class SortedRecordIterator<Pool::PoolBlockRecord>;
template class SortedLargeContainer<Pool::PoolBlockRecord, Pool::ComparePoolBlockRecordsByHash>;
template class SortedLargeContainer<Pool::PoolBlockRecord, Pool::ComparePoolBlockRecordsByAddrress>;
template std::string mergeSortedFiles<Pool::PoolBlockRecord, Pool::ComparePoolBlockRecordsByHash>(
    const std::vector<std::string>&, const Pool::ComparePoolBlockRecordsByHash&, const std::string&, bool,
    std::uint32_t);
template std::string mergeSortedFiles<Pool::PoolBlockRecord, Pool::ComparePoolBlockRecordsByAddrress>(
    const std::vector<std::string>&, const Pool::ComparePoolBlockRecordsByAddrress&, const std::string&, bool,
    std::uint32_t);
