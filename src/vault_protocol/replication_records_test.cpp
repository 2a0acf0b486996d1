/*
 * Pins the wire layout of replication, satellite and remote-system records by comparing encoded
 * bytes with hand-built ones. The helpers carry the work: one encodes a record at a chosen
 * protocol version, one decodes and checks that no bytes are left over, and one spells out
 * big-endian words. Version tests encode the same record just below and at a threshold, so that
 * the difference in size shows which fields were added.
 */
#include "vault_protocol/replication_records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vault_protocol/satellite_records.h"

namespace {

using namespace DIVA::RPCXDR;
using DataObjects::ReplicationEvent;
using DataObjects::ReplicationSatelliteDataObject;
using DataObjects::ReplicationSession;

// The default version, 5724, lies above every threshold these tests exercise, so a call without a
// version gets all the versioned fields.
template <class Record>
std::string encoded(const Record& record, std::uint32_t version = 5724) {
  XDRWriter writer;
  writer.setVersion(version);
  encode(writer, record);
  return std::string(writer.bytes().begin(), writer.bytes().end());
}

// Fields that the table does not carry keep what the record argument held, which by default is a
// freshly constructed record. The check for leftover bytes catches a field that was written but
// not read, and prints the version when it fails.
template <class Record>
Record decoded(const std::string& bytes, std::uint32_t version, Record record = Record()) {
  XDRReader reader(bytes);
  reader.setVersion(version);
  decode(reader, record);
  EXPECT_EQ(0u, reader.remaining()) << version;
  return record;
}

// Appends each value with its highest byte first, as XDR orders it; the cast to char keeps the low
// 8 bits after the shift. For example, 0xFFFE becomes 00 00 FF FE.
std::string words(std::initializer_list<std::uint32_t> values) {
  std::string out;
  for (std::uint32_t value : values) {
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(value >> shift);
  }
  return out;
}

TEST(ReplicationRecordsTest, SessionTravelsWithTrafficLowWordFirst) {
  ReplicationSession session(4, 9);
  session.totalReplicated = 7;
  session.replicated = 6;
  // Different halves, high 1 and low 2, make a swapped word order visible.
  session.traffic = (std::int64_t{1} << 32) | 2;
  session.currentStatus = 3;
  session.lastMessage = "ok";
  session.sessionGuid = "g";
  session.topObject = "t";
  const std::string bytes = encoded(session);
  EXPECT_EQ(words({4, 9, 7, 6}) + std::string("\0\0\0\x02\0\0\0\x01", 8), bytes.substr(0, 24));
  // After the first 24 bytes come the start time (20), the status (4), then "ok", "g" and "t",
  // each with a 4-byte length before its unpadded text: 64 bytes in all.
  EXPECT_EQ(24u + 20 + 4 + 6 + 5 + 5, bytes.size());
  const ReplicationSession back = decoded<ReplicationSession>(bytes, 5724);
  EXPECT_EQ(session.traffic, back.traffic);
  EXPECT_EQ(9, back.packageId);
  EXPECT_EQ("t", back.topObject);
  // A copy keeps the counters.
  const ReplicationSession copy = back;
  EXPECT_EQ(7, copy.totalReplicated);
  EXPECT_EQ(session.traffic, copy.traffic);

  const ReplicationSession blank;
  EXPECT_EQ(255, blank.currentStatus);
  EXPECT_EQ(GUIDGen::getNullGUID(), blank.sessionGuid);
}

TEST(ReplicationRecordsTest, EventTypeTravelsFrom5719AsAnUnsignedHalfWord) {
  ReplicationEvent event;
  event.id = 3;
  event.replicationToken = "tok";
  // The top bit of the half word is set, so a signed 16-bit read would give -2 instead of 65534.
  event.eventType = 0xFFFE;
  event.result = "never sent";
  const std::string at5718 = encoded(event, 5718);
  const std::string at5719 = encoded(event, 5719);
  // A 16-bit value still fills a whole 4-byte word, and as the last field it leaves the bytes
  // before it unchanged.
  EXPECT_EQ(at5718.size() + 4, at5719.size());
  EXPECT_EQ(words({0xFFFE}), at5719.substr(at5718.size()));
  // Below 5719 the word is absent and the field table's default of 1 is used.
  EXPECT_EQ(1, decoded<ReplicationEvent>(at5718, 5718).eventType);
  EXPECT_EQ(0xFFFE, decoded<ReplicationEvent>(at5719, 5719).eventType);
  EXPECT_EQ("", decoded<ReplicationEvent>(at5719, 5719).result);
  // A sign-extended word still reads as its 16-bit value.
  std::string negative = at5718 + words({0xFFFFFFFF});
  EXPECT_EQ(0xFFFF, decoded<ReplicationEvent>(negative, 5719).eventType);
}

TEST(ReplicationRecordsTest, PackageListCarriesFourFieldsAndStatsTheirTotalLowWordFirst) {
  // The leading 1 is the number of packages, 5 and 8 are the two ids, 2 is the length of the name
  // and the last 1 is the enabled flag.
  const std::string bytes = words({1, 5, 8}) + words({2}) + "p1" + words({1});
  XDRReader reader(bytes);
  std::vector<DataObjects::ReplicationPackage> packages;
  decode(reader, packages);
  ASSERT_EQ(1u, packages.size());
  EXPECT_EQ(5u, packages[0].id);
  EXPECT_EQ(8u, packages[0].channelId);
  EXPECT_EQ("p1", packages[0].name);
  EXPECT_TRUE(packages[0].enabled);
  EXPECT_EQ(1, packages[0].activeCount);  // not carried: the default

  DIVA::DIVAReplicationStats stats;
  stats.total = (std::int64_t{3} << 32) | 4;
  stats.value4 = -1;
  // The total 3 * 2^32 + 4 travels as 4, then 3; the value -1 appears as a word of all one bits.
  EXPECT_EQ(words({4, 3, 0, 0, 0, 0xFFFFFFFF}), encoded(stats));
}

TEST(ReplicationRecordsTest, SatelliteDefaultsAndTheFieldsEachVersionAdds) {
  const ReplicationSatelliteDataObject blank;
  EXPECT_EQ(5, blank.heartbeatInterval);
  EXPECT_EQ(1, blank.backupOption);
  for (std::int32_t value : {blank.safesetPolicy, blank.retentionDays, blank.retentionCopies, blank.storageQuota})
    EXPECT_EQ(-1, value);
  EXPECT_EQ(96, blank.retryCount);
  EXPECT_EQ(5, blank.retryTimeoutMin);
  EXPECT_EQ("PTCP", blank.transferProtocol);

  // The second and third arguments come back below as customerId 5 and replicationPackageId 6.
  ReplicationSatelliteDataObject satellite(4, 5, 6);
  satellite.udtPort = 9000;
  satellite.storageQuota = 100;
  satellite.allowSatelliteSettings = 2;
  satellite.satelliteMode = ReplicationSatelliteDataObject::Disconnected;
  satellite.vaultGuid = "v";
  satellite.heartbeatPayload = "never sent";
  const std::string at5600 = encoded(satellite, 5600);
  const std::string at5601 = encoded(satellite, 5601);
  const std::string at5706 = encoded(satellite, 5706);
  const std::string at5707 = encoded(satellite, 5707);
  // Three 4-byte fields make up the 12 bytes: the quota from 5601, the settings switch from 5706
  // and the mode from 5707. They sit before the vault GUID, so an older encoding is not a prefix
  // of a newer one.
  EXPECT_EQ(at5600.size() + 12, at5707.size());
  EXPECT_EQ(at5600.size() + 4, at5601.size());
  EXPECT_EQ(at5601.size() + 4, at5706.size());
  // The tail at 5707: settings switch, mode, quota, vault GUID, package id.
  EXPECT_EQ(words({2, 1, 100, 1}) + "v" + words({6}), at5707.substr(at5707.size() - 21));

  // Fields missing at 5600 take the table's defaults, -1 for the quota and 0 for the settings
  // switch, while the GUID and package id after them must still line up.
  const ReplicationSatelliteDataObject old = decoded<ReplicationSatelliteDataObject>(at5600, 5600);
  EXPECT_EQ(-1, old.storageQuota);
  EXPECT_EQ(0, old.allowSatelliteSettings);
  EXPECT_EQ(6, old.replicationPackageId);
  EXPECT_EQ(9000, old.udtPort);
  // At 5706 the mode is the one field still missing, so the Disconnected set above comes back as
  // Regular.
  const ReplicationSatelliteDataObject mid = decoded<ReplicationSatelliteDataObject>(at5706, 5706);
  EXPECT_EQ(2, mid.allowSatelliteSettings);
  EXPECT_EQ(ReplicationSatelliteDataObject::Regular, mid.satelliteMode);
  EXPECT_EQ(100, mid.storageQuota);
  const ReplicationSatelliteDataObject now = decoded<ReplicationSatelliteDataObject>(at5707, 5707);
  EXPECT_EQ(ReplicationSatelliteDataObject::Disconnected, now.satelliteMode);
  EXPECT_EQ("", now.heartbeatPayload);
  EXPECT_EQ(5, now.customerId);
}

TEST(ReplicationRecordsTest, SatelliteConfigurationCarriesTheBaseVaultGuidFrom5714) {
  DIVA::DIVAReplicationGlobalConfigNto1 config;
  config.node1Address = "n1";
  config.satellite.hostnames = "sat";
  config.changesAllowed = true;
  config.bavGuid = "base";
  const std::string at5713 = encoded(config, 5713);
  const std::string at5714 = encoded(config, 5714);
  EXPECT_EQ(at5713.size() + 8, at5714.size());
  // Starting 4 bytes before the older encoding's end takes in the changesAllowed word, which shows
  // that the GUID follows it directly: length 4, then "base".
  EXPECT_EQ(words({1}) + words({4}) + "base", at5714.substr(at5713.size() - 4));
  const auto old = decoded<DIVA::DIVAReplicationGlobalConfigNto1>(at5713, 5713);
  EXPECT_EQ("", old.bavGuid);
  EXPECT_TRUE(old.changesAllowed);
  EXPECT_EQ("sat", old.satellite.hostnames);
  EXPECT_EQ("n1", old.node1Address);
  EXPECT_EQ("base", decoded<DIVA::DIVAReplicationGlobalConfigNto1>(at5714, 5714).bavGuid);
}

TEST(ReplicationRecordsTest, RemoteSystemInformationInItsOwnOrder) {
  // The two byte fields take one byte each, while the 16-bit numbers and the flag take a full
  // word. Distinct values in most fields reveal any two that trade places.
  const std::string bytes = words({2}) + "t4" + std::string("\x07", 1) + words({2}) + "t3" + words({1, 2, 11}) +
                            words({2}) + "t2" + words({22}) + std::string("\x05", 1) + words({2}) + "t1" +
                            words({33, 6, 1, 9, 1, 0xFFFFFFFE});
  const auto info = decoded<DIVA::DIVARemoteSystemInfo>(bytes, 5724);
  EXPECT_EQ("t4", info.text4);
  EXPECT_EQ(7, info.byte2);
  EXPECT_EQ("t3", info.text3);
  EXPECT_EQ(1, info.pairHigh);
  EXPECT_EQ(2, info.pairLow);
  EXPECT_EQ(11u, info.number1);
  EXPECT_EQ("t2", info.text2);
  EXPECT_EQ(22u, info.number2);
  EXPECT_EQ(5, info.byte1);
  EXPECT_EQ("t1", info.text1);
  EXPECT_EQ(33u, info.number3);
  EXPECT_EQ(6, info.major);
  EXPECT_EQ(1, info.minor);
  EXPECT_EQ(9, info.build);
  EXPECT_TRUE(info.remoteFlag);
  // The result travels last, and 0xFFFFFFFE is read back as a signed -2.
  EXPECT_EQ(-2, info.status);
}

TEST(ReplicationRecordsTest, SatelliteCommandReportAndRequest) {
  DataObjects::RemoteSatelliteCmd command;
  command.parameter = 9;
  command.command = DataObjects::RemoteSatelliteCmd::RunReplication;
  command.arguments = {"a", "b"};
  // After the parameter 9 comes RunReplication as 1, then the argument count 2 and each argument
  // with its own length.
  EXPECT_EQ(words({9, 1, 2, 1}) + "a" + words({1}) + "b", encoded(command));

  DIVA::DIVAReplicationReport report;
  report.reportValue1 = 1;
  report.reportText1 = "x";
  report.reportValue3 = 3;
  report.reportFlag = true;
  // The two zeros are the empty second text's length and the unset reportValue2.
  EXPECT_EQ(words({1, 1}) + "x" + words({0, 0, 3, 1}), encoded(report));
  DIVA::DIVASatDiffReportRequest request;
  request.requestNumber = 5;
  request.requestText = "r";
  EXPECT_EQ(words({5, 1}) + "r", encoded(request));
}

}  // namespace
