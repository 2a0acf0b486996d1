// The enabled and operating-mode state of vault objects, enabling them and
// their replication state, over the vault database through the stand-in
// library.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "database/billing_data_object.h"
#include "database/computer_backup_type_data_object.h"
#include "database/computer_user_data_object.h"
#include "database/enable_object.h"
#include "database/get_object_state.h"
#include "database/replication_state.h"
#include "database/task_data_object.h"
#include "database/db_interface_manager.h"
#include "foundation/guid_gen.h"
#include "jobs/job_submission.h"
#include "tests/database/account_tree_database.h"
#include "tests/support/vault_database.h"

namespace {

using vault_test::AccountTreeRows;

// One captured job. It owns copies of the strings, so it stays valid after the submitting call has
// returned and its argument array is gone.
struct Submission {
  std::string queue;
  std::string program;
  std::vector<std::string> arguments;
};

// Runs the state and enable functions against real rows while a replaced job submitter records
// jobs instead of starting them. A test builds the tree first and then uses the ids stored in the
// fixture.
class ObjectStateDatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string missing = vault_test::useVaultDatabase(sql);
    if (!missing.empty()) GTEST_SKIP() << missing;
    // Comes after the skip check because it dereferences the connection.
    rows.reset(new AccountTreeRows(*sql));
    // The lambda captures this fixture, so the submitter that was in place is kept and put back in
    // TearDown; left installed, it would refer to a destroyed object.
    previous = setJobSubmitter([this](const char* queue, const char* program, SubmitPriority, int count,
                                      const char* const* arguments) {
      submissions.push_back({queue, program, std::vector<std::string>(arguments, arguments + count)});
      // Read at the time of the call, so a test can make later submissions fail by changing the
      // field.
      return submitResult;
    });
  }
  void TearDown() override {
    setJobSubmitter(previous);
    vault_test::leaveVaultDatabase();
  }

  // The tree of the state tests:
  //   customer C, location L1 with computers M1 (two enabled tasks), M2 (one
  //   of two disabled), M3 (disabled tasks in modes 2 and 4), M4 (no tasks),
  //   accounts A1 (active; users active and inactive) and A2 (inactive, no
  //   users); location L2 with no computer and the inactive account A3.
  void buildTree() {
    // Parents go in before children because each insert needs the id above it. Rows whose id no
    // test needs, such as t2 or account a3, are added without keeping it.
    C = rows->customer("cust");
    L1 = rows->location(C, "Main");
    M1 = rows->computer(L1, "m1");
    T1 = rows->task(M1, "t1");
    rows->task(M1, "t2");
    M2 = rows->computer(L1, "m2");
    rows->task(M2, "t3");
    T4 = rows->task(M2, "t4", 0);
    M3 = rows->computer(L1, "m3");
    rows->task(M3, "t5", 0, 2);
    T6 = rows->task(M3, "t6", 0, 4);
    M4 = rows->computer(L1, "m4");
    A1 = rows->account(L1, "a1", true);
    U1 = rows->user(A1, "u1", true);
    U2 = rows->user(A1, "u2", false);
    A2 = rows->account(L1, "a2", false);
    L2 = rows->location(C, "Branch");
    rows->account(L2, "a3", false);
  }

  // A column name cannot be a bound parameter, so it is joined into the text; callers pass
  // literals. The id is bound.
  std::string taskField(const char* column, std::uint32_t id) {
    return rows->field(std::string("SELECT ") + column + " FROM task WHERE TaskID = $1", id);
  }

  std::unique_ptr<vault_test::PgConnection> sql;
  std::unique_ptr<AccountTreeRows> rows;
  JobSubmitter previous;
  std::vector<Submission> submissions;
  // 1 reports success to the code under test, 0 a failed submission.
  int submitResult = 1;
  std::uint32_t C = 0, L1 = 0, L2 = 0, M1 = 0, M2 = 0, M3 = 0, M4 = 0, T1 = 0, T4 = 0, T6 = 0, A1 = 0, A2 = 0, U1 = 0,
                U2 = 0;
};

