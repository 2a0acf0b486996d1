/*
 * Runs the RPC runtime over real loopback TCP connections and compares the bytes the peer gets
 * with records built by hand. Helpers code calls and cut replies by their length word, so the
 * runtime's own coder is not used to judge itself. Plain handles are driven through svc_recv and
 * svc_dispatch or through svc_run; version-2 handles send and receive through their connection
 * manager as framed packets. Failure cases check the handle's counts and events rather than the
 * transport, which may already be freed. The runtime's log goes to stdout, so many steps capture
 * it, either to search it or to keep it out of the test output.
 */
#include "rpc/rpc_server.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "foundation/encryption_algorithm.h"
#include "platform/coding.h"
#include "tests/support/rpc_error_replies.h"
#include "transport/socket_layer.h"
#include "transport/tcp_transport.h"
#include "transport/win_socket.h"

namespace {

std::string word(std::uint32_t v) {
  std::string out;
  coding::append_be32(out, v);
  return out;
}

// Reads a big-endian word without a bounds check; the caller makes sure that four bytes exist from
// `at` on.
std::uint32_t wordAt(const std::string& bytes, std::size_t at) { return coding::get_be32(bytes.data() + at); }

// A connected loopback TCP pair: the server's end as a SOCKET, the peer's fd.
struct TcpPair {
  SOCKET server = INVALID_SOCKET;
  int peer = -1;
  // Binds to port 0, so the system picks a free port and getsockname has to read it back before
  // the connect. One thread can connect and then accept, because the listen queue completes the
  // handshake on its own.
  TcpPair() {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(listener, reinterpret_cast<sockaddr*>(&address), length);
    ::listen(listener, 1);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    peer = ::socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(0, ::connect(peer, reinterpret_cast<sockaddr*>(&address), length));
    server = static_cast<SOCKET>(::accept(listener, nullptr, nullptr));
    ::close(listener);
  }
  // Closes the peer's end alone. The server's end is handed to a transport in each test, so
  // closing it here as well could hit a descriptor number that is already in use again.
  ~TcpPair() {
    if (peer >= 0) ::close(peer);
  }
  void send(const std::string& bytes) const {
    ASSERT_EQ(static_cast<ssize_t>(bytes.size()), ::send(peer, bytes.data(), bytes.size(), 0));
  }
  // Loops because TCP may hand over a record in pieces. It blocks until n bytes have arrived; when
  // the connection ends or fails first, the result is shorter than n, which callers can check by
  // size.
  std::string receive(std::size_t n) const {
    std::string out(n, '\0');
    std::size_t got = 0;
    while (got < n) {
      const ssize_t r = ::recv(peer, &out[got], n - got, 0);
      if (r <= 0) break;
      got += static_cast<std::size_t>(r);
    }
    return out.substr(0, got);
  }
  // The length word counts itself: a record that starts with 32 has 28 bytes still to read. If the
  // connection ends inside the length word, the short head comes back as it is.
  std::string receiveRecord() const {
    const std::string head = receive(4);
    return head.size() < 4 ? head : head + receive(wordAt(head, 0) - 4);
  }
};

// A call record of the test's own coding: header, credential, null verifier, arguments.
std::string callRecord(std::uint32_t xid, std::uint32_t direction, std::uint32_t rpcVersion, std::uint32_t procedure,
                       const std::string& credential, const std::string& arguments) {
  // Program and version are both 4, which is what the tests register. The fixed words, an empty
  // credential and the null verifier make 40 bytes, the length word 4 more: a call without
  // arguments is 44 bytes long, and one with a single int 48.
  const std::string body = word(xid) + word(direction) + word(rpcVersion) + word(4) + word(4) + word(procedure) +
                           credential + word(0) + word(0) + arguments;
  return word(static_cast<std::uint32_t>(body.size() + 4)) + body;
}

const std::string kNoCredential = word(0) + word(0);

// Doubles its int argument; procedure 2 answers with `opaqueLength` bytes.
std::uint32_t opaqueLength = 0;
// Serves as the host's function in most tests. Procedure 2 sends opaqueLength bytes out of a
// 32-byte array, so a test must keep that value at 32 or below.
void doubler(svc_req* request, svcxprt* t) {
  if (request->rq_proc == 2) {
    char bytes[32] = "abcdefghijklmnopqrstuvwxyz01234";
    // The filter must convert to a plain function pointer, so the lambda can capture nothing; that
    // is why the length is kept at namespace scope.
    const xdrproc_t filter = [](xdr* x, void* p) { return xdr_opaque(x, static_cast<char*>(p), opaqueLength); };
    svc_sendreply(t, filter, bytes, 0);
    return;
  }
  std::int32_t value = 0;
  // When the arguments cannot be decoded, the host's function has to send the error reply itself;
  // the "arguments missing" case depends on this for its status 4.
  if (!svc_getargs(t, xdr_proc<xdr_int>, &value)) return svcerr_decode(t);
  value *= 2;
  svc_sendreply(t, xdr_proc<xdr_int>, &value, 0);
}

// Gives a test one plain connection with doubler registered. The version is set before anything is
// sent, since a handle without one sends no reply. The members are declared so that the handle is
// destroyed before the pair.
class RpcServer : public testing::Test {
 protected:
  RpcServer() {
    handle.connMgr().setBrtpVersion(1);
    transport = svc_fd_create(&handle, pair.server, 0, 0);
    svc_reg(transport, 4, 4, doubler, nullptr);
  }
  // The handle leaves its transports to their owner.
  ~RpcServer() override {
    // The loop below takes index 0 each time, so it relies on svc_destroy lowering m_count and
    // moving a remaining transport to the front. It runs while the handle is still alive, and does
    // nothing when a test has already lost its transport.
    testing::internal::CaptureStdout();
    while (handle.m_count) svc_destroy(handle.m_xprts[0]);
    testing::internal::GetCapturedStdout();
  }
  // Receives until a call is complete (or failed) and dispatches it.
  int serveOne() {
    // A return of 1 with rm_length 0 means more bytes are needed, so the loop receives again with
    // a fresh message. After a return of 0 the transport may be destroyed, and `transport` must
    // not be used again.
    for (;;) {
      rpc_msg m;
      if (!svc_recv(transport, &m, nullptr, 0)) return 0;
      if (m.rm_length > 0) {
        svc_dispatch(transport, &m);
        return 1;
      }
    }
  }
  TcpPair pair;
  Svc_Handle handle;
  svcxprt* transport = nullptr;
};

TEST_F(RpcServer, PlainCallInPiecesIsDispatchedAndAnswered) {
  const std::string call = callRecord(9, 0, 2, 3, kNoCredential, word(21));
  rpc_msg m;
  // Three bytes do not even complete the length word. The next five bring the total to 8, length
  // and xid, and the last 40 complete the 48-byte call. The transport has to keep what it received
  // between the calls.
  pair.send(call.substr(0, 3));
  ASSERT_EQ(1, svc_recv(transport, &m, nullptr, 0));
  EXPECT_EQ(0u, m.rm_length);
  pair.send(call.substr(3, 5));
  ASSERT_EQ(1, svc_recv(transport, &m, nullptr, 0));
  EXPECT_EQ(0u, m.rm_length);
  pair.send(call.substr(8));
  ASSERT_EQ(1, svc_recv(transport, &m, nullptr, 0));
  ASSERT_EQ(call.size(), m.rm_length);
  svc_dispatch(transport, &m);
  // Eight words make 32 bytes: length, xid, direction 1 for a reply, accepted status, an empty
  // verifier in two words, success, and the result 42. The result of a successful reply therefore
  // starts at byte 28, where other tests cut.
  EXPECT_EQ(word(32) + word(9) + word(1) + word(0) + word(0) + word(0) + word(0) + word(42), pair.receiveRecord());
  // The next call on the same transport.
  pair.send(callRecord(10, 0, 2, 3, kNoCredential, word(5)));
  ASSERT_EQ(1, serveOne());
  EXPECT_EQ(word(10), pair.receiveRecord().substr(28));
}

TEST_F(RpcServer, ErrorRepliesOfTheDispatch) {
  const struct {
    const char* what;
    std::string call;
    std::string after;  // the reply from its reply status on
  } cases[] = {
      {"direction 1 keeps the xid", callRecord(77, 1, 2, 3, kNoCredential, word(1)),
       word(0) + word(0) + word(0) + word(5) + word(0) + word(0)},
      {"rpc version 3", callRecord(77, 0, 3, 3, kNoCredential, word(1)), word(1) + word(0) + word(0) + word(0)},
      {"credential flavour 1", callRecord(77, 0, 2, 3, word(1) + word(0), word(1)),
       word(0) + word(0) + word(0) + word(4) + word(0) + word(0)},
      {"flavour 4 with a 4-byte body", callRecord(77, 0, 2, 3, word(4) + word(4) + word(9), word(1)),
       word(0) + word(0) + word(0) + word(4) + word(0) + word(0)},
      {"arguments missing", callRecord(77, 0, 2, 3, kNoCredential, ""),
       word(0) + word(0) + word(0) + word(4) + word(0) + word(0)},
  };
  // The cases share one connection, so they also show that an error reply leaves the transport
  // open and the next record is read from its proper start. The comparison begins at byte 12,
  // after length, xid and direction.
  for (const auto& c : cases) {
    pair.send(c.call);
    testing::internal::CaptureStdout();
    ASSERT_EQ(1, serveOne()) << c.what;
    testing::internal::GetCapturedStdout();
    const std::string reply = pair.receiveRecord();
    EXPECT_EQ(77u, wordAt(reply, 4)) << c.what;
    EXPECT_EQ(1u, wordAt(reply, 8)) << c.what;
    EXPECT_EQ(c.after, reply.substr(12)) << c.what;
  }
  // Flavour 4 with its 8-byte body reaches the host.
  pair.send(callRecord(78, 0, 2, 3, word(4) + word(8) + word(0xFFFFFFFF) + word(3), word(1)));
  ASSERT_EQ(1, serveOne());
  EXPECT_EQ(word(2), pair.receiveRecord().substr(28));
}

// Each error reply of the runtime against its record, word for word (the
// libtirpc tests decode the same records with xdr_replymsg).
TEST_F(RpcServer, ErrorRepliesAreTheRecordsOfTheirLayouts) {
  using namespace rpc_error_replies;
  // No call has been received here, so the xid that the replies echo is set by hand.
  transport->xp_xid = kXid;
  const struct {
    const char* what;
    std::function<void()> send;
    std::string record;
  } cases[] = {
      {"svcerr_progvers", [&] { svcerr_progvers(transport); }, accepted(2)},
      {"svcerr_noproc", [&] { svcerr_noproc(transport); }, accepted(3)},
      {"svcerr_decode", [&] { svcerr_decode(transport); }, accepted(4)},
      {"svcerr_systemerr", [&] { svcerr_systemerr(transport); }, accepted(5)},
      {"svcerr_rpcversmismatch", [&] { svcerr_rpcversmismatch(transport); }, versionMismatch()},
      {"svcerr_auth", [&] { svcerr_auth(transport, 2); }, authError(2)},
      {"svcerr_weakauth", [&] { svcerr_weakauth(transport); }, authError(5)},
  };
  for (const auto& c : cases) {
    c.send();
    EXPECT_EQ(c.record, pair.receiveRecord()) << c.what;
  }
  // A call of RPC version 3 gets the denied reply whole.
  pair.send(callRecord(kXid, 0, 3, 3, kNoCredential, word(1)));
  ASSERT_EQ(1, serveOne());
  EXPECT_EQ(versionMismatch(), pair.receiveRecord());
}

// A host that refuses a caller's credential answers with AUTH_ERROR.
void refuser(svc_req* request, svcxprt* t) {
  // The null test must come first: rq_clntcred is set for flavour 4 only, and a call without a
  // credential still reaches this function.
  if (!request->rq_clntcred || request->rq_clntcred->ap_word2 != 7) return svcerr_auth(t, 1);  // AUTH_BADCRED
  std::int32_t value = request->rq_clntcred->ap_word1;
  svc_sendreply(t, xdr_proc<xdr_int>, &value, 0);
}

TEST_F(RpcServer, ARefusedCredentialGetsTheAuthenticationError) {
  using namespace rpc_error_replies;
  // Registers the same program and version again on the fixture's transport, so that refuser
  // answers in place of doubler. The body 11, 6 is refused, no credential is refused, and 11, 7
  // passes and gets its first word, 11, back.
  svc_reg(transport, 4, 4, refuser, nullptr);
  pair.send(callRecord(kXid, 0, 2, 3, word(4) + word(8) + word(11) + word(6), word(1)));
  ASSERT_EQ(1, serveOne());
  EXPECT_EQ(authError(1), pair.receiveRecord());
  pair.send(callRecord(kXid, 0, 2, 3, kNoCredential, word(1)));
  ASSERT_EQ(1, serveOne());
  EXPECT_EQ(authError(1), pair.receiveRecord());
  pair.send(callRecord(kXid, 0, 2, 3, word(4) + word(8) + word(11) + word(7), word(1)));
  ASSERT_EQ(1, serveOne());
  EXPECT_EQ(word(32) + word(kXid) + word(1) + word(0) + word(0) + word(0) + word(0) + word(11), pair.receiveRecord());
}

// Takes a string argument, frees it with svc_freeargs and answers its length.
std::string takenText;
bool takenFreed = false;
// Caps the string at 64 bytes. With a null pointer to start from, decoding allocates the text, and
// the same filter later frees it through svc_freeargs.
int textFilter(xdr* x, void* text) { return xdr_string(x, static_cast<char**>(text), 64); }
void textTaker(svc_req*, svcxprt* t) {
  char* text = nullptr;
  if (!svc_getargs(t, textFilter, &text)) return svcerr_decode(t);
  // The text is copied before svc_freeargs releases it; the length sent afterwards comes from the
  // copy. The null check shows that freeing also clears the caller's pointer, so a second free
  // would find nothing.
  takenText = text;
  takenFreed = svc_freeargs(t, textFilter, &text) == 1 && text == nullptr;
  std::int32_t length = static_cast<std::int32_t>(takenText.size());
  svc_sendreply(t, xdr_proc<xdr_int>, &length, 0);
}

// svc_dg_create serves as svc_fd_create does; svc_freeargs releases what
// decoding took (the sanitizer's leak check would see it otherwise).
TEST(RpcServerHandle, DatagramCreateServesAndFreeArgsReleases) {
  TcpPair pair;
  Svc_Handle h;
  h.connMgr().setBrtpVersion(1);
  svcxprt* t = svc_dg_create(&h, pair.server, 0, 0);
  ASSERT_NE(nullptr, t);
  EXPECT_EQ(1u, h.m_count);
  EXPECT_EQ(t, h.m_xprts[0]);
  EXPECT_EQ(nullptr, h.lstn_xp());  // only svc_vc_create names the listener
  svc_reg(t, 4, 4, textTaker, nullptr);
  // The coded length is 8 because it counts the terminating zero. The answer is 7, since the copy
  // into a std::string stops at that zero.
  pair.send(callRecord(21, 0, 2, 1, kNoCredential, word(8) + std::string("vault42\0", 8)));
  rpc_msg m;
  for (int i = 0; i < 100 && m.rm_length == 0; ++i) ASSERT_EQ(1, svc_recv(t, &m, nullptr, 0));
  svc_dispatch(t, &m);
  EXPECT_EQ("vault42", takenText);
  EXPECT_TRUE(takenFreed);
  EXPECT_EQ(word(7), pair.receiveRecord().substr(28));
  testing::internal::CaptureStdout();
  svc_destroy(t);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(0u, h.m_count);
}

TEST(RpcServerHandle, StartupCleanupAndBindAddress) {
  netxxx::setStartupSeam(netxxx::defaultStartupSeam());
  // Set beforehand, so that the false seen after svc_startup proves that the call cleared it.
  svc_abortflag() = true;
  char description[64] = "old";
  EXPECT_EQ(1, svc_startup(description, sizeof description));
  EXPECT_FALSE(svc_abortflag().load());
  EXPECT_EQ(1, svc_cleanup(nullptr));

  sockaddr_in address;
  // Filled with a pattern so that the checked fields cannot be right by chance. The two arguments
  // of 99 must have no effect on the address.
  std::memset(&address, 0xAB, sizeof address);
  EXPECT_EQ(16, svc_bindaddr(&address, 99, 5003, 99));
  EXPECT_EQ(AF_INET, address.sin_family);
  EXPECT_EQ(htons(5003), address.sin_port);
  EXPECT_EQ(htonl(INADDR_ANY), address.sin_addr.s_addr);
}

// The credential-error record: a signed word, an unsigned word, an enum.
TEST(RpcServerHandle, CallErrorCodec) {
  char buffer[16] = {};
  xdr x;
  ASSERT_TRUE(xdrmem_create(&x, buffer, sizeof buffer, XDR_ENCODE));
  rpc_callerror error;
  error.ce_word1 = -2;
  error.ce_word2 = 0x01020304;
  error.ce_enum = 5;
  ASSERT_EQ(1, xdr_callerror(&x, &error));
  EXPECT_EQ(12u, x.x_ops->x_getpostn(&x));
  EXPECT_EQ(word(0xFFFFFFFE) + word(0x01020304) + word(5), std::string(buffer, 12));
  xdr_destroy(&x);
  // The decoding stream covers exactly the 12 bytes written, not the whole 16-byte buffer, so that
  // the second decode has nothing left to read and fails.
  ASSERT_TRUE(xdrmem_create(&x, buffer, 12, XDR_DECODE));
  rpc_callerror back;
  ASSERT_EQ(1, xdr_callerror(&x, &back));
  EXPECT_EQ(-2, back.ce_word1);
  EXPECT_EQ(0x01020304u, back.ce_word2);
  EXPECT_EQ(5, back.ce_enum);
  EXPECT_EQ(0, xdr_callerror(&x, &back));  // nothing left
  xdr_destroy(&x);
}

TEST_F(RpcServer, RecordErrorsDestroyAPlainTransport) {
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"length above the buffer", word(8193) + word(1)},
      {"record length 8", word(8) + word(1)},
      {"record length 4", word(4) + word(1)},
  };
  // Each case needs its own connection and handle, because the bad length destroys the transport.
  // From there on the checks use `h` and the log, never `t`.
  for (const auto& c : cases) {
    TcpPair other;
    Svc_Handle h;
    h.connMgr().setBrtpVersion(1);
    svcxprt* t = svc_fd_create(&h, other.server, 0, 0);
    ASSERT_NE(nullptr, t);
    other.send(c.bytes);
    testing::internal::CaptureStdout();
    rpc_msg m;
    EXPECT_EQ(0, svc_recv(t, &m, nullptr, 0)) << c.what;
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, log.find("aborting connection")) << c.what << log;
    EXPECT_EQ(0u, h.m_count) << c.what;
    EXPECT_EQ(0u, h.m_readSet.fd_count) << c.what;
  }
}

