// Connecting to a vault by user name and password, against the stand-in
// management service in its own process.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/os_time.h"
#include "foundation/settings.h"
#include "foundation/string_encryption.h"
#include "tests/support/log_file_fixture.h"
#include "tests/support/management_service.h"
#include "vault_protocol/diva_interface2.h"

namespace {

using DIVA::DivaClientEnum;
using DIVA::DIVAVersion;
using DIVA::DIVAClient::DIVACommAuthroizeError;
using DIVA::DIVAClient::DIVACommError;
using DIVA::DIVAInterface::ConnectionDetails;
using DIVA::DIVAInterface::DIVAInterface2;
using vault_test::ManagementService;

// The protected checks, reachable from a test.
struct Vault : DIVAInterface2 {
  using DIVAInterface2::DIVAInterface2;
  // Forwards to the protected check of the base, which reports a vault that is too old by
  // throwing. A plain return therefore means that the feature is allowed.
  void verify(FeatureSet feature, std::uint16_t major, std::uint16_t minor, std::uint16_t build) const {
    VerifyLowerVaultVersion(feature, major, minor, build);
  }
};

// The recorded waits live in a function-local static because the sleep hook in SetUp() is a lambda
// without captures and cannot reach the fixture. SetUp() empties the list, so waits of an earlier
// test do not carry over.
std::vector<DWORD>& sleeps() {
  static std::vector<DWORD> recorded;
  return recorded;
}

// The test's own thread: background threads of the library sleep too.
std::thread::id& testThread() {
  // A default-constructed id equals that of no running thread, so nothing is recorded until
  // SetUp() stores the current one.
  static std::thread::id id;
  return id;
}

// The fixture's sleep, which moves its fixed clock on.
void (*&fixtureSleep())(DWORD) {
  // Returned by reference so that SetUp() can assign it. The hook calls it without a null check,
  // so it has to be set before the hook is installed.
  static void (*sleep)(DWORD) = nullptr;
  return sleep;
}

// Four bytes, highest first, as XDR lays out an integer: word(258) gives 00 00 01 02.
std::string word(std::uint32_t value) {
  const char bytes[4] = {static_cast<char>(value >> 24), static_cast<char>(value >> 16), static_cast<char>(value >> 8),
                         static_cast<char>(value)};
  // The explicit length keeps the zero bytes. Without it, word(0) would end at its first byte and
  // come out empty.
  return std::string(bytes, 4);
}
// A length word followed by the bare bytes, with no filling up to a multiple of four: text("e0")
// is 00 00 00 02 'e' '0', six bytes.
std::string text(const std::string& s) { return word(static_cast<std::uint32_t>(s.size())) + s; }

// Runs each test against a new service and records the waits between connection attempts. The
// waits go through the base fixture's clock, so the retry tests can check them without spending
// the time.
class DIVAInterface2ConnectTest : public vault_test::LogFileTest {
 protected:
  void SetUp() override {
    LogFileTest::SetUp();
    // The system source is installed just to get the previous one back as the return value, so
    // this must follow the base SetUp(), whose source is the one to wrap and later restore.
    saved_ = os_time::setSource(os_time::systemSource());
    os_time::Source source = saved_;
    fixtureSleep() = saved_.sleep;
    testThread() = std::this_thread::get_id();
    // Records the wait, then hands it to the fixture's sleep for any thread, so the clock still
    // moves on for the library's own threads.
    source.sleep = [](DWORD ms) {
      if (std::this_thread::get_id() == testThread()) sleeps().push_back(ms);
      fixtureSleep()(ms);
    };
    os_time::setSource(source);
    sleeps().clear();
    sys_setconfignum("UseNeedPIF", 999);  // two retries unless a test says otherwise
    // This is a static of the client class, so the value of 1000 set by the dripping test would
    // otherwise stay in force for the tests after it.
    DIVA::DIVAClient::Client::sockTimeOut = -1;
    service = std::make_unique<ManagementService>();
    service->setPassword("secret");
  }
  void TearDown() override {
    // Undone in the reverse order of SetUp(): the hook goes first, then the base takes down the
    // source beneath it.
    os_time::setSource(saved_);
    LogFileTest::TearDown();
  }

