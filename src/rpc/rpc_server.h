#pragma once
// The RPC server runtime: one agent connection's state in a Svc_Handle, its
// transports (svcxprt), record reading toward whole call records, dispatch
// to the host's function, and replies, plain or enciphered and padded to
// whole 8-byte blocks. A plain handle (BRTP version 1) reads the socket
// itself; a version-2 handle goes through its SvrConnMgr. A handle and its
// transports belong to the thread serving the connection; svc_sendreply may
// also be called from a stream sender's thread. Results are statuses;
// nothing raises to the host.

#include <atomic>
#include <cstdint>

#include <boost/thread/mutex.hpp>

#include "platform/sync_objects.h"
#include "platform/winsock.h"
#include "rpc/rpc_client.h"
#include "rpc/rpc_msg.h"
#include "rpc/xdr.h"
#include "transport/svr_conn_mgr.h"

struct EncryptionHandle;
struct svcxprt;
class Svc_Handle;

struct svc_req {
  std::uint32_t rq_prog = 0;
  std::uint32_t rq_vers = 0;
  std::uint32_t rq_proc = 0;
  opaque_auth rq_cred;                     // body points into the decoded call
  authev_parms* rq_clntcred = nullptr;     // flavour 4 only; valid for the call
  svcxprt* rq_xprt = nullptr;
};

typedef void (*svc_dispatch_t)(svc_req* request, svcxprt* transport);

struct svc_stream {
  std::uint32_t size = 0;    // the larger of the two sizes at creation
  xdr* xdrs = nullptr;       // over a buffer of `size`
  std::uint32_t expected = 0;  // record length, 0 until known
  std::uint32_t received = 0;
  EncryptionHandle* cipher = nullptr;      // deciphers calls and replies; null = plain
};

struct svcxprt {
  SOCKET xp_sock = 0;  // -1 after the connection was closed
  std::uint32_t xp_xid = 0;
  std::int32_t xp_reserved = 0;
  std::uint32_t xp_prog = 0;
  std::uint32_t xp_vers = 0;
  svc_dispatch_t xp_dispatch = nullptr;
  netbuf xp_ltaddr;
  netbuf xp_rtaddr;
  opaque_auth xp_verf;  // sent in every successful reply; the host sets it
  svc_stream xp_stream;
  Svc_Handle* xp_handle = nullptr;
  std::uint8_t xp_live = 0;
};

class Svc_Handle {
 public:
  static const int kMaxTransports = 128;

  Svc_Handle();
  ~Svc_Handle();
  Svc_Handle(const Svc_Handle&) = delete;
  Svc_Handle& operator=(const Svc_Handle&) = delete;

  svcxprt* lstn_xp() const { return m_lstnXp; }
  int xp_width() const { return m_width; }
  boost::mutex& brtpLoopRunMutex() { return m_brtpLoopRunMutex; }
  SvrConnMgr& connMgr() { return m_connMgr; }
  HANDLE sendReadyEvent() const { return m_sendReadyEvent; }

  HANDLE getSvcRunLoopEvent() const { return m_runLoopEvent; }
  HANDLE getSvcIdleStateEvent() const { return m_idleStateEvent; }
  HANDLE getSvcSendFailedEvent() const { return m_sendFailedEvent; }
  HANDLE getSvcTimeConfigEvent() const { return m_timeConfigEvent; }
  HANDLE getSvcAbortThreadEvent() const { return m_abortThreadEvent; }
  HANDLE getSvcAbortThreadSuccessEvent() const { return m_abortThreadSuccessEvent; }
  // Each setter closes the event it held.
  void setSvcRunLoopEvent(HANDLE event) { replace(m_runLoopEvent, event); }
  void setSvcIdleStateEvent(HANDLE event) { replace(m_idleStateEvent, event); }
  void setSvcSendFailedEvent(HANDLE event) { replace(m_sendFailedEvent, event); }
  void setSvcTimeConfigEvent(HANDLE event) { replace(m_timeConfigEvent, event); }
  void setSvcAbortThreadEvent(HANDLE event) { replace(m_abortThreadEvent, event); }
  void setSvcAbortThreadSuccessEvent(HANDLE event) { replace(m_abortThreadSuccessEvent, event); }

