// Replication sessions, events, packages, statistics and satellites through
// DIVAInterface2, against the stand-in management service in its own
// process.

#include <gtest/gtest.h>

#include <functional>
#include <list>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "foundation/password_encryptor.h"
#include "tests/support/management_api_test.h"
#include "tests/support/management_service.h"
#include "vault_protocol/diva_interface2.h"

namespace {

using DIVA::DIVAInterface::ConnectionDetails;
using DIVA::DIVAInterface::DIVAInterface2;
using vault_test::ManagementService;
using Answer = ManagementService::Answer;

// The eight replaceable sources come first; a substitute is deleted through the base.
static_assert(std::has_virtual_destructor<DIVAInterface2>::value, "DIVAInterface2 is deleted through its base");

// Builds a reply from values alone and leaves the other members of the answer empty or false.
// Callers put the status last, after the record or the joined list.
Answer values(std::vector<std::string> v) { return Answer{std::move(v), {}, false, {}}; }

// The separator goes in front of each part except the first, so an empty vector gives an empty
// string and a single part comes back unchanged.
std::string joined(const std::vector<std::string>& parts, char separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? std::string(1, separator) : "") + parts[i];
  return out;
}

// A session as the stand-in's values: traffic is high 1, low 2.
std::vector<std::string> sessionValues(const std::string& id) {
  // Ten fields without a status. List replies join them into one value, while the reply for a
  // single session sends them separately and appends the status itself.
  return {id, "9", "7", "6", "4294967298", "~", "3", "last", "guid", "top"};
}

class DIVAInterface2ReplicationTest : public vault_test::ManagementApiTest {
 protected:
  // True when `operation` raised `text` and sent nothing.
  void expectRefused(const char* text, const std::function<void()>& operation) {
    // The count is taken after the client has connected, so calls made while connecting do not
    // disturb the comparison. It is compared outside the try block, and therefore also when the
    // operation wrongly succeeds.
    const std::size_t before = service->calls().size();
    try {
      operation();
      ADD_FAILURE() << "no failure for " << text;
    } catch (const std::exception& e) {
      EXPECT_STREQ(text, e.what());
    }
    EXPECT_EQ(before, service->calls().size());
  }
};

