/*
 * Reacts to pool errors by marking tasks suspect or submitting a CRC repair job. A handler object
 * first loads the affected tasks and their pool, and then binds one action to each number in a
 * fixed table. handleError looks the number up, checks the setting that can switch handlers off
 * and runs the action. Failures of loading and of the actions are logged rather than raised, and
 * an object whose loading failed has no actions. The id of the last task sent for repair is shared
 * by the whole process.
 */
#include "pool_management/pool_error_handler.h"

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <stdexcept>

#include "config/global_setting_helper_adapter.h"
#include "database/db_interface_manager.h"
#include "database/job_calls.h"
#include "database/local_settings.h"
#include "foundation/error.h"
#include "logging/log_show.h"
#include "pool_management/log_ids.h"

namespace Pelmark {

namespace {

using namespace log_ids;

// Both actions have this signature, so one kind of handler can hold either; neither of them uses
// the context pointer.
typedef void (PoolErrorHandler::*Action)(void*, const std::string&);

// Each error number the handler knows: its name and what is done for it.
struct KnownError {
  std::int32_t number;
  const char* name;
  bool repairsCrc;  // else marks the tasks suspect
};

// The names and the actions are both built from this table, so one new row supplies both. The flag
// decides, not the name: 0x330000 is called "CRC Error" but marks the tasks suspect.
const KnownError kKnownErrors[] = {
    {0x320000, "Drumlet CRC Error", true},          {0x320001, "Drumlet Mark Task Suspect", false},
    {0x320002, "Drumlet Mark Task Suspect", false}, {0x330000, "CRC Error", false},
    {0x330001, "Mark Task Suspect", false},         {0x330002, "Mark Task Suspect", false},
};

std::map<std::int32_t, std::string> errorNames() {
  std::map<std::int32_t, std::string> names;
  for (const KnownError& known : kKnownErrors) names[known.number] = known.name;
  return names;
}

// The task whose CRC repair was submitted last, for the whole process.
std::atomic<std::uint32_t> lastRepairTaskId{0xFFFFFFFFu};

// The placeholder keeps the log lines usable for an object that loaded no tasks.
std::string firstTaskText(const std::vector<DataObjects::TaskDataObject>& tasks) {
  return tasks.empty() ? "(nullptr)" : tasks.front().toLogString();
}

}  // namespace

// The table is constant data defined earlier in the same source file, so it is ready when this map
// is built at start-up.
const std::map<std::int32_t, std::string> PoolErrorHandler::errorCodesStr_ = errorNames();

PoolErrorHandler::PoolErrorHandler(const std::string& poolGuid, const std::string& taskGuid) {
  try {
    DatabaseInterfaces::DbInterfaceManager manager;
    DatabaseInterfaces::AdministratorInterface* administrator = manager.administratorInterface();
    // A task GUID narrows the work to that one task; otherwise all tasks of the pool are taken.
    // Either branch raises when it finds none, so tasks_.front() below has an element.
    if (!taskGuid.empty()) {
      DataObjects::TaskDataObject task;
      if (!administrator->selectTaskByGUID(taskGuid, task)) {
        throw VaultUtilities::Error(kFoundationModule, kError, "PoolErrorHandler: Task not found, Task GUID {%s}",
                                    taskGuid.c_str());
      }
      tasks_.push_back(task);
    } else {
      administrator->getPoolTasks(poolGuid, tasks_);
      if (tasks_.empty()) {
        throw VaultUtilities::Error(kFoundationModule, kError,
                                    "PoolErrorHandler: No Tasks were found for the Pool {%s}", poolGuid.c_str());
      }
    }
    // Errors of a task, not of a pool, come without a pool GUID: the task's pool.
    const std::string guid = poolGuid.empty() ? tasks_.front().extraText : poolGuid;
    if (!administrator->getPoolByGuid(guid, pool_)) {
      throw VaultUtilities::Error(kFoundationModule, kError, "PoolErrorHandler: Pool not found, Pool GUID {%s}",
                                  guid.c_str());
    }
    // Last on purpose: handlers exist only once both tasks and pool are known. After a failure the
    // map stays empty, and handleError reports each number as unhandled.
    initErrorHandlers();
  } catch (const VaultUtilities::Error& e) {
    e.logShow(nullptr);
  } catch (...) {
    log_show(kFoundationModule, kError, "PoolErrorHandler: Unknown error during initialization");
  }
}

// The handlers capture the address of their own object, so copying the map would leave the copy
// acting on the other object's tasks. They are built anew instead, and an object without handlers
// yields a copy without them.
PoolErrorHandler::PoolErrorHandler(const PoolErrorHandler& other) : pool_(other.pool_), tasks_(other.tasks_) {
  if (!other.handlers_.empty()) initErrorHandlers();
}

PoolErrorHandler& PoolErrorHandler::operator=(const PoolErrorHandler& other) {
  // Without this test, self-assignment would clear the handlers and then find none to rebuild
  // from.
  if (this == &other) return *this;
  pool_ = other.pool_;
  tasks_ = other.tasks_;
  handlers_.clear();
  if (!other.handlers_.empty()) initErrorHandlers();
  return *this;
}

PoolErrorHandler::~PoolErrorHandler() = default;

void PoolErrorHandler::initErrorHandlers() {
  handlers_.clear();
  for (const KnownError& known : kKnownErrors) {
    // The lambda copies this pointer, so it does not depend on the loop variable.
    const Action action = known.repairsCrc ? &PoolErrorHandler::submitCrcRepair : &PoolErrorHandler::markTasksAsSuspect;
    handlers_[known.number] = [this, action](void* context, const std::string& name) {
      (this->*action)(context, name);
    };
  }
}

// A number outside the table still gets a readable text: 0x340000 becomes "Unknown error code
// 0x340000".
std::string PoolErrorHandler::getErrorStr(std::int32_t errorNumber) {
  const auto found = errorCodesStr_.find(errorNumber);
  if (found != errorCodesStr_.end()) return found->second;
  return VaultUtilities::formatMessage("Unknown error code 0x%x", static_cast<unsigned>(errorNumber));
}

void PoolErrorHandler::handleError(std::int32_t errorNumber, void* context) {
  const std::string name = getErrorStr(errorNumber);
  const std::string task = firstTaskText(tasks_);
  log_show(kPoolModule, kInformation, "Handling pool {%s} error '%s' for the task %s", pool_.poolGuid.c_str(),
           name.c_str(), task.c_str());
  try {
    const auto handler = handlers_.find(errorNumber);
    // Raised for the handler just below, which logs it. The test comes before the setting is read,
    // so an unknown number is logged as a failure even if it is listed as disabled.
    if (handler == handlers_.end()) throw std::runtime_error("Unhandled error code");
    if (isHandlerEnabled(errorNumber)) {
      handler->second(context, name);
    } else {
      log_show(kPoolModule, kInformation, "The handler for the error '%s' is disabled", name.c_str());
    }
  } catch (const std::exception& e) {
    log_show(kPoolModule, kError, "Failed to handle pool {%s} error '%s' for the task %s: %s", pool_.poolGuid.c_str(),
             name.c_str(), task.c_str(), e.what());
  } catch (...) {
    log_show(kPoolModule, kFatal, "Failed to handle pool {%s} error '%s' for the task %s", pool_.poolGuid.c_str(),
             name.c_str(), task.c_str());
  }
}

void PoolErrorHandler::handleError(const Pool::PoolError& error) {
  // The object lives for this one error. The error's job GUID serves as the task GUID, so an empty
  // one extends the action to the pool's tasks.
  PoolErrorHandler handler(error.getPoolGuid(), error.getJobGuid());
  handler.handleError(static_cast<std::int32_t>(error.getErrorNumber()), error.getParams());
}

// The numbers are read as decimal, so 0x320000 has to be listed as 3276800; written in hexadecimal
// it would be read as 0. With "3276800, 3342336" the handlers of 0x320000 and 0x330000 are off.
bool PoolErrorHandler::isHandlerEnabled(std::int32_t errorNumber) {
  std::string disabled;
  CGlobalSettingHelperAdapter<CRegFactoryRetriever>()->getGlobalSetting("DisabledErrorHandlers", disabled,
                                                                        std::string());
  // Decimal numbers between punctuation and blanks.
  std::string::size_type begin = 0;
  while (begin < disabled.size()) {
    std::string::size_type end = begin;
    while (end < disabled.size() && !std::ispunct(static_cast<unsigned char>(disabled[end])) &&
           !std::isspace(static_cast<unsigned char>(disabled[end]))) {
      ++end;
    }
    // The length test skips the empty pieces between neighbouring separators, such as a comma and
    // a blank, which strtol would turn into 0.
    if (end > begin && std::strtol(disabled.substr(begin, end - begin).c_str(), nullptr, 10) == errorNumber) {
      return false;
    }
    // Steps over the separator; after the last number this passes the end and stops the loop.
    begin = end + 1;
  }
  return true;
}

void PoolErrorHandler::markTasksAsSuspect(void*, const std::string& errorName) {
  // An exception for one task ends the loop, leaving the rest unmarked, and is logged by
  // handleError.
  for (const DataObjects::TaskDataObject& task : tasks_) LocalSettings::markTaskAsSuspect(task, errorName, true);
}

void PoolErrorHandler::submitCrcRepair(void*, const std::string& errorName) {
  try {
    if (tasks_.empty()) throw std::runtime_error("no task to repair");
    // Only the first task is marked and repaired, even when the pool has several.
    const DataObjects::TaskDataObject& task = tasks_.front();
    LocalSettings::markTaskAsSuspect(task, errorName, false);
    // Exchange and comparison are one atomic step, so two threads reporting the same task in a row
    // cannot both submit. Errors for tasks 7, 7, 9, 7 get past this line three times, since only
    // the directly preceding id is remembered. The marking above happens every time.
    if (lastRepairTaskId.exchange(task.id) == task.id) return;
    std::uint32_t submit = 1;
    CGlobalSettingHelperAdapter<CRegFactoryRetriever>()->getGlobalSetting("SubmitFileCrcRepair", submit, 1u);
    if (submit == 0) return;
    log_show(kPoolModule, kInformation, "Submitting repair crc...");
    const std::string command = VaultUtilities::formatMessage("qopoolop ssirepaircrcall task %u", task.id);
    // A result of zero or less counts as a failed submission, which is logged and not raised.
    if (sys_submit(nullptr, command.c_str(), nullptr, nullptr, SUBMIT_PRIORITY_NORMAL, 0, nullptr) <= 0) {
      log_showEx(nullptr, kFoundationModule, kSubmitFailed, nullptr);
    }
  } catch (const std::exception& e) {
    // Failures end here, so handleError treats the action as done.
    log_show(kPoolModule, kError, "Error occurred while trying to submit ssirepaircrc for this task: %s", e.what());
  } catch (...) {
    log_show(kPoolModule, kError, "Error occurred while trying to submit ssirepaircrc for this task");
  }
}

}  // namespace Pelmark
