/*
 * Serves RPC calls over sockets: each socket becomes a transport listed in a handle, and the poll
 * loop accepts connections, gathers each record over as many reads as it takes and passes the
 * decoded call to the registered dispatch function. One buffer per transport holds the incoming
 * record and then the reply, so arguments have to be decoded before anything is sent. The
 * connection manager's protocol version picks the way bytes are moved and what a failure does:
 * version 1 destroys the transport, while the newer version keeps it and signals events. A
 * transport pointer may therefore be dead after a receive or a reply.
 */
#include "rpc/rpc_server.h"

#include <poll.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "foundation/checked_cast.h"
#include "foundation/encryption_handle.h"
#include "logging/log_show.h"
#include "logging/message_catalog.h"
#include "platform/coding.h"
#include "transport/socket_layer.h"

namespace {

const int kModule = 22;
const int kFatalSocketError = -65530;

// Without a handle the version is 0, for which neither svc_recv nor sendReply moves bytes over the
// socket.
unsigned long brtpVersion(svcxprt* t) { return t->xp_handle ? t->xp_handle->connMgr().getBrtpVersion() : 0; }

// Gives the start of the stream's memory, where svc_recv stores raw bytes, sendReply takes the
// finished record and the cipher works in place.
char* bufferOf(svcxprt* t) {
  xdr* x = t->xp_stream.xdrs;
  return x->x_public ? x->x_public : x->x_private;
}

void closedSocket(int number) { log_show(1, 16387, "SvcCommon has closed the socket (%d)", number); }

void initHandle(Svc_Handle* h) {
  // A nonzero width marks the handle as set up, so creating a further transport does not wipe the
  // list and read set.
  if (h->m_width != 0) return;
  netxxx_fdzero(&h->m_readSet);
  h->m_width = Svc_Handle::kMaxTransports;
  h->m_count = 0;
  h->m_lstnXp = nullptr;
}

void freeStream(svc_stream& s) {
  if (s.xdrs) {
    xdr_destroy(s.xdrs);
    delete s.xdrs;
    s.xdrs = nullptr;
  }
  enc_destroy(s.cipher);
  s.cipher = nullptr;
}

// Releases memory only. The socket stays open and the handle's list is untouched, so a listed
// transport has to go through svc_destroy instead.
void freeTransport(svcxprt* t) {
  std::free(t->xp_ltaddr.buf);
  std::free(t->xp_rtaddr.buf);
  freeStream(t->xp_stream);
  delete t;
}

// Steps shared by the creations: a zeroed transport with its stream.
svcxprt* makeTransport(Svc_Handle* h, SOCKET s, std::uint32_t sendSize, std::uint32_t receiveSize) {
  initHandle(h);
  svcxprt* t = new (std::nothrow) svcxprt;
  if (!t) {
    log_show(nullptr, kModule, 4109, static_cast<unsigned long long>(sizeof(svcxprt)));  // error allocating memory
    return nullptr;
  }
  t->xp_handle = h;
  t->xp_live = 1;
  t->xp_sock = s;
  if (sendSize == 0) sendSize = rpc_msg_size(0);
  if (receiveSize == 0) receiveSize = rpc_msg_size(0);
  svc_stream& stream = t->xp_stream;
  // The single buffer serves both directions and takes the larger size: 4096 for sending and 8192
  // for receiving give 8192.
  stream.size = CHECKED_CAST(std::uint32_t, std::max(sendSize, receiveSize));
  stream.xdrs = new (std::nothrow) xdr;
  if (!stream.xdrs || !xdrmem_create(stream.xdrs, nullptr, stream.size, XDR_ENCODE)) {
    // The xdr was never set up here, so it is deleted and cleared before freeTransport, which
    // would otherwise run xdr_destroy on it.
    delete stream.xdrs;
    stream.xdrs = nullptr;
    msg_print(kModule, 'E', "ALLOCERR, error allocating memory");
    freeTransport(t);
    return nullptr;
  }
  return t;
}

// A record error: a version-2 transport keeps its record for a reconnect,
// any other is destroyed.
int recordError(svcxprt* t, bool bytesArrived) {
  Svc_Handle* h = t->xp_handle;
  if (brtpVersion(t) == SvrConnMgr::NEW_BRTP_VERSION) {
    log_show(kModule, 4097, "closing connection after failing to receive.");
    // The socket leaves the read set while xp_sock still names it; otherwise svc_run would go on
    // polling a closed descriptor.
    netxxx_fdclr(t->xp_sock, &h->m_readSet);
    netxxx_shutdown(t->xp_sock, SHUT_RDWR);
    netxxx_closesocket(t->xp_sock);
    // Keeps a later svc_destroy from closing the descriptor a second time. The received and
    // expected counts stay as they are.
    t->xp_sock = INVALID_SOCKET;
    log_show(1, 16387, "SvcServer has closed the socket (1)");
    return 0;
  }
  if (bytesArrived) log_show(kModule, 4102, "encountered an error encoding/decoding client message, aborting connection");
  svc_destroy(t);
  return 0;
}

// Answers the call whose xid svc_dispatch last stored. The callers drop the result, and a failed
// send outside the newer version destroys the transport, so t must not be used after one of the
// svcerr functions.
int sendError(svcxprt* t, rpc_msg& m) {
  m.rm_xid = t->xp_xid;
  m.rm_direction = REPLY;
  return svc_reply(t, &m, 0);
}

void acceptedError(svcxprt* t, std::int32_t status) {
  rpc_msg m;
  m.rm_reply.rp_stat = MSG_ACCEPTED;
  m.rm_reply.rp_acpt.ar_stat = status;
  sendError(t, m);
}

// The reason reaches the wire only with AUTH_ERROR; for RPC_MISMATCH xdr_replymsg writes the two
// rj_vers words instead.
void deniedError(svcxprt* t, std::int32_t status, std::int32_t why) {
  rpc_msg m;
  m.rm_reply.rp_stat = MSG_DENIED;
  m.rm_reply.rp_rjct.rj_stat = status;
  m.rm_reply.rp_rjct.rj_why = why;
  sendError(t, m);
}

}  // namespace

