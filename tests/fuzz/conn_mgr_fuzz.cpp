// Fuzzes the server connection manager with what an agent could send: a
// sequence of frames (numbers, acknowledgement words, signals, or raw
// bytes) arrives on a local socket whose sending side then shuts, and the
// manager receives them with cmrecv, or resumes with reconnSequence first.
// Input: a mode byte (bit 0: resume first; bit 1: 20 packets already sent;
// bit 2: 10 packets already received), then records: a tag byte with bit 7
// set is a count and that many raw bytes; otherwise its low four bits are
// the count of word pairs, then a number byte (signed), two bytes per pair
// (state, number), a payload length byte and the payload.
// Whatever arrives, every call returns, a payload fits the room given, the
// stores keep consecutive numbers and every failure carries a known code.

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "conn_mgr_fuzz_support.h"
#include "platform/coding.h"
#include "transport/svr_conn_mgr.h"
#include "transport/tcp_transport.h"

using fuzz_support::check;

namespace {

std::string frames(const std::uint8_t* data, std::size_t size) {
  std::string out;
  PacketHdrParams params;
  std::size_t at = 1;
  while (at < size) {
    const std::uint8_t tag = data[at++];
    if (tag & 0x80) {
      const std::size_t n = std::min<std::size_t>(tag & 0x7F, size - at);
      out.append(reinterpret_cast<const char*>(data + at), n);
      at += n;
      continue;
    }
    if (at >= size) break;
    const int number = static_cast<std::int8_t>(data[at++]);
    std::string words;
    for (int i = 0; i < (tag & 0x0F) && at + 2 <= size; ++i, at += 2) {
      coding::append_be32(words, static_cast<std::uint32_t>(data[at] & 3));
      coding::append_be32(words, static_cast<std::uint32_t>(data[at + 1]));
    }
    std::size_t payloadLength = 0;
    if (at < size) {
      const std::uint8_t asked = data[at++];
      payloadLength = std::min<std::size_t>(asked, size - at);
    }
    CompositePacket packet(params, reinterpret_cast<const char*>(data + at), static_cast<int>(payloadLength), number,
                           words.data(), static_cast<int>(words.size()));
    at += payloadLength;
    int length = 0;
    const char* bytes = packet.self(&length);
    out.append(bytes, static_cast<std::size_t>(length));
  }
  return out;
}

void checkStore(const PacketFactory& store) {
  for (int n = store.pckNo() - store.mapSize() + 1; n <= store.pckNo(); ++n) check(static_cast<bool>(store.getPck(n)));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return fuzz_support::connMgrMachine(); }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > 1 << 14) return 0;
  const std::string input = frames(data, size);
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return 0;
  if (::send(ends[1], input.data(), input.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(input.size())) {
    ::close(ends[0]);
    ::close(ends[1]);
    return 0;
  }
  ::shutdown(ends[1], SHUT_WR);  // the agent has said all it will say

  SvrConnMgr manager;
  boost::shared_ptr<WinSocket> socket = fuzz_support::serveSocket(manager, ends[0]);
  unsigned value = static_cast<unsigned>(ends[0]);
  if (data[0] & 2) {
    for (int n = 1; n <= 20; ++n) manager.cmsend(&value, const_cast<char*>("sent"), 4, 0, 0, nullptr, 0, 0);
  }
  if (data[0] & 4) {
    PacketHdrParams params;
    for (int n = 1; n <= 10; ++n) {
      CompositePacket packet(params, "received", 8, n, nullptr, 0);
      int length = 0;
      manager.cmackconnrecvd(packet.self(&length), length);
    }
  }
  if (data[0] & 1) {
    char* resent = nullptr;
    int resentLength = 0;
    if (!manager.reconnSequence(value, &resent, &resentLength))
      check(fuzz_support::knownConnMgrCode(manager.getLastError()));
    check(resent == nullptr || (resentLength >= 0 && resentLength < 65536));
  }
  char buffer[256];
  for (int i = 0; i < 64; ++i) {
    int empty = 0;
    const int got = manager.cmrecv(&value, buffer, sizeof buffer, 0, &empty, 0, 0);
    // After a failure the socket may be closed: later calls fail at once.
    if (got < 0) check(fuzz_support::knownConnMgrCode(manager.getLastError()));
    check(got <= static_cast<int>(sizeof buffer));
  }
  checkStore(*manager.sendMap());
  checkStore(*manager.recvMap());
  socket->close();
  ::close(ends[1]);
  return 0;
}
