// The vault protocol client against the stand-in management service, which
// runs as its own process on a loopback port.

#include "vault_protocol/diva_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "config/global_setting_helper_adapter.h"
#include "logging/batutil.h"
#include "platform/window_messages.h"
#include "tests/support/log_file_fixture.h"
#include "tests/support/management_service.h"
#include "tests/support/smtp_test_servers.h"
#include "vault_protocol/diva_calls.h"
#include "vault_protocol/diva_interface2.h"

namespace {

using DIVA::DIVAClient::Client;
using DIVA::DIVAClient::DIVACommAuthroizeError;
using DIVA::DIVAClient::DIVACommError;
using DIVA::DIVAClient::NoArgument;
using DIVA::DIVAClient::StatusResult;
using DIVA::DIVAInterface::DIVAInterface2;
using vault_test::ManagementService;
namespace calls = DIVA::DIVAClient;

// Procedure 5 has no row in the stand-in: its answers are raw results.
constexpr std::uint32_t kRaw = 5;
// The length argument is needed: built from the literal alone, the string would stop at the first
// zero byte and be empty. As a result these four bytes are one word of value 0.
const std::string kStatusZero("\0\0\0\0", 4);
const ManagementService::Answer kOk = ManagementService::raw(kStatusZero);

// Only the argument type varies. Calls of any argument shape go to the same procedure, so answers
// queued for kRaw serve them all.
template <class Argument>
using StatusCall = calls::CallRow<kRaw, Argument, StatusResult>;

// Writes two digits a byte with a space before each fourth byte, so that words line up as in the
// expected records. Bytes left at the end form a shorter group: a length of 3 and "abc" give
// "00000003 616263".
std::string hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Without the cast a byte such as 0xff could be negative where char is signed, and the shift
    // below would index before the digit table.
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (i && i % 4 == 0) out += ' ';
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// Has to run before the test's first connect(): the time-out is read when a Client is built while
// sockTimeOut is still -1, and later changes are not picked up.
void setSetting(const char* name, std::int32_t value) {
  CGlobalSettingHelperAdapter<CRegFactoryRetriever>()->updateGlobalSetting(name, value);
}

// Gives each test a fresh service and an unread time-out. A test changes settings first, then
// connects, queues answers for a procedure, makes its calls, and last compares what the service
// recorded in calls().
class DIVAClientTest : public vault_test::LogFileTest {
 protected:
  void SetUp() override {
    LogFileTest::SetUp();
    // The value is static, so the time-out read by one test's client would otherwise stay in force
    // for the next test.
    Client::sockTimeOut = -1;  // as in a new process
    service = std::make_unique<ManagementService>();
  }
  std::unique_ptr<Client> connect() { return std::make_unique<Client>("127.0.0.1", service->port()); }

