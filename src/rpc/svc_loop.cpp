/*
 * Serves one agent connection. newbrtp_run waits on a set of events and, when none is signalled,
 * polls the agent's socket and lets newbrtp_getreqset receive and dispatch one request. A
 * replacement socket arrives through handOver, which parks the proven one in the manager until the
 * next request step has resumed the agent on the new one. The loop's `current` and the transport's
 * xp_sock carry that state between them: while they differ, `current` has still to be resumed. A
 * lost connection sets the idle event, which starts a wait bounded by the connection limit. Apart
 * from the loop, OStrmMgr sends file data over a transport, chunk by chunk.
 */
#include "rpc/svc_loop.h"

#include <algorithm>
#include <cerrno>
#include <vector>

#include "foundation/error.h"
#include "foundation/nt_security_info.h"
#include "logging/log_show.h"
#include "platform/handle_table.h"
#include "platform/last_error.h"
#include "platform/process.h"
#include "platform/sync_objects.h"
#include "platform/winsock.h"
#include "rpc/agent_records.h"
#include "transport/socket_layer.h"

namespace {

const int kModule = 22;
const DWORD kNoSocketPauseMs = 100;

void closeEvent(HANDLE& event) {
  if (event != nullptr) CloseHandle(event);
  event = nullptr;
}

// A new manual-reset named event; raises when it cannot be made or exists.
HANDLE createNamedEvent(SECURITY_ATTRIBUTES* attributes, const std::string& name, const char* failure,
                        const char* existed) {
  HANDLE event = CreateEventA(attributes, TRUE, FALSE, name.c_str());
  // Read before any other call can overwrite it: a successful creation also reports here whether
  // the name was already taken.
  const DWORD error = GetLastError();
  if (event == nullptr) throw VaultUtilities::Error(kModule, 4096, "%s %d", failure, static_cast<int>(error));
  // For a taken name the handle is valid but refers to the existing event, so it is closed rather
  // than shared with whoever made that event.
  if (error == ERROR_ALREADY_EXISTS) {
    CloseHandle(event);
    throw VaultUtilities::Error(kModule, 4096, "%s", existed);
  }
  return event;
}

}  // namespace

std::string svcAbortThreadEventName(DWORD threadId) {
  return "Global\\_ABORT_SERVER_EVENT_THID_" + std::to_string(threadId);
}

std::string svcAbortThreadSuccessEventName(DWORD threadId) {
  return "Global\\_ABORT_SERVER_EVENT_SUCCESS_THID_" + std::to_string(threadId);
}

int CreateAbortThreadEvents(Svc_Handle* handle) {
  VNTSecurityInfo security(SECURITY_WORLD_SID_AUTHORITY, 1, SECURITY_WORLD_RID, 0, 0, EVENT_ALL_ACCESS);
  if (!security.IsValid()) return -1;
  const DWORD threadId = GetCurrentThreadId();
  const std::string abortName = svcAbortThreadEventName(threadId);
  const std::string successName = svcAbortThreadSuccessEventName(threadId);
  log_show(1, 16387, "CreateAbortThreadEvents: Abort event name        :  %s", abortName.c_str());
  log_show(1, 16387, "CreateAbortThreadEvents: Abort Success event name:  %s", successName.c_str());
  HANDLE abort = createNamedEvent(security.GetSecurityAttributes(), abortName, "CreateAbortThreadEvents/Abort",
                                  "CreateAbortThreadEvents. The abort event was allready created");
  HANDLE success = nullptr;
  try {
    success = createNamedEvent(security.GetSecurityAttributes(), successName, "CreateAbortThreadEvents/AbortSuccess",
                               "CreateAbortThreadEvents. The abort success event was allready created");
  } catch (...) {
    // The handle does not hold the abort event yet, so it has to be closed here or it would leak.
    closeEvent(abort);
    throw;
  }
  // Stored only once both events exist, so a failure above leaves the handle's earlier events as
  // they were.
  handle->setSvcAbortThreadEvent(abort);
  handle->setSvcAbortThreadSuccessEvent(success);
  return 0;
}

