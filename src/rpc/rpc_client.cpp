/*
 * Creates client handles over a socket, runs calls on them and tears them down. Creation narrows
 * down to clnt_fd_create, which gives the handle one memory stream whose buffer serves both
 * directions. A call goes through sendCall, readReply and decodeReply in that order, and the reply
 * overwrites the call in that buffer, which is why a handle can serve only one call at a time. An
 * enciphered connection needs clnt_secure before its first call. The wait function and the last
 * creation status are shared by the whole process.
 */
#include "rpc/rpc_client.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "foundation/checked_cast.h"
#include "foundation/encryption_handle.h"
#include "platform/coding.h"
#include "transport/socket_layer.h"

namespace {

const int kModule = 21;
// Stands in for a zero size in clnt_fd_create. clnt_vc_create replaces zeros by rpc_msg_size(0)
// before it gets there.
const std::uint32_t kDefaultSize = 8192;
// Reached when neither the handle nor the call gives a time-out: a one-way call that finds bytes
// already waiting reads them under this limit.
const int kDefaultTimeout = 120;
// The longest single wait in seconds. A time-out of 12 is waited out as 5, 5 and 2.
const int kWaitSlice = 5;

// Process-wide: set by clnt_tli_create only.
std::atomic<int> lastCreateStatus{0};

// Indexed directly by clnt_stat, so the order must follow the enum. A new status needs a text here
// and a new upper bound in clnt_sperrno, which now stops at RPC_PRIORFAIL.
const char* const kStatusTexts[] = {
    "RPC-S-SUCCESS, call succeeded",
    "RPC-E-CANTENCODEARGS, can't encode arguments",
    "RPC-E-CANTDECODERES, can't decode results",
    "RPC-E-CANTSEND, failure in sending call",
    "RPC-E-CANTRECV, failure in receiving results",
    "RPC-E-TIMEDOUT, call timed out",
    "RPC-E-VERSMISMATCH, rpc versions not compatible",
    "RPC-E-AUTHERROR, authentication error",
    "RPC-E-PROGUNAVAIL, program not available",
    "RPC-E-PROGVERSMISMATCH, program version mismatched",
    "RPC-E-PROCUNAVAIL, procedure unavailable",
    "RPC-E-CANTDECODEARGS, decode arguments error",
    "RPC-E-SYSTEMERROR, generic -other problem-",
    "RPC-E-UNKNOWNADDR, unknown service address",
    "RPC-E-PMAPFAILURE, the pmapper failed in its call",
    "RPC-E-PROGNOTREGISTERED, remote program is not registered",
    "RPC-E-FAILED, general rpc failure",
    "RPC-E-UNKNOWNPROTO, unknown protocol",
    "RPC-E-CLOSED, vault manager connection closed",
    "RPC-E-PRIORFAIL, prior replyless RPC call failed",
};

// Folds the count of ready sockets into the 1, 0 or -1 that clnt_readwait_t promises.
int selectWait(SOCKET s, int seconds) {
  winsock::fd_set readSet;
  netxxx_fdzero(&readSet);
  netxxx_fdset(s, &readSet);
  const int ready = netxxx_select(&readSet, nullptr, nullptr, seconds);
  return ready < 0 ? -1 : (ready > 0 ? 1 : 0);
}

// Atomic because it can be swapped while other threads are in a call. It is never null:
// clnt_setreadwait puts selectWait in place of a null.
std::atomic<clnt_readwait_t> readWait{selectWait};

// Needs cl_private, where the log options live. The error text is fetched without naming a socket,
// so log before making another socket call that could change it.
void logSocketError(client* h, int id) { log_show(&h->cl_private->cd_logopts, kModule, id, std::string(netxxx_errtext())); }

// Releases the credential bodies with std::free, so a body stored in a holder must come from
// malloc. The ops table goes too, although the call arrives through it; the holder must not be
// touched afterwards.
void authDestroy(auth* a) {
  std::free(a->ah_cred.oa_base);
  std::free(a->ah_verf.oa_base);
  delete a->ah_ops;
  std::free(a->ah_private);
  delete a;
}

// Makes an empty holder whose operations, apart from destroy, do nothing, with those that return a
// value reporting 1. The lambdas capture nothing, which lets them convert to the plain function
// pointers of auth_ops.
auth* authCreate() {
  auth* a = new (std::nothrow) auth;
  if (!a) return nullptr;
  a->ah_ops = new (std::nothrow) auth_ops{[](auth*) {}, [](auth*, xdr*) { return 1; },
                                          [](auth*, opaque_auth*) { return 1; }, [](auth*) { return 1; },
                                          authDestroy};
  if (!a->ah_ops) {
    delete a;
    return nullptr;
  }
  return a;
}

// Null comes back both for a null text and for a failed allocation, so a caller that cares must
// look at its source as well, as clnt_tli_create does. The copy is freed with std::free in
// clnt_destroy.
char* copyText(const char* text) {
  if (!text) return nullptr;
  const std::size_t n = std::strlen(text) + 1;
  char* copy = static_cast<char*>(std::malloc(n));
  if (copy) std::memcpy(copy, text, n);
  return copy;
}

// The time of one reply: `timeout` seconds from its first wait, however its
// bytes trickle in. A wait that ran out counts whole (the wait says how long
// it took); one that found bytes counts the time it really took.
class ReplyBudget {
 public:
  explicit ReplyBudget(int timeout) : m_leftMs(static_cast<long long>(timeout) * 1000) {}
  long long leftMs() const { return m_leftMs; }
  void spend(long long ms) { m_leftMs -= ms; }

