#include "rpc/svc_loop.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/error.h"
#include "foundation/os_time.h"
#include "foundation/settings.h"
#include "platform/coding.h"
#include "platform/handle_table.h"
#include "platform/handover_channel.h"
#include "platform/process.h"
#include "platform/sync_objects.h"
#include "tests/support/loopback_pair.h"
#include "transport/socket_layer.h"
#include "transport/tcp_transport.h"

namespace {

TEST(AbortThreadEvents, NamesCarryTheThreadId) {
  EXPECT_EQ("Global\\_ABORT_SERVER_EVENT_THID_1234", svcAbortThreadEventName(1234));
  EXPECT_EQ("Global\\_ABORT_SERVER_EVENT_SUCCESS_THID_1234", svcAbortThreadSuccessEventName(1234));
}

TEST(AbortThreadEvents, CreatedForTheCallingThreadAndReachableByName) {
  Svc_Handle h;
  testing::internal::CaptureStdout();
  ASSERT_EQ(0, CreateAbortThreadEvents(&h));
  testing::internal::GetCapturedStdout();
  const std::string name = svcAbortThreadEventName(GetCurrentThreadId());
  HANDLE opened = OpenEventA(EVENT_ALL_ACCESS, FALSE, name.c_str());
  ASSERT_NE(nullptr, opened);
  SetEvent(opened);
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(h.getSvcAbortThreadEvent(), 0));
  EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(h.getSvcAbortThreadSuccessEvent(), 0));
  CloseHandle(opened);
}

// An event that already exists under either name is refused; what the
// failing call created is closed again.
TEST(AbortThreadEvents, AlreadyCreatedEitherEvent) {
  const DWORD id = GetCurrentThreadId();
  struct Case {
    std::string existing, other, text;
  } cases[] = {
      {svcAbortThreadEventName(id), svcAbortThreadSuccessEventName(id),
       "CreateAbortThreadEvents. The abort event was allready created"},
      {svcAbortThreadSuccessEventName(id), svcAbortThreadEventName(id),
       "CreateAbortThreadEvents. The abort success event was allready created"},
  };
  for (const Case& c : cases) {
    HANDLE existing = CreateEventA(nullptr, TRUE, FALSE, c.existing.c_str());
    ASSERT_NE(nullptr, existing);
    Svc_Handle h;
    testing::internal::CaptureStdout();
    try {
      CreateAbortThreadEvents(&h);
      ADD_FAILURE() << c.text;
    } catch (const VaultUtilities::Error& e) {
      EXPECT_EQ(c.text, e.what());
      EXPECT_TRUE(e.matches(22, 4096));
    }
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(nullptr, h.getSvcAbortThreadEvent());
    EXPECT_EQ(nullptr, OpenEventA(EVENT_ALL_ACCESS, FALSE, c.other.c_str())) << c.other;
    CloseHandle(existing);
  }
}

TEST(AbortThreadEvents, EventsOfAnEarlierCallAreClosed) {
  Svc_Handle h;
  DWORD firstId = 0;
  testing::internal::CaptureStdout();
  std::thread first([&] {
    firstId = GetCurrentThreadId();
    EXPECT_EQ(0, CreateAbortThreadEvents(&h));
  });
  first.join();
  const std::string firstName = svcAbortThreadEventName(firstId);
  HANDLE opened = OpenEventA(EVENT_ALL_ACCESS, FALSE, firstName.c_str());
  ASSERT_NE(nullptr, opened);
  CloseHandle(opened);
  EXPECT_EQ(0, CreateAbortThreadEvents(&h));
  testing::internal::GetCapturedStdout();
  ASSERT_NE(firstId, GetCurrentThreadId());
  EXPECT_EQ(nullptr, OpenEventA(EVENT_ALL_ACCESS, FALSE, firstName.c_str()));
  EXPECT_EQ(nullptr, OpenEventA(EVENT_ALL_ACCESS, FALSE, svcAbortThreadSuccessEventName(firstId).c_str()));
  EXPECT_NE(nullptr, h.getSvcAbortThreadEvent());
}

