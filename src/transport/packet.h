#pragma once
// Agent packets: CompositePacket, built for sending (header and payload in
// one buffer), and RawPacket, parsed from received bytes (the payload only).
// Packets are immutable once built, held through boost::shared_ptr by the
// packet stores and not copyable (each owns its header and bytes).

#include <cstdint>
#include <memory>
#include <vector>

#include "transport/packet_hdr.h"

class Packet {
 public:
  virtual ~Packet() = default;
  Packet(const Packet&) = delete;
  Packet& operator=(const Packet&) = delete;

  // Read from the header words; 0 without a header.
  int pckNo() const;
  int pckLen() const;
  int pckHdrLen() const;
  const PacketHdr* pckHdr() const { return m_hdr.get(); }
  // The packet's bytes and their number.
  char* self(int* length);

 protected:
  Packet() = default;

  std::unique_ptr<PacketHdr> m_hdr;
  std::vector<char> m_bytes;
};

class CompositePacket : public Packet {
 public:
  CompositePacket(PacketHdrParams& params, const char* payload, int payloadLength, int number, const char* additional,
                  int additionalLength, const std::uint32_t* knownPayloadCrc = nullptr);
  // The payload CRC of the header.
  std::uint32_t payloadCrc() const;
};

class RawPacket : public Packet {
 public:
  // Parse failures throw PacketHdr::Error.
  RawPacket(PacketHdrParams& params, const char* bytes, int length);
};
