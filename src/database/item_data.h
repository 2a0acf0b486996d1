#pragma once
// The in-memory tree of one customer's objects that host programs build and
// ItemNodeWalker walks: the customer with its billing codes and locations,
// each location with its vault accounts (each with its users) and its
// computers, each computer with its aliases and its tasks (each with its
// aliases). Every node carries two records of its kind, `first` and
// `second`, whose meaning belongs to the host; nodes are plain values.

#include <cstdint>
#include <vector>

#include "database/billing_data_object.h"
#include "database/computer_alias_data_object.h"
#include "database/computer_data_object.h"
#include "database/customer_data_object.h"
#include "database/location_data_object.h"
#include "database/task_alias_data_object.h"
#include "database/task_data_object.h"
#include "database/user_data_object.h"
#include "database/vault_account_data_object.h"

namespace VaultUtilities {

// A leaf.
template <class T>
struct ItemData1 {
  T first;
  T second;
};

// A node with one kind of child.
template <class T, class C>
struct ItemData2 {
  T first;
  T second;
  std::vector<C> children;
};

using UserItem = ItemData1<DataObjects::UserDataObject>;
using AccountItem = ItemData2<DataObjects::VaultAccountDataObject, UserItem>;
using TaskAliasItem = ItemData1<DataObjects::TaskAliasDataObject>;
using TaskItem = ItemData2<DataObjects::TaskDataObject, TaskAliasItem>;
using ComputerAliasItem = ItemData1<DataObjects::ComputerAliasDataObject>;
using BillingCodeItem = ItemData1<DataObjects::BillingDataObject>;

struct ComputerData {
  DataObjects::ComputerDataObject first;
  DataObjects::ComputerDataObject second;
  std::vector<TaskItem> tasks;
  std::vector<ComputerAliasItem> computerAliases;
  std::vector<std::uint32_t> numbers;  // the host's; never walked
};

struct LocationData {
  DataObjects::LocationDataObject first;
  DataObjects::LocationDataObject second;
  std::vector<AccountItem> accounts;
  std::vector<ComputerData> computers;
};

struct CustomerData {
  DataObjects::CustomerDataObject first;
  DataObjects::CustomerDataObject second;
  std::vector<LocationData> locations;
  std::vector<BillingCodeItem> billingCodes;
};

}  // namespace VaultUtilities