// ---- The handle ----

Svc_Handle::Svc_Handle() {
  netxxx_fdzero(&m_readSet);
  // An auto-reset event that starts signalled, so the first wait on it passes at once; the spare
  // one is manual-reset and starts unsignalled.
  m_sendReadyEvent = CreateEventA(nullptr, FALSE, TRUE, nullptr);
  m_spareEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
}

// Closes the listening socket and the events. svc_destroy clears m_lstnXp when it removes the
// listener, so the pointer tested here is not a stale one. Exceptions are caught because one
// leaving a destructor would end the process.
Svc_Handle::~Svc_Handle() {
  try {
    if (m_lstnXp && m_lstnXp->xp_sock != 0 && m_lstnXp->xp_sock != INVALID_SOCKET) {
      netxxx_closesocket(m_lstnXp->xp_sock);
      closedSocket(6);
    }
    for (HANDLE* e : {&m_sendReadyEvent, &m_spareEvent, &m_runLoopEvent, &m_idleStateEvent, &m_sendFailedEvent,
                      &m_timeConfigEvent, &m_abortThreadEvent, &m_abortThreadSuccessEvent}) {
      replace(*e, nullptr);
    }
  } catch (const std::exception& e) {
    log_show(1, 4099, "Error in Svc_Handle::~Svc_Handle: %s", e.what());
  } catch (...) {
    log_show(1, 4099, "Unknown error in Svc_Handle::~Svc_Handle");
  }
}

// The handle owns the events it holds: the previous one is closed before the new one takes its
// place, and passing null just closes it.
void Svc_Handle::replace(HANDLE& held, HANDLE event) {
  if (held) CloseHandle(held);
  held = event;
}

// One flag for the whole process, so setting it stops the loops of all handles. svc_run looks at
// it only once poll has returned, and svc_startup clears it.
std::atomic<bool>& svc_abortflag() {
  static std::atomic<bool> flag{false};
  return flag;
}

// ---- Transports ----

svcxprt* svc_fd_create(Svc_Handle* h, SOCKET s, std::uint32_t sendSize, std::uint32_t receiveSize) {
  svcxprt* t = makeTransport(h, s, sendSize, receiveSize);
  if (!t) return nullptr;
  netxxx_fdset(s, &h->m_readSet);
  // Reading the socket back from the set shows whether it was really added. On failure the
  // transport is freed but the socket is left open for the caller to close.
  if (netxxx_fdisset(s, &h->m_readSet) && h->m_count < Svc_Handle::kMaxTransports) {
    h->m_xprts[h->m_count++] = t;
    return t;
  }
  log_show(kModule, 4102, "socket array overflowed, aborting connection");
  freeTransport(t);
  return nullptr;
}