 private:
  long long m_leftMs;
};

// Uses the steady clock, so setting the system time cannot stretch or shorten a time-out.
// Fractions of a millisecond are dropped.
long long msSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// Waits in slices for the socket to become readable, within what is left of
// `budget`: 1 readable, RPC_TIMEDOUT, or RPC_FAILED after a failed wait
// (logged).
int waitReadable(client* h, ReplyBudget& budget) {
  while (budget.leftMs() > 0) {
    // Rounds what is left up to whole seconds, as the wait takes no fractions: 1,200 ms left gives
    // (1200 + 999) / 1000 = 2 seconds. Rounding down would turn the last 200 ms into a wait of
    // zero seconds.
    const int seconds = static_cast<int>(std::min<long long>(kWaitSlice, (budget.leftMs() + 999) / 1000));
    const auto start = std::chrono::steady_clock::now();
    const int ready = readWait.load()(h->cl_socket, seconds);
    if (ready > 0) {
      budget.spend(msSince(start));
      return 1;
    }
    if (ready < 0) {
      logSocketError(h, 4103);
      return RPC_FAILED;
    }
    // Charges at least the nominal length of the slice. An installed wait that returns 0 at once
    // thus still uses up the budget, and the loop ends after the expected number of waits.
    budget.spend(std::max<long long>(msSince(start), seconds * 1000LL));
  }
  return RPC_TIMEDOUT;
}

// Reads one reply record into the stream's buffer; its length in `length`.
// A reply cut part-way leaves the connection out of step: its rest would be
// read as the next reply.
clnt_stat readReply(client* h, int timeout, std::uint32_t& length) {
  clnt_data* d = h->cl_private;
  // The same choice of buffer as in sendCall; the reply lands on top of the call just sent.
  char* const buffer = d->cd_xdrs.x_public ? d->cd_xdrs.x_public : d->cd_xdrs.x_private;
  // Between calls x_handy holds the full buffer size. clnt_call_record narrows it for decoding and
  // puts it back, otherwise the room here would shrink to the length of the last reply.
  const std::uint32_t room = d->cd_xdrs.x_handy;
  std::uint32_t received = 0;
  ReplyBudget budget(timeout);
  length = 0;
  // Only a reply that has begun puts the connection out of step. After a time-out with nothing
  // received the handle stays usable, and a late reply is then recognised by its old xid in
  // decodeReply.
  auto failed = [d, &received](clnt_stat status) {
    if (received > 0) d->cd_outofstep = 1;
    return status;
  };
  // A length of 0 means that the first 8 bytes are not complete yet. Replies may arrive in any
  // split: pieces of 3, 5 and 40 bytes give the length after the second and end the loop after the
  // third.
  while (length == 0 || received < length) {
    const int waited = waitReadable(h, budget);
    // Compare before casting: 1 means readable here, but as a clnt_stat it would read as
    // RPC_CANTENCODEARGS.
    if (waited != 1) return failed(static_cast<clnt_stat>(waited));
    const int n = netxxx_recv(h->cl_socket, buffer + received, static_cast<int>(room - received), 0);
    if (n == 0) return failed(RPC_CLOSED);
    if (n < 0) {
      logSocketError(h, 4103);
      return failed(RPC_CANTRECV);
    }
    received += static_cast<std::uint32_t>(n);
    if (length == 0 && received >= 8) {
      // Deciphers just the first 8 bytes, in place, because the length must be known before the
      // rest can be awaited.
      if (d->cd_cipher && !enc_crypt(d->cd_cipher, buffer, 8)) return failed(RPC_CANTDECODERES);
      // The length is big-endian and counts its own 4 bytes, so a 48-byte record says 48.
      length = coding::get_be32(buffer);
      // A length that cannot be a reply, or that the buffer cannot hold, is
      // refused at once rather than waited out.
      if (length < 8 || length > room) return failed(RPC_CANTDECODERES);
    }
  }
  // Starts behind the 8 bytes that are already plain; a second pass would garble them. For a
  // 40-byte reply this covers 32 bytes. A failure here does not go through `failed`, since the
  // whole record has been read and the connection is still in step.
  if (d->cd_cipher && length > 8 && !enc_crypt(d->cd_cipher, buffer + 8, length - 8)) return RPC_CANTDECODERES;
  return RPC_SUCCESS;
}

// Translates the accept status of the server, which is numbered differently from clnt_stat; a
// program that is unavailable arrives as 1 and becomes 8. A value with no case here ends as
// RPC_FAILED.
clnt_stat acceptedStatus(std::int32_t status) {
  switch (status) {
    case PROG_UNAVAIL: return RPC_PROGUNAVAIL;
    case PROG_MISMATCH: return RPC_PROGVERSMISMATCH;
    case PROC_UNAVAIL: return RPC_PROCUNAVAIL;
    case GARBAGE_ARGS: return RPC_CANTDECODEARGS;
    case SYSTEM_ERR: return RPC_SYSTEMERROR;
  }
  return RPC_FAILED;
}

// Decodes the reply in the buffer and its results.
clnt_stat decodeReply(client* h, xdrproc_t resultsFilter, void* results) {
  xdr* x = &h->cl_private->cd_xdrs;
  x->x_op = XDR_DECODE;
  rpc_msg reply;
  opaque_auth& verifier = reply.rm_reply.rp_acpt.ar_verf;
  // Frees the verifier body on each way out of the function. It holds a reference, so once the
  // body has been handed over and the verifier reset, it frees a null pointer, which does nothing.
  struct VerifierBody {
    opaque_auth& v;
    ~VerifierBody() { std::free(v.oa_base); }
  } keep{verifier};
  if (!xdr_replymsg(x, &reply)) return RPC_CANTDECODERES;
  // Checked before the rest of the reply is interpreted: another xid means the record answers a
  // different call, such as an earlier one that timed out before its reply began.
  if (reply.rm_xid != h->cl_xid) return RPC_PRIORFAIL;
  if (reply.rm_direction != REPLY) return RPC_FAILED;
  if (reply.rm_reply.rp_stat == MSG_DENIED) {
    const std::int32_t why = reply.rm_reply.rp_rjct.rj_stat;
    return why == RPC_MISMATCH ? RPC_VERSMISMATCH : why == AUTH_ERROR ? RPC_AUTHERROR : RPC_FAILED;
  }
  if (reply.rm_reply.rp_stat != MSG_ACCEPTED) return RPC_FAILED;
  if (reply.rm_reply.rp_acpt.ar_stat != SUCCESS) return acceptedStatus(reply.rm_reply.rp_acpt.ar_stat);
  if (verifier.oa_flavor != AUTH_NONE) {
    // The server hands out the credential of the later calls.
    auth* next = authev_create();
    if (!next) return RPC_SYSTEMERROR;
    // The body changes owner here, and the reset of the verifier keeps it from being freed twice.
    // The old holder is destroyed only once the new one is complete, so a failed allocation above
    // leaves cl_auth usable.
    next->ah_cred = verifier;
    verifier = opaque_auth();
    h->cl_auth->ah_ops->ah_destroy(h->cl_auth);
    h->cl_auth = next;
  }
  // Runs after the credential has been taken over, so results that cannot be decoded do not lose
  // it for the next call.
  if (resultsFilter && !resultsFilter(x, results)) return RPC_CANTDECODERES;
  return RPC_SUCCESS;
}

// Encodes, pads, enciphers and sends the call.
clnt_stat sendCall(client* h, std::uint32_t procedure, xdrproc_t argumentsFilter, void* arguments) {
  clnt_data* d = h->cl_private;
  xdr* x = &d->cd_xdrs;
  x->x_op = XDR_ENCODE;
  // Rewinds the stream, as the previous reply left its position somewhere inside the buffer.
  x->x_ops->x_setpostn(x, 0);
  rpc_msg call;
  // Counts up before encoding, so the first call carries 1 and a call that fails to encode or send
  // still uses up its number.
  call.rm_xid = ++h->cl_xid;
  call.rm_direction = CALL;
  call.rm_call.cb_rpcvers = 2;
  call.rm_call.cb_prog = h->cl_prog;
  call.rm_call.cb_vers = h->cl_vers;
  call.rm_call.cb_proc = procedure;
  call.rm_call.cb_cred = h->cl_auth->ah_cred;
  call.rm_call.cb_verf = h->cl_auth->ah_verf;
  if (!xdr_callmsg(x, &call)) return RPC_CANTENCODEARGS;
  if (argumentsFilter && !argumentsFilter(x, arguments)) return RPC_CANTENCODEARGS;
  // The order matters: padding comes first so that the length covers it, and enciphering comes
  // last so that it takes in the finished length. A call of 53 bytes is padded to 56, states 56
  // and is enciphered as 56.
  if (d->cd_cipher && !rpc_padrecord(x)) return RPC_CANTENCODEARGS;
  if (!rpc_setrecordlength(x)) return RPC_CANTENCODEARGS;
  const std::uint32_t length = x->x_ops->x_getpostn(x);
  char* const buffer = x->x_public ? x->x_public : x->x_private;
  if (d->cd_cipher && !enc_crypt(d->cd_cipher, buffer, length)) return RPC_CANTENCODEARGS;
  const int sent = netxxx_send(h->cl_socket, buffer, static_cast<int>(length), 0);
  if (sent == -1) logSocketError(h, 4103);
  // A partial send counts as a failure too, but is not logged, since no socket error stands behind
  // it.
  if (sent != static_cast<int>(length)) return RPC_CANTSEND;
  return RPC_SUCCESS;
}

}  // namespace

