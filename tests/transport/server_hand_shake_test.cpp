// The vault's handshake end to end over loopback TCP, the accounts and users
// in the vault database (PostgreSQL through the stand-in library). The agent
// side is written here from the message layout alone, with the system's
// cipher objects.

#include "transport/server_hand_shake.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/encryption_algorithm.h"
#include "foundation/error.h"
#include "foundation/settings.h"
#include "platform/coding.h"
#include "tests/support/handshake_frames.h"
#include "tests/support/log_file_fixture.h"
#include "tests/support/loopback_pair.h"
#include "tests/support/vault_database.h"
#include "transport/tcp_transport.h"
#include "transport/win_socket.h"

namespace {

// SetUp stores this same text in the HandshakeKeyConstant setting, so agent and vault derive the
// same key for messages 2 and 3.
const char kKeyConstant[] = "TestKeyConstant-0020";
const int kCipher = 1;  // DES

using vault_test::field;
using vault_test::frame;
using vault_test::var;

// Message 1 of an agent of `digits` (seven digits), 22 random-looking
// bytes and the flag.
std::string agentText(const std::string& digits, char flag = '\x01') {
  // The text is 30 characters long: 7 digits, 22 letters and the flag. Appending the flag as a
  // char keeps a zero byte, which a C string would lose.
  return digits + "ABCDEFGHIJKLMNOPQRSTUV" + flag;
}

// A scripted agent: a test sets the upper fields, run() plays the dialogue on a thread of its own
// and records what arrived in the lower ones. Those may be read only after that thread is joined.
struct Agent {
  // What the agent sends.
  std::string text = agentText("6011234");
  std::string version = "6.01.1234";
  std::string account = "acme";
  std::string user = "alice";
  std::string password = "s3cret";  // opens message 4
  bool garbleMessage3 = false;
  bool otherChallenge = false;
  // What it got.
  std::string message2;
  std::string challenge, nextKey;
  std::string message6Text, message6Number;
  std::string after;  // a frame sent by the vault after the handshake
  int framesBeforeEnd = 0;

  // With the default text, characters 8 to 19 are "BCDEFGHIJKLM", so the key is the constant
  // followed by these twelve letters. The digits and the first letter take no part.
  std::string firstKey() const { return std::string(kKeyConstant) + text.substr(8, 12); }

  // The first four bytes of a frame are not enciphered; they are skipped here and left out of the
  // result. A new cipher object for each message means no state carries over from the one before.
  std::string decipher(std::string raw, const std::string& key) {
    std::unique_ptr<Encryption::Algorithm> cipher(Encryption::createAlgorithm(kCipher));
    cipher->setKey(key.c_str());
    cipher->decrypt(&raw[4], static_cast<int>(raw.size() - 4));
    return raw.substr(4);
  }
  // Enciphers its own copy in place, leaving the first four bytes readable, and sends it over the
  // plain transport, since the key changes from message to message and is chosen by the caller.
  void sendUnder(TcpTransport& plain, std::string whole, const std::string& key) {
    std::unique_ptr<Encryption::Algorithm> cipher(Encryption::createAlgorithm(kCipher));
    cipher->setKey(key.c_str());
    cipher->encrypt(&whole[4], static_cast<int>(whole.size() - 4));
    plain.tcpSend(&whole[0], static_cast<unsigned>(whole.size()));
  }

