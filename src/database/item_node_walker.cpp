/*
 * Carries out the walk as a chain of calls: walkVisitor stores the visitor and the order, then
 * hands each customer to processCustomer. A process function for a node with children visits that
 * node before or after passing its child lists to walkChildren, which calls the process function
 * one level down. Nodes travel as references into the caller's list, parents as copies local to
 * one pass. The visitor and the order are members, so a second walkVisitor on the same walker
 * during a walk would replace them for the rest of the outer one.
 */
#include "database/item_node_walker.h"

#include <cstddef>

namespace VaultUtilities {

namespace {

// One pass over one kind of children: the parent copied once for them all,
// the list walked over the length it had when the pass began.
template <class Child, class Parent, class Step>
void walkChildren(std::vector<Child>& children, const Parent& node, Step step) {
  // The copy brings the whole subtree below the parent with it and is made even when `children` is
  // empty. `children` is the tree's own list, so clearing the copy's list does not shorten the
  // pass.
  Parent parent(node);
  const std::size_t count = children.size();
  // With one child at the start and one appended by the step, count stays 1 and index 1 is not
  // reached; size() is read again each round so that a shortened list is not indexed past its end.
  for (std::size_t i = 0; i < count && i < children.size(); ++i) step(children[i], parent);
}

}  // namespace

ItemDataVisitor::~ItemDataVisitor() = default;

ItemDataVisitorAdapter::~ItemDataVisitorAdapter() = default;

ItemNodeWalker::ItemNodeWalker(std::vector<CustomerData>& customers) : customers(customers) {}

// `visitor` must not be null once the list has a customer; with an empty list it is not used.
void ItemNodeWalker::walkVisitor(ItemDataVisitor* visitor, bool visitAfterChildren) {
  this->visitor = visitor;
  this->visitAfterChildren = visitAfterChildren;
  const std::size_t count = customers.size();
  for (std::size_t i = 0; i < count && i < customers.size(); ++i) processCustomer(customers[i]);
}

void ItemNodeWalker::processCustomer(CustomerData& customer) {
  if (!visitAfterChildren) visitor->visit(customer);
  walkChildren(customer.billingCodes, customer,
               [this](BillingCodeItem& code, CustomerData& parent) { processBillingCode(code, parent); });
  walkChildren(customer.locations, customer,
               [this](LocationData& location, CustomerData& parent) { processLocation(location, parent); });
  // The visitor gets the tree's customer here, without what the children's visits changed in their
  // parent copies.
  if (visitAfterChildren) visitor->visit(customer);
}

void ItemNodeWalker::processBillingCode(BillingCodeItem& billingCode, CustomerData& customer) {
  visitor->visit(billingCode, customer);
}

void ItemNodeWalker::processLocation(LocationData& location, CustomerData& customer) {
  if (!visitAfterChildren) visitor->visit(location, customer);
  walkChildren(location.accounts, location,
               [this](AccountItem& account, LocationData& parent) { processAccount(account, parent); });
  walkChildren(location.computers, location,
               [this](ComputerData& computer, LocationData& parent) { processComputer(computer, parent); });
  if (visitAfterChildren) visitor->visit(location, customer);
}

void ItemNodeWalker::processAccount(AccountItem& account, LocationData& location) {
  if (!visitAfterChildren) visitor->visit(account, location);
  walkChildren(account.children, account, [this](UserItem& user, AccountItem& parent) { processUser(user, parent); });
  if (visitAfterChildren) visitor->visit(account, location);
}

void ItemNodeWalker::processUser(UserItem& user, AccountItem& account) { visitor->visit(user, account); }

void ItemNodeWalker::processComputer(ComputerData& computer, LocationData& location) {
  if (!visitAfterChildren) visitor->visit(computer, location);
  walkChildren(computer.computerAliases, computer,
               [this](ComputerAliasItem& alias, ComputerData& parent) { processComputerAlias(alias, parent); });
  walkChildren(computer.tasks, computer, [this](TaskItem& task, ComputerData& parent) { processTask(task, parent); });
  if (visitAfterChildren) visitor->visit(computer, location);
}

void ItemNodeWalker::processComputerAlias(ComputerAliasItem& alias, ComputerData& computer) {
  visitor->visit(alias, computer);
}

void ItemNodeWalker::processTask(TaskItem& task, ComputerData& computer) {
  if (!visitAfterChildren) visitor->visit(task, computer);
  walkChildren(task.children, task, [this](TaskAliasItem& alias, TaskItem& parent) { processTaskAlias(alias, parent); });
  if (visitAfterChildren) visitor->visit(task, computer);
}

void ItemNodeWalker::processTaskAlias(TaskAliasItem& alias, TaskItem& task) { visitor->visit(alias, task); }

}  // namespace VaultUtilities
