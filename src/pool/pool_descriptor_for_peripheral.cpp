/*
 * Chooses a pool's storage descriptor from the bits of a peripheral word, and looks up whether a
 * pool is secondary to a task. Both public overloads forward to one template, so a GUID and a full
 * pool record go through the same order of tests. The look-up stands apart from that choice: it
 * ignores the peripheral word and reads the task's storage records anew on each call.
 */
#include "pool/pool_descriptor_for_peripheral.h"

#include <strings.h>

#include <vector>

#include "database/db_interface_manager.h"
#include "database/secondary_storage_data_object.h"
#include "pool/disconnected_pool_storage_descriptor.h"
#include "pool/online_pool_storage_descriptor.h"
#include "pool/secondary_pool_storage_descriptor.h"

namespace Pool {

namespace {

constexpr std::uint32_t kOnline = 0x10000;
constexpr std::uint32_t kSecondary = 0x20000;

// The key goes unchanged to the online and secondary constructors; the disconnected one takes only
// text, which is why the GUID is passed separately.
template <typename PoolKey>
boost::shared_ptr<PoolStorageDescriptor> descriptorFor(std::uint32_t peripheral, const PoolKey& pool,
                                                       const std::string& poolGuid,
                                                       const DataObjects::TaskDataObject& task) {
  // The online bit wins when both are set: 0x30000 gives an online descriptor, 0x20000 a secondary
  // one and 0 a disconnected one.
  if (peripheral & kOnline)
    return boost::shared_ptr<PoolStorageDescriptor>(new OnlinePoolStorageDescriptor(pool, task));
  if (peripheral & kSecondary) {
    return boost::shared_ptr<PoolStorageDescriptor>(new SecondaryPoolStorageDescriptor(pool, task));
  }
  return boost::shared_ptr<PoolStorageDescriptor>(new DisconnectedPoolStorageDescriptor(poolGuid));
}

}  // namespace

boost::shared_ptr<PoolStorageDescriptor> createPoolDescriptorForPeripheral(std::uint32_t peripheral,
                                                                           const std::string& poolGuid,
                                                                           const DataObjects::TaskDataObject& task) {
  return descriptorFor(peripheral, poolGuid, poolGuid, task);
}

boost::shared_ptr<PoolStorageDescriptor> createPoolDescriptorForPeripheral(std::uint32_t peripheral,
                                                                           const DataObjects::PoolDataObject& pool,
                                                                           const DataObjects::TaskDataObject& task) {
  return descriptorFor(peripheral, pool, pool.poolGuid, task);
}

bool isSecondaryPool(const std::string& poolGuid, const DataObjects::TaskDataObject& task) {
  std::vector<DataObjects::SecondaryStorageDataObject> storages;
  {
    // The inner block ends the manager's life before the comparison, which needs only the records
    // already fetched.
    DatabaseInterfaces::DbInterfaceManager manager;
    manager.applicationInterface()->getTaskSecondaryStorages(task.id, storages);
  }
  for (const DataObjects::SecondaryStorageDataObject& storage : storages) {
    if (strcasecmp(storage.poolGuid.c_str(), poolGuid.c_str()) == 0) return true;
  }
  return false;
}

}  // namespace Pool
