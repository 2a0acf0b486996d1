// The tasks filter over a small account tree in the vault database.

#include "pool/tasks_filter.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/database/account_tree_database.h"
#include "tests/pool/pool_database_fixture.h"
#include "tests/support/raised_text.h"
#include "tests/support/vault_database.h"

namespace {

// Customer A: location L1 (computers C1 with T1 and T2, C2 with T3; account
// Acc1 with U1 and U2) and L2 (C3 with T4; Acc2 with U3). Customer B: L3
// (C4 with T5; no account).
class TasksFilterDatabaseTest : public vault_test::PoolDatabaseTest {
 protected:
  // Builds the tree from the top down, because each row needs the id of its parent: customer,
  // location, computer, task, and beside them account and user. The names grow with the ids, so
  // the lists expected below read in tree order.
  void SetUp() override {
    PoolDatabaseTest::SetUp();
    if (IsSkipped()) return;
    vault_test::AccountTreeRows rows(*sql);
    customerA = rows.customer("a");
    customerB = rows.customer("b");
    l1 = rows.location(customerA, "L1");
    l2 = rows.location(customerA, "L2");
    l3 = rows.location(customerB, "L3");
    c1 = rows.computer(l1, "C1");
    c2 = rows.computer(l1, "C2");
    c3 = rows.computer(l2, "C3");
    c4 = rows.computer(l3, "C4");
    t1 = rows.task(c1, "T1");
    t2 = rows.task(c1, "T2");
    t3 = rows.task(c2, "T3");
    t4 = rows.task(c3, "T4");
    t5 = rows.task(c4, "T5");
    acc1 = rows.account(l1, "Acc1", true);
    acc2 = rows.account(l2, "Acc2", true);
    u1 = rows.user(acc1, "U1", true);
    u2 = rows.user(acc1, "U2", true);
    u3 = rows.user(acc2, "U3", true);
  }
  // An online group (the first of the area) or another one, with one location.
  void addOnlineGroup(const std::string& name, const std::string& path) {
    // The new group's id comes back from the insert and ties the location below to it.
    const std::string group = sql->exec(
                                     "INSERT INTO storagegroups (VaultID, Type, Name, MaxPoolFileSize, "
                                     "MinPoolFileUsage) VALUES (7, 'O', $1, 512, 85) RETURNING StorageGroupID",
                                     {name})
                                  .value();
    // The policy's id is looked up by name. If no policy is called DATA, the SELECT yields no row
    // and no location is added.
    sql->exec(
        "INSERT INTO storagelocations (StorageGroupID, StoragePolicyID, Path, ReadOnly, PathFormattingPolicy) "
        "SELECT $1, StoragePolicyID, $2, 0, 4 FROM storagePolicy WHERE StoragePolicyName = 'DATA'",
        {group, path});
  }

  // Keeps the order of the records and any duplicates, so comparing two id lists checks both as
  // well.
  template <typename Record>
  static std::vector<std::uint32_t> idsOf(const std::vector<Record>& records) {
    std::vector<std::uint32_t> ids;
    for (const Record& record : records) ids.push_back(record.id);
    return ids;
  }

