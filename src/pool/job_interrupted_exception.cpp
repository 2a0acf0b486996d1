/*
 * Builds the whole text when the exception is made, so that what() only hands out a stored string.
 * The type alone tells the kinds apart for callers.
 */
#include "pool/job_interrupted_exception.h"

#include "database/task_data_object.h"
#include "foundation/error.h"

namespace Pool {

JobInterruptedException::JobInterruptedException(const DataObjects::TaskDataObject& task)
    : message_(VaultUtilities::formatMessage("Interrupt request from other application detected for task '%s'",
                                             task.name.c_str())),
      type_(OtherApplication) {}

JobInterruptedException::JobInterruptedException(DWORD processId, DWORD threadId, InterruptType type)
    : message_(VaultUtilities::formatMessage("STOP request received for process %d, thread %d",
                                             static_cast<int>(processId), static_cast<int>(threadId))),
      type_(type) {
  // Cancelled adds nothing; process 7, thread 8 and TimedOut end in "thread 8 due to timeout".
  if (type == TimedOut) {
    message_ += " due to timeout";
  } else if (type == MaintenanceService) {
    message_ += " from the maintenance service";
  }
}

}  // namespace Pool