  // Answers every frame until the vault's plain "END".
  void run(SOCKET socket) {
    boost::shared_ptr<WinSocket> s(new WinSocket);
    s->initialize(socket);
    TcpTransport plain(s);
    std::vector<char> buffer(500);
    try {
      // The stage counts frames received: 0 is message 2, 1 is message 4, 2 is message 6, and
      // later ones are traffic after the handshake. The agent only ever answers the first two.
      for (int stage = 0;; ++stage) {
        const int n = plain.tcpRecv(buffer.data(), 500, 20000);
        const std::string raw(buffer.data(), static_cast<std::size_t>(n));
        // Compared before any deciphering, because the closing frame is sent without a cipher. It
        // is also not counted, so framesBeforeEnd holds only what the vault sent during and after
        // the handshake.
        if (raw.substr(4) == "END") return;
        ++framesBeforeEnd;
        std::size_t at = 0;
        if (stage == 0) {
          std::string body = decipher(raw, firstKey());
          message2 = field(body, at);
          // Message 6 is expected to bring back "FILLER7890" and, for a current version, "0042";
          // the tests compare both.
          const std::string three = frame(var(version) + var("second") + var(account) + var(user) + var("********") +
                                          var("FILLER7890") + "6000" + var("0042"));
          sendUnder(plain, three, garbleMessage3 ? "another key" : firstKey());
        } else if (stage == 1) {
          // A wrong password is not noticed on this side. The agent goes on with whatever the
          // deciphering yields, and it is the vault that refuses after message 5.
          std::string body = decipher(raw, password);
          challenge = field(body, at);
          nextKey = field(body, at);
          sendUnder(plain, frame(var(otherChallenge ? "not the challenge" : challenge)), nextKey);
        } else if (stage == 2) {
          std::string body = decipher(raw, nextKey);
          message6Text = field(body, at);
          // The number is the rest of the body after the text, not a field of its own.
          message6Number = body.substr(at);
        } else {
          after = decipher(raw, nextKey);
        }
      }
    } catch (const TransportError& e) {
      // A timeout or lost connection is turned into a test failure here, because an exception
      // leaving the thread's function would end the whole process.
      ADD_FAILURE() << "agent: " << e.describe();
    }
  }
};

class ServerHandShakeTest : public vault_test::LogFileTest {
 protected:
  void SetUp() override {
    LogFileTest::SetUp();
    const std::string missing = vault_test::useVaultDatabase(sql);
    // The skip returns from SetUp, so nothing below runs without a server. TearDown still runs and
    // must cope with `sql` being null.
    if (!missing.empty()) GTEST_SKIP() << missing;
    openLog();
    sys_setconfigstr("HandshakeKeyConstant", kKeyConstant);
    sql->exec(
        "INSERT INTO customer (CustomerName, ShortName, Phone, Email, Address, City, PostalCode, State, Country, "
        "URL, ContactPerson, Note) VALUES ('Customer', 'cust', '', '', '', '', '', '', '', '', '', '')");
    sql->exec("INSERT INTO billingmap (CustomerID, BillingCode) SELECT CustomerID, 'B1' FROM customer");
    sql->exec(
        "INSERT INTO customerlocation (CustomerID, LocationName, Phone, Email, Address, City, PostalCode, State, "
        "Country, URL, ContactPerson, Note, BillingID) SELECT CustomerID, 'Main', '', '', '', '', '', '', '', '', "
        "'', '', BillingID FROM billingmap");
    // Accounts come before users, since addUser looks its account up. The rows cover an active and
    // a disabled account, a disabled user in an active account, and a password of 51 characters,
    // one over the limit.
    addAccount("acme", 1);
    addAccount("frozen", 0);
    addUser("acme", "alice", "s3cret", 1);
    addUser("acme", "bob", "b0bpass", 0);
    addUser("frozen", "carol", "car0l", 1);
    addUser("acme", "long", std::string(51, 'p'), 1);
  }
  void TearDown() override {
    vault_test::leaveVaultDatabase();
    LogFileTest::TearDown();
  }
  void addAccount(const std::string& name, int active) {
    sql->exec(
        "INSERT INTO vaultaccount (CustomerLocationID, VaultID, ShortName, Description, IsActive) "
        "SELECT CustomerLocationID, 7, $1, '', $2::smallint FROM customerlocation",
        {name, std::to_string(active)});
  }
  // Inserts by selecting the account's row, so a misspelt account name adds no user and raises no
  // error here.
  void addUser(const std::string& account, const std::string& user, const std::string& password, int active) {
    sql->exec(
        "INSERT INTO \"user\" (VaultAccountID, UserName, Password, Description, isActive) "
        "SELECT VaultAccountID, $2, $3, '', $4::smallint FROM vaultaccount WHERE ShortName = $1",
        {account, user, password, std::to_string(active)});
  }

  struct Outcome {
    // Stays at -99 when authenticate() throws instead of returning, which tells an error apart
    // from the result codes -1, 0, 1 and 2.
    int result = -99;
    std::string error;
    int errorModule = 0;
    unsigned errorId = 0;
    std::int32_t accepted = 0;
  };