 public:  // read by the filters of the case tables
  // A test body belongs to a class derived from this one, and C++ does not let it reach protected
  // members through a reference to the base, which is what the case lambdas receive. Hence these
  // are public.
  std::uint32_t customerA = 0, customerB = 0, l1 = 0, l2 = 0, l3 = 0, c1 = 0, c2 = 0, c3 = 0, c4 = 0;
  std::uint32_t t1 = 0, t2 = 0, t3 = 0, t4 = 0, t5 = 0, acc1 = 0, acc2 = 0, u1 = 0, u2 = 0, u3 = 0;
};

using Ids = std::vector<std::uint32_t>;

TEST_F(TasksFilterDatabaseTest, FiltersSelectTheWalkOfTheTree) {
  // The filter is a plain function pointer, so the lambdas cannot capture and get the fixture as
  // an argument. The expected ids are copied when the table is built, which has to happen after
  // SetUp has filled them.
  struct Case {
    const char* what;
    void (*filter)(TasksFilter&, const TasksFilterDatabaseTest&);
    Ids tasks, computers, accounts, users;
  };
  const Case cases[] = {
      {"no filter: everything",
       [](TasksFilter&, const TasksFilterDatabaseTest&) {},
       {t1, t2, t3, t4, t5},
       {c1, c2, c3, c4},
       {acc1, acc2},
       {u1, u2, u3}},
      {"customer",
       [](TasksFilter& f, const TasksFilterDatabaseTest& t) { f.filterByCustomer(t.customerB, false); },
       {t5},
       {c4},
       {},
       {}},
      {"location",
       [](TasksFilter& f, const TasksFilterDatabaseTest& t) { f.filterByLocation(t.l1, false); },
       {t1, t2, t3},
       {c1, c2},
       {acc1},
       {u1, u2}},
      {"two computers",
       [](TasksFilter& f, const TasksFilterDatabaseTest& t) {
         // Filters of one kind add up. C3 is given before C2, but the result follows the tree: C2
         // and T3 come first.
         f.filterByComputer(t.c3, false);
         f.filterByComputer(t.c2, false);
       },
       {t3, t4},
       {c2, c3},
       {acc1, acc2},
       {u1, u2, u3}},
      {"a cleared list",
       [](TasksFilter& f, const TasksFilterDatabaseTest& t) {
         // The second argument set to true empties the list before adding, so customer B is
         // forgotten. Customer A and location L2 are filters of different kinds and narrow each
         // other, which leaves T4 on C3.
         f.filterByCustomer(t.customerB, false);
         f.filterByCustomer(t.customerA, true);
         f.filterByLocation(t.l2, false);
       },
       {t4},
       {c3},
       {acc2},
       {u3}},
      {"a computer matching nothing keeps accounts and users",
       [](TasksFilter& f, const TasksFilterDatabaseTest&) { f.filterByComputer(999999, false); },
       {},
       {},
       {acc1, acc2},
       {u1, u2, u3}},
  };
  for (const Case& c : cases) {
    // Filters accumulate in the object, so each case needs a fresh one.
    TasksFilter filter;
    c.filter(filter, *this);
    // One walk fills all four lists; the getters below only read what it left.
    filter.refillTasks();
    EXPECT_EQ(idsOf(filter.getTasks()), c.tasks) << c.what;
    EXPECT_EQ(idsOf(filter.getComputers()), c.computers) << c.what;
    EXPECT_EQ(idsOf(filter.getAccounts()), c.accounts) << c.what;
    EXPECT_EQ(idsOf(filter.getUsers()), c.users) << c.what;
    // A second walk rebuilds rather than appends.
    filter.refillTasks();
    EXPECT_EQ(idsOf(filter.getTasks()), c.tasks) << c.what;
  }
}

TEST_F(TasksFilterDatabaseTest, OnlineLocationOutsideTheFirstGroupEmptiesTheTasks) {
  TasksFilter filter;
  filter.filterByLocation(l2, false);
  // L2 by itself would select T4, so an empty task list below can only come from the online
  // location.
  filter.filterByOnlineLocation(VFileName("C:\\Pools"), false);
  // No online group at all: nothing is in it.
  filter.refillTasks();
  EXPECT_EQ(idsOf(filter.getTasks()), Ids{});
  EXPECT_EQ(countLogged("Location is not part of the storage group"), 1u);

  addOnlineGroup("first", "C:\\Pools");
  addOnlineGroup("second", "D:\\More");
  // The same filter object is used again: the walk looks up the online groups anew and finds the
  // ones just added.
  filter.refillTasks();
  EXPECT_EQ(idsOf(filter.getTasks()), Ids{t4}) << "the first group's location";

  struct Case {
    std::vector<const char*> locations;
    bool inGroup;
  } cases[] = {
      {{}, true},
      {{"c:\\pools"}, true},              // letter case ignored
      {{"D:\\More", "C:\\POOLS"}, true},  // one of them is enough
      {{"D:\\More"}, false},              // the second group's location
      {{"C:\\Pools\\sub"}, false},
  };
  for (const Case& c : cases) {
    std::vector<VFileName> locations;
    for (const char* location : c.locations) locations.push_back(VFileName(location));
    // An empty list counts as being in the group, and otherwise one match is enough. The
    // comparison is for whole paths, so a folder below C:\Pools does not match.
    EXPECT_EQ(filter.locationInGroup(locations), c.inGroup) << (c.locations.empty() ? "none" : c.locations.back());
  }

  // True replaces C:\Pools by D:\More, which exists but belongs to the second group.
  filter.filterByOnlineLocation(VFileName("D:\\More"), true);
  filter.refillTasks();
  EXPECT_EQ(idsOf(filter.getTasks()), Ids{});
  // Only the tasks are emptied; computers and accounts keep what the location filter selects.
  EXPECT_EQ(idsOf(filter.getComputers()), Ids{c3});
  EXPECT_EQ(idsOf(filter.getAccounts()), Ids{acc2});
  // One line from the first walk and one from this walk. The direct locationInGroup calls that
  // returned false added none.
  EXPECT_EQ(countLogged("Location is not part of the storage group"), 2u);
}

TEST_F(TasksFilterDatabaseTest, TasksAreAddedOneByOne) {
  TasksFilter filter;
  // With no tasks there is no first one to return, and the call throws instead of giving an empty
  // task.
  EXPECT_THROW(filter.getTask(), std::out_of_range);
  // An id of 0 is refused with its own message, apart from an id that is looked up and not found.
  EXPECT_EQ(vault_test::raisedText([&] { filter.addTask(0); }), "TasksFilter::addTask():  received a task id of 0");
  EXPECT_EQ(vault_test::raisedText([&] { filter.addTask(999999); }),
            "TasksFilter::addTask():  failed to get the task (id=999999) from the database");
  filter.filterByComputer(c1, false);  // filters play no part
  // T5 is on C4, outside the C1 filter, and is added all the same.
  filter.addTask(t5);
  filter.addTask(t2);
  filter.addTask(t5);
  // Tasks stay in the order they were added, and adding T5 twice lists it twice.
  EXPECT_EQ(idsOf(filter.getTasks()), (Ids{t5, t2, t5}));
  // The single-task getter returns the first task added, not the latest.
  EXPECT_EQ(filter.getTask().id, t5);
  EXPECT_EQ(filter.getTask().name, "T5");
  // addTask touches the task list alone; computers are filled by a walk, and none has run.
  EXPECT_TRUE(filter.getComputers().empty());
}

}  // namespace
