/*
 * Decodes the stream header at the front of a block with a sidf coder, compares its counts with
 * the block, and edits or re-encodes the header where they disagree. The coder works on the
 * caller's bytes and its position carries over between steps: readHeader comes first, then
 * readAfterData, which skips the data and reads the table behind it. The decoded header stays in
 * the coder's smh member, so a change is made there and then encoded through another buffer. A
 * separate part at the end ranks streams for sorting.
 */
#include "formats/sidf_block_repair.h"

#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "formats/sidf.h"
#include "foundation/error.h"
#include "logging/log_show.h"

namespace {

constexpr int kPool = 54;
constexpr int kSidf = 17;
constexpr int kInformation = 4097;
constexpr int kWarning = 4098;
constexpr int kError = 4099;
constexpr int kTrace = 16387;
constexpr std::uint32_t kStreamHeader = 0x1D;
constexpr std::uint32_t kStreamTrailer = 0x1E;
// The trim arithmetic counts this many stream bytes for each header, so with 4096-byte blocks a
// header stands for eight of them.
constexpr std::uint32_t kSegment = 32768;

// Also raised when a header parses but its counts do not fit the block, so the text alone does not
// tell the two cases apart.
const char kUnparsedHeader[] = "Pool reader could not parse STREAM HEADER FID";

std::unique_ptr<sidf> coderOver(const char* data, std::uint32_t length) {
  std::unique_ptr<sidf> s(sidf_create(0, false));
  if (!s) throw std::bad_alloc();
  // Nothing is copied, so data must outlive the coder. The cast is needed because the same setter
  // serves reading and writing.
  sidf_set_buffer(s.get(), const_cast<char*>(data), length);
  return s;
}

// Reads the block's stream header: its bytes.
std::uint32_t readHeader(sidf* s) {
  std::uint32_t fid = 0;
  std::uint32_t count = 0;
  if (sidf_get_fldtbl(s, &fid, &count) != 1) throw std::runtime_error(kUnparsedHeader);
  if (fid != kStreamHeader) {
    throw std::runtime_error(
        VaultUtilities::formatMessage("Pool reader encountered unexpected FID 0x%08x instead of SMH", fid));
  }
  return count;
}

// Reads the table after the stream data; its bytes, or 0 when there is none.
std::uint32_t readAfterData(sidf* s, std::uint32_t* fid) {
  std::uint32_t count = 0;
  // A null target steps over the data without copying it. The count given here is replaced by that
  // of the table read next.
  sidf_get_stream(s, nullptr, s->smh.stream_size, &count);
  *fid = 0;
  return sidf_get_fldtbl(s, fid, &count) == 1 ? count : 0;
}

}  // namespace

// The answer is set to the whole length first, so the early return for a missing stream header
// leaves a usable value. The block itself is only read; cutting it is up to the caller.
void truncateUnusedSmhBuffer(const char* data, std::uint32_t length, std::uint32_t* used) {
  *used = length;
  try {
    auto s = coderOver(data, length);
    std::uint32_t fid = 0;
    std::uint32_t count = 0;
    if (sidf_get_fldtbl(s.get(), &fid, &count) != 1 || fid != kStreamHeader) return;
    std::uint32_t total = count;
    if (s->smh.stream_size <= s->available) {
      total += s->smh.stream_size;
      std::uint32_t next = readAfterData(s.get(), &fid);
      total += next;
    }
    *used = total;
  } catch (const std::exception& error) {
    log_show(kPool, kWarning, "Could not determine if large block contains unused bytes: '%s'", error.what());
    *used = length;
  }
}

// Without the check in readHeader, a block of another kind would yield whatever block_size a fresh
// coder holds.
std::uint16_t getDeltaBlockSize(const boost::shared_array<char>& block, std::uint32_t length) {
  auto s = coderOver(block.get(), length);
  readHeader(s.get());
  return s->smh.block_size;
}