  // Clients are locals of the test bodies, so they are gone before the fixture, and this service
  // with it, is destroyed.
  std::unique_ptr<ManagementService> service;
};

// The call header: length, xid, call, RPC 2, program 600000002, version
// 5724, procedure, four zero words of credential and verifier.
std::string header(const char* length, const char* xid, const char* procedure) {
  // The length word counts itself: the eleven words here make 44 bytes, 0x2c, which is the whole
  // record of a call without an argument.
  return std::string(length) + " " + xid + " 00000000 00000002 23c34602 0000165c " + procedure +
         " 00000000 00000000 00000000 00000000";
}

// Sends one call for each argument shape over a single connection and compares the raw bytes with
// records written out by hand, so that an error in the client's encoder cannot hide in the
// expectation.
TEST_F(DIVAClientTest, CallRecordsAsTypedByHand) {
  auto client = connect();
  // The refusal goes to the first call and the good status to the next, which shows that a refused
  // call still uses up its transaction id.
  service->setAnswers(kRaw, {ManagementService::fault({"accept=3"}), kOk});
  EXPECT_THROW(DIVAInterface2::invoke<StatusCall<NoArgument>>(*client), DIVACommError);  // xid 1 fails
  EXPECT_EQ(0, DIVAInterface2::invoke<StatusCall<NoArgument>>(*client).status);          // xid 2 all the same
  DIVAInterface2::invoke<StatusCall<calls::OneWord>>(*client, {7});
  // The second word has all its bits set, so a value narrowed on its way to the wire would show.
  DIVAInterface2::invoke<StatusCall<calls::TwoWords>>(*client, {1, 0xFFFFFFFF});
  DIVAInterface2::invoke<StatusCall<calls::OneString>>(*client, {"abc"});
  // An empty string is sent as a zero length word with no bytes after it.
  DIVAInterface2::invoke<StatusCall<calls::TwoStrings>>(*client, {"", "xy"});
  DIVAInterface2::invoke<StatusCall<calls::WordAndString>>(*client, {2, "abcde"});
  DIVAInterface2::invoke<StatusCall<calls::WordAndTwoStrings>>(*client, {3, "a", "bcdef"});
  EXPECT_EQ(8u, client->transactionId());

  // Lengths follow from the unpadded strings. Transaction 6 is 44 + 4 + 0 + 4 + 2 = 54 bytes,
  // 0x36. In transaction 8 the single byte 61 is followed directly by the next length word, so
  // that word straddles two groups: 61000000 05626364.
  const std::vector<std::string> expected = {
      header("0000002c", "00000001", "00000005"),
      header("0000002c", "00000002", "00000005"),
      header("00000030", "00000003", "00000005") + " 00000007",
      header("00000034", "00000004", "00000005") + " 00000001 ffffffff",
      header("00000033", "00000005", "00000005") + " 00000003 616263",  // no padding
      header("00000036", "00000006", "00000005") + " 00000000 00000002 7879",
      header("00000039", "00000007", "00000005") + " 00000002 00000005 61626364 65",
      header("0000003e", "00000008", "00000005") + " 00000003 00000001 61000000 05626364 6566",
  };
  const auto received = service->calls();
  // Fatal, because the loop below indexes the received calls by the expected count.
  ASSERT_EQ(expected.size(), received.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(expected[i], hex(received[i].raw)) << i;
    EXPECT_EQ(i + 1, received[i].xid);
    // The refused first call did not make the client reconnect.
    EXPECT_EQ(1, received[i].connection);
  }
}

// The result is a tuple whose second element is the protocol version. The other numbers given to
// setVersions differ from 5707, so taking the wrong field would fail.
TEST_F(DIVAClientTest, TheRowOfProcedureOneDecodesTheVersion) {
  service->setVersions(5707, 6, 2, 0);
  auto client = connect();
  EXPECT_EQ(5707u, std::get<1>(DIVAInterface2::invoke<calls::GetVersionCall>(*client)));
  const auto received = service->calls();
  ASSERT_EQ(1u, received.size());
  EXPECT_TRUE(received[0].decoded);
  EXPECT_EQ(1u, received[0].procedure);
}

TEST_F(DIVAClientTest, ReplyHeadersGiveTheirClassKindAndReason) {
  // The cases keep pointers into these two strings, so both must outlive the table and stay
  // unmodified.
  const std::string internal = "DIVA internal error";
  const std::string authorize = "Failed to authorize user or user possesses insufficient privilege";
  struct Case {
    // Each text sets one field of the reply header, and several can be combined, as reply=1 with
    // reject=2.
    std::vector<std::string> faults;
    const char* kind;  // null: std::runtime_error "Expecting REPLY"
    // Compared with reason(), while kind is compared with what(). It plays no part where kind is
    // null.
    std::string reason;
  };
  std::vector<Case> cases = {
      {{"accept=1"}, internal.c_str(), "RPC program unavailable"},
      {{"accept=2"}, internal.c_str(), "RPC program mismatch"},
      {{"accept=3"}, internal.c_str(), "RPC procedure unavailable"},
      {{"accept=4"}, internal.c_str(), "RPC bad arguments supplied"},
      {{"accept=5"}, internal.c_str(), "RPC system error"},
      {{"accept=6"}, internal.c_str(), "RPC message generic error"},
      {{"accept=7"}, internal.c_str(), "RPC message generic error"},
      {{"accept=8"}, internal.c_str(), "RPC program unavailable"},  // like 1, without version words
      {{"accept=9"}, internal.c_str(), "RPC program mismatch"},
      {{"accept=10"}, internal.c_str(), "RPC procedure unavailable"},
      {{"accept=11"}, internal.c_str(), "RPC bad arguments supplied"},
      {{"accept=12"}, internal.c_str(), "RPC system error"},
      {{"reply=1", "reject=0"}, internal.c_str(), "RPC message sequence mismatch"},
      {{"reply=1", "reject=2"}, internal.c_str(), "RPC message is not accepted"},
      {{"reply=2"}, internal.c_str(), "RPC message is not accepted"},
      {{"type=0"}, nullptr, ""},
      {{"xid=-1"}, internal.c_str(), "RPC message identifiers mismatched."},  // the earlier call's id
  };
  // Indexed by the auth value of the loop below, so the number of entries and the loop's bound of
  // 6 must change together. Values 0 and 6 add nothing to the general text.
  const char* const authTexts[] = {"",
                                   " - bogus credentials (seal broken).",
                                   " - user credentials were rejected.",
                                   " - bogus verifier (seal broken).",
                                   " - verifier expired or was replayed.",
                                   " - rejected due to security reasons.",
                                   ""};
  for (int auth = 0; auth <= 6; ++auth)
    cases.push_back({{"reply=1", "reject=1", "auth=" + std::to_string(auth)},
                     authorize.c_str(),
                     std::string("RPC message authentication error") + authTexts[auth]});

  // One connection serves all the cases, so bytes left unread by one case would upset the next.
  auto client = connect();
  for (const Case& c : cases) {
    std::string where;
    for (const std::string& f : c.faults) where += f + " ";
    // The result behind the faulty header is a good status 0, so only the header can make the call
    // fail.
    service->setAnswers(kRaw, {ManagementService::raw(kStatusZero, c.faults)});
    StatusResult result;
    try {
      // Calls the client directly, because DIVAInterface2::invoke changes the class of some
      // exceptions and this test is about the original one.
      client->call(kRaw, NoArgument(), result);
      ADD_FAILURE() << where << "passed";
    } catch (const DIVACommError& e) {
      ASSERT_NE(nullptr, c.kind) << where;
      // An authentication refusal in the reply header also arrives as the plain class. It is told
      // apart by its text, not by its type.
      EXPECT_EQ(nullptr, dynamic_cast<const DIVACommAuthroizeError*>(&e)) << where;
      EXPECT_STREQ(c.kind, e.what()) << where;
      EXPECT_EQ(c.reason, e.reason()) << where;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(nullptr, c.kind) << where;
      EXPECT_STREQ("Expecting REPLY", e.what()) << where;
    }
    // A complete reply leaves the connection in step.
    service->setAnswers(kRaw, {kOk});
    client->call(kRaw, NoArgument(), result);
    EXPECT_EQ(0, result.status) << where;
  }
}

// Once a reply breaks off or its length cannot be believed, the client no longer knows where the
// next reply would begin. It must then refuse further calls rather than read from the middle of a
// record.
TEST_F(DIVAClientTest, CutOrMisframedRepliesFailAndLeaveTheConnectionUnusable) {
  // A peer that closes in the normal way leaves no socket error, hence the 0. A time-out gives
  // 10060 in the tests further down.
  const std::string receiveFailure = "Failed to receive all data from socket due to the error: 0";
  struct Case {
    std::vector<std::string> faults;
    std::string kind;
    std::string reason;
  };
  // Lengths 3 and 0 are smaller than the length word itself, which the length includes. The
  // largest signed value checks the upper end, where the client must refuse before waiting for so
  // many bytes.
  const Case cases[] = {
      {{"cut=30"}, receiveFailure, ""},  // closed mid-reply: its zeros would read as success
      {{"cut=2"}, receiveFailure, ""},   // closed inside the length word
      {{"length=3"}, "DIVA internal error", "RPC reply length 3 is out of range."},
      {{"length=0"}, "DIVA internal error", "RPC reply length 0 is out of range."},
      {{"length=0x7FFFFFFF"}, "DIVA internal error", "RPC reply length 2147483647 is out of range."},
  };
  for (const Case& c : cases) {
    // A client per case, since each case leaves its connection unusable.
    auto client = connect();
    // The good second answer would let a later call pass if it were sent, so the refusal below has
    // to come from the client.
    service->setAnswers(kRaw, {ManagementService::raw(kStatusZero, c.faults), kOk});
    StatusResult result;
    try {
      client->call(kRaw, NoArgument(), result);
      ADD_FAILURE() << c.faults[0] << " passed";
    } catch (const DIVACommError& e) {
      EXPECT_EQ(c.kind, e.what()) << c.faults[0];
      EXPECT_EQ(c.reason, e.reason()) << c.faults[0];
    }
    // Anything but 0, which a caller would take for success.
    EXPECT_EQ(-1, result.status);
    try {
      client->call(kRaw, NoArgument(), result);
      ADD_FAILURE() << c.faults[0] << ": a later call passed";
    } catch (const DIVACommError& e) {
      EXPECT_EQ("The connection is out of step after an incomplete reply or call.", e.reason()) << c.faults[0];
    }
  }

  // A reply of its length word alone: complete, but no header to decode.
  auto client = connect();
  // Length 4 is the smallest in range, so this reply passes the length check and fails only when
  // the first header word is decoded. That is why the exception is an overflow and not a
  // DIVACommError.
  service->setAnswers(kRaw, {ManagementService::raw("", {"length=4", "cut=4"})});
  StatusResult result;
  try {
    client->call(kRaw, NoArgument(), result);
    ADD_FAILURE();
  } catch (const std::overflow_error& e) {
    EXPECT_STREQ("Overflow in xdr - possible version mismatch", e.what());
  }
}

// The service answers after 1000 ms, long after the client gave up at 300 ms. If the connection
// stayed in use, the next call would find the old reply first in the stream.
TEST_F(DIVAClientTest, ACallAfterATimeOutDoesNotTakeTheLateReply) {
  setSetting("DivaSocketTimeout", 300);
  auto client = connect();
  service->setAnswers(kRaw, {ManagementService::raw(kStatusZero, {"delay=1000"}), kOk});
  StatusResult result;
  try {
    client->call(kRaw, NoArgument(), result);
    ADD_FAILURE();
  } catch (const DIVACommError& e) {
    // 10060 is the Winsock code for a time-out.
    EXPECT_STREQ("Failed to receive all data from socket due to the error: 10060", e.what());
  }
  EXPECT_THROW(client->call(kRaw, NoArgument(), result), DIVACommError);
  EXPECT_EQ(1u, service->calls().size());  // the second call was never sent
}

// "DivaSocketTimeout" bounds a whole reply, however its bytes trickle in: a
// reply claiming 4,000 bytes and sent a byte every half second fails as a
// silent server's does, within the time-out and a second, and the
// connection is out of step.
TEST_F(DIVAClientTest, ADrippingReplyFailsAsASilentOneWithinItsTimeOut) {
  setSetting("DivaSocketTimeout", 1000);
  auto client = connect();
  // At two bytes a second the full reply would take over half an hour. Each byte comes well inside
  // the 1000 ms, so a limit that started afresh with each read would never expire.
  service->setAnswers(kRaw, {ManagementService::raw(std::string(4000, '\0'), {"drip=500"}), kOk});
  StatusResult result;
  // The steady clock is not moved by changes to the system time, which could otherwise spoil the
  // measurement.
  const auto start = std::chrono::steady_clock::now();
  try {
    client->call(kRaw, NoArgument(), result);
    ADD_FAILURE();
  } catch (const DIVACommError& e) {
    EXPECT_STREQ("Failed to receive all data from socket due to the error: 10060", e.what());
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2000));
  EXPECT_THROW(client->call(kRaw, NoArgument(), result), DIVACommError);  // out of step: never sent
  EXPECT_EQ(1u, service->calls().size());
}

