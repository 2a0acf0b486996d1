/*
 * Keeps the two packet stores short by trading acknowledgement words with the other side.
 * createRecvPBHdr takes the words out of a received header, trims the stores at once and leaves
 * the words in a slot. The next createSendPBHdr on that slot turns them into answers and adds a
 * request of its own once the sent store has grown enough. Both share the slot records, and
 * sending itself is left to derived classes through cmsend.
 */
#include "transport/conn_mgr.h"

#include <algorithm>
#include <cstdio>

#include "foundation/os_time.h"
#include "platform/coding.h"

bool PBHdr::add(std::uint32_t state, std::uint32_t number) {
  // State 0 counts as added though nothing is stored, which is how the answer to a 3 vanishes.
  if (state == 0) return true;
  // Eight pairs fill the 64 bytes; a ninth is refused and the record stays as it was.
  if (m_used + 8 > sizeof m_pairs) return false;
  coding::put_be32(m_pairs + m_used, state);
  coding::put_be32(m_pairs + m_used + 4, number);
  m_used += 8;
  return true;
}

void PBHdr::get(int& count, std::uint32_t pairs[][2]) const {
  count = static_cast<int>(m_used / 8);
  for (int i = 0; i < count; ++i) {
    pairs[i][0] = coding::get_be32(m_pairs + 8 * i);
    pairs[i][1] = coding::get_be32(m_pairs + 8 * i + 4);
  }
}

ConnMgr::ConnMgr() : m_sendMap(new CompositePacketFactory), m_recvMap(new RawPacketFactory) {}

ConnMgr::~ConnMgr() = default;

std::unique_ptr<PBHdr>& ConnMgr::slotRecord(int slot) {
  if (slot != 0 && slot != 1) throw Error("invalid acknowledgement slot");
  return m_pbHdr[slot];
}

const std::unique_ptr<PBHdr>& ConnMgr::slotRecord(int slot) const {
  if (slot != 0 && slot != 1) throw Error("invalid acknowledgement slot");
  return m_pbHdr[slot];
}

void ConnMgr::createSendPBHdr(bool* carriesRequest, int slot) {
  // Leaves before the flag is cleared, so the caller's value stands during a simulation.
  if (m_oobSimulation) return;
  if (carriesRequest) *carriesRequest = false;
  std::unique_ptr<PBHdr>& record = slotRecord(slot);
  if (record) {
    int count = 0;
    std::uint32_t pairs[PBHdr::kMaxPairs][2];
    // The pairs are copied out first because the reset below destroys the record that holds them.
    record->get(count, pairs);
    record.reset(new PBHdr(this));
    for (int i = 0; i < count; ++i) {
      // 1 becomes 2, 2 becomes 3 and 3 becomes 0, so an exchange ends by itself.
      const std::uint32_t answer = (pairs[i][0] + 1) % 4;
      if (answer == 1 || answer == 2) {
        if (carriesRequest) *carriesRequest = true;
      }
      const int number = answer == 1 ? m_sendMap->pckNo() : answer == 2 ? m_recvMap->pckNo() : 0;
      record->add(answer, static_cast<std::uint32_t>(number));
    }
    // A record that held only 3s has no answers left; dropping it makes isAddOnHdr report an empty
    // slot.
    if (record->length() == 0) record.reset();
  }
  if (m_sendMap->mapSize() < m_sendMap->mapMaxSize() / 3) return;
  // A resume skips one request; answers already put in the record above still go out.
  if (m_resumed) {
    m_resumed = false;
    return;
  }
  if (!record) record.reset(new PBHdr(this));
  int count = 0;
  std::uint32_t pairs[PBHdr::kMaxPairs][2];
  record->get(count, pairs);
  const bool requested = std::any_of(pairs, pairs + count, [](const std::uint32_t* p) { return p[0] == 1; });
  // A full record goes without the request; the next send carries it.
  if (!requested && !record->add(1, static_cast<std::uint32_t>(m_sendMap->pckNo()))) return;
  if (carriesRequest) *carriesRequest = true;
}

