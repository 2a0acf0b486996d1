#include "tests/standins/mestrid/mestrid_replication.h"

#include <string>

#include "database/replication_channel.h"
#include "database/replication_node.h"
#include "database/replication_throttling.h"
#include "foundation/iso_time.h"

namespace mestrid {

namespace {

// Six columns of a timestamp: year, month, day, hour, minute, second.
std::string timeColumns(const std::string& column) {
  std::string text;
  for (const char* field : {"YEAR", "MONTH", "DAY", "HOUR", "MINUTE"}) {
    text += std::string("EXTRACT(") + field + " FROM " + column + ")::int, ";
  }
  return text + "floor(EXTRACT(SECOND FROM " + column + "))::int";
}

isotime timeAt(const PgRows& rows, int row, int column) {
  return isotime(static_cast<int>(rows.integer(row, column)), static_cast<int>(rows.integer(row, column + 1)),
                 static_cast<int>(rows.integer(row, column + 2)), static_cast<int>(rows.integer(row, column + 3)),
                 static_cast<int>(rows.integer(row, column + 4)), static_cast<int>(rows.integer(row, column + 5)));
}

}  // namespace

bool MestridReplication::getReplicationChannel(std::uint32_t channelId, DataObjects::ReplicationChannel& channel) {
  PgRows rows = session_.run(
      "SELECT RChannelID, Name, COALESCE(RNode1ID, 0), COALESCE(RNode2ID, 0), Enabled, COALESCE(SatelliteID, 0) "
      "FROM ReplicationChannel WHERE RChannelID = $1",
      {number(channelId)});
  if (rows.size() == 0) return false;
  channel.id = static_cast<std::uint32_t>(rows.integer(0, 0));
  channel.name = rows.text(0, 1);
  channel.firstNodeId = static_cast<std::uint32_t>(rows.integer(0, 2));
  channel.secondNodeId = static_cast<std::uint32_t>(rows.integer(0, 3));
  channel.enabled = rows.flag(0, 4);
  channel.satelliteId = static_cast<std::uint32_t>(rows.integer(0, 5));
  return true;
}

bool MestridReplication::getReplicationNode(std::uint32_t nodeId, DataObjects::ReplicationNode& node) {
  PgRows rows = session_.run(
      "SELECT RNodeID, InternalAddress, DataPort, CommandPort, COALESCE(UserName, ''), Domain, "
      "COALESCE(Password, ''), ExternalAddress, isLocal, COALESCE(VaultGUID::text, ''), COALESCE(RChannelID, 0) "
      "FROM ReplicationNode WHERE RNodeID = $1",
      {number(nodeId)});
  if (rows.size() == 0) return false;
  node.id = static_cast<std::uint32_t>(rows.integer(0, 0));
  node.internalAddress = rows.text(0, 1);
  node.dataPort = static_cast<std::uint16_t>(rows.integer(0, 2));
  node.commandPort = static_cast<std::uint16_t>(rows.integer(0, 3));
  node.userName = rows.text(0, 4);
  node.domain = rows.text(0, 5);
  node.password = rows.text(0, 6);
  node.externalAddress = rows.text(0, 7);
  node.isLocal = rows.flag(0, 8);
  node.vaultGuid = rows.text(0, 9);
  node.channelId = static_cast<std::uint32_t>(rows.integer(0, 10));
  return true;
}

void MestridReplication::getReplicationThrottling(std::uint32_t channelId,
                                                  std::vector<DataObjects::ReplicationThrottling>& rows) {
  static const std::string sql = "SELECT RThrottlingID, RChannelID, maxBandwidthUsageKbps, weekDay, " +
                                 timeColumns("startRestrictionTime") + ", " + timeColumns("endRestrictionTime") +
                                 " FROM ReplicationChannelThrottling WHERE RChannelID = $1 ORDER BY RThrottlingID";
  PgRows found = session_.run(sql.c_str(), {number(channelId)});
  rows.clear();
  for (int row = 0; row < found.size(); ++row) {
    DataObjects::ReplicationThrottling throttling;
    throttling.id = static_cast<std::uint32_t>(found.integer(row, 0));
    throttling.channelId = static_cast<std::int32_t>(found.integer(row, 1));
    throttling.maxBandwidthKbps = static_cast<std::uint32_t>(found.integer(row, 2));
    throttling.weekDay = static_cast<std::int32_t>(found.integer(row, 3));
    throttling.start = timeAt(found, row, 4);
    throttling.end = timeAt(found, row, 10);
    rows.push_back(throttling);
  }
}

}  // namespace mestrid