// Bytes from the peer's end of a loopback pair.
std::string receive(SOCKET peer, std::size_t n) {
  std::string out(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::recv(static_cast<int>(peer), &out[got], n - got, 0);
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  return out.substr(0, got);
}

// The data of one read reply (record mark, reply header of 24 bytes,
// status, opaque length, data); empty when nothing came.
std::string receiveReadReply(SOCKET peer) {
  const std::string head = receive(peer, 4);
  if (head.size() < 4) return {};
  const std::string body = receive(peer, (coding::get_be32(head.data()) & 0x7fffffffu) - 4);
  EXPECT_GE(body.size(), 32u);
  if (body.size() < 32) return {};
  EXPECT_EQ(1u, coding::get_be32(body.data() + 24));
  return body.substr(32, coding::get_be32(body.data() + 28));
}

bool nothingWaiting(SOCKET peer) {
  char byte;
  return ::recv(static_cast<int>(peer), &byte, 1, MSG_DONTWAIT) == -1;
}

// A plain transport with room for 32 768-byte chunks, streaming to the peer.
struct Stream : testing::Test {
  Stream() {
    h.connMgr().setBrtpVersion(1);
    t = svc_fd_create(&h, vault_test::LoopbackPair::take(pair.server), 40000, 40000);
    svc_reg(t, 4, 4, nullptr, nullptr);
    svc_setxdrversion(t, 3);
    pacing = CreateEventA(nullptr, FALSE, TRUE, nullptr);
    abort = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  }
  ~Stream() override {
    testing::internal::CaptureStdout();
    while (h.m_count) svc_destroy(h.m_xprts[0]);
    testing::internal::GetCapturedStdout();
    CloseHandle(pacing);
    CloseHandle(abort);
  }
  // Reads up to `replies` replies, letting the stream go on after each;
  // after `abortAfter` replies it sets the abort event instead.
  std::vector<std::string> readReplies(int replies, int abortAfter) {
    std::vector<std::string> out;
    for (int i = 0; i < replies; ++i) {
      out.push_back(receiveReadReply(pair.client));
      SetEvent(i + 1 == abortAfter ? abort : pacing);
      if (i + 1 == abortAfter) break;
    }
    return out;
  }
  vault_test::LoopbackPair pair;
  Svc_Handle h;
  svcxprt* t = nullptr;
  HANDLE pacing = nullptr;
  HANDLE abort = nullptr;
};

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 7 + i / 251);
  return s;
}

TEST_F(Stream, DataGoesOutInChunksAndAnAbortStopsIt) {
  const std::string data = pattern(100000);
  struct Case {
    int abortAfter;
    std::uint32_t sent;
    std::vector<std::size_t> lengths;
  } cases[] = {{0, 100000, {32768, 32768, 32768, 1696}}, {2, 65536, {32768, 32768}}};
  for (const Case& c : cases) {
    SetEvent(pacing);
    ResetEvent(abort);
    OStrmMgr stream(t, 32768);
    stream.open(pacing, abort);
    std::vector<std::string> replies;
    std::thread reader([&] { replies = readReplies(static_cast<int>(c.lengths.size()), c.abortAfter); });
    testing::internal::CaptureStdout();
    EXPECT_EQ(c.sent, stream.write(data.data(), 100000));
    const std::string log = testing::internal::GetCapturedStdout();
    reader.join();
    ASSERT_EQ(c.lengths.size(), replies.size());
    std::string joined;
    for (std::size_t i = 0; i < replies.size(); ++i) {
      EXPECT_EQ(c.lengths[i], replies[i].size()) << i;
      joined += replies[i];
    }
    EXPECT_EQ(data.substr(0, c.sent), joined);
    EXPECT_EQ(c.abortAfter != 0, log.find("Network streaming aborted while sending data...") != std::string::npos) << log;
    EXPECT_TRUE(nothingWaiting(pair.client));
  }
}

TEST_F(Stream, FailedWaitSendsNothing) {
  OStrmMgr stream(t, 32768);
  HANDLE closed = CreateEventA(nullptr, TRUE, TRUE, nullptr);
  CloseHandle(closed);
  stream.open(closed, abort);
  const std::string data = pattern(100);
  EXPECT_EQ(0u, stream.write(data.data(), 100));
  EXPECT_TRUE(nothingWaiting(pair.client));
}

TEST_F(Stream, BreakoutSendsOneZeroedChunk) {
  OStrmMgr stream(t, 32768);
  stream.open(pacing, abort);
  std::string reply;
  std::thread reader([&] { reply = receiveReadReply(pair.client); });
  EXPECT_EQ(32768u, stream.breakout());
  reader.join();
  EXPECT_EQ(std::string(32768, '\0'), reply);
}

// The first message of an agent: its big-endian length word counts itself.
std::string firstMessage(std::uint32_t claimed, std::size_t length) {
  std::string m;
  coding::append_be32(m, claimed);
  m.resize(length, 'm');
  return m;
}

