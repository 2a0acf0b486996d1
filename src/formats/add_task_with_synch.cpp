// DatabaseInterfaces::addTaskWithSynch lives here, beside the synch set it
// creates, so that the database layer stays below formats.
#include <exception>
#include <string>

#include "database/db_interface_manager.h"
#include "formats/synch_set.h"
#include "formats/task_row_lock.h"
#include "foundation/error.h"

namespace DatabaseInterfaces {

namespace {

// Raises, saying which task is there, when a task of the GUID of `task`,
// or of its name under the computer, is in the vault already (the losing
// making of two at once meets the other's row). A lookup that fails tells
// nothing more than the refusal itself, which the caller raises then.
void refuseExistingTask(AdministratorInterface& administrator, unsigned computerId,
                        const DataObjects::TaskDataObject& task) {
  std::string exists;
  try {
    DataObjects::TaskDataObject found;
    if (administrator.selectTaskByGUID(task.guid, found)) {
      exists = VaultUtilities::formatMessage("task '%s' of GUID %s exists in the vault already, under computer %u",
                                             found.name.c_str(), task.guid.c_str(), found.computerId);
    } else if (administrator.findComputerTask(computerId, task.name, found)) {
      exists = VaultUtilities::formatMessage("computer %u holds a task named '%s' already (GUID %s)", computerId,
                                             found.name.c_str(), found.guid.c_str());
    }
  } catch (const std::exception&) {
  }
  if (!exists.empty()) {
    throw VaultUtilities::Error(1, 4099, "Could not create new task '%s': %s", task.name.c_str(), exists.c_str());
  }
}

}  // namespace

void addTaskWithSynch(AdministratorInterface& administrator, unsigned computerId, DataObjects::TaskDataObject& task,
                      bool raiseReplicationEvent, DataObjects::ReplicationDirection direction) {
  // From the row to the set or to the row's removal: a mount of the GUID,
  // or of the name under the computer, never judges by a row that goes
  // again.
  const Pool::TaskRowLock rows(task.guid, computerId, task.name);
  try {
    task.id = administrator.addTask(computerId, task);
  } catch (const std::exception&) {
    // The database's own words name a constraint; the caller is told which
    // task is there.
    refuseExistingTask(administrator, computerId, task);
    throw;
  }
  if (task.id == 0) {
    throw VaultUtilities::Error(1, 4099, "Could not create new task: '%s', computer Id is %d", task.name.c_str(),
                                static_cast<int>(computerId));
  }
  try {
    VSynchSet::createNewOfAddedTask(task, raiseReplicationEvent, direction);
  } catch (...) {
    administrator.removeTaskByTaskID(task.id);
    throw;
  }
}

}  // namespace DatabaseInterfaces
