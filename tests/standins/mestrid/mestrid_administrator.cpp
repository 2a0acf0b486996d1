/*
 * Answers lookups and updates on the vault database: settings, vaults, accounts, users, computers,
 * tasks, activity entries and storage groups. A lookup runs SQL through the shared session_ with
 * its values bound, then copies the row into a data object by column position, so a select list
 * and the code that reads it must change together. Single lookups return false and leave the
 * caller's record untouched when no row matches. Saving storage groups is the one multi-step
 * write: within a transaction it saves a group, then its locations, then deletes what was not
 * kept. The single reads by id also serve the list methods of the account tree.
 */
#include "tests/standins/mestrid/mestrid_administrator.h"

#include <strings.h>

#include <algorithm>
#include <iterator>
#include <stdexcept>

#include "database/activity_entry.h"
#include "foundation/error.h"
#include "foundation/iso_time.h"
#include "platform/coding.h"
#include "storage_io/read_file_cache_setting.h"
#include "tests/standins/mestrid/mestrid_replication.h"

namespace mestrid {
namespace {

// The one-letter codes of the schema for the records' numbers.
struct TypeCode {
  // The number as the data objects carry it; the letter beside it is what the table column stores.
  std::int32_t value;
  const char* code;
};
// The same letter can mean different numbers in the two tables: "S" is 1 for a group and 0 for a
// location.
constexpr TypeCode kGroupTypes[] = {{0, "O"}, {1, "S"}, {2, "A"}, {3, "W"}};
// There is no entry for 3, so a location of that type has no code and saveLocation refuses it.
constexpr TypeCode kLocationTypes[] = {{0, "S"}, {1, "U"}, {2, "R"}, {4, "C"}};

template <std::size_t N>
const char* codeOf(const TypeCode (&table)[N], std::int32_t value) {
  // Searches for the number and gives its letter, for example 2 in kGroupTypes gives "A".
  for (const TypeCode& entry : table) {
    if (entry.value == value) return entry.code;
  }
  // Callers must test for null: the group list takes it as "no filter", while the two save methods
  // throw.
  return nullptr;
}

template <std::size_t N>
std::int32_t valueOf(const TypeCode (&table)[N], const std::string& code, std::int32_t otherwise) {
  for (const TypeCode& entry : table) {
    // Compares the whole text without regard to case, so "w" and "W" both give 3 in kGroupTypes. A
    // text that is not in the table gives the caller's fallback value.
    if (strcasecmp(entry.code, code.c_str()) == 0) return entry.value;
  }
  return otherwise;
}

// Only these two group types store a pool file size limit and a minimum usage; saveGroup writes
// null for the others.
bool isPoolGroup(const std::string& typeCode) { return typeCode == "O" || typeCode == "S"; }
// Only these two location types store domain, user and password; saveLocation writes null for the
// others.
bool carriesCredentials(const std::string& typeCode) { return typeCode == "U" || typeCode == "C"; }

// Integers as a PostgreSQL array value, "{1,2}".
SqlValue idArray(const std::vector<std::uint32_t>& ids) {
  // Ids 7 and 9 give "{7,9}". An empty list gives "{}", a valid empty array: no id equals any of
  // its elements, so a "delete all but these" statement then deletes every row in its range.
  std::string text = "{";
  for (std::size_t i = 0; i < ids.size(); ++i) text += (i ? "," : "") + std::to_string(ids[i]);
  return text + "}";
}

// The text ends in a blank because callers append their WHERE or ORDER BY directly. A vault
// without a creation date reads as 0, otherwise as seconds since 1970.
constexpr const char* kVaultColumns =
    "SELECT VaultID, HostName, Domain, NetworkAddress, Description, "
    "COALESCE(EXTRACT(EPOCH FROM CreationDate)::bigint, 0), GUID::text FROM vault ";

// Expects the columns in the order of kVaultColumns.
void readVault(const PgRows& rows, int row, DataObjects::VaultDataObject& vault) {
  vault.id = static_cast<std::uint32_t>(rows.integer(row, 0));
  vault.hostName = rows.text(row, 1);
  vault.domain = rows.text(row, 2);
  vault.networkAddress = rows.text(row, 3);
  vault.description = rows.text(row, 4);
  vault.creationDate = rows.integer(row, 5);
  vault.guid = rows.text(row, 6);
}

// Column order is shared with readAccount, and the trailing blank is needed for the condition that
// callers append.
constexpr const char* kAccountColumns =
    "SELECT VaultAccountID, CustomerLocationID, VaultID, ShortName, Description, IsActive, OperatingMode "
    "FROM vaultaccount ";

// The active flag becomes exactly 1 or 0, the same form updateAccount writes back.
void readAccount(const PgRows& rows, int row, DataObjects::VaultAccountDataObject& account) {
  account.id = static_cast<std::uint32_t>(rows.integer(row, 0));
  account.customerLocationId = static_cast<std::uint32_t>(rows.integer(row, 1));
  account.vaultId = static_cast<std::uint32_t>(rows.integer(row, 2));
  account.shortName = rows.text(row, 3);
  account.description = rows.text(row, 4);
  account.isActive = rows.flag(row, 5) ? 1 : 0;
  account.operatingMode = static_cast<std::uint32_t>(rows.integer(row, 6));
}

// The alias u is needed because selectUserByComputerID joins computeruser, which has a UserID
// column too; without it the name would be ambiguous.
constexpr const char* kUserColumns =
    "SELECT u.UserID, u.VaultAccountID, u.UserName, u.Password, u.Description, u.isActive FROM \"user\" u ";

// Fills only the columns of the user table. The replication properties of the record are not
// touched, unlike in the account tree's function of the same name.
void readUser(const PgRows& rows, int row, DataObjects::UserDataObject& user) {
  user.id = static_cast<std::uint32_t>(rows.integer(row, 0));
  user.vaultAccountId = static_cast<std::uint32_t>(rows.integer(row, 1));
  user.name = rows.text(row, 2);
  user.password = rows.text(row, 3);
  user.description = rows.text(row, 4);
  user.isActive = rows.flag(row, 5) ? 1 : 0;
}

}  // namespace

DatabaseInterfaces::ConfigSourceType MestridAdministrator::_getGlobalSetting(const std::string& name,
                                                                             std::string& value,
                                                                             const std::string& defaultValue) {
  // Binding the name as a parameter keeps quotes in it from changing the statement.
  const PgRows rows = session_.run("SELECT ParamValue FROM GlobalParameters WHERE ParamName = $1", {name});
  // The default is used both for a missing row and for a null value, while an empty stored text is
  // returned as it is. The row count is tested first because isNull needs a row. The returned
  // source is the same in either case, so it does not tell the caller that the default was used.
  value = rows.size() == 1 && !rows.isNull(0, 0) ? rows.text(0, 0) : defaultValue;
  return DatabaseInterfaces::ConfigSourceDatabase;
}

void MestridAdministrator::_updateGlobalSetting(const std::string& name, const std::string& value) {
  // The database function does the writing and its result row is ignored, so a failure can only
  // show as an error from the session.
  session_.run("SELECT updateGlobalParam($1, $2)", {name, value});
}

void MestridAdministrator::deleteGlobalSetting(const std::string& name) {
  // Deleting a name that is not there is no error. Afterwards _getGlobalSetting gives the caller's
  // default for it.
  session_.run("DELETE FROM GlobalParameters WHERE ParamName = $1", {name});
}

bool MestridAdministrator::getVaultByHostName(const std::string& hostName, DataObjects::VaultDataObject& vault) {
  // The host name is compared as given, without trimming or changing its case here.
  const PgRows rows = session_.run((std::string(kVaultColumns) + "WHERE HostName = $1").c_str(), {hostName});
  if (rows.size() == 0) return false;
  readVault(rows, 0, vault);
  return true;
}

// The same read as by host name, with the id as the key.
bool MestridAdministrator::getVaultByVaultID(std::uint32_t vaultId, DataObjects::VaultDataObject& vault) {
  const PgRows rows = session_.run((std::string(kVaultColumns) + "WHERE VaultID = $1").c_str(), {number(vaultId)});
  if (rows.size() == 0) return false;
  readVault(rows, 0, vault);
  return true;
}

void MestridAdministrator::getVaults(std::vector<DataObjects::VaultDataObject>& vaults) {
  const PgRows rows = session_.run((std::string(kVaultColumns) + "ORDER BY VaultID").c_str());
  // Sizes the list once with fresh records, so nothing the caller had in it survives and each row
  // fills the record at its own index.
  vaults.assign(static_cast<std::size_t>(rows.size()), DataObjects::VaultDataObject());
  for (int row = 0; row < rows.size(); ++row) readVault(rows, row, vaults[static_cast<std::size_t>(row)]);
}

// The table keeps kilobytes (per free gigabyte when relative); the caches take bytes.
void MestridAdministrator::getFileCacheConfiguration(std::vector<ReadFileCacheSetting>& settings) {
  const PgRows rows = session_.run(
      "SELECT Id, FileTypeFilter, ReadCacheSizeKb, ReadCachePerFreeGb, WriteCacheSizeKb, WriteCachePerFreeGb, "
      "MinMemoryUsageThreshold, MaxMemoryUsageThreshold FROM FileCacheConfiguration ORDER BY Id");
  // Cleared only after the query has run, so an error from the query leaves the caller's list
  // alone.
  settings.clear();
  for (int row = 0; row < rows.size(); ++row) {
    ReadFileCacheSetting setting;
    setting.id = static_cast<std::int32_t>(rows.integer(row, 0));
    setting.fileType = rows.text(row, 1);
    // A stored 2048 becomes 2097152 bytes. When the relative flag is set, the same product is
    // bytes per free gigabyte, so the consumer must look at the flag before using the size. The
    // cast comes first so that the multiplication is done unsigned.
    setting.readCacheSize = static_cast<std::uint64_t>(rows.integer(row, 2)) * 1024;
    setting.readSizeRelative = rows.flag(row, 3);
    setting.writeCacheSize = static_cast<std::uint64_t>(rows.integer(row, 4)) * 1024;
    setting.writeSizeRelative = rows.flag(row, 5);
    setting.minMemoryLoad = static_cast<std::int32_t>(rows.integer(row, 6));
    setting.maxMemoryLoad = static_cast<std::int32_t>(rows.integer(row, 7));
    settings.push_back(setting);
  }
}

// The name is matched against ShortName, the same column that fills account.shortName.
bool MestridAdministrator::findVaultAccount(const std::string& accountName,
                                            DataObjects::VaultAccountDataObject& account) {
  const PgRows rows = session_.run((std::string(kAccountColumns) + "WHERE ShortName = $1").c_str(), {accountName});
  if (rows.size() == 0) return false;
  readAccount(rows, 0, account);
  return true;
}

bool MestridAdministrator::findAccountUser(std::uint32_t accountId, const std::string& userName,
                                           DataObjects::UserDataObject& user) {
  // Both conditions are needed: the name is looked up within one account, and a user of the same
  // name under another account is not a match.
  const PgRows rows = session_.run((std::string(kUserColumns) + "WHERE u.VaultAccountID = $1 AND u.UserName = $2").c_str(),
                                   {number(accountId), userName});
  if (rows.size() == 0) return false;
  readUser(rows, 0, user);
  return true;
}

// The id of the computer leads on to its location through locationId, which
// getCustomerLocationByCustomerLocationID takes.
bool MestridAdministrator::getComputerByID(std::uint32_t computerId, DataObjects::ComputerDataObject& computer) {
  const PgRows rows = session_.run(
      "SELECT CustomerComputerID, CustomerLocationID, HostName, SystemName, Domain, GUID FROM customercomputer "
      "WHERE CustomerComputerID = $1",
      {number(computerId)});
  if (rows.size() == 0) return false;
  computer.id = static_cast<std::uint32_t>(rows.integer(0, 0));
  computer.locationId = static_cast<std::uint32_t>(rows.integer(0, 1));
  computer.hostName = rows.text(0, 2);
  computer.systemName = rows.text(0, 3);
  computer.domain = rows.text(0, 4);
  computer.guid = rows.text(0, 5);
  return true;
}

// Gives the customer's id along with the location, so a caller can climb from computer to location
// to customer.
bool MestridAdministrator::getCustomerLocationByCustomerLocationID(std::uint32_t locationId,
                                                                   DataObjects::LocationDataObject& location) {
  const PgRows rows = session_.run(
      "SELECT CustomerLocationID, CustomerID, LocationName FROM customerlocation WHERE CustomerLocationID = $1",
      {number(locationId)});
  if (rows.size() == 0) return false;
  location.id = static_cast<std::uint32_t>(rows.integer(0, 0));
  location.customerId = static_cast<std::uint32_t>(rows.integer(0, 1));
  location.name = rows.text(0, 2);
  return true;
}

// The top of the climb; a customer has no parent id.
bool MestridAdministrator::getCustomerByCustomerID(std::uint32_t customerId, DataObjects::CustomerDataObject& customer) {
  const PgRows rows =
      session_.run("SELECT CustomerID, CustomerName, ShortName FROM customer WHERE CustomerID = $1", {number(customerId)});
  if (rows.size() == 0) return false;
  customer.id = static_cast<std::uint32_t>(rows.integer(0, 0));
  customer.name = rows.text(0, 1);
  customer.shortName = rows.text(0, 2);
  return true;
}

void MestridAdministrator::selectUserByComputerID(std::uint32_t computerId,
                                                  std::vector<DataObjects::UserDataObject>& users) {
  // Users come in the order of their link to the computer, the oldest first; the user id settles
  // equal times so that the order is stable.
  const PgRows rows = session_.run((std::string(kUserColumns) +
                                    "JOIN computeruser cu ON cu.UserID = u.UserID WHERE cu.ComputerID = $1 "
                                    "ORDER BY cu.DateTime, u.UserID")
                                       .c_str(),
                                   {number(computerId)});
  // Rows are appended to the caller's list, which is not cleared, unlike in selectUserByAccountID.
  // A caller that wants only this computer's users has to pass an empty list.
  for (int row = 0; row < rows.size(); ++row) {
    DataObjects::UserDataObject user;
    readUser(rows, row, user);
    users.push_back(user);
  }
}

// Reads a single account in spite of the plural name. The list by location calls it once for each
// id.
bool MestridAdministrator::selectAccountsByID(std::uint32_t accountId, DataObjects::VaultAccountDataObject& account) {
  const PgRows rows =
      session_.run((std::string(kAccountColumns) + "WHERE VaultAccountID = $1").c_str(), {number(accountId)});
  if (rows.size() == 0) return false;
  readAccount(rows, 0, account);
  return true;
}

// Rebuilds each row as the byte record that VActivityEntry::deserialize reads, so the entry class
// stays the one place that knows its fields. Numbers are little-endian: four type numbers from
// byte 0, the media code at 16, the quantity at 20, the time at 28, then task id, synch number and
// entry id at 44, 48 and 52. Entries are appended in id order, and the caller's list is not
// cleared.
void MestridAdministrator::getActivityByTaskID(std::uint32_t taskId, std::vector<VActivityEntry>& entries) {
  const PgRows rows = session_.run(
      "SELECT ResourceType, EntryType, LocationType, ActivityType, COALESCE(MediaCode, ''), "
      "COALESCE(Quantity, 0)::bigint, EXTRACT(YEAR FROM EntryTime)::int, EXTRACT(MONTH FROM EntryTime)::int, "
      "EXTRACT(DAY FROM EntryTime)::int, EXTRACT(HOUR FROM EntryTime)::int, EXTRACT(MINUTE FROM EntryTime)::int, "
      "floor(EXTRACT(SECOND FROM EntryTime))::int, COALESCE(Millisec, 0), TaskId, SyncNo, Id "
      "FROM activityentries WHERE TaskId = $1 ORDER BY Id",
      {number(taskId)});
  for (int row = 0; row < rows.size(); ++row) {
    // The record's own fixed form, filled field by field.
    unsigned char record[VActivityEntry::kSerializedSize] = {};
    // The first four columns must stay in this order, since column n lands at byte 4 * n: the
    // location type, column 2, at byte 8.
    for (int column = 0; column < 4; ++column)
      coding::put_le32(record + 4 * column, static_cast<std::uint32_t>(rows.integer(row, column)));
    const std::string media = rows.text(row, 4);
    // Only two bytes belong to the media code. A shorter code leaves zeros behind it, and a longer
    // one is cut so that it does not run on into the record.
    for (std::size_t i = 0; i < media.size() && i < 2; ++i) record[16 + i] = static_cast<unsigned char>(media[i]);
    const std::uint64_t quantity = static_cast<std::uint64_t>(rows.integer(row, 5));
    // The 64-bit quantity goes in as two words, the low one first: 4294967298 is stored as 2 and
    // then 1.
    coding::put_le32(record + 20, static_cast<std::uint32_t>(quantity));
    coding::put_le32(record + 24, static_cast<std::uint32_t>(quantity >> 32));
    // Without an entry time the sixteen time bytes stay zero, as the record was initialised.
    if (!rows.isNull(row, 6)) {
      // The milliseconds are split over two fields of the time: 987 becomes 98 centiseconds and 70
      // hundreds of microseconds. addActivity joins them again in the same way.
      const int millisecond = static_cast<int>(rows.integer(row, 12));
      isotime time(static_cast<int>(rows.integer(row, 6)), static_cast<int>(rows.integer(row, 7)),
                   static_cast<int>(rows.integer(row, 8)), static_cast<int>(rows.integer(row, 9)),
                   static_cast<int>(rows.integer(row, 10)), static_cast<int>(rows.integer(row, 11)),
                   millisecond / 10, millisecond % 10 * 10);
      unsigned char bytes[16];
      isotimeToBytes(time, bytes);
      // The time fills bytes 28 to 43, right up to the task id at 44.
      std::copy(bytes, bytes + 16, record + 28);
    }
    coding::put_le32(record + 44, static_cast<std::uint32_t>(rows.integer(row, 13)));
    coding::put_le32(record + 48, static_cast<std::uint32_t>(rows.integer(row, 14)));
    coding::put_le32(record + 52, static_cast<std::uint32_t>(rows.integer(row, 15)));
    VActivityEntry entry;
    // Passes the whole buffer, including the bytes left zero above.
    entry.deserialize(record, sizeof record);
    entries.push_back(entry);
  }
}

// The reverse of getActivityByTaskID: takes the fields of an entry as separate words and inserts
// one row. The two parameters without a name are ignored, and the entry's id is not among the
// inserted columns.
bool MestridAdministrator::addActivity(std::uint32_t taskId, std::int32_t resourceType, std::int32_t entryType,
                                       std::int32_t locationType, std::int32_t taskType, std::uint32_t mediaCode,
                                       std::uint32_t quantityLow, std::uint32_t quantityHigh, std::uint32_t time0,
                                       std::uint32_t time1, std::uint32_t time2, std::uint32_t time3,
                                       std::uint32_t, std::uint32_t synchNumber, std::uint32_t) {
  std::string media;
  // Unpacks up to two characters, the low byte first, and stops at a zero byte. 0x4241 gives "AB",
  // 0x0041 gives "A", and 0 gives the empty text.
  for (int shift = 0; shift < 16; shift += 8) {
    const char c = static_cast<char>((mediaCode >> shift) & 0xFF);
    if (c == 0) break;
    media += c;
  }
  unsigned char bytes[16];
  // Puts the four words back into the sixteen bytes that isotimeFromBytes expects, little-endian
  // whatever the machine's own byte order.
  coding::put_le32(bytes, time0);
  coding::put_le32(bytes + 4, time1);
  coding::put_le32(bytes + 8, time2);
  coding::put_le32(bytes + 12, time3);
  const isotime time = isotimeFromBytes(bytes);
  // Both values start as null and stay so when the time is not valid. The reading side then leaves
  // the time bytes of such an entry zero.
  SqlValue entryTime;
  SqlValue millisecond;
  if (ISVALID_ISOTIME(time)) {
    // Whole seconds only, since the fraction has its own column.
    entryTime = VaultUtilities::formatMessage("%04d-%02d-%02d %02d:%02d:%02d", time.year, time.month, time.day,
                                              time.hour, time.minute, time.second);
    // 98 centiseconds and 70 hundreds of microseconds give 980 + 7 = 987. Anything finer than a
    // millisecond is dropped by the division.
    millisecond = number(time.centiseconds * 10 + time.hundredsOfMicroseconds / 10);
  }
  // The high word must be widened before the shift, because shifting a 32-bit value by 32 is
  // undefined. High 1 and low 2 give 4294967298.
  const std::int64_t quantity =
      static_cast<std::int64_t>((static_cast<std::uint64_t>(quantityHigh) << 32) | quantityLow);
  // The values follow the column list of the statement, not the order of the method's parameters:
  // the task type comes before the resource type. Swapping two of these numbers would still run,
  // so check the order when adding a column.
  return session_
             .run("INSERT INTO activityentries (TaskId, SyncNo, Quantity, MediaCode, EntryTime, Millisec, "
                  "ActivityType, ResourceType, EntryType, LocationType) "
                  "VALUES ($1, $2, $3, $4, $5::timestamp, $6, $7, $8, $9, $10)",
                  {number(taskId), number(synchNumber), number(quantity), media, entryTime, millisecond,
                   number(taskType), number(resourceType), number(entryType), number(locationType)})
             .touched() == 1;
}

bool MestridAdministrator::selectTaskByID(std::uint32_t taskId, DataObjects::TaskDataObject& task) {
  // The joins are left joins so that a task without an archive group, secondary group or
  // synchronisation location is still found. With inner joins it would look as if it did not
  // exist.
  const PgRows rows = session_.run(
      "SELECT t.TaskID, t.VaultID, t.CustomerComputerID, t.TaskName, "
      "COALESCE(EXTRACT(EPOCH FROM t.CreationDate)::bigint, 0), a.Name, t.GUID::text, t.Status, s.Name, l.Path, "
      "l.PathFormattingPolicy, t.PoolGUIDForNewSS, t.OperatingMode, t.IsOperatingModeCompletelySupported, "
      "t.OriginalSize FROM task t "
      "LEFT JOIN storagegroups a ON a.StorageGroupID = t.ArchiveGroupID "
      "LEFT JOIN storagegroups s ON s.StorageGroupID = t.SecondaryGroupID "
      "LEFT JOIN storagelocations l ON l.LocationID = t.SynchFilesStorageLocationID WHERE t.TaskID = $1",
      {number(taskId)});
  if (rows.size() == 0) return false;
  task.id = static_cast<std::uint32_t>(rows.integer(0, 0));
  task.vaultId = static_cast<std::uint32_t>(rows.integer(0, 1));
  task.computerId = static_cast<std::uint32_t>(rows.integer(0, 2));
  task.name = rows.text(0, 3);
  task.creationDate = rows.integer(0, 4);
  task.archiveGroup = rows.text(0, 5);
  task.guid = rows.text(0, 6);
  task.status = static_cast<std::uint32_t>(rows.integer(0, 7));
  task.secondaryGroup = rows.text(0, 8);
  task.synchLocation = rows.text(0, 9);
  // The 4 is the fallback for a task whose join finds no location and therefore no policy.
  task.synchLocationPathPolicy = static_cast<std::uint32_t>(rows.integer(0, 10, 4));
  task.extraText = rows.text(0, 11);
  task.operatingMode = static_cast<std::uint32_t>(rows.integer(0, 12));
  task.extraFlag2 = rows.flag(0, 13);
  // The -1 marks a size that is not stored. It must be caught before the cast, which would turn it
  // into a huge unsigned number, so the record shows 0 both for an unknown size and for a real
  // zero.
  const std::int64_t originalSize = rows.integer(0, 14, -1);
  task.originalSize = originalSize < 0 ? 0 : static_cast<std::uint64_t>(originalSize);  // -1: not known
  // Needs task.id, so it comes after the columns. It is one more query for each task read.
  readReplicationProperties(session_, "taskreplprop", task.id, true, task);
  return true;
}

// The task's own columns; its synchronisation location and original size
// have operations of their own.
// Customer short name, location, computer host name and task name, as the
// database's hierarchy procedures give it (at most 255 characters); empty
// for an unknown task.
std::string MestridAdministrator::taskHierarchy(const std::string& condition, const SqlValue& value) {
  // The condition becomes part of the statement, so it must be fixed text that refers to $1; what
  // the caller supplies goes into value. The inner joins need the whole chain of computer,
  // location and customer. A result looks like "C1/Main/host1/Documents".
  const PgRows rows = session_.run(
      ("SELECT left(c.ShortName || '/' || l.LocationName || '/' || cc.HostName || '/' || t.TaskName, 255) "
       "FROM task t JOIN customercomputer cc ON cc.CustomerComputerID = t.CustomerComputerID "
       "JOIN customerlocation l ON l.CustomerLocationID = cc.CustomerLocationID "
       "JOIN customer c ON c.CustomerID = l.CustomerID WHERE " +
       condition)
          .c_str(),
      {value});
  // In SQL, joining text with a null gives null, so a task with a missing name somewhere in the
  // chain ends up as empty text, like an unknown task.
  return rows.size() == 1 && !rows.isNull(0, 0) ? rows.text(0, 0) : std::string();
}

std::string MestridAdministrator::getTaskHierarchy(std::uint32_t taskId) {
  // Looks the task up by its own id.
  return taskHierarchy("t.TaskID = $1", number(taskId));
}

std::string MestridAdministrator::getTaskHierarchy(const std::string& taskGuid) {
  // Matches the task's own GUID in either case. Aliases are not searched here, unlike in
  // selectTaskByGUID.
  return taskHierarchy("t.GUID::text = lower($1)", taskGuid);
}

bool MestridAdministrator::updateTask(const DataObjects::TaskDataObject& task) {
  // The record holds group names while the table holds ids, so each name is looked up among the
  // groups of its type in the task's vault. A name that matches nothing gives null and the task
  // loses that group without an error, so changing the vault id needs group names that exist in
  // the new vault.
  const PgRows rows = session_.run(
      "UPDATE task SET VaultID = $2, CustomerComputerID = $3, TaskName = $4, "
      "ArchiveGroupID = (SELECT StorageGroupID FROM storagegroups WHERE Type = 'A' AND VaultID = $2 AND Name = $5), "
      "GUID = $6::uuid, Status = $7, "
      "SecondaryGroupID = (SELECT StorageGroupID FROM storagegroups WHERE Type = 'S' AND VaultID = $2 AND Name = $8), "
      "PoolGUIDForNewSS = $9, OperatingMode = $10, IsOperatingModeCompletelySupported = $11 WHERE TaskID = $1",
      {number(task.id), number(task.vaultId), number(task.computerId), task.name, task.archiveGroup, task.guid,
       number(task.status), task.secondaryGroup, textOrNull(task.extraText), number(task.operatingMode),
       number(task.extraFlag2 ? 1 : 0)});
  // An id without a task updates nothing and gives false.
  return rows.touched() == 1;
}

// Changes only the link to the location, and uses only the id of the task record.
bool MestridAdministrator::updateTaskSynchFilesLocation(const DataObjects::TaskDataObject& task,
                                                        const std::string& path) {
  // The same path can be stored under several groups; the lowest id is taken so that the choice is
  // repeatable.
  const PgRows location =
      session_.run("SELECT LocationID FROM storagelocations WHERE Path = $1 ORDER BY LocationID LIMIT 1", {path});
  // An unknown path throws before the task is changed, while a false result means that the task
  // itself was not found.
  if (location.size() == 0) throw std::runtime_error("No storage location has the path '" + path + "'");
  return session_
             .run("UPDATE task SET SynchFilesStorageLocationID = $2 WHERE TaskID = $1",
                  {number(task.id), location.text(0, 0)})
             .touched() == 1;
}

void MestridAdministrator::getStorageGroupsByType(std::int32_t type,
                                                  std::vector<DataObjects::StorageGroupDataObject>& groups) {
  // A type without a code asks for every group.
  const char* code = codeOf(kGroupTypes, type);
  // Type 1 binds "S" and filters on it; a type without a code binds null, which makes the first
  // condition true for every row. The cast tells PostgreSQL the type of a parameter that it could
  // not infer from IS NULL alone.
  const PgRows rows = session_.run(
      "SELECT StorageGroupID, VaultID, Type, Name, MaxPoolFileSize, MinPoolFileUsage FROM storagegroups "
      "WHERE $1::text IS NULL OR Type = $1 ORDER BY StorageGroupID",
      {code ? SqlValue(code) : SqlValue()});
  groups.clear();
  for (int row = 0; row < rows.size(); ++row) {
    DataObjects::StorageGroupDataObject group;
    group.id = static_cast<std::uint32_t>(rows.integer(row, 0));
    group.vaultId = static_cast<std::uint32_t>(rows.integer(row, 1));
    // A letter that is not in the table still gives a group, marked NoStorageGroup, and does not
    // drop the row.
    group.type = valueOf(kGroupTypes, rows.text(row, 2), DataObjects::NoStorageGroup);
    group.name = rows.text(row, 3);
    // The record's own initial value is the fallback. Groups other than "O" and "S" are saved with
    // null in these two columns and so read back with the defaults.
    group.poolFileSizeLimit = static_cast<std::uint32_t>(rows.integer(row, 4, group.poolFileSizeLimit));
    group.minPoolUsage = static_cast<std::uint32_t>(rows.integer(row, 5, group.minPoolUsage));
    groups.push_back(group);
  }
}

void MestridAdministrator::getStorageLocationsByStorageGroup(
    std::uint32_t groupId, std::vector<DataObjects::StorageLocationDataObject>& locations) {
  // The left join keeps locations whose policy is missing. The locations come in id order.
  const PgRows rows = session_.run(
      "SELECT l.LocationID, l.StorageGroupID, p.StoragePolicyName, l.Type, l.Path, l.ReadOnly, l.MaxJobs, "
      "l.DefaultUserCredentials, l.Domain, l.UserName, l.Password, l.PathFormattingPolicy FROM storagelocations l "
      "LEFT JOIN storagePolicy p ON p.StoragePolicyID = l.StoragePolicyID WHERE l.StorageGroupID = $1 "
      "ORDER BY l.LocationID",
      {number(groupId)});
  // The list is replaced, so an unknown group leaves it empty.
  locations.clear();
  for (int row = 0; row < rows.size(); ++row) {
    DataObjects::StorageLocationDataObject location;
    location.id = static_cast<std::uint32_t>(rows.integer(row, 0));
    location.storageGroupId = static_cast<std::uint32_t>(rows.integer(row, 1));
    location.storagePolicy = rows.text(row, 2);
    // An unknown letter is marked NoStorageLocation, for which the location is still listed.
    location.type =
        static_cast<std::uint32_t>(valueOf(kLocationTypes, rows.text(row, 3), DataObjects::NoStorageLocation));
    location.path = rows.text(row, 4);
    location.readOnly = rows.flag(row, 5);
    // saveLocation fills MaxJobs for type "R" only, so the other types keep the record's initial
    // value here.
    location.rsmValue = static_cast<std::uint32_t>(rows.integer(row, 6, location.rsmValue));
    // Without a stored flag the location counts as using the default credentials.
    location.usesDefaultCredentials = rows.flag(row, 7, true);
    location.domain = rows.text(row, 8);
    location.user = rows.text(row, 9);
    location.password = rows.text(row, 10);
    location.pathFormattingPolicy = static_cast<std::uint32_t>(rows.integer(row, 11));
    locations.push_back(location);
  }
}

// In one transaction: each group and location of the map is updated in place
// or added; groups of the area and locations of a saved group that the map
// does not hold are removed (a location still in use refuses, and nothing changes).
void MestridAdministrator::saveStorageGroups(std::int32_t type, const DatabaseInterfaces::StorageGroupSaveMap& groups) {
  const char* code = codeOf(kGroupTypes, type);
  // Checked before the transaction is opened, so an unknown type throws without any statement
  // having run.
  if (!code) throw VaultUtilities::Error(1, 4099, "Unknown storage group type %d", static_cast<int>(type));
  PgSession::Transaction transaction(session_);
  std::vector<std::uint32_t> keptGroups;
  for (const auto& entry : groups) {
    // The group goes first because its locations are stored under the id returned here. The id is
    // also remembered, to spare the group in the last step.
    const std::uint32_t groupId = saveGroup(code, entry.first);
    keptGroups.push_back(groupId);
    std::vector<std::uint32_t> keptLocations;
    for (const DataObjects::StorageLocationDataObject& location : entry.second) {
      keptLocations.push_back(saveLocation(groupId, location));
    }
    // Runs after all locations of the group are saved, so their ids are known. A group that comes
    // without locations gives an empty array, and all its stored locations are deleted.
    session_.run("DELETE FROM storagelocations WHERE StorageGroupID = $1 AND NOT (LocationID = ANY ($2::integer[]))",
                 {number(groupId), idArray(keptLocations)});
  }
  // Filters by type and not by vault, so the map has to hold the groups of this type for all
  // vaults. An empty map removes every group of the type.
  session_.run("DELETE FROM storagegroups WHERE Type = $1 AND NOT (StorageGroupID = ANY ($2::integer[]))",
               {SqlValue(code), idArray(keptGroups)});
  // Nothing above is final until this line. An exception from any of the steps skips it.
  transaction.commit();
}

// Finds the group by vault, name and type and ignores group.id. An existing group keeps its id, so
// tasks that refer to it stay linked; a renamed group is added as a new one, and saveStorageGroups
// then deletes the old row.
std::uint32_t MestridAdministrator::saveGroup(const std::string& typeCode,
                                              const DataObjects::StorageGroupDataObject& group) {
  const bool pool = isPoolGroup(typeCode);
  const SqlValue maxPoolFileSize = pool ? number(group.poolFileSizeLimit) : SqlValue();
  const SqlValue minPoolUsage = pool ? number(group.minPoolUsage) : SqlValue();
  // Both statements below use this one list, so the numbering from $1 to $5 must fit the update as
  // well as the insert.
  const std::vector<SqlValue> values = {number(group.vaultId), group.name, typeCode, maxPoolFileSize, minPoolUsage};
  const PgRows updated = session_.run(
      "UPDATE storagegroups SET MaxPoolFileSize = $4, MinPoolFileUsage = $5 "
      "WHERE VaultID = $1 AND Name = $2 AND Type = $3 RETURNING StorageGroupID",
      values);
  // A returned row means that the group existed; otherwise the insert follows.
  if (updated.size() > 0) return static_cast<std::uint32_t>(updated.integer(0, 0));
  const PgRows added = session_.run(
      "INSERT INTO storagegroups (VaultID, Name, Type, MaxPoolFileSize, MinPoolFileUsage) "
      "VALUES ($1, $2, $3, $4, $5) RETURNING StorageGroupID",
      values);
  return static_cast<std::uint32_t>(added.integer(0, 0));
}

// Finds a location by group, path and type and ignores location.id. A changed path or type
// therefore gives a new row, and the old one falls to the clean-up in saveStorageGroups.
std::uint32_t MestridAdministrator::saveLocation(std::uint32_t groupId,
                                                 const DataObjects::StorageLocationDataObject& location) {
  const char* code = codeOf(kLocationTypes, static_cast<std::int32_t>(location.type));
  if (!code) {
    throw VaultUtilities::Error(1, 4099, "Can not save location of unknown type, path is '%s'", location.path.c_str());
  }
  const bool credentials = carriesCredentials(code);
  // Resolved before anything is written, so an unknown policy name throws with this location still
  // unchanged.
  const std::uint32_t policyId = storagePolicyId(location.storagePolicy);
  // Values that do not apply to the type are stored as null: MaxJobs outside "R", and domain, user
  // and password outside "U" and "C". Changing a record's user name for another type has no effect
  // on the table. Both statements below share this numbering.
  const std::vector<SqlValue> values = {number(groupId),
                                        location.path,
                                        SqlValue(code),
                                        number(policyId),
                                        number(location.readOnly ? 1 : 0),
                                        std::string(code) == "R" ? number(location.rsmValue) : SqlValue(),
                                        number(location.usesDefaultCredentials ? 1 : 0),
                                        credentials ? SqlValue(location.domain) : SqlValue(),
                                        credentials ? SqlValue(location.user) : SqlValue(),
                                        credentials ? SqlValue(location.password) : SqlValue(),
                                        number(location.pathFormattingPolicy)};
  // The three key columns are in the condition and not in the SET list, so an update never moves a
  // location to another group.
  const PgRows updated = session_.run(
      "UPDATE storagelocations SET StoragePolicyID = $4, ReadOnly = $5, MaxJobs = $6, DefaultUserCredentials = $7, "
      "Domain = $8, UserName = $9, Password = $10, PathFormattingPolicy = $11 "
      "WHERE StorageGroupID = $1 AND Path = $2 AND Type = $3 RETURNING LocationID",
      values);
  if (updated.size() > 0) return static_cast<std::uint32_t>(updated.integer(0, 0));
  const PgRows added = session_.run(
      "INSERT INTO storagelocations (StorageGroupID, Path, Type, StoragePolicyID, ReadOnly, MaxJobs, "
      "DefaultUserCredentials, Domain, UserName, Password, PathFormattingPolicy) "
      "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11) RETURNING LocationID",
      values);
  return static_cast<std::uint32_t>(added.integer(0, 0));
}

// An empty name, or "Data", is the policy "DATA".
std::uint32_t MestridAdministrator::storagePolicyId(const std::string& name) {
  // "data", "Data" and the empty name all become "DATA". Any other name is looked up exactly as
  // written.
  const std::string lookup = name.empty() || strcasecmp(name.c_str(), "Data") == 0 ? "DATA" : name;
  const PgRows rows = session_.run("SELECT StoragePolicyID FROM storagePolicy WHERE StoragePolicyName = $1", {lookup});
  // Called from within saveStorageGroups, this leaves the transaction without its commit.
  if (rows.size() == 0) throw std::runtime_error("Not existing storage policy \"" + name + "\" specified");
  return static_cast<std::uint32_t>(rows.integer(0, 0));
}

// Takes the name as it is. The empty name is not turned into "DATA" here as storagePolicyId does,
// so a caller has to pass the stored name.
bool MestridAdministrator::getStoragePolicy(const std::string& name, DataObjects::StoragePolicyDataObject& policy) {
  const PgRows rows = session_.run(
      "SELECT StoragePolicyID, StoragePolicyName, AbsoluteUsageSize, RelativeUsageSize, MinFreeSpace, PreferIndex, "
      "PreferData, PreferLog FROM storagePolicy WHERE StoragePolicyName = $1",
      {name});
  if (rows.size() == 0) return false;
  policy.id = static_cast<std::uint32_t>(rows.integer(0, 0));
  policy.name = rows.text(0, 1);
  policy.absoluteUsageSize = static_cast<std::uint32_t>(rows.integer(0, 2));
  policy.relativeUsageSize = static_cast<std::uint32_t>(rows.integer(0, 3));
  policy.minFreeSpace = static_cast<std::uint32_t>(rows.integer(0, 4));
  // A policy that prefers some file types takes only those.
  policy.allowFileType1 = rows.flag(0, 5);
  policy.allowFileType2 = rows.flag(0, 6);
  policy.allowFileType3 = rows.flag(0, 7);
  // Derived, not stored: with all three preferences off the policy is unrestricted, and a single
  // one is enough to restrict it.
  policy.restrictFileTypes = policy.allowFileType1 || policy.allowFileType2 || policy.allowFileType3;
  return true;
}

// Builds the table from extension to file type for one pool version. Entries of another version do
// not remain, because the table is cleared first.
void MestridAdministrator::getFileTypes(PoolVersion version, DatabaseInterfaces::FileTypeTable& fileTypes) {
  const PgRows rows = session_.run("SELECT Extension, Index, Data, Log FROM FileTypes WHERE PoolVersion = $1",
                                   {number(static_cast<std::int32_t>(version))});
  fileTypes.clear();
  for (int row = 0; row < rows.size(); ++row) {
    // The tests run in a fixed order and a later one overrides an earlier one: a row with both
    // Data and Log set becomes a log type. A row without any flag is still entered, as NoFileType.
    DataObjects::StoragePolicyDataObject::FileType type = DataObjects::StoragePolicyDataObject::NoFileType;
    if (rows.flag(row, 1)) type = DataObjects::StoragePolicyDataObject::IndexFileType;
    if (rows.flag(row, 2)) type = DataObjects::StoragePolicyDataObject::DataFileType;
    if (rows.flag(row, 3)) type = DataObjects::StoragePolicyDataObject::LogFileType;
    // Should an extension occur twice for the version, the row read last decides.
    fileTypes[rows.text(row, 0)] = type;
  }
}

}  // namespace mestrid