// For the enabled state 1 means enabled, 2 disabled, 4 mixed and 0 nothing found or not walked.
// The mode state uses the same scheme: 1 is the default mode, 2 another mode, 4 a mixture, and 0
// stands for objects such as users that have none.
TEST_F(ObjectStateDatabaseTest, StatesFoldOverTheTree) {
  buildTree();
  // M3 shows that the mode is folded by class and not by value: its tasks are in modes 2 and 4,
  // both count as non-default, and the result is 2 rather than 4. Over L1 the default-mode tasks
  // of M1 meet those of M3, which gives 4.
  const struct Case {
    const char* what;
    CopyObjectType type;
    std::uint32_t id;
    bool recursive;
    std::int32_t enabled;
    std::int32_t mode;
  } cases[] = {
      {"all tasks enabled in the default mode", COPY_COMPUTER, M1, true, 1, 1},
      {"one task disabled", COPY_COMPUTER, M2, true, 4, 1},
      {"all disabled in other modes", COPY_COMPUTER, M3, true, 2, 2},
      {"no tasks", COPY_COMPUTER, M4, true, 1, 1},
      {"computer not walked", COPY_COMPUTER, M1, false, 0, 0},
      {"users disagree, their mode is none", COPY_ACCOUNT, A1, true, 4, 1},
      {"inactive account without users", COPY_ACCOUNT, A2, true, 2, 1},
      {"account alone", COPY_ACCOUNT, A1, false, 1, 0},
      {"second pass starts from (1, 1)", COPY_LOCATION, L2, true, 4, 1},
      {"stops at (4, 4)", COPY_LOCATION, L1, true, 4, 4},
      {"customer", COPY_CUSTOMER, C, true, 4, 4},
      {"customer not walked", COPY_CUSTOMER, C, false, 0, 0},
      {"task ignores the flag", COPY_TASK, T6, false, 2, 2},
      {"user", COPY_USER, U2, true, 2, 0},
      {"missing task", COPY_TASK, 999999, true, 0, 0},
      {"missing user", COPY_USER, 999999, true, 0, 0},
      {"missing location", COPY_LOCATION, 999999, true, 0, 0},
  };
  for (const Case& c : cases) {
    // No case expects 3, so a state the function failed to write would be noticed.
    ObjectDisabilityState state{3, 3};
    EXPECT_EQ(1, GetObjectState(c.type, c.id, c.recursive, state)) << c.what;
    EXPECT_EQ(c.enabled, state.enabledState) << c.what;
    EXPECT_EQ(c.mode, state.operatingModeState) << c.what;
  }
  // For these two kinds the call succeeds but leaves the caller's state alone, so the starting 3s
  // remain.
  for (CopyObjectType other : {COPY_VAULT, COPY_BILLING_CODE}) {
    ObjectDisabilityState state{3, 3};
    EXPECT_EQ(1, GetObjectState(other, C, true, state));
    EXPECT_TRUE((state == ObjectDisabilityState{3, 3}));
  }

  DatabaseInterfaces::ObjectStateMap states;
  states[{COPY_TASK, T4}] = {};
  states[{COPY_COMPUTER, M2}] = {};
  states[{COPY_USER, U2}] = {};
  // The customer does not exist; its starting 3s must be overwritten with 0, as in the single
  // lookup.
  states[{COPY_CUSTOMER, 999999}] = {3, 3};
  // Fills the whole map in one call. M2 comes back as 4 because its tasks disagree, so computers
  // are walked here too, though no flag is passed.
  ASSERT_EQ(1, GetObjectStates(states));
  EXPECT_TRUE((states[{COPY_TASK, T4}] == ObjectDisabilityState{2, 1}));
  EXPECT_TRUE((states[{COPY_COMPUTER, M2}] == ObjectDisabilityState{4, 1}));
  EXPECT_TRUE((states[{COPY_USER, U2}] == ObjectDisabilityState{2, 0}));
  EXPECT_TRUE((states[{COPY_CUSTOMER, 999999}] == ObjectDisabilityState{0, 0}));
}

