/*
 * Runs the client over real loopback connections against a small scripted server, whose lambda
 * receives the accepted socket and plays the peer byte by byte. Both sides are checked: what the
 * client returns, and which bytes it put on the wire. Tests about waiting swap in their own wait
 * function and share globals with it, so they must restore the real one before they end and cannot
 * run side by side in one process.
 */
#include "rpc/rpc_client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "foundation/encryption_algorithm.h"
#include "platform/coding.h"
#include "tests/support/rpc_record_server.h"
#include "transport/socket_layer.h"

namespace {

using namespace vault_test;

// The address and the config live on this stack frame, which works because the address is needed
// only for the connect and the config texts are copied into the handle. The 128 is the capacity
// passed in; 16 is the size of the sockaddr_in that comes back. Returns null when the connect
// fails, which one test relies on.
client* connectTo(int port) {
  char storage[128] = {};
  netbuf address;
  address.maxlen = address.len = 128;
  address.buf = storage;
  EXPECT_EQ(16, clnt_svcaddr(&address, "127.0.0.1", "tcp", port));
  char tcp[] = "tcp";
  netconfig config;
  config.nc_protofmly = tcp;
  config.nc_semantics = NC_TPI_COTS;
  return clnt_tli_create(INVALID_SOCKET, &config, &address, 4, 4, rpc_msg_size(5724), rpc_msg_size(5724));
}

TEST(RpcClient, CallsCarryXidsOneThenTwoAndDecodeResults) {
  std::string calls[2];
  LoopbackServer server([&](int fd) {
    for (std::uint32_t i = 0; i < 2; ++i) {
      calls[i] = readRecord(fd);
      // The replies have to carry 1 and 2, the numbers a new handle counts out, or the client
      // would answer RPC_PRIORFAIL. The results are 100 and 101, so a reply left over from the
      // first call would show.
      sendAll(fd, acceptedReply(i + 1, 0, word(100 + i)));
    }
  });
  client* h = connectTo(server.port());
  ASSERT_NE(nullptr, h);
  for (std::int32_t i = 0; i < 2; ++i) {
    std::int32_t argument = 7;
    std::int32_t result = 0;
    ASSERT_EQ(RPC_SUCCESS, clnt_call_record(h, 3, xdr_proc<xdr_int>, &argument, xdr_proc<xdr_int>, &result, 30));
    EXPECT_EQ(100 + i, result);
  }
  clnt_destroy(h);
  // length, xid, direction, RPC version, program, version, procedure, two
  // empty credentials, the argument.
  EXPECT_EQ(word(48) + word(1) + word(0) + word(2) + word(4) + word(4) + word(3) + word(0) + word(0) + word(0) +
                word(0) + word(7),
            calls[0]);
  // The xid is the second word, right behind the length.
  EXPECT_EQ(2u, wordAt(calls[1], 4));
}

struct StatusCase {
  const char* what;
  std::function<std::string(std::uint32_t xid)> reply;  // empty: close at once
  clnt_stat status;
};

TEST(RpcClient, ReplyStatusesMapToClientStatuses) {
  const std::string mismatch = word(1) + word(2);
  const StatusCase cases[] = {
      {"program unavailable", [&](std::uint32_t x) { return acceptedReply(x, 1, mismatch); }, RPC_PROGUNAVAIL},
      {"version mismatch", [&](std::uint32_t x) { return acceptedReply(x, 2, mismatch); }, RPC_PROGVERSMISMATCH},
      {"procedure unavailable", [&](std::uint32_t x) { return acceptedReply(x, 3, mismatch); }, RPC_PROCUNAVAIL},
      {"garbage arguments", [&](std::uint32_t x) { return acceptedReply(x, 4, mismatch); }, RPC_CANTDECODEARGS},
      {"system error", [&](std::uint32_t x) { return acceptedReply(x, 5, mismatch); }, RPC_SYSTEMERROR},
      {"unknown accept status", [&](std::uint32_t x) { return acceptedReply(x, 9, ""); }, RPC_FAILED},
      {"rpc version denied", [&](std::uint32_t x) { return record(x, 1, word(1) + word(0) + mismatch); },
       RPC_VERSMISMATCH},
      {"authentication denied", [&](std::uint32_t x) { return record(x, 1, word(1) + word(1) + word(2)); },
       RPC_AUTHERROR},
      {"another xid", [&](std::uint32_t x) { return acceptedReply(x + 5, 0, word(1)); }, RPC_PRIORFAIL},
      {"a call, not a reply", [&](std::uint32_t x) { return record(x, 0, word(0) + word(0) + word(0) + word(0)); },
       RPC_FAILED},
      {"results missing", [&](std::uint32_t x) { return acceptedReply(x, 0, ""); }, RPC_CANTDECODERES},
      {"unknown reply status", [&](std::uint32_t x) { return record(x, 1, word(7)); }, RPC_CANTDECODERES},
      {"record length 4", [&](std::uint32_t x) { return word(4) + word(x); }, RPC_CANTDECODERES},
      {"record length above the buffer", [&](std::uint32_t x) { return word(9000) + word(x); }, RPC_CANTDECODERES},
      {"closed before the reply", nullptr, RPC_CLOSED},
  };
  for (const auto& c : cases) {
    // Each case gets its own server and connection: a refused length puts a connection out of
    // step, and the next case would then fail before sending anything.
    LoopbackServer server([&](int fd) {
      const std::string call = readRecord(fd);
      // Ending only the sending side gives the client an orderly end of stream, so its receive
      // returns 0 and the status is RPC_CLOSED rather than RPC_CANTRECV.
      if (!c.reply) {
        ::shutdown(fd, SHUT_WR);
        return;
      }
      // Echoes the xid found in the call, so that only the case meant to have a wrong one does.
      sendAll(fd, c.reply(wordAt(call, 4)));
    });
    client* h = connectTo(server.port());
    ASSERT_NE(nullptr, h);
    std::int32_t result = 0;
    EXPECT_EQ(c.status, clnt_call_record(h, 1, nullptr, nullptr, xdr_proc<xdr_int>, &result, 30)) << c.what;
    clnt_destroy(h);
  }
  EXPECT_STREQ("RPC-E-CLOSED, vault manager connection closed", clnt_sperrno(RPC_CLOSED));
}

TEST(RpcClient, CallThatCannotBeSentIsStatusThree) {
  LoopbackServer server([](int) {});
  client* h = connectTo(server.port());
  ASSERT_NE(nullptr, h);
  ::shutdown(static_cast<int>(h->cl_socket), SHUT_WR);
  // Closing the sending side of the client's own socket makes the send fail at once, whatever the
  // peer does. The error then goes through logSocketError, and the log line is caught from
  // standard output.
  testing::internal::CaptureStdout();
  EXPECT_EQ(RPC_CANTSEND, clnt_call_record(h, 1, nullptr, nullptr, nullptr, nullptr, 30));
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_NE(std::string::npos, log.find("CLNT-E-0007")) << log;
  clnt_destroy(h);
}

TEST(RpcClient, StatusTexts) {
  // Covers both ends of the table: 19 is the last text, while 20 and -1 lie just outside and must
  // give the fallback.
  const std::pair<int, const char*> rows[] = {
      {0, "RPC-S-SUCCESS, call succeeded"},
      {2, "RPC-E-CANTDECODERES, can't decode results"},
      {3, "RPC-E-CANTSEND, failure in sending call"},
      {5, "RPC-E-TIMEDOUT, call timed out"},
      {12, "RPC-E-SYSTEMERROR, generic -other problem-"},
      {16, "RPC-E-FAILED, general rpc failure"},
      {19, "RPC-E-PRIORFAIL, prior replyless RPC call failed"},
      {20, "RPC-E-UNKNOWN, unknown rpc error status code"},
      {-1, "RPC-E-UNKNOWN, unknown rpc error status code"},
  };
  for (const auto& r : rows) EXPECT_STREQ(r.second, clnt_sperrno(r.first)) << r.first;
}

// Counts the waits; answers from `answer` without waiting.
std::atomic<int> waits{0};
// 0 acts as a slice that ran out, -1 as a failed wait.
std::atomic<int> waitAnswer{0};
// Returns at once, so even the 120-second row takes hardly any time. This works because
// waitReadable charges the full nominal slice for a wait that found nothing. The bound of 5
// matches kWaitSlice.
int countingWait(SOCKET, int seconds) {
  EXPECT_LE(seconds, 5);
  ++waits;
  return waitAnswer;
}

TEST(RpcClient, TimeOutAfterWaitsOfFiveSecondsAndFailedWait) {
  // 12 seconds are waited as 5, 5 and 2, 5 as a single slice, and 120 as 24 slices of 5.
  const std::pair<int, int> rows[] = {{12, 3}, {5, 1}, {0, 24}};  // time-out, waits (0: 120 s)
  for (const auto& r : rows) {
    // Takes the call in but sends no answer.
    LoopbackServer server([](int fd) { readRecord(fd); });
    client* h = connectTo(server.port());
    ASSERT_NE(nullptr, h);
    const clnt_readwait_t real = clnt_setreadwait(countingWait);
    waits = 0;
    waitAnswer = 0;
    if (r.first == 0) {
      std::int32_t t = 0;
      clnt_control(h, 1, &t);
    }
    // A call with time-out 0 is one-way; the handle's 0 means 120 s.
    const std::int32_t timeout = r.first == 0 ? 120 : r.first;
    EXPECT_EQ(RPC_TIMEDOUT, clnt_call_record(h, 1, nullptr, nullptr, nullptr, nullptr, timeout));
    EXPECT_EQ(r.second, waits.load()) << r.first;
    // The same handle can be used again because the first call timed out before a single reply
    // byte came in. Had part of a reply arrived, this call would give RPC_PRIORFAIL.
    waitAnswer = -1;
    testing::internal::CaptureStdout();
    EXPECT_EQ(RPC_FAILED, clnt_call_record(h, 1, nullptr, nullptr, nullptr, nullptr, timeout));
    testing::internal::GetCapturedStdout();
    clnt_setreadwait(real);
    clnt_destroy(h);
  }
}

// Releases one piece of the reply each time the client starts to wait.
struct Pacer {
  std::mutex m;
  std::condition_variable cv;
  // The number of pieces the server may have sent so far; it grows by one with each wait of the
  // client.
  int released = 0;
  int waited = 0;
};
// A global, because the wait is a plain function pointer and cannot capture the Pacer of the test.
Pacer* pacer = nullptr;
clnt_readwait_t realWait = nullptr;
int pacedWait(SOCKET s, int seconds) {
  {
    // The lock covers just the counters. Keeping it during the real wait would stop the server
    // from seeing the release, and the client would wait for bytes that cannot come.
    std::lock_guard<std::mutex> lock(pacer->m);
    ++pacer->released;
    ++pacer->waited;
  }
  pacer->cv.notify_all();
  return realWait(s, seconds);
}

TEST(RpcClient, ReplyInPiecesOfThreeFiveAndForty) {
  Pacer p;
  pacer = &p;
  // The header takes 28 bytes, the zeros 16 and the number 4, which makes 48.
  std::string reply = acceptedReply(1, 0, std::string(16, '\0') + word(1234));  // 48 bytes
  ASSERT_EQ(48u, reply.size());
  LoopbackServer server([&](int fd) {
    readRecord(fd);
    std::size_t at = 0;
    int piece = 0;
    // The first piece is too short for the length, the second completes exactly the 8 bytes that
    // reveal it, and the third brings the rest.
    for (std::size_t n : {3, 5, 40}) {
      std::unique_lock<std::mutex> lock(p.m);
      // Piece 0 needs one release, piece 1 two, and so on. The server therefore cannot run ahead
      // and let two pieces arrive as one.
      p.cv.wait(lock, [&] { return p.released > piece; });
      // Unlocked before sending, so the client can enter its next wait without being held up.
      lock.unlock();
      sendAll(fd, reply.substr(at, n));
      at += n;
      ++piece;
    }
  });
  client* h = connectTo(server.port());
  ASSERT_NE(nullptr, h);
  realWait = clnt_setreadwait(pacedWait);
  std::int32_t skipped[4] = {};
  std::int32_t result = 0;
  // Reads past the four zero words to the number behind them, which comes out right only if the
  // pieces were joined at the right places.
  auto results = [&](xdr* x) {
    return xdr_vector(x, reinterpret_cast<char*>(skipped), 4, 4, xdr_proc<xdr_int>) && xdr_int(x, &result);
  };
  // An xdrproc_t is a plain function with one context pointer, so the capturing lambda travels
  // through this struct.
  struct Ctx {
    decltype(results)* f;
  } ctx{&results};
  const xdrproc_t filter = [](xdr* x, void* c) { return (*static_cast<Ctx*>(c)->f)(x) ? 1 : 0; };
  EXPECT_EQ(RPC_SUCCESS, clnt_call_record(h, 1, nullptr, nullptr, filter, &ctx, 30));
  EXPECT_EQ(1234, result);
  // One wait for each piece shows that the client went back to waiting after each partial receive.
  EXPECT_EQ(3, p.waited);
  // The real wait goes back in first: pacedWait uses the Pacer, which disappears at the end of
  // this test.
  clnt_setreadwait(realWait);
  clnt_destroy(h);
  pacer = nullptr;
}

// The time-out bounds the whole reply from its first wait: a reply claiming
// 4,000 bytes and sent a byte every 300 ms fails as a silent server's does,
// within the time-out and a second, and the connection is out of step:
// the next call fails at once, unsent.
TEST(RpcClient, ADrippingReplyTimesOutAndLeavesTheConnectionOutOfStep) {
  std::atomic<bool> stop{false};
  std::atomic<int> calls{0};
  LoopbackServer server([&](int fd) {
    readRecord(fd);
    ++calls;
    const std::string reply = acceptedReply(1, 0, std::string(3968, '\0'));
    // At this pace about four bytes arrive within the one-second time-out, fewer than the 8 that
    // hold the length. Each wait finds data, so only a budget over the whole reply can end the
    // call.
    for (char byte : reply) {
      // MSG_NOSIGNAL turns a send to a closed connection into an error; otherwise SIGPIPE could
      // end the test process.
      if (stop || ::send(fd, &byte, 1, MSG_NOSIGNAL) != 1) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    pollfd more{fd, POLLIN, 0};
    // Gives a second call half a second to show up. A closed connection also counts as readable,
    // hence the test for an empty record before counting.
    if (::poll(&more, 1, 500) == 1 && !readRecord(fd).empty()) ++calls;
  });
  client* h = connectTo(server.port());
  ASSERT_NE(nullptr, h);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(RPC_TIMEDOUT, clnt_call_record(h, 1, nullptr, nullptr, nullptr, nullptr, 1));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2000));
  stop = true;
  EXPECT_EQ(RPC_PRIORFAIL, clnt_call_record(h, 1, nullptr, nullptr, nullptr, nullptr, 1));
  clnt_destroy(h);
  EXPECT_EQ(1, calls.load());
}

