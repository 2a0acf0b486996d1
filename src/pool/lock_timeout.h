#pragma once
// The error offered to users of the lock manager for a lock request that
// was not granted in time; nothing in the pool library raises it.

#include <cstdint>
#include <exception>
#include <string>

#include "database/task_data_object.h"

namespace Pool {
namespace Locking {

class LockTimeout : public std::exception {
 public:
  // "Locking timeout reached, task: %s" (safeset 0), else with
  // ", safeset: %08d"; the task shown by its hierarchy in the vault
  // database, whose errors pass to the caller.
  LockTimeout(const DataObjects::TaskDataObject& task, std::uint32_t safesetNumber);
  LockTimeout(const LockTimeout&) = default;
  LockTimeout& operator=(const LockTimeout&) = default;
  ~LockTimeout() override = default;

  const char* what() const noexcept override { return message.c_str(); }

 private:
  std::string message;
};

}  // namespace Locking
}  // namespace Pool
