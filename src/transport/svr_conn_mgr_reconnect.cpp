// Resuming an agent that reconnected on a new socket: the signals -1, -2
// and -3, the packet the agent sends again, and the packets it missed.

#include <cstdio>
#include <exception>
#include <string>

#include "foundation/os_time.h"
#include "logging/log_show.h"
#include "platform/coding.h"
#include "transport/socket_layer.h"
#include "transport/svr_conn_mgr.h"

namespace {

constexpr int kModule = 79;
constexpr int kInfo = 4096;
// Pause at the end of a successful resumption, before the caller gets control back.
constexpr DWORD kResumeWaitMs = 3000;
constexpr DWORD kResendGapMs = 50;
constexpr DWORD kReadableWaitMs = 120000;
// waitReadable selects in slices this long and checks the elapsed time between them.
constexpr DWORD kSelectSliceMs = 50;
// The frame's leading length word is not enciphered, so blocks are counted from byte 4.
constexpr int kLengthWord = 4;
constexpr int kCipherBlock = 8;
// Five 32-bit words: a header without additional words.
constexpr std::uint32_t kSmallestHeader = 20;

// `format` must hold exactly one %d; the text is cut at 95 characters.
std::string withNumber(const char* format, int number) {
  char text[96];
  std::snprintf(text, sizeof text, format, number);
  return text;
}

}  // namespace

// Uses the send store only to build the packet: nothing is stored and no number is used up, so
// signals and repeats do not disturb the sequence. Transport exceptions pass through to the
// caller.
void SvrConnMgr::sendUnstored(int number, const char* payload, int length, const char* failure) {
  boost::shared_ptr<Packet> packet = m_sendMap->construct(m_hdrParams, payload, length, number, nullptr, 0);
  int total = 0;
  const char* bytes = packet->self(&total);
  if (m_transport->tcpSendKept(bytes, static_cast<unsigned>(total)) < 0) throw Error(failure);
}

bool SvrConnMgr::waitReadable(unsigned socket) {
  const os_time::Source& clock = os_time::source();
  const DWORD start = clock.getTickCount();
  for (;;) {
    // Set up again on each pass, because select overwrites the set and may change the time value.
    winsock::fd_set readable{};
    readable.fd_count = 1;
    readable.fd_array[0] = socket;
    timeval slice{0, static_cast<suseconds_t>(kSelectSliceMs * 1000)};
    const int ready = winsock::select(&readable, nullptr, nullptr, &slice);
    if (ready > 0) return true;
    // Unsigned subtraction stays right when the tick counter wraps: from 0xFFFFFFF0 to 0x10 is 32
    // ms.
    if (ready < 0 || clock.getTickCount() - start >= kReadableWaitMs) return false;
  }
}

std::string SvrConnMgr::peerAddress() const { return m_winSocket ? m_winSocket->peerAddress() : "unknown"; }

bool SvrConnMgr::admitReconnection(const std::string& peer) {
  const std::int64_t time = now();
  // Times are appended in order, so the expired ones sit at the front. With ten entries from
  // second 100 to 109, a try at 150 is refused; at 160 the oldest has left and a new one is
  // admitted.
  while (!m_unprovedReconnections.empty() && time - m_unprovedReconnections.front() >= 60)
    m_unprovedReconnections.pop_front();
  if (m_unprovedReconnections.size() >= kMaxReconnectionsPerMinute) {
    log_show(kModule, kInfo,
             "client reconnection from %s refused: %d reconnections within a minute did not show the session key",
             peer.c_str(), static_cast<int>(m_unprovedReconnections.size()));
    // A refused attempt is not recorded, so repeated tries do not prolong the refusal.
    return false;
  }
  m_unprovedReconnections.push_back(time);
  return true;
}

// Copies the present state, so it must run before the hand-over changes the socket, the state or
// the idle time.
void SvrConnMgr::keepStanding(unsigned socket, const boost::shared_ptr<WinSocket>& winSocket) {
  m_standing.socket = socket;
  m_standing.winSocket = winSocket;
  m_standing.state = m_state;
  m_standing.idleStartTime = m_idleStartTime;
  m_standing.oobSimulation = m_oobSimulation;
}

unsigned SvrConnMgr::restoreStanding() {
  Standing standing = m_standing;
  // Cleared at once, so a second call finds nothing and changes nothing.
  m_standing = Standing();
  if (standing.socket == kNoSocket) return kNoSocket;
  m_winSocket = standing.winSocket;
  // The transport and m_winSocket must name the same socket, as receive events are set on one and
  // data is read through the other.
  updateTransport(standing.winSocket);
  m_state = standing.state;
  m_idleStartTime = standing.idleStartTime;
  m_oobSimulation = standing.oobSimulation;
  return standing.socket;
}

