// Connecting to a vault with the process's Windows logon: NTLM through
// GSSAPI and gss-ntlmssp, against a real acceptor in the stand-in
// management service's process. Each side has its own user file.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/settings.h"
#include "tests/support/management_service.h"
#include "tests/support/skipped_sleeps.h"
#include "tests/support/vault_test_environment.h"
#include "vault_protocol/diva_interface2.h"

// gss-ntlmssp leaks (suppressed in the shared test main); OpenSSL has no
// frame pointers, so stacks are unwound the slow way to reach its frame.
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }

namespace {

using DIVA::DivaClientEnum;
using DIVA::DIVAClient::DIVACommAuthroizeError;
using DIVA::DIVAInterface::ConnectionDetailsWinAuth;
using DIVA::DIVAInterface::DIVAInterface2;
using vault_test::ManagementService;

// The procedure number of the Windows logon, used both to script its answers and to pick its calls
// out of the record.
constexpr std::uint32_t kWinAuth = 254;

// Sets up one account, alice, on both sides. The service gets its user file through its own
// environment and the client through that of this process, so a test can change the client's
// password and leave the service's as it is.
class DIVAInterface2NtlmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string serverUsers = vault_test::root() + "/service-users";
    vault_test::write_file(serverUsers, "VAULT:alice:right-password\n");
    useClientPassword("right-password");
    ::setenv("NTLMUSER", "alice", 1);
    // A static of the client class, shared by all tests in the process, so it is put back to -1
    // before each of these.
    DIVA::DIVAClient::Client::sockTimeOut = -1;
    service = std::make_unique<ManagementService>(std::vector<std::string>{"NTLM_USER_FILE=" + serverUsers});
  }

  // Rewrites the client's file only. The running service was started with the path of its own file
  // and keeps the password it knows.
  void useClientPassword(const std::string& password) {
    const std::string clientUsers = vault_test::root() + "/client-users";
    vault_test::write_file(clientUsers, "VAULT:alice:" + password + "\n");
    ::setenv("NTLM_USER_FILE", clientUsers.c_str(), 1);
  }

  std::unique_ptr<DIVAInterface2> connect() {
    return std::make_unique<DIVAInterface2>(ConnectionDetailsWinAuth("127.0.0.1", service->port()), 10,
                                            DivaClientEnum{1});
  }

  // The exchange is refused with the text the vault gives (none: the fixed one).
  void expectRejected() {
    // Only the authorisation error is caught here. An exception of any other class leaves the
    // function and fails the test.
    try {
      connect();
      ADD_FAILURE() << "accepted";
    } catch (const DIVACommAuthroizeError& e) {
      EXPECT_STREQ("User credentials were rejected.", e.what());
    }
  }

  // The calls of all connections since the service started, in order of arrival. A test with
  // several connections has to pick out its own.
  std::vector<ManagementService::Call> winAuthCalls() {
    std::vector<ManagementService::Call> out;
    for (const auto& call : service->calls())
      if (call.procedure == kWinAuth) out.push_back(call);
    return out;
  }

  // Declared before the service and therefore destroyed after it, so it is in place for as long as
  // the service exists.
  vault_test::SkippedSleeps noWaits;
  std::unique_ptr<ManagementService> service;
};

TEST_F(DIVAInterface2NtlmTest, TheRightPasswordIsAcceptedWithRawNtlmTokens) {
  service->setVersions(5724, 6, 1, 0);
  auto vault = connect();
  EXPECT_EQ(6, vault->getVersion().major);
  std::vector<std::uint32_t> procedures;
  for (const auto& call : service->calls()) procedures.push_back(call.procedure);
  // NTLM needs two messages from the client, the negotiation and the answer to the challenge, so
  // procedure 254 is called twice. The system information (3) follows only once the logon is
  // accepted.
  EXPECT_EQ((std::vector<std::uint32_t>{1, kWinAuth, kWinAuth, 3}), procedures);
  const auto rounds = winAuthCalls();
  ASSERT_EQ(2u, rounds.size());
  for (const auto& round : rounds) {
    ASSERT_TRUE(round.decoded);
    // The length of 8 is given because the signature ends in a zero byte, which a plain literal
    // would drop. compare() returns 0 when the bytes are equal.
    EXPECT_EQ(0, round.argument[1].compare(0, 8, std::string("NTLMSSP\0", 8)));  // raw NTLMSSP, as SSPI's
    // Argument 0 is the length of the token in argument 1.
    EXPECT_EQ(std::to_string(round.argument[1].size()), round.argument[0]);
  }
}

// The client accepts a logon only if its own mechanism has completed and the vault reports status
// 1. Each case breaks one part of this, and the last one shows that the same service still accepts
// a proper exchange.
TEST_F(DIVAInterface2NtlmTest, RefusedExchanges) {
  useClientPassword("wrong-password");
  expectRejected();  // the acceptor refuses

  useClientPassword("right-password");
  // This answers the first round with status 0 and no token, so the client has nothing to continue
  // with.
  service->setAnswers(kWinAuth, {ManagementService::Answer{{"0", "0", ""}, {}, false, {}}});
  expectRejected();  // an empty token while the exchange goes on

  // The empty first answer leaves round one to the real acceptor, so the exchange gets as far as
  // its last round before the scripted 0 arrives.
  service->setAnswers(kWinAuth, {ManagementService::Answer{}, ManagementService::Answer{{"0"}, {}, false, {}}});
  expectRejected();  // status 0 once the exchange completed

  // The vault claims success in round one, when the client has sent only its first message. The
  // status alone must not be enough.
  service->setAnswers(kWinAuth, {ManagementService::Answer{{"1"}, {}, false, {}}});
  expectRejected();  // status 1 before the mechanism completed

  // An empty list takes the scripted answers away and the real acceptor is back in charge.
  service->setAnswers(kWinAuth, {});
  connect();  // and the right one still passes
}

