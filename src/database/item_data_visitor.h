#pragma once
// ItemDataVisitor: what ItemNodeWalker calls for each node of a customer
// tree, one `visit` per kind of node, with the node (a reference into the
// tree: changes stay) and the walker's copy of its parent (changes are seen
// by the later children of the same kind, then dropped). The customer has
// no parent. ItemDataVisitorAdapter does nothing for every kind, so that a
// visitor overrides only the kinds it cares about.

#include "database/item_data.h"

namespace VaultUtilities {

class ItemDataVisitor {
 public:
  ItemDataVisitor() = default;
  // A visitor has no state of this class to copy.
  ItemDataVisitor(const ItemDataVisitor&) {}
  ItemDataVisitor& operator=(const ItemDataVisitor&) { return *this; }
  virtual ~ItemDataVisitor();

  virtual void visit(UserItem& user, AccountItem& account) = 0;
  virtual void visit(AccountItem& account, LocationData& location) = 0;
  virtual void visit(TaskAliasItem& alias, TaskItem& task) = 0;
  virtual void visit(TaskItem& task, ComputerData& computer) = 0;
  virtual void visit(ComputerAliasItem& alias, ComputerData& computer) = 0;
  virtual void visit(ComputerData& computer, LocationData& location) = 0;
  virtual void visit(LocationData& location, CustomerData& customer) = 0;
  virtual void visit(BillingCodeItem& billingCode, CustomerData& customer) = 0;
  virtual void visit(CustomerData& customer) = 0;
};

class ItemDataVisitorAdapter : public ItemDataVisitor {
 public:
  ItemDataVisitorAdapter() = default;
  ItemDataVisitorAdapter(const ItemDataVisitorAdapter&) = default;
  ItemDataVisitorAdapter& operator=(const ItemDataVisitorAdapter&) = default;
  ~ItemDataVisitorAdapter() override;

  void visit(UserItem&, AccountItem&) override {}
  void visit(AccountItem&, LocationData&) override {}
  void visit(TaskAliasItem&, TaskItem&) override {}
  void visit(TaskItem&, ComputerData&) override {}
  void visit(ComputerAliasItem&, ComputerData&) override {}
  void visit(ComputerData&, LocationData&) override {}
  void visit(LocationData&, CustomerData&) override {}
  void visit(BillingCodeItem&, CustomerData&) override {}
  void visit(CustomerData&) override {}
};

}  // namespace VaultUtilities