TEST_F(DIVAInterface2ReplicationTest, GatesRefuseBeforeAnythingIsSent) {
  // 5.5.9 is below the 5.6 gate. The protocol 5724 is the one other tests here use with newer
  // vaults, so the refusals come from the vault version.
  auto vault = connect(5724, 5, 5, 9);
  const char* replication = "Replication is not supported on vault versions prior 5.6";
  DataObjects::ReplicationSession session;
  std::vector<DataObjects::ReplicationSession> sessions;
  std::vector<DataObjects::ReplicationEvent> events;
  std::list<DIVA::DIVAPendingEventsCounter> counters;
  std::vector<DIVA::CommonObjectState> report;
  // The 5 must survive the refused count call. A call that gets past the gate and then fails to
  // decode its reply leaves 0 instead, as the events test shows.
  unsigned pending = 5;
  expectRefused(replication, [&] { vault->getReplicationSession(1, session); });
  expectRefused(replication, [&] { vault->getAllReplicationSessions(sessions); });
  expectRefused(replication, [&] { vault->getAllReplicationSessionsByPackageID(1, sessions); });
  expectRefused(replication,
                [&] { vault->getAllReplicationSessionsByStatus(DataObjects::ReplicationStatus{6}, sessions); });
  expectRefused(replication, [&] { vault->getPendingReplicationEvents(events); });
  expectRefused(replication, [&] { vault->getPendingReplicationEventsCount(counters); });
  expectRefused(replication, [&] { vault->getPendingReplicationEventsCount(pending); });
  expectRefused(replication, [&] { vault->getDiffReport(report); });
  expectRefused(replication, [&] { vault->removePendingReplicationEvents(); });
  expectRefused(replication, [&] { vault->removePendingReplicationEvents(DIVA::DIVAProgramMiscCodes{4}); });
  expectRefused(replication, [&] { vault->setReplicationPackageDirection(7, true); });
  EXPECT_EQ(5u, pending);

  // Statistics below program version 7: -1, nothing sent, the record untouched.
  DIVA::DIVAReplicationStats stats;
  // The 42 is a marker: it shows that a -1 result leaves the record as the caller had it.
  stats.value1 = 42;
  const std::size_t before = service->calls().size();
  EXPECT_EQ(-1, vault->GetReplicationStats(5, &stats));
  EXPECT_EQ(-1, vault->GetTaskReplicationStats(5, &stats));
  EXPECT_EQ(-1, vault->GetReplicationSessionStats(5, 6, &stats));
  EXPECT_EQ(before, service->calls().size());
  EXPECT_EQ(42, stats.value1);

  // Packages are not gated.
  std::vector<DataObjects::ReplicationPackage> packages;
  EXPECT_EQ(0, vault->getReplicationPackages(0, &packages));  // 5.5.9: nothing asked
  EXPECT_EQ(0u, callsOf(DIVA::DIVA_GET_REPLICATION_PACKAGES_VECTOR).size());
  // With a nonzero id the request goes out even at 5.5.9; only id 0 is answered without asking.
  vault->getReplicationPackages(3, &packages);
  EXPECT_EQ(1u, callsOf(DIVA::DIVA_GET_REPLICATION_PACKAGES_VECTOR).size());

  // 5.6.9 lies between the two gates: satellites are still refused, while the difference report is
  // now allowed. This client uses the same service, whose list of calls continues.
  auto satellite = connect(5724, 5, 6, 9);
  DIVA::DIVAReplicationGlobalConfigNto1 config;
  expectRefused("Replication N-1 is not supported on vault versions prior 5.7",
                [&] { satellite->getSatellite(0, config); });
  EXPECT_EQ(0, satellite->getDiffReport(report));
  // A count of one covers both clients: the refused attempt at 5.5.9 left no call, and this one
  // did.
  EXPECT_EQ(1u, callsOf(DIVA::DIVA_GET_REPLICATION_DIFF_REPORT).size());
}

TEST_F(DIVAInterface2ReplicationTest, PackagesWithIdZeroAreAskedOnlyUpTo550) {
  // The cases cover both conditions. Id 0 is asked at 5.5.0 but not at 5.5.1 or 5.6.0, and id 3 is
  // asked at 5.5.1, so a nonzero id overrides the version.
  const struct {
    std::uint32_t minor, build;
    unsigned id;
    bool asked;
  } cases[] = {{5, 0, 0, true}, {5, 1, 0, false}, {6, 0, 0, false}, {5, 1, 3, true}};
  for (const auto& c : cases) {
    auto vault = connect(5724, 5, c.minor, c.build);
    // The service keeps its calls through all four cases, so each case compares with the count
    // before it.
    const std::size_t before = callsOf(DIVA::DIVA_GET_REPLICATION_PACKAGES_VECTOR).size();
    // The reply is prepared even for the cases that must not ask. A client that asked anyway would
    // return 2 and one package, not 0 and an empty vector.
    service->setAnswers(DIVA::DIVA_GET_REPLICATION_PACKAGES_VECTOR,
                        {values({joined({"5", "8", "pkg", "1"}, '\x1f'), "2"})});
    // The three entries must disappear either way: replaced by the one package when asked, cleared
    // when not.
    std::vector<DataObjects::ReplicationPackage> packages(3);
    const long result = vault->getReplicationPackages(c.id, &packages);
    EXPECT_EQ(before + (c.asked ? 1 : 0), callsOf(DIVA::DIVA_GET_REPLICATION_PACKAGES_VECTOR).size())
        << c.minor << c.build;
    if (!c.asked) {
      EXPECT_EQ(0, result);
      EXPECT_TRUE(packages.empty());
      continue;
    }
    EXPECT_EQ(2, result);
    EXPECT_EQ(std::to_string(c.id), lastArgument(DIVA::DIVA_GET_REPLICATION_PACKAGES_VECTOR)[0]);
    ASSERT_EQ(1u, packages.size());
    EXPECT_EQ(5u, packages[0].id);
    EXPECT_EQ("pkg", packages[0].name);
  }
}