TEST(RpcClient, OneWayCallReturnsWithoutAReply) {
  std::string call;
  LoopbackServer server([&](int fd) { call = readRecord(fd); });
  client* h = connectTo(server.port());
  ASSERT_NE(nullptr, h);
  std::int32_t argument = 5;
  // The server sends nothing, so no bytes are waiting after the send and the call returns without
  // entering readReply.
  EXPECT_EQ(RPC_SUCCESS, clnt_call_record(h, 2, xdr_proc<xdr_int>, &argument, nullptr, nullptr, 0));
  clnt_destroy(h);
}

TEST(RpcClient, VerifierOfFlavourFourBecomesTheNextCredential) {
  std::string second;
  // Contains no zero byte, which would end the literal early when the string is built from it.
  const std::string body = "\x01\x02\x03\x04\x05\x06\x07\x08";
  LoopbackServer server([&](int fd) {
    readRecord(fd);
    sendAll(fd, acceptedReply(1, 0, "", 4, body));
    second = readRecord(fd);
    sendAll(fd, acceptedReply(2, 0, ""));
  });
  client* h = connectTo(server.port());
  ASSERT_NE(nullptr, h);
  EXPECT_EQ(RPC_SUCCESS, clnt_call_record(h, 1, nullptr, nullptr, nullptr, nullptr, 30));
  EXPECT_EQ(RPC_SUCCESS, clnt_call_record(h, 1, nullptr, nullptr, nullptr, nullptr, 30));
  clnt_destroy(h);
  ASSERT_GE(second.size(), 48u);
  // Seven words, from the length to the procedure, take up 28 bytes. Behind them come flavour 4,
  // length 8 and the body, then the verifier, which is still empty.
  EXPECT_EQ(word(4) + word(8) + body + word(0) + word(0), second.substr(28));
}

