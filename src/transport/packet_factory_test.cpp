/*
 * Checks the packet stores at their edges: a full queue, repeated and skipped numbers, erasing,
 * the removal of additional words, and the queue length setting. Helpers build small packets whose
 * payload names their number and feed them to a store in order. The tests of the setting rely on
 * the length not having been read yet in their process, so they set it before creating a store.
 */
#include "transport/packet_factory.h"

#include <gtest/gtest.h>

#include <string>

#include "foundation/settings.h"

namespace {

// The factory here serves only to construct. The packet holds its own copy of the payload, so both
// locals may go when the function returns.
boost::shared_ptr<Packet> build(PacketHdrParams& params, int number, const char* words = nullptr, int wordsLength = 0) {
  CompositePacketFactory factory;
  const std::string payload = "payload " + std::to_string(number);
  return factory.construct(params, payload.data(), static_cast<int>(payload.size()), number, words, wordsLength);
}

// `from` must be the store's last number or the one after it, otherwise store() throws.
void fill(PacketFactory& store, PacketHdrParams& params, int from, int to) {
  for (int n = from; n <= to; ++n) {
    boost::shared_ptr<Packet> packet = build(params, n);
    store.store(params, packet, n);
  }
}

TEST(PacketFactory, KeepsTheNewestQueueLengthPackets) {
  PacketHdrParams params;
  CompositePacketFactory store;
  EXPECT_EQ(128, store.mapMaxSize());
  EXPECT_FALSE(store.getLastPck());
  // 0 is the last number of an empty store, yet it must not count as stored.
  EXPECT_FALSE(store.contains(0));
  // One packet more than the queue holds, so number 1 is pushed out and 2 becomes the lowest.
  fill(store, params, 1, 129);
  EXPECT_EQ(128, store.mapSize());
  EXPECT_EQ(129, store.pckNo());
  EXPECT_FALSE(store.contains(1));
  EXPECT_TRUE(store.contains(2));
  EXPECT_TRUE(store.contains(129));
  EXPECT_FALSE(store.contains(130));
  EXPECT_FALSE(store.getPck(1));
  EXPECT_EQ(2, store.getPck(2)->pckNo());
  EXPECT_EQ(129, store.getLastPck()->pckNo());
}

TEST(PacketFactory, RepeatIsIgnoredAndGapIsRefused) {
  PacketHdrParams params;
  CompositePacketFactory store;
  fill(store, params, 1, 5);
  boost::shared_ptr<Packet> again = build(params, 5);
  // A different packet object under the last number is ignored without an error.
  store.store(params, again, 5);
  EXPECT_EQ(5, store.mapSize());
  boost::shared_ptr<Packet> ahead = build(params, 7);
  try {
    store.store(params, ahead, 7);
    ADD_FAILURE() << "7 after 5 was stored";
  } catch (const PacketFactory::Error& e) {
    EXPECT_EQ("PacketFactory: packet no: 7 exception - expected packet no: 6", e.message());
    EXPECT_EQ(-65536, e.code());
  }
  // The refused packet must leave both the last number and the count as they were.
  EXPECT_EQ(5, store.pckNo());
  EXPECT_EQ(5, store.mapSize());
}

TEST(PacketFactory, EraseDropsWhatLiesBelowAStoredNumber) {
  PacketHdrParams params;
  CompositePacketFactory store;
  fill(store, params, 1, 29);
  store.erase(30);  // 30 is not stored yet
  EXPECT_EQ(29, store.mapSize());
  // Nothing lies below 1, so all 29 packets stay.
  store.erase(1);
  fill(store, params, 30, 60);
  store.erase(30);
  // 30 to 60 inclusive are 31 packets; after erase(40) the 21 from 40 to 60 remain.
  ASSERT_EQ(31, store.mapSize());
  store.erase(40);
  EXPECT_EQ(21, store.mapSize());
  EXPECT_FALSE(store.contains(39));
  EXPECT_TRUE(store.contains(40));
  // 70 lies past the last number, so nothing is dropped.
  store.erase(70);
  EXPECT_EQ(21, store.mapSize());
  store.reset();
  EXPECT_EQ(0, store.mapSize());
  EXPECT_EQ(0, store.pckNo());
}

TEST(PacketFactory, CompositePacketIsStoredWithoutItsWords) {
  // Sixteen bytes make four additional words. They lengthen the header from 20 to 36 bytes, or
  // from 24 to 40 with a header CRC, and the stored packet must be back at 20 or 24.
  const char words[16] = {0, 0, 0, 1, 0, 0, 0, 9, 0, 0, 0, 2, 0, 0, 0, 4};
  for (bool hdrCrc : {false, true}) {
    PacketHdrParams params;
    params.hdrCrc = hdrCrc;
    CompositePacketFactory store;
    boost::shared_ptr<Packet> packet = build(params, 1, words, sizeof words);
    // store() makes `packet` point to the stored packet, so the original is kept here for the
    // comparison.
    const boost::shared_ptr<Packet> sent = packet;
    store.store(params, packet, 1);
    EXPECT_NE(sent, packet);
    EXPECT_EQ(packet, store.getPck(1));
    EXPECT_EQ(hdrCrc ? 24 : 20, packet->pckHdrLen());
    int length = 0;
    const char* bytes = packet->self(&length);
    EXPECT_EQ("payload 1", std::string(bytes + packet->pckHdrLen(), bytes + length));
  }
}

TEST(PacketFactory, RawFactoryParsesReceivedBytes) {
  PacketHdrParams params;
  boost::shared_ptr<Packet> sent = build(params, 4);
  int length = 0;
  char* bytes = sent->self(&length);
  RawPacketFactory received;
  // The number passed is 0, but the packet reports 4 because a raw packet takes its number from
  // the received header.
  boost::shared_ptr<Packet> raw = received.construct(params, bytes, length, 0, nullptr, 0);
  EXPECT_EQ(4, raw->pckNo());
  int payloadLength = 0;
  const char* payload = raw->self(&payloadLength);
  EXPECT_EQ("payload 4", std::string(payload, payload + payloadLength));
}

// A separate process per test, so the first store of this one reads it.
TEST(PacketFactory, QueueLengthBelowThreeFallsBackToTheDefault) {
  sys_setconfignum("ServerPacketQueueLength", 2);
  // The length is logged while the first store is constructed, so capturing must begin before
  // that.
  testing::internal::CaptureStdout();
  CompositePacketFactory store;
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_EQ(128, store.mapMaxSize());
  EXPECT_NE(std::string::npos, log.find("Server Packet Queue Length is set to 128")) << log;
}

TEST(PacketFactory, QueueLengthComesFromTheSetting) {
  sys_setconfignum("ServerPacketQueueLength", 3);
  PacketHdrParams params;
  CompositePacketFactory store;
  // Five packets in a queue of three leave 3, 4 and 5.
  fill(store, params, 1, 5);
  EXPECT_EQ(3, store.mapSize());
  EXPECT_TRUE(store.contains(3));
  EXPECT_FALSE(store.contains(2));
}

}  // namespace
