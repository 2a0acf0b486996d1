/*
 * Checks walks by comparing the strings that small visitors record with an expected list. node and
 * exampleTree build trees with known ids; visitors derived from Recorder log the calls, those
 * derived from the adapter act on chosen kinds alone. Each test builds its own tree, walks it and
 * compares the log, and where a visitor changes nodes or lists it looks at the tree as well.
 */
#include "database/item_node_walker.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace VaultUtilities;
using Calls = std::vector<std::string>;

// Makes a childless node whose two records carry different ids, so that they can be told apart:
// node<TaskItem>(8) has first.id 8 and second.id 1008.
template <class Node>
Node node(std::uint32_t id) {
  Node made;
  made.first.id = id;
  made.second.id = id + 1000;
  return made;
}

// The example tree: customer 1 with billing code 2 and location 3; the
// location with account 4 (user 5) and computer 6; the computer with alias 7
// and task 8 (alias 9).
std::vector<CustomerData> exampleTree() {
  // The tree is built from the leaves up because push_back stores a copy: an alias added to `task`
  // after the task went into the computer would be missing from the tree.
  TaskItem task = node<TaskItem>(8);
  task.children.push_back(node<TaskAliasItem>(9));
  ComputerData computer = node<ComputerData>(6);
  computer.computerAliases.push_back(node<ComputerAliasItem>(7));
  computer.tasks.push_back(task);
  // These values must leave no trace in the recorded calls.
  computer.numbers = {100, 101};
  AccountItem account = node<AccountItem>(4);
  account.children.push_back(node<UserItem>(5));
  LocationData location = node<LocationData>(3);
  location.accounts.push_back(account);
  location.computers.push_back(computer);
  CustomerData customer = node<CustomerData>(1);
  customer.billingCodes.push_back(node<BillingCodeItem>(2));
  customer.locations.push_back(location);
  return {customer};
}

// Records each call as kind, node id and the id of the parent it was given.
class Recorder : public ItemDataVisitor {
 public:
  Calls calls;

  void visit(UserItem& n, AccountItem& p) override { add("U", n.first.id, p.first.id); }
  void visit(AccountItem& n, LocationData& p) override { add("A", n.first.id, p.first.id); }
  void visit(TaskAliasItem& n, TaskItem& p) override { add("Y", n.first.id, p.first.id); }
  void visit(TaskItem& n, ComputerData& p) override { add("T", n.first.id, p.first.id); }
  void visit(ComputerAliasItem& n, ComputerData& p) override { add("X", n.first.id, p.first.id); }
  void visit(ComputerData& n, LocationData& p) override { add("M", n.first.id, p.first.id); }
  void visit(LocationData& n, CustomerData& p) override { add("L", n.first.id, p.first.id); }
  void visit(BillingCodeItem& n, CustomerData& p) override { add("B", n.first.id, p.first.id); }
  void visit(CustomerData& n) override { calls.push_back("C" + std::to_string(n.first.id)); }

 private:
  // User 5 visited with account 4 as its parent is recorded as "U5<4".
  void add(const char* kind, std::uint32_t id, std::uint32_t parent) {
    calls.push_back(kind + std::to_string(id) + "<" + std::to_string(parent));
  }
};

TEST(ItemNodeWalkerTest, PreAndPostOrderCallSequences) {
  struct Case {
    bool after;
    Calls expected;
  } cases[] = {
      {false, {"C1", "B2<1", "L3<1", "A4<3", "U5<4", "M6<3", "X7<6", "T8<6", "Y9<8"}},
      {true, {"B2<1", "U5<4", "A4<3", "X7<6", "Y9<8", "T8<6", "M6<3", "L3<1", "C1"}},
  };
  std::vector<CustomerData> tree = exampleTree();
  // One walker serves both orders, which also shows that the order is taken anew from each
  // walkVisitor call.
  ItemNodeWalker walker(tree);
  for (const Case& c : cases) {
    Recorder recorder;
    walker.walkVisitor(&recorder, c.after);
    EXPECT_EQ(c.expected, recorder.calls) << "after children: " << c.after;
  }
}

