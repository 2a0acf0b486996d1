// One agent session end to end with real processes: the acceptor stand-in
// takes the agent's TCP connections and hands them to the worker process,
// which runs the handshake, the RPC handle and the service loop. The agent
// is this test process; its frames, packets, records and handshake are
// coded here from their layouts (with the system's DES cipher object, which
// its own tests check against OpenSSL). The accounts live in the vault
// database of the PostgreSQL fixture.

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "foundation/encryption_algorithm.h"
#include "foundation/settings.h"
#include "platform/coding.h"
#include "platform/environment.h"
#include "platform/handover_channel.h"
#include "platform/sync_objects.h"
#include "rpc/svc_loop.h"
#include "tests/support/forked_child.h"
#include "tests/support/handshake_frames.h"
#include "tests/support/socket_io.h"
#include "tests/support/vault_database.h"
#include "tests/support/vault_test_environment.h"

namespace {

using vault_test::field;
using vault_test::frame;
using vault_test::sendAll;
using vault_test::var;

const char kKeyConstant[] = "TestKeyConstant-0020";
const int kWait = 20000;  // ms for any one thing the agent waits for
const char kAgentText[] = "6011234ABCDEFGHIJKLMNOPQRSTUV\x01";

std::string word(std::uint32_t v) {
  std::string out;
  coding::append_be32(out, v);
  return out;
}

// ---- Processes ----

// A helper program started with its status pipe's write end as an argument
// and its standard output in `logPath`.
struct Helper {
  pid_t pid = -1;
  int status = -1;  // the read end
  std::string buffered;

  Helper(const std::string& program, std::vector<std::string> args, const std::string& logPath) {
    int pipeEnds[2];
    if (::pipe(pipeEnds) != 0) return;
    args.insert(args.begin() + 1, std::to_string(pipeEnds[1]));
    pid = ::fork();
    if (pid == 0) {
      ::close(pipeEnds[0]);
      const int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (log >= 0) ::dup2(log, 1);
      const std::string path = vault_test::helper_dir() + "/" + program;
      std::vector<char*> argv{const_cast<char*>(path.c_str())};
      for (std::string& a : args) argv.push_back(&a[0]);
      argv.push_back(nullptr);
      ::execv(path.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(pipeEnds[1]);
    status = pipeEnds[0];
  }
  ~Helper() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (status >= 0) ::close(status);
  }
  // The next status line; empty when none came within 20 s.
  std::string line() {
    for (;;) {
      const std::size_t end = buffered.find('\n');
      if (end != std::string::npos) {
        const std::string got = buffered.substr(0, end);
        buffered.erase(0, end + 1);
        return got;
      }
      pollfd p{status, POLLIN, 0};
      char chunk[256];
      if (::poll(&p, 1, 20000) != 1) return std::string();
      const ssize_t n = ::read(status, chunk, sizeof chunk);
      if (n <= 0) return std::string();
      buffered.append(chunk, static_cast<std::size_t>(n));
    }
  }
  int wait() {
    int result = 0;
    ::waitpid(pid, &result, 0);
    pid = -1;
    return WIFEXITED(result) ? WEXITSTATUS(result) : -1;
  }
};

std::string fileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// ---- The agent ----

std::string crypt(const std::string& key, std::string bytes, bool encipher) {
  std::unique_ptr<Encryption::Algorithm> cipher(Encryption::createAlgorithm(1));
  cipher->setKey(key.c_str());
  if (encipher)
    cipher->encrypt(&bytes[0], static_cast<int>(bytes.size()));
  else
    cipher->decrypt(&bytes[0], static_cast<int>(bytes.size()));
  return bytes;
}

// A packet: header length, number, 0, payload CRC, then the payload.
std::string packet(std::int32_t number, const std::string& payload) {
  const std::uint32_t crc = ~static_cast<std::uint32_t>(
      ::crc32(0L, reinterpret_cast<const Bytef*>(payload.data()), static_cast<uInt>(payload.size())));
  return word(20 + static_cast<std::uint32_t>(payload.size())) + word(20) + word(static_cast<std::uint32_t>(number)) +
         word(0) + word(crc) + payload;
}

// A call of procedure 1, program 4 version 4, without credentials, with
// one int; the reply record of the same xid carrying `result`.
std::string call(std::uint32_t xid, std::int32_t argument) {
  const std::string body = word(xid) + word(0) + word(2) + word(4) + word(4) + word(1) + word(0) + word(0) + word(0) +
                           word(0) + word(static_cast<std::uint32_t>(argument));
  return word(static_cast<std::uint32_t>(body.size() + 4)) + body;
}
std::string reply(std::uint32_t xid, std::int32_t result) {
  return word(32) + word(xid) + word(1) + word(0) + word(0) + word(0) + word(0) + word(static_cast<std::uint32_t>(result));
}

struct Received {
  std::int32_t number = 0;
  std::string payload;
};

class Agent {
 public:
  explicit Agent(int port) : m_port(port) {}
  ~Agent() { drop(); }