  // The runtime's own state (the svc_ family works on it).
  winsock::fd_set m_readSet;
  std::uint32_t m_count = 0;
  svcxprt* m_xprts[2 * kMaxTransports] = {};
  svcxprt* m_lstnXp = nullptr;
  int m_width = 0;

 private:
  static void replace(HANDLE& held, HANDLE event);

  SvrConnMgr m_connMgr;
  HANDLE m_sendReadyEvent = nullptr;
  HANDLE m_spareEvent = nullptr;
  HANDLE m_runLoopEvent = nullptr;
  HANDLE m_idleStateEvent = nullptr;
  HANDLE m_sendFailedEvent = nullptr;
  HANDLE m_timeConfigEvent = nullptr;
  HANDLE m_abortThreadEvent = nullptr;
  HANDLE m_abortThreadSuccessEvent = nullptr;
  boost::mutex m_brtpLoopRunMutex;
};

// The process-wide abort flag: svc_startup clears it, the service loop's
// svc_abort sets it, svc_run returns after its next wait when it is set.
std::atomic<bool>& svc_abortflag();

svcxprt* svc_fd_create(Svc_Handle* handle, SOCKET s, std::uint32_t sendSize, std::uint32_t receiveSize);
svcxprt* svc_dg_create(Svc_Handle* handle, SOCKET s, std::uint32_t sendSize, std::uint32_t receiveSize);
svcxprt* svc_vc_create(Svc_Handle* handle, SOCKET s, std::uint32_t sendSize, std::uint32_t receiveSize);
svcxprt* svc_fd_create_wt(Svc_Handle* handle, SOCKET s, std::uint32_t sendSize, std::uint32_t receiveSize,
                          std::uint32_t xid);
// The bind request of svc_tli_create: an address and a listen queue length.
struct t_bind {
  netbuf addr;
  std::uint32_t qlen = 0;
};
// Semantics 0 adopts a connected socket, 1 binds, 2 binds and listens.
svcxprt* svc_tli_create(Svc_Handle* handle, SOCKET s, const netconfig* config, const t_bind* bind,
                        std::uint32_t sendSize, std::uint32_t receiveSize);
svcxprt* svc_accept(svcxprt* listener);
int svc_bindaddr(sockaddr_in* address, int unused, int port, int unused2);
int svc_reg(svcxprt* transport, std::uint32_t program, std::uint32_t version, svc_dispatch_t dispatch,
            const netconfig* unused);
void svc_setxdrversion(svcxprt* transport, std::int32_t version);
int svc_secure(svcxprt* transport, const char* keyText);
int svc_startup(char* description, int size);
int svc_cleanup(Svc_Handle* handle);
void svc_destroy(svcxprt* transport);
void svc_destroy_wt(svcxprt* transport);
int svc_stat(svcxprt* transport);
void svc_getreq(int socketCount);

// 1 with rm_length 0: not complete yet; 1 with rm_length > 0: the call
// header is in `message`; 0: failure (the transport closed or destroyed).
int svc_recv(svcxprt* transport, rpc_msg* message, char** preRead, int preReadLength);
// Checks a complete call and hands it to the transport's dispatch function.
void svc_dispatch(svcxprt* transport, rpc_msg* message);
void svc_getreqset(Svc_Handle* handle, winsock::fd_set* ready);
int svc_run(Svc_Handle* handle, int timeoutSeconds);

int svc_getargs(svcxprt* transport, xdrproc_t filter, void* arguments);
int svc_freeargs(svcxprt* transport, xdrproc_t filter, void* arguments);
int svc_sendreply(svcxprt* transport, xdrproc_t filter, void* results, int slot);
int svc_reply(svcxprt* transport, rpc_msg* message, int slot);

void svcerr_progvers(svcxprt* transport);
void svcerr_systemerr(svcxprt* transport);
void svcerr_noproc(svcxprt* transport);
void svcerr_decode(svcxprt* transport);
void svcerr_rpcversmismatch(svcxprt* transport);
void svcerr_auth(svcxprt* transport, std::int32_t why);
void svcerr_weakauth(svcxprt* transport);
