/*
 * Keeps a connection's packets as an unbroken run of numbers ending at the last one stored.
 * Storing admits only the next number and drops the lowest packet when the store is full, while
 * erasing cuts from the low end; membership can therefore be worked out from the last number and
 * the count alone. The queue length is read once per process and shared by every store.
 */
#include "transport/packet_factory.h"

#include <cstdio>
#include <mutex>

#include "foundation/settings.h"
#include "logging/log_show.h"

int PacketFactory::PacketMap::m_maxSize = -1;

namespace {

constexpr int kModule = 79;
constexpr unsigned kDefaultQueueLength = 128;
// Below 3 the acknowledgement thresholds of the connection manager
// (a third of the length) become zero.
constexpr unsigned kMinQueueLength = 3;

void readQueueLength() {
  static std::once_flag once;
  // Stores created at the same time on several threads wait here until the length is set. Later
  // changes of the setting have no effect.
  std::call_once(once, [] {
    unsigned value = kDefaultQueueLength;
    sys_getconfignum("ServerPacketQueueLength", &value, kDefaultQueueLength);
    // The upper bound keeps the value positive when it is cast to int. For example, 2 is replaced
    // by 128 while 3 is kept.
    if (value < kMinQueueLength || value > 0x7FFFFFFFu) {
      log_show(kModule, 4098, "ServerPacketQueueLength %u is out of range, %u is used", value, kDefaultQueueLength);
      value = kDefaultQueueLength;
    }
    PacketFactory::PacketMap::m_maxSize = static_cast<int>(value);
    log_show(kModule, 4097, "Server Packet Queue Length is set to %d", PacketFactory::PacketMap::m_maxSize);
  });
}

}  // namespace

int PacketFactory::queueLength() {
  readQueueLength();
  return PacketMap::m_maxSize;
}

// The length must be known before the first store(): with -1 even an empty map would count as
// full.
PacketFactory::PacketFactory() { readQueueLength(); }

PacketFactory::~PacketFactory() { reset(); }

void PacketFactory::store(PacketHdrParams& params, boost::shared_ptr<Packet>& packet, int number) {
  if (number == m_last) return;  // a repeat, or an out-of-band packet under the last number
  if (static_cast<long long>(number) != static_cast<long long>(m_last) + 1) {
    char text[96];
    std::snprintf(text, sizeof text, "packet no: %d exception - expected packet no: %d", number, m_last + 1);
    throw Error(text);
  }
  boost::shared_ptr<Packet> stored = packet;
  if (auto* composite = dynamic_cast<CompositePacket*>(packet.get())) {
    const PacketHdr* hdr = composite->pckHdr();
    if (hdr && hdr->hdrLen() != hdr->baseLen()) {
      int length = 0;
      const char* bytes = composite->self(&length);
      // Parsing the packet's own bytes checks them and separates the payload from the header with
      // its additional words.
      RawPacket raw(params, bytes, length);
      int payloadLength = 0;
      const char* payload = raw.self(&payloadLength);
      // The payload still belongs to `raw`, and the new packet copies it before `raw` goes out of
      // scope. The number stays the same.
      stored.reset(new CompositePacket(params, payload, payloadLength, number, nullptr, 0));
    }
  }
  // Room is made before the insertion: at length 128, packet 1 leaves when 129 enters. The rebuild
  // above may throw, so the map and the last number change only after it.
  if (static_cast<int>(m_map.size()) >= PacketMap::m_maxSize) m_map.erase(m_map.begin());
  m_map[number] = stored;
  m_last = number;
  packet = stored;
}

bool PacketFactory::contains(int number) const {
  const long long n = number;
  // With last 129 and 128 packets the range is 2 to 129. An empty store gives 1 to 0, which holds
  // no number, not even 0.
  return static_cast<long long>(m_last) - static_cast<long long>(m_map.size()) + 1 <= n && n <= m_last;
}

void PacketFactory::erase(int number) {
  if (!contains(number)) return;
  // The packet `number` itself stays: with 30 to 60 stored, erase(40) leaves 40 to 60.
  m_map.erase(m_map.begin(), m_map.lower_bound(number));
}

void PacketFactory::reset() {
  m_map.clear();
  // The next packet must be number 1 again.
  m_last = 0;
}

boost::shared_ptr<Packet> PacketFactory::getPck(int number) const {
  auto it = m_map.find(number);
  return it == m_map.end() ? boost::shared_ptr<Packet>() : it->second;
}

// On an empty store the last number 0 is not in the map, so the result is a null pointer.
boost::shared_ptr<Packet> PacketFactory::getLastPck() const { return getPck(m_last); }

boost::shared_ptr<Packet> CompositePacketFactory::construct(PacketHdrParams& params, const char* data, int length,
                                                            int number, const char* additional, int additionalLength) {
  return boost::shared_ptr<Packet>(new CompositePacket(params, data, length, number, additional, additionalLength));
}

boost::shared_ptr<Packet> RawPacketFactory::construct(PacketHdrParams& params, const char* data, int length, int,
                                                      const char*, int) {
  return boost::shared_ptr<Packet>(new RawPacket(params, data, length));
}