// Has three routes. Trimming edits the array in place, so other owners of it see the change.
// Rewriting the stream length builds a new array and returns at once. Trimmed blocks and those
// with nothing to rewrite go on to the check for unused bytes. The checks on each route raise
// before the block is touched.
bool adjustStreamLength(boost::shared_array<char>& block, std::uint32_t& length, unsigned trim, std::int64_t total,
                        std::uint16_t expectedBlockSize) {
  // Trimming applies only when the stream ends inside a segment and on a block boundary. A total
  // of 40960 with 4096-byte blocks passes, since 40960 % 32768 is 8192; 65536 returns here, before
  // the block is parsed.
  if (trim && (expectedBlockSize == 0 || total % kSegment == 0 || total % expectedBlockSize != 0)) return false;
  auto s = coderOver(block.get(), length);
  std::uint32_t h = readHeader(s.get());
  sidf_strmhdr_blk& smh = s->smh;
  if (logCheckTraceLevel(kTrace)) {
    log_show(kPool, kTrace,
             "Adjusting stream length. TotalStreamSize=%lld smh.stream_length=%lld smh.block_size=%d BufferSize=%d",
             static_cast<long long>(total), static_cast<long long>(smh.stream_length), smh.block_size,
             static_cast<int>(length));
  }
  std::uint32_t newLength = length;
  bool changed = false;
  std::uint32_t headerEnd = h;
  if (trim) {
    // Counts the header cannot back up would divide by zero or move bytes
    // from outside the block.
    if (smh.block_size == 0 || smh.block_size > kSegment || smh.sequence == 0 ||
        smh.stream_size > length - h) {
      throw std::runtime_error(kUnparsedHeader);
    }
    std::uint64_t per = kSegment / smh.block_size;
    std::uint64_t blocks = (static_cast<std::uint64_t>(total) + smh.block_size - 1) / smh.block_size;
    // Sequence numbers count from 1, and each earlier header is taken as a full segment. For total
    // 40960, sequence 2, original_size 32768 and 4096-byte blocks, per is 8, blocks is 10 and
    // claimed is 8 + 8 = 16, six too many.
    std::uint64_t claimed = (smh.original_size + smh.block_size - 1) / smh.block_size + (smh.sequence - 1) * per;
    // A header whose segment ends before the stream does is left alone: sequence 1 reaches only 8
    // of those 10 blocks.
    if (smh.sequence * per >= blocks && claimed > blocks) {
      // Position of the first surplus block within the segment: 10 % 8 = 2, so bits 0 and 1 stay.
      std::uint64_t first = blocks % per;
      std::uint32_t removedBytes = 0;
      std::uint32_t removedBlocks = 0;
      // block_sizes has entries only for bits set in the map, so k counts set bits and falls
      // behind bit when the map has a gap. With map 0x0D, bit 2 uses entry 1.
      int k = 0;
      for (std::uint32_t bit = 0; bit < 32; ++bit) {
        if (!(smh.block_map & (1u << bit))) continue;
        if (bit >= first && k < 32) {
          smh.block_map &= ~(1u << bit);
          removedBytes += smh.block_sizes[k];
          smh.block_sizes[k] = 0;
          ++removedBlocks;
        }
        ++k;
      }
      // The sizes come from the block too; without this check the unsigned subtraction below could
      // wrap.
      if (removedBytes > smh.stream_size) throw std::runtime_error(kUnparsedHeader);
      smh.stream_size -= removedBytes;
      smh.original_size -= static_cast<std::uint32_t>((claimed - blocks) * smh.block_size);
      // removedBlocks counts only blocks present in the map, while claimed - blocks includes
      // absent ones, so the two sizes can drop by different amounts.
      smh.expanded_size -= removedBlocks * smh.block_size;
      // Encoded apart first: the header goes in front only after the data
      // has moved, whichever way it moves.
      char* bytes = block.get();
      std::vector<char> header(h + 64);
      sidf_set_buffer(s.get(), header.data(), static_cast<std::uint32_t>(header.size()));
      std::uint32_t written = 0;
      if (sidf_put_fldtbl(s.get(), kStreamHeader, &written) != 1) {
        throw std::runtime_error("Could not recreate stream header with changed length");
      }
      // The new header may be longer than the old one, but only by what the dropped blocks freed.
      // The same bound keeps data that moves up from running over the tail, which is moved after
      // it.
      if (written > h + removedBytes) {
        throw VaultUtilities::Error(kSidf, kError,
                                    "Unexpected expansion of buffer from %d to %d. Only shrinking is expected.",
                                    static_cast<int>(length), static_cast<int>(length + written - h - removedBytes));
      }
      std::memmove(bytes + written, bytes + h, smh.stream_size);
      // Old offset of what followed the dropped data. stream_size is already reduced, so
      // removedBytes is added back.
      std::uint32_t tail = h + smh.stream_size + removedBytes;
      std::memmove(bytes + written + smh.stream_size, bytes + tail, length - tail);
      std::memcpy(bytes, header.data(), written);
      newLength = length + written - removedBytes - h;
      headerEnd = written;
      changed = true;
      // Puts the coder right behind the new header, where readAfterData below has to start.
      sidf_set_buffer(s.get(), bytes + written, newLength - written);
    }
  } else if (smh.stream_length != ~std::uint64_t{0} && smh.stream_length != static_cast<std::uint64_t>(total)) {
    if (smh.stream_size > length - h) throw std::runtime_error(kUnparsedHeader);
    const char* data = block.get() + h;
    std::uint32_t fid = 0;
    // This also decodes the trailer into the coder, from where it is written out again below.
    std::uint32_t trailer = readAfterData(s.get(), &fid);
    if (trailer == 0 || fid != kStreamTrailer) {
      throw std::runtime_error("Error parsing SMT during stream header length adjustment");
    }
    smh.stream_length = static_cast<std::uint64_t>(total);
    // Leaves 32 bytes for tables that come out longer than before.
    std::uint32_t room = length + 32;
    boost::shared_array<char> rebuilt(new char[room]);
    sidf_set_buffer(s.get(), rebuilt.get(), room);
    std::uint32_t headerBytes = 0;
    std::uint32_t dataBytes = 0;
    std::uint32_t trailerBytes = 0;
    if (sidf_put_fldtbl(s.get(), kStreamHeader, &headerBytes) != 1 ||
        sidf_put_stream(s.get(), data, smh.stream_size, &dataBytes) != 1 ||
        sidf_put_fldtbl(s.get(), kStreamTrailer, &trailerBytes) != 1) {
      throw std::runtime_error("Could not recreate stream header with changed length");
    }
    // Must wait until here, because data points into the old array, which this assignment may
    // free. Bytes after the trailer were not copied, so no cut is needed.
    block = rebuilt;
    length = headerBytes + dataBytes + trailerBytes;
    return true;
  }
  // Unused bytes after the trailer; the coder stands right after the header.
  if (smh.stream_size >= newLength - headerEnd) {
    log_show(kPool, kWarning, "%s", "Detected that stream header block is larger than actual pool segment");
  } else {
    std::uint32_t fid = 0;
    std::uint32_t next = readAfterData(s.get(), &fid);
    if (next == 0) {
      log_show(kPool, kWarning, "%s", "Could not parse stream trailer while recalculating stream length");
    } else {
      std::uint32_t used = headerEnd + smh.stream_size + next;
      if (used < newLength) {
        log_show(kPool, kInformation, "%s",
                 "Found data block which contains unused bytes, will ignore them (this pool system most likely was "
                 "upgraded from v4).");
        // Only the length shrinks; the bytes stay in the array.
        newLength = used;
        changed = true;
      }
    }
  }
  if (newLength > length) {
    throw VaultUtilities::Error(kSidf, kError, "Unexpected expansion of buffer from %d to %d. Only shrinking is expected.",
                                static_cast<int>(length), static_cast<int>(newLength));
  }
  length = newLength;
  return changed;
}