TEST(RpcClient, EncipheredCallsArePaddedWithTheFiller) {
  const char* key = "session key";
  std::string records[2];
  LoopbackServer server([&](int fd) {
    std::unique_ptr<Encryption::Algorithm> des(Encryption::createAlgorithm(1));
    des->setKey(key);  // the peer enciphers both ways; the runtime deciphers both ways
    for (std::uint32_t i = 0; i < 2; ++i) {
      // The first 8 bytes are transformed on a copy, only to learn the length. `whole` keeps the
      // raw bytes, so the complete record can then go through the cipher in one run from its
      // start.
      std::string first = readExactly(fd, 8);
      std::string whole = first;
      des->encrypt(&first[0], 8);
      whole += readExactly(fd, wordAt(first, 0) - 8);
      des->encrypt(&whole[0], static_cast<int>(whole.size()));
      records[i] = whole;
      // The explicit length of 8 keeps the closing zero, which belongs to the filler.
      std::string reply = acceptedReply(i + 1, 0, word(77)) + std::string("4163303\0", 8);  // 32 + 8
      // acceptedReply wrote 32; the length must count the filler as well and has to be in place
      // before enciphering.
      coding::put_be32(&reply[0], 40);
      des->encrypt(&reply[0], 40);
      sendAll(fd, reply);
    }
  });
  client* h = connectTo(server.port());
  ASSERT_NE(nullptr, h);
  ASSERT_EQ(1, clnt_secure(h, key));
  char nine[9] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i'};
  // The call header is 44 bytes: arguments of 4 bytes make 48, of 9 make 53.
  for (std::uint32_t n : {4u, 9u}) {
    struct Args {
      char* p;
      std::uint32_t n;
    } args{nine, n};
    const xdrproc_t filter = [](xdr* x, void* a) {
      // The bytes go out without rounding up to a multiple of four, which is how 9 of them lead to
      // 53.
      return xdr_opaque(x, static_cast<Args*>(a)->p, static_cast<Args*>(a)->n);
    };
    std::int32_t result = 0;
    EXPECT_EQ(RPC_SUCCESS, clnt_call_record(h, 1, filter, &args, xdr_proc<xdr_int>, &result, 30));
    EXPECT_EQ(77, result);
  }
  clnt_destroy(h);
  // 48 bytes take all eight filler bytes, 53 take "416".
  ASSERT_EQ(56u, records[0].size());
  // The length in the record includes the padding: 48 is already a multiple of 8 and still grows
  // by a full 8 bytes.
  EXPECT_EQ(56u, wordAt(records[0], 0));
  EXPECT_EQ(std::string("abcd4163303\0", 12), records[0].substr(44));
  ASSERT_EQ(56u, records[1].size());
  // 9 argument bytes and 3 of filler fill the space from 44 to 56.
  EXPECT_EQ("abcdefghi416", records[1].substr(44));
}

