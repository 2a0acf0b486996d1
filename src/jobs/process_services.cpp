#include "jobs/process_services.h"

#include <cstdint>

#include "database/db_interface_manager.h"

std::string getTaskHierarchy(int taskId) {
  DatabaseInterfaces::DbInterfaceManager manager;
  return manager.administratorInterface()->getTaskHierarchy(static_cast<std::uint32_t>(taskId));
}

std::string getTaskHierarchy(const std::string& taskGuid) {
  DatabaseInterfaces::DbInterfaceManager manager;
  return manager.administratorInterface()->getTaskHierarchy(taskGuid);
}