TEST(ItemNodeWalkerTest, EmptyListAndLoneCustomer) {
  std::vector<CustomerData> none;
  ItemNodeWalker empty(none);
  for (bool after : {false, true}) {
    Recorder recorder;
    empty.walkVisitor(&recorder, after);
    EXPECT_TRUE(recorder.calls.empty()) << after;
  }

  std::vector<CustomerData> lone = {node<CustomerData>(1)};
  ItemNodeWalker walker(lone);
  for (bool after : {false, true}) {
    Recorder recorder;
    walker.walkVisitor(&recorder, after);
    EXPECT_EQ(Calls{"C1"}, recorder.calls) << after;
  }
}

// Sees only the tasks.
class TaskNames : public ItemDataVisitorAdapter {
 public:
  Calls names;
  // This hides the other visit overloads in this class, but the walker calls through
  // ItemDataVisitor, so the adapter's empty ones still run.
  void visit(TaskItem& task, ComputerData& computer) override {
    names.push_back(computer.first.hostName + "/" + task.first.name);
  }
};

TEST(ItemNodeWalkerTest, AdapterOverridingTasksSeesEveryTaskInTreeOrder) {
  // Two customers of two locations of two computers of two tasks each; the
  // other kinds of node are there for the adapter to pass over.
  std::vector<CustomerData> tree;
  Calls expected;
  for (int c = 0; c < 2; ++c) {
    CustomerData customer = node<CustomerData>(c);
    customer.billingCodes.push_back(node<BillingCodeItem>(0));
    for (int l = 0; l < 2; ++l) {
      LocationData location = node<LocationData>(l);
      location.accounts.push_back(node<AccountItem>(0));
      location.accounts.back().children.push_back(node<UserItem>(0));
      for (int m = 0; m < 2; ++m) {
        ComputerData computer = node<ComputerData>(m);
        // Ids repeat under each parent, so the name carries all three indexes to make a wrong
        // parent show: customer 1, location 0, computer 1 gives "m101". The 16 expected entries
        // run from "m000/t0" to "m111/t1".
        computer.first.hostName = "m" + std::to_string(c) + std::to_string(l) + std::to_string(m);
        computer.computerAliases.push_back(node<ComputerAliasItem>(0));
        for (int t = 0; t < 2; ++t) {
          TaskItem task = node<TaskItem>(t);
          task.first.name = "t" + std::to_string(t);
          task.children.push_back(node<TaskAliasItem>(0));
          computer.tasks.push_back(task);
          expected.push_back(computer.first.hostName + "/" + task.first.name);
        }
        location.computers.push_back(computer);
      }
      customer.locations.push_back(location);
    }
    tree.push_back(customer);
  }
  ItemNodeWalker walker(tree);
  // One expected list does for both orders, since no task lies below another task.
  for (bool after : {false, true}) {
    TaskNames visitor;
    walker.walkVisitor(&visitor, after);
    EXPECT_EQ(expected, visitor.names) << after;
  }
}

// Changes each task it visits and the computer it is given with it.
class Changer : public ItemDataVisitorAdapter {
 public:
  Calls computerSeen;
  Calls locationSeen;
  // In a walk that visits parents first this runs before the location is copied for its computers,
  // so they see the new name.
  void visit(LocationData& location, CustomerData&) override { location.first.name = "renamed"; }
  void visit(ComputerData& computer, LocationData& location) override {
    locationSeen.push_back(location.first.name);
    computer.second.hostName = "visited";
  }
  void visit(TaskItem& task, ComputerData& computer) override {
    task.first.name += "+changed";
    computerSeen.push_back(computer.first.hostName + "|" + computer.second.hostName);
    computer.first.hostName += "+changed";
    // Empties the task list of the copy alone; the walk runs over the tree's list, so the second
    // task still gets its visit.
    computer.tasks.clear();
  }
};

