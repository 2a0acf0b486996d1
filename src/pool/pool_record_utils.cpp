/*
 * Computes MD5 digests of pool data blocks, from memory or from an open file, and XOR-folded CRCs
 * of the pieces of stream blocks. The file form of the digest reads its range into a buffer and
 * hands it to the memory form, which parses the stream header first if the block's first byte
 * suggests one. Digests use a parser kept for each thread, while the CRC functions work on the
 * caller's coder and leave it changed. The raising CRC function does the work; the other wraps it
 * and turns its errors into a result.
 */
#include "pool/pool_record_utils.h"

#include <cstring>
#include <memory>
#include <stdexcept>

#include "formats/sidf.h"
#include "foundation/crc.h"
#include "foundation/log_call.h"
#include "foundation/md5.h"
#include "storage_io/file_base.h"

namespace Pool {
namespace PoolRecordUtils {

namespace {

constexpr int kSystemModule = 1;
constexpr int kPoolModule = 54;
constexpr int kInformation = 4097;
constexpr int kWarning = 4098;
constexpr int kFatal = 4100;

constexpr std::uint32_t kStreamHeader = 0x1D;
constexpr std::uint32_t kStreamTrailer = 0x1E;
constexpr std::uint32_t kLargeBlock = 0x100000;
// The pieces of a stream block cover 32 KiB; the header lists up to 32 lengths.
constexpr std::uint32_t kPiecedBytes = 32768;
constexpr std::uint32_t kListedPieces = 32;

const char kNoTrailer[] = "Could not parse SMT FID while determining if a block contains delta recreation info";

// Each thread parses through a coder of its own, so blocks hash in
// parallel with no lock between them.
sidf& threadCoder() {
  static thread_local sidf coder;
  return coder;
}

// The bytes of the block the digest covers: a stream header and its data,
// or the whole block.
std::uint32_t hashedLength(const unsigned char* bytes, std::uint32_t length) {
  sidf& coder = threadCoder();
  sidf_set_buffer(&coder, const_cast<unsigned char*>(bytes), length);
  std::uint32_t fid = 0;
  std::uint32_t taken = 0;
  int result = 0;
  try {
    result = sidf_get_fldtbl(&coder, &fid, &taken);
  } catch (const std::exception& error) {
    log_show(kSystemModule, kWarning, "%s",
             "Unable to calculate block hash value. Block hash will be marked as invalid.");
    log_show(kSystemModule, kWarning, "Could not parse SIDF while determining if it contains stream data: '%s'",
             error.what());
    // Joins the path of an incomplete table below: the coder is reset, so no half-read state
    // reaches the thread's next block, and the whole block is hashed.
    result = 0;
  }
  if (result != 1) {
    coder.reset();
    return length;
  }
  if (fid != kStreamHeader) return length;
  // Summed in 64 bits because the stated size comes from the block: 40 + 0xFFFFFFFF would wrap to
  // 39 in 32 bits and pass the comparison.
  const std::uint64_t covered = std::uint64_t{taken} + coder.smh.stream_size;
  return covered < length ? static_cast<std::uint32_t>(covered) : length;
}

}  // namespace

void calculateHash(const void* data, std::uint32_t length, VaultHash& hash) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  std::uint32_t n = length;
  if (length > 0 && bytes[0] == kStreamHeader) n = hashedLength(bytes, length);
  try {
    md5_context context;
    md5_init(&context);
    md5_update(&context, bytes, n);
    md5_final(&context);
    std::memcpy(hash.data(), context.digest, VaultHash::SIZE);
  } catch (...) {
    log_show(kPoolModule, kFatal, "%s", "Failed to calculate data Hash due to MDA failure");
    throw;
  }
}

void calculateHash(FileBase& file, std::uint32_t offset, std::uint32_t length, VaultHash& hash) {
  // Done first, so that an exception on the way leaves the hash invalid instead of holding an
  // earlier digest.
  hash.invalidate();
  const bool large = length > kLargeBlock;
  if (large) {
    log_show(kPoolModule, kWarning, "Hash calculation: trying to allocate an unusually large memory block (%d KBytes)",
             static_cast<int>(length >> 10));
  }
  if (length == 0) {
    hash.clear();
    return;
  }
  std::unique_ptr<unsigned char[]> buffer(new unsigned char[length]);
  if (large) log_show(kPoolModule, kInformation, "%s", "Memory allocated successfully");
  file.seek(offset);
  if (file.read(buffer.get(), length) != length) throw std::runtime_error("Could not read all data from the pool file");
  // The range counts as a block too: if it opens with a stream header, the digest stops at the end
  // of the stream data.
  calculateHash(buffer.get(), length, hash);
}

std::uint32_t calculateSidfCrc(const void* data, std::uint32_t length, sidf* coder, bool& delta) {
  delta = false;
  auto* bytes = static_cast<unsigned char*>(const_cast<void*>(data));
  sidf_set_buffer(coder, bytes, length);
  // An empty block has no first byte to look at.
  if (length == 0 || bytes[0] != kStreamHeader) return NO_SIDF_CRC;
  std::uint32_t fid = 0;
  std::uint32_t taken = 0;
  if (sidf_get_fldtbl(coder, &fid, &taken) != 1) return NO_SIDF_CRC;
  if (fid != kStreamHeader) return 0;

  // A piece size of 0 would divide by zero; the header lists the pieces of
  // sizes from 1024 up (32768 / 1024 = 32).
  const std::uint32_t pieceSize = coder->smh.block_size;
  if (pieceSize < kPiecedBytes / kListedPieces) return NO_SIDF_CRC;
  // 8192 gives 4 pieces; a size above 32768 gives none, and the fold stays 0.
  const std::uint32_t pieces = kPiecedBytes / pieceSize;
  std::uint32_t folded = 0;
  std::uint64_t position = taken;
  for (std::uint32_t i = 0; i < pieces; ++i) {
    const std::uint32_t pieceLength = coder->smh.block_sizes[i];
    const std::uint64_t start = position;
    position += pieceLength;
    // Checked before the CRC reads the piece; a piece may end exactly at the block's end.
    if (position > length) return NO_SIDF_CRC;
    folded ^= crc_calculate(coder->crc.get(), reinterpret_cast<const char*>(bytes + start), pieceLength, 0xFFFFFFFFu);
  }
  // An XOR of all ones cannot be told from NO_SIDF_CRC, so the trailer is not looked at and
  // `delta` stays false.
  if (pieces > 0 && folded == NO_SIDF_CRC) return NO_SIDF_CRC;

  // Stream data said to run past the block has no trailer behind it.
  const std::uint32_t streamSize = coder->smh.stream_size;
  // The check also keeps the unsigned subtraction below from wrapping.
  if (streamSize > coder->available) throw std::runtime_error(kNoTrailer);
  // The coder stands behind the header after the parse; this moves it over the stream data to
  // where the trailer must begin.
  coder->position += streamSize;
  coder->available -= streamSize;
  if (sidf_get_fldtbl(coder, &fid, &taken) != 1 || fid != kStreamTrailer) throw std::runtime_error(kNoTrailer);
  delta = !coder->smt.hash_text.empty() || !coder->smt.second_text.empty();
  return folded;
}

std::uint32_t calculateExistingDataSidfCRC(const void* data, std::uint32_t length, sidf* coder, bool& delta) {
  try {
    return calculateSidfCrc(data, length, coder, delta);
  } catch (const std::exception& error) {
    log_show(kSystemModule, kWarning, "%s", error.what());
    // Held here because the assignment below overwrites the coder's pointer and could free the
    // calculator.
    const std::shared_ptr<crc> calculator = coder->crc;
    std::unique_ptr<sidf> fresh(new sidf());
    *coder = *fresh;
    coder->crc = calculator;
    delta = false;
    return NO_SIDF_CRC;
  }
}

}  // namespace PoolRecordUtils
}  // namespace Pool
