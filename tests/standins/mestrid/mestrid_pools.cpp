// The pools of the stand-in library: a task's pools with their index
// locations, and the task's share of one pool.

#include <string>
#include <vector>

#include "database/pool_data_object.h"
#include "tests/standins/mestrid/mestrid_administrator.h"

namespace mestrid {

void MestridAdministrator::getTaskPools(std::uint32_t taskId, std::vector<DataObjects::PoolDataObject>& pools) {
  const PgRows rows = session_.run(
      "SELECT p.PoolGUID, p.PoolVersion, p.PhysicalPoolSize::bigint, p.UsedPoolSize::bigint, l1.Path, l2.Path, "
      "l3.Path FROM TaskPool tp JOIN Pool p ON p.PoolGUID = tp.PoolGUID "
      "LEFT JOIN storagelocations l1 ON l1.LocationID = p.StorageLocation1ID "
      "LEFT JOIN storagelocations l2 ON l2.LocationID = p.StorageLocation2ID "
      "LEFT JOIN storagelocations l3 ON l3.LocationID = p.StorageLocation3ID "
      "WHERE tp.TaskID = $1 ORDER BY p.PoolGUID",
      {number(taskId)});
  pools.clear();
  for (int row = 0; row < rows.size(); ++row) {
    DataObjects::PoolDataObject pool;
    pool.poolGuid = rows.text(row, 0);
    pool.poolVersion = static_cast<std::int32_t>(rows.integer(row, 1, 50));
    pool.physicalSize = VBigInt(static_cast<long long>(rows.integer(row, 2)));
    pool.usedSize = VBigInt(static_cast<long long>(rows.integer(row, 3)));
    for (int location = 0; location < 3; ++location) pool.storageLocations[location] = rows.text(row, 4 + location);
    pools.push_back(pool);
  }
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

}  // namespace mestrid