TEST_F(RpcServer, EncipheredRepliesArePaddedWithTheFiller) {
  const char* key = "session key";
  ASSERT_EQ(1, svc_secure(transport, key));
  std::unique_ptr<Encryption::Algorithm> des(Encryption::createAlgorithm(1));
  des->setKey(key);  // the peer enciphers both ways; the runtime deciphers both ways
  // Reply header 28 bytes: results of 12 bytes make 40, of 17 make 45.
  const std::pair<std::uint32_t, std::string> rows[] = {{12, std::string("4163303\0", 8)}, {17, "416"}};
  for (const auto& r : rows) {
    std::string call = callRecord(5, 0, 2, 2, kNoCredential, "") + "4163";  // 44 + 4
    // The length word said 44 before the four filler bytes were appended, so it is rewritten to
    // 48, a whole number of 8-byte blocks. This has to come before the encryption, which covers
    // the length word too.
    coding::put_be32(&call[0], 48);
    des->encrypt(&call[0], 48);
    opaqueLength = r.first;
    pair.send(call);
    ASSERT_EQ(1, serveOne());
    std::string reply = pair.receive(48);
    ASSERT_EQ(48u, reply.size());
    des->encrypt(&reply[0], 48);
    EXPECT_EQ(48u, wordAt(reply, 0));
    EXPECT_EQ(5u, wordAt(reply, 4));
    // A reply of 40 bytes already fills whole blocks and still gains a full block of 8 filler
    // bytes; one of 45 gains 3. Both end at 48, and the length word counts the filler.
    EXPECT_EQ(r.second, reply.substr(28 + r.first)) << r.first;
  }
}