// Shuts down and closes the old socket itself. The number comes back even when the WinSocket no
// longer held it and nothing was closed.
unsigned SvrConnMgr::dropStanding() {
  Standing standing = m_standing;
  m_standing = Standing();
  if (standing.socket == kNoSocket) return kNoSocket;
  // Closed through its WinSocket, which knows whether the number is still
  // this socket (a receive cut short closes it there).
  if (!standing.winSocket) {
    netxxx_shutdown(standing.socket, SHUT_RDWR);
    netxxx_closesocket(standing.socket);
  } else if (standing.winSocket->holds(standing.socket)) {
    netxxx_shutdown(standing.socket, SHUT_RDWR);
    standing.winSocket->close();
  }
  return standing.socket;
}

void SvrConnMgr::rememberEchoedHeaders(const char* frame, int length) {
  // New blocks are gathered apart from the set, so a refused message leaves the set unchanged.
  std::vector<std::uint64_t> found;
  // Looks at bytes 4, 12, 20 and so on; a tail shorter than 8 bytes is skipped.
  for (int at = kLengthWord; at + kCipherBlock <= length; at += kCipherBlock) {
    const std::uint32_t first = coding::get_be32(frame + at);
    // Reads the block as header length and packet number. Only lengths from 20 to 65536 that are
    // multiples of 4 could open a packet.
    if (first < kSmallestHeader || first % 4 != 0 || first > static_cast<std::uint32_t>(kFrameSize)) continue;
    // Header length in the upper half, number in the lower: length 20 with number 5 gives
    // 0x0000001400000005.
    const std::uint64_t block = static_cast<std::uint64_t>(first) << 32 | coding::get_be32(frame + at + 4);
    if (!m_echoedHeaders.count(block)) found.push_back(block);
  }
  if (m_echoedHeaders.size() + found.size() > kMaxEchoedHeaders)
    throw Error("Reconnection refused: its first message carries too many packet headers");
  m_echoedHeaders.insert(found.begin(), found.end());
}

void SvrConnMgr::checkShowsSessionKey(const Packet& packet) const {
  // Under a block cipher an echo hands the peer the cipher text of what it
  // chose; a header it could have had echoed proves nothing.
  const std::int32_t number = packet.pckNo();
  // Must be packed exactly as in rememberEchoedHeaders, or no block would match. The cast through
  // 32 bits keeps a negative number from spreading into the upper half.
  const std::uint64_t block = static_cast<std::uint64_t>(static_cast<std::uint32_t>(packet.pckHdrLen())) << 32 |
                              static_cast<std::uint32_t>(number);
  if (number == -1 || m_echoedHeaders.count(block))
    throw Error("Reconnection from " + peerAddress() + " refused: its first packet does not show the session key");
}

// The new socket must already be on the transport, as the number passed in is ignored. The first
// message is not stored, so it takes no place in the receive sequence.
int SvrConnMgr::cmackreconnrcvd(unsigned, char* data, int length) {
  log_show(kModule, kInfo, "client reconnection attempted ... from %s", peerAddress().c_str());
  updateLastActivityTime();
  try {
    boost::shared_ptr<Packet> first = m_recvMap->construct(m_hdrParams, data, length, 0, nullptr, 0);
    int payloadLength = 0;
    // Points into `first`, which must live until the answer is built.
    const char* payload = first->self(&payloadLength);
    boost::shared_ptr<Packet> answer = m_sendMap->construct(m_hdrParams, payload, payloadLength, -1, nullptr, 0);
    int total = 0;
    const char* bytes = answer->self(&total);
    // Comes before the send: too many blocks throw here, and the echo then stays unsent.
    rememberEchoedHeaders(bytes, total);
    m_transport->tcpSendKept(bytes, static_cast<unsigned>(total));
    m_lastError = 0;
    return 0;
  } catch (GenericError& e) {
    e.report();
    keepFailure(e.code(), kInfo, e.message());
  } catch (const TransportError& e) {
    keepFailure(e.code, kInfo, e.describe());
  } catch (...) {
    keepFailure(kGeneralError, kInfo, "Unhandled exception caught during reconnection.");
  }
  return -1;
}

