#pragma once
// TasksFilter: the tasks (with their computers, and the accounts and users
// of their locations) a caller selects from the vault database by customer,
// location and computer ids, walking customer -> location -> computer ->
// task in the database's order; or tasks added one by one by id. Online
// locations may be given as well: when none of them is a location of the
// vault's first online storage group, the walk selects no task.
//
// Each refillTasks and addTask opens a vault database factory and an
// administrator interface of its own and releases both on every exit;
// database errors pass through, leaving what was appended before them.

#include <cstdint>
#include <vector>

#include "database/computer_data_object.h"
#include "database/task_data_object.h"
#include "database/user_data_object.h"
#include "database/vault_account_data_object.h"
#include "foundation/file_name.h"

class TasksFilter {
 public:
  TasksFilter() = default;
  TasksFilter(const TasksFilter&) = default;
  TasksFilter& operator=(const TasksFilter&) = default;

  // With `clear`, the list is emptied before the id is added; an empty list
  // lets everything pass.
  void filterByCustomer(std::uint32_t id, bool clear);
  void filterByLocation(std::uint32_t id, bool clear);
  void filterByComputer(std::uint32_t id, bool clear);
  void filterByOnlineLocation(const VFileName& location, bool clear);

  // Rebuilds the four result lists from the database.
  void refillTasks();
  // Appends the task of that id, unfiltered and without a duplicate check.
  // std::runtime_error for id 0 and for a task the database does not give.
  void addTask(std::uint32_t taskId);

  std::vector<DataObjects::TaskDataObject>& getTasks() { return tasks; }
  std::vector<DataObjects::ComputerDataObject>& getComputers() { return computers; }
  std::vector<DataObjects::VaultAccountDataObject>& getAccounts() { return accounts; }
  std::vector<DataObjects::UserDataObject>& getUsers() { return users; }
  // A copy of the first task; std::out_of_range when there is none.
  DataObjects::TaskDataObject getTask() const;

  // True for no locations, or when one of them is (ignoring case) the path
  // of a location of the first online storage group; false when the online
  // area has no group.
  bool locationInGroup(const std::vector<VFileName>& locations) const;

 private:
  std::vector<DataObjects::TaskDataObject> tasks;
  std::vector<DataObjects::ComputerDataObject> computers;
  std::vector<DataObjects::VaultAccountDataObject> accounts;
  std::vector<DataObjects::UserDataObject> users;
  std::vector<std::uint32_t> computerIds;
  std::vector<std::uint32_t> locationIds;
  std::vector<std::uint32_t> customerIds;
  std::vector<VFileName> onlineLocations;
};
