/*
 * Turns a SIDF stream, read through a caller's reader, into a run of re-encoded tables and raw
 * data, and tells streams of one type and name apart. parseNextFid chooses by the last FID: after
 * a stream header it goes to copyStream for the raw data, otherwise to copyTable. Both share one
 * coder, the `input` buffer that refill tops up and the `data` buffer that holds the latest item,
 * so an item must be used before the next call. StreamHeaderFix works alone and depends on headers
 * arriving in stream order.
 */
#include "formats/sidf_stream_parser.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>

#include "formats/sidf.h"
#include "logging/log_show.h"

namespace Sidf {

namespace {

constexpr int kModule = 17;
constexpr int kMessage = 4099;
constexpr std::uint32_t kStart = 65536;
constexpr std::uint32_t kStreamHeader = 29;
constexpr std::uint32_t kEndOfData = 0xFFFFFFFFu;
constexpr std::size_t kNameRoom = 260;

// Only zero padding: the stream may end here.
bool onlyPadding(const unsigned char* bytes, std::uint32_t count) {
  return std::all_of(bytes, bytes + count, [](unsigned char b) { return b == 0; });
}

}  // namespace

Exception::Exception(int code, const std::string& text) : VaultUtilities::Error(kModule, kMessage, text), code(code) {}

SidfStreamParser::SidfStreamParser(SidfStreamReader* reader) : state(sidf_create(0, true)), reader(reader) {
  if (!state) throw std::bad_alloc();
  try {
    data.resize(kStart);
  } catch (const std::bad_alloc&) {
    // The destructor does not run when a constructor throws, so the coder is released by hand
    // here.
    sidf_destroy(state);
    throw Exception(9, "Failed to allocate fid data buffer");
  }
  try {
    input.resize(kStart);
  } catch (const std::bad_alloc&) {
    sidf_destroy(state);
    throw Exception(9, "Failed to allocate stream parser data buffer");
  }
}

SidfStreamParser::~SidfStreamParser() {
  try {
    sidf_destroy(state);
  } catch (const std::exception& error) {
    log_show(1, kMessage, "Error in Sidf::SidfStreamParser::~SidfStreamParser: %s", error.what());
  } catch (...) {
    log_show(1, kMessage, "%s", "Unknown error in Sidf::SidfStreamParser::~SidfStreamParser");
  }
}

void SidfStreamParser::ensureData(std::uint32_t size) {
  if (data.size() >= size) return;
  try {
    // Rounds up to the next 32 KiB step above `size`: 100000 gives (3 + 1) * 32768 = 131072.
    // assign drops the old contents, so it has to come before anything is copied in.
    data.assign(((static_cast<std::size_t>(size) >> 15) + 1) << 15, 0);
  } catch (const std::bad_alloc&) {
    throw Exception(9, "Failed to allocate fid data buffer");
  }
}

std::uint32_t SidfStreamParser::refill(std::uint32_t offset) {
  std::uint32_t given = 0;
  reader->read(input.data() + offset, static_cast<std::uint32_t>(input.size() - offset), &given);
  // A reader that reports more than the room behind `offset` is cut back, as the coder would
  // otherwise run past the buffer.
  given = std::min<std::uint32_t>(given, static_cast<std::uint32_t>(input.size() - offset));
  inputRemaining = static_cast<std::int32_t>(given + offset);
  sidf_set_buffer(state, input.data(), given + offset);
  return given;
}

int SidfStreamParser::parseNextFid() {
  if (lastFid != static_cast<std::int32_t>(kStreamHeader)) {
    copyTable();
    return lastFid;
  }
  lastFid = 0;
  dataSize = 0;
  std::uint32_t total = 0;
  int k = 0;
  for (std::uint32_t map = state->smh.block_map, bit = 0; bit < 32; ++bit) {
    // block_sizes is packed: k moves on only at set bits, so a map of binary 101 takes entries 0
    // and 1.
    if (map & (1u << bit)) total += state->smh.block_sizes[k++];
  }
  std::uint32_t size = state->smh.stream_size;
  if (total != size) {
    log_show(1, 4098, "Calculating FID size using stream size (%u) instead of total of block sizes (%u).", size,
             total);
  }
  // Reads all of stream_size even when the block total is smaller, so that the next table is
  // looked for behind the data: 3000 against 1500 consumes 3000 and reports 1500.
  copyStream(size);
  // Never more than was delivered: a larger block total would send the
  // caller past the data (and the buffer).
  dataSize = std::min(total, size);
  return 0;
}

void SidfStreamParser::copyStream(std::uint32_t size) {
  ensureData(size);
  std::uint32_t got = 0;
  while (got < size) {
    if (state->available == 0 && refill(0) == 0) throw Exception(0, "Could not parse SIDF data");
    std::uint32_t moved = 0;
    sidf_get_stream(state, data.data() + got, size - got, &moved);
    got += moved;
    inputRemaining -= static_cast<std::int32_t>(moved);
  }
}

void SidfStreamParser::copyTable() {
  std::uint32_t carry = 0;
  std::uint32_t size = 0;
  std::uint32_t fid = 0;
  for (;;) {
    if (inputRemaining <= 0 || state->available == 0) {
      if (refill(carry) == 0) {
        // Zero bytes left at the end count as padding; any other leftover is a cut table and
        // raises.
        if (state->tbl.table_in_progress == 0 && onlyPadding(reinterpret_cast<unsigned char*>(input.data()), carry)) {
          // The stream ends between tables.
          lastFid = -1;
          dataSize = 0;
          inputRemaining = 0;
          carry = 0;
          sidf_set_buffer(state, input.data(), 0);
          return;
        }
        throw Exception(0, "Could not parse SIDF data");
      }
    }
    unsigned char* tableStart = state->position;
    std::uint32_t fromStart = state->available;
    std::uint32_t count = 0;
    int result = sidf_get_fldtbl(state, &fid, &count);
    inputRemaining -= static_cast<std::int32_t>(count);
    size += count;
    if (fid) lastFid = static_cast<std::int32_t>(fid);
    if (result == 1) break;
    if (result < 0) throw Exception(0, "Error parsing FID.");
    // Not all there. The coder continues a cut table only once, and a
    // reader may give any number of pieces: decode the table again from its
    // start once more bytes are in, keeping them at the buffer's start (in
    // a larger buffer when less than 32 KiB would be left for the rest).
    state->tbl.table_in_progress = 0;
    size = 0;
    carry = fromStart;
    const char* unconsumed = reinterpret_cast<const char*>(tableStart);
    // Forces a refill at the top of the loop, which puts the new bytes behind the carried ones.
    inputRemaining = 0;
    if (input.size() - carry > 32767) {
      std::memmove(input.data(), unconsumed, carry);
    } else {
      std::vector<char> larger;
      try {
        larger.resize(input.size() + 65536);
      } catch (const std::bad_alloc&) {
        throw std::runtime_error("No memory. Failed to resize temp buffer in SidfStreamParser.");
      }
      std::memcpy(larger.data(), unconsumed, carry);
      // Swapped after the copy, since `unconsumed` points into the old buffer. The coder does so
      // too, until refill hands it the new one.
      input.swap(larger);
    }
  }
  if (fid == kEndOfData) {
    std::memset(data.data(), 0xFF, 4);
    dataSize = 4;
    return;
  }
  // Deliver the coder's own encoding of what it decoded.
  sidf_save_tbl_state(state);
  // Writing uses the same coder as reading, so its table and buffer state are put aside and
  // restored before the result is checked; otherwise the next table would be read from `data`.
  sidf_save_buf_state(state);
  ensureData(size + 1024);  // room for fields the coder writes wider than it read them
  sidf_set_buffer(state, data.data(), static_cast<std::uint32_t>(data.size()));
  int written = sidf_put_fldtbl(state, static_cast<std::uint32_t>(lastFid), &dataSize);
  sidf_load_buf_state(state);
  sidf_load_tbl_state(state);
  if (written != 1) throw Exception(0, "Failed copy fid to write buffer.");
}

char* StreamHeaderFix::fixStreamName(std::uint32_t type, const char* name, std::uint32_t sequence, char* output,
                                     bool) {
  std::string text = name ? name : "";
  // A higher sequence of the same type continues the last stream and takes its name, whatever name
  // the header bears.
  if (type == lastType && sequence > lastSequence) text = lastName;
  lastName = text;
  lastSequence = sequence;
  lastType = type;
  std::string key = std::to_string(type) + "_" + text;
  std::size_t n = std::min(text.size(), kNameRoom - 1);
  std::memcpy(output, text.data(), n);
  output[n] = 0;
  auto found = names.find(key);
  if (found == names.end()) {
    names.emplace(key, std::make_pair(sequence, 0u));
    return output;
  }
  std::pair<std::uint32_t, std::uint32_t>& seen = found->second;
  // Traced for "data" of type 5: sequence 1 stores (1, 0), 2 makes it (2, 0) and keeps the name,
  // and 1 again is not higher, so the number becomes 1 and the output "1". A header continuing
  // that stream gets "1" as well.
  if (seen.first < sequence) {
    if (seen.second != 0) std::strcpy(output, std::to_string(seen.second).c_str());
  } else {
    ++seen.second;
    std::strcpy(output, std::to_string(seen.second).c_str());
  }
  seen.first = sequence;
  return output;
}

}  // namespace Sidf
