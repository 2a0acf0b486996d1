/*
 * Builds the error text; the log text's trailing blank ends up before the closing quote.
 */
#include "database/task_lock_error.h"

#include "foundation/error.h"

TaskLockError::TaskLockError(const DataObjects::TaskDataObject& task)
    : Error(VaultUtilities::formatMessage("Failed to acquire exclusive access to the task '%s'.",
                                          task.toLogString().c_str())
                .c_str()) {}
