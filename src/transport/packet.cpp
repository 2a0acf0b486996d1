/*
 * Lays out the two packet forms and answers queries from the header words. Both constructors make
 * the header first, because its length decides where the payload begins and its checks throw
 * before any payload is copied.
 */
#include "transport/packet.h"

#include "platform/coding.h"

namespace {

// The offset is in bytes: 0 total length, 4 header length, 8 packet number.
int headerWord(const PacketHdr* hdr, std::size_t offset) {
  return hdr ? static_cast<int>(coding::get_be32(hdr->bytes() + offset)) : 0;
}

}  // namespace

int Packet::pckNo() const { return headerWord(m_hdr.get(), 8); }
int Packet::pckLen() const { return headerWord(m_hdr.get(), 0); }
int Packet::pckHdrLen() const { return headerWord(m_hdr.get(), 4); }

// The pointer leads into the packet's own storage and is good only while the packet lives.
// `length` may be null.
char* Packet::self(int* length) {
  if (length) *length = static_cast<int>(m_bytes.size());
  return m_bytes.data();
}

CompositePacket::CompositePacket(PacketHdrParams& params, const char* payload, int payloadLength, int number,
                                 const char* additional, int additionalLength, const std::uint32_t* knownPayloadCrc) {
  m_hdr = std::make_unique<PacketHdr>(params, payload, payloadLength, number, additional, additionalLength,
                                      knownPayloadCrc);
  m_bytes.reserve(static_cast<std::size_t>(m_hdr->hdrLen()) + static_cast<std::size_t>(payloadLength));
  m_bytes.assign(m_hdr->bytes(), m_hdr->bytes() + m_hdr->hdrLen());
  m_bytes.insert(m_bytes.end(), payload, payload + payloadLength);
}

std::uint32_t CompositePacket::payloadCrc() const { return coding::get_be32(m_hdr->bytes() + 16); }

RawPacket::RawPacket(PacketHdrParams& params, const char* bytes, int length) {
  // Parsing has already ensured that the header length lies within `length`, so the range copied
  // next is valid, if perhaps empty.
  m_hdr = std::make_unique<PacketHdr>(params, bytes, length);
  m_bytes.assign(bytes + m_hdr->hdrLen(), bytes + length);
}