TEST_F(RpcServer, RunServesUntilTheLastTransportCloses) {
  pair.send(callRecord(3, 0, 2, 3, kNoCredential, word(4)));
  ::shutdown(pair.peer, SHUT_WR);
  // The peer has closed its sending side only, so the server reads the call, then the end of the
  // stream, while the reply can still reach the peer. svc_run returns 1 once no transport is left.
  EXPECT_EQ(1, svc_run(&handle, 5));
  EXPECT_EQ(0u, handle.m_count);
  EXPECT_EQ(word(8), pair.receiveRecord().substr(28));
}

TEST(RpcServerHandle, ListenerMadeByTliCreateServesTheClientRuntime) {
  Svc_Handle h;
  h.connMgr().setBrtpVersion(1);
  char tcp[] = "tcp";
  netconfig config;
  config.nc_protofmly = tcp;
  config.nc_semantics = NC_TPI_COTS;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  t_bind bind;
  bind.addr.buf = &address;
  bind.addr.maxlen = bind.addr.len = sizeof address;
  bind.qlen = 4;
  // INVALID_SOCKET leaves it to svc_tli_create to open the socket. The address has port 0, so the
  // port really bound is read back below, before the client thread uses the address.
  svcxprt* listener = svc_tli_create(&h, INVALID_SOCKET, &config, &bind, 0, 0);
  ASSERT_NE(nullptr, listener);
  EXPECT_EQ(listener, h.lstn_xp());
  // Registered on the listener alone; the accepted connection is served by the same function, as
  // the doubled result shows.
  svc_reg(listener, 4, 4, doubler, nullptr);
  socklen_t length = sizeof address;
  ::getsockname(static_cast<int>(listener->xp_sock), reinterpret_cast<sockaddr*>(&address), &length);
  std::int32_t result = 0;
  clnt_stat status = RPC_FAILED;
  std::thread caller([&] {
    netbuf server;
    server.buf = &address;
    server.maxlen = server.len = sizeof address;
    client* c = clnt_tli_create(INVALID_SOCKET, &config, &server, 4, 4, 0, 0);
    if (!c) return;
    std::int32_t argument = 6;
    status = clnt_call_record(c, 3, xdr_proc<xdr_int>, &argument, xdr_proc<xdr_int>, &result, 10);
    svc_abortflag() = true;
    clnt_destroy(c);
  });
  testing::internal::CaptureStdout();
  int ran = 0;
  while (!svc_abortflag() && ran >= 0) ran = svc_run(&h, 5);
  // The thread writes status and result through references, so they may be read only after the
  // join.
  caller.join();
  while (h.m_count) svc_destroy(h.m_xprts[0]);
  testing::internal::GetCapturedStdout();
  // The flag belongs to the whole process; left set, it would make svc_run in a later test return
  // early.
  svc_abortflag() = false;
  EXPECT_EQ(RPC_SUCCESS, status);
  EXPECT_EQ(12, result);
}