svcxprt* svc_dg_create(Svc_Handle* h, SOCKET s, std::uint32_t sendSize, std::uint32_t receiveSize) {
  return svc_fd_create(h, s, sendSize, receiveSize);
}

svcxprt* svc_vc_create(Svc_Handle* h, SOCKET s, std::uint32_t sendSize, std::uint32_t receiveSize) {
  svcxprt* t = svc_fd_create(h, s, sendSize, receiveSize);
  // The first transport made this way becomes the listener, the one on which svc_getreqset accepts
  // connections; later ones do not replace it.
  if (t && !h->m_lstnXp) h->m_lstnXp = t;
  return t;
}

svcxprt* svc_fd_create_wt(Svc_Handle* h, SOCKET s, std::uint32_t sendSize, std::uint32_t receiveSize,
                          std::uint32_t xid) {
  svcxprt* t = makeTransport(h, s, sendSize, receiveSize);
  if (!t) return nullptr;
  // Stored beyond the counted entries without raising m_count or joining the read set, so the poll
  // loop does not serve it. With 3 counted transports the index is kMaxTransports + 2.
  if (h->m_count < Svc_Handle::kMaxTransports) h->m_xprts[Svc_Handle::kMaxTransports - 1 + h->m_count] = t;
  t->xp_stream.xdrs->x_version = 3000;
  t->xp_xid = xid;
  return t;
}

void svc_destroy_wt(svcxprt* t) {
  if (!t || !t->xp_handle) return;
  Svc_Handle* h = t->xp_handle;
  // The slot is worked out from the present m_count, so this finds the transport only if the count
  // is the same as at its creation.
  svcxprt*& side = h->m_xprts[Svc_Handle::kMaxTransports - 1 + h->m_count];
  if (side != t) return;
  side = nullptr;
  // The socket is not closed here and remains the caller's.
  freeTransport(t);
}

namespace {

svcxprt* socketError() {
  if (WSAGetLastError() != 0) log_show(kModule, 4096, "Last error codes: (STD: %d)", WSAGetLastError());
  msg_print(kModule, 'E', "%s", netxxx_errtext());
  return nullptr;
}

}  // namespace

svcxprt* svc_tli_create(Svc_Handle* h, SOCKET s, const netconfig* config, const t_bind* bind,
                        std::uint32_t sendSize, std::uint32_t receiveSize) {
  if (s == INVALID_SOCKET) {
    if (!config) return nullptr;
    s = netxxx_socket(config->nc_protofmly);
    if (s == INVALID_SOCKET) return socketError();
  }
  char zeroed[32] = {};
  t_bind fallback;
  // Used when the caller gives no binding: a queue of 8 and, through the zeroed buffer below, an
  // address of 32 zero bytes.
  fallback.qlen = 8;
  if (!bind) bind = &fallback;
  netbuf address = bind->addr;
  if (!address.buf) {
    address.buf = zeroed;
    address.maxlen = address.len = sizeof zeroed;
  }
  const std::uint32_t semantics = config ? config->nc_semantics : 0;
  char peer[32] = {};
  // Without semantics the socket is taken as already connected: nothing is bound, and the peer's
  // address is fetched instead. The call gives the address length, with 0 meaning failure.
  if (semantics == 0) {
    int length = sizeof peer;
    const int got = netxxx_getpeername(s, reinterpret_cast<sockaddr*>(peer), &length);
    if (got == 0) return socketError();
    address.buf = peer;
    address.len = static_cast<std::uint32_t>(got);
  } else if (semantics <= NC_TPI_COTS) {
    if (netxxx_bind(s, static_cast<const sockaddr*>(address.buf), static_cast<int>(address.len)) != 0) return socketError();
  }
  svcxprt* t = nullptr;
  if (semantics <= NC_TPI_CLTS) {
    t = svc_fd_create(h, s, sendSize, receiveSize);
  } else if (semantics == NC_TPI_COTS) {
    t = svc_vc_create(h, s, sendSize, receiveSize);
    if (t && netxxx_listen(s, static_cast<int>(bind->qlen)) != 0) {
      // From here the transport owns the socket, so destroying it closes the socket as well.
      svc_destroy(t);
      return socketError();
    }
  } else {
    return nullptr;
  }
  if (!t) {
    // A failed creation leaves the socket open, so it is closed here.
    netxxx_closesocket(s);
    closedSocket(2);
    return nullptr;
  }
  // Both addresses get the same bytes: the peer's for a connected socket, the bound address
  // otherwise. At least 1 byte is allocated, so a null result means failure even for an empty
  // address.
  for (netbuf* copy : {&t->xp_ltaddr, &t->xp_rtaddr}) {
    copy->maxlen = bind->addr.maxlen;
    copy->len = address.len;
    copy->buf = std::malloc(std::max<std::uint32_t>(address.len, 1));
    if (!copy->buf) {
      log_show(nullptr, kModule, 4109, static_cast<unsigned long long>(address.len));  // error allocating memory
      svc_destroy(t);
      return nullptr;
    }
    std::memcpy(copy->buf, address.buf, address.len);
  }
  return t;
}

