#pragma once
// Packet stores: the packets a connection has sent (kept for resending after
// the agent reconnects) or received (to recognise duplicates), keyed by
// number. The stored numbers are always the consecutive range
// last - count + 1 ... last: packets enter only as last + 1 and leave only
// from the low end. One queue length ("ServerPacketQueueLength") bounds
// every store of the process. A store is used by its connection's thread.

#include <boost/shared_ptr.hpp>

#include <map>
#include <string>

#include "transport/packet.h"

class PacketFactory {
 public:
  class PacketMap : public std::map<int, boost::shared_ptr<Packet>> {
   public:
    // The queue length of every store; -1 until the first store reads it.
    static int m_maxSize;
  };

  class Error : public GenericError {
   public:
    explicit Error(const std::string& text) : GenericError("PacketFactory: " + text, -65536) {}
  };

  // The queue length, read from the settings on the first call.
  static int queueLength();

  PacketFactory();
  virtual ~PacketFactory();
  PacketFactory(const PacketFactory&) = default;
  PacketFactory& operator=(const PacketFactory&) = default;

  virtual boost::shared_ptr<Packet> construct(PacketHdrParams& params, const char* data, int length, int number,
                                              const char* additional, int additionalLength) = 0;

  // Enters `packet` as `number` (the last number + 1); the last number again
  // does nothing; any other number throws Error. A composite packet with
  // additional words is stored without them and `packet` then names the
  // stored one.
  void store(PacketHdrParams& params, boost::shared_ptr<Packet>& packet, int number);
  bool contains(int number) const;
  // Drops every packet below `number` when `number` is stored.
  void erase(int number);
  void reset();
  boost::shared_ptr<Packet> getPck(int number) const;
  boost::shared_ptr<Packet> getLastPck() const;
  int pckNo() const { return m_last; }
  int mapSize() const { return static_cast<int>(m_map.size()); }
  int mapMaxSize() const { return PacketMap::m_maxSize; }

 private:
  PacketMap m_map;
  int m_last = 0;
};

// Packets built for sending.
class CompositePacketFactory : public PacketFactory {
 public:
  boost::shared_ptr<Packet> construct(PacketHdrParams& params, const char* data, int length, int number,
                                      const char* additional, int additionalLength) override;
};

// Packets parsed from received bytes (number and additional words unused).
class RawPacketFactory : public PacketFactory {
 public:
  boost::shared_ptr<Packet> construct(PacketHdrParams& params, const char* data, int length, int number,
                                      const char* additional, int additionalLength) override;
};