TEST(RpcServerHandle, FailedPlainSendDestroysTheTransportOnce) {
  TcpPair pair;
  Svc_Handle h;
  h.connMgr().setBrtpVersion(1);
  svcxprt* t = svc_fd_create(&h, pair.server, 0, 0);
  ::shutdown(static_cast<int>(pair.server), SHUT_WR);
  std::int32_t value = 1;
  // No system-error reply follows on the freed transport (the sanitizer would see it).
  testing::internal::CaptureStdout();
  // On a plain handle the status is 1 although the send failed and the transport is gone. A caller
  // cannot take 1 as proof of delivery, nor use `t` afterwards.
  EXPECT_EQ(1, svc_sendreply(t, xdr_proc<xdr_int>, &value, 0));
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(0u, h.m_count);
}

TEST(RpcServerHandle, TheHundredAndTwentyNinthTransportIsRefused) {
  Svc_Handle h;
  // Socket numbers that no open descriptor has; destroying them closes nothing real.
  const SOCKET first = 900000;
  for (SOCKET s = first; s < first + 128; ++s) ASSERT_NE(nullptr, svc_fd_create(&h, s, 0, 0)) << s;
  testing::internal::CaptureStdout();
  // The refused creation returns null and leaves the 128 transports in place. The limit is
  // kMaxTransports, although m_xprts has room for twice as many.
  EXPECT_EQ(nullptr, svc_fd_create(&h, first + 128, 0, 0));
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_NE(std::string::npos, log.find("socket array overflowed, aborting connection")) << log;
  EXPECT_EQ(128u, h.m_count);
  testing::internal::CaptureStdout();
  while (h.m_count) svc_destroy(h.m_xprts[0]);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(0u, h.m_readSet.fd_count);
}