  bool connect() {
    drop();
    m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(m_port));
    return ::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  void drop() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
  }
  int fd() const { return m_fd; }
  // The socket, which the agent forgets without closing it.
  int release() { return std::exchange(m_fd, -1); }

  // Messages 1 to 6; the next key stays for the session. Empty or what failed.
  std::string handshake() {
    const std::string text = kAgentText;
    const std::string firstKey = kKeyConstant + text.substr(8, 12);
    if (!sendAll(m_fd, frame(var(text)))) return "message 1";
    std::string body;
    if (!receiveFrame(firstKey, &body)) return "message 2";
    if (!sendFrame(frame(var("6.01.1234") + var("second") + var("acme") + var("alice") + var("********") +
                         var("FILLER7890") + "6000" + var("0042")),
                   firstKey))
      return "message 3";
    if (!receiveFrame("s3cret", &body)) return "message 4";
    std::size_t at = 0;
    const std::string challenge = field(body, at);
    m_key = field(body, at);
    if (m_key.size() != 50) return "the next key";
    if (!sendFrame(frame(var(challenge)), m_key)) return "message 5";
    if (!receiveFrame(m_key, &body)) return "message 6";
    return std::string();
  }

  bool sendPacket(std::int32_t number, const std::string& payload) { return sendFrame(packet(number, payload), m_key); }
  // The first half of a packet's frame, as a send that broke off.
  bool sendCutShort(std::int32_t number, const std::string& payload) {
    const std::string whole = packet(number, payload);
    const std::string enciphered = whole.substr(0, 4) + crypt(m_key, whole.substr(4), true);
    return sendAll(m_fd, enciphered.substr(0, enciphered.size() / 2));
  }
  // A packet the vault sent, without its acknowledgement words.
  bool receivePacket(Received* out) {
    std::string body;
    if (!receiveFrame(m_key, &body) || body.size() < 16) return false;
    const std::uint32_t hdrLen = coding::get_be32(body.data());
    if (hdrLen < 20 || hdrLen - 4 > body.size()) return false;
    out->number = static_cast<std::int32_t>(coding::get_be32(body.data() + 4));
    out->payload = body.substr(hdrLen - 4);
    return true;
  }
  // The vault's next packet that carries a payload or a signal (it may
  // send bare acknowledgements between).
  Received nextPacket() {
    Received r;
    while (receivePacket(&r))
      if (!r.payload.empty() || r.number < 0) return r;
    return Received{-99, ""};
  }
  // One call answered: its reply record, or what came instead.
  std::string ask(std::int32_t number, std::uint32_t xid, std::int32_t argument) {
    if (!sendPacket(number, call(xid, argument))) return "not sent";
    return nextPacket().payload;
  }
  // A reconnection by a peer without the key: the first message goes as it
  // stands, and the vault's echo comes back as it came, enciphered.
  bool reconnectRaw(const std::string& payload, std::string* echo) {
    return connect() && sendAll(m_fd, packet(0, payload)) && receiveRaw(echo);
  }
  bool sendRaw(const std::string& bytes) { return sendAll(m_fd, bytes); }
  // One frame as it came, length word included; false at the end of the
  // stream (or after 20 s).
  bool receiveRaw(std::string* frame) {
    char head[4];
    if (!vault_test::readAll(m_fd, head, 4, kWait)) return false;
    const std::uint32_t total = coding::get_be32(head);
    if (total < 4 || total > 70000) return false;
    frame->assign(head, 4);
    frame->resize(total);
    return vault_test::readAll(m_fd, &(*frame)[4], total - 4, kWait);
  }
  // Back on a new connection: the first message goes as it stands (the
  // acceptor reads it), and the vault echoes its payload under -1.
  bool reconnect(const std::string& payload) {
    if (!connect() || !sendAll(m_fd, packet(0, payload))) return false;
    const Received echo = nextPacket();
    return echo.number == -1 && echo.payload == payload;
  }

