/*
 * Looks up and stores which replication packages carry an object, and reads the channels, nodes
 * and throttling rows behind them. A package lookup splits the object's key, picks the matching
 * entry of a static table and places that entry's subquery inside one package query. The property
 * writers for tasks, users and accounts meet in updateProperties, which upserts one row per
 * property inside a transaction; readReplicationProperties loads the same rows back on a session
 * the caller supplies. Columns are read by position, so each SELECT list and the code that reads
 * it must change together. Database errors leave as exceptions from the session.
 */
#include "tests/standins/mestrid/mestrid_replication.h"

#include <string>

#include "database/replication_channel.h"
#include "database/replication_node.h"
#include "database/replication_package.h"
#include "database/replication_throttling.h"
#include "foundation/iso_time.h"

namespace mestrid {
namespace {

// For each kind of key: the fields its query takes (1 is the first field
// after the code) and the query giving the ids of the packages that carry
// the object. Keys and their fields are those the vault builds.
struct KeyKind {
  // Compared with the whole first field of the key, so "C", "CA" and "CUA" stay apart whatever
  // their order in the table. Codes must stay unique, because the lookup stops at the first match.
  const char* code;
  // The order is that of the placeholders: the first entry supplies $1, the second $2. There must
  // be as many entries as the query has placeholders, and the largest one decides how short a key
  // may be.
  std::vector<int> fields;
  // Placed inside IN (...), so it must select exactly one column. Repeated ids do no harm there.
  const char* packageIds;
};

// Climbs from an alias o that has a VaultAccountID to its account a, location l and customer c. It
// is a macro because the pieces are joined as adjacent string literals at compile time; the
// trailing space keeps the following WHERE separate.
#define MESTRID_ACCOUNT_TREE                                                \
  "JOIN vaultaccount a ON a.VaultAccountID = o.VaultAccountID "             \
  "JOIN customerlocation l ON l.CustomerLocationID = a.CustomerLocationID " \
  "JOIN customer c ON c.CustomerID = l.CustomerID "

// GUIDs are compared as text with the key's value lowered, since PostgreSQL prints a uuid in lower
// case; short names, location names and user names must match exactly. For a CUA key the fields
// are 1 the computer's GUID, 2 the mode, 3 "U", then 4 to 7 customer, location, account and user,
// which is why its list skips 2 and 3.
const KeyKind kKeyKinds[] = {
    {"T",
     {1},
     "SELECT r.PackID FROM taskreplprop r JOIN task o ON o.TaskID = r.ObjectID WHERE o.GUID::text = lower($1)"},
    {"TA",
     {3},
     "SELECT r.PackID FROM taskaliasreplprop r JOIN taskalias o ON o.TaskAliasID = r.ObjectID "
     "WHERE o.TaskGUID::text = lower($1)"},
    {"CM",
     {1},
     "SELECT r.PackID FROM customercomputerreplprop r JOIN customercomputer o ON o.CustomerComputerID = r.ObjectID "
     "WHERE o.GUID::text = lower($1)"},
    {"CA",
     {3},
     "SELECT r.PackID FROM computeraliasreplprop r JOIN computeralias o ON o.ComputerAliasID = r.ObjectID "
     "WHERE o.ComputerGUID::text = lower($1)"},
    {"C",
     {1},
     "SELECT r.PackID FROM customerreplprop r JOIN customer o ON o.CustomerID = r.ObjectID WHERE o.ShortName = $1"},
    {"L",
     {1, 2},
     "SELECT r.PackID FROM customerlocationreplprop r JOIN customerlocation o ON o.CustomerLocationID = r.ObjectID "
     "JOIN customer c ON c.CustomerID = o.CustomerID WHERE c.ShortName = $1 AND o.LocationName = $2"},
    {"A",
     {1, 2, 3},
     "SELECT r.PackID FROM vaultaccountreplprop r JOIN vaultaccount o ON o.VaultAccountID = r.ObjectID "
     "JOIN customerlocation l ON l.CustomerLocationID = o.CustomerLocationID "
     "JOIN customer c ON c.CustomerID = l.CustomerID "
     "WHERE c.ShortName = $1 AND l.LocationName = $2 AND o.ShortName = $3"},
    {"U",
     {1, 2, 3, 4},
     "SELECT r.PackID FROM userreplprop r JOIN \"user\" o ON o.UserID = r.ObjectID " MESTRID_ACCOUNT_TREE
     "WHERE c.ShortName = $1 AND l.LocationName = $2 AND a.ShortName = $3 AND o.UserName = $4"},
    // The link's key holds the user's whole key after the mode: "U" is field 3.
    {"CUA",
     {1, 4, 5, 6, 7},
     "SELECT r.PackID FROM computeruserreplprop r JOIN customercomputer cc ON cc.CustomerComputerID = r.ComputerID "
     "JOIN \"user\" o ON o.UserID = r.UserID " MESTRID_ACCOUNT_TREE
     "WHERE cc.GUID::text = lower($1) AND c.ShortName = $2 AND l.LocationName = $3 AND a.ShortName = $4 "
     "AND o.UserName = $5"},
    {"B",
     {1},
     "SELECT r.PackID FROM billingmapreplprop r JOIN billingmap o ON o.BillingID = r.ObjectID WHERE o.BillingCode = "
     "$1"},
    {"VA",
     {1},
     "SELECT r.PackID FROM vaultaliasreplprop r JOIN vaultalias o ON o.VaultAliasID = r.ObjectID "
     "WHERE o.VaultGUID::text = lower($1)"},
    {"RSV",
     {1},
     "SELECT r.PackID FROM satellitevaultreplprop r JOIN satellitevault o ON o.SatelliteID = r.ObjectID "
     "WHERE o.VaultGUID::text = lower($1)"},
    {"CBT",
     {1, 2},
     "SELECT r.PackID FROM computerbackuptypesreplprop r "
     "JOIN customercomputer cc ON cc.CustomerComputerID = r.ComputerID "
     "JOIN backuptypelookup b ON b.BackupTypeID = r.BackupTypeID WHERE cc.GUID::text = lower($1) AND b.BackupType = "
     "$2"},
};

#undef MESTRID_ACCOUNT_TREE

// Always returns at least one part, so the caller may read parts[0] unchecked; an empty key gives
// one empty part, which matches no code. "L", "acme" and "paris" joined by byte 1 come back as
// those three parts, and two separators in a row give an empty part between them.
std::vector<std::string> splitKey(const std::string& key) {
  std::vector<std::string> parts(1);
  for (char c : key) {
    if (c == '\x01') {
      parts.emplace_back();
    } else {
      parts.back() += c;
    }
  }
  return parts;
}

// The pointer leads into the property's own map and is good only while that entry lives. Null
// means the index is absent, which is different from an empty text.
const std::string* valueAt(const DataObjects::ReplicationProperty& property, std::int32_t index) {
  auto found = property.values.find(index);
  return found == property.values.end() ? nullptr : &found->second;
}

// An absent value becomes NULL, which the COALESCE calls of the upsert turn into a default or the
// stored value. A text that is present goes through unchanged and has to read as an integer there.
SqlValue valueOrNull(const std::string* text) { return text ? SqlValue(*text) : SqlValue(); }

// Six columns of a timestamp: year, month, day, hour, minute, second.
std::string timeColumns(const std::string& column) {
  // The column name is pasted into the SQL, so it must be a name fixed in the code, not a value
  // from outside.
  std::string text;
  for (const char* field : {"YEAR", "MONTH", "DAY", "HOUR", "MINUTE"}) {
    text += std::string("EXTRACT(") + field + " FROM " + column + ")::int, ";
  }
  // Seconds carry a fraction, and a bare cast to int rounds: 59.7 would become 60, which is no
  // valid second. floor keeps it at 59.
  return text + "floor(EXTRACT(SECOND FROM " + column + "))::int";
}

// Reads six neighbouring columns starting at the given one, in the order timeColumns writes them.
// A NULL timestamp arrives as six zeros.
isotime timeAt(const PgRows& rows, int row, int column) {
  return isotime(static_cast<int>(rows.integer(row, column)), static_cast<int>(rows.integer(row, column + 1)),
                 static_cast<int>(rows.integer(row, column + 2)), static_cast<int>(rows.integer(row, column + 3)),
                 static_cast<int>(rows.integer(row, column + 4)), static_cast<int>(rows.integer(row, column + 5)));
}

}  // namespace

void MestridReplication::getObjectReplicationPackages(const std::string& key, DataObjects::ReplicationDirection,
                                                      std::vector<DataObjects::ReplicationPackage>& packages) {
  // Cleared before anything else, so each early return below, and a failing query too, leaves the
  // caller an empty list and not old packages.
  packages.clear();
  const std::vector<std::string> parts = splitKey(key);
  for (const KeyKind& kind : kKeyKinds) {
    if (parts[0] != kind.code) continue;
    std::vector<SqlValue> values;
    for (int field : kind.fields) {
      // A key with too few fields finds nothing and sends no query: "L" with only a customer has
      // two parts, and field 2 is already out of range. Fields beyond those listed are ignored.
      if (static_cast<std::size_t>(field) >= parts.size()) return;
      values.push_back(parts[static_cast<std::size_t>(field)]);
    }
    // The placeholders inside the subquery are numbered for the whole statement, so the outer
    // query must not add any of its own without renumbering. IN also makes a package appear once
    // even if the subquery names it several times.
    const PgRows rows = session_.run(
        (std::string("SELECT RPackageID, RChannelID, PackageName, Enabled, ActiveCount, Encrypted, Deferred, "
                     "ReplicationMode, GUID::text FROM ReplicationPackage WHERE RPackageID IN (") +
         kind.packageIds + ") ORDER BY RPackageID")
            .c_str(),
        values);
    for (int row = 0; row < rows.size(); ++row) {
      DataObjects::ReplicationPackage package;
      package.id = static_cast<std::uint32_t>(rows.integer(row, 0));
      package.channelId = static_cast<std::uint32_t>(rows.integer(row, 1));
      package.name = rows.text(row, 2);
      package.enabled = rows.flag(row, 3);
      package.activeCount = static_cast<std::int32_t>(rows.integer(row, 4));
      package.encrypted = rows.flag(row, 5);
      package.deferred = rows.flag(row, 6);
      package.replicationMode = static_cast<std::int32_t>(rows.integer(row, 7));
      package.guid = rows.text(row, 8);
      packages.push_back(package);
    }
    return;
  }
}

// Table and column names come from this file only; values travel as parameters.
bool MestridReplication::updateProperties(const char* table, const DataObjects::DataObject& record, bool withMode) {
  // All properties of the record are stored or none: an exception from any statement skips the
  // commit, and the transaction's destructor rolls back.
  PgSession::Transaction transaction(session_);
  const std::string id = std::to_string(record.id);
  // The mode column and $4 enter the SQL only together with the fourth value pushed in the loop;
  // PostgreSQL refuses a statement whose parameter count differs from what it was given.
  const std::string columns = withMode ? "Replicated, OperatingMode" : "Replicated";
  const std::string modeValue = withMode ? ", COALESCE($4::integer, 0)" : "";
  const std::string modeUpdate =
      withMode ? std::string(", OperatingMode = COALESCE($4::integer, ") + table + ".OperatingMode)" : "";
  // Selecting from ReplicationPackage turns the GUID into its id, and a name that matches no
  // package adds no row. A missing value becomes 0 in a new row but keeps what an existing row
  // holds, reached through the table-qualified name. With only index 1 set to "2", a new row gets
  // flag 0 and mode 2, while a row with flag 1 keeps it and gets mode 2. The conflict clause needs
  // a unique index over ObjectID and PackID.
  const std::string upsert = std::string("INSERT INTO ") + table + " (PackID, ObjectID, " + columns +
                             ") SELECT RPackageID, $2, COALESCE($3::integer, 0)" + modeValue +
                             " FROM ReplicationPackage WHERE GUID::text = lower($1) "
                             "ON CONFLICT (ObjectID, PackID) DO UPDATE SET Replicated = COALESCE($3::integer, " +
                             table + ".Replicated)" + modeUpdate;
  // Only the packages named here are touched; rows of other packages stay, as nothing is deleted
  // first.
  for (const DataObjects::ReplicationProperty& property : record.replicationProperties) {
    std::vector<SqlValue> values = {property.name, id, valueOrNull(valueAt(property, 0))};
    if (withMode) values.push_back(valueOrNull(valueAt(property, 1)));
    session_.run(upsert.c_str(), values);
  }
  transaction.commit();
  return true;
}

bool MestridReplication::updateTaskReplProperties(const DataObjects::TaskDataObject& task, std::int32_t, std::int32_t,
                                                  std::int32_t, std::int32_t) {
  return updateProperties("taskreplprop", task, true);
}

bool MestridReplication::updateUserReplProperties(const DataObjects::UserDataObject& user, std::int32_t, std::int32_t,
                                                  std::int32_t, std::int32_t) {
  // Passing false leaves out the mode, so an index 1 value in a user's property is ignored.
  return updateProperties("userreplprop", user, false);
}

bool MestridReplication::updateVaultAccountReplProperties(const DataObjects::VaultAccountDataObject& account,
                                                          std::int32_t, std::int32_t, std::int32_t, std::int32_t) {
  return updateProperties("vaultaccountreplprop", account, false);
}

void readReplicationProperties(PgSession& session, const char* table, std::uint32_t objectId, bool withMode,
                               DataObjects::DataObject& record) {
  const PgRows rows = session.run(
      (std::string("SELECT p.GUID::text, r.Replicated") + (withMode ? ", r.OperatingMode" : "") + " FROM " + table +
       " r JOIN ReplicationPackage p ON p.RPackageID = r.PackID WHERE r.ObjectID = $1 "
       "ORDER BY p.RPackageID")
          .c_str(),
      {number(objectId)});
  // Cleared only after the query has succeeded, so an exception leaves the record's earlier
  // properties in place. The entries have the shape updateProperties accepts: package GUID as
  // name, flag at 0, mode at 1.
  record.replicationProperties.clear();
  for (int row = 0; row < rows.size(); ++row) {
    DataObjects::ReplicationProperty property;
    property.name = rows.text(row, 0);
    property.values[0] = rows.text(row, 1);
    if (withMode) property.values[1] = rows.text(row, 2);
    record.replicationProperties.push_back(property);
  }
}

bool MestridReplication::getReplicationChannel(std::uint32_t channelId, DataObjects::ReplicationChannel& channel) {
  PgRows rows = session_.run(
      "SELECT RChannelID, Name, COALESCE(RNode1ID, 0), COALESCE(RNode2ID, 0), Enabled, COALESCE(SatelliteID, 0) "
      "FROM ReplicationChannel WHERE RChannelID = $1",
      {number(channelId)});
  // With no such row the caller's object is left as it was. In a found channel, 0 for a node or
  // the satellite means the column was NULL.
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
  // As with channels, false leaves the output untouched. NULL in the user name, password, vault
  // GUID or channel comes back as "" or 0, and the password is passed on just as stored.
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
  // The text depends on no argument, so it is built once. Four plain columns take positions 0 to
  // 3, the start time 4 to 9 and the end time 10 to 15; a column added in front moves both offsets
  // used below.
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