svcxprt* svc_accept(svcxprt* listener) {
  sockaddr_in peer{};
  int length = 32;
  const SOCKET s = netxxx_accept(listener->xp_sock, reinterpret_cast<sockaddr*>(&peer), &length);
  if (s == INVALID_SOCKET) {
    if (WSAGetLastError() != 0) {
      log_show(kModule, 4096, "Last error codes: (STD: %d)", WSAGetLastError());
      log_show(kModule, 4103, "%s", netxxx_errtext());
    }
    return nullptr;
  }
  svcxprt* t = svc_fd_create(listener->xp_handle, s, listener->xp_stream.size, listener->xp_stream.size);
  if (!t) {
    // svc_fd_create has not closed the socket on failure; once a transport exists, svc_destroy
    // does it, as in the branch below.
    netxxx_closesocket(s);
    closedSocket(5);
    return nullptr;
  }
  const std::uint32_t peerLength = static_cast<std::uint32_t>(length);
  t->xp_ltaddr.maxlen = listener->xp_ltaddr.maxlen;
  t->xp_ltaddr.len = listener->xp_ltaddr.len;
  t->xp_ltaddr.buf = std::malloc(std::max<std::uint32_t>(listener->xp_ltaddr.len, 1));
  t->xp_rtaddr.maxlen = t->xp_rtaddr.len = peerLength;
  t->xp_rtaddr.buf = std::malloc(std::max<std::uint32_t>(peerLength, 1));
  if (!t->xp_ltaddr.buf || !t->xp_rtaddr.buf) {
    log_show(nullptr, kModule, 4109, static_cast<unsigned long long>(peerLength));  // error allocating memory
    svc_destroy(t);
    return nullptr;
  }
  if (listener->xp_ltaddr.len) std::memcpy(t->xp_ltaddr.buf, listener->xp_ltaddr.buf, listener->xp_ltaddr.len);
  std::memcpy(t->xp_rtaddr.buf, &peer, std::min<std::size_t>(peerLength, sizeof peer));
  // The registration is copied at accept time, so svc_reg on the listener must come first and a
  // later change does not reach connections already accepted. The cipher and x_version are not
  // copied.
  t->xp_prog = listener->xp_prog;
  t->xp_vers = listener->xp_vers;
  t->xp_dispatch = listener->xp_dispatch;
  return t;
}

int svc_bindaddr(sockaddr_in* address, int, int port, int) {
  netxxx_portaddr(address, 0, port);
  return 16;
}

// A transport holds one registration; a second call overwrites the first.
int svc_reg(svcxprt* t, std::uint32_t program, std::uint32_t version, svc_dispatch_t dispatch, const netconfig*) {
  t->xp_prog = program;
  t->xp_vers = version;
  t->xp_dispatch = dispatch;
  return 1;
}

void svc_setxdrversion(svcxprt* t, std::int32_t version) { t->xp_stream.xdrs->x_version = version; }

int svc_secure(svcxprt* t, const char* keyText) {
  svc_stream& s = t->xp_stream;
  bool ok = false;
  try {
    if (!s.cipher) s.cipher = enc_create(1, 0);
    // One handle, left deciphering, for records in both directions: the agent
    // enciphers both ways, so what it sends and what it reads both come out
    // plain at the other end.
    ok = enc_setkey(s.cipher, keyText, 1) && enc_setkey(s.cipher, keyText, 0);
  } catch (const std::exception&) {
    ok = false;
  }
  if (!ok) msg_print(21, 'E', "SECURERR, security initialization error");
  return ok ? 1 : 0;
}

