// The pools of the stand-in library: one pool by GUID, a task's pools with
// their index locations, the tasks of a pool, and the task's share of one
// pool.

#include <string>
#include <vector>

#include "database/pool_data_object.h"
#include "database/task_data_object.h"
#include "tests/standins/mestrid/mestrid_administrator.h"

namespace mestrid {

namespace {

// The pool columns both reads give, behind a WHERE clause of their own; $1
// is the key. The secondary flag is set when a secondary storage row names
// the pool (for a task's pools, a row of that task).
std::string poolSelect(const char* secondaryCondition, const char* fromAndWhere) {
  return std::string("SELECT p.PoolGUID, EXISTS (SELECT 1 FROM secondarystorage s WHERE s.poolGUID = p.PoolGUID") +
         secondaryCondition +
         "), p.PoolVersion, p.PhysicalPoolSize::bigint, p.UsedPoolSize::bigint, "
         "l1.Path, l2.Path, l3.Path, l1.PathFormattingPolicy, l2.PathFormattingPolicy, l3.PathFormattingPolicy " +
         fromAndWhere;
}

const char* const kPoolLocations =
    " LEFT JOIN storagelocations l1 ON l1.LocationID = p.StorageLocation1ID"
    " LEFT JOIN storagelocations l2 ON l2.LocationID = p.StorageLocation2ID"
    " LEFT JOIN storagelocations l3 ON l3.LocationID = p.StorageLocation3ID";

DataObjects::PoolDataObject poolOf(const PgRows& rows, int row) {
  DataObjects::PoolDataObject pool;
  pool.poolGuid = rows.text(row, 0);
  pool.poolFlag = rows.text(row, 1) == "t";
  pool.poolVersion = static_cast<std::int32_t>(rows.integer(row, 2, 50));
  pool.physicalSize = VBigInt(static_cast<long long>(rows.integer(row, 3)));
  pool.usedSize = VBigInt(static_cast<long long>(rows.integer(row, 4)));
  for (int location = 0; location < 3; ++location) {
    pool.storageLocations[location] = rows.text(row, 5 + location);
    pool.locationValues[location] = static_cast<std::int32_t>(rows.integer(row, 8 + location, 4));
  }
  return pool;
}

}  // namespace

void MestridAdministrator::getTaskPools(std::uint32_t taskId, std::vector<DataObjects::PoolDataObject>& pools) {
  const std::string sql =
      poolSelect(" AND s.TaskID = tp.TaskID", "FROM TaskPool tp JOIN Pool p ON p.PoolGUID = tp.PoolGUID") +
      kPoolLocations + " WHERE tp.TaskID = $1 ORDER BY p.PoolGUID";
  const PgRows rows = session_.run(sql.c_str(), {number(taskId)});
  pools.clear();
  for (int row = 0; row < rows.size(); ++row) pools.push_back(poolOf(rows, row));
}

bool MestridAdministrator::getPoolByGuid(const std::string& poolGuid, DataObjects::PoolDataObject& pool) {
  const std::string sql = poolSelect("", "FROM Pool p") + kPoolLocations + " WHERE p.PoolGUID = $1";
  const PgRows rows = session_.run(sql.c_str(), {poolGuid});
  if (rows.size() == 0) return false;
  pool = poolOf(rows, 0);
  return true;
}

std::uint32_t MestridAdministrator::addPool(const DataObjects::PoolDataObject& pool) {
  const PgRows rows =
      session_.run("INSERT INTO Pool (PoolGUID, PoolVersion) VALUES ($1, $2)", {pool.poolGuid, number(pool.poolVersion)});
  return rows.touched() > 0 ? 1 : 0;
}

bool MestridAdministrator::associateTaskAndPool(std::uint32_t taskId, const std::string& poolGuid) {
  const PgRows rows = session_.run("INSERT INTO TaskPool (PoolGUID, TaskID) VALUES ($1, $2)", {poolGuid, number(taskId)});
  return rows.touched() > 0;
}

void MestridAdministrator::getPoolTasks(const std::string& poolGuid, std::vector<DataObjects::TaskDataObject>& tasks) {
  tasks.clear();
  for (std::uint32_t id : ids("SELECT TaskID FROM TaskPool WHERE PoolGUID = $1 ORDER BY TaskID", poolGuid)) {
    DataObjects::TaskDataObject task;
    if (selectTaskByID(id, task)) tasks.push_back(task);
  }
}

// The pool's index location `poolLocation` (0 to 2) becomes the storage
// location of that path (trailing backslash and letter case ignored); false
// when no location has the path or no pool the GUID.
bool MestridAdministrator::updatePoolIndexLocation(const std::string& poolGuid, const std::string& path,
                                                   std::int32_t poolLocation) {
  static const char* const kUpdates[] = {
      "UPDATE Pool SET StorageLocation1ID = l.LocationID FROM storagelocations l "
      "WHERE Pool.PoolGUID = $1 AND rtrim(l.Path, '\\') = rtrim($2, '\\')",
      "UPDATE Pool SET StorageLocation2ID = l.LocationID FROM storagelocations l "
      "WHERE Pool.PoolGUID = $1 AND rtrim(l.Path, '\\') = rtrim($2, '\\')",
      "UPDATE Pool SET StorageLocation3ID = l.LocationID FROM storagelocations l "
      "WHERE Pool.PoolGUID = $1 AND rtrim(l.Path, '\\') = rtrim($2, '\\')",
  };
  if (poolLocation < 0 || poolLocation > 2) return false;
  return session_.run(kUpdates[poolLocation], {poolGuid, path}).touched() > 0;
}

bool MestridAdministrator::getTaskShareInPool(std::uint32_t taskId, const std::string& poolGuid,
                                              std::int64_t& physicalSize, std::int64_t& usedSize) {
  const PgRows rows =
      session_.run("SELECT PhysicalSize::bigint, UsedSize::bigint FROM TaskPool WHERE TaskID = $1 AND PoolGUID = $2",
                   {number(taskId), poolGuid});
  if (rows.size() == 0) return false;
  physicalSize = rows.integer(0, 0);
  usedSize = rows.integer(0, 1);
  return true;
}

bool MestridAdministrator::updatePool(const DataObjects::PoolDataObject& pool) {
  // Each index location by its path (trailing backslash and letter case
  // ignored); none for an empty or unknown path.
  static const char* const kUpdate =
      "UPDATE Pool SET PoolVersion = $2, PhysicalPoolSize = $3, UsedPoolSize = $4, "
      "StorageLocation1ID = (SELECT LocationID FROM storagelocations WHERE rtrim(Path, '\\') = rtrim($5, '\\') LIMIT 1), "
      "StorageLocation2ID = (SELECT LocationID FROM storagelocations WHERE rtrim(Path, '\\') = rtrim($6, '\\') LIMIT 1), "
      "StorageLocation3ID = (SELECT LocationID FROM storagelocations WHERE rtrim(Path, '\\') = rtrim($7, '\\') LIMIT 1) "
      "WHERE PoolGUID = $1";
  return session_
             .run(kUpdate, {pool.poolGuid, std::to_string(pool.poolVersion), std::to_string(pool.physicalSize.GetInt64()),
                            std::to_string(pool.usedSize.GetInt64()), pool.storageLocations[0],
                            pool.storageLocations[1], pool.storageLocations[2]})
             .touched() > 0;
}

bool MestridAdministrator::updateTaskShareInPool(std::uint32_t taskId, const std::string& poolGuid,
                                                 std::int64_t physicalSize, std::int64_t usedSize) {
  return session_
             .run("UPDATE TaskPool SET PhysicalSize = $3, UsedSize = $4 WHERE TaskID = $1 AND PoolGUID = $2",
                  {number(taskId), poolGuid, std::to_string(physicalSize), std::to_string(usedSize)})
             .touched() > 0;
}

}  // namespace mestrid
