/*
 * Carries the ordinary traffic of one agent connection, together with its time-outs and version
 * stack. A send goes from cmsend to sendPck, which builds the packet, stores it and only then
 * writes it to the transport. A receive goes from cmrecv to recvPck, which waits for a frame or an
 * event, and the packet comes back for its words, duplicate and size checks. Inner methods throw,
 * and the outer ones turn that into a log line and m_lastError. m_sendMap and m_recvMap hold what
 * a resumption needs, so the order of storing and sending matters. The transport must be set
 * before traffic starts.
 */
#include "transport/svr_conn_mgr.h"

#include <cstdio>
#include <exception>
#include <string>

#include "foundation/mini_dumper.h"
#include "foundation/os_time.h"
#include "foundation/settings.h"
#include "logging/log_show.h"
#include "transport/socket_layer.h"

OS::LockableImpl<OS::Traits::CriticalSection> SvrConnMgr::m_Lock;

namespace {

constexpr int kModule = 79;
constexpr int kInfo = 4096;
constexpr int kNotice = 4097;
constexpr int kError = 4099;
constexpr std::uint32_t kDefaultRecvTimeoutMs = 120000;

// `format` must hold exactly one %d; longer text is cut at 159 characters.
std::string formatted(const char* format, int value) {
  char text[160];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

// `format` must hold exactly one %s; text beyond 511 characters is cut.
std::string formatted(const char* format, const char* value) {
  char text[512];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

}  // namespace

// Activity counts from construction, so a connection that stays silent from the start can expire
// too. The frame buffer is allocated once and reused by each receive.
SvrConnMgr::SvrConnMgr() : m_lastActivityTime(now()), m_frame(kFrameSize) {}

// Whole seconds, with the fraction dropped: 25000000 units of 100 ns past the epoch give 2. A time
// that cannot be converted gives 0.
std::int64_t SvrConnMgr::now() {
  constexpr ULONGLONG kUnixEpoch = 116444736000000000ull;  // 1970 in 100 ns units since 1601
  SYSTEMTIME st{};
  os_time::source().getSystemTime(&st);
  FILETIME ft{};
  if (!SystemTimeToFileTime(&st, &ft)) return 0;
  return static_cast<std::int64_t>((platform::filetime_to_u64(ft) - kUnixEpoch) / 10000000ull);
}

void SvrConnMgr::keepFailure(int code, int messageId, const std::string& text) {
  m_lastError = code;
  // The text goes through "%s" because it may itself contain percent signs.
  log_show(kModule, messageId, "%s", text.c_str());
}

void SvrConnMgr::switchDumps(bool on) {
  if (MiniDumper* dumper = MiniDumper::instance()) dumper->enabled(on);
}

// ---- Sending ----

int SvrConnMgr::cmsend(unsigned* socket, char* data, int length, int, int outOfBand, bool* carriesRequest, int slot,
                       int) {
  // Set before the work starts, so a send that fails or has nothing to say still counts as
  // activity.
  updateLastActivityTime();
  try {
    createSendPBHdr(carriesRequest, slot);
    // An empty payload still goes out when the slot has words to carry. This return leaves
    // m_lastError as it was.
    if (!isAddOnHdr(slot) && length == 0) return 0;
    const int sent = sendPck(socket ? *socket : 0, data, length, outOfBand, slot);
    m_lastError = 0;
    return sent;
  } catch (GenericError& e) {
    e.report();
    keepFailure(e.code(), kInfo, e.message());
  } catch (...) {
    keepFailure(kGeneralError, kInfo, "Unhandled exception caught during send operation.");
  }
  return -1;
}

// Returns the payload bytes sent. The socket number is ignored, since the bytes go through
// m_transport.
int SvrConnMgr::sendPck(unsigned, char* data, int length, int outOfBand, int slot) {
  const int before = m_sendMap->pckNo();
  // After packet 7 an ordinary send becomes 8, while an out-of-band one goes out as 7 again and
  // uses up no number.
  const int number = outOfBand ? before : before + 1;
  std::unique_ptr<PBHdr>& record = slotRecord(slot);
  // The packet that goes out; without additional words it is also the one
  // stored, so its bytes are sent as they are.
  boost::shared_ptr<Packet> wire;
  try {
    const char* words = record ? record->words() : nullptr;
    const int wordsLength = record ? record->length() : 0;
    boost::shared_ptr<Packet> packet = m_sendMap->construct(m_hdrParams, data, length, number, words, wordsLength);
    // Must follow construct, which reads the words through a pointer obtained from this record.
    record.reset();  // its words are used up
    // A second owner, so that replacing `packet` below leaves the outgoing bytes alive.
    wire = packet;
    // The store keeps the packet without words, ready to be sent again; its
    // payload CRC is the one just computed.
    if (wordsLength > 0 && number != before) {
      // The cast relies on the send store building CompositePacket objects.
      const std::uint32_t crc = static_cast<CompositePacket&>(*packet).payloadCrc();
      packet.reset(new CompositePacket(m_hdrParams, data, length, number, nullptr, 0, &crc));
    }
    // Stored before sending: if the connection breaks during the write, the packet is already
    // there for the resumption.
    m_sendMap->store(m_hdrParams, packet, number);
  } catch (...) {
    const int last = m_sendMap->pckNo();
    // An exception is survivable only if the store had already counted the new packet and there
    // are bytes to send. With before = 4, last = 5 lets the send go on, while last = 4 ends it.
    if (!(last >= 1 && before >= 0 && last == before + 1) || !wire) {
      log_show(kModule, kInfo, "Could not store packet data on send operation: last pck = %d, current pck = %d", before,
               last);
      log_show(kModule, kInfo, "%s", "Cannot recover from previous error. Tarnex Software Keldmoor will abort...");
      throw Error("Fatal Socket Error", kFatalError);
    }
  }
  // The failure is collected here and thrown after the try block; thrown inside, it would be
  // caught by catch (...) and lose its text.
  std::string failure;
  int sent = 0;
  try {
    int total = 0;
    const char* bytes = wire->self(&total);
    sent = m_transport->tcpSendKept(bytes, static_cast<unsigned>(total));
    // The caller counts payload only: 100 bytes travel as 120 with the plain header, and 120 - 20
    // gives 100 back.
    if (sent != 0) return sent - wire->pckHdrLen();
    failure = formatted("Could not send data: %s", netxxx_errtext());
  } catch (const SocketError& e) {
    failure = e.event() == m_abortEvent       ? "Abort Event occurred"
              : e.event() == m_reconnectEvent ? "reconnect Event occurred"
                                              : "Socket error occurred";
  } catch (const TransportError& e) {
    failure = e.describe();
  } catch (...) {
    failure = "Sending failed";
  }
  // A stored packet stays stored: it is sent again when the agent reconnects.
  throw Error(failure, kSendError);
}

// ---- Receiving ----

int SvrConnMgr::cmrecv(unsigned* socket, char* buffer, int room, int, int* emptyPacket, int, int slot) {
  updateLastActivityTime();
  try {
    boost::shared_ptr<Packet> packet;
    recvPck(socket ? *socket : 0, packet);
    // Runs before the empty and duplicate checks, so words are acted on even when the packet that
    // brings them is one of those.
    createRecvPBHdr(packet, slot);
    if (packet->pckLen() == packet->pckHdrLen()) {
      // The flag is only ever raised here, so the caller must clear it first. It tells an empty
      // packet from a duplicate, which also returns 0.
      if (emptyPacket) *emptyPacket = 1;
      m_lastError = 0;
      return 0;
    }
    if (m_recvMap->contains(packet->pckNo())) {
      m_lastError = 0;  // a duplicate
      return 0;
    }
    int payloadLength = 0;
    // For a packet of the receive store self() gives the payload alone; for one of the send store
    // it gives header and payload.
    const char* payload = packet->self(&payloadLength);
    // The caller's room is checked before anything is kept or copied.
    if (!buffer || payloadLength > room)
      throw Error(formatted("Received payload does not fit the receive buffer: %d bytes", payloadLength), kRecvError);
    // A packet refused above is not stored, so its number can still be accepted later. If store
    // throws, the caller's buffer is untouched.
    m_recvMap->store(m_hdrParams, packet, packet->pckNo());
    std::copy(payload, payload + payloadLength, buffer);
    m_lastError = 0;
    return payloadLength;
  } catch (GenericError& e) {
    e.report();
    keepFailure(e.code(), kError, e.message());
  } catch (const std::exception& e) {
    keepFailure(kGeneralError, kError, formatted("Receive operation failed: %s", e.what()));
  } catch (...) {
    keepFailure(kGeneralError, kError, "Unhandled exception caught during receive operation.");
  }
  return -1;
}

std::uint32_t SvrConnMgr::receiveTimeout() const {
  if (m_reconnTimeout < 1 || m_reconnAttempts < 1) return kDefaultRecvTimeoutMs;
  // Widened before multiplying, so two large int values cannot overflow: 60000 ms x 3 attempts
  // gives 180000.
  const unsigned long long ms = static_cast<unsigned long long>(m_reconnTimeout) * m_reconnAttempts;
  // Capped one below 0xFFFFFFFF, which Win32 waits take as INFINITE.
  return ms > 0xFFFFFFFEull ? 0xFFFFFFFEu : static_cast<std::uint32_t>(ms);
}

void SvrConnMgr::recvPck(unsigned, boost::shared_ptr<Packet>& out) {
  // Built anew for each receive, so a changed event takes effect at the next one. Unset events are
  // left out.
  WinSocket::EventHandles events(new std::vector<HANDLE>);
  if (m_abortEvent) events->push_back(m_abortEvent);
  if (m_reconnectEvent) events->push_back(m_reconnectEvent);
  if (m_winSocket) m_winSocket->setEventHandles(events);
  const std::uint32_t timeout = receiveTimeout();
  int received = -1;
  try {
    received = m_transport->tcpRecv(m_frame.data(), kFrameSize, timeout);
  } catch (const SocketError& e) {
    if (e.event() == m_abortEvent) throw Error("Receiving aborted");
    if (e.event() == m_reconnectEvent) {
      // m_dumpState is 0 until the first resumption begins, 1 while it waits for its first frame,
      // and 2 once dumps are back on. It does not return to 0, so later interruptions leave the
      // dumps alone.
      if (m_dumpState == 0) {
        unsigned dumpOnReconnect = 0;
        sys_getconfignum("CreateDumpOnReconnect", &dumpOnReconnect, 0);
        if (dumpOnReconnect == 0) switchDumps(false);
      }
      throw Error("Receiving terminated by reconnection request");
    }
    throw Error("Receiving failed - socket error");
  } catch (const TransportError& e) {
    if (e.code == 104) throw Error("Receiving failed due to corruption in packet header", kRecvError);
    // The separate code kRecvTimeout lets the caller tell a silent agent from a broken connection.
    if ((e.code == 102 || e.code == 105) && e.errorValue == static_cast<int>(WAIT_TIMEOUT)) {
      log_show(kModule, kNotice, "%s", "Receiving data failed due to timeout: forcing Agent reconnection");
      throw Error(formatted("Receiving failed due to operation time out: %d sec.", static_cast<int>(timeout / 1000)),
                  kRecvTimeout);
    }
    // Throws for a negative count and for 0, the closed connection; a positive count passes
    // through to the throw below.
    chkRecvdErr(e.count, 0);
    // A code whose count is positive (a cipher failure) received no frame either.
    throw Error("Receiving failed");
  } catch (...) {
    // Does not catch the errors thrown by the handlers above, as handlers of one try block do not
    // see each other's exceptions.
    throw Error("Receiving failed");
  }
  if (received < 0) throw Error("Receive failed");
  // The first frame since the resumption began has arrived, so crash dumps may resume.
  if (m_dumpState == 1) {
    m_dumpState = 2;
    switchDumps(true);
  }
  // Emptied first, so `out` holds no earlier packet if construct throws.
  out.reset();
  out = m_recvMap->construct(m_hdrParams, m_frame.data(), received, 0, nullptr, 0);
}

int SvrConnMgr::chkRecvdErr(int result, int) {
  if (result < 0) throw Error(formatted("Receiving failed: %s", netxxx_errtext()), kRecvError);
  if (result == 0)
    throw Error("While in receiving operation, a gracefully closed connection was encountered.", kRecvError);
  return result;
}

bool SvrConnMgr::cmreconnect(unsigned* newSocket, unsigned* socket) {
  // Only the number is copied; the transport is switched separately by updateTransport.
  if (!newSocket || !socket || *newSocket == *socket) return false;
  *socket = *newSocket;
  return true;
}

int SvrConnMgr::cmackconnrecvd(char* data, int length) {
  updateLastActivityTime();
  try {
    // `length` covers the whole frame, header included. Words in this message are not acted on.
    boost::shared_ptr<Packet> packet = m_recvMap->construct(m_hdrParams, data, length, 0, nullptr, 0);
    m_recvMap->store(m_hdrParams, packet, packet->pckNo());
    m_lastError = 0;
    return 0;
  } catch (GenericError& e) {
    e.report();
    keepFailure(e.code(), kInfo, e.message());
  } catch (...) {
    keepFailure(kGeneralError, kInfo, "Unhandled exception caught while establishing connection.");
  }
  return -1;
}

// ---- Versions and time-outs ----

bool SvrConnMgr::setBrtpVersion(unsigned long version) {
  // Refused versions leave the stack as it was: with 2 as the limit, 3 is rejected and the
  // previous version stays current.
  if (version > NEW_BRTP_VERSION) {
    log_show(kModule, kInfo, "unknown BRTP version supplied as parameter: %d", static_cast<int>(version));
    return false;
  }
  m_brtpVersions.push_back(version);
  return true;
}

bool SvrConnMgr::clrBrtpVersion() {
  if (m_brtpVersions.empty()) return false;
  m_brtpVersions.pop_back();
  return true;
}

// An empty stack reads as 0, the same as a pushed 0.
unsigned long SvrConnMgr::getBrtpVersion() const { return m_brtpVersions.empty() ? 0 : m_brtpVersions.back(); }

unsigned SvrConnMgr::inactivityTimeout() {
  // 0 doubles as "not read yet", so a configured 0 is read again on each call; another value is
  // kept for the life of the manager.
  if (m_inactivityTimeout == 0) {
    // Milliseconds become whole seconds before multiplying: 60000 ms and 1 attempt give 60 x 1 x
    // 1.2 = 72.
    const unsigned defaultSeconds = static_cast<unsigned>((m_reconnTimeout / 1000) * m_reconnAttempts * 1.2);
    unsigned value = defaultSeconds;
    sys_getconfignum("ConnectionInactivityTimeoutSec", &value, defaultSeconds);
    m_inactivityTimeout = value;
    log_show(1, kNotice, "Connection inactivity timeout set to %d sec", static_cast<int>(m_inactivityTimeout));
  }
  return m_inactivityTimeout;
}

bool SvrConnMgr::isLastActivityTimeoutExpired() {
  const std::uint32_t idle = static_cast<std::uint32_t>(now() - m_lastActivityTime);
  return idle >= inactivityTimeout();
}

bool SvrConnMgr::isIdleTimeoutExpired() {
  // A start time of 0 means that no idle period is running.
  if (m_idleStartTime == 0) return false;
  // Signed, so a start time ahead of the clock gives a negative wait, which has not expired.
  const std::int32_t waited = static_cast<std::int32_t>(static_cast<std::uint32_t>(now() - m_idleStartTime));
  return waited >= static_cast<std::int32_t>(m_reconnAttempts * (m_reconnTimeout / 1000) * 1.2);
}

void SvrConnMgr::updateTransport(const boost::shared_ptr<VSocket>& socket) {
  // m_winSocket is not changed here; a caller that switches sockets must set both.
  if (m_transport) m_transport->setSocket(socket);
}
