/*
 * Drives the acknowledgement words of ConnMgr without a socket. A small subclass fills the two
 * stores with numbered packets, feeds in packets that carry chosen words and reads back what the
 * next send would carry. The tests follow one round of that exchange: receiving trims the stores
 * and fills a slot, and preparing a send replaces the slot's words with answers. Further tests
 * cover the refusal of malformed words, the error texts and the reconnection counts.
 */
#include "transport/conn_mgr.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "logging/performance_counter_group_instance.h"
#include "logging/performance_instance_counter.h"
#include "platform/coding.h"
#include "tests/support/counter_library.h"
#include "tests/support/skipped_sleeps.h"

namespace {

typedef std::vector<std::pair<std::uint32_t, std::uint32_t>> Pairs;

// The base half alone: sending and receiving are not needed to run the words.
class TestConnMgr : public ConnMgr {
 public:
  // The three stubs only make the class concrete; none of the tests sends or receives through
  // them.
  int cmsend(unsigned*, char*, int, int, int, bool*, int, int) override { return 0; }
  int cmrecv(unsigned*, char*, int, int, int*, int, int) override { return 0; }
  bool cmreconnect(unsigned*, unsigned*) override { return false; }
  using ConnMgr::createRecvPBHdr;
  using ConnMgr::createSendPBHdr;

  // Stores sent (or received) packets from..to, the others dropped.
  void holdSent(int from, int to) { hold(*m_sendMap, from, to); }
  void holdReceived(int from, int to) { hold(*m_recvMap, from, to); }

  // The words the next packet on the slot carries, and whether they request.
  Pairs nextSendWords(bool* carriesRequest, int slot = 0) {
    // Preparing a send rewrites the slot, so calling this twice answers the answers of the first
    // call.
    createSendPBHdr(carriesRequest, slot);
    return slotPairs(slot);
  }
  Pairs slotPairs(int slot) const {
    Pairs out;
    // An empty slot and a record without pairs both come back as an empty list; isAddOnHdr tells
    // them apart.
    if (!m_pbHdr[slot]) return out;
    int count = 0;
    std::uint32_t pairs[PBHdr::kMaxPairs][2];
    m_pbHdr[slot]->get(count, pairs);
    for (int i = 0; i < count; ++i) out.emplace_back(pairs[i][0], pairs[i][1]);
    return out;
  }
  void sent() { m_pbHdr[0].reset(); }  // what sendPck does with the words

  // A received packet carrying `pairs` as words (or raw `words`).
  void receive(const Pairs& pairs, int slot = 0) {
    std::string words;
    for (const auto& p : pairs) {
      coding::append_be32(words, p.first);
      coding::append_be32(words, p.second);
    }
    receiveWords(words, slot);
  }
  void receiveWords(const std::string& words, int slot = 0) {
    PacketHdrParams params;
    // The words go through a real packet's bytes and are parsed again by RawPacket, so header
    // lengths and byte order are tested along with the words.
    CompositePacket sent(params, "x", 1, 1, words.data(), static_cast<int>(words.size()));
    int length = 0;
    const char* bytes = sent.self(&length);
    boost::shared_ptr<Packet> received(new RawPacket(params, bytes, length));
    createRecvPBHdr(received, slot);
  }

 private:
  static void hold(PacketFactory& store, int from, int to) {
    PacketHdrParams params;
    CompositePacketFactory maker;
    // Numbering goes on from the last stored packet, so a second call for 1 to 42 after 1 to 41
    // adds just packet 42. A range starting at 40 is first filled from 1 in a fresh store and then
    // cut.
    for (int n = store.pckNo() + 1; n <= to; ++n) {
      boost::shared_ptr<Packet> packet = maker.construct(params, "p", 1, n, nullptr, 0);
      store.store(params, packet, n);
    }
    // Drops the packets below `from` and keeps `from` itself.
    store.erase(from);
  }

