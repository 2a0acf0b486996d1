/*
 * Exercises SvrConnMgr over loopback sockets, with the agent's frames written and parsed by hand.
 * Connection joins a manager, a transport and the server end, while the test plays the agent on
 * the other end; Handover then gives the manager a second socket, as a host does after a
 * reconnection. Scripted resumptions run the agent in a child process, because reconnSequence
 * blocks while the agent has to answer. The clock, the sleeps, the settings and the crash dumper
 * are shared by the whole process, so tests that replace the time source put the saved one back.
 */
#include "transport/svr_conn_mgr.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <zlib.h>

#include <algorithm>

#include <string>
#include <utility>
#include <vector>

#include "foundation/mini_dumper.h"
#include "foundation/os_time.h"
#include "foundation/settings.h"
#include "platform/coding.h"
#include "platform/file_api.h"
#include "platform/sync_objects.h"
#include "tests/support/forked_child.h"
#include "tests/support/loopback_pair.h"
#include "tests/support/skipped_sleeps.h"
#include "transport/tcp_transport.h"

namespace {

using vault_test::LoopbackPair;
// The additional header words, taken two at a time.
typedef std::vector<std::pair<std::uint32_t, std::uint32_t>> Pairs;

// ---- The agent's side, coded apart from the server's classes ----

std::uint32_t agentCrc(const std::string& bytes) {
  // zlib's crc32 ends with a bitwise inversion; the ~ takes it back, as the packet header carries
  // the value without it.
  return ~static_cast<std::uint32_t>(
      ::crc32(0L, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

std::string agentFrame(int number, const std::string& payload, const Pairs& words = {}) {
  // Each pair adds 8 bytes to the header: "abc" with one pair has a header of 28 and a total of
  // 31, the length word included.
  const std::uint32_t hdrLen = 20 + 8 * static_cast<std::uint32_t>(words.size());
  std::string frame;
  coding::append_be32(frame, hdrLen + static_cast<std::uint32_t>(payload.size()));
  coding::append_be32(frame, hdrLen);
  // Signals travel as two's complement, so -1 is sent as 0xFFFFFFFF.
  coding::append_be32(frame, static_cast<std::uint32_t>(number));
  coding::append_be32(frame, 0u);
  coding::append_be32(frame, agentCrc(payload));
  for (const auto& w : words) {
    coding::append_be32(frame, w.first);
    coding::append_be32(frame, w.second);
  }
  return frame + payload;
}

bool sendAll(int fd, const std::string& bytes) {
  // MSG_NOSIGNAL turns a closed peer into a failed call instead of a SIGPIPE that would end the
  // test program. A partial send counts as failure.
  return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// TCP may deliver a frame in pieces, so this reads until `size` bytes are there. Five seconds
// without data, an error or the end of the stream gives false.
bool readAll(int fd, char* into, std::size_t size) {
  for (std::size_t got = 0; got < size;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) return false;
    const ssize_t n = ::recv(fd, into + got, size - got, 0);
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

struct AgentPacket {
  int number = 0;
  std::uint32_t hdrLen = 0;
  Pairs words;
  std::string payload;
  bool crcGood = false;
};

bool readPacket(int fd, AgentPacket& packet) {
  // Clears words and payload left from an earlier packet, as tests reuse one object.
  packet = AgentPacket();
  char word[4];
  if (!readAll(fd, word, 4)) return false;
  const std::uint32_t total = coding::get_be32(word);
  // A misread length word fails here instead of leading to a huge allocation or a long wait.
  if (total < 20 || total > 70000) return false;
  std::string frame(total, '\0');
  // The length word is put back in front, so offsets count from the start of the frame: 4 header
  // length, 8 number, 16 CRC, 20 first pair.
  std::copy(word, word + 4, &frame[0]);
  if (!readAll(fd, &frame[4], total - 4)) return false;
  packet.hdrLen = coding::get_be32(&frame[4]);
  packet.number = static_cast<int>(coding::get_be32(&frame[8]));
  for (std::uint32_t at = 20; at + 8 <= packet.hdrLen; at += 8)
    packet.words.emplace_back(coding::get_be32(&frame[at]), coding::get_be32(&frame[at + 4]));
  packet.payload = frame.substr(packet.hdrLen);
  // Computed again from the received payload, so this checks the server's CRC and not just its
  // presence.
  packet.crcGood = coding::get_be32(&frame[16]) == agentCrc(packet.payload);
  return true;
}

// Also true when the peer has closed, since poll reports that as an event. With 0 ms it looks
// without waiting.
bool readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, ms) == 1;
}

// ---- The server's side ----

// A manager over the server end of a loopback pair.
struct Connection {
  LoopbackPair pair;
  boost::shared_ptr<WinSocket> socket{new WinSocket};
  SvrConnMgr manager;
  unsigned socketValue;

  Connection() {
    // The number is saved before take is applied to pair.server, as cmsend and cmrecv want its
    // address later.
    socketValue = pair.server;
    EXPECT_TRUE(socket->initialize(LoopbackPair::take(pair.server)));
    manager.setWinSocket(socket);
    // Manager and transport share one WinSocket, so the event handles the manager sets reach the
    // transport's receive.
    manager.setTransport(boost::shared_ptr<NetTransport>(new TcpTransport(socket)));
    // Keeps the wait short for a receive that gets no frame.
    manager.setReconnTimeout(2000);
  }
  ~Connection() { socket->close(); }

  int send(const std::string& payload, int outOfBand = 0) {
    return manager.cmsend(&socketValue, const_cast<char*>(payload.data()), static_cast<int>(payload.size()), 0,
                          outOfBand, nullptr, 0, 0);
  }
  // The default room is the 65536-byte frame less the plain 20-byte header.
  int receive(std::string& payload, int room = 65516, int* empty = nullptr) {
    // At least one character, so &payload[0] can be taken even for a room of 0.
    payload.assign(static_cast<std::size_t>(std::max(room, 1)), '\0');
    const int got = manager.cmrecv(&socketValue, &payload[0], room, 0, empty, 0, 0);
    // Cut to what arrived; failures, duplicates and empty packets leave an empty string.
    payload.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return got;
  }
  int agent() const { return static_cast<int>(pair.client); }
};

// The agent back on a new socket, which the host hands over to the manager.
struct Handover {
  LoopbackPair pair;
  boost::shared_ptr<WinSocket> socket{new WinSocket};
  unsigned value;

  // Does both halves of a switch: setWinSocket for the manager and updateTransport for the
  // transport. The old Connection socket stays open meanwhile.
  explicit Handover(SvrConnMgr& manager) : value(pair.server) {
    EXPECT_TRUE(socket->initialize(LoopbackPair::take(pair.server)));
    manager.setWinSocket(socket);
    manager.updateTransport(socket);
  }
  ~Handover() { socket->close(); }
  int agent() const { return static_cast<int>(pair.client); }
};

TEST(SvrConnMgr, SendsNumberedStoredPackets) {
  Connection c;
  const std::string hundred(100, 'h');
  // 120 bytes travel, but only the payload is counted.
  EXPECT_EQ(100, c.send(hundred));
  AgentPacket p;
  ASSERT_TRUE(readPacket(c.agent(), p));
  EXPECT_EQ(1, p.number);
  EXPECT_EQ(20u, p.hdrLen);
  EXPECT_EQ(hundred, p.payload);
  EXPECT_TRUE(p.crcGood);
  EXPECT_EQ(1, c.manager.sendMap()->pckNo());

  // Out of band: the last number again, not stored.
  EXPECT_EQ(3, c.send("oob", 1));
  ASSERT_TRUE(readPacket(c.agent(), p));
  EXPECT_EQ(1, p.number);
  EXPECT_EQ(1, c.manager.sendMap()->mapSize());
  // Still 120 bytes: the out-of-band packet with the same number has not replaced the stored one.
  EXPECT_EQ(hundred.size() + 20, static_cast<std::size_t>(c.manager.sendMap()->getPck(1)->pckLen()));

  // Nothing to say: nothing sent.
  EXPECT_EQ(0, c.send(""));
  // With no words waiting, a standalone packet has no purpose and must not appear on the wire.
  c.manager.sendStandaloneOOBPck(&c.socketValue);
  EXPECT_FALSE(readable(c.agent(), 50));
}

TEST(SvrConnMgr, ReceivesChecksAndAnswersWords) {
  Connection c;
  std::string payload;
  // The request travels with ordinary data, so the payload must arrive without the additional
  // words.
  ASSERT_TRUE(sendAll(c.agent(), agentFrame(1, "abc", {{1, 3}})));
  EXPECT_EQ(3, c.receive(payload));
  EXPECT_EQ("abc", payload);
  // The request is answered at once by a standalone packet.
  c.manager.sendStandaloneOOBPck(&c.socketValue);
  AgentPacket p;
  ASSERT_TRUE(readPacket(c.agent(), p));
  // The server has sent no numbered packet yet, so the standalone one repeats 0.
  EXPECT_EQ(0, p.number);
  EXPECT_EQ("", p.payload);
  EXPECT_EQ((Pairs{{2, 1}}), p.words);
  EXPECT_EQ(0, c.manager.sendMap()->mapSize());

  ASSERT_TRUE(sendAll(c.agent(), agentFrame(1, "abc")));
  EXPECT_EQ(0, c.receive(payload));  // a duplicate
  // The repeated number 1 has added no second entry.
  EXPECT_EQ(1, c.manager.recvMap()->mapSize());

  int empty = 0;
  // Number 1 is already stored, yet the request is still noticed and the packet reported as empty,
  // because the words are handled before either check.
  ASSERT_TRUE(sendAll(c.agent(), agentFrame(1, "", {{1, 9}})));
  EXPECT_EQ(0, c.receive(payload, 65516, &empty));
  EXPECT_EQ(1, empty);
  EXPECT_EQ(1, c.manager.getPBHdrStat(0));
  // The answer rides on the next packet, which is stored without it.
  EXPECT_EQ(5, c.send("reply"));
  ASSERT_TRUE(readPacket(c.agent(), p));
  // The standalone answer used up no number, so this is still the first.
  EXPECT_EQ(1, p.number);
  EXPECT_EQ((Pairs{{2, 1}}), p.words);
  EXPECT_TRUE(p.crcGood);
  const boost::shared_ptr<Packet> stored = c.manager.sendMap()->getPck(1);
  ASSERT_TRUE(stored);
  EXPECT_EQ(20, stored->pckHdrLen());
  int storedLength = 0;
  const char* storedBytes = stored->self(&storedLength);
  // The stored copy equals a frame built without words, CRC included, and can be sent again as it
  // is.
  EXPECT_EQ(agentFrame(1, "reply"), std::string(storedBytes, static_cast<std::size_t>(storedLength)));

  // Only 1 has been stored, so 3 leaves a gap and the receive store refuses it.
  ASSERT_TRUE(sendAll(c.agent(), agentFrame(3, "ahead")));
  EXPECT_EQ(-1, c.receive(payload));
  EXPECT_EQ(-65536, c.manager.getLastError());

  // More than the caller's room: refused before it is stored.
  ASSERT_TRUE(sendAll(c.agent(), agentFrame(2, std::string(64, 'x'))));
  // One byte short: 64 bytes of payload for a room of 63.
  EXPECT_EQ(-1, c.receive(payload, 63));
  EXPECT_EQ(-65534, c.manager.getLastError());
  // The refused packet 2 has left no trace, so the store still ends at 1.
  EXPECT_EQ(1, c.manager.recvMap()->pckNo());

  std::string huge;
  // The length word alone is enough: 70000 is more than the 65536-byte frame, so the receive fails
  // without waiting for the rest.
  coding::append_be32(huge, 70000u);
  ASSERT_TRUE(sendAll(c.agent(), huge));
  testing::internal::CaptureStdout();
  EXPECT_EQ(-1, c.receive(payload));
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_EQ(-65534, c.manager.getLastError());
  EXPECT_NE(std::string::npos, log.find("Receiving failed due to corruption in packet header")) << log;
}

TEST(SvrConnMgr, ReceiveTimeOut) {
  const struct {
    int attempts;
    int timeout;
    std::uint32_t waitMs;
  } cases[] = {{0, 60000, 120000}, {3, 60000, 180000}, {1, 0, 120000}, {1, 60000, 60000}};
  // Zero attempts or zero time falls back to 120000 ms; otherwise the two are multiplied, as in 3
  // x 60000 = 180000.
  for (const auto& t : cases) {
    SvrConnMgr m;
    m.setReconnAttempts(t.attempts);
    m.setReconnTimeout(t.timeout);
    EXPECT_EQ(t.waitMs, m.receiveTimeout()) << t.attempts << " x " << t.timeout;
  }
  Connection c;
  // Makes the real wait short. The message reports whole seconds, so it reads 0 sec.
  c.manager.setReconnTimeout(40);
  std::string payload;
  testing::internal::CaptureStdout();
  EXPECT_EQ(-1, c.receive(payload));
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_EQ(-65531, c.manager.getLastError());
  EXPECT_NE(std::string::npos, log.find("Receiving data failed due to timeout: forcing Agent reconnection")) << log;
  EXPECT_NE(std::string::npos, log.find("Receiving failed due to operation time out: 0 sec.")) << log;
}

TEST(SvrConnMgr, AbortAndReconnectEventsEndAReceive) {
  const struct {
    bool abort;
    const char* message;
  } cases[] = {{true, "ConnMgr: Receiving aborted"}, {false, "ConnMgr: Receiving terminated by reconnection request"}};
  for (const auto& e : cases) {
    Connection c;
    // Both are manual-reset events and start unsignalled.
    const HANDLE abortEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    const HANDLE reconnectEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    c.manager.setAbortEvent(abortEvent);
    c.manager.setReconnectEvent(reconnectEvent);
    // Set before the receive starts, so the wait finds it at once and the test needs no second
    // thread.
    SetEvent(e.abort ? abortEvent : reconnectEvent);
    std::string payload;
    testing::internal::CaptureStdout();
    EXPECT_EQ(-1, c.receive(payload));
    const std::string log = testing::internal::GetCapturedStdout();
    // Both interruptions leave the same code, so only the logged text tells them apart.
    EXPECT_EQ(-65536, c.manager.getLastError());
    EXPECT_NE(std::string::npos, log.find(e.message)) << log;
    CloseHandle(abortEvent);
    CloseHandle(reconnectEvent);
  }
}

TEST(SvrConnMgr, VersionStack) {
  SvrConnMgr m;
  EXPECT_EQ(0u, m.getBrtpVersion());
  EXPECT_FALSE(m.clrBrtpVersion());
  // Above the limit of 2; the refused version must not appear on the stack.
  EXPECT_FALSE(m.setBrtpVersion(3));
  EXPECT_EQ(0u, m.getBrtpVersion());
  EXPECT_TRUE(m.setBrtpVersion(1));
  EXPECT_TRUE(m.setBrtpVersion(SvrConnMgr::NEW_BRTP_VERSION));
  EXPECT_EQ(2u, m.getBrtpVersion());
  // Removing the newest version brings the one before it back.
  EXPECT_TRUE(m.clrBrtpVersion());
  EXPECT_EQ(1u, m.getBrtpVersion());
  unsigned a = 5, b = 5;
  // Equal numbers mean there is nothing to switch.
  EXPECT_FALSE(m.cmreconnect(&a, &b));
  a = 6;
  EXPECT_TRUE(m.cmreconnect(&a, &b));
  EXPECT_EQ(6u, b);
}

// A clock of whole seconds that the test moves.
SYSTEMTIME& fakeNow() {
  // The third field is the day of the week and the fourth the day of the month. A reference is
  // returned so that advance can move the clock.
  static SYSTEMTIME now = {2026, 12, 6, 12, 10, 0, 0, 0};
  return now;
}
void fakeTime(SYSTEMTIME* now) { *now = fakeNow(); }
// Goes through FILETIME so that minutes and days carry over properly: 71 seconds are 710000000
// units of 100 ns.
void advance(int seconds) {
  FILETIME ft;
  SystemTimeToFileTime(&fakeNow(), &ft);
  ULONGLONG t = platform::filetime_to_u64(ft) + static_cast<ULONGLONG>(seconds) * 10000000ull;
  ft.dwLowDateTime = static_cast<DWORD>(t);
  ft.dwHighDateTime = static_cast<DWORD>(t >> 32);
  FileTimeToSystemTime(&ft, &fakeNow());
}

TEST(SvrConnMgr, InactivityAndIdleTimeOutsOnAFakeClock) {
  os_time::Source source = os_time::systemSource();
  source.getSystemTime = fakeTime;
  // Installed before the manager is made, because its constructor already reads the clock.
  const os_time::Source saved = os_time::setSource(source);
  {
    SvrConnMgr m;
    // The default is 60 seconds x 1.2, and this call also fixes it for the manager.
    EXPECT_EQ(72u, m.inactivityTimeout());
    advance(71);
    EXPECT_FALSE(m.isLastActivityTimeoutExpired());
    // Exactly 72 seconds idle counts as expired.
    advance(1);
    EXPECT_TRUE(m.isLastActivityTimeoutExpired());

    // No idle period has begun, however long the connection has been silent.
    EXPECT_FALSE(m.isIdleTimeoutExpired());
    m.idleStartTime(SvrConnMgr::now());
    advance(71);
    EXPECT_FALSE(m.isIdleTimeoutExpired());
    advance(1);
    EXPECT_TRUE(m.isIdleTimeoutExpired());
  }
  sys_setconfignum("ConnectionInactivityTimeoutSec", 0);
  // A new manager is needed, as the first one has kept its 72.
  SvrConnMgr m;
  EXPECT_EQ(0u, m.inactivityTimeout());
  sys_setconfignum("ConnectionInactivityTimeoutSec", 300);
  EXPECT_EQ(300u, m.inactivityTimeout());  // 0 is read again
  sys_setconfignum("ConnectionInactivityTimeoutSec", 400);
  // The 300 read before is kept, so the later setting has no effect on this manager.
  EXPECT_EQ(300u, m.inactivityTimeout());
  os_time::setSource(saved);
}

// ---- Reconnection: a scripted agent in its own process ----

struct Step {
  char kind;  // 'S' the agent sends, 'E' the agent expects (without words)
  int number;
  std::string payload;
};

// Sleeps of the resumption are recorded, not slept.
std::vector<DWORD>& sleeps() {
  // One list for the whole process, so a test must clear it before counting.
  static std::vector<DWORD> recorded;
  return recorded;
}
void recordSleep(DWORD ms) { sleeps().push_back(ms); }

// Each case fills both stores, moves the agent to a new socket and plays its script against
// cmackreconnrcvd and reconnSequence. In the "-3" case the server names packet 2, the agent
// answers -1 for nothing to resend, then names 3 as its last, and gets 4.
TEST(SvrConnMgr, ReconnectingAgentIsResumed) {
  const struct {
    const char* what;
    int received;  // the server holds received packets 1..received
    int sent;      // and sent packets 1..sent
    std::vector<Step> agent;
    const char* handedBack;  // null: none
    // How often incNumberOfReconn is expected to have counted each side's failure. The -1 ending
    // of a send failure counts nothing.
    int sendFailRecon;
    int recvFailRecon;
    int resendGaps;
  } cases[] = {
      {"-2 after 1..7", 7, 0, {{'S', -2, ""}, {'E', 7, "r7"}, {'S', -1, ""}}, nullptr, 0, 0, 0},
      {"-2 with nothing received", 0, 0, {{'S', -2, ""}, {'E', -1, ""}, {'S', -1, ""}}, nullptr, 0, 0, 0},
      {"a duplicate after -2", 7, 0, {{'S', -2, ""}, {'E', 7, "r7"}, {'S', 7, "r7"}, {'S', 8, "new"}}, "new", 1, 0, 0},
      {"receive failure 5 with 1..9 sent",
       0,
       9,
       {{'S', 5, ""}, {'E', 6, "s6"}, {'E', 7, "s7"}, {'E', 8, "s8"}, {'E', 9, "s9"}},
       nullptr,
       0,
       1,
       4},
      {"9 when 9 is the last", 0, 9, {{'S', 9, ""}, {'E', 9, "s9"}}, nullptr, 0, 1, 1},
      {"0 outside the store", 0, 9, {{'S', 0, ""}, {'E', -1, ""}}, nullptr, 0, 1, 0},
      {"-3", 2, 4, {{'S', -3, ""}, {'E', 2, "r2"}, {'S', -1, ""}, {'S', 3, ""}, {'E', 4, "s4"}}, nullptr, 0, 1, 1},
  };
  os_time::Source source = os_time::systemSource();
  source.sleep = recordSleep;
  const os_time::Source saved = os_time::setSource(source);
  for (const auto& c : cases) {
    Connection conn;
    for (int n = 1; n <= c.received; ++n) {
      std::string frame = agentFrame(n, "r" + std::to_string(n));
      // Fills the receive store directly, without the socket.
      ASSERT_EQ(0, conn.manager.cmackconnrecvd(&frame[0], static_cast<int>(frame.size()))) << c.what;
    }
    for (int n = 1; n <= c.sent; ++n) ASSERT_GT(conn.send("s" + std::to_string(n)), 0) << c.what;
    // Empties the old socket, so the packets are lost to the agent and can only come from the
    // store.
    while (readable(conn.agent(), 0)) {  // the agent missed these
      char discard[4096];
      ::recv(conn.agent(), discard, sizeof discard, 0);
    }
    Handover again(conn.manager);
    const unsigned newSocket = again.value;
    const int agentFd = again.agent();
    const std::vector<Step> steps = c.agent;
    // The child reports through its return value: 0 is success, 1 a bad echo, and 2 upwards the
    // script step that failed, with 2 for the first.
    vault_test::ForkedChild agent([&](vault_test::ForkedChild&) {
      AgentPacket echo;
      // The echo of the first message must come back under -1 before the script starts.
      if (!readPacket(agentFd, echo) || echo.number != -1 || echo.payload != "back again") return 1;
      int step = 2;
      for (const Step& s : steps) {
        if (s.kind == 'S') {
          if (!sendAll(agentFd, agentFrame(s.number, s.payload))) return step;
        } else {
          AgentPacket p;
          // A header of 20 shows that resent packets carry no additional words.
          if (!readPacket(agentFd, p) || p.number != s.number || p.payload != s.payload || p.hdrLen != 20 || !p.crcGood)
            return step;
        }
        ++step;
      }
      return 0;
    });
    std::string first = agentFrame(0, "back again");
    EXPECT_EQ(0, conn.manager.cmackreconnrcvd(newSocket, &first[0], static_cast<int>(first.size()))) << c.what;
    // Cleared after the echo, so only the pauses of reconnSequence are counted.
    sleeps().clear();
    // Deliberately neither null nor zero, to show that reconnSequence writes both results even
    // when nothing is handed back.
    char* data = reinterpret_cast<char*>(1);
    int length = -1;
    EXPECT_TRUE(conn.manager.reconnSequence(newSocket, &data, &length)) << c.what << conn.manager.getLastError();
    EXPECT_EQ(0, agent.wait()) << c.what << ": the agent failed at this step";
    if (c.handedBack) {
      ASSERT_NE(nullptr, data) << c.what;
      EXPECT_EQ(c.handedBack, std::string(data, static_cast<std::size_t>(length))) << c.what;
    } else {
      EXPECT_EQ(nullptr, data) << c.what;
      EXPECT_EQ(0, length) << c.what;
    }
    EXPECT_EQ(c.sendFailRecon, conn.manager.sendFailRecon()) << c.what;
    EXPECT_EQ(c.recvFailRecon, conn.manager.recvFailRecon()) << c.what;
    // One 50 ms pause for each resent packet: 6 to 9 make four.
    EXPECT_EQ(c.resendGaps, std::count(sleeps().begin(), sleeps().end(), 50u)) << c.what;
    EXPECT_EQ(1, std::count(sleeps().begin(), sleeps().end(), 3000u)) << c.what;
    EXPECT_TRUE(conn.manager.getResumed()) << c.what;
  }
  os_time::setSource(saved);
}

// Crash dumps go off when a reconnection interrupts a receive and on again
// at the first good receive of a resumption, or at the second resumption.
// A receive that the reconnect event interrupts.
void interruptByReconnect(Connection& c) {
  // Created already signalled, so the receive ends at once.
  const HANDLE reconnectEvent = CreateEventA(nullptr, TRUE, TRUE, nullptr);
  c.manager.setReconnectEvent(reconnectEvent);
  std::string payload;
  EXPECT_EQ(-1, c.receive(payload));
  // Taken off the manager before the handle is closed; otherwise the next receive would wait on it
  // and be interrupted again.
  c.manager.setReconnectEvent(nullptr);
  CloseHandle(reconnectEvent);
}

TEST(SvrConnMgr, CrashDumpsPauseWhileAnAgentReconnects) {
  // Keeps the three-second pause of a successful resumption out of the test.
  vault_test::SkippedSleeps skipped;
  MiniDumper dumper("conn");
  for (bool resumptionReceives : {true, false}) {
    dumper.enabled(true);
    // A new manager for each round, because dumps are paused only before its first resumption.
    Connection c;
    interruptByReconnect(c);
    EXPECT_FALSE(MiniDumper::isEnabled());

    Handover again(c.manager);
    const unsigned newSocket = again.value;
    char* data = nullptr;
    int length = 0;
    if (resumptionReceives) {
      // Both frames are sent ahead and wait in the socket buffer, so no child process is needed.
      // The server reads -2, answers, then finds -1.
      ASSERT_TRUE(sendAll(again.agent(), agentFrame(-2, "") + agentFrame(-1, "")));
      EXPECT_TRUE(c.manager.reconnSequence(newSocket, &data, &length));
      // Turned on by the arrival of the first frame, before the sequence has finished.
      EXPECT_TRUE(MiniDumper::isEnabled());
    } else {
      closesocket(LoopbackPair::take(again.pair.client));  // the agent is gone again
      EXPECT_FALSE(c.manager.reconnSequence(newSocket, &data, &length));
      // No frame arrived, so the first attempt leaves the dumps off.
      EXPECT_FALSE(MiniDumper::isEnabled());
      EXPECT_FALSE(c.manager.reconnSequence(newSocket, &data, &length));
      // The second attempt fails as well, but dumps go on as it starts, before it tries to
      // receive.
      EXPECT_TRUE(MiniDumper::isEnabled());
    }
  }
  // With "CreateDumpOnReconnect" the dumps stay on.
  sys_setconfignum("CreateDumpOnReconnect", 1);
  Connection c;
  interruptByReconnect(c);
  EXPECT_TRUE(MiniDumper::isEnabled());
}

}  // namespace

namespace {

// An agent that goes away, before a frame or inside one, is a failed
// receive, never an empty one: the loop must see the connection end.
TEST(SvrConnMgr, EndOfStreamIsAFailure) {
  // The second case stops after 26 of 29 bytes: the whole 20-byte header and 6 of the 9 payload
  // bytes.
  for (const std::string& sent : {std::string(), agentFrame(1, "cut short").substr(0, 26)}) {
    Connection c;
    ASSERT_TRUE(sent.empty() || sendAll(c.agent(), sent));
    closesocket(LoopbackPair::take(c.pair.client));
    std::string payload;
    testing::internal::CaptureStdout();
    EXPECT_EQ(-1, c.receive(payload)) << sent.size();
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(-65534, c.manager.getLastError());
    EXPECT_NE(std::string::npos, log.find("a gracefully closed connection was encountered")) << log;
    // A frame cut short must not be stored, or the agent's resend would be taken for a duplicate.
    EXPECT_EQ(0, c.manager.recvMap()->mapSize());
  }
}

}  // namespace