TEST_F(DIVAInterface2ReplicationTest, SessionsKeepTheirCountersAndTrafficLowWordFirst) {
  auto vault = connect();
  // The two sessions form one string, with 0x1f between fields and 0x1e between records, followed
  // by the status 1. They differ only in their id.
  service->setAnswers(
      DIVA::DIVA_GET_REPLICATION_SESSIONS_VECTOR_BY_PACKAGE_ID,
      {values({joined(sessionValues("4"), '\x1f') + "\x1e" + joined(sessionValues("5"), '\x1f'), "1"})});
  // The vector starts with as many entries as the reply brings, so appending would show as a size
  // of 4.
  std::vector<DataObjects::ReplicationSession> sessions(2);
  EXPECT_EQ(1, vault->getAllReplicationSessionsByPackageID(9, sessions));
  EXPECT_EQ("9", lastArgument(DIVA::DIVA_GET_REPLICATION_SESSIONS_VECTOR_BY_PACKAGE_ID)[0]);
  ASSERT_EQ(2u, sessions.size());
  EXPECT_EQ(5u, sessions[1].id);
  EXPECT_EQ(7, sessions[1].totalReplicated);
  EXPECT_EQ(6, sessions[1].replicated);
  // The 1 is widened before the shift, since shifting a 32-bit int by 32 is undefined. The result
  // is 4294967298, the number in the reply; swapped halves would give 2 * 2^32 + 1.
  EXPECT_EQ((std::int64_t{1} << 32) | 2, sessions[1].traffic);
  EXPECT_EQ("top", sessions[1].topObject);

  // An empty list leaves the vector empty.
  EXPECT_EQ(0, vault->getAllReplicationSessions(sessions));
  // The vector still held the two sessions of the earlier call, so it must have been cleared here.
  EXPECT_TRUE(sessions.empty());

  // A single session is not joined: its ten fields are separate values, and the added "3" is the
  // status that the call returns.
  service->setAnswers(DIVA::DIVA_GET_REPLICATION_SESSION_BY_ID, {values([] {
                        auto v = sessionValues("4");
                        v.push_back("3");
                        return v;
                      }())});
  DataObjects::ReplicationSession session;
  EXPECT_EQ(3, vault->getReplicationSession(4, session));
  EXPECT_EQ(7, session.totalReplicated);
  EXPECT_EQ("guid", session.sessionGuid);

  vault->getAllReplicationSessionsByStatus(DataObjects::ReplicationStatus{6}, sessions);
  EXPECT_EQ("6", lastArgument(DIVA::DIVA_GET_REPLICATION_SESSIONS_VECTOR_BY_STATUS)[0]);
}

