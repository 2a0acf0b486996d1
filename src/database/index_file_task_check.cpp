// IndexFileBase::verify against a task is defined here, beside the task
// record, so that storage_io stays below the database layer.
#include "database/task_data_object.h"
#include "storage_io/index_file_base.h"

void IndexFileBase::verify(const DataObjects::TaskDataObject* task, bool checkCrc) {
  verifyTask(task->standalone, task->guid, checkCrc);
}
