#pragma once
// TaskLockError: a task could not be had for exclusive use.

#include "database/task_data_object.h"
#include "foundation/simple_error.h"

class TaskLockError : public Error {
 public:
  // "Failed to acquire exclusive access to the task '<task's log text>'."
  explicit TaskLockError(const DataObjects::TaskDataObject& task);
  TaskLockError(const TaskLockError&) = default;
  TaskLockError& operator=(const TaskLockError&) = default;
  ~TaskLockError() override = default;
};
