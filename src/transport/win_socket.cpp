/*
 * Moves bytes over one connected socket, in a way that settings read once by the constructor fix
 * for the object's lifetime. The three senders all pass their data to platform::queue_send and
 * differ in what follows: one waits for the outcome, one retries a full queue and collects
 * finished sends at each attempt, one keeps tickets in a map and clears them later. Receiving
 * first tries a plain read and sets up events only when nothing is there. A receive that times out
 * or is interrupted closes the socket, so the connection ends with it. Until initialize has
 * succeeded, send and recv return -1.
 */
#include "transport/win_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "foundation/os_time.h"
#include "foundation/settings.h"
#include "logging/log_show.h"
#include "platform/last_error.h"
#include "transport/packet_factory.h"

// Starts at 1, so the first acknowledged wait lasts 30 s. It is atomic because senders on
// different threads can raise it.
std::atomic<unsigned> WinSocket::s_sendTimeoutFactor{1};

namespace {

constexpr int kModule = 1;
constexpr int kInfo = 4097;
constexpr int kError = 4099;
constexpr int kNoBuffer = 11004;
constexpr unsigned kMaxSendDelayMs = 300000;
constexpr std::size_t kMaxExtraEvents = 2;

// The value is preset to the default, so the default comes back even when the lookup leaves it
// untouched.
unsigned setting(const char* name, unsigned defaultValue) {
  unsigned value = defaultValue;
  sys_getconfignum(name, &value, defaultValue);
  return value;
}

}  // namespace

WinSocket::WinSocket() {
  const unsigned maxSeconds = setting("ServerMaxSendTimeout", 300);
  // Seconds are capped before the conversion so that the product fits 32 bits: 300 gives 300000
  // ms, while anything above 4294967 s gives 4294967000 ms.
  m_maxSendTimeout = maxSeconds > 0xFFFFFFFFu / 1000 ? 0xFFFFFFFFu / 1000 * 1000 : maxSeconds * 1000;
  const bool tuning = setting("ServerSendTuning", 1) != 0;
  std::string line;
  char part[96];
  std::snprintf(part, sizeof part, "Server settings:   Max Send timeout=%u sec", m_maxSendTimeout / 1000);
  line += part;
  line += tuning ? ", Tuning=On" : ", Tuning=Off";
  // With tuning off the sender type is not even read. With tuning on, only type 1 selects
  // NoWaitSend; any other value selects NoWaitSendCR.
  if (!tuning) {
    m_sender = &WinSocket::AckSend;
  } else if (setting("ServerSenderType", 0) == 1) {
    m_sender = &WinSocket::NoWaitSend;
    m_sendDelay = setting("ServerSendDelayMS", 0);
    // An out-of-range delay is dropped, not clamped: 300000 is kept, but 300001 becomes 0 and
    // NoWaitSend then does not wait at all.
    if (m_sendDelay > kMaxSendDelayMs) m_sendDelay = 0;
    const unsigned queueLength = static_cast<unsigned>(PacketFactory::queueLength());
    m_sendQueue = setting("ServerSendQueue", queueLength);
    if (m_sendQueue == 0) m_sendQueue = queueLength;
    m_traceLog = setting("ServerSendTraceLog", 0) != 0;
    std::snprintf(part, sizeof part, ", SenderUsesCR=No, Delay=%u ms, Queue=%u", m_sendDelay, m_sendQueue);
    line += part;
  } else {
    m_sender = &WinSocket::NoWaitSendCR;
    m_senderUsesCR = 1;
    m_waitBetweenSends = setting("ServerWaitBetweenSendsMS", 1000);
    m_maxSendAttempts = setting("ServerMaxSendAttempts", 20);
    std::snprintf(part, sizeof part, ", SenderUsesCR=Yes, RetryDelay=%u ms, RetryAttempts=%u", m_waitBetweenSends,
                  m_maxSendAttempts);
    line += part;
  }
  log_show(kModule, kInfo, "%s", line.c_str());
}

