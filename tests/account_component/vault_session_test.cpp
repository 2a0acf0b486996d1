// Tolvern's per-call vault sessions against the stand-in management
// service: the version ceiling, rejected logins, an absent service, and one
// login per call.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "account_component/error_model.h"
#include "account_component/vault_connection.h"
#include "account_component/vault_session.h"
#include "platform/error_info.h"
#include "tests/support/com_error_info.h"
#include "tests/support/management_api_test.h"
#include "vault_protocol/diva_procedures.h"

namespace {

using namespace Tolvern;

std::string description() { return vault_test::errorDescription(); }

class TolvernSessionTest : public vault_test::ManagementApiTest {
 protected:
  ~TolvernSessionTest() override { connection->Release(); }
  void SetUp() override {
    ManagementApiTest::SetUp();
    set(&IVaultConnection::put_Address, "127.0.0.1");
    set(&IVaultConnection::put_Domain, "DOM");
    set(&IVaultConnection::put_userName, "admin");
    set(&IVaultConnection::put_Password, "secret");
    // The property is a signed 16-bit number, so a port above 32767 is stored as a negative one:
    // 40000 becomes -25536.
    connection->put_Port(static_cast<SHORT>(service->port()));
  }
  void set(HRESULT (IVaultConnection::*put)(BSTR), const char* value) {
    platform::ScopedBstr text(value);
    ASSERT_EQ(S_OK, (connection->*put)(text.get()));
  }
  // The result of openSession is not kept, so a session it returns ends with that statement,
  // inside the guard. A failure comes back as the HRESULT, with its text left for description().
  HRESULT open() {
    return runGuarded([&] { openSession(connection); });
  }
  // Each comparison adds 1 when the procedure matches and 0 when it does not.
  std::size_t count(std::uint32_t procedure) {
    std::size_t n = 0;
    for (const auto& call : service->calls()) n += call.procedure == procedure;
    return n;
  }