  // Runs the vault's handshake against `agent`; `firstMessage` false leaves
  // the context without message 1.
  Outcome handshake(Agent& agent, bool firstMessage = true) {
    vault_test::LoopbackPair pair;
    // The agent runs beside the vault because each waits for the other's messages; the vault's
    // side stays on the test's own thread.
    std::thread agentThread([&agent, &pair] { agent.run(pair.client); });
    boost::shared_ptr<WinSocket> socket(new WinSocket);
    socket->initialize(pair.server);
    boost::shared_ptr<Handshake::ServerHSContext> context(new Handshake::ServerHSContext);
    context->transport.reset(
        new EncryptedTransport(boost::shared_ptr<NetTransport>(new TcpTransport(socket)),
                               boost::shared_ptr<Encryption::Algorithm>(Encryption::createAlgorithm(kCipher))));
    // Message 1 never crosses the socket. The context is given it directly, as if the host had
    // already read it, and the agent begins by waiting for message 2.
    const std::string one = frame(var(agent.text));
    if (firstMessage) context->firstMessage = one.data();
    Outcome outcome;
    {
      // The handshake object ends with this block, so the accepted number is read inside it. The
      // traffic sent afterwards then shows that the next key lives on in the context's transport.
      Handshake::ServerHandShake vault(context);
      try {
        outcome.result = vault.authenticate();
      } catch (const VaultUtilities::Error& e) {
        outcome.error = e.what();
        outcome.errorModule = e.getModuleId();
        outcome.errorId = e.getErrorId();
      }
      outcome.accepted = vault.getAcceptedNumber();
    }
    if (outcome.result == 1) {
      std::string after = frame("more traffic");
      context->transport->tcpSend(&after[0], static_cast<unsigned>(after.size()));
    }
    // Sent through the inner transport, past the cipher, so the agent can recognise it whatever
    // key either side holds. It goes out after refusals and errors too; without it the agent would
    // wait for its timeout.
    std::string end = frame("END");
    context->transport->getNetTransport()->tcpSend(&end[0], static_cast<unsigned>(end.size()));
    agentThread.join();
    return outcome;
  }