TEST(ItemNodeWalkerTest, NodeChangesStayParentChangesLastOnePass) {
  std::vector<CustomerData> tree = exampleTree();
  ComputerData& computer = tree[0].locations[0].computers[0];
  computer.first.hostName = "host";
  computer.tasks.push_back(node<TaskItem>(10));
  computer.tasks[0].first.name = "a";
  computer.tasks[1].first.name = "b";

  Changer changer;
  ItemNodeWalker(tree).walkVisitor(&changer, false);
  EXPECT_EQ("a+changed", computer.tasks[0].first.name);
  EXPECT_EQ("b+changed", computer.tasks[1].first.name);
  // The second task's parent is the first one's copy, changes included; the
  // copy was taken after the computer's own visit.
  EXPECT_EQ((Calls{"host|visited", "host+changed|visited"}), changer.computerSeen);
  // Both tasks appended "+changed" to the copy's host name, and that copy was dropped at the end
  // of the pass.
  EXPECT_EQ("host", computer.first.hostName);
  EXPECT_EQ("visited", computer.second.hostName);
  EXPECT_EQ(2u, computer.tasks.size());
  EXPECT_EQ(Calls{"renamed"}, changer.locationSeen);
}

// Appends a task to the list being walked, from outside the walk.
class Appender : public Recorder {
 public:
  // Must be set to the tree's own list before the walk: the computer given to visit is a copy, and
  // appending there would leave the walked list as it was.
  std::vector<TaskItem>* tasks = nullptr;
  void visit(TaskItem& task, ComputerData& computer) override {
    Recorder::visit(task, computer);
    tasks->push_back(node<TaskItem>(50));
  }
};

TEST(ItemNodeWalkerTest, ListsAreWalkedOverTheirLengthAtTheStartOfThePass) {
  std::vector<CustomerData> tree = exampleTree();
  std::vector<TaskItem>& tasks = tree[0].locations[0].computers[0].tasks;
  // After the visit the walker still uses its reference to task 8 to reach alias 9; an append that
  // moved the vector's elements would leave that reference dangling.
  tasks.reserve(8);  // no reallocation under the walk's feet
  Appender appender;
  appender.tasks = &tasks;
  ItemNodeWalker(tree).walkVisitor(&appender, false);
  EXPECT_EQ((Calls{"C1", "B2<1", "L3<1", "A4<3", "U5<4", "M6<3", "X7<6", "T8<6", "Y9<8"}), appender.calls);
  // Tasks 8 and 50 are both stored, but 50 got no call because the pass began with length 1.
  EXPECT_EQ(2u, tasks.size());
}

// Raises at the first task.
class Raiser : public Recorder {
 public:
  void visit(TaskItem& task, ComputerData& computer) override {
    // Recorded before the throw, so the refused task is the last entry and its alias 9 does not
    // appear.
    Recorder::visit(task, computer);
    throw std::runtime_error("task refused");
  }
};

TEST(ItemNodeWalkerTest, VisitorErrorEndsTheWalk) {
  std::vector<CustomerData> tree = exampleTree();
  // The second customer shows that the error ends the whole walk and not just the first tree.
  tree.push_back(node<CustomerData>(20));
  ItemNodeWalker walker(tree);
  Raiser raiser;
  try {
    walker.walkVisitor(&raiser, false);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ("task refused", error.what());
  }
  EXPECT_EQ((Calls{"C1", "B2<1", "L3<1", "A4<3", "U5<4", "M6<3", "X7<6", "T8<6"}), raiser.calls);

  // The walker and the tree are whole after it: a new walk sees everything.
  Recorder recorder;
  // This call replaces the stored pointer to `raiser`, so the same walker can go on to customer
  // 20, which the failed walk did not reach.
  walker.walkVisitor(&recorder, true);
  EXPECT_EQ((Calls{"B2<1", "U5<4", "A4<3", "X7<6", "Y9<8", "T8<6", "M6<3", "L3<1", "C1", "C20"}), recorder.calls);
}

}  // namespace
