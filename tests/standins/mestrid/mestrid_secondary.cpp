// A task's original size, its secondary storage records, and the replication
// events of tasks whose synchronisation set changed, in the stand-in library.

#include <string>
#include <vector>

#include "database/secondary_storage_data_object.h"
#include "database/task_data_object.h"
#include "tests/standins/mestrid/mestrid_administrator.h"
#include "tests/standins/mestrid/mestrid_replication.h"

namespace mestrid {

// The result tells whether the task exists, not whether its size changed: PostgreSQL counts a
// matched row even when the new value equals the old.
bool MestridAdministrator::setTaskOriginalSize(std::uint32_t taskId, std::uint64_t originalSize) {
  return session_
             .run("UPDATE task SET OriginalSize = $2 WHERE TaskID = $1",
                  {number(taskId), number(static_cast<std::int64_t>(originalSize))})
             .touched() > 0;
}

namespace {

// The order is a contract with secondaryStorageOf, and the trailing space lets callers append
// their WHERE. The bigint casts make the sizes arrive as plain whole digits, which is what
// PgRows::integer parses.
constexpr const char* kSecondaryColumns =
    "SELECT SecondaryStorageID, TaskID, StorageLocationAlias, PhysicalSize::bigint, UsedSize::bigint, Detached, "
    "poolGUID FROM secondarystorage ";

// Expects a row selected with kSecondaryColumns. A NULL pool GUID becomes an empty text, the
// reverse of what updateSecondaryPool stores.
DataObjects::SecondaryStorageDataObject secondaryStorageOf(const PgRows& rows, int row) {
  DataObjects::SecondaryStorageDataObject storage;
  storage.secondaryStorageId = static_cast<std::uint32_t>(rows.integer(row, 0));
  storage.taskId = static_cast<std::uint32_t>(rows.integer(row, 1));
  storage.path = rows.text(row, 2);
  storage.physicalSize = VBigInt(static_cast<long long>(rows.integer(row, 3)));
  storage.usedSize = VBigInt(static_cast<long long>(rows.integer(row, 4)));
  storage.status = static_cast<std::uint32_t>(rows.integer(row, 5));
  storage.poolGuid = rows.text(row, 6);
  return storage;
}

}  // namespace

void MestridAdministrator::getTaskSecondaryStorages(std::uint32_t taskId,
                                                    std::vector<DataObjects::SecondaryStorageDataObject>& storages) {
  const PgRows rows = session_.run(
      (std::string(kSecondaryColumns) + "WHERE TaskID = $1 ORDER BY SecondaryStorageID").c_str(), {number(taskId)});
  // Emptied after the query, so a database error leaves the caller's list alone, while a task
  // without records gives an empty one.
  storages.clear();
  for (int row = 0; row < rows.size(); ++row) storages.push_back(secondaryStorageOf(rows, row));
}

// The first record naming the pool (the GUID compared ignoring case).
bool MestridAdministrator::getSecondaryStorageByPoolGuid(const std::string& poolGuid,
                                                         DataObjects::SecondaryStorageDataObject& storage) {
  const PgRows rows = session_.run(
      (std::string(kSecondaryColumns) + "WHERE poolGUID = $1 ORDER BY SecondaryStorageID LIMIT 1").c_str(),
      {poolGuid});
  // No match leaves the caller's storage unchanged. With several matches, the lowest id wins
  // through the ORDER BY and LIMIT 1.
  if (rows.size() == 0) return false;
  storage = secondaryStorageOf(rows, 0);
  return true;
}

// The row is chosen by recordId alone; the id and task id inside storage are ignored, so a record
// cannot move to another task here. Any nonzero status is stored as 1, so a status of 3 reads back
// as 1.
bool MestridAdministrator::updateSecondaryPool(std::uint32_t recordId,
                                               const DataObjects::SecondaryStorageDataObject& storage) {
  return session_
             .run(
                 "UPDATE secondarystorage SET StorageLocationAlias = $2, PhysicalSize = $3, UsedSize = $4, "
                 "Detached = $5, poolGUID = $6 WHERE SecondaryStorageID = $1",
                 {number(recordId), storage.path, number(storage.physicalSize.GetInt64()),
                  number(storage.usedSize.GetInt64()), number(storage.status != 0 ? 1 : 0),
                  textOrNull(storage.poolGuid)})
             .touched() > 0;
}

// One event per channel whose packages carry the task, its token the task's
// GUID: arg1 the recursive flag, arg2 the event type, arg3 the status. The
// stand-in keeps no directions.
bool MestridReplication::addReplicationEvent(const DataObjects::TaskDataObject& task, std::int32_t arg1,
                                             std::int32_t arg2, std::int32_t arg3, DataObjects::ReplicationDirection) {
  // DISTINCT gives one event per channel, not per package: packages 5 and 6 on channel 2 and
  // package 7 on channel 3 make two rows. now() stays fixed during a statement, so the time does
  // not defeat it. The Replicated flag is not consulted; having a property row is enough. Mind the
  // crossed order: $3 is arg3, the status, and $4 is arg2, the event type. A task with no property
  // rows adds nothing and gives false.
  return session_
             .run(
                 "INSERT INTO ReplicationEvent (ReplicationToken, Recursive, ProcessedAt, Status, RChannelID, "
                 "EventType, RecursionLevel) "
                 "SELECT DISTINCT $1::text, $2::smallint, now() AT TIME ZONE 'UTC', $3::integer, p.RChannelID, "
                 "$4::integer, 0 "
                 "FROM taskreplprop r JOIN ReplicationPackage p ON p.RPackageID = r.PackID "
                 "JOIN task t ON t.TaskID = r.ObjectID WHERE t.GUID::text = lower($1)",
                 {task.guid, number(arg1 != 0 ? 1 : 0), number(arg3), number(arg2)})
             .touched() > 0;
}

}  // namespace mestrid