TEST(ReadFirstMsg, HandOverReplacesTheCurrentSocket) {
  platform::HandoverListener listener("loop1");
  vault_test::LoopbackPair first, second;
  SOCKET current = INVALID_SOCKET;
  std::vector<char> message;
  const std::string twenty = firstMessage(20, 20);
  ASSERT_EQ(0, platform::sendHandover(listener.path(), static_cast<int>(first.server), twenty.data(), 20));
  ReadFirstMsgAndCreateSock(listener, 65536, &message, &current);
  EXPECT_EQ(twenty, std::string(message.begin(), message.end()));
  ASSERT_NE(INVALID_SOCKET, current);
  const SOCKET adopted = current;
  // A second hand-over closes the socket of the first.
  ASSERT_EQ(0, platform::sendHandover(listener.path(), static_cast<int>(second.server), twenty.data(), 20));
  testing::internal::CaptureStdout();
  ReadFirstMsgAndCreateSock(listener, 65536, &message, &current);
  testing::internal::GetCapturedStdout();
  EXPECT_NE(adopted, current);
  EXPECT_EQ("", receive(first.client, 1));
  ASSERT_EQ(1, ::write(static_cast<int>(current), "z", 1));
  EXPECT_EQ("z", receive(second.client, 1));
  netxxx_closesocket(current);
}

TEST(ReadFirstMsg, RefusedHandOversKeepTheSocket) {
  platform::HandoverListener listener("loop2");
  vault_test::LoopbackPair pair;
  struct Case {
    std::string message;
    int descriptor;
    unsigned id;
  } cases[] = {
      {firstMessage(3, 4), static_cast<int>(pair.server), 4096},
      {firstMessage(70000, 70000), static_cast<int>(pair.server), 4096},
      {firstMessage(20, 20), -1, 4099},
  };
  SOCKET current = 4242;
  for (const Case& c : cases) {
    ASSERT_EQ(0, platform::sendHandoverRecord(listener.path(), c.descriptor, "VHO1" + c.message));
    std::vector<char> message;
    try {
      ReadFirstMsgAndCreateSock(listener, 65536, &message, &current);
      ADD_FAILURE() << c.message.size();
    } catch (const VaultUtilities::Error& e) {
      EXPECT_TRUE(e.matches(22, c.id)) << e.what();
    }
    EXPECT_EQ(4242u, current);
  }
}

TEST(SvcDisconnect, ClosesTheSocketAndMarksTheConnectionIdle) {
  vault_test::LoopbackPair pair;
  Svc_Handle h;
  h.setSvcIdleStateEvent(CreateEventA(nullptr, TRUE, FALSE, nullptr));
  svcxprt* t = svc_fd_create(&h, vault_test::LoopbackPair::take(pair.server), 0, 0);
  testing::internal::CaptureStdout();
  svc_disconnect(t);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(INVALID_SOCKET, t->xp_sock);
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(h.getSvcIdleStateEvent(), 0));
  EXPECT_NE(0, h.connMgr().idleStartTime());
  EXPECT_EQ("", receive(pair.client, 1));
  svc_destroy(t);
}

TEST(SvcAbort, SetsTheAbortFlag) {
  Svc_Handle h;
  svc_abortflag() = false;
  svc_abort(&h);
  EXPECT_TRUE(svc_abortflag());
  svc_abortflag() = false;
}

}  // namespace