 private:
  bool sendFrame(const std::string& whole, const std::string& key) {
    return sendAll(m_fd, whole.substr(0, 4) + crypt(key, whole.substr(4), true));
  }
  bool receiveFrame(const std::string& key, std::string* body) {
    char head[4];
    if (!vault_test::readAll(m_fd, head, 4, kWait)) return false;
    const std::uint32_t total = coding::get_be32(head);
    if (total < 4 || total > 70000) return false;
    std::string rest(total - 4, '\0');
    if (!vault_test::readAll(m_fd, &rest[0], rest.size(), kWait)) return false;
    *body = crypt(key, rest, false);
    return true;
  }

  int m_port;
  int m_fd = -1;
  std::string m_key;
};

class AgentSession : public testing::Test {
 protected:
  void SetUp() override {
    const std::string missing = vault_test::useVaultDatabase(sql);
    if (!missing.empty()) GTEST_SKIP() << missing;
    sys_setconfigstr("HandshakeKeyConstant", kKeyConstant);
    sys_setconfignum("LogTraceLevel", 3);
    sql->exec(
        "INSERT INTO customer (CustomerName, ShortName, Phone, Email, Address, City, PostalCode, State, Country, "
        "URL, ContactPerson, Note) VALUES ('Customer', 'cust', '', '', '', '', '', '', '', '', '', '')");
    sql->exec("INSERT INTO billingmap (CustomerID, BillingCode) SELECT CustomerID, 'B1' FROM customer");
    sql->exec(
        "INSERT INTO customerlocation (CustomerID, LocationName, Phone, Email, Address, City, PostalCode, State, "
        "Country, URL, ContactPerson, Note, BillingID) SELECT CustomerID, 'Main', '', '', '', '', '', '', '', '', "
        "'', '', BillingID FROM billingmap");
    sql->exec(
        "INSERT INTO vaultaccount (CustomerLocationID, VaultID, ShortName, Description, IsActive) "
        "SELECT CustomerLocationID, 7, 'acme', '', 1 FROM customerlocation");
    sql->exec(
        "INSERT INTO \"user\" (VaultAccountID, UserName, Password, Description, isActive) "
        "SELECT VaultAccountID, 'alice', 's3cret', '', 1 FROM vaultaccount");
  }
  void TearDown() override { vault_test::leaveVaultDatabase(); }

  std::unique_ptr<vault_test::PgConnection> sql;
};

// The worker serving session `name` and the acceptor handing it agents.
struct Chain {
  std::string workerLog = vault_test::root() + "/worker.log";
  Helper worker;
  DWORD loopThread = 0;
  std::string path;
  std::unique_ptr<Helper> acceptor;
  int port = 0;

  explicit Chain(const std::string& name)
      : worker("agent_worker",
               {name, vault_test::PostgresCluster::shared().directory(), vault_test::PostgresCluster::kVaultDatabase},
               vault_test::root() + "/worker.log"),
        path(platform::handoverPath(name)) {
    const std::string ready = worker.line();
    if (ready.find("ready ") != 0) return;
    loopThread = static_cast<DWORD>(std::stoul(ready.substr(6)));
    acceptor.reset(new Helper("agent_acceptor", {path}, vault_test::root() + "/acceptor.log"));
    const std::string listening = acceptor->line();
    if (listening.find("port ") == 0) port = std::stoi(listening.substr(5));
  }
};

// Sends one refused hand-over of each kind to the worker's listener.
void refusedHandOvers(const std::string& path) {
  int pair[2];
  ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, pair));
  const auto firstMessage = [](std::uint32_t claimed, std::size_t length) {
    std::string m = word(claimed);
    m.resize(length, 'm');
    return m;
  };
  EXPECT_EQ(0, platform::sendHandoverRecord(path, pair[0], "VHO1" + firstMessage(3, 4)));
  EXPECT_EQ(0, platform::sendHandoverRecord(path, pair[0], "VHO1" + firstMessage(70000, 70000)));
  EXPECT_EQ(0, platform::sendHandoverRecord(path, -1, "VHO1" + firstMessage(20, 20)));
  if (::geteuid() == 0) {
    // A sender of another user reaches the listener and is refused by it.
    const std::string root = platform::vault_root();
    for (const std::string& dir : {root, root + "/run"}) ::chmod(dir.c_str(), 0711);
    ::chmod((root + "/run/handover").c_str(), 0755);  // the sender reads the folder it walks to
    ::chmod(path.c_str(), 0777);
    vault_test::ForkedChild foreign([&](vault_test::ForkedChild&) {
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 2;
      const std::string first = firstMessage(20, 20);
      return platform::sendHandover(path, pair[0], first.data(), first.size()) == 0 ? 0 : 1;
    });
    EXPECT_EQ(0, foreign.wait());
    ::chmod(root.c_str(), 0700);
  }
  ::close(pair[0]);
  ::close(pair[1]);
}

