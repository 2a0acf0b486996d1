/*
 * Answers questions about a task's pools and keeps its recorded sizes current: which pool is
 * online or secondary, which one holds a given safeset, and how much space is used. Pool lists
 * come from the database, and poolFlag then splits them, set meaning secondary and clear meaning
 * online. Work on the storage itself follows one path: a descriptor locates the pool for the task,
 * and a factory chosen by pool version builds the enumerator, size calculator or sync fixer that
 * uses it. Sizes are either read from stored database values or calculated under a lock, depending
 * on a setting and on the caller.
 */
#include "pool/task_utilities.h"

#include <memory>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include "database/db_interface_manager.h"
#include "database/job_calls.h"
#include "foundation/error.h"
#include "foundation/log_call.h"
#include "foundation/settings.h"
#include "platform/case_blind.h"
#include "pool/auto_unlock_manager.h"
#include "pool/location_lock.h"
#include "pool/online_pool_storage_descriptor.h"
#include "pool/pool_descriptor_for_peripheral.h"
#include "pool/pool_engine_objects.h"
#include "pool/pool_factory.h"
#include "pool/safeset_utility_lock.h"
#include "pool/secondary_offset_policy.h"
#include "pool/secondary_pool_storage_descriptor.h"
#include "storage_io/qo_helpers.h"