namespace {

TEST(ServiceLoop, LimitsFromTheReconnectValues) {
  EXPECT_EQ(72, svcConnectionLimit(1, 60000));
  EXPECT_EQ(60000u, svcReconnectWait(1, 60000));
  EXPECT_EQ(0, svcConnectionLimit(0, 60000));
  EXPECT_EQ(120000u, svcReconnectWait(0, 60000));
  EXPECT_EQ(120000u, svcReconnectWait(2, 0));
  EXPECT_EQ(7, svcConnectionLimit(2, 3000));
}

struct Loop : testing::Test {
  Loop() : listener("loop3") {}
  int run() {
    testing::internal::CaptureStdout();
    try {
      const int result = newbrtp_run(&h, 0, &listener, 65536, winSocket);
      log = testing::internal::GetCapturedStdout();
      return result;
    } catch (...) {
      log = testing::internal::GetCapturedStdout();
      throw;
    }
  }
  platform::HandoverListener listener;
  Svc_Handle h;
  boost::shared_ptr<WinSocket> winSocket;
  std::string log;
};

TEST_F(Loop, StateTwoEndsWithOne) {
  h.connMgr().setState(SvrConnMgr::Ending);
  EXPECT_EQ(1, run());
}

TEST_F(Loop, RunLoopEventEndsWithOneAndClosesItsEvents) {
  std::thread setter([&] {
    HANDLE event = nullptr;
    while ((event = h.getSvcRunLoopEvent()) == nullptr) std::this_thread::yield();
    SetEvent(event);
  });
  EXPECT_EQ(1, run());
  setter.join();
  EXPECT_EQ(INVALID_HANDLE_VALUE, h.getSvcRunLoopEvent());
  EXPECT_EQ(INVALID_HANDLE_VALUE, h.getSvcIdleStateEvent());
}

TEST_F(Loop, NamedAbortEventEndsWithAbortThreadAfterTheSuccessEvent) {
  const DWORD loopThread = GetCurrentThreadId();
  std::thread setter([&] {
    HANDLE event = nullptr;
    while ((event = OpenEventA(EVENT_ALL_ACCESS, FALSE, svcAbortThreadEventName(loopThread).c_str())) == nullptr)
      std::this_thread::yield();
    SetEvent(event);
    CloseHandle(event);
  });
  try {
    run();
    ADD_FAILURE() << "no abort";
  } catch (const VaultUtilities::Error& e) {
    EXPECT_STREQ("Abort thread", e.what());
  }
  setter.join();
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(h.getSvcAbortThreadSuccessEvent(), 0));
  EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(h.getSvcAbortThreadEvent(), 0));
}

TEST_F(Loop, RefusedHandOverIsLoggedAndTheLoopGoesOn) {
  vault_test::LoopbackPair pair;
  ASSERT_EQ(0, platform::sendHandoverRecord(listener.path(), static_cast<int>(pair.server), "VHO1" + firstMessage(3, 4)));
  std::thread setter([&] {
    // The loop has taken the refused hand-over once the listener is idle again.
    pollfd waiting{listener.fd(), POLLIN, 0};
    while (h.getSvcRunLoopEvent() == nullptr || ::poll(&waiting, 1, 0) != 0) std::this_thread::yield();
    SetEvent(h.getSvcRunLoopEvent());
  });
  EXPECT_EQ(1, run());
  setter.join();
  EXPECT_NE(std::string::npos, log.find("Failed to read WSAPROTOCOL_INFO from named pipe")) << log;
}

}  // namespace

namespace {

// A clock of whole seconds that tests move, counting its readings, so a
// test knows when the loop has looked at it.
struct FakeClock {
  static std::atomic<std::int64_t>& offset() {
    static std::atomic<std::int64_t> seconds{0};
    return seconds;
  }
  static std::atomic<int>& reads() {
    static std::atomic<int> count{0};
    return count;
  }
  static void now(SYSTEMTIME* out) {
    ++reads();
    const SYSTEMTIME base = {2026, 12, 0, 6, 12, 0, 0, 0};
    FILETIME ft;
    SystemTimeToFileTime(&base, &ft);
    const ULONGLONG t = platform::filetime_to_u64(ft) + static_cast<ULONGLONG>(offset().load()) * 10000000ull;
    ft.dwLowDateTime = static_cast<DWORD>(t);
    ft.dwHighDateTime = static_cast<DWORD>(t >> 32);
    FileTimeToSystemTime(&ft, out);
  }
  FakeClock() {
    offset() = 0;
    os_time::Source source = os_time::systemSource();
    source.getSystemTime = now;
    saved = os_time::setSource(source);
  }
  ~FakeClock() { os_time::setSource(saved); }
  // Moves the clock, then waits until the loop has read it twice more.
  void advanceAndWatch(int seconds) {
    offset() += seconds;
    const int seen = reads();
    while (reads() < seen + 2) std::this_thread::yield();
  }
  os_time::Source saved;
};

// The loop of an agent connection (not a backup one, which skips the
// inactivity check) on a fake clock: its waits in state 1 last 10 ms (and the limit
// they give is 0) until a test sets other reconnect values; inactivity is
// allowed 72 s.
struct LoopSettings {
  LoopSettings() {
    sys_setconfignum("ConnectionInactivityTimeoutSec", 72);
    sys_setconfignum("LogTraceLevel", 3);  // the socket closings are traces
  }
};

struct ClockedLoop : testing::Test, LoopSettings {
  ClockedLoop() : listener("loop4") {
    h.connMgr().setBackup(false);
    h.connMgr().setReconnAttempts(1);
    h.connMgr().setReconnTimeout(10);
  }
  ~ClockedLoop() override {
    testing::internal::CaptureStdout();
    while (h.m_count) svc_destroy(h.m_xprts[0]);
    testing::internal::GetCapturedStdout();
  }
  // A transport in slot 0 over the server end of `pair`.
  svcxprt* connect() { return svc_fd_create(&h, vault_test::LoopbackPair::take(pair.server), 0, 0); }
  // The loop on a thread of its own (its abort events are named after the
  // thread) while `drive` runs on this one; -1 when the loop raised.
  int runDriven(const std::function<void()>& drive) {
    int result = -1;
    ended = false;
    // The events of an earlier run go, so the driver finds this run's.
    h.setSvcTimeConfigEvent(nullptr);
    h.setSvcIdleStateEvent(nullptr);
    h.setSvcSendFailedEvent(nullptr);
    h.setSvcRunLoopEvent(nullptr);
    h.setSvcAbortThreadEvent(nullptr);
    h.setSvcAbortThreadSuccessEvent(nullptr);
    testing::internal::CaptureStdout();
    std::thread loop([&] {
      try {
        result = newbrtp_run(&h, 0, &listener, 65536, winSocket);
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
      }
      ended = true;
    });
    drive();
    loop.join();
    log = testing::internal::GetCapturedStdout();
    return result;
  }
  // One of the loop's events once the loop has made it.
  HANDLE loopEvent(HANDLE (Svc_Handle::*getter)() const) {
    HANDLE event = nullptr;
    while ((event = (h.*getter)()) == nullptr) std::this_thread::yield();
    return event;
  }
  bool logged(const char* text) const { return log.find(text) != std::string::npos; }