auth* authnone_create() { return authCreate(); }
// The same empty holder as authnone_create; decodeReply fills in the credential afterwards.
auth* authev_create() { return authCreate(); }

client* clnt_fd_create(SOCKET s, const netbuf*, std::uint32_t program, std::uint32_t version, std::uint32_t sendSize,
                       std::uint32_t receiveSize) {
  if (sendSize == 0) sendSize = kDefaultSize;
  if (receiveSize == 0) receiveSize = kDefaultSize;
  client* h = new (std::nothrow) client;
  if (!h) {
    log_show(nullptr, kModule, 4109, static_cast<unsigned long long>(sizeof(client)));  // error allocating memory
    return nullptr;
  }
  h->cl_socket = s;
  h->cl_private = new (std::nothrow) clnt_data;
  // One buffer serves calls and replies, so it takes the larger of the two sizes, and both
  // recorded sizes report it. Asking for 4096 to send and 0 to receive gives 8192 for each.
  const std::uint32_t size = CHECKED_CAST(std::uint32_t, std::max(sendSize, receiveSize));
  if (!h->cl_private || !xdrmem_create(&h->cl_private->cd_xdrs, nullptr, size, XDR_ENCODE)) {
    clnt_destroy(h);
    return nullptr;
  }
  h->cl_private->cd_sendsize = size;
  h->cl_private->cd_recvsize = size;
  h->cl_auth = authnone_create();
  if (!h->cl_auth) {
    log_show(nullptr, kModule, 4109, static_cast<unsigned long long>(sizeof(client)));  // error allocating memory
    clnt_destroy(h);
    return nullptr;
  }
  h->cl_prog = program;
  h->cl_vers = version;
  return h;
}