int svc_startup(char* description, int size) {
  // Cleared first, so that an earlier stop request does not end the next svc_run.
  svc_abortflag() = false;
  if (netxxx_startup(description, size)) return 1;
  if (WSAGetLastError() != 0) {
    log_show(kModule, 4096, "Last error code: (STD: %d)", WSAGetLastError());
    log_show(kModule, 4103, "%s", netxxx_errtext());
  }
  return 0;
}

int svc_cleanup(Svc_Handle*) {
  netxxx_cleanup();
  return 1;
}

// Unlists the transport, closes its socket and frees it, in that order, since the read set is
// cleared through xp_sock and the handle through t. The pointer is dead afterwards.
void svc_destroy(svcxprt* t) {
  if (!t || !t->xp_live) return;
  if (Svc_Handle* h = t->xp_handle) {
    svcxprt** end = h->m_xprts + h->m_count;
    svcxprt** at = std::find(h->m_xprts, end, t);
    if (at != end) {
      // Later entries move down to keep the list dense: with 4 transports, removing index 1 moves
      // 2 and 3 to 1 and 2 and clears slot 3. A loop over the list has to allow for this.
      std::move(at + 1, end, at);
      h->m_xprts[--h->m_count] = nullptr;
    }
    if (h->m_lstnXp == t) h->m_lstnXp = nullptr;
    if (t->xp_sock != 0 && t->xp_sock != INVALID_SOCKET) {
      netxxx_fdclr(t->xp_sock, &h->m_readSet);
      netxxx_shutdown(t->xp_sock, SHUT_RDWR);
      netxxx_closesocket(t->xp_sock);
      t->xp_sock = 0;
      closedSocket(4);
    }
  }
  freeTransport(t);
}

int svc_stat(svcxprt*) { return 2; }
void svc_getreq(int) {}

// ---- Records ----

int svc_recv(svcxprt* t, rpc_msg* m, char** preRead, int preReadLength) {
  // Returns 1 both for a complete call and for a record still under way; rm_length stays 0 until
  // the call is complete. A result of 0 means the connection failed, and t may be gone. After a
  // complete call the credential buffers in m belong to the caller, and svc_dispatch frees them.
  svc_stream& s = t->xp_stream;
  xdr* x = s.xdrs;
  char* const buffer = bufferOf(t);
  m->rm_length = 0;
  // A new record begins when the stream was last used for encoding or freeing, or when the last
  // record was completed. Otherwise the counts stand and reading goes on where it stopped.
  if (x->x_op != XDR_DECODE || (s.expected > 0 && s.received == s.expected)) {
    x->x_op = XDR_DECODE;
    s.received = s.expected = 0;
  }
  // First the rest of the 8 bytes that hold the length, then the rest of the record: with 5 bytes
  // in, 3 are asked for; once a length of 48 is known, 40. Version 1 therefore never reads into
  // the next record.
  const std::uint32_t wanted = s.expected == 0 ? 8 - s.received
                                                : std::min(s.expected - s.received, s.size - s.received);
  const unsigned long version = brtpVersion(t);
  int count = 0;
  if (version == 1) {
    count = netxxx_recv(t->xp_sock, buffer + s.received, static_cast<int>(wanted), 0);
    if (count == 0) {  // the peer closed
      svc_destroy(t);
      return 0;
    }
  } else if (version == SvrConnMgr::NEW_BRTP_VERSION) {
    const int room = static_cast<int>(s.size - s.received);
    // Bytes the caller has already read take the place of a receive, provided they fit in the room
    // left.
    if (preRead && *preRead) {
      if (preReadLength < 0 || preReadLength > room) return recordError(t, s.received > 0);
      std::memcpy(buffer + s.received, *preRead, static_cast<std::size_t>(preReadLength));
      count = preReadLength;
    } else {
      unsigned socket = t->xp_sock;
      int empty = 0;
      count = t->xp_handle->connMgr().cmrecv(&socket, buffer + s.received, room, 0, &empty, 0, 0);
    }
    if (count >= 0) SetEvent(t->xp_handle->sendReadyEvent());
  }
  if (count < 0) return recordError(t, s.received > 0);
  s.received += static_cast<std::uint32_t>(count);
  if (s.received < 8) return 1;
  if (s.expected == 0) {
    // The first block is deciphered alone because the length inside it says how much more to wait
    // for. This happens once per record, as expected is nonzero afterwards.
    if (s.cipher && !enc_crypt(s.cipher, buffer, 8)) return recordError(t, true);
    const std::uint32_t length = coding::get_be32(buffer);
    // Below 8 a record could never complete.
    if (length > s.size || length < 8) return recordError(t, true);
    s.expected = length;
  }
  if (s.received < s.expected) return 1;
  // The newer version reads as much as there is room for, so it can overshoot; bytes beyond the
  // record are an error and are not kept for the next one.
  if (s.received > s.expected) return recordError(t, true);
  // Starts at 8 because the first block is already plain; a record of exactly 8 bytes has nothing
  // left to decipher.
  if (s.cipher && s.expected > 8 && !enc_crypt(s.cipher, buffer + 8, s.expected - 8)) return recordError(t, true);
  // The header decode stays inside the record.
  const std::uint32_t size = x->x_handy;
  x->x_handy = s.expected;
  x->x_ops->x_setpostn(x, 0);
  // Null buffers make the decoder allocate its own, and make the frees after a failed decode
  // harmless for a credential that was not reached.
  m->rm_call.cb_cred = opaque_auth();
  m->rm_call.cb_verf = opaque_auth();
  // Leaves the stream just behind the header, which is where svc_getargs goes on.
  const int decoded = xdr_callmsg(x, m);
  x->x_handy = size;
  if (!decoded) {
    std::free(m->rm_call.cb_cred.oa_base);
    std::free(m->rm_call.cb_verf.oa_base);
    m->rm_call.cb_cred = m->rm_call.cb_verf = opaque_auth();
    // The length may already have been decoded, and a nonzero value would pass for a complete
    // call.
    m->rm_length = 0;
    return recordError(t, true);
  }
  return 1;
}