// Decodes the header, changes one member, encodes it into a new array and copies data and trailer
// across as raw bytes. length and block are assigned last, so a failure leaves the caller's values
// alone.
bool fixExpandedStreamSize(boost::shared_array<char>& block, std::uint32_t& length) {
  auto s = coderOver(block.get(), length);
  std::uint32_t fid = 0;
  std::uint32_t h = 0;
  if (sidf_get_fldtbl(s.get(), &fid, &h) != 1) {
    throw VaultUtilities::Error(kSidf, kError, "%s",
                                "Unable to parse stream header while attempting to fix expanded stream size");
  }
  if (fid != kStreamHeader) {
    throw VaultUtilities::Error(kSidf, kError,
                                "Unexpected FID encountered (%d) while attempting to fix expanded stream size",
                                static_cast<int>(fid));
  }
  if (s->smh.original_size == s->smh.expanded_size) return false;
  s->smh.expanded_size = s->smh.original_size;
  std::uint32_t room = length + 12;
  boost::shared_array<char> rebuilt(new char[room]);
  sidf_set_buffer(s.get(), rebuilt.get(), length);
  std::uint32_t written = 0;
  // The header may grow by at most the 12 spare bytes.
  if (sidf_put_fldtbl(s.get(), kStreamHeader, &written) != 1 || written + (length - h) > room) {
    throw VaultUtilities::Error(kSidf, kError, "%s", "Could not save fixed stream header while fixing expanded stream size");
  }
  std::memcpy(rebuilt.get() + written, block.get() + h, length - h);
  length = length + written - h;
  block = rebuilt;
  return true;
}

namespace {

struct StreamOrder {
  std::uint16_t type;
  int order;
};
// Types 1 and 11 share order 30, so between them the name decides.
const StreamOrder kStreamOrder[] = {{12, 10}, {10, 15}, {0, 20}, {1, 30}, {11, 30},
                                    {14, 31}, {15, 32}, {16, 33}, {17, 34}};

// A type missing from the list gets 0 and so sorts before the listed ones.
int orderOf(std::uint16_t type) {
  for (const StreamOrder& entry : kStreamOrder) {
    if (entry.type == type) return entry.order;
  }
  return 0;
}

}  // namespace

// strcmp promises only a sign, so its result is reduced to -1, 0 or 1. A null name compares like
// an empty one.
int sidf_strmcomp(std::uint16_t typeA, std::uint16_t typeB, const char* nameA, const char* nameB) {
  int a = orderOf(typeA);
  int b = orderOf(typeB);
  if (a != b) return a < b ? -1 : 1;
  int names = std::strcmp(nameA ? nameA : "", nameB ? nameB : "");
  return names < 0 ? -1 : names > 0 ? 1 : 0;
}