// The first client replaces the -1 in sockTimeOut with 1500. The second finds a value there and
// does not look at the setting, now 2500.
TEST_F(DIVAClientTest, OnlyTheFirstClientReadsTheTimeOut) {
  setSetting("DivaSocketTimeout", 1500);
  auto first = connect();
  setSetting("DivaSocketTimeout", 2500);
  auto second = connect();
  EXPECT_EQ(1500, Client::sockTimeOut.load());
  // Winsock gives this option as a DWORD in milliseconds, so it compares directly with the
  // setting. Asking the second client's socket shows that the shared value is also applied to it.
  DWORD timeOut = 0;
  int size = sizeof timeOut;
  ASSERT_EQ(0,
            winsock::getsockopt(second->socket(), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<char*>(&timeOut), &size));
  EXPECT_EQ(1500u, timeOut);
}

TEST_F(DIVAClientTest, ConnectFailuresNameTheHost) {
  try {
    // Port 0 gives the text of a failed address look-up, although the host itself is a valid
    // address.
    Client("127.0.0.1", 0);
    ADD_FAILURE();
  } catch (const DIVACommError& e) {
    EXPECT_STREQ("Could not translate host '127.0.0.1' to a service address.", e.what());
  }
  // Nothing listens on this port, so the connection is refused with 10061 and does not run into a
  // time-out.
  const unsigned short unused = static_cast<unsigned short>(vault_test::free_loopback_port());
  try {
    Client("127.0.0.1", unused);
    ADD_FAILURE();
  } catch (const DIVACommError& e) {
    EXPECT_EQ(
        "Could not make a DIVA connection to the host '127.0.0.1' due to the error:10061. Please verify the "
        "AdminService is running.",
        std::string(e.what()));
    // The advice for the user is in what(), the system's explanation of the code in reason().
    EXPECT_EQ("DIVA Communication Error (10061) : The target machine refused the connection.", e.reason());
  }
}