client* clnt_vc_create(SOCKET s, const netbuf* address, std::uint32_t program, std::uint32_t version,
                       std::uint32_t sendSize, std::uint32_t receiveSize) {
  if (sendSize == 0) sendSize = rpc_msg_size(0);
  if (receiveSize == 0) receiveSize = rpc_msg_size(0);
  // Done before connecting, because TCP settles its window scaling during the handshake. The
  // receive size goes first in this call, unlike in the parameters.
  if (!netxxx_setbuffers(s, static_cast<int>(receiveSize), static_cast<int>(sendSize))) return nullptr;
  client* h = clnt_fd_create(s, address, program, version, sendSize, receiveSize);
  if (!h) return nullptr;
  // A missing address is treated like a failed connect. The handle is made beforehand so that the
  // failure can be logged through it.
  if (!address || netxxx_connect(s, static_cast<const sockaddr*>(address->buf), static_cast<int>(address->len)) != 0) {
    logSocketError(h, 4097);
    clnt_destroy(h);
    return nullptr;
  }
  return h;
}

client* clnt_dg_create(SOCKET s, const netbuf* address, std::uint32_t program, std::uint32_t version,
                       std::uint32_t sendSize, std::uint32_t receiveSize) {
  int largest = 0;
  if (sendSize == 0 || receiveSize == 0) {
    // The socket is asked only when a size is open. If it cannot answer, the 0 travels on and
    // clnt_fd_create turns it into its default.
    if (!netxxx_maxdatagram(s, &largest, 0, 0)) largest = 0;
  }
  if (sendSize == 0) sendSize = static_cast<std::uint32_t>(std::max(largest, 0));
  if (receiveSize == 0) receiveSize = static_cast<std::uint32_t>(std::max(largest, 0));
  return clnt_fd_create(s, address, program, version, sendSize, receiveSize);
}

