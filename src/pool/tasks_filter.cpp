/*
 * Turns stored id filters into lists of tasks, computers, accounts and users through nested
 * queries on the vault database. The setters only store values; nothing is looked up until
 * refillTasks walks down from the customers and skips the ids that passes refuses. refillTasks
 * empties the result lists before it fills them, while addTask appends to the same task list, so a
 * task added by id is lost at the next refill. The online locations are checked last, through
 * locationInGroup.
 */
#include "pool/tasks_filter.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "database/administrator_session.h"
#include "database/customer_data_object.h"
#include "database/location_data_object.h"
#include "database/storage_group_data_object.h"
#include "foundation/error.h"
#include "logging/log_show.h"
#include "storage_io/volume_helpers.h"
#include "storage_locations/storage_locations.h"

namespace {

constexpr int kPoolModule = 54;
constexpr int kInformation = 4097;

// The id is added whether or not the list was emptied, so setting a filter never leaves it empty.
// With {3, 7} stored, adding 9 gives {9} with clear and {3, 7, 9} without. A repeated id is
// harmless, because the lists are only searched for a match.
template <typename Id>
void setFilter(std::vector<Id>& list, const Id& id, bool clear) {
  if (clear) list.clear();
  list.push_back(id);
}

// With an empty filter id 5 passes; with {3, 7} it does not.
bool passes(const std::vector<std::uint32_t>& filter, std::uint32_t id) {
  return filter.empty() || std::find(filter.begin(), filter.end(), id) != filter.end();
}

}  // namespace

void TasksFilter::filterByCustomer(std::uint32_t id, bool clear) { setFilter(customerIds, id, clear); }
void TasksFilter::filterByLocation(std::uint32_t id, bool clear) { setFilter(locationIds, id, clear); }
void TasksFilter::filterByComputer(std::uint32_t id, bool clear) { setFilter(computerIds, id, clear); }
void TasksFilter::filterByOnlineLocation(const VFileName& location, bool clear) {
  setFilter(onlineLocations, location, clear);
}

void TasksFilter::refillTasks() {
  // The filter lists are left alone, so a second refill repeats the same selection on the
  // database's current contents.
  tasks.clear();
  computers.clear();
  accounts.clear();
  users.clear();
  {
    // The enclosing block ends this session before locationInGroup opens one of its own.
    StorageGroupsLocations::AdministratorSession administrator;
    std::vector<DataObjects::CustomerDataObject> customers;
    administrator->getCustomers(customers);
    for (const DataObjects::CustomerDataObject& customer : customers) {
      // Skipping here also skips everything below the customer: a location or computer id has an
      // effect only when the levels above it pass too.
      if (!passes(customerIds, customer.id)) continue;
      std::vector<DataObjects::LocationDataObject> locations;
      administrator->getCustomerLocationByCustomerID(customer.id, locations);
      for (const DataObjects::LocationDataObject& location : locations) {
        if (!passes(locationIds, location.id)) continue;
        std::vector<DataObjects::ComputerDataObject> locationComputers;
        administrator->getComputersByLocation(location.id, locationComputers);
        for (const DataObjects::ComputerDataObject& computer : locationComputers) {
          if (!passes(computerIds, computer.id)) continue;
          computers.push_back(computer);
          std::vector<DataObjects::TaskDataObject> computerTasks;
          administrator->selectTaskByComputerID(computer.id, computerTasks);
          tasks.insert(tasks.end(), computerTasks.begin(), computerTasks.end());
        }
        // Accounts and users follow the customer and location filters only.
        std::vector<DataObjects::VaultAccountDataObject> locationAccounts;
        administrator->selectAccountByLocationID(location.id, locationAccounts);
        for (const DataObjects::VaultAccountDataObject& account : locationAccounts) {
          accounts.push_back(account);
          std::vector<DataObjects::UserDataObject> accountUsers;
          administrator->selectUserByAccountID(account.id, accountUsers);
          users.insert(users.end(), accountUsers.begin(), accountUsers.end());
        }
      }
    }
  }
  // Only the tasks are dropped; computers, accounts and users keep what the walk found. Without
  // online locations the call returns true and the tasks stay.
  if (!locationInGroup(onlineLocations)) {
    log_show(kPoolModule, kInformation, "Location is not part of the storage group");
    tasks.clear();
  }
}

void TasksFilter::addTask(std::uint32_t taskId) {
  if (taskId == 0) throw std::runtime_error("TasksFilter::addTask():  received a task id of 0");
  StorageGroupsLocations::AdministratorSession administrator;
  DataObjects::TaskDataObject task;
  // Nothing is appended until the look-up has succeeded, so a raised error leaves the list as it
  // was.
  if (!administrator->selectTaskByID(taskId, task)) {
    throw std::runtime_error(VaultUtilities::formatMessage(
        "TasksFilter::addTask():  failed to get the task (id=%d) from the database", static_cast<int>(taskId)));
  }
  tasks.push_back(task);
}

DataObjects::TaskDataObject TasksFilter::getTask() const {
  // front() on an empty vector is undefined behaviour, hence the check.
  if (tasks.empty()) throw std::out_of_range("TasksFilter::getTask(): no task selected");
  return tasks.front();
}

bool TasksFilter::locationInGroup(const std::vector<VFileName>& locations) const {
  if (locations.empty()) return true;
  {
    // The online area may have no group at all: then no location is in it.
    StorageGroupsLocations::AdministratorSession administrator;
    std::vector<DataObjects::StorageGroupDataObject> groups;
    administrator->getStorageGroupsByType(DataObjects::OnlineStorageGroup, groups);
    if (groups.empty()) return false;
  }
  const std::vector<StorageGroupsLocations::PoolStorageGroup> area =
      StorageGroupsLocations::StorageLocations::loadRaidArea();
  // One match is enough. Whole paths are compared, so a folder inside a known location does not
  // match by its prefix.
  for (const VFileName& location : locations) {
    const std::string name = VaultUtilities::upperCaseCopy(location.GetPath());
    for (const StorageGroupsLocations::StorageLocationWrapper& known : area.front().locations) {
      if (VaultUtilities::upperCaseCopy(known.path()) == name) return true;
    }
  }
  return false;
}
