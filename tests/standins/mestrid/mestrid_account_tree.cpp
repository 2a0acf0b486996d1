// The account tree of the stand-in library: accounts, users, locations,
// computers and tasks by id, GUID and parent, account and user updates,
// and the object states.

#include <string>
#include <vector>

#include "tests/standins/mestrid/mestrid_administrator.h"
#include "tests/standins/mestrid/mestrid_replication.h"

namespace mestrid {
namespace {

// Users with their replication properties (the handshake's reads have none).
constexpr const char* kUserColumns =
    "SELECT UserID, VaultAccountID, UserName, Password, Description, isActive FROM \"user\" ";

// Copies the row by column position, so the order in kUserColumns and the indexes here must change
// together. It needs the session because each user costs one more query, for the replication
// properties.
void readUser(PgSession& session, const PgRows& rows, int row, DataObjects::UserDataObject& user) {
  user.id = static_cast<std::uint32_t>(rows.integer(row, 0));
  user.vaultAccountId = static_cast<std::uint32_t>(rows.integer(row, 1));
  user.name = rows.text(row, 2);
  user.password = rows.text(row, 3);
  user.description = rows.text(row, 4);
  user.isActive = rows.flag(row, 5) ? 1 : 0;
  // This read is keyed by user.id, so it has to follow the assignment of the id above.
  readReplicationProperties(session, "userreplprop", user.id, false, user);
}

// Each record of a list, read by its id with the single read.
template <typename Record, typename Read>
void readEach(const std::vector<std::uint32_t>& ids, std::vector<Record>& records, Read read) {
  // Whatever the caller's list held is replaced, also when there are no ids.
  records.clear();
  for (std::uint32_t id : ids) {
    Record record;
    // An id whose read returns false is left out, so the list can be shorter than the ids. The
    // order of the ids is kept.
    if (read(id, record)) records.push_back(record);
  }
}

// Over a set of tasks: 1 when all agree on "yes", 2 when all on "no", 4
// when they differ; 1 without tasks.
std::int32_t fold(std::int64_t yes, std::int64_t all) {
  // The equality test comes first so that no tasks (0 of 0) gives 1 and not 2. With three tasks, 3
  // of 3 gives 1, 0 of 3 gives 2 and 1 of 3 gives 4.
  if (yes == all) return 1;
  return yes == 0 ? 2 : 4;
}

}  // namespace

// Runs a query with exactly one bound value, $1, and collects the first column of its rows in the
// order the query gives. The list reads pass the result to readEach, so their ORDER BY decides the
// order of the records.
std::vector<std::uint32_t> MestridAdministrator::ids(const char* sql, const SqlValue& value) {
  const PgRows rows = session_.run(sql, {value});
  std::vector<std::uint32_t> out;
  for (int row = 0; row < rows.size(); ++row) out.push_back(static_cast<std::uint32_t>(rows.integer(row, 0)));
  return out;
}

// Finds the ids first and then reads each account through selectAccountsByID, so the columns of an
// account are listed in one place, at the cost of one query per account.
void MestridAdministrator::selectAccountByLocationID(std::uint32_t locationId,
                                                     std::vector<DataObjects::VaultAccountDataObject>& accounts) {
  readEach(ids("SELECT VaultAccountID FROM vaultaccount WHERE CustomerLocationID = $1 ORDER BY VaultAccountID",
               number(locationId)),
           accounts, [this](std::uint32_t id, DataObjects::VaultAccountDataObject& account) {
             return selectAccountsByID(id, account);
           });
}

// Writes every listed column from the record, so the caller should start from a record it has
// read. An id without a row touches nothing and gives false.
bool MestridAdministrator::updateAccount(const DataObjects::VaultAccountDataObject& account) {
  return session_
             .run("UPDATE vaultaccount SET CustomerLocationID = $2, VaultID = $3, ShortName = $4, Description = $5, "
                  "IsActive = $6, OperatingMode = $7 WHERE VaultAccountID = $1",
                  {number(account.id), number(account.customerLocationId), number(account.vaultId), account.shortName,
                   account.description, number(account.isActive ? 1 : 0), number(account.operatingMode)})
             .touched() == 1;
}

// Without a matching row the result is false and the caller's record stays as it was.
bool MestridAdministrator::selectUserByID(std::uint32_t userId, DataObjects::UserDataObject& user) {
  const PgRows rows = session_.run((std::string(kUserColumns) + "WHERE UserID = $1").c_str(), {number(userId)});
  if (rows.size() == 0) return false;
  readUser(session_, rows, 0, user);
  return true;
}

// One query fetches the users and readUser then adds the replication properties of each. The list
// is replaced, so an account without users leaves it empty.
void MestridAdministrator::selectUserByAccountID(std::uint32_t accountId,
                                                 std::vector<DataObjects::UserDataObject>& users) {
  const PgRows rows = session_.run((std::string(kUserColumns) + "WHERE VaultAccountID = $1 ORDER BY UserID").c_str(),
                                   {number(accountId)});
  users.assign(static_cast<std::size_t>(rows.size()), DataObjects::UserDataObject());
  for (int row = 0; row < rows.size(); ++row) readUser(session_, rows, row, users[static_cast<std::size_t>(row)]);
}

// The password keeps its stored form; this update does not change it.
bool MestridAdministrator::updateUser(const DataObjects::UserDataObject& user) {
  // The replication properties that readUser loads are not written here either. False means that
  // no user has this id.
  return session_
             .run("UPDATE \"user\" SET VaultAccountID = $2, UserName = $3, Description = $4, isActive = $5 "
                  "WHERE UserID = $1",
                  {number(user.id), number(user.vaultAccountId), user.name, user.description,
                   number(user.isActive ? 1 : 0)})
             .touched() == 1;
}

// Collects the ids itself because the ids() helper binds a value, and this query has no parameter.
void MestridAdministrator::getCustomers(std::vector<DataObjects::CustomerDataObject>& customers) {
  const PgRows rows = session_.run("SELECT CustomerID FROM customer ORDER BY CustomerID");
  std::vector<std::uint32_t> found;
  for (int row = 0; row < rows.size(); ++row) found.push_back(static_cast<std::uint32_t>(rows.integer(row, 0)));
  readEach(found, customers, [this](std::uint32_t id, DataObjects::CustomerDataObject& customer) {
    return getCustomerByCustomerID(id, customer);
  });
}

// Like the account list, this goes from ids to single reads. An unknown customer simply gives an
// empty list.
void MestridAdministrator::getCustomerLocationByCustomerID(std::uint32_t customerId,
                                                           std::vector<DataObjects::LocationDataObject>& locations) {
  readEach(ids("SELECT CustomerLocationID FROM customerlocation WHERE CustomerID = $1 ORDER BY CustomerLocationID",
               number(customerId)),
           locations, [this](std::uint32_t id, DataObjects::LocationDataObject& location) {
             return getCustomerLocationByCustomerLocationID(id, location);
           });
}

void MestridAdministrator::getComputersByLocation(std::uint32_t locationId,
                                                  std::vector<DataObjects::ComputerDataObject>& computers) {
  readEach(ids("SELECT CustomerComputerID FROM customercomputer WHERE CustomerLocationID = $1 "
               "ORDER BY CustomerComputerID",
               number(locationId)),
           computers,
           [this](std::uint32_t id, DataObjects::ComputerDataObject& computer) { return getComputerByID(id, computer); });
}

// A computer is found by its own GUID or by one of its aliases.
bool MestridAdministrator::getComputerByGUID(const std::string& guid, DataObjects::ComputerDataObject& computer) {
  // PostgreSQL writes a uuid as lower-case text, so lower() on the argument lets the caller pass a
  // GUID in either case.
  const std::vector<std::uint32_t> found =
      ids("SELECT CustomerComputerID FROM customercomputer WHERE GUID::text = lower($1) UNION ALL "
          "SELECT ComputerID FROM computeralias WHERE ComputerGUID::text = lower($1)",
          guid);
  // The empty test must stay in front, since front() on an empty vector is undefined. A GUID that
  // matches nothing gives false and leaves the record alone.
  return !found.empty() && getComputerByID(found.front(), computer);
}

// A task is found by its own GUID or by one of its aliases.
bool MestridAdministrator::selectTaskByGUID(const std::string& guid, DataObjects::TaskDataObject& task) {
  const std::vector<std::uint32_t> found = ids(
      "SELECT TaskID FROM task WHERE GUID::text = lower($1) UNION ALL "
      "SELECT TaskID FROM taskalias WHERE TaskGUID::text = lower($1)",
      guid);
  // The id found under an alias leads to the task itself, so the record carries the task's own
  // GUID, which may differ from the one asked for.
  return !found.empty() && selectTaskByID(found.front(), task);
}

// Looks for the name within one computer, so a task of the same name on another computer is not
// matched. The full record then comes from selectTaskByID.
bool MestridAdministrator::findComputerTask(std::uint32_t computerId, const std::string& taskName,
                                            DataObjects::TaskDataObject& task) {
  const PgRows rows = session_.run("SELECT TaskID FROM task WHERE CustomerComputerID = $1 AND TaskName = $2",
                                   {number(computerId), taskName});
  return rows.size() > 0 && selectTaskByID(static_cast<std::uint32_t>(rows.integer(0, 0)), task);
}

// Stores only the vault, computer, name and GUID; the record's other fields are not written here,
// and updateTask is the method that stores groups, status and mode. The computer comes from the
// argument, not from task.computerId. The result is the new id, or 0 when no row comes back, and
// PostgreSQL refuses a GUID text it can not cast to uuid.
std::uint32_t MestridAdministrator::addTask(std::uint32_t computerId, const DataObjects::TaskDataObject& task) {
  const PgRows rows = session_.run(
      "INSERT INTO task (VaultID, CustomerComputerID, TaskName, GUID) VALUES ($1, $2, $3, $4::uuid) RETURNING TaskID",
      {number(task.vaultId), number(computerId), task.name, task.guid});
  return rows.size() > 0 ? static_cast<std::uint32_t>(rows.integer(0, 0)) : 0;
}

// As the vault's sp_removeTaskByTaskID: the task's shares, the task, then
// each pool it held that no other task shares, in one transaction.
bool MestridAdministrator::removeTaskByTaskID(std::uint32_t taskId) {
  PgSession::Transaction transaction(session_);
  // The shares must go before the pools: while this task's own share exists, the NOT EXISTS below
  // would keep the pool. RETURNING holds on to the pool GUIDs, which could not be looked up once
  // the rows are gone.
  const PgRows held = session_.run("DELETE FROM TaskPool WHERE TaskID = $1 RETURNING PoolGUID", {number(taskId)});
  // Decides the result: an id without a task gives false, although the other steps still run.
  const bool removed = session_.run("DELETE FROM task WHERE TaskID = $1", {number(taskId)}).touched() > 0;
  for (int row = 0; row < held.size(); ++row) {
    // If a task held pools P and Q and another task shares Q, P is deleted here and Q stays.
    session_.run(
        "DELETE FROM Pool p WHERE p.PoolGUID = $1 AND NOT EXISTS (SELECT 1 FROM TaskPool s WHERE s.PoolGUID = "
        "p.PoolGUID)",
        {held.text(row, 0)});
  }
  transaction.commit();
  return removed;
}

// Each task passes through selectTaskByID, so it comes with its group names, synchronisation
// location and replication properties.
void MestridAdministrator::selectTaskByComputerID(std::uint32_t computerId,
                                                  std::vector<DataObjects::TaskDataObject>& tasks) {
  readEach(ids("SELECT TaskID FROM task WHERE CustomerComputerID = $1 ORDER BY TaskID", number(computerId)), tasks,
           [this](std::uint32_t id, DataObjects::TaskDataObject& task) { return selectTaskByID(id, task); });
}

// This library's own rule: a task by its status and mode; a user or an
// account by its active flag (mode 0); a customer, location or computer
// over all tasks below it. Objects not found, and other kinds, get (0, 0).
ObjectDisabilityState MestridAdministrator::objectState(const DIVAObjectIdentifier& object) {
  const SqlValue id = number(object.objectId);
  ObjectDisabilityState state;
  const char* exists = nullptr;
  const char* tasks = nullptr;
  switch (object.objectType) {
    case COPY_USER:
    case COPY_ACCOUNT: {
      const PgRows rows = session_.run(object.objectType == COPY_USER
                                           ? "SELECT isActive FROM \"user\" WHERE UserID = $1"
                                           : "SELECT IsActive FROM vaultaccount WHERE VaultAccountID = $1",
                                       {id});
      // Only the enabled state is set, 1 for active and 2 for inactive. Without a row both states
      // keep their initial values.
      if (rows.size() == 1) state.enabledState = rows.flag(0, 0) ? 1 : 2;
      return state;
    }
    case COPY_TASK:
      // The kinds below set two texts: one query that proves the object exists, and one condition
      // for the shared count. The condition uses the aliases t, cc and l of the joins further
      // down, so the two must be changed together.
      exists = "SELECT 1 FROM task WHERE TaskID = $1";
      tasks = "WHERE t.TaskID = $1";
      break;
    case COPY_COMPUTER:
      exists = "SELECT 1 FROM customercomputer WHERE CustomerComputerID = $1";
      tasks = "WHERE t.CustomerComputerID = $1";
      break;
    case COPY_LOCATION:
      exists = "SELECT 1 FROM customerlocation WHERE CustomerLocationID = $1";
      tasks = "WHERE cc.CustomerLocationID = $1";
      break;
    case COPY_CUSTOMER:
      exists = "SELECT 1 FROM customer WHERE CustomerID = $1";
      tasks = "WHERE l.CustomerID = $1";
      break;
    default:
      return state;
  }
  // Without this test an unknown object would look like one without tasks, and fold would answer 1
  // for it.
  if (session_.run(exists, {id}).size() == 0) return state;
  // One pass over the tasks gives three counts: those with status 1, those with mode 0, and the
  // total. The appended condition is one of the fixed texts above; the id itself is bound.
  const PgRows counts = session_.run(
      (std::string("SELECT count(*) FILTER (WHERE t.Status = 1), count(*) FILTER (WHERE t.OperatingMode = 0), "
                   "count(*) FROM task t JOIN customercomputer cc ON cc.CustomerComputerID = t.CustomerComputerID "
                   "JOIN customerlocation l ON l.CustomerLocationID = cc.CustomerLocationID ") +
       tasks)
          .c_str(),
      {id});
  // For a location with three tasks, two of them with status 1 and all in mode 0, the counts are
  // 2, 3 and 3, which gives an enabled state of 4 and a mode state of 1.
  state.enabledState = fold(counts.integer(0, 0), counts.integer(0, 2));
  state.operatingModeState = fold(counts.integer(0, 1), counts.integer(0, 2));
  return state;
}

bool MestridAdministrator::fillObjectStates(DatabaseInterfaces::ObjectStateMap& states) {
  // Replaces the state of each entry in place and leaves the keys alone. An object that is not
  // found gets the initial state and does not change the result, which is true.
  for (auto& entry : states) entry.second = objectState(entry.first);
  return true;
}

}  // namespace mestrid