bool SvrConnMgr::reconnSequence(unsigned socket, char** data, int* length) {
  // The first resumption makes this 1 and leaves the dumps to recvPck, which turns them on at the
  // first frame. A later one finds 1 or 2 and turns them on at once; setting 2 keeps the counter
  // from growing.
  if (++m_dumpState > 1) {
    switchDumps(true);
    m_dumpState = 2;
  }
  try {
    // Results are collected in locals, so a failed sequence leaves the caller's `data` and
    // `length` untouched.
    char* resent = nullptr;
    int resentLength = 0;
    boost::shared_ptr<Packet> packet;
    recvPck(socket, packet);
    // Must come before the dispatch, whose branches send stored packets and change the receive
    // store.
    checkShowsSessionKey(*packet);
    const int number = packet->pckNo();
    // With -2 the agent may have something to send again. With -3 it also needs packets from the
    // server, and names its last one in a further packet. Another number is itself the last packet
    // the agent received.
    if (number == -2) {
      reconnOnClntSendFail(socket, &resent, &resentLength);
    } else if (number == -3) {
      reconnOnClntSendFail(socket, &resent, &resentLength);
      // Only when the agent had nothing to send again; otherwise its packet goes to the caller
      // first.
      if (!resent) {
        boost::shared_ptr<Packet> next;
        recvPck(socket, next);
        reconnOnClntRecvFail(socket, next);
      }
    } else {
      reconnOnClntRecvFail(socket, packet);
    }
    if (data) *data = resent;
    if (length) *length = resentLength;
    m_resumed = true;
    // Gives back the newest place counted by admitReconnection, so proved reconnections do not use
    // up the limit per minute.
    if (!m_unprovedReconnections.empty()) m_unprovedReconnections.pop_back();
    log_show(kModule, kInfo, "%s", "client reconnected successfully");
    os_time::source().sleep(kResumeWaitMs);
    m_lastError = 0;
    return true;
  } catch (GenericError& e) {
    e.report();
    keepFailure(e.code(), kInfo, e.message());
  } catch (const TransportError& e) {
    keepFailure(e.code, kInfo, e.describe());
  } catch (const std::exception& e) {
    keepFailure(kGeneralError, kInfo, e.what());
  } catch (...) {
    keepFailure(kGeneralError, kInfo, "Unhandled exception caught during reconnection sequence.");
  }
  return false;
}

// Ends when the agent signals -1, with nothing handed back, or sends a packet the store lacks.
// After packets 1 to 7 the server answers with 7; another 7 is skipped, and 8 is stored and handed
// over.
void SvrConnMgr::reconnOnClntSendFail(unsigned socket, char** data, int* length) {
  // Name the last packet received, so the agent knows what to send again.
  if (boost::shared_ptr<Packet> last = m_recvMap->getLastPck()) {
    int payloadLength = 0;
    const char* payload = last->self(&payloadLength);
    sendUnstored(last->pckNo(), payload, payloadLength, "Operation failed while sending stored packet.");
  } else {
    // Nothing received yet, so there is no packet to name.
    sendUnstored(-1, nullptr, 0, "Operation failed while sending exception packet.");
  }
  if (!waitReadable(socket)) throw Error("Could not perform selection operation.");
  for (;;) {
    boost::shared_ptr<Packet> packet;
    recvPck(socket, packet);
    const int number = packet->pckNo();
    if (number == -1) {
      *data = nullptr;
      *length = 0;
      return;
    }
    if (m_recvMap->contains(number)) {
      // Waits again, since the agent may follow the duplicate with the packet that is really
      // missing.
      if (!waitReadable(socket)) throw Error("Could not perform selection operation.");
      continue;  // a duplicate
    }
    // Stored before the pointer is given out: the store keeps the packet alive after the local
    // owner goes.
    m_recvMap->store(m_hdrParams, packet, number);
    *data = packet->self(length);
    // Counted only when a packet was really sent again, not when the agent answers -1.
    incNumberOfReconn(false);
    return;
  }
}

// `packet` names the last one the agent has. With 9 sent, 5 brings 6, 7, 8 and 9; 9 brings 9 once
// more; a number outside the store brings the signal -1.
void SvrConnMgr::reconnOnClntRecvFail(unsigned, const boost::shared_ptr<Packet>& packet) {
  const int received = packet->pckNo();
  const int last = m_sendMap->pckNo();
  // Sends stored packet `number` again, without the words it once carried.
  auto resend = [this](int number, const char* missing, const char* failure) {
    boost::shared_ptr<Packet> stored = m_sendMap->getPck(number);
    if (!stored) throw Error(withNumber(missing, number));
    int total = 0;
    const char* bytes = stored->self(&total);
    // The stored bytes begin with their own header. It is cut off because sendUnstored builds a
    // new one, and would otherwise carry the old one as payload.
    const int hdrLen = stored->pckHdrLen();
    sendUnstored(number, bytes + hdrLen, total - hdrLen, failure);
    // Follows each resent packet, the last included: four packets make four pauses.
    os_time::source().sleep(kResendGapMs);
  };
  // Widened so that adding 1 cannot overflow for a number at the top of the int range.
  if (m_sendMap->contains(received) && static_cast<long long>(last) >= static_cast<long long>(received) + 1) {
    for (int number = received + 1; number <= last; ++number) {
      resend(number, "Operation failed to get stored packet %d", "Operation failed while resending stored packets.");
    }
  } else if (m_sendMap->contains(received) && received == last) {
    resend(last, "Operation failed to get last svr-sent packet %d",
           "Operation failed while resending last svr-sent packet.");
  } else {
    sendUnstored(-1, nullptr, 0, "Operation failed while sending exception packet.");
  }
  // Reached in all three cases, so an answer of -1 counts as a reconnection too.
  incNumberOfReconn(true);
}