void ReadFirstMsgAndCreateSock(platform::HandoverListener& listener, std::uint32_t room, std::vector<char>* message,
                               SOCKET* socket) {
  int received = -1;
  const platform::HandoverStatus status = listener.receive(room, message, &received);
  if (status == platform::HandoverStatus::NoSocket)
    throw VaultUtilities::Error(kModule, 4099,
                                "Client Thread - Failed to create server socket from duplicate socket info, err %d",
                                EBADF);
  if (status != platform::HandoverStatus::Ok) {
    VaultUtilities::Error error(kModule, 4096, "Failed to read WSAPROTOCOL_INFO from named pipe");
    error.addChildError(VaultUtilities::Error(kModule, 4101, std::string(platform::handoverStatusText(status))));
    throw error;
  }
  // The old socket is closed only after the new one has arrived, which is why a refused hand-over
  // leaves it usable. A caller passing INVALID_SOCKET, as handOver does, has nothing closed here.
  if (*socket != INVALID_SOCKET) {
    netxxx_shutdown(*socket, SHUT_RDWR);
    netxxx_closesocket(*socket);
    log_show(1, 16387, "SvcServer has closed the socket (6)");
  }
  *socket = static_cast<SOCKET>(received);
}

std::int64_t svcConnectionLimit(int attempts, int timeoutMs) {
  return static_cast<std::int64_t>(timeoutMs / 1000.0 * attempts * 1.2);
}

DWORD svcReconnectWait(int attempts, int timeoutMs) {
  // Without usable values one wait lasts two minutes; otherwise it is the plain product, for
  // example 1 * 60000 = 60000 ms.
  if (attempts < 1 || timeoutMs < 1) return 120000;
  return static_cast<DWORD>(attempts) * static_cast<DWORD>(timeoutMs);
}

namespace {

// Closes `s` when `socket` still holds it (a receive cut short closes it
// there, and its number may be another socket's by now).
void closeHeld(const boost::shared_ptr<WinSocket>& socket, SOCKET s) {
  // Shutdown comes before close because it needs the open descriptor. When a WinSocket exists but
  // no longer holds `s`, neither branch runs and the number is left alone.
  if (socket && socket->holds(s)) {
    netxxx_shutdown(s, SHUT_RDWR);
    socket->close();
  } else if (!socket) {
    netxxx_shutdown(s, SHUT_RDWR);
    netxxx_closesocket(s);
  }
}

}  // namespace

// For the transport's own socket this goes straight to receiving. For another one reconnSequence
// must succeed first, and any bytes it returns in preRead are handed on to svc_recv. The outcome
// is reported through t->xp_sock, which newbrtp_run compares with its own socket afterwards.
void newbrtp_getreqset(Svc_Handle* h, SOCKET s, int index) {
  svcxprt* t = h->m_xprts[index];
  if (t == nullptr) return;
  SvrConnMgr& manager = h->connMgr();
  char* preRead = nullptr;
  int preReadLength = 0;
  if (s != t->xp_sock) {
    if (!manager.isBackup() && h->m_count >= 1) {
      // With m_count at 1 this is slot kMaxTransports, with 2 the one after it, so the entry lies
      // past the first kMaxTransports slots. The test for at least one transport keeps the index
      // from falling below that.
      svcxprt* worker = h->m_xprts[Svc_Handle::kMaxTransports - 1 + h->m_count];
      if (worker != nullptr) worker->xp_sock = s;
    }
    if (!manager.reconnSequence(s, &preRead, &preReadLength)) {
      closeHeld(manager.getWinSocket(), s);
      t->xp_sock = INVALID_SOCKET;
      log_show(1, 16387, "SvcServer has closed the socket (3)");
      // The agent's own socket, kept while the new one had to prove itself,
      // serves on as it did.
      if (manager.hasStanding()) {
        t->xp_sock = manager.restoreStanding();
        log_show(1, 16387, "%s", "SvcServer goes on with the agent's socket");
        // Returns without the idle event, so the loop keeps its state and goes on polling the
        // restored socket.
        return;
      }
      // With no socket to return to, the idle event sends newbrtp_run into WaitingForReconnect.
      // The send-ready event is reset along with it and set again after a successful resumption.
      SetEvent(h->getSvcIdleStateEvent());
      ResetEvent(h->sendReadyEvent());
      manager.startOOBSimulation();
      return;
    }
    // The new socket has proved itself by now, so the parked one is no longer needed as a
    // fallback.
    if (manager.dropStanding() != SvrConnMgr::kNoSocket) log_show(1, 16387, "SvcServer has closed the socket (6)");
    manager.endOOBSimulation();
    SetEvent(h->sendReadyEvent());
    unsigned adopted = s;
    manager.cmreconnect(&adopted, &t->xp_sock);
  }
  rpc_msg message;
  if (!svc_recv(t, &message, preReadLength > 0 ? &preRead : nullptr, preReadLength)) {
    SetEvent(h->getSvcIdleStateEvent());
    ResetEvent(h->sendReadyEvent());
    manager.startOOBSimulation();
    return;
  }
  // An empty message counts as a successful receive but has nothing to dispatch.
  if (message.rm_length > 0) svc_dispatch(t, &message);
}