// Destroying one copy leaves the connection open for the others, whereas closeClient() on one copy
// closes it for all of them.
TEST_F(DIVAClientTest, CopiesShareOneConnectionClosedOnce) {
  auto client = connect();
  auto copy = std::make_unique<Client>(*client);
  EXPECT_EQ(client->socket(), copy->socket());
  // Nothing has been sent yet, so no reply can be waiting.
  EXPECT_FALSE(copy->DataWaiting(0));
  copy.reset();  // the original keeps the connection
  StatusResult result;
  service->setAnswers(kRaw, {kOk});
  client->call(kRaw, NoArgument(), result);
  EXPECT_EQ(0, result.status);

  Client other(*client);
  other.closeClient();
  // The close went through another copy, so a 0 here means that the socket is shared state and not
  // a value each copy holds.
  EXPECT_EQ(0u, client->socket());
  EXPECT_THROW(client->call(kRaw, NoArgument(), result), DIVACommError);
}

// invoke() logs a failure and then throws a new exception of a more general class, so callers get
// the text but cannot rely on the original type.
TEST_F(DIVAClientTest, EachFailedCallIsLoggedOnceAndRaisedAsItsBase) {
  const std::string log = openLog();
  auto client = connect();
  service->setAnswers(kRaw, {ManagementService::fault({"accept=5"})});
  EXPECT_THROW(DIVAInterface2::invoke<StatusCall<NoArgument>>(*client), DIVACommError);

  // A result shorter than its decoder: the overflow comes back as a plain std::exception.
  service->setAnswers(kRaw, {ManagementService::raw("")});
  bool overflowSeen = false;
  try {
    DIVAInterface2::invoke<StatusCall<NoArgument>>(*client);
  } catch (const std::overflow_error&) {
    // Reached only if the exception kept its own type. The more general clause after it is the
    // expected way out.
    overflowSeen = true;
  } catch (const std::exception& e) {
    EXPECT_STREQ("Overflow in xdr - possible version mismatch", e.what());
  }
  EXPECT_FALSE(overflowSeen);
  // The log is closed before its lines are read back.
  batutil_LogClose(nullptr, nullptr);

  const std::vector<std::string> lines = linesAfterBanner(log);
  // Two failures give two lines, so neither was logged a second time on its way out.
  ASSERT_EQ(2u, lines.size());
  // Text and reason are joined by " : ". The overflow has no reason, so its line ends after the
  // text.
  EXPECT_EQ("DIVA-E-0008 DIVA internal error : RPC system error", lines[0]);
  EXPECT_EQ("DIVA-E-0008 Overflow in xdr - possible version mismatch", lines[1]);
}

