#pragma once
// The pool descriptor for a safeset entry's storage class, and whether a
// pool is one of a task's secondary pools.

#include <cstdint>
#include <string>

#include <boost/shared_ptr.hpp>

#include "database/pool_data_object.h"
#include "database/task_data_object.h"
#include "formats/pool_storage_descriptor.h"

namespace Pool {

// Bit 0x10000 of the peripheral word: an online descriptor; else bit
// 0x20000: a secondary one; else a disconnected descriptor on the pool GUID
// text taken as a directory.
boost::shared_ptr<PoolStorageDescriptor> createPoolDescriptorForPeripheral(std::uint32_t peripheral,
                                                                           const std::string& poolGuid,
                                                                           const DataObjects::TaskDataObject& task);
boost::shared_ptr<PoolStorageDescriptor> createPoolDescriptorForPeripheral(std::uint32_t peripheral,
                                                                           const DataObjects::PoolDataObject& pool,
                                                                           const DataObjects::TaskDataObject& task);

// True when one of the task's secondary storage records names the pool
// (GUIDs compared ignoring case).
bool isSecondaryPool(const std::string& poolGuid, const DataObjects::TaskDataObject& task);

}  // namespace Pool