TEST_F(DIVAInterface2ReplicationTest, EventsAtEachVersionAndCounts) {
  // The two protocols lie on either side of the change that adds an event type as the ninth field.
  for (std::uint32_t v : {5718u, 5719u}) {
    auto vault = connect(v);
    std::vector<std::string> event = {"3", "tok", "~", "1", "0", "~", "2", "4"};
    if (v >= 5719) event.push_back("65534");
    service->setAnswers(DIVA::DIVA_GET_REPLICATION_PENDING_EVENTS, {values({joined(event, '\x1f'), "1"})});
    std::vector<DataObjects::ReplicationEvent> events(4);
    EXPECT_EQ(1, vault->getPendingReplicationEvents(events));
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ("tok", events[0].replicationToken);
    EXPECT_TRUE(events[0].recursive);
    // At 5718 the reply has no event type and the member reads 1. From 5719 it takes the value
    // sent, and 65534 also shows that the number is not cut to a signed 16-bit one.
    EXPECT_EQ(v >= 5719 ? 65534 : 1, events[0].eventType) << v;
  }

  auto vault = connect();
  service->setAnswers(227, {values({"12", "1"})});
  unsigned pending = 9;
  EXPECT_EQ(1, vault->getPendingReplicationEventsCount(pending));
  EXPECT_EQ(12u, pending);
  // A reply that fails to decode leaves the count at 0.
  service->setAnswers(227, {ManagementService::raw(std::string("\0\0", 2))});
  // Two bytes are too few for a four-byte number. The variable still held 12 from the successful
  // call, so the 0 shows that it is reset before decoding.
  EXPECT_ANY_THROW(vault->getPendingReplicationEventsCount(pending));
  EXPECT_EQ(0u, pending);
  // A failed event list leaves the caller's vector empty.
  service->setAnswers(DIVA::DIVA_GET_REPLICATION_PENDING_EVENTS,
                      {ManagementService::raw(std::string("\0\0\0\x05", 4))});
  // The reply is just the number 5 in four bytes, with nothing behind it. The two entries placed
  // here must be gone although the call throws.
  std::vector<DataObjects::ReplicationEvent> events(2);
  EXPECT_ANY_THROW(vault->getPendingReplicationEvents(events));
  EXPECT_TRUE(events.empty());

  // Each record is a pair, and a pair whose second number is 0 is still a record: {3, 0} has to
  // appear in the list.
  service->setAnswers(264, {values({joined({"1", "10"}, '\x1f') + "\x1e" + joined({"3", "0"}, '\x1f'), "1"})});
  std::list<DIVA::DIVAPendingEventsCounter> counters(5);
  EXPECT_EQ(1, vault->getPendingReplicationEventsCount(counters));
  ASSERT_EQ(2u, counters.size());
  EXPECT_EQ(1, counters.front().first);
  EXPECT_EQ(10, counters.front().second);
  EXPECT_EQ(3, counters.back().first);

  // The two overloads use different procedures: with a code the call goes to 265 and carries it,
  // without one it goes to 212. The single call counted for 212 shows that the first overload did
  // not use it.
  EXPECT_EQ(0, vault->removePendingReplicationEvents(DIVA::DIVAProgramMiscCodes{4}));
  EXPECT_EQ("4", lastArgument(265)[0]);
  EXPECT_EQ(0, vault->removePendingReplicationEvents());
  EXPECT_EQ(1u, callsOf(212).size());
}

TEST_F(DIVAInterface2ReplicationTest, DirectionSendsTheFlagFirstAndStatisticsSendZero) {
  DIVA::DIVAReplicationStats untouched;
  // 6.9.0 is below program version 7, so the result is -1 and procedure 260 is not called. The
  // client is a temporary and is gone at the end of the statement.
  EXPECT_EQ(-1, connect(5724, 6, 9, 0)->GetReplicationStats(5, &untouched));
  EXPECT_EQ(0u, callsOf(260).size());

  auto vault = connect(5724, 7, 0, 0);
  EXPECT_EQ(0, vault->setReplicationPackageDirection(7, true));
  // The arguments travel in the opposite order to the parameters: true becomes "1" and goes first,
  // then the package 7.
  EXPECT_EQ((std::vector<std::string>{"1", "7"}), lastArgument(DIVA::DIVA_SET_REPLICATION_PACKAGE_DIRECTION));

  // Five numbers and then the status. 4294967300 is 2^32 + 4, so the total is right only if all 64
  // bits are kept.
  service->setAnswers(260, {values({"4294967300", "1", "2", "3", "4", "1"})});
  DIVA::DIVAReplicationStats stats;
  EXPECT_EQ(1, vault->GetReplicationStats(5, &stats));
  // The 5 given by the caller does not appear in the call, which carries 0. The task and session
  // variants below do send the numbers they are given.
  EXPECT_EQ("0", lastArgument(260)[0]);
  EXPECT_EQ((std::int64_t{1} << 32) | 4, stats.total);
  EXPECT_EQ(4, stats.value4);
  vault->GetTaskReplicationStats(8, &stats);
  EXPECT_EQ("8", lastArgument(261)[0]);
  vault->GetReplicationSessionStats(2, 3, &stats);
  EXPECT_EQ((std::vector<std::string>{"2", "3"}), lastArgument(262));
}

