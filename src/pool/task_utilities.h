#pragma once
// Pool::TaskUtilities: questions about a task's pools (its online pool,
// the pool that holds a safeset, its pool sizes from the vault database or
// counted by the pool engine under the task's locks), refreshing the sizes
// kept in the database, and asking the engine to make each online pool's
// synchronisation information coherent. Each call opens its own database
// interfaces; lock managers belong to the calling thread.

#include <cstdint>

#include "database/pool_data_object.h"
#include "database/task_data_object.h"
#include "foundation/big_int.h"

namespace Pool {
namespace TaskUtilities {

// 0 online pools only, 1 secondary pools only, any other value both.
enum PoolType { OnlinePools = 0, SecondaryPools = 1, AllPools = 2 };

// The task's first pool that is not secondary; VaultUtilities::Error (1,
// 4099) "Task %s doesn't have any online associated pool" when it has none.
DataObjects::PoolDataObject getOnLinePool(const DataObjects::TaskDataObject& task);
// The pool of the task's last known secondary storage record; false when
// there is none in the database.
bool getSecondaryPool(const DataObjects::TaskDataObject& task, DataObjects::PoolDataObject& pool);
// The first of the task's pools of `type` whose engine lists `safeset`.
bool getSafesetPool(const DataObjects::TaskDataObject& task, std::uint32_t safeset, DataObjects::PoolDataObject& pool,
                    PoolType type);
// The task's shares of its online pools, summed; a missing share is logged
// and left out.
void getTaskSize(const DataObjects::TaskDataObject& task, VBigInt& physical, VBigInt& used);
// The task's sizes in `pool`: stored ones for an online pool unless `count`
// (or "UseStorageSizeFromDatabase" 0); otherwise counted by the engine
// under a pool-system read lock (online, waiting `lockWaitSeconds`,
// 0xFFFFFFFF without limit; 0 sizes and a warning when refused) or under
// the location lock of its index location (secondary; the values are left
// as they were when the location and its record are gone or not current).
// A null pointer is never written. (The database's share of a task in a
// pool is getTaskShareInPool, also called getTaskPoolSizes.)
void getTaskPoolSizes(const DataObjects::TaskDataObject& task, const DataObjects::PoolDataObject& pool,
                      VBigInt* used, VBigInt* physical, bool count, std::uint32_t lockWaitSeconds);
// Counts each online pool under all the task's safeset locks and stores
// the sizes in the pool and in the task's share; false for a suspect task
// or when a pool fails.
bool updateTaskPoolSizes(const DataObjects::TaskDataObject& task);
// Each online pool's synchronisation information made coherent by the
// engine; a pool that fails is logged and the next one done.
void fixAllOnlinePoolsSyncEntries(const DataObjects::TaskDataObject& task);

}  // namespace TaskUtilities
}  // namespace Pool