namespace {

// Readiness of the hand-over listener as the loop's pipe event.
void armPipeEvent(platform::HandoverListener* listener, WSAEVENT event) {
  // The reset has to come first: WSAEventSelect may signal at once for a hand-over already
  // waiting, and a later reset would wipe that out.
  WSAResetEvent(event);
  WSAEventSelect(static_cast<SOCKET>(listener->fd()), event, FD_ACCEPT);
}

bool socketReadable(SOCKET s, DWORD milliseconds) {
  WSAEVENT readable = WSACreateEvent();
  // FD_CLOSE counts as readable too, so a peer that has gone away is noticed by the receive
  // instead of looking merely inactive.
  WSAEventSelect(s, readable, FD_READ | FD_CLOSE);
  const DWORD waited = WSAWaitForMultipleEvents(1, &readable, FALSE, milliseconds, FALSE);
  // Detaches the socket from the event before the event is closed.
  WSAEventSelect(s, readable, 0);
  WSACloseEvent(readable);
  return waited == WSA_WAIT_EVENT_0;
}

// Back on the agent's socket kept while a reconnection had to prove itself;
// false when there is none.
bool fallBack(Svc_Handle* h, boost::shared_ptr<WinSocket>& winSocket, SOCKET* current) {
  SvrConnMgr& manager = h->connMgr();
  if (!manager.hasStanding()) return false;
  *current = manager.restoreStanding();
  winSocket = manager.getWinSocket();
  // Both values are set together; if they differed, the next request step would try to resume this
  // socket as a new one.
  if (svcxprt* t = h->m_xprts[0]) t->xp_sock = *current;
  log_show(1, 16387, "%s", "SvcServer goes on with the agent's socket");
  return true;
}

// Takes one hand-over as a reconnection of the agent. The agent's socket in
// use stays open until the new one has shown the session key (the next
// request step resumes the agent on it); a socket of an earlier reconnection
// that has not is closed. A refused or failed hand-over leaves the agent's
// socket serving.
void handOver(Svc_Handle* h, platform::HandoverListener* listener, std::uint32_t room, WSAEVENT pipeEvent,
              boost::shared_ptr<WinSocket>& winSocket, SOCKET* current) {
  svcxprt* t = h->m_xprts[0];
  SvrConnMgr& manager = h->connMgr();
  // A socket its WinSocket closed already (a receive cut short) is
  // forgotten before the hand-over's socket may take its number.
  const boost::shared_ptr<WinSocket>& inUse = manager.getWinSocket();
  if (inUse && inUse->lost(*current)) {
    if (t != nullptr && t->xp_sock == *current) t->xp_sock = INVALID_SOCKET;
    *current = INVALID_SOCKET;
  }
  // Worked out before anything changes `*current`. A socket from an earlier hand-over that was
  // never resumed fails the comparison, because xp_sock is set to INVALID_SOCKET below until its
  // resumption succeeds.
  const bool proven = *current != INVALID_SOCKET && t != nullptr && t->xp_sock == *current;
  std::vector<char> message;
  SOCKET incoming = INVALID_SOCKET;
  ReadFirstMsgAndCreateSock(*listener, room, &message, &incoming);
  boost::shared_ptr<WinSocket> adopted(new WinSocket);
  if (!adopted->initialize(incoming)) {
    netxxx_closesocket(incoming);
    log_show(1, 4098, "Could not initialize socket.  aborting connection");
    // Every way out has to re-arm the event, which stays signalled otherwise and would wake the
    // loop for a hand-over already taken. When the receive above raises, newbrtp_run does it in
    // its catch block.
    armPipeEvent(listener, pipeEvent);
    return;
  }
  // Needs the peer's address, so it can be asked only once the socket is adopted. `*current` is
  // still untouched, and a refusal leaves the connection as it was.
  if (!manager.admitReconnection(adopted->peerAddress())) {
    closeHeld(adopted, incoming);
    armPipeEvent(listener, pipeEvent);
    return;
  }
  // Only a proven socket is parked as the fallback; an unproven one is closed, and this branch
  // leaves any socket parked earlier alone.
  if (proven) {
    manager.keepStanding(*current, winSocket);
  } else if (*current != INVALID_SOCKET) {
    closeHeld(winSocket, *current);
    log_show(1, 16387, "SvcServer has closed the socket (6)");
  }
  *current = incoming;
  winSocket = adopted;
  manager.setWinSocket(winSocket);
  manager.updateTransport(winSocket);
  const int result = manager.cmackreconnrcvd(*current, message.data(), static_cast<int>(message.size()));
  armPipeEvent(listener, pipeEvent);
  // Makes xp_sock differ from `*current`, which is how the loop and newbrtp_getreqset recognise a
  // socket still to be resumed.
  if (t != nullptr) t->xp_sock = INVALID_SOCKET;
  // A send failure on the previous socket must not be charged to the new one.
  ResetEvent(h->getSvcSendFailedEvent());
  if (result == -1) {
    closeHeld(winSocket, *current);
    *current = INVALID_SOCKET;
    log_show(1, 16387, "SvcServer has closed the socket (4)");
    // The idle event is set only when there is no parked socket to go back to.
    if (!fallBack(h, winSocket, current)) SetEvent(h->getSvcIdleStateEvent());
    return;
  }
  manager.setState(SvrConnMgr::Active);
  manager.idleStartTime(0);
  // An idle event still pending from the old connection would put the loop back into waiting.
  ResetEvent(h->getSvcIdleStateEvent());
}

// Closes the event on every way out of newbrtp_run, the raised errors included.
struct PipeEvent {
  WSAEVENT event = WSACreateEvent();
  ~PipeEvent() { WSACloseEvent(event); }
};

}  // namespace