TEST_F(DIVAInterface2ReplicationTest, SatellitesAtEachVersion) {
  // These twenty fields are common to every protocol tested. Fields are known only by position, so
  // the loop must append the optional ones in the order the client reads them.
  std::vector<std::string> satellite = {"4",  "5",  "host", "9000", "KEY", "~", "req", "~",  "5", "1",
                                        "-1", "-1", "-1",   "~",    "~",   "0", "0",   "96", "5", "PTCP"};
  for (std::uint32_t v : {5600u, 5706u, 5707u}) {
    auto vault = connect(v, 6, 0, 0);
    std::vector<std::string> fields = satellite;
    // The optional fields stand in the order settings, mode, quota, although the quota is the
    // oldest of them. This gives 22 fields at 5600, 24 at 5706 and 25 at 5707.
    if (v >= 5706) fields.push_back("2");
    if (v >= 5707) fields.push_back("1");
    if (v >= 5601) fields.push_back("100");
    fields.push_back("vg");
    fields.push_back("6");
    service->setAnswers(DIVA::DIVA_REPL_GET_SATELLITES_VECTOR, {values({joined(fields, '\x1f'), "1"})});
    std::vector<DataObjects::ReplicationSatelliteDataObject> satellites;
    EXPECT_EQ(1, vault->getSatellitesVector(satellites));
    ASSERT_EQ(1u, satellites.size());
    // A quota that was not sent reads as -1, whereas the settings and the mode fall back to 0.
    EXPECT_EQ(v >= 5601 ? 100 : -1, satellites[0].storageQuota) << v;
    EXPECT_EQ(v >= 5706 ? 2 : 0, satellites[0].allowSatelliteSettings) << v;
    EXPECT_EQ(v >= 5707 ? 1 : 0, satellites[0].satelliteMode) << v;
    EXPECT_EQ(9000, satellites[0].udtPort);
    // The GUID and the package id come after the optional fields, so reading one field too many or
    // too few for the protocol would give wrong values here.
    EXPECT_EQ("vg", satellites[0].vaultGuid);
    EXPECT_EQ(6, satellites[0].replicationPackageId);
  }

  // The configuration: the GUID of the base vault from 5714; the switches as sent.
  for (std::uint32_t v : {5713u, 5714u}) {
    auto vault = connect(v, 6, 0, 0);
    DIVA::DIVAReplicationGlobalConfigNto1 config;
    // The old text must be cleared at both protocols, including 5713, where the GUID is not yet
    // part of the exchange.
    config.bavGuid = "old";
    EXPECT_EQ(0, vault->getSatellite(0, config));
    EXPECT_EQ("0", lastArgument(DIVA::DIVA_REPL_GET_SATELLITE)[0]);
    EXPECT_EQ("", config.bavGuid) << v;  // the stand-in's default
    EXPECT_TRUE(config.replicationDisabled);
    EXPECT_FALSE(config.disableReplicationNto1);
    EXPECT_EQ("PTCP", config.satellite.transferProtocol);
    config.bavGuid = "base";
    config.changesAllowed = true;
    EXPECT_EQ(0, vault->updateSatellite(config));
    // The change permission, sent as "1", is the last argument at 5713. From 5714 the GUID follows
    // it.
    EXPECT_EQ(v >= 5714 ? "base" : "1", lastArgument(DIVA::DIVA_REPL_UPDATE_SATELLITE).back()) << v;
  }
}