TEST(RpcClient, ControlRequestsAndVersions) {
  LoopbackServer server([](int) {});
  client* h = connectTo(server.port());
  ASSERT_NE(nullptr, h);
  std::uint32_t size = 0;
  clnt_control(h, 3, &size);
  // Requests 3 and 4 give the same number because one buffer serves both directions.
  EXPECT_EQ(8192u, size);
  clnt_control(h, 4, &size);
  EXPECT_EQ(8192u, size);
  SOCKET s = 0;
  clnt_control(h, 5, &s);
  EXPECT_EQ(h->cl_socket, s);
  char text[4] = "xyz";
  clnt_control(h, 6, text);
  EXPECT_EQ('\0', text[0]);
  std::int32_t user = 42;
  clnt_control(h, 9, &user);
  user = 0;
  clnt_control(h, 10, &user);
  EXPECT_EQ(42, user);
  std::int32_t timeout = 9;
  clnt_control(h, 1, &timeout);
  EXPECT_EQ(9, h->cl_private->cd_timeout);
  logopt options;
  options.discard = 1;
  clnt_control(h, 0, &options);
  EXPECT_EQ(1, h->cl_private->cd_logopts.discard);
  // An unknown request reports 1 as well and leaves `info` alone, so null is allowed here.
  EXPECT_EQ(1, clnt_control(h, 99, nullptr));
  clnt_setxdrversion(h, 4);
  EXPECT_EQ(4, clnt_getxdrversion(h));
  char local[16];
  EXPECT_EQ(1, clnt_getinterfaceaddr(h, local));
  EXPECT_STREQ("127.0.0.1", local);
  // Keep the socket: destroying the handle leaves it open.
  clnt_control(h, 8, nullptr);
  const SOCKET kept = h->cl_socket;
  clnt_destroy(h);
  // Closing succeeds only if the descriptor is still open, which shows that clnt_destroy left it
  // alone.
  EXPECT_EQ(0, ::close(static_cast<int>(kept)));
}

