#pragma once
// Pool::JobInterruptedException: a pool operation stopped because another
// process or thread asked for its task, its job was cancelled or timed out,
// or the maintenance service stopped its thread. Copyable.

#include <exception>
#include <string>

#include "platform/win_types.h"

namespace DataObjects {
class TaskDataObject;
}

namespace Pool {

class JobInterruptedException : public std::exception {
 public:
  enum InterruptType {
    OtherApplication = 0,  // an interrupt request from another application
    Cancelled = 1,
    TimedOut = 2,
    MaintenanceService = 3,
  };

  // An interrupt request for `task` (type 0).
  explicit JobInterruptedException(const DataObjects::TaskDataObject& task);
  // A stop of the thread `threadId` of `processId`.
  JobInterruptedException(DWORD processId, DWORD threadId, InterruptType type);
  ~JobInterruptedException() override = default;

  const char* what() const noexcept override { return message_.c_str(); }

  InterruptType type() const { return type_; }
  bool isCancelled() const { return type_ == Cancelled; }
  bool isTimedOut() const { return type_ == TimedOut; }
  bool isMaintenanceInterrupted() const { return type_ == MaintenanceService; }

 private:
  std::string message_;
  InterruptType type_;
};

}  // namespace Pool