TEST_F(DIVAInterface2NtlmTest, ClientTypeAndGuidTravelFromTheirProtocolVersions) {
  const struct {
    std::uint32_t protocol;
    std::size_t values;
  } cases[] = {{5707, 2}, {5708, 3}, {5711, 3}, {5712, 4}};
  // Length and token are sent at 5707. The client type joins them at 5708 and the GUID at 5712, so
  // the pairs 5707/5708 and 5711/5712 mark the two borders.
  for (const auto& c : cases) {
    service->setVersions(c.protocol, 6, 0, 0);
    connect();
    // The list grows with each case, so only its last entry belongs to the connection just made.
    const auto rounds = winAuthCalls();
    ASSERT_FALSE(rounds.empty());
    ASSERT_TRUE(rounds.back().decoded) << c.protocol;
    ASSERT_EQ(c.values, rounds.back().argument.size()) << c.protocol;
    if (c.values >= 3) {
      EXPECT_EQ("1", rounds.back().argument[2]);
    }
    if (c.values == 4) {
      EXPECT_EQ(DIVAInterface2::s_strClientGuid, rounds.back().argument[3]);
    }
  }
}

TEST_F(DIVAInterface2NtlmTest, WithoutTheMechanismNothingIsSent) {
  const std::string empty = vault_test::root() + "/no-mechanisms.conf";
  // An empty mechanism list leaves GSSAPI without NTLM, so no first token can be produced.
  vault_test::write_file(empty, "");
  ::setenv("GSS_MECH_CONFIG", empty.c_str(), 1);
  try {
    connect();
    ADD_FAILURE();
  } catch (const DIVACommAuthroizeError& e) {
    const std::string text = e.what();
    // Position 0 means that the text begins with this sentence. What follows it is left open.
    EXPECT_EQ(0u, text.find("Windows authentication is not available on this system: ")) << text;
  }
  // Only the logon calls are checked; the version call comes before them.
  EXPECT_TRUE(winAuthCalls().empty());
}

// Two connects at the same time make two rounds each. The rounds must arrive in pairs by
// connection, so one thread finishes its exchange before the other begins.
TEST_F(DIVAInterface2NtlmTest, ThreadsAuthenticateOneAfterTheOther) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([this] { connect(); });
  for (auto& t : threads) t.join();
  const auto rounds = winAuthCalls();
  ASSERT_EQ(4u, rounds.size());
  EXPECT_EQ(rounds[0].connection, rounds[1].connection);
  EXPECT_EQ(rounds[2].connection, rounds[3].connection);
  EXPECT_NE(rounds[0].connection, rounds[2].connection);
}

}  // namespace

namespace {

// Only a Windows logon reaches vaults older than 5.1, where the role rule lives.
TEST_F(DIVAInterface2NtlmTest, VaultsBefore42AnswerRoleOneWithoutACall) {
  const struct {
    std::uint32_t minor, build;
    bool asks;
  } cases[] = {{1, 9, false}, {2, 0, true}};
  for (const auto& c : cases) {
    service->setVersions(5724, 4, c.minor, c.build);
    // Status -2 and role 7 differ from the local answer of 1 and 1, so the values show whether the
    // vault was asked.
    service->setAnswers(DIVA::DIVA_GET_CURRENT_USER_ROLE, {ManagementService::Answer{{"-2", "7"}, {}, false, {}}});
    auto vault = connect();
    unsigned role = 0;
    // Version 4.1.9 gets status 1 and role 1 from the client itself, while 4.2.0 passes on the
    // vault's -2 and 7. The role is written even with a negative status.
    EXPECT_EQ(c.asks ? -2 : 1, vault->GetCurrentUserRole(&role)) << c.minor;
    EXPECT_EQ(c.asks ? 7u : 1u, role);
    role = 0;
    vault->getCurrentUserRole(role);
    EXPECT_EQ(c.asks ? 7u : 1u, role);
    std::size_t asked = 0;
    // The comparison adds 1 for each matching call. Two are expected from 4.2.0 on, one for the
    // pointer form and one for the reference form.
    for (const auto& call : service->calls()) asked += call.procedure == DIVA::DIVA_GET_CURRENT_USER_ROLE;
    EXPECT_EQ(c.asks ? 2u : 0u, asked) << c.minor;
    // The form returning the role always asks.
    EXPECT_EQ(7u, vault->getCurrentUserRole());
    // Released while its service still runs, since vaults this old are sent a disconnect by the
    // destructor.
    vault.reset();
    // A new service starts with an empty record. The call made by the returning form in the first
    // case would otherwise raise the second count from 2 to 3.
    service = std::make_unique<ManagementService>(
        std::vector<std::string>{"NTLM_USER_FILE=" + vault_test::root() + "/service-users"});
  }
}

}  // namespace