void ConnMgr::createRecvPBHdr(const boost::shared_ptr<Packet>& packet, int slot) {
  if (m_oobSimulation) return;
  const PacketHdr* hdr = packet ? packet->pckHdr() : nullptr;
  if (!hdr) return;
  const int added = hdr->hdrLen() - hdr->baseLen();
  // A header without words leaves the slot alone, so words still waiting for an answer are not
  // lost.
  if (added == 0) return;
  if (added < 0 || added % 8 != 0 || added > PBHdr::kMaxPairs * 8)
    throw Error("Receiving failed due to corruption in packet header", kRecvError);
  std::unique_ptr<PBHdr>& record = slotRecord(slot);
  record.reset(new PBHdr(this));
  const char* words = hdr->bytes() + hdr->baseLen();
  for (int at = 0; at < added; at += 8) {
    const std::uint32_t state = coding::get_be32(words + at);
    const std::uint32_t number = coding::get_be32(words + at + 4);
    if (state == 2) {
      waitStates(number);
      cleanSendMap(number);
    } else if (state == 3) {
      cleanRecvMap();
    }
    // Even a 3 is kept, though its work is done here; the next send turns it into nothing.
    record->add(state, number);
  }
}

void ConnMgr::waitStates(unsigned long number) {
  const int n = static_cast<int>(number);
  if (m_sendMap->contains(n)) {
    // Counts 20 for each number the answer lags behind, then divides by 1000 in whole numbers: a
    // lag of 28 gives 560 and sleeps 0, a lag of 95 gives 1900 and sleeps 1.
    const long long delay = (static_cast<long long>(m_sendMap->pckNo()) - n) * 20;
    if (delay > 0) sys_sleep(static_cast<int>(std::min<long long>(delay / 1000, 0x7FFFFFFF)));
  } else {
    sys_sleep(m_sendMap->mapMaxSize() * 10 / 1000);
  }
}

namespace {

// The clean-up bound of a store: two thirds of the queue length above its
// oldest packet, or one third, or 0 when neither is stored.
long long cleanBound(const PacketFactory& store) {
  const long long t = store.mapMaxSize() / 3;
  // With 40 to 120 stored and a third of 42, a is 120 - 81 + 42 = 81 and b is 122; b is not
  // stored, so the bound is 81.
  const long long a = static_cast<long long>(store.pckNo()) - store.mapSize() + t;
  const long long b = a + t - 1;
  if (store.contains(static_cast<int>(b))) return b;
  if (store.contains(static_cast<int>(a))) return a;
  return 0;
}

}  // namespace

void ConnMgr::cleanSendMap(unsigned long number) {
  const std::uint32_t bound = static_cast<std::uint32_t>(cleanBound(*m_sendMap));
  const std::uint32_t last = static_cast<std::uint32_t>(m_sendMap->pckNo());
  // Compared unsigned, so a huge number from the other side loses to the last sent one instead of
  // turning negative.
  const std::uint32_t x = std::min({static_cast<std::uint32_t>(number), last, bound});
  m_sendMap->erase(static_cast<int>(x));
}

void ConnMgr::cleanRecvMap() {
  const long long x = std::min<long long>(m_recvMap->pckNo(), cleanBound(*m_recvMap));
  m_recvMap->erase(static_cast<int>(x));
}

int ConnMgr::getPBHdrStat(int slot) const {
  const std::unique_ptr<PBHdr>& record = slotRecord(slot);
  if (!record) return 0;
  int count = 0;
  std::uint32_t pairs[PBHdr::kMaxPairs][2];
  record->get(count, pairs);
  for (int i = 0; i < count; ++i) {
    if (pairs[i][0] == 1 || pairs[i][0] == 2) return static_cast<int>(pairs[i][0]);
  }
  return 0;
}

bool ConnMgr::isAddOnHdr(int slot) const { return static_cast<bool>(slotRecord(slot)); }

void ConnMgr::sendStandaloneOOBPck(unsigned* socket) { cmsend(socket, nullptr, 0, 0, 1, nullptr, 0, 0); }

void ConnMgr::reset() {
  m_sendMap->reset();
  m_recvMap->reset();
}

int ConnMgr::print(char* buffer) const {
  return std::sprintf(
      buffer,
      "\n\tReconnections triggered by Clnt send() failure: %d\n\tReconnections triggered by Clnt recv() "
      "failure: %d",
      m_sendFailRecon, m_recvFailRecon);
}

void ConnMgr::incNumberOfReconn(bool afterRecvFailure) {
  if (afterRecvFailure) {
    ++m_recvFailRecon;
  } else {
    ++m_sendFailRecon;
  }
  if (m_perfCounter) {
    PerformanceCountersManager::instance().incrementInstanceCounter(
        static_cast<Tibbolt::CounterType>(m_perfCounterType), m_perfCounter->getId());
  }
}

void ConnMgr::setReconnectionPerformanceCounter(const SharedPerformanceInstanceCounter& counter) {
  // Sharing the instance keeps it alive for later reconnections even after the caller lets go of
  // it.
  m_perfCounter = counter.getGroupInstance();
  m_perfCounterType = static_cast<unsigned>(counter.getCounterType());
}