void svc_dispatch(svcxprt* t, rpc_msg* m) {
  t->xp_xid = m->rm_xid;
  call_body& c = m->rm_call;
  // Frees the credential buffers on each way out, early returns included. It refers to the message
  // and not to the transport, so it still works when a reply has destroyed t.
  struct Bodies {
    call_body& c;
    ~Bodies() {
      std::free(c.cb_cred.oa_base);
      std::free(c.cb_verf.oa_base);
      c.cb_cred = c.cb_verf = opaque_auth();
    }
  } freed{c};
  if (m->rm_direction != CALL) return svcerr_systemerr(t);
  if (c.cb_rpcvers != 2) return svcerr_rpcversmismatch(t);
  svc_req request;
  request.rq_prog = c.cb_prog;
  request.rq_vers = c.cb_vers;
  request.rq_proc = c.cb_proc;
  request.rq_cred = c.cb_cred;
  request.rq_xprt = t;
  authev_parms parms;
  if (c.cb_cred.oa_flavor == AUTH_EV) {
    xdr body;
    if (!xdrmem_create(&body, c.cb_cred.oa_base, c.cb_cred.oa_length, XDR_DECODE)) return svcerr_systemerr(t);
    // The body is decoded from a memory stream of its own, leaving the transport's stream at the
    // arguments. The stream is destroyed before the result is looked at, so both outcomes release
    // it.
    const int ok = c.cb_cred.oa_base && xdr_authev_parms(&body, &parms);
    xdr_destroy(&body);
    if (!ok) return svcerr_decode(t);
    // Points at a local, so a handler must not keep it after it returns; the same goes for
    // rq_cred, whose buffer is freed on leaving.
    request.rq_clntcred = &parms;
  } else if (c.cb_cred.oa_flavor != AUTH_NONE) {
    return svcerr_decode(t);
  }
  // Program and version are not compared with the registered ones here; the handler gets them in
  // the request.
  if (t->xp_dispatch) t->xp_dispatch(&request, t);
}