client* clnt_tli_create(SOCKET s, const netconfig* config, const netbuf* address, std::uint32_t program,
                        std::uint32_t version, std::uint32_t sendSize, std::uint32_t receiveSize) {
  client* h = nullptr;
  // INVALID_SOCKET asks for a new socket, which takes both a config and an address. A socket
  // passed in is used as it is: no connect is made and the address has no effect.
  if (s == INVALID_SOCKET) {
    if (!config) {
      lastCreateStatus = RPC_UNKNOWNPROTO;
      return nullptr;
    }
    if (!address) {
      lastCreateStatus = RPC_UNKNOWNADDR;
      return nullptr;
    }
    const SOCKET made = netxxx_socket(config->nc_protofmly);
    if (made == INVALID_SOCKET) return nullptr;
    // Semantics other than these two leave h null and end in the failure branch below.
    if (config->nc_semantics == NC_TPI_CLTS) h = clnt_dg_create(made, address, program, version, sendSize, receiveSize);
    if (config->nc_semantics == NC_TPI_COTS) h = clnt_vc_create(made, address, program, version, sendSize, receiveSize);
    // A socket that never reached a handle is ours to close.
    if (!h) {
      netxxx_closesocket(made);
      return nullptr;
    }
  } else {
    h = clnt_fd_create(s, address, program, version, sendSize, receiveSize);
    if (!h) return nullptr;
  }
  if (config) {
    h->cl_protocol = copyText(config->nc_protofmly);
    h->cl_device = copyText(config->nc_device);
    // A null copy is an error only if there was a text to copy; a config without a device is fine.
    if ((config->nc_protofmly && !h->cl_protocol) || (config->nc_device && !h->cl_device)) {
      clnt_destroy(h);
      return nullptr;
    }
  }
  return h;
}