// Waits until the worker's log holds `count` lines with `text`.
bool awaitLogged(const std::string& log, const std::string& text, std::size_t count) {
  for (int i = 0; i < 400; ++i) {
    if (occurrences(fileText(log), text) >= count) return true;
    ::usleep(25000);
  }
  return false;
}

TEST_F(AgentSession, ServedAcrossReconnectionsUntilAbortedFromAnotherProcess) {
  Chain chain("session1");
  ASSERT_NE(0, chain.port);
  Helper& worker = chain.worker;
  const std::string& workerLog = chain.workerLog;
  const std::string& path = chain.path;
  const DWORD loopThread = chain.loopThread;

  Agent agent(chain.port);
  ASSERT_TRUE(agent.connect());
  ASSERT_EQ("", agent.handshake());
  EXPECT_EQ("handshake 1", worker.line());
  EXPECT_EQ(reply(1, 42), agent.ask(1, 1, 21));

  // Refused hand-overs leave the connection as it is.
  refusedHandOvers(path);
  const std::size_t refusals = ::geteuid() == 0 ? 4 : 3;
  ASSERT_TRUE(awaitLogged(workerLog, "Failed to read WSAPROTOCOL_INFO from named pipe", refusals - 1));
  ASSERT_TRUE(awaitLogged(workerLog, "Failed to create server socket from duplicate socket info", 1));
  EXPECT_EQ(reply(2, 10), agent.ask(2, 2, 5));

  // A failed receive: the reply to call 3 reaches the agent's socket but is
  // never read. Back with a first message of 20 bytes (no payload), the
  // agent names packet 2 as the last it got and the reply comes again.
  ASSERT_TRUE(agent.sendPacket(3, call(3, 7)));
  pollfd arrived{agent.fd(), POLLIN, 0};
  ASSERT_EQ(1, ::poll(&arrived, 1, 20000));
  ASSERT_TRUE(agent.reconnect(""));
  ASSERT_TRUE(agent.sendPacket(2, ""));
  Received resent = agent.nextPacket();
  EXPECT_EQ(3, resent.number);
  EXPECT_EQ(reply(3, 14), resent.payload);
  EXPECT_EQ(reply(4, 2), agent.ask(4, 4, 1));

  // A failed send: half of call 5 goes out. Back again, the agent says -2,
  // learns that packet 4 was the last to arrive, and sends call 5 again.
  ASSERT_TRUE(agent.sendCutShort(5, call(5, 50)));
  agent.drop();
  ASSERT_TRUE(agent.reconnect("again"));
  ASSERT_TRUE(agent.sendPacket(-2, ""));
  const Received last = agent.nextPacket();
  EXPECT_EQ(4, last.number);
  EXPECT_EQ(call(4, 1), last.payload);
  EXPECT_EQ(reply(5, 100), agent.ask(5, 5, 50));

  // Back on a new connection while the old one still stands: the vault
  // closes the old socket, and the reply the agent names as its last is
  // sent again.
  const int old = agent.release();
  ASSERT_TRUE(agent.reconnect("third"));
  ASSERT_TRUE(agent.sendPacket(5, ""));
  resent = agent.nextPacket();
  EXPECT_EQ(5, resent.number);
  EXPECT_EQ(reply(5, 100), resent.payload);
  char byte;
  EXPECT_EQ(0, ::recv(old, &byte, 1, 0));
  ::close(old);
  EXPECT_EQ(reply(6, 12), agent.ask(6, 6, 6));

  // Another process sets the worker thread's abort event and sees the
  // success event before the loop ends with "Abort thread".
  vault_test::ForkedChild aborter([&](vault_test::ForkedChild&) {
    HANDLE abort = OpenEventA(EVENT_ALL_ACCESS, FALSE, svcAbortThreadEventName(loopThread).c_str());
    HANDLE success = OpenEventA(EVENT_ALL_ACCESS, FALSE, svcAbortThreadSuccessEventName(loopThread).c_str());
    if (abort == nullptr || success == nullptr) return 2;
    SetEvent(abort);
    return WaitForSingleObject(success, 20000) == WAIT_OBJECT_0 ? 0 : 3;
  });
  EXPECT_EQ(0, aborter.wait());
  EXPECT_EQ("error Abort thread", worker.line());
  EXPECT_EQ(0, worker.wait());

  const std::string log = fileText(workerLog);
  EXPECT_EQ(3u, occurrences(log, "client reconnected successfully")) << log;
  // The dropped connection of the failed send may still be current when
  // the agent is back (then closed the same way).
  EXPECT_LE(1u, occurrences(log, "SvcServer has closed the socket (6)")) << log;
  EXPECT_EQ(0u, occurrences(log, "SvcServer has closed the socket (3)")) << log;
}

