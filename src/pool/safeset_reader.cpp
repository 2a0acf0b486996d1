/*
 * Defines out of line the copying and destruction the header only declares, and starts a block
 * with zero length and all-ones offset and sequence.
 */
#include "pool/safeset_reader.h"

namespace Pool {

StreamDataBlock::StreamDataBlock() : length(0), offset(~std::uint64_t{0}), sequence(~std::uint32_t{0}) {}
StreamDataBlock::StreamDataBlock(const StreamDataBlock& other) = default;
StreamDataBlock& StreamDataBlock::operator=(const StreamDataBlock& other) = default;
StreamDataBlock::~StreamDataBlock() = default;

SafesetStream::~SafesetStream() = default;
SafesetFile::~SafesetFile() = default;
SafesetReader::~SafesetReader() = default;

}  // namespace Pool
