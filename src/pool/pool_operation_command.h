#pragma once
// Pool::PoolOperationCommand: one pool operation as it travels through the
// system (verify, optimise, deduplicate, delete safesets, or one of the
// engine's own codes). A plain record copied by value; copies share the
// task and the pool descriptor.

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "database/task_data_object.h"
#include "formats/pool_storage_descriptor.h"

namespace Pool {

struct PoolOperationCommand {
  // Codes of the system's own tables; other codes belong to the engine.
  enum Code : std::int32_t { Verify = 0, Optimize = 1, Deduplicate = 2, DeleteSafesets = 3 };
  // "Not set", as the command text reads it; a fresh record runs nothing by mistake.
  static constexpr std::int32_t kNotSet = std::numeric_limits<std::int32_t>::max();

  std::int32_t command = kNotSet;
  boost::shared_ptr<DataObjects::TaskDataObject> task;
  std::vector<std::uint32_t> safesets;  // in the order given; may be empty
  boost::shared_ptr<PoolStorageDescriptor> poolDescriptor;
  std::vector<std::string> parameters;  // in order; may be empty
  std::string tag;                      // the global tag of the running command session
};

}  // namespace Pool
