#include "jobs/vault_command_session.h"

#include <atomic>
#include <exception>
#include <stdexcept>

#include "database/db_interface_manager.h"
#include "database/storage_policy_data_object.h"
#include "database/task_data_object.h"
#include "logging/log_show.h"
#include "storage_locations/task_storage_descriptor.h"

namespace {

std::atomic<bool> m_bDllRun{false};

constexpr int kModule = 1;

}  // namespace

void VaultCommandSession::setDllRun(bool dllRun) { m_bDllRun.store(dllRun, std::memory_order_relaxed); }

bool VaultCommandSession::isDllRun() { return m_bDllRun.load(std::memory_order_relaxed); }

std::string VaultCommandSession::getTaskLogLocation(const DataObjects::TaskDataObject& task) {
  if (task.id == 0) return std::string();
  try {
    DataObjects::TaskDataObject record = task;
    return TaskStorageDescriptor::getNextFileLocation(record, DataObjects::StoragePolicyDataObject::LogFileType, true);
  } catch (const std::exception& e) {
    log_show(kModule, 4098, "Log file will be kept in the global logs folder. Error(2): %s", e.what());
  } catch (...) {
    log_show(kModule, 4098, "Log file will be kept in the global logs folder. Error(2): %s", "unknown error");
  }
  return std::string();
}

std::string VaultCommandSession::getTaskLogLocation(unsigned taskId) {
  if (taskId == 0) return std::string();
  DataObjects::TaskDataObject task;
  try {
    DatabaseInterfaces::DbInterfaceManager manager;
    if (!manager.administratorInterface()->selectTaskByID(taskId, task))
      throw std::runtime_error("task " + std::to_string(taskId) + " not found");
  } catch (const std::exception& e) {
    log_show(kModule, 4098, "Log file will be kept in the global logs folder. Error(1): %s", e.what());
    return std::string();
  } catch (...) {
    log_show(kModule, 4098, "Log file will be kept in the global logs folder. Error(1): %s", "unknown error");
    return std::string();
  }
  return getTaskLogLocation(task);
}
