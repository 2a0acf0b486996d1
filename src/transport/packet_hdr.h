#pragma once
// The header of an agent packet, all words 32-bit big-endian:
//   0 total length (header + payload), 4 header length, 8 packet number,
//   12 header-CRC flag, 16 payload CRC (0: not verified),
//   20 header CRC (only when the flag is 1), then additional words.
// PacketHdr builds a header for sending or parses and checks a received
// one. A header belongs to one packet and is used by its connection's
// thread only.

#include <cstdint>
#include <string>
#include <vector>

#include "transport/generic_error.h"

// One per connection: the base header length and whether headers carry a
// CRC. A received header with the flag set switches the connection to
// header CRCs for good.
struct PacketHdrParams {
  int defaultHdrLen = 20;
  bool hdrCrc = false;
};

// The packet CRC: CRC-32 reflected, run from 0xFFFFFFFF without a final
// complement, so an empty buffer gives 0xFFFFFFFF. Safe from any thread.
std::uint32_t packetCrc(const char* data, std::uint32_t length);

class PacketHdr {
 public:
  static constexpr int kBaseLen = 20;
  static constexpr int kBaseLenWithCrc = 24;

  // Texts without a code get the prefix "PacketHdr: " and code -65536.
  class Error : public GenericError {
   public:
    explicit Error(const std::string& text) : GenericError("PacketHdr: " + text, -65536) {}
    Error(const std::string& text, int code) : GenericError(text, code) {}
  };

  // Builds the header of a payload of `payloadLength` bytes; a payload CRC
  // already known (the same payload sent before) spares computing it again.
  PacketHdr(PacketHdrParams& params, const char* payload, int payloadLength, int number, const char* additional,
            int additionalLength, const std::uint32_t* knownPayloadCrc = nullptr);
  // Parses and checks the `length` received bytes of a whole packet.
  PacketHdr(PacketHdrParams& params, const char* bytes, int length);
  virtual ~PacketHdr() = default;
  PacketHdr(const PacketHdr&) = delete;
  PacketHdr& operator=(const PacketHdr&) = delete;

  int baseLen() const { return m_baseLen; }
  const char* bytes() const { return m_hdr.data(); }
  int hdrLen() const { return m_hdrLen; }

 private:
  int m_baseLen;
  std::vector<char> m_hdr;  // network order
  int m_hdrLen;
};