clnt_stat clnt_call_record(client* h, std::uint32_t procedure, xdrproc_t argumentsFilter, void* arguments,
                           xdrproc_t resultsFilter, void* results, std::int32_t timeout) {
  const bool oneWay = timeout <= 0;
  if (oneWay) timeout = 0;
  // The rest of a reply cut part-way is still on its way: nothing read from
  // this connection could be told apart from it.
  if (h->cl_private->cd_outofstep) return RPC_PRIORFAIL;
  const clnt_stat sent = sendCall(h, procedure, argumentsFilter, arguments);
  if (sent != RPC_SUCCESS) return sent;
  // Even a one-way call goes on to read a reply when bytes are already waiting.
  if (oneWay && netxxx_bytesready(h->cl_socket) == 0) return RPC_SUCCESS;
  // The handle's time-out, set by control request 1, takes precedence over that of the call.
  int wait = h->cl_private->cd_timeout ? h->cl_private->cd_timeout : timeout;
  if (wait == 0) wait = kDefaultTimeout;
  std::uint32_t length = 0;
  const clnt_stat read = readReply(h, wait, length);
  if (read != RPC_SUCCESS) return read;
  // Decoding stops at the end of the record: the bytes behind it are those
  // of the call sent before, not results.
  xdr* x = &h->cl_private->cd_xdrs;
  // x_handy serves as the decoding limit for a moment: with a buffer of 8192 and a reply of 36
  // bytes it is 36 while the filters run. The result is kept in a variable so that the full size
  // is restored after a failure as well.
  const std::uint32_t size = x->x_handy;
  x->x_handy = length;
  x->x_ops->x_setpostn(x, 0);
  const clnt_stat decoded = decodeReply(h, resultsFilter, results);
  x->x_handy = size;
  return decoded;
}

// The request decides what `info` must point to, and nothing checks it. Requests 7 and 8 and
// unknown numbers do not touch it, so null will do for them.
int clnt_control(client* h, int request, void* info) {
  clnt_data* d = h->cl_private;
  switch (request) {
    case 0: d->cd_logopts = *static_cast<const logopt*>(info); break;
    case 1: d->cd_timeout = *static_cast<const std::int32_t*>(info); break;
    case 3: *static_cast<std::uint32_t*>(info) = d->cd_recvsize; break;
    case 4: *static_cast<std::uint32_t*>(info) = d->cd_sendsize; break;
    case 5: *static_cast<SOCKET*>(info) = h->cl_socket; break;
    case 6: *static_cast<char*>(info) = '\0'; break;
    case 7: d->cd_keepsocket = 0; break;
    case 8: d->cd_keepsocket = 1; break;
    case 9: d->cd_user = *static_cast<const std::int32_t*>(info); break;
    case 10: *static_cast<std::int32_t*>(info) = d->cd_user; break;
    default: break;
  }
  return 1;
}

