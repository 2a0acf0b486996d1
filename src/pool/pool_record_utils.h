#pragma once
// Pool::PoolRecordUtils: the digest of a pool data block and the CRC of a
// SIDF stream block stored in pieces, for the pool engine.
//
// The digest is MD5 over the block as the pool stores it; a block that
// opens with a stream header is hashed up to the end of its stream data,
// leaving out the trailer behind it, so that blocks whose data match
// share a digest.

#include <cstdint>

#include "pool/vault_hash.h"

class FileBase;
struct sidf;

namespace Pool {
namespace PoolRecordUtils {

// 0xFFFFFFFF: no CRC can be given for the block.
constexpr std::uint32_t NO_SIDF_CRC = 0xFFFFFFFFu;

// The digest of `length` bytes in memory. Any thread may call.
void calculateHash(const void* data, std::uint32_t length, VaultHash& hash);
// The digest of `length` bytes of an open pool file from `offset`. Length 0
// gives the empty hash without reading; a short read leaves the hash
// invalid and raises std::exception "Could not read all data from the pool file".
void calculateHash(FileBase& file, std::uint32_t offset, std::uint32_t length, VaultHash& hash);

// The XOR of the standard CRC-32s of the stream data's pieces, as the
// stream header lists their lengths; 0 for a block that opens with another
// field table; NO_SIDF_CRC for a block that is not a stream block, is
// malformed, has a piece size of 0 or under 1024 (more pieces than the
// header lists), or whose pieces run past it. `delta` tells whether the
// trailer carries delta recreation texts. A trailer missing after the
// stream data, or stream data running past the block, raises std::exception
// "Could not parse SMT FID while determining if a block contains delta
// recreation info". The coder serves one thread at a time.
std::uint32_t calculateSidfCrc(const void* data, std::uint32_t length, sidf* coder, bool& delta);
// The same, never raising: a failure is logged, the coder is replaced by a
// fresh one that keeps its CRC calculator, `delta` is false and the result
// NO_SIDF_CRC.
std::uint32_t calculateExistingDataSidfCRC(const void* data, std::uint32_t length, sidf* coder, bool& delta);

}  // namespace PoolRecordUtils
}  // namespace Pool
