#pragma once
// ItemNodeWalker: walks a host's list of customer trees (item_data.h) depth
// first and calls a visitor for every node, before its children or after
// them. Leaves are visited once either way; a computer's `numbers` are not
// visited. Each parent is copied once per kind of children, after its own
// visit before its children, and each child gets that copy as its parent.
//
// The list belongs to the caller and must outlive the walker; the visitor
// belongs to the caller and must live during the walk. A walk runs on the
// calling thread and takes no lock: nobody may change the tree meanwhile.
// A visitor must not add or remove nodes of a list being walked; the walk
// takes each list's length when its pass begins and stops early only if the
// list has become shorter. An error from the visitor ends the walk and
// reaches the caller; the copies made so far are released.

#include <vector>

#include "database/item_data.h"
#include "database/item_data_visitor.h"

namespace VaultUtilities {

class ItemNodeWalker {
 public:
  explicit ItemNodeWalker(std::vector<CustomerData>& customers);

  void walkVisitor(ItemDataVisitor* visitor, bool visitAfterChildren);

 private:
  void processCustomer(CustomerData& customer);
  void processBillingCode(BillingCodeItem& billingCode, CustomerData& customer);
  void processLocation(LocationData& location, CustomerData& customer);
  void processAccount(AccountItem& account, LocationData& location);
  void processUser(UserItem& user, AccountItem& account);
  void processComputer(ComputerData& computer, LocationData& location);
  void processComputerAlias(ComputerAliasItem& alias, ComputerData& computer);
  void processTask(TaskItem& task, ComputerData& computer);
  void processTaskAlias(TaskAliasItem& alias, TaskItem& task);

  std::vector<CustomerData>& customers;
  ItemDataVisitor* visitor = nullptr;
  bool visitAfterChildren = false;
};

}  // namespace VaultUtilities