void svc_getreqset(Svc_Handle* h, winsock::fd_set* ready) {
  for (std::uint32_t i = 0; i < h->m_count; ++i) {
    svcxprt* t = h->m_xprts[i];
    if (!netxxx_fdisset(t->xp_sock, ready)) continue;
    if (t == h->m_lstnXp) {
      // The result is not needed, since the new transport is already in the handle's list and read
      // set.
      svc_accept(t);
      continue;
    }
    rpc_msg m;
    const std::uint32_t before = h->m_count;
    if (svc_recv(t, &m, nullptr, 0) && m.rm_length > 0) svc_dispatch(t, &m);
    // The count is compared because t may already be freed. If index 1 of 3 goes, the old index 2
    // is now at 1 and is visited next; at index 0 the unsigned value wraps and the loop's
    // increment brings it back to 0.
    if (h->m_count < before) --i;  // the transport is gone; the next moved into its slot
  }
}

int svc_run(Svc_Handle* h, int timeoutSeconds) {
  // Returns 1 when stopped by the flag or when no transport is left, 0 when a wait times out and
  // -1 when poll fails.
  if (h->m_count == 0) return 1;
  for (;;) {
    pollfd fds[Svc_Handle::kMaxTransports];
    const std::uint32_t n = h->m_readSet.fd_count;
    // Built anew each round, because accepting and destroying change the read set.
    for (std::uint32_t i = 0; i < n; ++i) fds[i] = pollfd{static_cast<int>(h->m_readSet.fd_array[i]), POLLIN, 0};
    // The timeout covers one wait and starts again each round: 5 becomes 5000 milliseconds, and a
    // negative value waits without limit.
    const int ready = ::poll(fds, n, timeoutSeconds < 0 ? -1 : timeoutSeconds * 1000);
    if (svc_abortflag()) return 1;
    if (ready <= 0) return ready < 0 ? -1 : 0;
    winsock::fd_set readySet;
    netxxx_fdzero(&readySet);
    for (std::uint32_t i = 0; i < n; ++i) {
      // Hang-ups and errors count as ready too, so that the receive runs and finds the failure.
      if (fds[i].revents) netxxx_fdset(static_cast<SOCKET>(fds[i].fd), &readySet);
    }
    svc_getreqset(h, &readySet);
    if (h->m_count == 0) return 1;
  }
}

// ---- Arguments and replies ----

int svc_getargs(svcxprt* t, xdrproc_t filter, void* arguments) {
  // Goes on from the position svc_recv left behind the header, so it has to run before a reply,
  // which rewinds the stream and clears expected.
  xdr* x = t->xp_stream.xdrs;
  x->x_op = XDR_DECODE;
  // Arguments end where the record ends.
  const std::uint32_t size = x->x_handy;
  if (t->xp_stream.expected) x->x_handy = t->xp_stream.expected;
  const int ok = filter(x, arguments);
  // Restored even when the filter fails, since the reply needs the whole buffer.
  x->x_handy = size;
  return ok;
}

int svc_freeargs(svcxprt* t, xdrproc_t filter, void* arguments) {
  // The filter releases what decoding allocated. The changed x_op also makes the next svc_recv
  // begin a new record.
  t->xp_stream.xdrs->x_op = XDR_FREE;
  return filter(t->xp_stream.xdrs, arguments);
}