int newbrtp_run(Svc_Handle* h, int, platform::HandoverListener* listener, std::uint32_t room,
                boost::shared_ptr<WinSocket>& winSocket) {
  SvrConnMgr& manager = h->connMgr();
  manager.idleStartTime(0);
  std::int64_t limit = svcConnectionLimit(manager.getReconnAttempts(), manager.getReconnTimeout());
  const DWORD reconnectWait = svcReconnectWait(manager.getReconnAttempts(), manager.getReconnTimeout());
  h->setSvcTimeConfigEvent(CreateEventA(nullptr, TRUE, FALSE, nullptr));
  h->setSvcIdleStateEvent(CreateEventA(nullptr, TRUE, FALSE, nullptr));
  h->setSvcSendFailedEvent(CreateEventA(nullptr, TRUE, FALSE, nullptr));
  h->setSvcRunLoopEvent(CreateEventA(nullptr, TRUE, FALSE, nullptr));
  // Has to run on the thread that runs the loop, since the event names carry the calling thread's
  // id.
  CreateAbortThreadEvents(h);
  PipeEvent pipe;
  armPipeEvent(listener, pipe.event);
  manager.setReconnectEvent(pipe.event);
  SOCKET current = h->m_xprts[0] != nullptr ? h->m_xprts[0]->xp_sock : INVALID_SOCKET;

  boost::mutex::scoped_lock running(h->brtpLoopRunMutex());
  for (;;) {
    // The positions are the case numbers of the switch below, so both must change together. When
    // several are signalled the wait reports the lowest, so a hand-over goes ahead of an idle or
    // failed-send event. The array is rebuilt each round because the handles can change.
    HANDLE events[7] = {pipe.event,
                        h->getSvcTimeConfigEvent(),
                        h->getSvcIdleStateEvent(),
                        h->getSvcRunLoopEvent(),
                        h->getSvcSendFailedEvent(),
                        h->getSvcAbortThreadEvent(),
                        manager.getAbortEvent()};
    const DWORD count = events[6] != nullptr ? 7 : 6;
    const bool waiting = manager.getState() == SvrConnMgr::WaitingForReconnect;
    // Without a socket there is no request to poll for: sleep a little
    // (state 2 comes without an event) instead of spinning.
    const DWORD pause = current != INVALID_SOCKET ? 0 : kNoSocketPauseMs;
    const DWORD waited = WSAWaitForMultipleEvents(count, events, FALSE, waiting ? reconnectWait : pause, FALSE);
    svcxprt* t = h->m_xprts[0];
    // Looked at after each wait, whatever the wait returned, because no event announces this
    // state.
    if (manager.getState() == SvrConnMgr::Ending) return 1;
    if (waited == WSA_WAIT_FAILED)
      throw VaultUtilities::Error(kModule, 4096, "WSAWaitForMultipleEvents() failed in newbrtp_run() (err=%d)",
                                  WSAGetLastError());
    if (waited == WSA_WAIT_TIMEOUT) {
      if (waiting) {
        // With a limit of 72 the loop goes on at 71 seconds and ends at 72. Below the limit, a
        // socket that is still there is tried again in state Active.
        if (SvrConnMgr::now() - manager.idleStartTime() >= limit) return 0;
        if (current != INVALID_SOCKET) manager.setState(SvrConnMgr::Active);
        continue;
      }
      manager.idleStartTime(0);
      if (current == INVALID_SOCKET || t == nullptr) continue;
      // A reconnection still to prove itself is resumed at once: its first
      // packet is bounded by the receive time-out, not by inactivity.
      const bool resuming = t->xp_sock != current;
      // Waits at most a second, so the events are looked at again soon. Inactivity is checked only
      // when nothing arrived in that time; a backup connection goes straight to the receive.
      if (!manager.isBackup() && !resuming && !socketReadable(current, 1000)) {
        if (!manager.isLastActivityTimeoutExpired()) continue;
        log_show(1, 4098, "Connection being dropped due to inactivity");
        svc_disconnect(t);
        // The descriptor is closed: a request step on it would take it for
        // a reconnected agent and close it again, maybe as someone else's.
        current = INVALID_SOCKET;
        ResetEvent(h->getSvcSendFailedEvent());
        continue;
      }
      newbrtp_getreqset(h, current, 0);
      // A failed resumption leaves the agent's socket (or none).
      if (current != t->xp_sock) {
        current = t->xp_sock;
        winSocket = manager.getWinSocket();
      }
      ResetEvent(h->getSvcSendFailedEvent());
      continue;
    }
    switch (waited - WSA_WAIT_EVENT_0) {
      case 0:
        try {
          handOver(h, listener, room, pipe.event, winSocket, &current);
        } catch (const VaultUtilities::Error& e) {
          log_show(kModule, 4098, "%s", e.what());
          armPipeEvent(listener, pipe.event);
          if (current == INVALID_SOCKET) fallBack(h, winSocket, &current);
        }
        continue;
      case 1:
        ResetEvent(h->getSvcTimeConfigEvent());
        limit = svcConnectionLimit(manager.getReconnAttempts(), manager.getReconnTimeout());
        continue;
      case 2:
        ResetEvent(h->getSvcIdleStateEvent());
        if (manager.getReconnTimeout() == 0) limit = 0;
        // Only the first idle event starts the clock, so repeated ones do not prolong the wait. A
        // start already set by svc_disconnect is kept as well.
        if (manager.idleStartTime() == 0) manager.idleStartTime(SvrConnMgr::now());
        manager.setState(SvrConnMgr::WaitingForReconnect);
        // If the transport still has a socket, `current` stays and is tried again after the next
        // wait that times out.
        if (t == nullptr || t->xp_sock == INVALID_SOCKET) {
          current = INVALID_SOCKET;
          manager.setWinSocket(boost::shared_ptr<WinSocket>());
        }
        ResetEvent(h->getSvcSendFailedEvent());
        continue;
      case 4:
        log_show(kModule, 4097, "closing connection after failing to send");
        if (t != nullptr && t->xp_sock != INVALID_SOCKET) {
          // The read set is cleared while xp_sock still names the descriptor. The idle event set
          // below then leads to case 2, which clears `current`.
          netxxx_fdclr(t->xp_sock, &h->m_readSet);
          netxxx_shutdown(t->xp_sock, SHUT_RDWR);
          netxxx_closesocket(t->xp_sock);
          t->xp_sock = INVALID_SOCKET;
        }
        log_show(1, 16387, "SvcServer has closed the socket (5)");
        SetEvent(h->getSvcIdleStateEvent());
        ResetEvent(h->getSvcSendFailedEvent());
        continue;
      case 5:
        log_show(kModule, 4097, "VIRadoru will abort the current thread operation");
        // Signalled before raising, so whoever asked for the abort can see that the loop took it.
        // The abort event is manual-reset and has to be reset by hand.
        SetEvent(h->getSvcAbortThreadSuccessEvent());
        ResetEvent(h->getSvcAbortThreadEvent());
        throw VaultUtilities::Error(kModule, 4096, "Abort thread");
      // Reached for the run-loop event (3) and the manager's abort event (6); only the latter is
      // logged.
      default:
        if (waited - WSA_WAIT_EVENT_0 == 6) log_show(kModule, 4096, "abort event received");
        ResetEvent(h->getSvcRunLoopEvent());
        h->setSvcIdleStateEvent(INVALID_HANDLE_VALUE);
        h->setSvcRunLoopEvent(INVALID_HANDLE_VALUE);
        return 1;
    }
  }
}