// A peer with neither password nor session key, handed over as a
// reconnection of the agent's session. The echo of its first message goes
// out under the session key block by block, so a payload made of packet
// bytes comes back as their cipher text: sent back, those blocks would be a
// -2 and a call of the peer's own. Neither that nor the echo itself sent
// back is taken; the agent's socket serves on, and after ten such attempts
// within a minute further hand-overs are refused.
TEST_F(AgentSession, AForgedReconnectionRunsNoCallAndTheAgentKeepsItsSession) {
  Chain chain("session2");
  ASSERT_NE(0, chain.port);
  Agent agent(chain.port);
  ASSERT_TRUE(agent.connect());
  ASSERT_EQ("", agent.handshake());
  EXPECT_EQ("handshake 1", chain.worker.line());
  EXPECT_EQ(reply(1, 42), agent.ask(1, 1, 21));

  // Whole blocks only: 16 and 64 bytes behind the length words.
  const std::string minusTwo = packet(-2, "").substr(4);
  const std::string forgedCall = packet(2, call(9, 500)).substr(4);
  ASSERT_EQ(16u, minusTwo.size());
  ASSERT_EQ(64u, forgedCall.size());
  Agent peer(chain.port);
  std::string echo;
  ASSERT_TRUE(peer.reconnectRaw(minusTwo + forgedCall, &echo));
  ASSERT_EQ(4u + 16 + 80, echo.size());
  ASSERT_TRUE(peer.sendRaw(word(20) + echo.substr(20, 16)));
  ASSERT_TRUE(peer.sendRaw(word(68) + echo.substr(36, 64)));
  std::string heard;
  EXPECT_FALSE(peer.receiveRaw(&heard)) << "the peer was answered";
  EXPECT_EQ(reply(2, 10), agent.ask(2, 2, 5));

  // The echo sent back as it came: a -1 proves nothing either.
  for (int attempt = 2; attempt <= 10; ++attempt) {
    Agent reflecting(chain.port);
    ASSERT_TRUE(reflecting.reconnectRaw("x", &echo)) << attempt;
    ASSERT_TRUE(reflecting.sendRaw(echo));
    EXPECT_FALSE(reflecting.receiveRaw(&heard)) << attempt;
  }
  EXPECT_EQ(reply(3, 12), agent.ask(3, 3, 6));
  // The eleventh within the minute is not even answered.
  Agent eleventh(chain.port);
  EXPECT_FALSE(eleventh.reconnectRaw("x", &echo));
  ASSERT_TRUE(awaitLogged(chain.workerLog, "reconnections within a minute did not show the session key", 1));
  EXPECT_EQ(reply(4, 14), agent.ask(4, 4, 7));

  const std::string log = fileText(chain.workerLog);
  EXPECT_EQ(10u, occurrences(log, "does not show the session key")) << log;
  EXPECT_EQ(10u, occurrences(log, "client reconnection attempted ... from 127.0.0.1:")) << log;
  EXPECT_LE(1u, occurrences(log, "client reconnection from 127.0.0.1:")) << log;
  EXPECT_EQ(0u, occurrences(log, "client reconnected successfully")) << log;
  EXPECT_EQ(0u, occurrences(log, "SvcServer has closed the socket (6)")) << log;
}

}  // namespace