// Marks one task, one user and one account as replicated, disables the customer above them, and
// checks that the objects change and that their replicated marks are cleared.
TEST_F(ObjectStateDatabaseTest, DisablingACustomerCascadesAndMarksEveryChangeForReplication) {
  buildTree();
  const std::uint32_t package = rows->package("P1");
  // The package is kept as text by its GUID because a record's replication properties name their
  // package that way, while the property tables use the numeric id.
  const std::string packageGuid =
      rows->field("SELECT GUID::text FROM ReplicationPackage WHERE RPackageID = $1", package);
  const std::uint32_t t1 = T1;
  // The mode of 2 belongs to this package's row; the task itself was created in mode 0, so the two
  // can be told apart.
  sql->exec("INSERT INTO taskreplprop (PackID, ObjectID, Replicated, OperatingMode) VALUES ($1, $2, 1, 2)",
            {std::to_string(package), std::to_string(t1)});
  sql->exec("INSERT INTO userreplprop (PackID, ObjectID, Replicated) VALUES ($1, $2, 1)",
            {std::to_string(package), std::to_string(U1)});
  sql->exec("INSERT INTO vaultaccountreplprop (PackID, ObjectID, Replicated) VALUES ($1, $2, 1)",
            {std::to_string(package), std::to_string(A1)});

  DataObjects::TaskDataObject task;
  {
    DatabaseInterfaces::DbInterfaceManager manager;
    ASSERT_TRUE(manager.administratorInterface()->selectTaskByID(t1, task));
  }
  const auto direction = static_cast<DataObjects::ReplicationDirection>(0);
  EXPECT_TRUE(isReplicated(task, direction));
  // The answer comes from the package's row: the task's own mode is 0, not the paused replication
  // stored as 2 above.
  EXPECT_EQ(DataObjects::TaskDataObject::PausedReplication, getOperatingMode(task, direction));

  EXPECT_EQ(1, EnableObject(COPY_CUSTOMER, C, 0, false, DIVA_ENABLE_STATE));  // no cascade: nothing
  // Names just t1 to t3 because the other tasks in the tree were disabled from the start.
  EXPECT_EQ("0", sql->exec("SELECT count(*) FROM task WHERE Status <> 1 AND TaskName IN ('t1', 't2', 't3')").value());

  EXPECT_EQ(1, EnableObject(COPY_CUSTOMER, C, 0, true, DIVA_ENABLE_STATE));
  // Zero rows with another status means that the cascade went from the customer through locations
  // and computers down to the tasks.
  EXPECT_EQ("0", sql->exec("SELECT count(*) FROM task WHERE Status <> 0").value());
  EXPECT_EQ("0", sql->exec("SELECT count(*) FROM vaultaccount WHERE IsActive <> 0").value());
  EXPECT_EQ("0", sql->exec("SELECT count(*) FROM \"user\" WHERE isActive <> 0").value());
  // Replicated falls from 1 to 0 because the task has changed since it was replicated; the row
  // itself stays.
  EXPECT_EQ("0", rows->field("SELECT Replicated FROM taskreplprop WHERE ObjectID = $1", t1));
  EXPECT_EQ("2", rows->field("SELECT OperatingMode FROM taskreplprop WHERE ObjectID = $1", t1));  // kept
  EXPECT_EQ("0", rows->field("SELECT Replicated FROM userreplprop WHERE ObjectID = $1", U1));
  EXPECT_EQ("0", rows->field("SELECT Replicated FROM vaultaccountreplprop WHERE ObjectID = $1", A1));
  // Disabling writes the status directly and submits no job.
  EXPECT_TRUE(submissions.empty());

  {
    DatabaseInterfaces::DbInterfaceManager manager;
    ASSERT_TRUE(manager.administratorInterface()->selectTaskByID(t1, task));
  }
  EXPECT_FALSE(isReplicated(task, direction));
  // The package's entry is still on the record, with its mark cleared, so a false answer above
  // does not mean that the entry is gone.
  ASSERT_EQ(1u, task.replicationProperties.size());
  EXPECT_EQ(packageGuid, task.replicationProperties.front().name);

  // Enabling one user again touches only that user.
  EXPECT_EQ(1, EnableObject(COPY_USER, U2, 1, true, DIVA_ENABLE_STATE));
  EXPECT_EQ("1", rows->field("SELECT isActive FROM \"user\" WHERE UserID = $1", U2));
  EXPECT_EQ("0", rows->field("SELECT isActive FROM \"user\" WHERE UserID = $1", U1));
}