 protected:
  void recvPck(unsigned, boost::shared_ptr<Packet>&) override {}
  int sendPck(unsigned, char*, int, int, int) override { return 0; }
  int chkRecvdErr(int result, int) override { return result; }
};

struct Range {
  int first;
  int last;
};

// The first number is derived from last and size, which holds because the stored numbers run
// without gaps: 46 packets ending at 128 start at 83.
Range held(const PacketFactory& store) { return Range{store.pckNo() - store.mapSize() + 1, store.pckNo()}; }

TEST(ConnMgr, RequestIsAnsweredWithTheLastReceivedNumber) {
  TestConnMgr m;
  m.holdReceived(1, 33);
  m.receive({{1, 57}});
  EXPECT_EQ(1, m.getPBHdrStat(0));
  bool request = false;
  // The answer names 33, the last packet received here; the 57 sent with the request plays no part
  // in it.
  EXPECT_EQ((Pairs{{2, 33}}), m.nextSendWords(&request));
  // An answer of state 2 sets the flag as well, since it expects a 3 in return.
  EXPECT_TRUE(request);
  EXPECT_EQ(2, m.getPBHdrStat(0));
}

TEST(ConnMgr, AnswersCleanTheStores) {
  // A state 2 word makes waitStates sleep; in the last case the lag of 95 packets would cost a
  // real pause.
  vault_test::SkippedSleeps skipped;
  // In the first case 1 to 128 gives bounds 42 and 83; 83 is stored and below 100, so 83 to 128
  // stay. Those 46 packets reach the third of 42, which adds the request {1, 128}. In the second
  // case 81 to 120 leaves 40 packets, too few for a request. In the last case the answered number
  // 5 is below the bound and decides the cut, while the received store falls back to bound 42.
  const struct {
    const char* what;
    Range sent;
    Range received;
    Pairs words;
    Range sentAfter;
    Range receivedAfter;
    Pairs answer;
  } cases[] = {
      {"{2, 100} on sent 1-128", {1, 128}, {1, 5}, {{2, 100}}, {83, 128}, {1, 5}, {{3, 0}, {1, 128}}},
      {"{2, 100} on sent 40-120", {40, 120}, {1, 5}, {{2, 100}}, {81, 120}, {1, 5}, {{3, 0}}},
      {"{3, 0} on received 10-60", {1, 3}, {10, 60}, {{3, 0}}, {1, 3}, {51, 60}, {}},
      {"three pairs", {1, 100}, {1, 60}, {{1, 9}, {2, 5}, {3, 0}}, {5, 100}, {42, 60}, {{2, 60}, {3, 0}, {1, 100}}},
  };
  for (const auto& c : cases) {
    TestConnMgr m;
    m.holdSent(c.sent.first, c.sent.last);
    m.holdReceived(c.received.first, c.received.last);
    m.receive(c.words);
    // The stores are checked before the next send because the trimming belongs to the receive.
    EXPECT_EQ(c.sentAfter.first, held(*m.sendMap()).first) << c.what;
    EXPECT_EQ(c.sentAfter.last, held(*m.sendMap()).last) << c.what;
    EXPECT_EQ(c.receivedAfter.first, held(*m.recvMap()).first) << c.what;
    EXPECT_EQ(c.receivedAfter.last, held(*m.recvMap()).last) << c.what;
    bool request = false;
    // The last case answers {1, 9} with 60: trimming drops old packets but leaves the last
    // received number unchanged.
    EXPECT_EQ(c.answer, m.nextSendWords(&request)) << c.what;
  }
}

TEST(ConnMgr, RequestFromAThirdOfTheQueueLength) {
  TestConnMgr m;
  m.holdSent(1, 41);
  // Starts as true so that the check below proves the call clears it.
  bool request = true;
  EXPECT_EQ(Pairs(), m.nextSendWords(&request));
  EXPECT_FALSE(request);
  EXPECT_FALSE(m.isAddOnHdr(0));
  // One packet more reaches the third of the queue length, and the request names the last sent
  // number.
  m.holdSent(1, 42);
  EXPECT_EQ((Pairs{{1, 42}}), m.nextSendWords(&request));
  EXPECT_TRUE(request);
  m.sent();
  // A header without words keeps what the slot holds.
  m.receive({{1, 7}});
  // No words means the early return in createRecvPBHdr, before the slot's record is replaced.
  m.receive({});
  EXPECT_EQ((Pairs{{1, 7}}), m.slotPairs(0));
  // Slot 1 is apart.
  EXPECT_FALSE(m.isAddOnHdr(1));
}

TEST(ConnMgr, ResumedSkipsOneRequest) {
  TestConnMgr m;
  m.holdSent(1, 50);
  m.setResumed(true);
  bool request = true;
  EXPECT_EQ(Pairs(), m.nextSendWords(&request));
  EXPECT_FALSE(request);
  EXPECT_FALSE(m.getResumed());
  // The flag was used up by the first call, so the same store now leads to a request.
  EXPECT_EQ((Pairs{{1, 50}}), m.nextSendWords(&request));
  EXPECT_TRUE(request);
}

TEST(ConnMgr, OutOfBandSimulationIgnoresWords) {
  vault_test::SkippedSleeps skipped;
  TestConnMgr m;
  m.holdSent(1, 128);
  m.startOOBSimulation();
  m.receive({{2, 100}});
  // The clean-up for 100 did not run: all 128 packets are still there.
  EXPECT_EQ(128, m.sendMap()->mapSize());
  EXPECT_FALSE(m.isAddOnHdr(0));
  bool request = false;
  EXPECT_EQ(Pairs(), m.nextSendWords(&request));
  m.endOOBSimulation();
  // The store was past the threshold all along; ending the simulation is enough to bring the
  // request out.
  EXPECT_EQ((Pairs{{1, 128}}), m.nextSendWords(&request));
}

TEST(ConnMgr, WordsThatAreNotWholePairsOrTooManyAreRefused) {
  TestConnMgr m;
  std::string half;
  coding::append_be32(half, 1u);
  Pairs nine(9, {1, 5});
  // Four bytes are half a pair, and 72 bytes are whole pairs but pass the 64 a record holds.
  for (const std::string& words : {half, std::string(9 * 8, '\0')}) {
    try {
      m.receiveWords(words);
      ADD_FAILURE() << words.size() << " bytes of words accepted";
    } catch (const ConnMgr::Error& e) {
      EXPECT_EQ(ConnMgr::kRecvError, e.code());
      EXPECT_EQ("Receiving failed due to corruption in packet header", e.message());
    }
  }
  m.receive(Pairs(8, {1, 5}));  // eight fit
  EXPECT_EQ(8u, m.slotPairs(0).size());
}

TEST(ConnMgr, ErrorsCountersAndPrint) {
  EXPECT_EQ("ConnMgr", ConnMgr::Error().message());
  EXPECT_EQ(-65534, ConnMgr::Error(-65534).code());
  EXPECT_EQ("ConnMgr: Receive failed", ConnMgr::Error("Receive failed").message());
  EXPECT_EQ(-65536, ConnMgr::Error("Receive failed").code());
  const ConnMgr::Error coded("Fatal Socket Error", -65530);
  // The cast selects the constructor taking a GenericError rather than the copy constructor; text
  // and code pass over without a prefix.
  EXPECT_EQ("Fatal Socket Error", ConnMgr::Error(static_cast<const GenericError&>(coded)).message());
  TestConnMgr m;
  m.incNumberOfReconn(true);
  m.incNumberOfReconn(false);
  m.incNumberOfReconn(false);
  char text[160];
  const int written = m.print(text);
  EXPECT_EQ(
      "\n\tReconnections triggered by Clnt send() failure: 2\n\tReconnections triggered by Clnt recv() failure: 1",
      std::string(text));
  // The returned count leaves out the terminating null.
  EXPECT_EQ(static_cast<int>(std::string(text).size()), written);
}

// Reconnections also count on the performance counter the host gives,
// through the stand-in counter library; the manager keeps its instance.
TEST(ConnMgr, ReconnectionsGoToTheGivenPerformanceCounter) {
  vault_test::loadLibrariesFrom(vault_test::standin_dir());
  auto instance = std::make_shared<PerformanceCounterGroupInstance>(Tibbolt::StorageLocationGroup, "c:\\conn");
  ASSERT_NE(PerformanceCountersManager::kNoInstance, instance->getId());
  TestConnMgr m;
  m.incNumberOfReconn(true);  // before a counter is given: the manager's own count only
  m.setReconnectionPerformanceCounter(SharedPerformanceInstanceCounter(instance, Tibbolt::DefaultInstanceCounter));
  // Lets go of the test's own reference, so the counting below relies on the one the manager
  // holds.
  instance.reset();
  m.incNumberOfReconn(true);
  m.incNumberOfReconn(false);
  PerformanceCountersManager& manager = PerformanceCountersManager::instance();
  const unsigned id = manager.getInstanceId(Tibbolt::StorageLocationGroup, "c:\\conn");
  // Two, not three: the first reconnection came before the counter was given, while the printed
  // totals include it.
  EXPECT_EQ(2, manager.getRawInstanceCounterValue(Tibbolt::DefaultInstanceCounter, id));
  char text[160];
  m.print(text);
  EXPECT_EQ(
      "\n\tReconnections triggered by Clnt send() failure: 1\n\tReconnections triggered by Clnt recv() failure: 2",
      std::string(text));
  vault_test::destroyCounters();
}

}  // namespace
