// DatabaseInterfaces::addTaskWithSynch lives here, beside the synch set it
// creates, so that the database layer stays below formats.
#include "database/db_interface_manager.h"
#include "formats/synch_set.h"
#include "foundation/error.h"

namespace DatabaseInterfaces {

void addTaskWithSynch(AdministratorInterface& administrator, unsigned computerId, DataObjects::TaskDataObject& task,
                      bool raiseReplicationEvent, DataObjects::ReplicationDirection direction) {
  task.id = administrator.addTask(computerId, task);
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