  FakeClock clock;  // before the handle: its manager reads the clock
  platform::HandoverListener listener;
  Svc_Handle h;
  vault_test::LoopbackPair pair;
  boost::shared_ptr<WinSocket> winSocket;
  std::atomic<bool> ended{false};
  std::string log;
};

// The connection limit comes from the reconnect values the host set before
// the time-configuration event; a connection idle that long ends with 0.
TEST_F(ClockedLoop, IdleConnectionEndsAtTheLimit) {
  const struct {
    int attempts, timeoutMs, limit;
  } cases[] = {{1, 60000, 72}, {0, 60000, 0}, {1, 0, 0}};
  for (const auto& c : cases) {
    h.connMgr().setReconnAttempts(1);
    h.connMgr().setReconnTimeout(10);
    h.connMgr().setState(SvrConnMgr::Active);
    const int result = runDriven([&] {
      const HANDLE config = loopEvent(&Svc_Handle::getSvcTimeConfigEvent);
      h.connMgr().setReconnAttempts(c.attempts);
      h.connMgr().setReconnTimeout(c.timeoutMs);
      SetEvent(config);
      while (WaitForSingleObject(config, 0) == WAIT_OBJECT_0) std::this_thread::yield();
      SetEvent(h.getSvcIdleStateEvent());
      if (c.limit == 0) return;
      while (h.connMgr().idleStartTime() == 0) std::this_thread::yield();
      clock.advanceAndWatch(c.limit - 1);
      EXPECT_FALSE(ended) << c.limit;
      FakeClock::offset() += 1;
    });
    EXPECT_EQ(0, result) << c.attempts << " x " << c.timeoutMs;
    EXPECT_EQ(SvrConnMgr::WaitingForReconnect, h.connMgr().getState());
  }
}

// Inactivity is measured on the manager's clock: 72 s without activity
// drops the connection (closing its socket once) and the agent may come
// back; 71 s keeps it.
TEST_F(ClockedLoop, InactiveConnectionIsDropped) {
  svcxprt* t = connect();
  for (int idle : {71, 72}) {
    FakeClock::offset() = idle;
    const int result = runDriven([&] {
      if (idle == 72) return;
      // The abort events come last before the loop: the next readings of
      // the clock are the loop's first inactivity check.
      loopEvent(&Svc_Handle::getSvcAbortThreadSuccessEvent);
      clock.advanceAndWatch(0);
      SetEvent(h.getSvcRunLoopEvent());
    });
    EXPECT_EQ(idle == 72, logged("Connection being dropped due to inactivity")) << log;
    if (idle == 71) {
      EXPECT_EQ(1, result);
      EXPECT_NE(INVALID_SOCKET, t->xp_sock);
      EXPECT_TRUE(nothingWaiting(pair.client));
      continue;
    }
    EXPECT_EQ(0, result);
    EXPECT_TRUE(logged("SvcCommon has closed the socket (3)")) << log;
    EXPECT_FALSE(logged("SvcServer has closed the socket (3)")) << log;
    EXPECT_EQ(INVALID_SOCKET, t->xp_sock);
    EXPECT_EQ(SvrConnMgr::WaitingForReconnect, h.connMgr().getState());
    EXPECT_EQ("", receive(pair.client, 1));
  }
}

TEST_F(ClockedLoop, FailedSendClosesTheSocketAndWaitsForTheAgent) {
  svcxprt* t = connect();
  const int result = runDriven([&] { SetEvent(loopEvent(&Svc_Handle::getSvcSendFailedEvent)); });
  EXPECT_EQ(0, result);
  EXPECT_TRUE(logged("closing connection after failing to send")) << log;
  EXPECT_TRUE(logged("SvcServer has closed the socket (5)")) << log;
  EXPECT_EQ(INVALID_SOCKET, t->xp_sock);
  EXPECT_EQ(SvrConnMgr::WaitingForReconnect, h.connMgr().getState());
  EXPECT_NE(0, h.connMgr().idleStartTime());
  EXPECT_EQ("", receive(pair.client, 1));
}

}  // namespace