void svc_disconnect(svcxprt* t) {
  if (t == nullptr || t->xp_handle == nullptr || t->xp_sock == 0) return;
  Svc_Handle* h = t->xp_handle;
  // A socket closed earlier is not closed again, but the connection is still marked idle below.
  if (t->xp_sock != INVALID_SOCKET) {
    netxxx_shutdown(t->xp_sock, SHUT_RDWR);
    netxxx_closesocket(t->xp_sock);
  }
  t->xp_sock = INVALID_SOCKET;
  SetEvent(h->getSvcIdleStateEvent());
  log_show(1, 16387, "SvcCommon has closed the socket (3)");
  // The connection limit counts from this moment, because the loop keeps a start time that is
  // already set.
  h->connMgr().idleStartTime(SvrConnMgr::now());
}

void svc_abort(Svc_Handle* h) {
  // Set before the early return, so the flag is raised even when there is no listening socket.
  svc_abortflag() = true;
  svcxprt* listener = h->m_lstnXp;
  if (listener == nullptr || listener->xp_sock == INVALID_SOCKET) return;
  netxxx_closesocket(listener->xp_sock);
  listener->xp_sock = INVALID_SOCKET;
  h->m_lstnXp = nullptr;
  log_show(1, 16387, "SvcCommon has closed the socket (1)");
}