namespace {

// svc_reply; `gone` tells whether a failed plain send destroyed the transport.
int sendReply(svcxprt* t, rpc_msg* m, int slot, bool* gone) {
  *gone = false;
  // Gives 1 for a full send, -1 for a full send that carried an acknowledgement, 2 when the send
  // call itself returned -1, and 0 for other failures.
  svc_stream& s = t->xp_stream;
  xdr* x = s.xdrs;
  x->x_op = XDR_ENCODE;
  x->x_ops->x_setpostn(x, 0);
  if (!xdr_replymsg(x, m)) return 0;
  if (s.cipher && !rpc_padrecord(x)) return 0;
  if (!rpc_setrecordlength(x)) return 0;
  const std::uint32_t length = x->x_ops->x_getpostn(x);
  char* const buffer = bufferOf(t);
  // Enciphers in place, so the buffer no longer holds a readable reply; the padding has made the
  // length a multiple of 8.
  if (s.cipher && !enc_crypt(s.cipher, buffer, length)) return 0;
  // The stream is no longer a complete call.
  s.received = s.expected = 0;
  const unsigned long version = brtpVersion(t);
  int sent = 0;
  bool carriesAck = false;
  if (version == 1) {
    sent = netxxx_send(t->xp_sock, buffer, static_cast<int>(length), 0);
  } else if (version == SvrConnMgr::NEW_BRTP_VERSION) {
    unsigned socket = t->xp_sock;
    SvrConnMgr& manager = t->xp_handle->connMgr();
    sent = manager.cmsend(&socket, buffer, static_cast<int>(length), 0, 0, &carriesAck, slot, 0);
    // Looked at before the byte count: this error wakes the run loop's event and skips the
    // send-failed handling below.
    if (manager.getLastError() == kFatalSocketError) {
      SetEvent(t->xp_handle->getSvcRunLoopEvent());
      return 0;
    }
  }
  // A partial send is a failure: 40 of 48 bytes ends in a result of 0.
  if (sent == static_cast<int>(length)) return carriesAck ? -1 : 1;
  if (version == SvrConnMgr::NEW_BRTP_VERSION) {
    log_show(kModule, 16385, "svc_reply: socketerr - BrtpVersion is NEW_BRTP_VERSION  ");
    SetEvent(t->xp_handle->getSvcSendFailedEvent());
  } else {
    log_show(kModule, 16385, "svc_reply: socketerr - BrtpVersion is NOT NEW_BRTP_VERSION  ");
    // Version 0 gets here as well, because nothing was sent and the count is still 0. After this
    // call t must not be touched, and the return below uses only a local.
    svc_destroy(t);
    *gone = true;
  }
  return sent == -1 ? 2 : 0;
}

}  // namespace

int svc_reply(svcxprt* t, rpc_msg* m, int slot) {
  bool gone;
  return sendReply(t, m, slot, &gone);
}

int svc_sendreply(svcxprt* t, xdrproc_t filter, void* results, int slot) {
  rpc_msg m;
  m.rm_xid = t->xp_xid;
  m.rm_direction = REPLY;
  m.rm_reply.rp_stat = MSG_ACCEPTED;
  m.rm_reply.rp_acpt.ar_verf = t->xp_verf;
  m.rm_reply.rp_acpt.ar_stat = SUCCESS;
  m.rm_reply.rp_acpt.ar_where = results;
  m.rm_reply.rp_acpt.ar_proc = filter;
  const unsigned long version = brtpVersion(t);
  if (version == 0) {
    // Nothing can be sent without a protocol version: not a success.
    log_show(kModule, 16385, "svc_sendreply: no BRTP version, reply not sent");
    return 0;
  }
  if (version == 1) {
    // A failed send has destroyed the transport; only an unencodable reply
    // leaves one to answer with a system error.
    bool gone = false;
    if (sendReply(t, &m, 0, &gone) == 0 && !gone) svcerr_systemerr(t);
    // Returned whatever became of the send, so a caller seeing 1 cannot take the transport to be
    // still alive.
    return 1;
  }
  const int result = svc_reply(t, &m, slot);
  if (result == 0) return 0;
  if (result == 2) {
    // Holds back those waiting to send until a later receive or successful reply sets the event
    // again.
    ResetEvent(t->xp_handle->sendReadyEvent());
    t->xp_handle->connMgr().startOOBSimulation();
    return 2;
  }
  // Here the acknowledgement result becomes a plain 1 and the event is left alone; for other slots
  // the -1 is passed on after the event is set.
  if (result == -1 && slot == 1) return 1;
  SetEvent(t->xp_handle->sendReadyEvent());
  return result;
}

// Each of these error replies is encoded over the received record, so the arguments can no longer
// be read afterwards.
void svcerr_progvers(svcxprt* t) { acceptedError(t, PROG_MISMATCH); }
void svcerr_systemerr(svcxprt* t) { acceptedError(t, SYSTEM_ERR); }
void svcerr_noproc(svcxprt* t) { acceptedError(t, PROC_UNAVAIL); }
void svcerr_decode(svcxprt* t) { acceptedError(t, GARBAGE_ARGS); }
void svcerr_rpcversmismatch(svcxprt* t) { deniedError(t, RPC_MISMATCH, 0); }
void svcerr_auth(svcxprt* t, std::int32_t why) { deniedError(t, AUTH_ERROR, why); }
void svcerr_weakauth(svcxprt* t) { deniedError(t, AUTH_ERROR, 5); }