namespace {

// An agent's packet: header length, number, 0, payload CRC (zlib's crc32,
// inverted), no payload.
std::string emptyPacket(std::uint32_t hdrLen, std::int32_t number) {
  std::string p;
  coding::append_be32(p, 20);
  coding::append_be32(p, hdrLen);
  coding::append_be32(p, static_cast<std::uint32_t>(number));
  coding::append_be32(p, 0);
  coding::append_be32(p, 0xFFFFFFFFu);  // the inverted CRC of nothing
  return p;
}

// A hand-over that the manager cannot resume closes the new socket: when
// the peer goes away after the echo of its first message (3), or when that
// message is no packet (4). The agent's socket it would have replaced stays
// open meanwhile and serves on, as the connection's socket, in the state it
// was in.
TEST_F(ClockedLoop, HandOverThatCannotResumeLeavesTheAgentsSocketServing) {
  const struct {
    std::uint32_t hdrLen;
    const char* closed;
  } cases[] = {{20, "SvcServer has closed the socket (3)"}, {36, "SvcServer has closed the socket (4)"}};
  h.connMgr().setBrtpVersion(SvrConnMgr::NEW_BRTP_VERSION);
  h.connMgr().setTransport(boost::shared_ptr<NetTransport>(new TcpTransport(boost::shared_ptr<VSocket>())));
  for (const auto& c : cases) {
    vault_test::LoopbackPair old, back;
    svcxprt* t = svc_fd_create(&h, vault_test::LoopbackPair::take(old.server), 0, 0);
    const SOCKET agentSocket = t->xp_sock;
    h.connMgr().setState(SvrConnMgr::Active);
    const std::string first = emptyPacket(c.hdrLen, 0);
    ASSERT_EQ(0, platform::sendHandover(listener.path(), static_cast<int>(back.server), first.data(), first.size()));
    std::string echo;
    const int result = runDriven([&] {
      if (c.hdrLen == 20) {
        echo = receive(back.client, 20);
        closesocket(vault_test::LoopbackPair::take(back.client));
      } else {
        EXPECT_EQ("", receive(back.client, 1));
      }
      // Back on the agent's socket once the resumption has failed (20 s at most).
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while ((h.connMgr().hasStanding() || t->xp_sock != agentSocket) && !ended &&
             std::chrono::steady_clock::now() < end)
        std::this_thread::yield();
      SetEvent(loopEvent(&Svc_Handle::getSvcRunLoopEvent));
    });
    EXPECT_EQ(1, result) << c.closed;
    EXPECT_TRUE(logged(c.closed)) << log;
    EXPECT_TRUE(logged("SvcServer goes on with the agent's socket")) << log;
    EXPECT_FALSE(logged("SvcServer has closed the socket (6)")) << log;
    EXPECT_TRUE(nothingWaiting(old.client));
    EXPECT_EQ(agentSocket, t->xp_sock);
    EXPECT_EQ(SvrConnMgr::Active, h.connMgr().getState());
    if (c.hdrLen == 20) {
      EXPECT_EQ(emptyPacket(20, -1), echo);
    }
    svc_destroy(t);
  }
}

}  // namespace