namespace Pool {
namespace TaskUtilities {
namespace {

constexpr int kSystemModule = 1;
constexpr int kModule = 54;
constexpr int kInfo = 4097;
constexpr int kWarning = 4098;
constexpr int kError = 4099;
constexpr int kTrace = 16385;
constexpr std::uint32_t kOnlinePeripheral = 0x10000;

// The value starts at 1, so stored sizes are used unless the setting is read as 0; any other
// number counts as true.
bool storedSizesTrusted() {
  unsigned value = 1;
  sys_getconfignum("UseStorageSizeFromDatabase", &value, 1);
  return value != 0;
}

// The flag alone picks the descriptor class, and callers see only the base type, so code that
// needs secondary handling must test poolFlag itself.
boost::shared_ptr<PoolStorageDescriptor> descriptorOf(const DataObjects::PoolDataObject& pool,
                                                      const DataObjects::TaskDataObject& task) {
  if (pool.poolFlag) return boost::make_shared<SecondaryPoolStorageDescriptor>(pool, task);
  return boost::make_shared<OnlinePoolStorageDescriptor>(pool, task);
}

boost::shared_ptr<PoolFactory> factoryOf(const DataObjects::PoolDataObject& pool) {
  return PoolFactory::getPoolFactory(static_cast<PoolVersion>(pool.poolVersion));
}

std::vector<DataObjects::PoolDataObject> administeredPools(const DataObjects::TaskDataObject& task) {
  std::vector<DataObjects::PoolDataObject> pools;
  DatabaseInterfaces::DbInterfaceManager manager;
  manager.administratorInterface()->getTaskPools(task.id, pools);
  return pools;
}

}  // namespace

// Returns the first pool in database order whose flag is clear, and throws when there is none,
// which includes an empty list. Callers therefore never get a blank pool back.
DataObjects::PoolDataObject getOnLinePool(const DataObjects::TaskDataObject& task) {
  std::vector<DataObjects::PoolDataObject> pools;
  {
    DatabaseInterfaces::DbInterfaceManager manager;
    manager.applicationInterface()->getTaskPools(task.id, pools);
  }
  for (const DataObjects::PoolDataObject& pool : pools) {
    if (!pool.poolFlag) return pool;
  }
  throw VaultUtilities::Error(kSystemModule, kError, "Task %s doesn't have any online associated pool",
                              task.toLogString().c_str());
}

// The pool is found in two steps: the offset policy gives the last known migrate location, then
// that record's GUID is looked up. Check the result before using the output pool.
bool getSecondaryPool(const DataObjects::TaskDataObject& task, DataObjects::PoolDataObject& pool) {
  const DataObjects::SecondaryStorageDataObject record =
      SecondaryOffsetPolicy::GetTaskLastKnownMigrateSecondaryLocation(task.id);
  DatabaseInterfaces::DbInterfaceManager manager;
  return manager.applicationInterface()->getPoolByGuid(record.poolGuid, pool);
}

// Opens each candidate pool's safesets in turn and stops at the first pool containing the number.
// The output pool is assigned only on a match, so it keeps its old content when the result is
// false.
bool getSafesetPool(const DataObjects::TaskDataObject& task, std::uint32_t safeset, DataObjects::PoolDataObject& pool,
                    PoolType type) {
  std::vector<DataObjects::PoolDataObject> pools;
  {
    // The inner scope ends the database manager before the loop starts enumerating safesets in
    // storage.
    DatabaseInterfaces::DbInterfaceManager manager;
    manager.applicationInterface()->getTaskPools(task.id, pools);
  }
  for (const DataObjects::PoolDataObject& candidate : pools) {
    // A type other than these two values filters nothing, so both kinds of pool are searched.
    if ((type == OnlinePools && candidate.poolFlag) || (type == SecondaryPools && !candidate.poolFlag)) continue;
    boost::shared_ptr<SafesetEnumerator> safesets =
        factoryOf(candidate)->createSafesetEnumerator(task.guid, descriptorOf(candidate, task), true);
    for (std::uint32_t number = 0; safesets->next(number);) {
      if (number == safeset) {
        pool = candidate;
        return true;
      }
    }
  }
  return false;
}

// Adds up the task's recorded shares in its online pools without touching storage. A pool whose
// share can't be read is logged and left out: with shares of 100 and 50, failing on the second
// gives 100.
void getTaskSize(const DataObjects::TaskDataObject& task, VBigInt& physical, VBigInt& used) {
  physical = VBigInt(0ull);
  used = VBigInt(0ull);
  DatabaseInterfaces::DbInterfaceManager manager;
  std::vector<DataObjects::PoolDataObject> pools;
  manager.administratorInterface()->getTaskPools(task.id, pools);
  for (const DataObjects::PoolDataObject& pool : pools) {
    if (pool.poolFlag) continue;
    std::int64_t poolPhysical = 0;
    std::int64_t poolUsed = 0;
    if (manager.administratorInterface()->getTaskShareInPool(task.id, pool.poolGuid, poolPhysical, poolUsed)) {
      physical += static_cast<long long>(poolPhysical);
      used += static_cast<long long>(poolUsed);
    } else {
      log_show(kSystemModule, kError, "Failed to get Task %s size for the Pool {%s}", task.toLogString().c_str(),
               pool.poolGuid.c_str());
    }
  }
}

// Either output pointer may be null if the caller doesn't want that size. Initialise the outputs
// beforehand, because one early return for secondary pools leaves them unwritten.
void getTaskPoolSizes(const DataObjects::TaskDataObject& task, const DataObjects::PoolDataObject& pool,
                      VBigInt* used, VBigInt* physical, bool count, std::uint32_t lockWaitSeconds) {
  // Stored sizes serve only online pools, and only when no count is requested; a secondary pool
  // always goes on to the calculator.
  if (!count && !pool.poolFlag && storedSizesTrusted()) {
    if (used) *used = pool.usedSize;
    if (physical) *physical = pool.physicalSize;
    return;
  }
  // Both lock holders are declared at function scope so that they outlive the calculator calls at
  // the end.
  Locking::AutoUnlockManager manager(task, "");
  Locking::LocationLock locationLock;
  boost::shared_ptr<PoolStorageDescriptor> descriptor = descriptorOf(pool, task);
  if (pool.poolFlag) {
    const std::string location = descriptor->getPoolIndexLocation(0, 0);
    // A missing index path is not final: the database record decides. Without a record for this
    // pool, or with a nonzero status, there is nothing to measure and the outputs stay as they
    // were.
    if (!qo_PathExists(location.c_str())) {
      std::vector<DataObjects::SecondaryStorageDataObject> records;
      {
        DatabaseInterfaces::DbInterfaceManager database;
        database.applicationInterface()->getTaskSecondaryStorages(task.id, records);
      }
      const DataObjects::SecondaryStorageDataObject* found = nullptr;
      for (const auto& record : records) {
        // GUIDs are compared ignoring case, so records written in a different letter case still
        // match.
        if (platform::equal_nocase(record.poolGuid, pool.poolGuid)) {
          found = &record;
          break;
        }
      }
      if (!found || found->status != 0) return;
    }
    locationLock.lockOrContinue(location, Locking::LocationLock::READ_LOCK_MODE);
  } else {
    const Locking::PoolSystemLock read(Locking::READ_LOCK);
    // All bits set selects the overload without a timeout; other values are converted from seconds
    // to milliseconds, so 30 is passed as 30000.
    const bool locked = lockWaitSeconds == 0xFFFFFFFFu ? manager.lock(read) : manager.lock(read, lockWaitSeconds * 1000u);
    if (!locked) {
      log_show(kModule, kWarning, "Failed to obtain lock for task %d. Setting sizes to zero",
               static_cast<int>(task.id));
      if (used) *used = VBigInt(0ull);
      if (physical) *physical = VBigInt(0ull);
      return;
    }
  }
  boost::shared_ptr<PoolSizeCalculator> calculator =
      factoryOf(pool)->createPoolSizeCalculator(task.guid, descriptor, true);
  // Counting brackets the calculation: beginCount must precede getSizes and endCount must follow
  // it. endCount works on the physical size, so it runs only if the caller supplied that pointer.
  if (count) calculator->beginCount();
  calculator->getSizes(used, physical, count);
  if (count && physical) calculator->endCount(physical);
}

// Recalculates each online pool's sizes and writes them to the pool row and the task's share. A
// suspect task gives false; with stored sizes switched off there is nothing to refresh, so the
// answer is true. Exceptions are logged and turned into false, and pools handled before the
// failure have already been written.
bool updateTaskPoolSizes(const DataObjects::TaskDataObject& task) {
  if (task.status == DataObjects::TaskDataObject::Suspect) return false;
  if (!storedSizesTrusted()) return true;
  try {
    DatabaseInterfaces::DbInterfaceManager database;
    DatabaseInterfaces::AdministratorInterface* administrator = database.administratorInterface();
    std::vector<DataObjects::PoolDataObject> pools;
    administrator->getTaskPools(task.id, pools);
    for (DataObjects::PoolDataObject& pool : pools) {
      // A task kept in place counts no pool here.
      if (task.standalone || pool.poolFlag) continue;
      boost::shared_ptr<PoolSizeCalculator> calculator = factoryOf(pool)->createPoolSizeCalculator(
          task.guid, createPoolDescriptorForPeripheral(kOnlinePeripheral, pool, task), false);
      // Declared inside the loop, so the safeset locks are taken afresh for each pool and cover
      // both the calculation and the database writes.
      Locking::SafesetUtilityLock safesets(task);
      if (!safesets.lockAllTaskSafesets(Locking::READ_LOCK, Locking::LOCK_WAIT, 0xFFFFFFFFu)) {
        // Caught by the handler at the end of this function, so a failed lock reaches the caller
        // as false and the remaining pools are not processed.
        throw std::runtime_error("Couldn't obtain all safesets lock for task " + getTaskHierarchy(task.guid) + " [" +
                                 task.guid + "]");
      }
      VBigInt used;
      VBigInt physical;
      calculator->getSizes(&used, &physical, false);
      log_show(kModule, kTrace, "physical size:   %s  ,  used size:   %s", physical.Format(0, 0, 0, 0, 0).c_str(),
               used.Format(0, 0, 0, 0, 0).c_str());
      // The loop variable is a reference into the local list, so the new sizes travel to the
      // database with the rest of the row as it was read.
      pool.physicalSize = physical;
      pool.usedSize = used;
      administrator->updatePool(pool);
      std::int64_t sharePhysical = 0;
      std::int64_t shareUsed = 0;
      // The values read here are not used; a successful read only shows that a share exists to be
      // updated.
      if (administrator->getTaskShareInPool(task.id, pool.poolGuid, sharePhysical, shareUsed)) {
        if (!administrator->updateTaskShareInPool(task.id, pool.poolGuid, physical.GetInt64(), used.GetInt64())) {
          log_show(kSystemModule, kError, "updateTaskPoolSizes: failed to update Task %s sizes",
                   task.toLogString().c_str());
        }
      } else {
        log_show(kSystemModule, kError, "updateTaskPoolSizes: failed to get Task %s sizes", task.toLogString().c_str());
      }
    }
  } catch (const std::exception& error) {
    log_show(kSystemModule, kError, "updateTaskPoolSizes: failed to update Task %s sizes: %s",
             task.toLogString().c_str(), error.what());
    return false;
  } catch (...) {
    log_show(kSystemModule, kError, "updateTaskPoolSizes: failed to update Task %s sizes",
             task.toLogString().c_str());
    return false;
  }
  log_show(kModule, kInfo, "Updated task pool sizes: %s", task.toLogString().c_str());
  return true;
}

// Failing to list the pools ends the run with a warning, whereas each pool has its own try block,
// so a failure in one doesn't stop the ones after it. Nothing is returned; results appear only in
// the log.
void fixAllOnlinePoolsSyncEntries(const DataObjects::TaskDataObject& task) {
  log_show(kModule, kTrace, "Fixing Sync Info for '%s'", task.toLogString().c_str());
  std::vector<DataObjects::PoolDataObject> pools;
  try {
    pools = administeredPools(task);
  } catch (const std::exception& error) {
    log_show(kModule, kWarning, "Cannot process Sync Info fix for Pool %s: %s", task.toLogString().c_str(),
             error.what());
    return;
  }
  for (const DataObjects::PoolDataObject& pool : pools) {
    if (pool.poolFlag) continue;
    try {
      // Secondary pools were skipped above, so the online descriptor can be built directly.
      auto descriptor = boost::make_shared<OnlinePoolStorageDescriptor>(pool, task);
      log_show(kModule, kTrace, "Processing Pool {%s}", pool.poolGuid.c_str());
      factoryOf(pool)->createSyncInfoFixer(task.guid, descriptor)->fix();
      log_show(kModule, kInfo, "Pool {%s} Sync information is coherent.", pool.poolGuid.c_str());
    } catch (const std::exception& error) {
      log_show(kModule, kWarning, "Cannot process Sync Info fix for Pool %s: %s", pool.poolGuid.c_str(),
               error.what());
    } catch (...) {
      log_show(kModule, kWarning, "Cannot process Sync Info fix for Pool %s: Unknown error",
               pool.poolGuid.c_str());
    }
  }
}

}  // namespace TaskUtilities
}  // namespace Pool