TEST_F(ObjectStateDatabaseTest, EnablingASuspectTaskSubmitsTheUnsuspectJobInstead) {
  buildTree();
  // Status 2 is suspect. M4 starts without tasks, so the later walk over this computer meets just
  // the two rows added here.
  const std::uint32_t suspect = rows->task(M4, "suspect", 2);
  EXPECT_EQ(1, EnableObject(COPY_TASK, suspect, 1, false, DIVA_ENABLE_STATE));
  // Still suspect: the call returns 1 for the accepted job, and the status is left for that job to
  // change.
  EXPECT_EQ("2", taskField("Status", suspect));
  ASSERT_EQ(1u, submissions.size());
  EXPECT_EQ("QO_BATCH", submissions[0].queue);
  EXPECT_EQ("QOPOOLOP", submissions[0].program);
  // The job learns its target from the arguments: the operation, the kind of object and the id as
  // text.
  EXPECT_EQ((std::vector<std::string>{"unsuspect", "task", std::to_string(suspect)}), submissions[0].arguments);

  // A failed submission is no success; the rest of the walk still happens.
  submitResult = 0;
  const std::uint32_t other = rows->task(M4, "other", 0);
  // The walk meets the suspect task, whose submission now fails, and the disabled one. The failure
  // makes the result 0, yet the other task is still enabled.
  EXPECT_EQ(0, EnableObject(COPY_COMPUTER, M4, 1, true, DIVA_ENABLE_STATE));
  // One job from the first call and the failed attempt from this one; the recorder counts
  // attempts, not successes.
  EXPECT_EQ(2u, submissions.size());
  EXPECT_EQ("2", taskField("Status", suspect));
  EXPECT_EQ("1", taskField("Status", other));

  // Disabling a suspect task writes its status.
  EXPECT_EQ(1, EnableObject(COPY_TASK, suspect, 0, false, DIVA_ENABLE_STATE));
  EXPECT_EQ("0", taskField("Status", suspect));
  EXPECT_EQ(2u, submissions.size());

  // A task that is not there is left alone: no row appears.
  EXPECT_EQ(1, EnableObject(COPY_TASK, 999999, 1, false, DIVA_ENABLE_STATE));
  // Id 0 is checked too, since an unfilled task record written back might have created a row under
  // it.
  EXPECT_EQ("0", sql->exec("SELECT count(*) FROM task WHERE TaskID = 999999 OR TaskID = 0").value());
}

TEST_F(ObjectStateDatabaseTest, OperatingModeActionsSpareRedirectedTasksAndAccounts) {
  buildTree();
  // Mode 4 marks a redirected task. The request for mode 2 passes over T6 and leaves its 4 in
  // place, while t5 is in mode 2 afterwards.
  EXPECT_EQ(1, EnableObject(COPY_COMPUTER, M3, 2, true, DIVA_SET_OPERATING_MODE_KEEP_REDIRECTED));
  EXPECT_EQ("4", taskField("OperatingMode", T6));
  EXPECT_EQ("2", sql->exec("SELECT OperatingMode FROM task WHERE TaskName = 't5'").value());
  // The plain action has no such exception, so the same task goes from 4 to 0.
  EXPECT_EQ(1, EnableObject(COPY_TASK, T6, 0, false, DIVA_SET_OPERATING_MODE));
  EXPECT_EQ("0", taskField("OperatingMode", T6));
  EXPECT_EQ("0", taskField("Status", T6));  // the mode actions leave the status

  for (DIVAEnableObjectType action : {DIVA_SET_OPERATING_MODE, DIVA_SET_OPERATING_MODE_KEEP_REDIRECTED}) {
    // The value 0 would mean inactive under DIVA_ENABLE_STATE. Here it is a mode, which accounts
    // and users do not have, so both calls succeed and change nothing.
    EXPECT_EQ(1, EnableObject(COPY_ACCOUNT, A1, 0, true, action));
    EXPECT_EQ("1", rows->field("SELECT IsActive FROM vaultaccount WHERE VaultAccountID = $1", A1));
    EXPECT_EQ("1", rows->field("SELECT isActive FROM \"user\" WHERE UserID = $1", U1));
    EXPECT_EQ(1, EnableObject(COPY_USER, U1, 0, true, action));
    EXPECT_EQ("1", rows->field("SELECT isActive FROM \"user\" WHERE UserID = $1", U1));
  }
  // Vaults and billing codes are accepted by the call and answered with 1, even when the action is
  // the enabling one.
  EXPECT_EQ(1, EnableObject(COPY_VAULT, 7, 0, true, DIVA_ENABLE_STATE));
  EXPECT_EQ(1, EnableObject(COPY_BILLING_CODE, 1, 0, true, DIVA_ENABLE_STATE));
}

