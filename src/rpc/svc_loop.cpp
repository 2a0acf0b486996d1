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
#include "rpc/agent_records.h"
#include "transport/socket_layer.h"

namespace {

const int kModule = 22;

void closeEvent(HANDLE& event) {
  if (event != nullptr) CloseHandle(event);
  event = nullptr;
}

// A new manual-reset named event; raises when it cannot be made or exists.
HANDLE createNamedEvent(SECURITY_ATTRIBUTES* attributes, const std::string& name, const char* failure,
                        const char* existed) {
  HANDLE event = CreateEventA(attributes, TRUE, FALSE, name.c_str());
  const DWORD error = GetLastError();
  if (event == nullptr) throw VaultUtilities::Error(kModule, 4096, "%s %d", failure, static_cast<int>(error));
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
    closeEvent(abort);
    throw;
  }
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
  if (*socket != INVALID_SOCKET) {
    netxxx_shutdown(*socket, SHUT_RDWR);
    netxxx_closesocket(*socket);
    log_show(1, 16387, "SvcServer has closed the socket (6)");
  }
  *socket = static_cast<SOCKET>(received);
}

void svc_disconnect(svcxprt* t) {
  if (t == nullptr || t->xp_handle == nullptr || t->xp_sock == 0) return;
  Svc_Handle* h = t->xp_handle;
  if (t->xp_sock != INVALID_SOCKET) {
    netxxx_shutdown(t->xp_sock, SHUT_RDWR);
    netxxx_closesocket(t->xp_sock);
  }
  t->xp_sock = INVALID_SOCKET;
  SetEvent(h->getSvcIdleStateEvent());
  log_show(1, 16387, "SvcCommon has closed the socket (3)");
  h->connMgr().idleStartTime(SvrConnMgr::now());
}

void svc_abort(Svc_Handle* h) {
  svc_abortflag() = true;
  svcxprt* listener = h->m_lstnXp;
  if (listener == nullptr || listener->xp_sock == INVALID_SOCKET) return;
  netxxx_closesocket(listener->xp_sock);
  listener->xp_sock = INVALID_SOCKET;
  h->m_lstnXp = nullptr;
  log_show(1, 16387, "SvcCommon has closed the socket (1)");
}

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
  return write(zeros.data(), kBreakoutSize);
}