TEST(RpcClient, CreationFailuresSetTheLastStatus) {
  // Without a config the call ends before a socket is made; below, with a config but no address,
  // it ends at the next check.
  EXPECT_EQ(nullptr, clnt_tli_create(INVALID_SOCKET, nullptr, nullptr, 4, 4, 0, 0));
  EXPECT_STREQ("x - RPC-E-UNKNOWNPROTO, unknown protocol", clnt_spcreateerror("x"));
  char tcp[] = "tcp";
  netconfig config;
  config.nc_protofmly = tcp;
  config.nc_semantics = NC_TPI_COTS;
  EXPECT_EQ(nullptr, clnt_tli_create(INVALID_SOCKET, &config, nullptr, 4, 4, 0, 0));
  EXPECT_STREQ("x - RPC-E-UNKNOWNADDR, unknown service address", clnt_spcreateerror("x"));
  // Nothing listens on the port: the connect fails and is logged.
  int port;
  {
    // Borrows a port that was just in use; the server is gone at the end of the block, so the
    // connect below finds no listener.
    LoopbackServer server([](int) {});
    port = server.port();
    client* h = connectTo(port);
    clnt_destroy(h);
  }
  testing::internal::CaptureStdout();
  EXPECT_EQ(nullptr, connectTo(port));
  testing::internal::GetCapturedStdout();
  const std::string longText(200, 'a');
  // 128 bytes less the closing zero leave 127 characters, all of them taken from the 200 of the
  // text.
  EXPECT_EQ(127u, std::string(clnt_spcreateerror(longText.c_str())).size());
}

}  // namespace