// A result whose decoder refuses the vault, as authentication does.
struct Refused {};
// Declared beside Refused so that argument-dependent lookup can find it from the call template. It
// throws without reading the result.
void decode(DIVA::RPCXDR::XDRReader&, Refused&) { throw DIVACommAuthroizeError("User credentials were rejected."); }

// The service's reply is good and the refusal comes from the decoder, so this follows the
// authorisation class through invoke(): the type is reduced to DIVACommError and the text is kept.
TEST_F(DIVAClientTest, AnAuthorisationErrorLeavesTheWrapperAsACommError) {
  auto client = connect();
  service->setAnswers(kRaw, {kOk});
  try {
    DIVAInterface2::invoke<calls::CallRow<kRaw, NoArgument, Refused>>(*client);
    ADD_FAILURE();
  } catch (const DIVACommError& e) {
    EXPECT_EQ(nullptr, dynamic_cast<const DIVACommAuthroizeError*>(&e));
    EXPECT_STREQ("User credentials were rejected.", e.what());
  }
}

// Below 5500 each asynchronous step is refused before anything is sent. From 5500 on,
// invokeAsync() sends and returns, the window gets a message when the reply arrives, and receive()
// reads it and makes the connection synchronous again.
TEST_F(DIVAClientTest, AsynchronousCallsFromProtocolVersion5500) {
  auto client = connect();
  HWND window = platform::create_message_window();
  const std::string refusal = "DIVA version must be >=5500 for asynchronous calls.";
  // Sets the version on the client directly, so no version call appears among the service's
  // records.
  client->setPeerProtocolVersion(5499);
  // receive() is included although no call is pending: the version refusal is what the caller must
  // see.
  for (auto step : std::vector<std::function<void()>>{
           [&] { client->checkAsyncAllowed(); }, [&] { client->makeAsynchronous(window, 1100); },
           [&] { client->makeSynchronous(); }, [&] { DIVAInterface2::receive<StatusCall<NoArgument>>(*client); }}) {
    try {
      step();
      ADD_FAILURE();
    } catch (const DIVACommError& e) {
      EXPECT_EQ(refusal, e.reason());
    }
  }
  EXPECT_TRUE(service->calls().empty());

  client->setPeerProtocolVersion(5500);
  // The word is 42, so it cannot be mistaken for the 0 of the next answer. The 300 ms delay leaves
  // time to see the call pending.
  service->setAnswers(kRaw, {ManagementService::raw(std::string("\0\0\0\x2a", 4), {"delay=300"}), kOk});
  DIVAInterface2::invokeAsync<StatusCall<NoArgument>>(*client, {}, window, 1100);
  EXPECT_TRUE(client->callPending());
  MSG message{};
  EXPECT_FALSE(platform::wait_message(window, &message, 50));  // the reply is not there yet
  ASSERT_TRUE(platform::wait_message(window, &message, 10000));
  EXPECT_EQ(1100u, message.message);
  // The socket in wParam lets a window tell which connection has a reply.
  EXPECT_EQ(client->socket(), message.wParam);
  EXPECT_EQ(42, DIVAInterface2::receive<StatusCall<NoArgument>>(*client).status);
  EXPECT_FALSE(client->callPending());
  EXPECT_FALSE(client->isAsynchronous());

  // Synchronous again: replies post nothing.
  EXPECT_EQ(0, DIVAInterface2::invoke<StatusCall<NoArgument>>(*client).status);
  // If the socket were still tied to the window, the reply just read would have posted a message
  // by now.
  EXPECT_FALSE(platform::wait_message(window, &message, 200));
  // The client goes first, so that no connection is left that could post to a destroyed window.
  client.reset();
  platform::destroy_message_window(window);
}

}  // namespace