  CVaultConnection* connection = new CVaultConnection;
};

TEST_F(TolvernSessionTest, VaultsAbove701AreRefusedAfterDisconnecting) {
  // 7.0.1 is the highest version accepted here. The message writes minor and build together after
  // the point, so {7, 0, 2} reads 7.02 and {7, 1, 0} reads 7.10.
  struct Case {
    std::uint32_t major, minor, build;
    HRESULT code;
    const char* text;
  } cases[] = {
      {7, 0, 1, S_OK, ""},
      {6, 2, 0, S_OK, ""},
      {5, 4, 0, S_OK, ""},  // old enough to be sent the disconnect procedure
      {7, 0, 2, static_cast<HRESULT>(0x80040050),
       "Version '7.02' of the Vault is not supported by this version of Ostbridge. Please install newer Ostbridge "
       "version."},
      {7, 1, 0, static_cast<HRESULT>(0x80040050),
       "Version '7.10' of the Vault is not supported by this version of Ostbridge. Please install newer Ostbridge "
       "version."},
      {8, 0, 0, static_cast<HRESULT>(0x80040050),
       "Version '8.00' of the Vault is not supported by this version of Ostbridge. Please install newer Ostbridge "
       "version."},
  };
  std::size_t opened = 0, disconnects = 0;
  for (const Case& c : cases) {
    service->setVersions(5724, c.major, c.minor, c.build);
    EXPECT_EQ(c.code, open()) << c.major << "." << c.minor << "." << c.build;
    ++opened;
    if (c.code != S_OK) {
      EXPECT_EQ(c.text, description());
    }
    // One connection per call; a session is released by the time the call
    // returns (vaults before 5.5 are told so by the disconnect procedure).
    EXPECT_EQ(static_cast<int>(opened), service->connections());
    // Adds 1 for 5.4.0 alone, so the expected total is 0 for the first two cases and 1 from the
    // third on. Checking it in each round shows that no later case sends the procedure.
    disconnects += c.major == 5;
    EXPECT_EQ(disconnects, count(DIVA::DIVA_DISCONNECT)) << c.major << "." << c.minor << "." << c.build;
  }
  // Refused vaults count too, as their version is judged after the login: six cases, six logins.
  EXPECT_EQ(opened, count(DIVA::DIVA_AUTHORIZE)) << "one login per call";
}

TEST_F(TolvernSessionTest, ARejectedLoginAndAnAbsentServiceGiveTheProtocolCodes) {
  service->setVersions(5724, 7, 0, 0);
  set(&IVaultConnection::put_Password, "wrong");
  EXPECT_EQ(static_cast<HRESULT>(0x80040009), open());
  EXPECT_NE("<none>", description());
  // The password is still the wrong one, yet the code changes, because the connection fails before
  // any login is tried.
  connection->put_Port(1);  // nothing listens there
  EXPECT_EQ(static_cast<HRESULT>(0x80040008), open());
  EXPECT_NE("<none>", description());
}

TEST_F(TolvernSessionTest, WindowsAuthenticationNeverReadsTheCredentialProperties) {
  for (auto put : {&IVaultConnection::put_userName, &IVaultConnection::put_Password, &IVaultConnection::put_Domain})
    ASSERT_EQ(S_OK, (connection->*put)(nullptr));
  // Credentials mode reads them: the getter's failure is an inner COM error.
  EXPECT_EQ(static_cast<HRESULT>(0x80040016), open());
  // The getter's own code appears only in the text; the caller receives 0x80040016.
  EXPECT_EQ("Internal com error. (0x8004002a)", description());
  ASSERT_EQ(S_OK, connection->put_AuthenticationMode(AmeWinAuthentication));
  // Opening may still fail for other reasons in this mode, so the test rules out the credential
  // error and does not ask for S_OK.
  EXPECT_NE(static_cast<HRESULT>(0x80040016), open());
  EXPECT_EQ(std::string::npos, description().find("0x8004002a"));
}

TEST_F(TolvernSessionTest, AnUnknownModeConnectsToNothing) {
  // The setter accepts a value it has no mode for; the refusal comes when a session is opened,
  // before any connection is made.
  ASSERT_EQ(S_OK, connection->put_AuthenticationMode(static_cast<AuthenticationModeEnum>(7)));
  EXPECT_EQ(E_FAIL, open());
  EXPECT_EQ("Failed to create diva connection object - unknown authentication mode", description());
  EXPECT_EQ(0, service->connections());
}

TEST_F(TolvernSessionTest, ANegativePortReachesTheListenerOnItsSixteenBits) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  const int on = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // 32769 does not fit a SHORT and wraps to 32769 - 65536 = -32767, the value given to put_Port
  // below. The listener is reached only if the client takes those sixteen bits as unsigned.
  address.sin_port = htons(32769);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 16) != 0) {
    ::close(listener);
    // The thread has not started yet, so leaving here needs no join.
    GTEST_SKIP() << "port 32769 is taken on this machine";
  }
  // Takes every connection and drops it at once: the client fails, having reached it.
  std::atomic<int> accepted{0};
  std::atomic<bool> stop{false};
  std::thread peer([&] {
    while (!stop) {
      pollfd p{listener, POLLIN, 0};
      // Waits at most 20 ms at a time so that the loop notices stop; a blocking accept with no
      // client would keep join waiting.
      if (::poll(&p, 1, 20) != 1) continue;
      const int fd = ::accept(listener, nullptr, nullptr);
      if (fd >= 0) {
        ++accepted;
        ::close(fd);
      }
    }
  });
  ASSERT_EQ(S_OK, connection->put_Port(-32767));
  EXPECT_EQ(static_cast<HRESULT>(0x80040008), open());
  // The thread uses the listener and these locals by reference, so it is stopped and joined before
  // the socket is closed.
  stop = true;
  peer.join();
  ::close(listener);
  // Asks for at least one connection, as the client may try more than once.
  EXPECT_GE(accepted.load(), 1);
}

}  // namespace