TEST_F(DIVAInterface2ReplicationTest, RequestsCommandsAndRemoteSystemInformation) {
  auto vault = connect(5724, 6, 0, 0);
  DIVA::DIVAReplicationReport report;
  report.reportValue1 = 2;
  report.reportText1 = "ops";
  report.reportFlag = true;
  service->setAnswers(219, {values({"8", "req", "1"})});
  DIVA::DIVASatDiffReportRequest request;
  EXPECT_EQ(1, vault->createSatelliteReplRequest(report, request));
  // Members that were not set are sent too, as an empty text or 0, so the number of arguments
  // stays at six. The flag travels as "1".
  EXPECT_EQ((std::vector<std::string>{"2", "ops", "", "0", "0", "1"}), lastArgument(219));
  EXPECT_EQ(8, request.requestNumber);
  EXPECT_EQ("req", request.requestText);
  // The request filled in by the create call is passed on unchanged, so its number 8 and text
  // "req" are what submitting sends.
  EXPECT_EQ(0, vault->submitSatelliteReplRequest(request));
  EXPECT_EQ((std::vector<std::string>{"8", "req"}), lastArgument(220));
  EXPECT_EQ(0, vault->deleteSatellite(4));
  EXPECT_EQ("4", lastArgument(DIVA::DIVA_REPL_DELETE_SATELLITE)[0]);

  DataObjects::RemoteSatelliteCmd command;
  command.parameter = 9;
  command.command = DataObjects::RemoteSatelliteCmd::RunReplication;
  command.arguments = {"a", "b"};
  EXPECT_EQ(0, vault->submitSatelliteCommand(command));
  const auto sent = callsOf(221).back();
  // The bytes after the call header: 9, 1, the count 2, then "a" and "b".
  const std::string tail(
      "\0\0\0\x09\0\0\0\x01\0\0\0\x02\0\0\0\x01"
      "a\0\0\0\x01"
      "b",
      22);
  // The expected tail has 22 bytes: three numbers of four bytes and two strings of 4 + 1. Without
  // this check a shorter call would make the unsigned subtraction below wrap around.
  ASSERT_GE(sent.raw.size(), tail.size());
  EXPECT_EQ(tail, sent.raw.substr(sent.raw.size() - tail.size()));

  // Sixteen values whose order differs from the numbering of the texts: "t4" comes first and "t1"
  // tenth. The last three are the build 9, the flag 1 and the status -5.
  service->setAnswers(
      226, {values({"t4", "7", "t3", "1", "2", "11", "t2", "22", "5", "t1", "33", "6", "1", "9", "1", "-5"})});
  DIVA::DIVARemoteSystemInfo info;
  const ConnectionDetails details("far", 2546, "dom", "user", "pw");
  EXPECT_EQ(-5, vault->getRemoteSystemInfo(details, info));
  // The status is delivered twice, as the result and inside the record, and a negative one does
  // not keep the other fields from being filled.
  EXPECT_EQ(-5, info.status);
  EXPECT_EQ("t1", info.text1);
  EXPECT_EQ(9, info.build);
  EXPECT_TRUE(info.remoteFlag);
  const auto asked = lastArgument(226);
  ASSERT_EQ(5u, asked.size());
  // The first four arguments are compared as plain text. The fifth is the password, which travels
  // encrypted and is checked separately.
  EXPECT_EQ((std::vector<std::string>{"far", "2546", "dom", "user"}),
            std::vector<std::string>(asked.begin(), asked.begin() + 4));
  EXPECT_EQ(256u, asked[4].size());
  // The encrypted text is 256 characters long even for a password of two, so it is decrypted for
  // the comparison. The caller's own copy must remain readable.
  EXPECT_EQ("pw", PasswordEncryptor::decrypt(asked[4]));
  EXPECT_EQ("pw", details.password);

  // 128 characters are already too many. The failure comes while the arguments are being prepared,
  // so no call reaches the service.
  const ConnectionDetails tooLong("far", 2546, "dom", "user", std::string(128, 'p'));
  expectRefused("Can not encrypt password: it is too long", [&] { vault->getRemoteSystemInfo(tooLong, info); });
}

}  // namespace
