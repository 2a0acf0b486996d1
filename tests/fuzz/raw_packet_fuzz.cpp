// Fuzzes the parsing of a received agent packet. The first byte says
// whether the connection already uses header CRCs; the rest is the packet.
// A packet that parses has a header inside it, a payload of exactly the
// rest, and built again from its payload and number it parses back to the
// same payload.

#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "transport/packet.h"

using fuzz_support::check;

extern "C" int LLVMFuzzerInitialize(int*, char***) { return fuzz_support::quietMachine(); }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > 1 << 20) return 0;
  PacketHdrParams params;
  params.hdrCrc = data[0] & 1;
  params.defaultHdrLen = params.hdrCrc ? 24 : 20;
  // An exactly sized copy, so a read past the packet is a report.
  const std::vector<char> bytes(data + 1, data + size);
  const int length = static_cast<int>(bytes.size());
  try {
    RawPacket raw(params, bytes.data(), length);
    check(raw.pckLen() == length);
    check(raw.pckHdrLen() >= 20 && raw.pckHdrLen() <= length && raw.pckHdrLen() % 4 == 0);
    int payloadLength = 0;
    const char* payload = raw.self(&payloadLength);
    check(payloadLength == length - raw.pckHdrLen());

    PacketHdrParams again = params;
    CompositePacket rebuilt(again, payload, payloadLength, raw.pckNo(), nullptr, 0);
    int rebuiltLength = 0;
    const char* rebuiltBytes = rebuilt.self(&rebuiltLength);
    RawPacket reparsed(again, rebuiltBytes, rebuiltLength);
    int reparsedLength = 0;
    const char* reparsedPayload = reparsed.self(&reparsedLength);
    check(std::string(payload, payload + payloadLength) ==
          std::string(reparsedPayload, reparsedPayload + reparsedLength));
    check(reparsed.pckNo() == raw.pckNo());
  } catch (const PacketHdr::Error&) {
  }
  return 0;
}