TEST(RpcServerHandle, SendReplyWithoutAVersionSendsNothing) {
  TcpPair pair;
  Svc_Handle h;
  svcxprt* t = svc_fd_create(&h, pair.server, 0, 0);
  std::int32_t value = 1;
  testing::internal::CaptureStdout();
  EXPECT_EQ(0, svc_sendreply(t, xdr_proc<xdr_int>, &value, 0));
  testing::internal::GetCapturedStdout();
  char c;
  // MSG_DONTWAIT keeps the empty read from blocking. A closed connection would give 0, so -1 also
  // shows that the transport's socket is still open.
  EXPECT_EQ(-1, ::recv(pair.peer, &c, 1, MSG_DONTWAIT));
  svc_destroy(t);
}

// A version-2 handle whose manager sends through a transport over the
// server's end; `broken` shuts that end for writing first.
struct VersionTwo {
  TcpPair pair;
  Svc_Handle h;
  boost::shared_ptr<WinSocket> socket{new WinSocket};
  svcxprt* t = nullptr;
  // The manager gets its socket, transport and version before the transport is created. The handle
  // takes over both events and closes them when they are replaced. They are manual-reset, so a
  // signal stays visible until the test looks. The xid 12 lets a reply be sent without a call
  // before it.
  explicit VersionTwo(bool broken) {
    if (broken) ::shutdown(static_cast<int>(pair.server), SHUT_WR);
    EXPECT_TRUE(socket->initialize(pair.server));
    h.connMgr().setWinSocket(socket);
    h.connMgr().setTransport(boost::shared_ptr<NetTransport>(new TcpTransport(socket)));
    h.connMgr().setReconnAttempts(0);
    h.connMgr().setBrtpVersion(SvrConnMgr::NEW_BRTP_VERSION);
    h.setSvcSendFailedEvent(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    h.setSvcRunLoopEvent(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    t = svc_fd_create_wt(&h, pair.server, 0, 0, 12);
  }
  // The transport is released first, while the socket under it is still open; the socket is then
  // closed through its WinSocket.
  ~VersionTwo() {
    svc_destroy_wt(t);
    socket->close();
  }
};

TEST(RpcServerHandle, VersionTwoRepliesGoThroughTheConnectionManager) {
  VersionTwo v(false);
  ASSERT_NE(nullptr, v.t);
  EXPECT_EQ(3000, v.t->xp_stream.xdrs->x_version);
  // Reset first, so that finding the event set afterwards can be put down to this send. The wait
  // of 0 merely polls it.
  ResetEvent(v.h.sendReadyEvent());
  std::int32_t value = 1;
  EXPECT_EQ(1, svc_sendreply(v.t, xdr_proc<xdr_int>, &value, 0));
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(v.h.sendReadyEvent(), 0));
  // A packet whose payload is the 32-byte reply record of xid 12.
  const std::string frame = v.pair.receive(4);
  ASSERT_EQ(4u, frame.size());
  const std::string packet = v.pair.receive(wordAt(frame, 0) - 4);
  const std::string reply = word(32) + word(12) + word(1) + word(0) + word(0) + word(0) + word(0) + word(1);
  // Searches for the record inside the packet, so the test does not depend on the packet's header
  // words.
  EXPECT_NE(std::string::npos, packet.find(reply));
}

// An agent's packet: five header words (length, header length, number, 0,
// payload CRC) and the payload.
std::string agentPacket(std::uint32_t number, const std::string& payload) {
  // zlib's crc32 inverts its result at the end; the complement undoes that, so the packet carries
  // the value before the final inversion.
  const std::uint32_t crc = ~static_cast<std::uint32_t>(
      ::crc32(0L, reinterpret_cast<const Bytef*>(payload.data()), static_cast<uInt>(payload.size())));
  // The first word counts header and payload: a 48-byte call makes a packet of 68 bytes.
  return word(20 + static_cast<std::uint32_t>(payload.size())) + word(20) + word(number) + word(0) + word(crc) +
         payload;
}

TEST(RpcServerHandle, VersionTwoCallArrivesAsAPacketAndIsAnswered) {
  VersionTwo v(false);
  ASSERT_NE(nullptr, v.t);
  svc_reg(v.t, 4, 4, doubler, nullptr);
  v.pair.send(agentPacket(1, callRecord(40, 0, 2, 3, kNoCredential, word(8))));
  rpc_msg m;
  testing::internal::CaptureStdout();
  int received = 0;
  // The receive happens in the condition, and the loop stops on failure, on a complete call or
  // after four tries, so a packet that never completes a call cannot keep it spinning.
  for (int i = 0; i < 4 && (received = svc_recv(v.t, &m, nullptr, 0)) == 1 && m.rm_length == 0; ++i) {
  }
  ASSERT_EQ(1, received) << testing::internal::GetCapturedStdout();
  ASSERT_EQ(48u, m.rm_length);
  svc_dispatch(v.t, &m);
  testing::internal::GetCapturedStdout();
  const std::string frame = v.pair.receive(4);
  ASSERT_EQ(4u, frame.size());
  const std::string packet = v.pair.receive(wordAt(frame, 0) - 4);
  const std::string reply = word(32) + word(40) + word(1) + word(0) + word(0) + word(0) + word(0) + word(16);
  EXPECT_NE(std::string::npos, packet.find(reply));
}

TEST(RpcServerHandle, FailedVersionTwoSendSetsTheSendFailedEvent) {
  VersionTwo v(true);
  ASSERT_NE(nullptr, v.t);
  std::int32_t value = 1;
  testing::internal::CaptureStdout();
  const int result = svc_sendreply(v.t, xdr_proc<xdr_int>, &value, 0);
  testing::internal::GetCapturedStdout();
  EXPECT_NE(1, result);
  // Which event is set depends on the manager's last error: this one value goes with the run-loop
  // event, any other with the send-failed event. The test accepts both outcomes but requires the
  // matching event.
  const bool fatal = v.h.connMgr().getLastError() == -65530;
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(fatal ? v.h.getSvcRunLoopEvent() : v.h.getSvcSendFailedEvent(), 0));
}

}  // namespace
