/*
 * Builds and checks packet headers made of big-endian 32-bit words: total length, header length,
 * number, a flag, the payload CRC, an optional header CRC and any additional words. The builder
 * fills in the header CRC last, and the parser verifies the lengths before it uses them to find
 * the payload. Both work with the caller's parameters, and a received header with the flag set
 * turns the header CRC on there, so headers built afterwards with the same parameters carry one
 * too.
 */
#include "transport/packet_hdr.h"

#include <memory>
#include <mutex>
#include <new>

#include "foundation/crc.h"
#include "logging/log_show.h"
#include "platform/coding.h"

namespace {

constexpr int kModule = 79;
constexpr int kInfo = 4096;
constexpr std::size_t kFlagOffset = 12;
constexpr std::size_t kPayloadCrcOffset = 16;
constexpr std::size_t kHdrCrcOffset = 20;

// The CRC record is created once, on first use, and shared by all callers. If creation returns
// null it is not tried again, and every later call throws as well.
crc* calculator() {
  static std::once_flag once;
  static crc* record = nullptr;
  std::call_once(once, [] { record = crc_create(CRC_PACKET); });
  if (!record) throw std::bad_alloc();
  return record;
}

std::int32_t word(const char* bytes, std::size_t offset) {
  return static_cast<std::int32_t>(coding::get_be32(bytes + offset));
}

void putWord(char* bytes, std::size_t offset, std::uint32_t value) { coding::put_be32(bytes + offset, value); }

}  // namespace

std::uint32_t packetCrc(const char* data, std::uint32_t length) {
  return crc_byte_calculate(calculator(), data, length, 0xFFFFFFFFu);
}

PacketHdr::PacketHdr(PacketHdrParams& params, const char* payload, int payloadLength, int number,
                     const char* additional, int additionalLength, const std::uint32_t* knownPayloadCrc) {
  if (payloadLength < 0) throw Error("packet header construction: (pck length) < 0");
  // Additional data must be whole words: 0 or 16 bytes pass, 6 are refused.
  if (additionalLength < 0 || additionalLength % 4 != 0)
    throw Error("additional header length not a multiple of sizeof(UINT32)");
  m_baseLen = kBaseLen;
  if (params.hdrCrc) {
    m_baseLen = kBaseLenWithCrc;
    // A parser using the same parameters then expects at least 24 bytes.
    params.defaultHdrLen = kBaseLenWithCrc;
  }
  m_hdrLen = m_baseLen + additionalLength;
  // The zero fill matters for the header CRC, which is computed while its own word is still zero.
  m_hdr.assign(static_cast<std::size_t>(m_hdrLen), 0);
  char* h = m_hdr.data();
  // A payload of 9 bytes behind a plain 20-byte header gives a total of 29.
  putWord(h, 0, static_cast<std::uint32_t>(payloadLength) + static_cast<std::uint32_t>(m_hdrLen));
  putWord(h, 4, static_cast<std::uint32_t>(m_hdrLen));
  putWord(h, 8, static_cast<std::uint32_t>(number));
  putWord(h, kFlagOffset, params.hdrCrc ? 1 : 0);
  // A known CRC saves a pass over the payload. It is used as given, so it must belong to this very
  // payload.
  putWord(h, kPayloadCrcOffset,
          knownPayloadCrc ? *knownPayloadCrc : packetCrc(payload, static_cast<std::uint32_t>(payloadLength)));
  if (additionalLength > 0) std::copy(additional, additional + additionalLength, h + m_baseLen);
  // Must stay the last write, because the CRC covers the whole header with its additional words.
  if (params.hdrCrc) putWord(h, kHdrCrcOffset, packetCrc(h, static_cast<std::uint32_t>(m_hdrLen)));
}

PacketHdr::PacketHdr(PacketHdrParams& params, const char* bytes, int length) {
  // Has to come first, since the header words are read straight from the bytes after it.
  if (length < params.defaultHdrLen) {
    log_show(kModule, kInfo, "packet header construction: pck length = %d, default hdr length = %d", length,
             params.defaultHdrLen);
    throw Error("packet header construction: ((pck length) < (default hdr length))");
  }
  const std::int32_t total = word(bytes, 0);
  const std::int32_t h = word(bytes, 4);
  // From here on the total is the real length, so total - h further down is the payload size.
  if (length != total) {
    log_show(kModule, kInfo, "packet header construction:  pck length = %d, pck length indicated in pck hdr = %d",
             length, total);
    throw Error("packet header construction: ((pck length) != (pck length indicated in pck hdr))", total);
  }
  if (h == 0) {
    log_show(kModule, kInfo, "packet header construction: pck hdr len = %d", h);
    throw Error("packet header construction: \"null\" pck length received");
  }
  // Words are read as signed, so a header length with its top bit set, such as 0x80000014, ends up
  // here.
  if (h < 0) {
    log_show(kModule, kInfo, "packet header construction: pck hdr len = %d", h);
    throw Error("packet header construction: pck is corrupted");
  }
  // Keeps the payload start, bytes + h, inside the packet or exactly at its end.
  if (length < h) {
    log_show(kModule, kInfo, "packet header construction:  pck length = %d, pck hdr length indicated in pck hdr = %d",
             length, h);
    throw Error("packet header construction: ((pck length) < (pck hdr length indicated in pck hdr))", h);
  }
  // A header shorter than its own fields, or not whole words, would make
  // the checks below read words that are payload or past the packet.
  const bool flagged = word(bytes, kFlagOffset) != 0;
  // Either the packet's flag or the parameters call for the longer base. A flagged header of 20
  // bytes is refused because 24 are needed.
  const int base = (flagged || params.hdrCrc) ? kBaseLenWithCrc : kBaseLen;
  if (h < base) {
    log_show(kModule, kInfo, "packet header construction: pck hdr len = %d, base hdr length = %d", h, base);
    throw Error("packet header construction: ((pck hdr length) < (base hdr length))");
  }
  if (h % 4 != 0) {
    log_show(kModule, kInfo, "packet header construction: pck hdr len = %d", h);
    throw Error("packet header construction: pck hdr length not a multiple of sizeof(UINT32)");
  }
  const std::uint32_t payloadCrc = coding::get_be32(bytes + kPayloadCrcOffset);
  // A payload CRC word of 0 means there is nothing to compare, and the check is skipped.
  if (payloadCrc != 0 && packetCrc(bytes + h, static_cast<std::uint32_t>(total - h)) != payloadCrc)
    throw Error("CRC mismatch detected during network transmission");
  m_hdr.assign(bytes, bytes + h);
  if (flagged) {
    // Also makes the code below choose the 24-byte base for this packet.
    params.hdrCrc = true;
    char* copy = m_hdr.data();
    const std::uint32_t saved = coding::get_be32(copy + kHdrCrcOffset);
    // The sender computed the CRC with this word at zero, so the same is done here on the copy.
    // The received value is put back afterwards, and the kept header equals what arrived.
    putWord(copy, kHdrCrcOffset, 0);
    const std::uint32_t computed = packetCrc(copy, static_cast<std::uint32_t>(h));
    putWord(copy, kHdrCrcOffset, saved);
    if (computed != saved) throw Error("Packet header CRC mismatch detected during network transmission");
  }
  m_baseLen = kBaseLen;
  if (params.hdrCrc) {
    m_baseLen = kBaseLenWithCrc;
    params.defaultHdrLen = kBaseLenWithCrc;
  }
  // May exceed the base length; the difference is the size of the additional words.
  m_hdrLen = h;
}