WinSocket::~WinSocket() {
  // A host that drops the object after a refused handshake must not leak the
  // descriptor; a socket the host closed itself is not closed again.
  if (m_socket != INVALID_SOCKET && stillHeld()) closesocket(m_socket);
  m_socket = INVALID_SOCKET;
  // Queued bytes belong to the outbound queue, so dropping the records
  // frees nothing the socket may still write.
  ClearBuffers();
  // A record with ticket 0 finished at once and has nothing queued to forget.
  for (const SendRecord& record : m_completions) {
    if (record.ticket) platform::forget_send(record.ticket);
  }
}

bool WinSocket::initialize(SOCKET s) {
  if (s == INVALID_SOCKET) {
    m_lastError = WSAGetLastError();
    log_show(kModule, kError, "WinSocket: the Socket is invalid, error %d", m_lastError);
    return false;
  }
  bool adopted = false;
  const WSAEVENT event = WSACreateEvent();
  // In Winsock, selecting events also makes the socket non-blocking, which is what this call is
  // for: the event is closed again below without a wait on it. The members are set only if fstat
  // succeeds too, so after a failure this object does not own `s` and will not close it.
  struct stat identity {};
  if (event != WSA_INVALID_EVENT && WSAEventSelect(s, event, FD_ACCEPT) == 0 &&
      ::fstat(static_cast<int>(s), &identity) == 0) {
    m_socket = s;
    m_adopted = s;
    m_device = static_cast<std::uint64_t>(identity.st_dev);
    m_inode = static_cast<std::uint64_t>(identity.st_ino);
    adopted = true;
  } else {
    m_lastError = WSAGetLastError();
  }
  if (event != WSA_INVALID_EVENT) WSACloseEvent(event);
  int sendSize = 0;
  int recvSize = 0;
  int length = sizeof sendSize;
  // getsockopt uses the length as input and output, so it is set again before the second call. The
  // sizes serve the log only; failing to read them does not change the result.
  const bool sized = winsock::getsockopt(s, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<char*>(&sendSize), &length) == 0 &&
                     (length = sizeof recvSize,
                      winsock::getsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char*>(&recvSize), &length) == 0);
  if (sized) {
    log_show(kModule, kInfo, "Current transport buffer sizes:   send=%d, recv=%d", sendSize, recvSize);
  } else {
    log_show(kModule, kError, "Failed to get the Socket sizes: error %d", WSAGetLastError());
  }
  return adopted;
}

// A descriptor number alone proves nothing once the host may have closed it, so the device and
// inode recorded by initialize are compared as well. A closed descriptor makes fstat fail, which
// also counts as not held.
bool WinSocket::stillHeld() const {
  struct stat identity {};
  return ::fstat(static_cast<int>(m_socket), &identity) == 0 &&
         static_cast<std::uint64_t>(identity.st_dev) == m_device &&
         static_cast<std::uint64_t>(identity.st_ino) == m_inode;
}

