#pragma once
// Inspection and repair of one pool stream block in memory: a SIDF stream
// header, the stream data it announces and, as a rule, a stream trailer.
// Blocks come from pools written by older clients and formats, so every
// count in the header is checked against the block before it is used. And
// the order in which the streams of one file are kept.

#include <cstdint>

#include <boost/shared_array.hpp>

// The bytes that are header, data and the following table; the whole
// length when that cannot be told. Never raises.
void truncateUnusedSmhBuffer(const char* data, std::uint32_t length, std::uint32_t* used);

// The header's block_size; std::runtime_error when the block does not
// begin with a stream header.
std::uint16_t getDeltaBlockSize(const boost::shared_array<char>& block, std::uint32_t length);

// Drops block entries past the end of a stream of `total` bytes (trim not
// 0), rewrites the header's stream length (trim 0), and cuts unused bytes
// after the trailer. True when the block or its length changed; the block
// may be replaced by a new one. Only shrinks: growth raises
// VaultUtilities::Error (module 17, message 4099).
bool adjustStreamLength(boost::shared_array<char>& block, std::uint32_t& length, unsigned trim, std::int64_t total,
                        std::uint16_t expectedBlockSize);

// Sets expanded_size to original_size in a new block; true when it changed.
bool fixExpandedStreamSize(boost::shared_array<char>& block, std::uint32_t& length);

// The order of two streams of a file by type, then by name: -1, 0 or 1.
int sidf_strmcomp(std::uint16_t typeA, std::uint16_t typeB, const char* nameA, const char* nameB);