// The version lives in the stream, where filters can read it while they encode or decode.
void clnt_setxdrversion(client* h, std::int32_t version) { h->cl_private->cd_xdrs.x_version = version; }
std::int32_t clnt_getxdrversion(client* h) { return h->cl_private->cd_xdrs.x_version; }

// From here on calls are padded and enciphered, since sendCall and readReply go by cd_cipher. A
// second call sets a new key on the same handle. Exceptions from enc_create are turned into 0,
// because nothing in this interface raises.
int clnt_secure(client* h, const char* keyText) {
  clnt_data* d = h->cl_private;
  try {
    if (!d->cd_cipher) d->cd_cipher = enc_create(1, 0);
  } catch (const std::exception&) {
    return 0;
  }
  // One handle, left deciphering, for calls and replies alike, as the secure
  // peers of this runtime expect.
  return enc_setkey(d->cd_cipher, keyText, 1) && enc_setkey(d->cd_cipher, keyText, 0);
}

// Copes with a handle that is only partly built, as the creation functions use it to clean up.
// Socket 0 stands for none. The socket is closed while clnt_data still exists, because logging a
// failed close needs its options.
void clnt_destroy(client* h) {
  if (!h) return;
  clnt_data* d = h->cl_private;
  if (h->cl_socket != 0 && !(d && d->cd_keepsocket) && netxxx_closesocket(h->cl_socket) != 0) {
    if (d) logSocketError(h, 4103);
  }
  std::free(h->cl_spare);
  std::free(h->cl_device);
  std::free(h->cl_protocol);
  if (h->cl_auth) h->cl_auth->ah_ops->ah_destroy(h->cl_auth);
  if (d) {
    xdr_destroy(&d->cd_xdrs);
    enc_destroy(d->cd_cipher);
    delete d;
  }
  delete h;
}

// `len` works both ways: the capacity of the buffer goes in, the length of the address comes out.
// Set it back to the capacity before using the same netbuf again.
int clnt_svcaddr(netbuf* address, const char* host, const char* service, int port) {
  const int length = netxxx_makeaddr(static_cast<sockaddr_in*>(address->buf), static_cast<int>(address->len), host,
                                     service, port);
  address->len = static_cast<std::uint32_t>(length);
  return length;
}

int clnt_getinterfaceaddr(client* h, char* text) {
  *text = '\0';
  sockaddr_in local{};
  int length = sizeof local;
  if (netxxx_getsockname(h->cl_socket, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    logSocketError(h, 4103);
    return 0;
  }
  if (local.sin_family != AF_INET) return 0;
  // The address is stored in network order, so reading it byte by byte gives the four parts in
  // writing order on any machine.
  const auto* a = reinterpret_cast<const unsigned char*>(&local.sin_addr);
  std::snprintf(text, 16, "%d.%d.%d.%d", a[0], a[1], a[2], a[3]);
  return 1;
}

const char* clnt_sperrno(int status) {
  if (status < 0 || status > RPC_PRIORFAIL) return "RPC-E-UNKNOWN, unknown rpc error status code";
  return kStatusTexts[status];
}

// The next call on the same thread overwrites the text. A long prefix is cut at 127 characters and
// can push out the status text altogether.
const char* clnt_spcreateerror(const char* text) {
  thread_local char buffer[128];
  std::snprintf(buffer, sizeof buffer, "%s - %s", text ? text : "", clnt_sperrno(lastCreateStatus.load()));
  return buffer;
}

void clnt_abort() {}
void clnt_geterr() {}
// Releases nothing and reports success; memory that a results filter allocated stays with the
// caller.
int clnt_freeres(client*, xdrproc_t, void*) { return 1; }

// Takes effect for all handles of the process. Passing null brings back selectWait.
clnt_readwait_t clnt_setreadwait(clnt_readwait_t wait) { return readWait.exchange(wait ? wait : selectWait); }