  // Reads the port from the running service, so it can be called only once SetUp() has created it.
  ConnectionDetails details(const std::string& user = "admin", const std::string& password = "secret") {
    return ConnectionDetails("127.0.0.1", service->port(), "DOM", user, password);
  }
  // The default of 10 leaves the number of retries to the settings, which with the fixture's
  // values means two. Another number, such as the 3 in the retry test, is taken as it stands.
  std::unique_ptr<Vault> connect(const ConnectionDetails& d, unsigned retries = 10) {
    return std::make_unique<Vault>(d, retries, DivaClientEnum{1});
  }
  // The procedure numbers in the order the service received them, over all connections since it
  // started. Tests that connect repeatedly must allow for the earlier calls.
  std::vector<std::uint32_t> procedures() {
    std::vector<std::uint32_t> out;
    for (const auto& call : service->calls()) out.push_back(call.procedure);
    return out;
  }

  std::unique_ptr<ManagementService> service;

 private:
  os_time::Source saved_;
};

TEST_F(DIVAInterface2ConnectTest, PasswordLoginAcceptedWithTheClientTypeFrom5708) {
  // 5707 is the last protocol version without the client type and 5708 the first with it, so the
  // two connections differ in that one value.
  for (std::uint32_t protocol : {5707u, 5708u}) {
    service->setVersions(protocol, 5, 7, 4);
    auto vault = connect(details());
    EXPECT_EQ(5, vault->getVersion().major);
    EXPECT_EQ(7, vault->getVersion().minor);
    EXPECT_EQ(4, vault->getVersion().build);
  }
  const auto calls = service->calls();
  // Asserted rather than expected, because the lines below index up to calls[4].
  ASSERT_EQ(6u, calls.size());  // 1, 4, 3 per connection; no 2 for 5.7.4
  const std::uint32_t order[] = {1, 4, 3, 1, 4, 3};
  for (std::size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(order[i], calls[i].procedure) << i;
  // Entries 1 and 4 are the authorisations (procedure 4) of the first and second connection.
  for (const auto* authorize : {&calls[1], &calls[4]}) {
    ASSERT_TRUE(authorize->decoded);
    EXPECT_EQ("DOM", authorize->argument[0]);
    EXPECT_EQ("admin", authorize->argument[1]);
    // Only the enciphered form travels, upper-case hex.
    EXPECT_EQ(std::string::npos, authorize->raw.find("secret"));
    // The user name serves as the key, so the password can be recovered only with the same name
    // that was sent as argument 1.
    EXPECT_EQ("secret", DecryptString(authorize->argument[2], "admin", 33, true));
    EXPECT_EQ(authorize->argument[2].find_first_not_of("0123456789ABCDEF"), std::string::npos);
  }
  // Domain, user and password make three values. The second connection adds the client type, the 1
  // that connect() passes as DivaClientEnum.
  EXPECT_EQ(3u, calls[1].argument.size());
  ASSERT_EQ(4u, calls[4].argument.size());
  EXPECT_EQ("1", calls[4].argument[3]);
}

// The version call and the authorisation each wait for one whole reply:
// a vault that drips its answer fails the connect as a silent one would,
// within "DivaSocketTimeout" and a second.
TEST_F(DIVAInterface2ConnectTest, ADrippingReplyFailsTheConnectWithinTheTimeOut) {
  DIVA::DIVAClient::Client::sockTimeOut = 1000;
  for (std::uint32_t procedure : {1u, 4u}) {
    // A new service for each procedure, so the dripping answer set for call 1 is not still in
    // place when call 4 is under test.
    auto fresh = std::make_unique<ManagementService>();
    fresh->setPassword("secret");
    fresh->setAnswers(procedure, {ManagementService::raw(std::string(4000, '\0'), {"drip=500"})});
    // The steady clock measures real time; the clock of os_time is replaced by the fixture and
    // would not show how long the socket waited.
    const auto start = std::chrono::steady_clock::now();
    try {
      std::make_unique<Vault>(ConnectionDetails("127.0.0.1", fresh->port(), "DOM", "admin", "secret"), 10,
                              DivaClientEnum{1});
      ADD_FAILURE() << procedure;
    } catch (const DIVA::DIVAClient::DIVACommError& e) {
      // 10060 is WSAETIMEDOUT, the Winsock number for a timed-out connection.
      EXPECT_STREQ("Failed to receive all data from socket due to the error: 10060", e.what()) << procedure;
    }
    // The bound also rules out a retry: with a limit of 1000 ms, a second attempt that timed out
    // would bring the total to at least 2000 ms.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2000)) << procedure;
  }
}

// With no user name the connect goes from the version call (1) straight to the system information
// (3), and procedure 4 is left out. Later tests use this to connect without a password.
TEST_F(DIVAInterface2ConnectTest, AnEmptyUserNameSkipsTheAuthorisation) {
  connect(details("", ""));
  EXPECT_EQ((std::vector<std::uint32_t>{1, 3}), procedures());
}

// After a refused password the client asks for the error list with procedure 93 and raises the
// text of its last entry: of 11 "first" and 12 "Bad password for admin", the second. An empty list
// gives the fixed text instead.
TEST_F(DIVAInterface2ConnectTest, RejectedPasswordsRaiseTheVaultsLastErrorText) {
  const struct {
    ManagementService::Answer errors;  // the reply of procedure 93
    std::string expected;
  } cases[] = {
      {{{"0",
         "11\x1f"
         "first\x1e"
         "12\x1f"
         "Bad password for admin"},
        {},
        false,
        {}},
       "Bad password for admin"},
      {ManagementService::raw(word(0) + word(0)), "User credentials were rejected."},
  };
  for (const auto& c : cases) {
    service->setAnswers(93, {c.errors});
    try {
      connect(details("admin", "wrong"));
      ADD_FAILURE();
    } catch (const DIVACommAuthroizeError& e) {
      EXPECT_EQ(c.expected, e.what());
    }
  }
  // The vault's refusal of the error query itself.
  service->setAnswers(93, {ManagementService::fault({"accept=5"})});
  // When procedure 93 itself fails, the connect still ends in the authorisation error class, so a
  // caller needs no separate handler for this case.
  try {
    connect(details("admin", "wrong"));
    ADD_FAILURE();
  } catch (const DIVACommAuthroizeError& e) {
    EXPECT_STREQ("DIVA internal error", e.what());
  }
  EXPECT_TRUE(sleeps().empty());  // a rejection is not retried
}

// The oldest version accepted with a password is 5.1.0. Below 5.5.0 the client also sends
// procedure 2 when the object is destroyed; from 5.5.0 on it sends nothing.
TEST_F(DIVAInterface2ConnectTest, OldVaultsAreRefusedAndOlderThan550GetADisconnect) {
  const struct {
    std::uint32_t major, minor, build;
    const char* refusal;  // null: accepted
  } refused[] = {
      {4, 9, 0, "The vault version 4.9.0 is not supported"},
      {5, 0, 9, "The vault version 5.0.9 is not supported"},
      {5, 1, 0, nullptr},
  };
  for (const auto& c : refused) {
    service->setVersions(5724, c.major, c.minor, c.build);
    try {
      connect(details());
      // Reached when the connect succeeded, which is right only for the rows without a refusal
      // text.
      EXPECT_EQ(nullptr, c.refusal);
    } catch (const DIVACommError& e) {
      ASSERT_NE(nullptr, c.refusal);
      EXPECT_STREQ(c.refusal, e.what());
    }
  }
  for (const DIVAVersion& version : {DIVAVersion{5, 4, 9}, DIVAVersion{5, 5, 0}}) {
    service->setVersions(5724, version.major, version.minor, version.build);
    // The service keeps the calls of earlier connections, so the new ones are counted from here.
    const std::size_t before = service->calls().size();
    // The returned pointer is a temporary and is destroyed at the end of this statement, so a
    // disconnect has been sent before the calls are read.
    connect(details());
    const auto calls = service->calls();
    // Version 5.4.9 makes the four calls 1, 4, 3, 2 and version 5.5.0 the three calls 1, 4, 3.
    ASSERT_EQ(before + (version.minor == 4 ? 4 : 3), calls.size());
    EXPECT_EQ(version.minor == 4 ? 2u : 3u, calls.back().procedure);
  }
}

TEST_F(DIVAInterface2ConnectTest, AFailedDisconnectIsLoggedNotRaised) {
  service->setVersions(5724, 5, 4, 9);
  // Version 5.4.9 is old enough to be sent a disconnect. The vault is kept in a variable so that
  // the fault can be set up between the connect and the destructor.
  auto vault = connect(details());
  service->setAnswers(2, {ManagementService::fault({"accept=5"})});
  const std::string log = openLog();
  // reset() runs the destructor and is noexcept, so an exception leaving it would end the process.
  // The destructor has to catch the failure and log it.
  EXPECT_NO_THROW(vault.reset());
  batutil_LogClose(nullptr, nullptr);
  EXPECT_EQ((std::vector<std::string>{
                "DIVA-E-0008 DIVA internal error : RPC system error",
                "QOLT-E-0003 Error in DIVA::DIVAInterface::DIVAInterface2::~DIVAInterface2: DIVA internal error"}),
            linesAfterBanner(log));
}

TEST_F(DIVAInterface2ConnectTest, ShortRepliesAreRetriedWithWaitsProtocolErrorsAreNot) {
  const std::string log = openLog();
  sleeps().clear();  // opening the log may wait for a new name
  service->setAnswers(1, {ManagementService::raw(word(0))});  // one word of three
  try {
    // The handlers run from the special classes to the general one. With std::exception first, it
    // would also take the two classes that must not appear here.
    connect(details());
    ADD_FAILURE();
  } catch (const std::overflow_error&) {
    ADD_FAILURE() << "raised as its own class";
  } catch (const DIVACommError&) {
    ADD_FAILURE() << "raised as a protocol error";
  } catch (const std::exception& e) {
    EXPECT_STREQ("Overflow in xdr - possible version mismatch", e.what());
  }
  // Two waits mean three attempts, and each attempt got no further than procedure 1, as the next
  // line checks.
  EXPECT_EQ((std::vector<DWORD>{2000, 2000}), sleeps());
  EXPECT_EQ((std::vector<std::uint32_t>{1, 1, 1}), procedures());
  batutil_LogClose(nullptr, nullptr);
  const std::string waiting =
      "QOLT-I-0001 Failed to connect to 127.0.0.1:" + std::to_string(service->port()) + ", waiting for 2 seconds ...";
  const auto lines = linesAfterBanner(log);
  EXPECT_EQ(2, std::count(lines.begin(), lines.end(), waiting));

  // Set retries: four attempts, waits 2, 2, 4.
  sleeps().clear();
  // The retries are now given by the caller. The third wait shows that the time grows from 2 to 4
  // seconds after the second retry.
  try {
    connect(details(), 3);
    ADD_FAILURE();
  } catch (const std::exception&) {
  }
  EXPECT_EQ((std::vector<DWORD>{2000, 2000, 4000}), sleeps());

  sleeps().clear();
  // A fault reported by the RPC layer is raised as DIVACommError after a single call, unlike the
  // short reply above, which was tried three times.
  service->setAnswers(1, {ManagementService::fault({"accept=4"})});
  const std::size_t before = service->calls().size();
  EXPECT_THROW(connect(details()), DIVACommError);
  EXPECT_EQ(before + 1, service->calls().size());
  EXPECT_TRUE(sleeps().empty());
}

TEST_F(DIVAInterface2ConnectTest, RetriesComeFromTheSettings) {
  // An empty reply counts as a short one and so takes the path that retries.
  service->setAnswers(1, {ManagementService::raw("")});
  // With this setting at 1 instead of the fixture's 999, the number of retries comes from
  // "AdminServiceConnectRetries": one retry, hence one wait of 2000.
  sys_setconfignum("UseNeedPIF", 1);
  sys_setconfignum("AdminServiceConnectRetries", 1);
  EXPECT_THROW(connect(details()), std::exception);
  EXPECT_EQ((std::vector<DWORD>{2000}), sleeps());
}

// The limit lies between 79 and 80 characters. A name of 80 fails in the client while the
// authorisation is being encoded, after the version call was answered.
TEST_F(DIVAInterface2ConnectTest, ALongUserNameFailsWhileEncoding) {
  try {
    connect(details(std::string(80, 'u')));
    ADD_FAILURE();
  } catch (const std::exception& e) {
    EXPECT_STREQ("User name is too long", e.what());
  }
  for (std::uint32_t p : procedures()) EXPECT_EQ(1u, p);  // procedure 4 never left the client
  // The failure is no protocol error, so it is retried like a short reply, although the same name
  // fails again each time.
  EXPECT_EQ(2u, sleeps().size());
  connect(details(std::string(79, 'u'), "secret"));  // the cipher takes a key of 79
}

TEST_F(DIVAInterface2ConnectTest, PackedProgramVersions) {
  const struct {
    std::uint32_t major, minor, build;
    DIVAVersion expected;
  } cases[] = {
      {5, 7, 4, {5, 7, 4}},
      {2, 5, 0, {2, 5, 0}},
      {3, 1, 2, {3, 1, 2}},
  };
  // Connected once, before the versions change: a password connect refuses old vaults such as
  // 4.9.0, so the low versions in the table are set on an open connection and read from the next
  // reply.
  auto vault = connect(details());
  for (const auto& c : cases) {
    service->setVersions(5724, c.major, c.minor, c.build);
    DIVA::DIVASystemInfo info;
    EXPECT_EQ(0, vault->GetSystemInfo(info));
    EXPECT_EQ(c.expected.major, info.major);
    EXPECT_EQ(c.expected.minor, info.minor);
    EXPECT_EQ(c.expected.build, info.build);
  }
}

TEST_F(DIVAInterface2ConnectTest, SystemInformationAtEachProtocolVersion) {
  for (std::uint32_t protocol = 1; protocol <= 6; ++protocol) {
    service->setVersions(protocol, 5, 7, 4);
    auto vault = connect(details("", ""));
    // Declared inside the loop so that fields a protocol version does not carry show their
    // defaults and not values from the round before.
    DIVA::DIVASystemInfo info;
    EXPECT_EQ(0, vault->getSystemInfo(info));
    EXPECT_EQ("text1", info.text1);
    EXPECT_EQ(11u, info.number1);
    EXPECT_EQ("text2", info.text2);
    // 65538 is 0x00010002, so the upper half is 1 and the lower half 2. Protocol 1 does not carry
    // the number and both stay 0.
    EXPECT_EQ(protocol >= 2 ? 1 : 0, info.pairHigh) << protocol;  // 65538
    EXPECT_EQ(protocol >= 2 ? 2 : 0, info.pairLow) << protocol;
    EXPECT_EQ(protocol >= 4 ? "text3" : "", info.text3) << protocol;
    EXPECT_EQ(protocol >= 4 ? "text4" : "", info.text4) << protocol;
    EXPECT_EQ(5, info.byte1);
    EXPECT_EQ(22u, info.number2);
    EXPECT_EQ(protocol >= 5 ? 33u : 0u, info.number3) << protocol;
    EXPECT_EQ(protocol >= 6 ? 6 : 0, info.byte2) << protocol;
    EXPECT_EQ(7, vault->getVersion().minor);
  }
  // The status is the last word, whatever it says.
  service->setVersions(6, 5, 7, 4);
  auto vault = connect(details("", ""));
  // Set after connect(), since connecting makes call 3 itself. The last of the twelve values, -7,
  // is returned as the status, and the fields before it are still filled in.
  service->setAnswers(3, {{{"a", "1", "b", "0", "c", "d", "0", "0", "0", "0", "0", "-7"}, {}, false, {}}});
  DIVA::DIVASystemInfo info;
  EXPECT_EQ(-7, vault->getSystemInfo(info));
  EXPECT_EQ("a", info.text1);
}

TEST_F(DIVAInterface2ConnectTest, ErrorListsKeepTenEntriesAndStayInStep) {
  auto vault = connect(details("", ""));
  // Builds n entries of a code and a text: entries(2) holds 100 "e0" and 101 "e1".
  auto entries = [](int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += word(100 + i) + text("e" + std::to_string(i));
    return out;
  };
  // A reply is the status, the count and then the entries. The count is reported as sent, so
  // 0xFFFFFFFF arrives as -1 and 12 stays 12, while at most ten entries are kept. A caller must
  // not use the count as the bound for reading the entries.
  const struct {
    std::string reply;
    std::int32_t count;
    int kept;
  } cases[] = {
      {word(0) + word(0), 0, 0},
      {word(0) + word(0xFFFFFFFF), -1, 0},
      {word(0) + word(10) + entries(10), 10, 10},
      {word(0) + word(12) + entries(12), 12, 10},
  };
  for (const auto& c : cases) {
    service->setAnswers(93, {ManagementService::raw(c.reply)});
    DIVA::ErrorList errors;
    EXPECT_EQ(0, vault->GetErrors(1, errors));
    EXPECT_EQ(c.count, errors.count);
    for (int i = 0; i < c.kept; ++i) {
      EXPECT_EQ(100u + i, errors.entries[i].code);
      EXPECT_EQ("e" + std::to_string(i), errors.entries[i].text);
    }
  }
  // A count beyond the reply fails without reading past it.
  service->setAnswers(93, {ManagementService::raw(word(0) + word(1000000))});
  DIVA::ErrorList errors;
  EXPECT_THROW(vault->GetErrors(1, errors), std::exception);
  const auto calls = service->calls();
  // The arguments begin at byte 44 of the recorded call. The comparison runs to its end, so the
  // number is the only argument.
  EXPECT_EQ(word(1), calls.back().raw.substr(44));  // the number asked for
}

TEST_F(DIVAInterface2ConnectTest, FeaturesNeedTheirVaultVersion) {
  const struct {
    std::uint32_t major, minor, build;
    DIVAInterface2::FeatureSet feature;
    std::uint16_t askMajor, askMinor, askBuild;
    const char* refusal;  // null: passes
  } cases[] = {
      {5, 6, 9, DIVAInterface2::ReplicationNTo1, 0, 0, 0,
       "Replication N-1 is not supported on vault versions prior 5.7"},
      {5, 7, 0, DIVAInterface2::ReplicationNTo1, 0, 0, 0, nullptr},
      {5, 5, 9, DIVAInterface2::Replication, 0, 0, 0, "Replication is not supported on vault versions prior 5.6"},
      {5, 6, 0, DIVAInterface2::Replication1To1, 0, 0, 0, nullptr},
      {6, 0, 0, DIVAInterface2::FeatureSet{9}, 6, 0, 0, "Feature is not supported on vault versions prior 6.6"},
      {6, 6, 0, DIVAInterface2::FeatureSet{9}, 6, 0, 0, nullptr},
      {5, 6, 2, DIVAInterface2::FeatureSet{9}, 4, 1, 3, "Feature is not supported on vault versions prior 5.6.3"},
      {6, 0, 0, DIVAInterface2::FeatureSet{9}, 4, 1, 3, nullptr},
  };
  for (const auto& c : cases) {
    // Set before connecting, because the client learns the program version while it connects.
    service->setVersions(5724, c.major, c.minor, c.build);
    auto vault = connect(details());
    try {
      vault->verify(c.feature, c.askMajor, c.askMinor, c.askBuild);
      EXPECT_EQ(nullptr, c.refusal) << c.major << "." << c.minor;
    } catch (const std::exception& e) {
      ASSERT_NE(nullptr, c.refusal) << e.what();
      EXPECT_STREQ(c.refusal, e.what());
    }
  }
}

}  // namespace
