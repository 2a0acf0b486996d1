#pragma once
// Pelmark::PoolErrorHandler: the action a pool error calls for. A CRC error
// of a known pool marks the task suspect and submits a CRC repair job for
// it; every other known pool error marks the affected tasks suspect. Each
// action can be switched off by its decimal error number in the setting
// "DisabledErrorHandlers". The handler never raises: its own failures,
// the constructor's included, are logged.
//
// The one process-wide state is the id of the task whose CRC repair was
// submitted last: a repeat for the same task in a row submits nothing more.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <boost/function.hpp>

#include "database/pool_data_object.h"
#include "database/task_data_object.h"
#include "pool/pool_error.h"

namespace Pelmark {

class PoolErrorHandler {
 public:
  // The tasks are the one of `taskGuid`, or without it all tasks of the
  // pool; an empty pool GUID is the first task's pool. A task or pool not
  // found leaves the handler without tasks, pool record or handlers (every
  // error is then unhandled).
  PoolErrorHandler(const std::string& poolGuid, const std::string& taskGuid);
  // A copy's handlers act on the copy.
  PoolErrorHandler(const PoolErrorHandler& other);
  PoolErrorHandler& operator=(const PoolErrorHandler& other);
  virtual ~PoolErrorHandler();

  // Handles one error number; logs what was done or why not.
  void handleError(std::int32_t errorNumber, void* context);
  // A handler for the error's pool and job, for the error's number.
  static void handleError(const Pool::PoolError& error);

  // The error's name, or "Unknown error code 0x%x".
  static std::string getErrorStr(std::int32_t errorNumber);

 protected:
  typedef boost::function<void(void* context, const std::string& errorName)> Handler;

  // The first task suspect (no diagnostics) and a repair job submitted,
  // unless it was the last one submitted or "SubmitFileCrcRepair" is 0.
  void submitCrcRepair(void* context, const std::string& errorName);
  // Every task suspect, with diagnostics.
  void markTasksAsSuspect(void* context, const std::string& errorName);

 private:
  bool isHandlerEnabled(std::int32_t errorNumber);
  void initErrorHandlers();

  DataObjects::PoolDataObject pool_;
  std::vector<DataObjects::TaskDataObject> tasks_;
  std::map<std::int32_t, Handler> handlers_;

  // Error number to name.
  static const std::map<std::int32_t, std::string> errorCodesStr_;
};

}  // namespace Pelmark
