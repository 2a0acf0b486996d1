/*
 * Takes the stream one table per call: verifyNextFid finishes stream data still owed from an
 * earlier call, decodes the next table and acts on its FID. Position is kept in lastFid and
 * pendingData, so pieces must arrive in order and init must run before a new set. Stream headers
 * feed the size total and, through their block sizes, the running CRC; a file or directory trailer
 * settles both. A CRC mismatch returns false, wrong order or size throws Exception, and
 * implausible header fields are only logged.
 */
#include "formats/sidf_simple_verifier.h"

#include <algorithm>
#include <cstring>
#include <set>

#include <boost/lexical_cast.hpp>

#include "foundation/crc.h"
#include "foundation/settings.h"
#include "logging/log_show.h"

namespace Sidf {

namespace {

constexpr int kPool = 54;
constexpr int kInformation = 4097;
constexpr int kWarning = 4098;
constexpr int kError = 4099;
// Stands for "no stream yet" in currentType, which keeps the first header of a file from being
// compared with a stream of the file before.
constexpr std::uint32_t kNoStream = 18;
// Marks that no stream length has been announced; the size comparisons are skipped while
// reportedSize holds it.
constexpr std::uint64_t kNoSize = ~std::uint64_t{0};
constexpr std::uint32_t kSegment = 32768;

// Allowed last FIDs for a new FID; any FID not listed may follow any other.
struct OrderRule {
  int number;
  std::uint32_t next[4];
  std::uint32_t allowed[6];
};
// Unused slots are zero-filled. A 0 in front of an allowed list is a real entry meaning "nothing
// came before", as lastFid is 0 after init. Each FID appears under one rule's next list only, so
// the order of the rules does not matter.
const OrderRule kOrderRules[] = {
    {1, {0x808004}, {0, 0x808000}},
    {2, {12, 14}, {0, 13, 15, 0x808004}},
    {3, {16}, {12, 14}},
    {4, {19, 0x8100, 0x8500, 0x80800A}, {16}},
    {5, {29}, {19, 0x8100, 0x8500, 0x80800A, 30, 47}},
    {6, {30}, {29}},
    {7, {15}, {30, 19, 0x8100, 0x8500, 0x80800A}},
    {8, {0x808009}, {0, 13, 15, 0x808004}},
    {9, {48}, {30, 47}},
};
// Has no padding, so it is searched to its full length.
const std::uint32_t kSetOpeners[] = {0x808004, 0x808000, 14, 12, 0x808009, 47};

template <std::size_t N>
bool listed(const std::uint32_t (&list)[N], std::uint32_t fid, bool zeroEnds) {
  for (std::size_t i = 0; i < N; ++i) {
    if (list[i] == fid) return true;
    // A 0 in slot 0 does not end the search, or rules 1, 2 and 8 would lose the rest of their
    // allowed list.
    if (zeroEnds && list[i] == 0 && i > 0) break;
  }
  return false;
}

std::string firstName(sidf& state) {
  return state.flp.names.length() ? state.flp.names[0].path_name : std::string();
}

}  // namespace

SimpleVerifier::SimpleVerifier() : coder(sidf_create(0, true), sidf_destroy) {
  if (!coder) throw std::bad_alloc();
  unsigned value = 0;
  sys_getconfignum("SkipFileCrcCheck", &value, 0);
  crcCheck = value == 0;
  sys_getconfignum("SsiVerPrintMode", &value, 0);
  // Any mode above 2 counts as 0; only mode 2 prints the CRC and stream traces.
  printMode = value <= 2 ? value : 0;
  sys_getconfignum("VerifyStreamHeaderFields", &verifyFields, 1);
  if (verifyFields) {
    // Defaults go in before the configured text is parsed, so "type=20" replaces 18 and leaves the
    // other two as they are.
    maxLimits = {{"type", 18}, {"format", 4}, {"compression", 5}};
    std::string text;
    sys_getconfigstr("StreamHeaderMaxLimits", text, "");
    if (!text.empty()) parseStreamHeaderMaxLimits(text);
  }
  // Virtual calls made during construction reach this class's versions, here and in the limit
  // parsing above; an override in a derived class does not run until init is called again.
  init(fileSet);
}

// Setting lastFid to 0 makes the next table prove itself a set opener. The flags move one way
// only: crcCheck is turned off and lenientSequence on, and a later init restores neither.
void SimpleVerifier::init(const fset_hdr& header) {
  lastFid = 0;
  pendingData = 0;
  fileSet = header;
  reportedSize = kNoSize;
  if (header.fC00FF20A & 0x100000) crcCheck = false;
  if (header.fC00FF202) lenientSequence = true;
}

bool SimpleVerifier::olderClient() const {
  // The length is bounded by the array, as the text may fill it without a terminator. An empty
  // version sorts before "5.00" and so counts as older.
  std::string version(fileSet.f808008, strnlen(fileSet.f808008, sizeof fileSet.f808008));
  return version < "5.00";
}

std::uint32_t SimpleVerifier::getStreamHeaderDataSize() const {
  std::uint32_t total = 0;
  int k = 0;
  for (std::uint32_t bit = 0; bit < 32; ++bit) {
    // Sizes are packed: the k-th set bit owns entry k, not the entry at its bit number. A
    // block_map of 5 (bits 0 and 2) with sizes 4096 and 100 gives 4196.
    if (coder->smh.block_map & (1u << bit)) total += coder->smh.block_sizes[k++];
  }
  return total;
}

// Adds to *consumed without clearing it, so the caller must set it to 0. A true result with
// needMore set means the step is unfinished, not that it passed.
bool SimpleVerifier::verifyNextFid(const char* bytes, std::uint32_t length, std::uint32_t* consumed, bool* needMore) {
  // The coder only reads its input: it works on the caller's bytes in place.
  sidf_set_buffer(coder.get(), const_cast<char*>(bytes), length);
  *needMore = false;
  // Owed data must go first, since its bytes would otherwise be decoded as a table. When it
  // completes, the same call goes on to the next FID.
  if (pendingData != 0 && !readStreamData(consumed, needMore, &pendingData)) return true;
  std::uint32_t fid = 0;
  if (!readFidData(consumed, needMore, &fid)) return true;
  switch (fid) {
    case 12:
    case 14:
    case 16:
      // A new directory, file or path starts from nothing: no CRC and no current stream, so the
      // next header opens a stream whatever its type and name.
      runningCrc = 0;
      fix.clear();
      currentType = kNoStream;
      reportedSize = kNoSize;
      return true;
    case 29:
      return streamHeader(consumed, needMore);
    case 13:
    case 15:
      // checkFileCrc also compares the last stream's size, so that comparison is skipped along
      // with the CRC.
      if (skipBulk || !crcCheck) return true;
      return checkFileCrc(fid);
    default:
      return true;
  }
}

// A negative decoder result is an error, 0 an incomplete table and anything else a whole one. For
// an incomplete table neither *consumed nor lastFid changes, so the retry starts from the same
// state.
bool SimpleVerifier::readFidData(std::uint32_t* consumed, bool* needMore, std::uint32_t* fid) {
  std::uint32_t count = 0;
  int result = sidf_get_fldtbl(coder.get(), fid, &count);
  if (*fid == 47) requestSeen = true;
  // FID 47 switches the CRC off for the rest of this object's life; streamHeader likewise stops
  // checking stream changes and sequences.
  if (requestSeen) crcCheck = false;
  // The hook also runs for incomplete tables, with its last argument false, so an override can see
  // one table several times.
  processNewFid(*fid, count, result == 0);
  if (result < 0) throw Exception(0, "Could not parse SIDF data");
  if (result == 0) {
    // The caller feeds the stream again from the table's start with more
    // bytes: the table is decoded whole, however many pieces it came in.
    coder->tbl.table_in_progress = 0;
    *needMore = true;
    return false;
  }
  *consumed += count;
  *needMore = false;
  // Must precede the update of lastFid, which it compares with the new FID.
  checkStateTransition(*fid);
  lastFid = *fid;
  // Each header brings its own block sizes, so a partial block held under the previous header
  // cannot be continued.
  if (crcCheck && *fid == 29) {
    deltaHeld = 0;
    deltaIndex = 0;
    delta.clear();
  }
  // Counted and followed whichever call delivers them.
  if (*fid == 30) {
    ++totalTrailers;
    if (!coder->smt.hash_text.empty() && coder->smt.stream_crc != 0) ++blockHashTrailers;
  }
  if (*fid == 16) path = firstName(*coder);
  return true;
}

void SimpleVerifier::addBlockCrc(const unsigned char* bytes, std::uint32_t size) {
  // Each block is hashed on its own and XORed in: block CRCs 0x12 and 0x30 give 0x22. The result
  // depends on exact block boundaries, which is why split blocks are reassembled first.
  runningCrc ^= crc_calculate(coder->crc.get(), reinterpret_cast<const char*>(bytes), size, 0xFFFFFFFFu);
  if (printMode == 2) log_show(kPool, kInformation, "\t\t\tRunning File CRC 0x%x", runningCrc);
}

// Returns true once the data is done and the caller may read a table next; false comes with
// needMore set.
bool SimpleVerifier::readStreamData(std::uint32_t* consumed, bool* needMore, std::uint32_t* remaining) {
  // Skipped data is neither read from the buffer nor added to *consumed, so the next table is
  // expected where the data would have begun.
  if (skipBulk) {
    processNewData(*remaining, false);
    *needMore = false;
    *remaining = 0;
    return true;
  }
  // Taken before the coder reads on, because the bytes are hashed in place in the caller's buffer.
  const unsigned char* start = coder->position;
  std::uint32_t got = 0;
  sidf_get_stream(coder.get(), nullptr, *remaining, &got);
  processNewData(got, coder->available == 0);
  if (crcCheck) {
    const unsigned char* p = start;
    std::uint32_t left = got;
    const std::uint16_t* sizes = coder->smh.block_sizes;
    // Completes the block begun in an earlier call. With 1000 of 4096 bytes held, 3096 are needed:
    // 500 new bytes only raise deltaHeld to 1500, while 5000 finish the block and leave 1904 for
    // the loop below.
    if (deltaHeld > 0 && deltaIndex < 32) {
      std::uint32_t need = sizes[deltaIndex] - deltaHeld;
      std::uint32_t take = std::min(need, left);
      delta.insert(delta.end(), p, p + take);
      deltaHeld += take;
      p += take;
      left -= take;
      if (take == need) {
        addBlockCrc(delta.data(), sizes[deltaIndex]);
        ++deltaIndex;
        deltaHeld = 0;
        delta.clear();
      }
    }
    // Hashes the whole blocks that lie in this piece. With sizes 100, 0, 50 and 120 bytes left, it
    // hashes 100, steps over the empty entry and holds 20. The limit of 32 keeps the index inside
    // block_sizes.
    while (deltaHeld == 0 && deltaIndex < 32 && left > 0) {
      std::uint32_t size = sizes[deltaIndex];
      if (size == 0) {
        ++deltaIndex;
      } else if (size <= left) {
        addBlockCrc(p, size);
        p += size;
        left -= size;
        ++deltaIndex;
      } else {
        // Straddles into the next call: held until it is complete.
        delta.assign(p, p + left);
        deltaHeld = left;
        left = 0;
      }
    }
  }
  *consumed += got;
  *remaining -= got;
  // With the data complete but the buffer empty, more is still requested; pendingData is then 0
  // and the next call starts directly at a table.
  if (*remaining == 0 && coder->available > 0) {
    *needMore = false;
    return true;
  }
  *needMore = true;
  return false;
}

bool SimpleVerifier::streamHeader(std::uint32_t* consumed, bool* needMore) {
  verifySmhFields(coder);
  const sidf_strmhdr_blk& smh = coder->smh;
  char fixed[260];
  fix.fixStreamName(smh.stream_type, smh.stream_name, smh.sequence, fixed, false);
  // A change of type or fixed name ends the previous stream, so its total is settled here before
  // the state is overwritten. For an announced 100000, three headers of 32768 and one of 1696 fit
  // exactly.
  if (!requestSeen && (smh.stream_type != currentType || currentName != fixed)) {
    if (printMode == 2) log_show(kPool, kInformation, "\t\tStream %s(%d)", smh.stream_name, smh.stream_type);
    if (!skipBulk && reportedSize != kNoSize && currentType != kNoStream && accumulatedSize != reportedSize) {
      if (currentType == 17 && olderClient()) {
        log_show(kPool, kWarning, "%s", "Warning: safeset contains invalid sparse stream created by older client.");
      } else {
        throw Exception(18, VaultUtilities::formatMessage(
                                "File '%s', stream (type: %x, name: '%s') size mismatch: %lld actual, %lld reported.",
                                path.c_str(), currentType, currentName.c_str(),
                                static_cast<long long>(accumulatedSize), static_cast<long long>(reportedSize)));
      }
    }
    currentType = smh.stream_type;
    // The fixed name of the stream's first header: its later headers carry
    // the same fixed name, so a repeated stream is one stream.
    currentName = fixed;
    reportedSize = smh.stream_length;
    expectedSequence = 1;
    accumulatedSize = 0;
  }
  // Totals original_size, not stream_size, as this is the figure held against stream_length.
  accumulatedSize += smh.original_size;
  if (!requestSeen) {
    std::uint32_t q = smh.sequence;
    // Lenient mode accepts gaps but no step back: expecting 2, it takes 5 and then expects 3.
    bool mismatch = lenientSequence ? q < expectedSequence : q != expectedSequence;
    if (mismatch) {
      if (smh.stream_type == 17 && olderClient()) {
        log_show(1, kWarning, "Warning: File '%s': Sparse stream headers are out of order (older client): %d instead of %d",
                 path.c_str(), static_cast<int>(q), static_cast<int>(expectedSequence));
      } else if (smh.block_size != 0 && smh.stream_size == 0 && q > expectedSequence) {
        expectedSequence = q;
      } else {
        throw Exception(2, VaultUtilities::formatMessage("File '%s': Stream headers out of order: expected %d, got %d",
                                                         path.c_str(), static_cast<int>(expectedSequence),
                                                         static_cast<int>(q)));
      }
    }
  }
  ++expectedSequence;
  pendingData = smh.stream_size;
  // The result can be ignored: needMore carries it to the caller, and pendingData keeps what is
  // still owed for the next call.
  readStreamData(consumed, needMore, &pendingData);
  return true;
}

bool SimpleVerifier::checkFileCrc(std::uint32_t fid) {
  recordedCrc = fid == 15 ? coder->filtlr.fC00FF20B : coder->dirtlr.fC00FF20B;
  std::string name = coder->flp.names.length() ? firstName(*coder) : "<EMPTY?" "?>";
  if (printMode == 2) log_show(kPool, kInformation, "\t\tFile CRC 0x%x. File name: '%s'", runningCrc, name.c_str());
  // A recorded value of 0 or all ones is not compared. recordedCrc is stored beforehand, so the
  // getters show both values after a mismatch.
  if (recordedCrc != 0 && recordedCrc != 0xFFFFFFFFu && recordedCrc != runningCrc) {
    log_show(kPool, kError, "File CRC mismatch - expected 0x%x but was 0x%x. File name: '%s'", recordedCrc, runningCrc,
             name.c_str());
    return false;
  }
  // The last stream has no following header to trigger its size comparison, so the trailer does
  // it.
  if (reportedSize == kNoSize || reportedSize == accumulatedSize) return true;
  if (currentType == 17 && olderClient()) {
    log_show(kPool, kWarning, "Warning: File '%s': safeset contains invalid sparse stream created by older client.",
             path.c_str());
    return true;
  }
  if (fid == 15 && coder->filtlr.fC00FF212 == 1) {
    log_show(kPool, kInformation, "Skipped deferred File '%s' in SimpleVerifier.", path.c_str());
    return true;
  }
  throw Exception(17, VaultUtilities::formatMessage(
                          "File: '%s': Last stream (type: 0x%x, name: '%s') size mismatch: %llu actual, %llu reported",
                          path.c_str(), currentType, currentName.c_str(),
                          static_cast<unsigned long long>(accumulatedSize),
                          static_cast<unsigned long long>(reportedSize)));
}

void SimpleVerifier::checkStateTransition(std::uint32_t newFid) {
  // Repeats pass before any rule is consulted; rule 5, for one, does not list 29 as a predecessor
  // of 29.
  if (newFid == lastFid) return;
  if (lastFid == 0 && !listed(kSetOpeners, newFid, false)) {
    throw Exception(2, VaultUtilities::formatMessage("Invalid FID order: lastFid = 0x%x, newFid = 0x%x.", 0u, newFid));
  }
  for (const OrderRule& rule : kOrderRules) {
    // The first rule naming the new FID decides. For 30, rule 6 accepts only 29 before it; 13 is
    // in no rule's next list and passes after any table.
    if (!listed(rule.next, newFid, true)) continue;
    if (listed(rule.allowed, lastFid, true)) return;
    throw Exception(2, VaultUtilities::formatMessage("Invalid FID order(%d): lastFid = 0x%x, newFid = 0x%x.",
                                                     rule.number, lastFid, newFid));
  }
}

void SimpleVerifier::verifySmhFields(const std::shared_ptr<sidf>& state) {
  if (!verifyFields) return;
  const sidf_strmhdr_blk& h = state->smh;
  // A first header that carries no data and whose sizes agree is accepted without the checks
  // below, and without a dump even when tracing.
  bool plain = h.sequence == 1 && h.compression == 0 && h.stream_size == 0 && h.stream_length == h.sul &&
               h.block_map == 0 && (h.original_size == h.stream_length || h.original_size <= h.block_size) &&
               h.expanded_size <= h.block_size;
  if (plain) return;
  bool faulty = false;
  // Logs and remembers a finding without stopping, so one header can report several.
  auto finding = [&](bool condition, const char* format, auto... values) {
    if (!condition) return;
    log_show(kPool, kError, format, values...);
    faulty = true;
  };
  auto limit = [&](const char* key) { return maxLimits.count(key) ? maxLimits.at(key) : 0x7FFFFFFF; };
  finding(static_cast<std::int32_t>(h.stream_type) > limit("type"), "Incorrect stream type: %u", h.stream_type);
  finding(static_cast<std::int32_t>(h.stream_format) > limit("format"), "Incorrect stream format: %u", h.stream_format);
  finding(static_cast<std::int32_t>(h.compression) > limit("compression"), "Incorrect stream compression: %u",
          h.compression);
  finding(h.stream_size > kSegment, "Incorrect stream size: %u", h.stream_size);
  finding(h.expanded_size > kSegment, "Incorrect stream expanded size: %u", h.expanded_size);
  finding(h.block_size > kSegment, "Unexpected block size: %u", h.block_size);
  // Without compression the stored and expanded sizes must agree; a header with no data is exempt.
  finding(h.stream_size != 0 && h.stream_size != h.expanded_size && h.compression == 0,
          "Uncompressed stream has stream size (%u) != stream expanded size (%u)", h.stream_size, h.expanded_size);
  // Read as signed, a length with its top bit set is negative and takes no part in the comparison.
  finding(h.sequence == 1 && static_cast<std::int64_t>(h.stream_length) >= 0 && h.original_size > h.stream_length,
          "Stream original size (%u) is bigger than stream length (%lld)", h.original_size,
          static_cast<long long>(h.stream_length));
  bool dump = faulty || logCheckTraceLevel(16387);
  if (h.block_size < kSegment && h.original_size != h.expanded_size) {
    log_show(kPool, kError, "Stream original size (%u) != stream expanded size (%u)", h.original_size,
             h.expanded_size);
    // Set directly, since faulty was already evaluated for dump above.
    dump = true;
  }
  if (!dump) return;
  log_show(kPool, kInformation,
           " typ=%06u, fmt=%06u, seq=%08u, att=0x%04x, cmp=%1u, siz=%08u, exp=%08u, org=%08u, bsz=%08u, bmp=%08u, "
           "key=%08u, dst=%08u, dsz=%08u, sln=%lld, sul=%lld, nam='%s'",
           h.stream_type, h.stream_format, h.sequence, h.attributes, h.compression, h.stream_size, h.expanded_size,
           h.original_size, h.block_size, h.block_map, h.key, h.dst, h.dsz, static_cast<long long>(h.stream_length),
           static_cast<long long>(h.sul), h.stream_name);
}

void SimpleVerifier::parseStreamHeaderMaxLimits(const std::string& text) {
  std::set<std::string> items;
  std::string item;
  // The added comma flushes the last item. Text that already ends in a separator yields an empty
  // item, which is reported as incorrect below.
  for (char c : text + ",") {
    if (c == ',' || c == ';') {
      items.insert(item);
      item.clear();
    } else {
      item += c;
    }
  }
  // The set drops duplicates and sorts as text, so for a repeated key the sorting decides, not the
  // written order: "type=9,type=20" applies 20 first and ends at 9.
  for (const std::string& entry : items) {
    std::vector<std::string> parts(1);
    for (char c : entry) {
      if (c == '=' || c == ':') {
        parts.emplace_back();
      } else {
        parts.back() += c;
      }
    }
    // Exactly one '=' or ':' is required. Blanks are not trimmed: " type=20" sets a key that no
    // check looks up.
    if (parts.size() == 2 && !entry.empty()) {
      maxLimits[parts[0]] = boost::lexical_cast<std::int32_t>(parts[1]);
    } else {
      log_show(kPool, kWarning, "incorrect limit text found in stream header limits: %s", text.c_str());
    }
  }
  if (logCheckTraceLevel(16385)) {
    log_show(kPool, kInformation, "%s", "stream header validation value overrides:");
    for (const auto& [key, value] : maxLimits) log_show(kPool, kInformation, "\t%s = %d", key.c_str(), value);
  }
}

}  // namespace Sidf