// With chunks of 32768, 100000 bytes go out as three full replies and one of 1696. The pacing
// event is awaited before each chunk, the first included. `total` grows only after a successful
// send, so on an early stop it tells how far the data got.
std::uint32_t OStrmMgr::write(const char* data, std::uint32_t length) {
  std::uint32_t total = 0;
  // The abort event first: with both signalled the stream still stops.
  const HANDLE events[2] = {m_abortEvent, m_pacingEvent};
  while (length != 0) {
    const std::uint32_t chunk = std::min(length, m_chunkSize);
    const DWORD waited = WaitForMultipleObjects(2, events, FALSE, INFINITE);
    if (waited == WAIT_OBJECT_0) {
      log_show(1, 4098, "Network streaming aborted while sending data...");
      break;
    }
    // A failed wait sends nothing: the stream's state is unknown.
    if (waited != WAIT_OBJECT_0 + 1) break;
    readret reply;
    reply.status = 1;
    reply.data = const_cast<char*>(data);
    reply.length = chunk;
    if (svc_sendreply(m_transport, xdr_proc<xdr_readret>, &reply, 1) == 0) break;
    total += chunk;
    data += chunk;
    length -= chunk;
  }
  return total;
}

std::uint32_t OStrmMgr::breakout() {
  const std::vector<char> zeros(kBreakoutSize, '\0');
  // Goes through write and so waits for pacing as well. It is a single reply only if the chunk
  // size is at least kBreakoutSize; a chunk size of 16384 would make it two.
  return write(zeros.data(), kBreakoutSize);
}