  std::unique_ptr<vault_test::PgConnection> sql;
};

TEST_F(ServerHandShakeTest, AgentThatKnowsItsPasswordGetsTheNextKey) {
  for (const char* version : {"6.01.1234", "4.04.1234"}) {
    // Needed for the 4.04 agent. For that version the number it sent is not taken up: the vault
    // accepts 1 and answers "0001", where the 6.01 agent gets 42 and "0042".
    sys_setconfignum("SupportObsoleteAgents", 1);
    Agent agent;
    agent.version = version;
    const Outcome outcome = handshake(agent);
    EXPECT_EQ(1, outcome.result) << version << outcome.error;
    EXPECT_EQ(version == std::string("6.01.1234") ? 42 : 1, outcome.accepted) << version;
    EXPECT_EQ(Handshake::kVaultVersionText, agent.message2);
    EXPECT_EQ(50u, agent.nextKey.size());
    EXPECT_EQ("FILLER7890", agent.message6Text);
    EXPECT_EQ(version == std::string("6.01.1234") ? "0042" : "0001", agent.message6Number);
    // The next key stays on the transport for the traffic that follows.
    EXPECT_EQ("more traffic", agent.after);
  }
}

TEST_F(ServerHandShakeTest, RefusalsEndTheHandshakeAtTheirOwnStep) {
  // The result and the frame count together show where the handshake stopped. Result 2 is a bad
  // message 1 with nothing sent, 0 an unreadable message 3, and -1 a refusal. A wrong password
  // gives 2 frames, messages 2 and 4; a success gives 4, messages 2, 4 and 6 and the traffic after
  // them.
  struct Case {
    const char* what;
    std::function<void(Agent&)> change;
    unsigned obsolete;
    int result;
    int frames;  // frames the agent got before "END" (4 after a success)
    const char* logged;
  } cases[] = {
      {"agent text of 29 characters", [](Agent& a) { a.text = a.text.substr(0, 29); }, 0, 2, 0, nullptr},
      {"flag byte 0", [](Agent& a) { a.text = agentText("6011234", '\0'); }, 0, 2, 0, nullptr},
      {"message 3 under another key", [](Agent& a) { a.garbleMessage3 = true; }, 0, 0, 1, nullptr},
      {"wrong password", [](Agent& a) { a.password = "guess"; }, 0, -1, 2, nullptr},
      {"another text in message 5", [](Agent& a) { a.otherChallenge = true; }, 0, -1, 2, nullptr},
      {"unknown account", [](Agent& a) { a.account = "nobody"; }, 0, -1, 1,
       "Handshake attempt by non-existing Account:'nobody', User:'alice' "},
      {"unknown user", [](Agent& a) { a.user = "mallory"; }, 0, -1, 1,
       "Handshake attempt by non-existing user:'mallory' of account:'acme' "},
      {"name with a line break", [](Agent& a) { a.user = "x\nFAKE"; }, 0, -1, 1,
       "Handshake attempt by non-existing user:'x\\x0AFAKE' of account:'acme' "},
      {"version 4.9 without obsolete agents", [](Agent& a) { a.version = "4.9"; }, 0, -1, 1,
       "Attempting to connect with no longer supported Agent version: 4.9"},
      {"4.3 with obsolete agents", [](Agent& a) { a.version = "4.3"; }, 1, 1, 4, nullptr},
      {"4.1 with obsolete agents", [](Agent& a) { a.version = "4.1"; }, 1, -1, 1,
       "Attempting to connect with no longer supported Agent version: 4.1"},
      {"5.0 without obsolete agents", [](Agent& a) { a.version = "5.0"; }, 0, 1, 4, nullptr},
      {"disabled user goes on",
       [](Agent& a) {
         // A disabled user is logged but not stopped, so the right password is needed for the
         // handshake to reach its end.
         a.user = "bob";
         a.password = "b0bpass";
       },
       0, 1, 4, "Handshake attempt by a DISABLED User:'bob'"},
      {"disabled account goes on",
       [](Agent& a) {
         a.account = "frozen";
         a.user = "carol";
         a.password = "car0l";
       },
       0, 1, 4, "Handshake attempt by a DISABLED Account:'frozen'"},
      {"password over 50 characters", [](Agent& a) { a.user = "long"; }, 0, -1, 1,
       "The password of User:'long' is longer than 50 characters"},
  };
  for (const Case& c : cases) {
    // Set anew for each case, because the setting would otherwise carry over from the one before.
    sys_setconfignum("SupportObsoleteAgents", c.obsolete);
    Agent agent;
    c.change(agent);
    const Outcome outcome = handshake(agent);
    EXPECT_EQ(c.result, outcome.result) << c.what << " " << outcome.error;
    EXPECT_EQ(c.frames, agent.framesBeforeEnd) << c.what;
    if (c.logged != nullptr) {
      // The log is not emptied between cases, so a count of one holds only while no two cases of
      // the table log the same text.
      EXPECT_EQ(1u, countLogged(c.logged)) << c.what;
    }
  }
  // No message 1 in the context: nothing sent.
  Agent agent;
  EXPECT_EQ(-1, handshake(agent, false).result);
  EXPECT_EQ(0, agent.framesBeforeEnd);
  // Neither key nor password reaches the log.
  EXPECT_EQ(0u, countLogged("s3cret"));
}

// Every refused handshake past message 3 leaves one line naming account,
// user (escaped) and the agent's address, never the texts exchanged.
TEST_F(ServerHandShakeTest, EachRefusedPasswordLeavesOneLine) {
  // Both users exist, so these handshakes get past the lookup and are refused at the password
  // step, where the line under test is written.
  addUser("acme", "nopass", "", 1);
  addUser("acme", "x\ny", "another", 1);
  // The passwords "xs3cret" and "s3cretx" hold the right one at one end, so a match on only part
  // of it would show up here.
  const struct {
    const char* what;
    std::function<void(Agent&)> change;
    const char* who;
  } cases[] = {
      {"wrong password", [](Agent& a) { a.password = "guess"; }, "Account:'acme', User:'alice'"},
      {"password with a prefix", [](Agent& a) { a.password = "xs3cret"; }, "Account:'acme', User:'alice'"},
      {"password with a suffix", [](Agent& a) { a.password = "s3cretx"; }, "Account:'acme', User:'alice'"},
      {"another text in message 5", [](Agent& a) { a.otherChallenge = true; }, "Account:'acme', User:'alice'"},
      {"empty password",
       [](Agent& a) {
         // Agent and database agree on the empty password, yet the handshake must still be
         // refused: equality alone is not enough.
         a.user = "nopass";
         a.password = "";
       },
       "Account:'acme', User:'nopass'"},
      {"name with a line break",
       [](Agent& a) {
         a.user = "x\ny";
         a.password = "guess";
       },
       "Account:'acme', User:'x\\x0Ay'"},
  };
  for (const auto& c : cases) {
    // The text stops at the colon because the port after it differs from one connection to the
    // next.
    const std::string line = std::string("Handshake refused for ") + c.who + " from 127.0.0.1:";
    // The first four cases expect the same line, so each is checked by the growth of one and not
    // by the total.
    const std::size_t before = countLogged(line);
    Agent agent;
    c.change(agent);
    EXPECT_EQ(-1, handshake(agent).result) << c.what;
    EXPECT_EQ(before + 1, countLogged(line)) << c.what;
  }
  EXPECT_EQ(6u, countLogged("Handshake refused for "));
  // An unknown account names the agent's address in its own line.
  Agent unknown;
  unknown.account = "nobody";
  EXPECT_EQ(-1, handshake(unknown).result);
  EXPECT_EQ(1u, countLogged("Handshake attempt by non-existing Account:'nobody', User:'alice' from 127.0.0.1:"));
  // Covers a stored password, one an agent merely tried, and the stored one of the user whose name
  // has a line break.
  for (const char* secret : {"s3cret", "guess", "another"}) EXPECT_EQ(0u, countLogged(secret)) << secret;
}

// A host that drops the WinSocket after a refused handshake, without closing
// anything itself, leaves no descriptor behind.
TEST(ServerHandShakeHost, DroppedSocketsOfRefusedHandshakesAreClosed) {
  auto descriptors = [] {
    std::size_t n = 0;
    // The listing's own descriptor is counted as well, but in both counts alike, so it cancels out
    // in the comparison.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) n += entry.is_symlink() ? 1 : 0;
    return n;
  };
  // With the flag cut off, the text has 29 characters and is refused before anything is sent. So
  // this test needs neither an agent thread nor the database.
  const std::string one = frame(var(agentText("6011234").substr(0, 29)));
  auto refuseOne = [&one] {
    vault_test::LoopbackPair pair;
    boost::shared_ptr<WinSocket> socket(new WinSocket);
    ASSERT_TRUE(socket->initialize(vault_test::LoopbackPair::take(pair.server)));
    boost::shared_ptr<Handshake::ServerHSContext> context(new Handshake::ServerHSContext);
    context->transport.reset(
        new EncryptedTransport(boost::shared_ptr<NetTransport>(new TcpTransport(socket)),
                               boost::shared_ptr<Encryption::Algorithm>(Encryption::createAlgorithm(kCipher))));
    context->firstMessage = one.data();
    Handshake::ServerHandShake vault(context);
    ASSERT_EQ(2, vault.authenticate());
  };
  // The first refusal may open what the process keeps for good (its log,
  // the folder index's change reports); only what each one leaves counts.
  refuseOne();
  const std::size_t before = descriptors();
  // Two hundred rounds make even a small loss plain: one descriptor left by each would raise the
  // count by 200.
  for (int i = 0; i < 200; ++i) refuseOne();
  EXPECT_EQ(before, descriptors());
}

TEST_F(ServerHandShakeTest, DatabaseFailureReachesTheHostAsAnError) {
  // With the table renamed, the account lookup fails in the server. The failure must arrive as an
  // exception that names the table, not as a refusal, so result keeps its starting value.
  sql->exec("ALTER TABLE vaultaccount RENAME TO vaultaccount_gone");
  Agent agent;
  const Outcome outcome = handshake(agent);
  EXPECT_EQ(-99, outcome.result);
  // Position 0 means the message begins with this prefix; finding it further in would not do.
  EXPECT_EQ(0u, outcome.error.find("HANDSHAKE: ")) << outcome.error;
  EXPECT_NE(std::string::npos, outcome.error.find("vaultaccount")) << outcome.error;
  EXPECT_EQ(42, outcome.errorModule);
  EXPECT_EQ(4099u, outcome.errorId);
}

}  // namespace