// The stand-in finds the object of each kind of key in its property table.
TEST_F(ObjectStateDatabaseTest, PackagesAreFoundByTheKeysOfEachKind) {
  buildTree();
  const std::uint32_t package = rows->package("P1");
  const std::string pack = std::to_string(package);
  const std::string computerGuid = rows->field("SELECT GUID::text FROM customercomputer WHERE CustomerComputerID = $1", M1);
  const std::string billingId = rows->field("SELECT BillingID FROM customerlocation WHERE CustomerLocationID = $1", L1);
  sql->exec("INSERT INTO computeruser (ComputerID, UserID, Mode) VALUES ($1, $2, 1)",
            {std::to_string(M1), std::to_string(U1)});
  sql->exec("INSERT INTO computersbackuptypes (BackupTypeID, ComputerID, ClaimCount) VALUES (1, $1, 2)",
            {std::to_string(M1)});
  // These six tables share one shape, a package and a single object id, so one loop fills them.
  // The two link tables have two-part keys and are filled separately below.
  const struct {
    const char* table;
    std::string key;
  } properties[] = {
      {"customerreplprop", std::to_string(C)},   {"customerlocationreplprop", std::to_string(L1)},
      {"vaultaccountreplprop", std::to_string(A1)}, {"userreplprop", std::to_string(U1)},
      {"customercomputerreplprop", std::to_string(M1)}, {"billingmapreplprop", billingId},
  };
  for (const auto& p : properties) {
    // The table name comes from the fixed list above and has to be joined into the text; the
    // values are bound.
    sql->exec(std::string("INSERT INTO ") + p.table + " (PackID, ObjectID) VALUES ($1, $2)", {pack, p.key});
  }
  sql->exec("INSERT INTO computeruserreplprop (PackID, ComputerID, UserID) VALUES ($1, $2, $3)",
            {pack, std::to_string(M1), std::to_string(U1)});
  sql->exec("INSERT INTO computerbackuptypesreplprop (PackID, ComputerID, BackupTypeID) VALUES ($1, $2, 1)",
            {pack, std::to_string(M1)});
  // The record names a backup type by its text, while the property table holds the numeric id, so
  // the text for id 1 is looked up here.
  const std::string backupType = sql->exec("SELECT BackupType FROM backuptypelookup WHERE BackupTypeID = 1").value();

  const auto direction = static_cast<DataObjects::ReplicationDirection>(0);
  DatabaseInterfaces::DbInterfaceManager manager;
  DatabaseInterfaces::AdministratorInterface& admin = *manager.administratorInterface();
  DataObjects::CustomerDataObject customer;
  ASSERT_TRUE(admin.getCustomerByCustomerID(C, customer));
  DataObjects::LocationDataObject location;
  ASSERT_TRUE(admin.getCustomerLocationByCustomerLocationID(L1, location));
  DataObjects::VaultAccountDataObject account;
  ASSERT_TRUE(admin.selectAccountsByID(A1, account));
  DataObjects::UserDataObject user;
  ASSERT_TRUE(admin.selectUserByID(U1, user));
  DataObjects::ComputerDataObject computer;
  ASSERT_TRUE(admin.getComputerByGUID(computerGuid, computer));
  DataObjects::BillingDataObject billing;
  // Rebuilds the code that the location helper made from the name and the customer id: for
  // customer 3 it is "Main3". The record gets no id, so the code has to be enough to find the row.
  billing.billingCode = "Main" + std::to_string(C);
  DataObjects::ComputerUserDataObject link;
  link.userId = U1;
  link.mode = 1;
  // The link names its computer by GUID although the property row stores the numeric ComputerID;
  // the lookup has to translate between them.
  link.computerGuid = computerGuid;
  DataObjects::ComputerBackupTypeDataObject type;
  type.backupType = backupType;
  type.computerGuid = computerGuid;

  // Each record carries the package's entry set to 1; without a package it would read false.
  const std::string guid = rows->field("SELECT GUID::text FROM ReplicationPackage WHERE RPackageID = $1", package);
  // The record is taken by value, so the property set here stays on the copy. A generic lambda
  // lets the same steps serve all the record types.
  auto replicated = [&](auto record) {
    record.setReplicationProperty(guid, 0, true);
    return isReplicated(record, direction);
  };
  EXPECT_TRUE(replicated(customer));
  EXPECT_TRUE(replicated(location));
  EXPECT_TRUE(replicated(account));
  EXPECT_TRUE(replicated(user));
  EXPECT_TRUE(replicated(computer));
  EXPECT_TRUE(replicated(billing));
  EXPECT_TRUE(replicated(link));
  EXPECT_TRUE(replicated(type));
  DataObjects::UserDataObject otherUser;
  // U2's record gets the same entry set to 1, but userreplprop has a row for U1 alone. The false
  // answer shows that the database decides and not merely the entry on the record.
  ASSERT_TRUE(admin.selectUserByID(U2, otherUser));
  EXPECT_FALSE(replicated(otherUser));  // no row of that package
}

}  // namespace