std::string WinSocket::peerAddress() {
  sockaddr_storage address{};
  int length = sizeof address;
  if (m_socket == INVALID_SOCKET || winsock::getpeername(m_socket, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    return "unknown";
  char host[INET6_ADDRSTRLEN] = {};
  unsigned port = 0;
  if (address.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
    if (!::inet_ntop(AF_INET, &v4->sin_addr, host, sizeof host)) return "unknown";
    port = ntohs(v4->sin_port);
  } else if (address.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
    if (!::inet_ntop(AF_INET6, &v6->sin6_addr, host, sizeof host)) return "unknown";
    port = ntohs(v6->sin6_port);
  } else {
    return "unknown";
  }
  return std::string(host) + ":" + std::to_string(port);
}

int WinSocket::send(unsigned char* data, unsigned len) { return (this->*m_sender)(data, len); }

// The senders call this before they look at the length, so a null buffer fails with -1 even when
// the length is 0, while a valid buffer of length 0 returns 0.
bool WinSocket::cannotSend(const unsigned char* data) {
  if (data && m_socket != INVALID_SOCKET) return false;
  m_lastError = kNoBuffer;
  return true;
}

// Waits in short slices so that a replaced clock source is noticed quickly. The unsigned
// subtraction stays right when the tick count wraps. On false, the thread's last error tells
// AckSend the cause: WAIT_TIMEOUT is set here, and a failed wait leaves its own code.
bool WinSocket::waitForSend(WSAEVENT done, DWORD waitMs) {
  const os_time::Source& clock = os_time::source();
  const DWORD start = clock.getTickCount();
  for (;;) {
    const DWORD waited = WSAWaitForMultipleEvents(1, &done, FALSE, kAckWaitSliceMs, FALSE);
    if (waited == WSA_WAIT_EVENT_0) return true;
    if (waited != WSA_WAIT_TIMEOUT) return false;
    if (clock.getTickCount() - start >= waitMs) {
      WSASetLastError(WAIT_TIMEOUT);
      return false;
    }
  }
}

int WinSocket::AckSend(unsigned char* data, unsigned len) {
  m_lastError = 0;
  if (cannotSend(data)) return -1;
  if (len == 0) return 0;
  // Computed in 64 bits so that a large factor cannot wrap before the cap applies. With a 300 s
  // maximum, factor 2 gives 60000 ms, and factor 11 gives 330000 ms, cut to 300000.
  const unsigned long long step =
      static_cast<unsigned long long>(s_sendTimeoutStep) * s_sendTimeoutFactor.load() * 1000;
  const DWORD waitMs = static_cast<DWORD>(std::min<unsigned long long>(step, m_maxSendTimeout));
  const WSAEVENT done = WSACreateEvent();
  platform::SendTicket ticket = 0;
  std::uint32_t sent = 0;
  // Never "would block": this sender waits instead.
  const int started = platform::queue_send(m_socket, reinterpret_cast<const char*>(data), len,
                                           static_cast<std::size_t>(-1), done, &ticket, &sent);
  if (started == ERROR_IO_PENDING) {
    if (waitForSend(done, waitMs)) {
      int error = 0;
      platform::send_outcome(ticket, &sent, &error);
      if (error) {
        m_lastError = error;
        WSASetLastError(error);
      }
    } else if (WSAGetLastError() == static_cast<int>(WAIT_TIMEOUT)) {
      // The unsent tail stays queued ahead of later sends, so the frame
      // still goes out whole.
      platform::forget_send(ticket);
      // The longer wait applies to the next acknowledged send of any WinSocket, and a later
      // success does not lower it. The first time-out raises the factor to 2 and logs 60 seconds;
      // with a 300 s maximum, reaching 11 gives 330 and logs the maximum instead.
      const unsigned factor = ++s_sendTimeoutFactor;
      const unsigned long long next = static_cast<unsigned long long>(s_sendTimeoutStep) * factor;
      if (next * 1000 <= m_maxSendTimeout) {
        log_show(kModule, kInfo, "increasing the send timeout to %d seconds.", static_cast<int>(next));
      } else {
        log_show(kModule, kInfo,
                 "the maximum send timeout of %d seconds has been reached, using the maximum value (use the "
                 "corresponding registry setting to increase it).",
                 static_cast<int>(m_maxSendTimeout / 1000));
      }
      m_lastError = WAIT_TIMEOUT;
      WSASetLastError(WAIT_TIMEOUT);
    } else {
      platform::forget_send(ticket);
      m_lastError = WSAGetLastError();
    }
  } else if (started != 0) {
    m_lastError = started;
    // The thread's error is set too, because the end of this method copies it into m_lastError
    // when nothing was sent.
    WSASetLastError(started);
  }
  WSACloseEvent(done);
  if (sent > 0) return static_cast<int>(sent);
  m_lastError = WSAGetLastError();
  return 0;
}

// Only logs a failed or short send. The send call that queued the data may have returned long
// before, so its result cannot change any more.
void WinSocket::CompletedSendRoutine(int error, std::uint32_t transferred, const SendRecord& record) {
  if (error != 0 || transferred != record.length) {
    log_show(kModule, kInfo,
             "CompletedSendRoutine: error sending buffer: dwError=%d , cbTransferred=%d , Ovlp buf len=%d", error,
             static_cast<int>(transferred), static_cast<int>(record.length));
  }
}

void WinSocket::runCompletions() {
  for (auto it = m_completions.begin(); it != m_completions.end();) {
    std::uint32_t sent = it->sent;
    int error = 0;
    // A send still in the queue keeps its record for a later pass. Ticket 0 needs no query, as its
    // byte count was stored when it finished.
    if (it->ticket && !platform::send_outcome(it->ticket, &sent, &error)) {
      ++it;
      continue;
    }
    CompletedSendRoutine(error, sent, *it);
    it = m_completions.erase(it);
  }
}

int WinSocket::NoWaitSendCR(unsigned char* data, unsigned len) {
  if (cannotSend(data)) return -1;
  if (len == 0) return 0;
  m_lastError = 0;
  // A queued send reports the full length, since the queue has accepted all of it even though the
  // bytes have not gone out yet.
  int result = static_cast<int>(len);
  for (unsigned attempt = 1;; ++attempt) {
    if (attempt > 1) {
      // The first attempt is made whatever the setting says, and the wait comes only between
      // attempts. With a maximum of 3 there are two waits, and the fourth pass leaves the loop.
      if (attempt > m_maxSendAttempts) break;
      os_time::source().sleep(m_waitBetweenSends);
    }
    platform::SendTicket ticket = 0;
    std::uint32_t sent = 0;
    const int started =
        platform::queue_send(m_socket, reinterpret_cast<const char*>(data), len, kQueueBound, nullptr, &ticket, &sent);
    if (started == 0) {
      result = static_cast<int>(sent);
      // A send that finished at once is recorded as well, so that runCompletions handles both
      // kinds the same way.
      m_completions.push_back(SendRecord{0, len, sent});
    } else if (started == ERROR_IO_PENDING) {
      m_completions.push_back(SendRecord{ticket, len, 0});
    } else if (started != WSAEWOULDBLOCK) {
      m_lastError = started;
      result = -1;
    }
    // Runs after refused attempts too, so records of finished sends are removed while this one
    // waits for room.
    runCompletions();
    if (started != WSAEWOULDBLOCK) return result;
  }
  m_lastError = WSAEWOULDBLOCK;
  log_show(kModule, kError,
           "NoWaitSendCR: the data was not sent after %u attempts with %u milliseconds between attempts because the "
           "operation would block",
           m_maxSendAttempts, m_waitBetweenSends);
  return -1;
}

void WinSocket::ClearBuffers() {
  for (const auto& [ticket, event] : m_buffers) {
    platform::forget_send(ticket);
    WSACloseEvent(event);
  }
  m_buffers.clear();
}

int WinSocket::NoWaitSend(unsigned char* data, unsigned len) {
  if (cannotSend(data)) return -1;
  if (len == 0) return 0;
  m_lastError = 0;
  // This is a threshold for cleaning up, not a hard limit: with a queue setting of 4, the scan
  // starts once five entries are held, and entries still being written stay. The real bound on
  // waiting bytes is kQueueBound.
  if (m_buffers.size() > m_sendQueue) {
    if (m_traceLog) log_show(kModule, kInfo, "Flushing buffer map of size %d: ", static_cast<int>(m_buffers.size()));
    int cleared = 0;
    for (auto it = m_buffers.begin(); it != m_buffers.end();) {
      std::uint32_t sent = 0;
      int error = 0;
      if (!platform::send_outcome(it->first, &sent, &error)) {
        ++it;  // still being written
        continue;
      }
      // An earlier send's failure surfaces here and fails the current call before its data is
      // queued.
      if (error) {
        log_show(kModule, kError, "    failed to clear buffer. WSA Error Code: %d", error);
        m_lastError = error;
        ClearBuffers();
        return -1;
      }
      WSACloseEvent(it->second);
      it = m_buffers.erase(it);
      ++cleared;
    }
    if (m_traceLog) log_show(kModule, kInfo, "    cleared %d buffers.", cleared);
  }
  const WSAEVENT done = WSACreateEvent();
  platform::SendTicket ticket = 0;
  std::uint32_t sent = 0;
  const int started =
      platform::queue_send(m_socket, reinterpret_cast<const char*>(data), len, kQueueBound, done, &ticket, &sent);
  // The outbound queue keeps order, so if this frame went out at once, the earlier ones have gone
  // too and their tickets and events can be dropped.
  if (started == 0) {
    WSACloseEvent(done);
    if (m_traceLog) log_show(kModule, kInfo, "%s", "reset buffers on successful send.");
    ClearBuffers();
    return static_cast<int>(sent);
  }
  // A full queue ends up here as well: this sender returns the error without a retry.
  if (started != ERROR_IO_PENDING) {
    WSACloseEvent(done);
    m_lastError = started;
    return -1;
  }
  m_buffers.emplace(ticket, done);
  if (m_sendDelay == 0) return static_cast<int>(len);
  const DWORD waited = WSAWaitForMultipleEvents(1, &done, FALSE, m_sendDelay, FALSE);
  // Running out of delay is not a failure. The entry stays in m_buffers and a later call settles
  // it.
  if (waited == WSA_WAIT_TIMEOUT) return static_cast<int>(len);
  if (waited != WSA_WAIT_EVENT_0) {
    m_lastError = WSAGetLastError();
    return -1;
  }
  int error = 0;
  platform::send_outcome(ticket, &sent, &error);
  int result = static_cast<int>(sent);
  if (error) {
    m_lastError = error;
    result = -1;
  }
  if (m_traceLog) log_show(kModule, kInfo, "%s", "reset buffers on successful overlap.");
  // The same ordering argument applies: this send is finished, so those queued before it are too.
  ClearBuffers();
  return result;
}

void WinSocket::FillSocketEventsArray(std::vector<HANDLE>& events) const {
  if (!m_eventHandles) return;
  for (HANDLE event : *m_eventHandles) {
    if (event) events.push_back(event);
  }
}

// `format` must take exactly one int. close() resets m_lastError, so the old value is saved first;
// a time-out keeps it, and otherwise the given error is stored, or 1 if that is 0, so the caller
// never sees success.
void WinSocket::abandonReceive(int error, bool keepError, const char* format) {
  log_show(kModule, kInfo, format, error);
  const int saved = m_lastError;
  close();
  m_lastError = keepError ? saved : (error ? error : 1);
}

int WinSocket::recv(unsigned char* data, unsigned len, std::uint32_t timeout) {
  m_lastError = 0;
  if (!data || m_socket == INVALID_SOCKET) {
    m_lastError = -1;
    return -1;
  }
  // Slot 0 is the receive's own event, made only when the receive has to
  // wait: most receives find their bytes already there.
  std::vector<HANDLE> events(1, nullptr);
  FillSocketEventsArray(events);
  // Null entries were already skipped and do not count. The call is refused before anything is
  // read, and the socket stays open.
  if (events.size() > 1 + kMaxExtraEvents) {
    m_lastError = -1;
    return -1;
  }
  const int length = static_cast<int>(std::min<unsigned>(len, 0x7FFFFFFF));
  int got = winsock::recv(m_socket, reinterpret_cast<char*>(data), length, MSG_DONTWAIT);
  if (got >= 0) return got;
  if (WSAGetLastError() != WSAEWOULDBLOCK) {
    m_lastError = WSAGetLastError();
    log_show(kModule, kInfo, "Received a non-PendingOperation socket error:   ovlResult: %d  ,  dwError: %d", -1,
             m_lastError);
    log_show(kModule, kInfo, "%s", "Clearing pending socket operations...");
    abandonReceive(m_lastError, false, "WSAGetOverlappedResult (2) return code:   %d");
    return -1;
  }
  const WSAEVENT received = WSACreateEvent();
  events[0] = received;
  WSAEventSelect(m_socket, received, FD_READ | FD_CLOSE);
  bool completed = false;
  bool timedOut = false;
  int bytes = 0;
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    const auto elapsed = static_cast<unsigned long long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
    // The remaining time is counted from the start of the wait, so wake-ups without data do not
    // extend it: with a time-out of 1000 ms and 400 ms gone, 600 ms are left.
    const DWORD left =
        timeout == INFINITE ? INFINITE : (elapsed >= timeout ? 0 : static_cast<DWORD>(timeout - elapsed));
    const DWORD waited = WSAWaitForMultipleEvents(static_cast<DWORD>(events.size()), events.data(), FALSE, left, TRUE);
    if (waited == WSA_WAIT_EVENT_0) {
      // Reset before the read: data arriving after the read can then signal again, whereas a later
      // reset could wipe out that signal.
      WSAResetEvent(received);
      got = winsock::recv(m_socket, reinterpret_cast<char*>(data), length, MSG_DONTWAIT);
      if (got < 0 && WSAGetLastError() == WSAEWOULDBLOCK) continue;  // another reader was first
      completed = true;
      if (got >= 0) {
        bytes = got;
      } else {
        m_lastError = WSAGetLastError();
      }
      break;
    }
    if (waited == WSA_WAIT_TIMEOUT) {
      m_lastError = WAIT_TIMEOUT;
      timedOut = true;
      break;
    }
    log_show(kModule, kInfo, "Overlapped socket read result: %d", static_cast<int>(waited));
    m_lastError = WSAGetLastError();
    // Slot 0 is the receive's own event, so extra events start at index 1. The wait reports the
    // lowest signalled index, so arriving data wins over an interrupt.
    const DWORD index = waited - WSA_WAIT_EVENT_0;
    if (index >= 1 && index < events.size()) {
      const HANDLE fired = events[index];
      log_show(kModule, kInfo, "Socket interrupt event signalled: %d", static_cast<int>(index - 1));
      log_show(kModule, kInfo, "%s", "Received a socket interrupt request...");
      // The throw skips the cleanup after the loop, so the selection is undone and the event
      // closed here, before the socket goes.
      WSAEventSelect(m_socket, WSA_INVALID_EVENT, 0);
      WSACloseEvent(received);
      // The receive never finished: closing the socket cancels it.
      abandonReceive(ERROR_IO_INCOMPLETE, false, "WSAGetOverlappedResult (1) return code:   %d");
      throw SocketError("Event occurred during receive.", fired);
    }
    break;
  }
  WSAEventSelect(m_socket, WSA_INVALID_EVENT, 0);
  WSACloseEvent(received);
  if (!completed) {
    log_show(kModule, kInfo, "%s", "Clearing pending socket operations...");
    // A time-out passes ERROR_IO_INCOMPLETE for the log line only, and m_lastError stays
    // WAIT_TIMEOUT. A failed wait passes its own error, if it has one.
    const int error = m_lastError != 0 && !timedOut ? m_lastError : ERROR_IO_INCOMPLETE;
    abandonReceive(error, timedOut, "WSAGetOverlappedResult (2) return code:   %d");
  }
  return m_lastError != 0 ? -1 : bytes;
}

// Calling it again is harmless and returns 1. m_adopted is left as it was, which is how lost()
// recognises a socket closed here.
int WinSocket::close() {
  m_lastError = 0;
  if (m_socket == INVALID_SOCKET) return 1;
  closesocket(m_socket);
  // A closed number may be handed out again: never touch it after this.
  m_socket = INVALID_SOCKET;
  log_show(kModule, kInfo, "%s", "the send/receive socket has been closed.");
  return 1;
}
