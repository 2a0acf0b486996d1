/*
 * Carries one enable or operating-mode request down the tree of vault objects: customer,
 * locations, then computers with their tasks and accounts with their users. EnableObject picks the
 * step for the starting type, and the steps call one another with the ids they list. They share a
 * single Request, which takes the value and action down and brings a failed job submission back
 * up. A step that changes a record reads it, alters it, marks it for sending again, writes it and
 * then updates its replication properties. An exception ends the whole walk and becomes the result
 * 0.
 */
#include "database/enable_object.h"

#include <string>
#include <vector>

#include "database/customer_data_object.h"
#include "database/db_interface_manager.h"
#include "database/job_calls.h"
#include "database/location_data_object.h"
#include "database/replication_state.h"
#include "logging/log_show.h"

using namespace DataObjects;
using DatabaseInterfaces::DbInterfaceManager;

namespace {

constexpr int kModule = 1;
// Changed objects are marked for sending again in this direction.
const ReplicationDirection kResendDirection = static_cast<ReplicationDirection>(0);

// One request: its value and action, and whether an unsuspect job failed.
struct Request {
  std::uint32_t value;
  bool cascade;
  DIVAEnableObjectType action;
  // Set by taskStep and never reset, so one failed job makes the final result 0 while the walk
  // still goes on to the remaining objects.
  bool submissionFailed = false;
};

bool setsOperatingMode(DIVAEnableObjectType action) {
  return action == DIVA_SET_OPERATING_MODE || action == DIVA_SET_OPERATING_MODE_KEEP_REDIRECTED;
}

bool submitUnsuspectJob(std::uint32_t taskId) {
  log_show(kModule, 4097, "Submitting qopoolop unsuspect task %d", static_cast<int>(taskId));
  // Kept in a named local because `arguments` points into its text until sys_submit returns; task
  // 12 gives the arguments unsuspect, task and 12.
  const std::string id = std::to_string(taskId);
  const char* const arguments[] = {"unsuspect", "task", id.c_str()};
  if (sys_submit("QO_BATCH", "QOPOOLOP", "", nullptr, SubmitPriority(0), 3, arguments)) return true;
  log_show(nullptr, kModule, 4268, std::string());
  return false;
}

void taskStep(std::uint32_t id, Request& request) {
  DbInterfaceManager manager;
  TaskDataObject task;
  // A task that is not there is left alone, as missing users and accounts are.
  if (!manager.administratorInterface()->selectTaskByID(id, task)) return;
  switch (request.action) {
    case DIVA_ENABLE_STATE:
      // A suspect task asked for 1 or 2 gets the job, and its record is not written here. Asked
      // for 0, it goes on below and is written as Disabled.
      if (request.value != 0 && task.status == TaskDataObject::Suspect) {
        if (!submitUnsuspectJob(id)) request.submissionFailed = true;
        return;
      }
      task.status = request.value == 1 ? TaskDataObject::Enabled : TaskDataObject::Disabled;
      break;
    case DIVA_SET_OPERATING_MODE:
      task.operatingMode = request.value;
      break;
    case DIVA_SET_OPERATING_MODE_KEEP_REDIRECTED:
      // A redirected task is left wholly alone: returning here skips the resend mark and the write
      // as well as the new mode.
      if (task.operatingMode == TaskDataObject::RedirectedBackups) return;
      task.operatingMode = request.value;
      break;
    default:
      break;
  }
  // The mark comes before the write, so that updateTask is handed the record with the mark already
  // set.
  setReplicated(task, false, kResendDirection);
  if (manager.administratorInterface()->updateTask(task)) {
    manager.replicationInterface()->updateTaskReplProperties(task, 0, 1, -1, 0);
  }
}

void userStep(std::uint32_t id, Request& request) {
  // A mode request does not concern users, so it ends here before an interface is opened or a
  // record read.
  if (setsOperatingMode(request.action)) return;
  DbInterfaceManager manager;
  UserDataObject user;
  if (!manager.administratorInterface()->selectUserByID(id, user)) return;
  if (request.action == DIVA_ENABLE_STATE) user.isActive = request.value;
  setReplicated(user, false, kResendDirection);
  if (manager.administratorInterface()->updateUser(user)) {
    manager.replicationInterface()->updateUserReplProperties(user, 1, 1, -1, 0);
  }
}

void accountStep(std::uint32_t id, Request& request) {
  if (setsOperatingMode(request.action)) return;
  DbInterfaceManager manager;
  VaultAccountDataObject account;
  if (!manager.administratorInterface()->selectAccountsByID(id, account)) return;
  account.isActive = request.value;
  setReplicated(account, false, kResendDirection);
  if (manager.administratorInterface()->updateAccount(account)) {
    manager.replicationInterface()->updateVaultAccountReplProperties(account, 1, 1, -1, 0);
  }
  // Without cascade the work ends with the account's own record, and its users stay as they are.
  if (!request.cascade) return;
  std::vector<UserDataObject> users;
  manager.administratorInterface()->selectUserByAccountID(id, users);
  for (const UserDataObject& user : users) userStep(user.id, request);
}

// Writes nothing to the computer itself; its record is read to make sure that it exists before its
// tasks are walked.
void computerStep(std::uint32_t id, Request& request) {
  if (!request.cascade) return;
  DbInterfaceManager manager;
  ComputerDataObject computer;
  if (!manager.administratorInterface()->getComputerByID(id, computer)) return;
  std::vector<TaskDataObject> tasks;
  manager.administratorInterface()->selectTaskByComputerID(id, tasks);
  // The listed records serve for their ids alone. taskStep reads each task again, so it decides on
  // the status at that moment and not on the one in the list.
  for (const TaskDataObject& task : tasks) taskStep(task.id, request);
}

void locationStep(std::uint32_t id, Request& request) {
  if (!request.cascade) return;
  DbInterfaceManager manager;
  LocationDataObject location;
  if (!manager.administratorInterface()->getCustomerLocationByCustomerLocationID(id, location)) return;
  std::vector<ComputerDataObject> computers;
  manager.administratorInterface()->getComputersByLocation(id, computers);
  // Computers are finished before accounts are listed. For a mode request accountStep returns at
  // once, so only the tasks below the computers can change.
  for (const ComputerDataObject& computer : computers) computerStep(computer.id, request);
  std::vector<VaultAccountDataObject> accounts;
  manager.administratorInterface()->selectAccountByLocationID(id, accounts);
  for (const VaultAccountDataObject& account : accounts) accountStep(account.id, request);
}

void customerStep(std::uint32_t id, Request& request) {
  if (!request.cascade) return;
  DbInterfaceManager manager;
  CustomerDataObject customer;
  if (!manager.administratorInterface()->getCustomerByCustomerID(id, customer)) return;
  std::vector<LocationDataObject> locations;
  manager.administratorInterface()->getCustomerLocationByCustomerID(id, locations);
  for (const LocationDataObject& location : locations) locationStep(location.id, request);
}

}  // namespace

// An object that is not found counts as carried out: its step returns without raising, and the
// result is 1.
std::int32_t EnableObject(CopyObjectType type, std::uint32_t id, std::uint32_t value, bool cascade,
                          DIVAEnableObjectType action) {
  Request request{value, cascade, action};
  try {
    switch (type) {
      case COPY_CUSTOMER:
        customerStep(id, request);
        break;
      case COPY_LOCATION:
        locationStep(id, request);
        break;
      case COPY_COMPUTER:
        computerStep(id, request);
        break;
      case COPY_TASK:
        taskStep(id, request);
        break;
      case COPY_ACCOUNT:
        accountStep(id, request);
        break;
      case COPY_USER:
        userStep(id, request);
        break;
      default:
        break;
    }
  } catch (...) {
    return 0;
  }
  // A suspect task whose job was not submitted stays suspect: not done.
  return request.submissionFailed ? 0 : 1;
}
