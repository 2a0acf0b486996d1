/*
 * Runs the stored-procedure script on a PostgreSQL server and checks what its functions answer,
 * change and refuse. SetUp loads the script once per process and opens a transaction that TearDown
 * rolls back, so tests share the schema but not their rows. Within a test buildFixture comes
 * before buildReplication, which uses ids the former kept. keep stores an id under an @name, and
 * ids puts it into later statements, values and expected texts. The catalogue is compared with the
 * server's functions and with the calls made here, so a new procedure has to be entered in all of
 * them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "installer/sql_scripts.h"
#include "installer/stored_procedure_catalogue.h"
#include "tests/support/postgres_cluster.h"

namespace {

using vault_test::PgConnection;
using vault_test::PgError;
using vault_test::PgParam;
using vault_test::PgResult;
using vault_test::PostgresCluster;

// The catalogue's areas: the stored-procedure script makes every one.
const std::set<std::string> kBuiltAreas = {"bookkeeping",
                                           "tasks",
                                           "pools",
                                           "storage",
                                           "archives",
                                           "vaults",
                                           "customers",
                                           "accounts",
                                           "computers",
                                           "replication-events",
                                           "replication-sessions",
                                           "replication-channels",
                                           "satellites",
                                           "replication-properties"};

// PostgreSQL folds an unquoted function name to lower case, while the catalogue and the calls keep
// mixed case, so names are lowered before sets of them are compared. The character is taken as
// unsigned because tolower is undefined for a negative value other than EOF.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// The database after the creation script and the stored-procedure script.
// Every case runs in a transaction of its own that is rolled back.
class StoredProcedures : public ::testing::Test {
 protected:
  // The script goes through a connection got from the cluster, not through db_, and before BEGIN,
  // so the rollback in TearDown does not take the functions away again. The flag is set after
  // runBatches returns: if the script throws, the next test tries to load it again instead of
  // running without functions.
  void SetUp() override {
    VAULT_REQUIRE_POSTGRES();
    static bool loaded = false;
    if (!loaded) {
      PostgresCluster::shared().connect().runBatches(Corvell::sqlScript(Corvell::StoredProceduresScript));
      loaded = true;
    }
    db_ = std::make_unique<PgConnection>(PostgresCluster::shared().conninfo());
    // One transaction spans the test, DDL included, because PostgreSQL can roll back created
    // functions and tables too. Inside it now() stands still at the transaction's start, which the
    // tests of ages and lifetimes rely on: rows dated now() minus 29 and 31 minutes stay exactly
    // two minutes apart however long the test runs. Sequences are not rolled back, so generated
    // ids differ between tests and are kept by name instead of written as numbers.
    db_->exec("BEGIN");
  }
  void TearDown() override {
    // GoogleTest calls TearDown even when SetUp was skipped or failed, and db_ is still null if
    // that happened before the connection was made.
    if (db_) db_->exec("ROLLBACK");
  }

  // Replaces each "@name" of the fixture in `text` by its id.
  std::string ids(std::string text) const {
    // With ids 12 for @online and 15 for @onlineLoc, the reverse order turns @onlineLoc into 15;
    // the forward order would meet @online first and leave 12Loc. For the same reason a name has
    // to be kept before it is used: where @user is kept and @user2 is not, @user2 becomes the id
    // of @user followed by a 2, with no error from here.
    for (auto id = ids_.rbegin(); id != ids_.rend(); ++id) {  // longer names sort after their prefixes
      for (std::size_t at = text.find(id->first); at != std::string::npos; at = text.find(id->first, at)) {
        text.replace(at, id->first.size(), id->second);
        at += id->second.size();
      }
    }
    return text;
  }
  std::vector<PgParam> ids(const std::vector<std::string>& params) const {
    std::vector<PgParam> values;
    // The text NULL stands for SQL NULL, so a parameter cannot carry these four letters as a
    // string. Other values have their fixture names replaced one by one, and the list keeps its
    // order because the position in it is the parameter's number: the first is $1.
    for (const std::string& param : params) {
      if (param == "NULL") {
        values.push_back(std::nullopt);
      } else {
        values.push_back(ids(param));
      }
    }
    return values;
  }

  // Fixture ids ("@task") may stand in the statement and its values.
  std::string exec1(const std::string& sql, const std::vector<std::string>& params = {}) {
    // The answer is rendered as one text: columns joined by commas, rows by a bar, a null as NULL,
    // so two rows of one column read Another|Daily. Names are replaced in the statement and in the
    // values, but not in the text a caller compares with; there the caller applies ids itself. A
    // refused statement throws PgError and leaves the transaction aborted, so an expected refusal
    // goes through errorOf.
    return db_->exec(ids(sql), ids(params)).text();
  }
  std::string keep(const std::string& name, const std::string& sql, const std::vector<std::string>& params = {}) {
    // C++17 evaluates the right side of an assignment first, so the statement runs with the ids
    // kept before it and not with an empty entry of its own name. The statement should answer one
    // row of one column, since the whole rendered text becomes the id. Keeping a name again
    // replaces its id.
    return ids_["@" + name] = exec1(sql, params);
  }

  // The server's text of the error a statement raises; the transaction goes on.
  std::string errorOf(const std::string& sql, const std::vector<std::string>& params = {}) {
    // After an error PostgreSQL refuses further statements of a transaction until a rollback, so
    // the statement runs behind a savepoint. The rollback to it also happens when the statement
    // was accepted: what runs through here leaves no rows either way, and a statement whose
    // changes later checks need belongs in exec1.
    db_->exec("SAVEPOINT refused");
    // Returned when nothing was thrown. expectError compares texts, so giving accepted as the
    // expected text asserts that the statement succeeds.
    std::string text = "accepted";
    try {
      db_->exec(ids(sql), ids(params));
    } catch (const PgError& error) {
      text = error.what();
    }
    db_->exec("ROLLBACK TO SAVEPOINT refused");
    return text;
  }
  void expectError(const std::string& sql, const std::vector<std::string>& params, const std::string& text) {
    // The text need only occur somewhere in the error, because the server's message may carry more
    // around it. Fixture names in the expected text are not replaced here; the caller has to do
    // that before, as the catalogue test does.
    const std::string error = errorOf(sql, params);
    EXPECT_NE(error.find(text), std::string::npos) << sql << "\n" << error;
  }

  // A vault, a customer with one location and computer, storage of every
  // kind, two tasks with pools, shares, secondary storage, an alias, an
  // activity record and an archive on a tape.
  void buildFixture(const std::string& dedupType = "T") {
    // The vault's number is written out as 1 and not generated, so later statements name it
    // directly. Vault 3 is added below and 2 left free, which is why sp_addVault with 2 can be
    // expected to answer 2 and sp_getVaults to list 1 and 3.
    keep("vault",
         "INSERT INTO vault (VaultID, HostName, Domain, NetworkAddress, Description, GUID) "
         "VALUES (1, 'vault1', '', '', '', gen_random_uuid()) RETURNING VaultID");
    keep("customer",
         "INSERT INTO customer (CustomerName, ShortName, Phone, Email, Address, City, PostalCode, State, Country, "
         "URL, ContactPerson, Note, DedupType) VALUES ('Acme', 'acme', '', '', '', '', '', '', '', '', '', '', $1) "
         "RETURNING CustomerID",
         {dedupType});
    keep("billing", "INSERT INTO billingmap (CustomerID, BillingCode) VALUES (@customer, 'b1') RETURNING BillingID");
    keep("location",
         "INSERT INTO customerlocation (CustomerID, LocationName, Phone, Email, Address, City, PostalCode, State, "
         "Country, URL, ContactPerson, Note, BillingID) VALUES (@customer, 'HQ', '', '', '', '', '', '', '', '', '', "
         "'', @billing) RETURNING CustomerLocationID");
    keep("computer",
         "INSERT INTO customercomputer (CustomerLocationID, HostName, SystemName, Domain, NetworkAddress, OSType, "
         "OSVersion, AgentVersion, GUID) VALUES (@location, 'host', '', '', '', '', '', '', gen_random_uuid()) "
         "RETURNING CustomerComputerID");
    // The two policies are looked up, not inserted: the database has them before the fixture runs.
    // The first has to be kept before the location template below is run, because that template
    // names @policy.
    keep("policy", "SELECT StoragePolicyID FROM storagePolicy WHERE StoragePolicyName = 'DATA'");
    keep("system", "SELECT StoragePolicyID FROM storagePolicy WHERE StoragePolicyName = 'SYSTEM'");
    const std::string group =
        "INSERT INTO storagegroups (VaultID, Type, Name, MaxPoolFileSize, MinPoolFileUsage) "
        "VALUES (1, $1, $2, $3, $4) RETURNING StorageGroupID";
    // The group is a parameter and the policy a fixture name, so one text serves all four groups.
    // MaxJobs is NULL for the S locations and 4 for the R one, a pairing that refused calls
    // further down break. Each group gets a single location, which matters to the tests about
    // removing a group's last one.
    const std::string location =
        "INSERT INTO storagelocations (StorageGroupID, StoragePolicyID, Type, Path, ReadOnly, MaxJobs, "
        "PathFormattingPolicy) VALUES ($1, @policy, $2, $3, 0, $4, 4) RETURNING LocationID";
    keep("online", group, {"O", "online", "512", "85"});
    keep("onlineLoc", location, {"@online", "S", "D:\\Vault\\", "NULL"});
    keep("sec", group, {"S", "sec", "512", "85"});
    keep("secLoc", location, {"@sec", "S", "E:\\Sec\\", "NULL"});
    keep("arch", group, {"A", "arch", "NULL", "NULL"});
    keep("archLoc", location, {"@arch", "R", "R:\\", "4"});
    keep("spare", group, {"O", "spare", "512", "85"});
    keep("spareLoc", location, {"@spare", "S", "S:\\", "NULL"});

    // The account, and below it the task, point at group sec, while the user has no group of its
    // own. sp_checkGroupInUse looks for such owners in turn, so its test clears these links one
    // after another.
    keep("account",
         "INSERT INTO vaultaccount (CustomerLocationID, VaultID, ShortName, Description, IsActive, SecondaryGroupID) "
         "VALUES (@location, 1, 'acct', '', 1, @sec) RETURNING VaultAccountID");
    keep("user",
         "INSERT INTO \"user\" (VaultAccountID, UserName, Password, Description) VALUES (@account, 'bob', 'pw', '') "
         "RETURNING UserID");
    db_->exec(
        "INSERT INTO vault (VaultID, HostName, Domain, NetworkAddress, Description, GUID) "
        "VALUES (3, 'vault3', '', '', '', gen_random_uuid())");
    keep("valias",
         "INSERT INTO vaultalias (VaultID, VaultGUID) VALUES (1, 'c1eebc99-9c0b-4ef8-bb6d-6bb9bd380a33') "
         "RETURNING VaultAliasID");
    keep("node", "INSERT INTO vaultnode (IpAddress, IsBackupMaster) VALUES ('10.0.0.9', 1) RETURNING VaultNodeId");
    // The three pools play different parts. POOL-A has a storage location and a share of the task,
    // POOL-S has a share and is named by the secondary storage row, which makes it a secondary
    // pool, and POOL-E has neither. Removing the task Daily therefore leaves POOL-E alone, and the
    // calls that remove a pool or give one its first share use POOL-E.
    db_->exec(
        "INSERT INTO Pool (PoolGUID, PoolVersion, PhysicalPoolSize, UsedPoolSize, StorageLocation1ID) VALUES "
        "('POOL-A', 60, 100, 50, $1), ('POOL-S', 60, 10, 5, NULL), ('POOL-E', 60, 0, 0, NULL)",
        ids(std::vector<std::string>{"@onlineLoc"}));
    keep("task",
         "INSERT INTO task (VaultID, CustomerComputerID, TaskName, CreationDate, ArchiveGroupID, GUID, "
         "SecondaryGroupID, SynchFilesStorageLocationID, PoolGUIDForNewSS, OriginalSize) VALUES (1, @computer, "
         "'Daily', '2020-05-06 07:08:09', @arch, '6F9619FF-8B86-D011-B42D-00C04FC964FF', @sec, @onlineLoc, "
         "'POOL-A', 100) RETURNING TaskID");
    keep("another",
         "INSERT INTO task (VaultID, CustomerComputerID, TaskName, GUID) "
         "VALUES (1, @computer, 'Another', gen_random_uuid()) RETURNING TaskID");
    // The shares add up to 14 physical and 7 used, the totals that the size procedures are checked
    // with. Leaving out POOL-S, the secondary pool, gives 10 and 5.
    db_->exec(
        ids("INSERT INTO TaskPool (PoolGUID, TaskID, PhysicalSize, UsedSize) "
            "VALUES ('POOL-A', @task, 10, 5), ('POOL-S', @task, 4, 2)"));
    keep("secondary",
         "INSERT INTO secondarystorage (StorageLocationAlias, PhysicalSize, UsedSize, Detached, TaskID, poolGUID) "
         "VALUES ('E:\\Sec\\alias', 20, 8, 0, @task, 'POOL-S') RETURNING SecondaryStorageID");
    keep("alias",
         "INSERT INTO taskalias (VaultID, TaskID, TaskGUID) "
         "VALUES (1, @task, 'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11') RETURNING TaskAliasID");
    // The time is written to the second, so an answer can be compared as text.
    // sp_removeActivityEntries is later given this same moment as both ends of its range and has
    // to remove the row, so both ends belong to the range.
    keep("activity",
         "INSERT INTO activityentries (TaskId, SyncNo, Quantity, MediaCode, EntryTime, ActivityType, ResourceType, "
         "EntryType, LocationType) VALUES (@task, 3, 7, 'M1', '2020-01-02 03:04:05', 1, 2, 5, 1) RETURNING Id");
    keep("archive",
         "INSERT INTO archive (SynchSerialNumber, VaultID, TaskID, SafesetNumber, ExpiryTime) "
         "VALUES ('S1', 1, @task, 1, '2030-01-01') RETURNING ArchiveID");
    keep("tape",
         "INSERT INTO tape (Label, Guid) VALUES ('T1', 'b1eebc99-9c0b-4ef8-bb6d-6bb9bd380a22') RETURNING TapeID");
    // The archive and the tape meet in this row alone. Removing the archive takes the row and
    // leaves the tape; removing the tape takes the row as well.
    keep("map",
         "INSERT INTO archivetapemap (ArchiveID, TapeID, TapeSequence, fileMarks) "
         "VALUES (@archive, @tape, 1, 2) RETURNING ArchiveTapeMapID");
  }

  // On top of buildFixture: the user linked to the computer, a second user
  // without computers, the computer's agent and plug-in types and an alias,
  // two replication nodes (the first local) on a channel with a package,
  // a bandwidth limit, a satellite naming the package, an unprocessed event
  // of the customer and a session.
  void buildReplication() {
    // bob is the computer's one user, and eve, added next, has no computer. Procedures that would
    // leave a computer without users can thus be seen to refuse, and eve can be linked later as
    // the second user that lifts the refusal.
    exec1(
        "INSERT INTO computeruser (ComputerID, UserID, Mode, DateTime) VALUES (@computer, @user, 1, "
        "'2020-02-02 02:02:02')");
    keep("user2",
         "INSERT INTO \"user\" (VaultAccountID, UserName, Password, Description) VALUES (@account, 'eve', 'pw', '') "
         "RETURNING UserID");
    // Type 1 is an agent type and 100 a plug-in type, and each has its own claim count. The
    // lookups tell the two apart: those for agents answer Server Agent,2, those for plug-ins
    // FileBackup,3 and the combined ones both.
    exec1(
        "INSERT INTO computersbackuptypes (BackupTypeID, ComputerID, ClaimCount) VALUES (1, @computer, 2), "
        "(100, @computer, 3)");
    keep("calias",
         "INSERT INTO computeralias (VaultID, ComputerID, ComputerGUID) VALUES (1, @computer, "
         "'c3eebc99-9c0b-4ef8-bb6d-6bb9bd380a66') RETURNING ComputerAliasID");
    const std::string node =
        "INSERT INTO ReplicationNode (InternalAddress, DataPort, CommandPort, UserName, Domain, Password, "
        "ExternalAddress, isLocal, VaultGUID) VALUES ($1, 2546, 2547, $2, 'dom', $3, $4, $5, $6) RETURNING RNodeID";
    keep("node1", node, {"10.0.0.1", "repl1", "secret1", "ext1", "1", "d0eebc99-9c0b-4ef8-bb6d-6bb9bd380a01"});
    keep("node2", node, {"10.0.0.2", "repl2", "secret2", "ext2", "0", "d0eebc99-9c0b-4ef8-bb6d-6bb9bd380a02"});
    keep("channel",
         "INSERT INTO ReplicationChannel (Name, RNode1ID, RNode2ID) VALUES ('chan', @node1, @node2) "
         "RETURNING RChannelID");
    keep("package",
         "INSERT INTO ReplicationPackage (RChannelID, PackageName, ActiveCount, ReplicationMode, GUID) VALUES "
         "(@channel, 'pkg', 1, 0, 'e0eebc99-9c0b-4ef8-bb6d-6bb9bd380a44') RETURNING RPackageID");
    keep("throttle",
         "INSERT INTO ReplicationChannelThrottling (RChannelID, weekDay, startRestrictionTime, endRestrictionTime, "
         "maxBandwidthUsageKbps) VALUES (@channel, 1, '2020-01-01 08:00', '2020-01-01 17:00', 512) "
         "RETURNING RThrottlingID");
    keep(
        "satellite",
        "INSERT INTO satellitevault (CustomerID, Hostnames, VaultGUID, ReplicationPackageId) VALUES (@customer, 'sat', "
        "'f0eebc99-9c0b-4ef8-bb6d-6bb9bd380a55', @package) RETURNING SatelliteID");
    // The token is a kind, the separator chr(1) and a name. Because acme exists, the event does
    // not count as ignorable and stays in the queue's answers. It is the one event until a test
    // adds more, so a count of 1 or 0 tells whether a call removed it.
    keep("event",
         "INSERT INTO ReplicationEvent (ReplicationToken, ProcessedAt, Status, RChannelID, EventType, RecursionLevel) "
         "VALUES ('C' || chr(1) || 'acme', now() AT TIME ZONE 'UTC', 0, @channel, 1, 0) RETURNING REventID");
    keep("session",
         "INSERT INTO ReplicationSession (sessionGUID, RPackage, StartTime, TotalReplicated, Replicated, Traffic, "
         "CurrentStatus) VALUES ('a1eebc99-9c0b-4ef8-bb6d-6bb9bd380a77', @package, now() AT TIME ZONE 'UTC', 0, 0, 0, "
         "1) RETURNING RSessionID");
  }

  std::unique_ptr<PgConnection> db_;
  std::map<std::string, std::string> ids_;
};

// The functions of this schema that the stored-procedure script owns: not
// trigger functions, not what the upgrade leaves for the installer.
std::set<std::string> scriptFunctions(PgConnection& db) {
  // pg_proc is asked, not the script's text, so the answer is what the server really holds after
  // the script. Overloads of one name fall together in the set. A function made by hand in this
  // schema, outside the three exclusions, would show up as a surplus in the comparison with the
  // catalogue.
  const PgResult names = db.exec(
      "SELECT p.proname FROM pg_proc p WHERE p.pronamespace = current_schema()::regnamespace "
      "AND p.prorettype <> 'trigger'::regtype AND p.proname <> 'sp_migratereplprops' "
      "AND p.proname NOT LIKE 'getpackageid%'");
  const std::vector<std::string> column = names.column();
  return std::set<std::string>(column.begin(), column.end());
}

std::set<std::string> catalogueOfBuiltAreas() {
  std::set<std::string> names;
  for (const Corvell::StoredProcedure& procedure : Corvell::storedProcedureCatalogue()) {
    // A procedure whose area is not listed in kBuiltAreas is left out here but would still be on
    // the server, so a new area has to be entered in that set or the comparison reports its
    // functions as surplus.
    if (kBuiltAreas.count(procedure.area)) names.insert(lower(procedure.name));
  }
  return names;
}

// One call of a procedure: its rows, return value or error text, then what
// it changed.
struct Call {
  // Matched with the catalogue by its lowered form, so the spelling may differ in case. The set of
  // names called has to equal the catalogue's, apart from the replication properties.
  std::string name;
  std::string sql;
  // Bound in order to $1, $2 and so on; NULL and fixture names are treated as in ids.
  std::vector<std::string> params;
  std::string expected;  // rendered rows, "" for a function without result, or "error: " and the text
  // Run right after the call and before its savepoint is rolled back, so it sees what the call
  // changed. Empty when the answer alone is enough; a call that expects an error has none, because
  // the error path does not run it.
  std::string check = "";
  std::string checked = "";
};

// A row does not depend on the ones before it, since the caller undoes each call. New ids cannot
// be known in advance, so a call that adds something compares the answer with the newest id kept:
// sp_addtask(...) > @another must give t, and the check then finds the new row by its name. Some
// names are passed in another case than the fixture's, as ACME for acme, which holds those lookups
// to ignoring case. An answer of several rows, such as Another|Daily, also fixes their order.
const std::vector<Call>& catalogueCalls() {
  static const std::vector<Call> calls = {
      // Revision and global parameters.
      {"updateRevision", "SELECT updateRevision(701000002)", {}, "", "SELECT count(*) FROM RevisionHistory", "1"},
      {"getLatestRevision", "SELECT getLatestRevision()", {}, "701000002"},
      {"getGlobalParam", "SELECT getGlobalParam('retrycount', 'x')", {}, "96"},
      {"updateGlobalParam",
       "SELECT updateGlobalParam('RetryCount', '7')",
       {},
       "1",
       "SELECT ParamValue FROM GlobalParameters WHERE ParamName = 'RetryCount'",
       "7"},
      {"deleteGlobalParam",
       "SELECT deleteGlobalParam('RETRYCOUNT')",
       {},
       "1",
       "SELECT count(*) FROM GlobalParameters",
       "11"},

      // Tasks, task aliases and activity records.
      {"sp_addtask",
       "SELECT sp_addtask(1, $1, 'Weekly', '2021-01-01', 'ARCH', '11111111-2222-3333-4444-555555555555', 1, 'sec', "
       "NULL, 0) > $2",
       {"@computer", "@another"},
       "t",
       "SELECT ArchiveGroupID || ',' || SecondaryGroupID || ',' || (PoolGUIDForNewSS IS NOT NULL) FROM task "
       "WHERE TaskName = 'Weekly'",
       "@arch,@sec,true"},
      {"sp_updateTask",
       "SELECT sp_updateTask($1, 1, $2, 'Renamed', '2021-01-01', NULL, '6F9619FF-8B86-D011-B42D-00C04FC964FF', 0, "
       "'sec', 'POOL-A', 2, 1)",
       {"@task", "@computer"},
       "",
       "SELECT TaskName, Status, ArchiveGroupID, SecondaryGroupID, OperatingMode, IsOperatingModeCompletelySupported "
       "FROM task WHERE TaskID = @task",
       "Renamed,0,NULL,@sec,2,1"},
      {"sp_updateTaskSynchFilesLocation",
       "SELECT sp_updateTaskSynchFilesLocation($1, 'e:\\sec')",
       {"@task"},
       "",
       "SELECT SynchFilesStorageLocationID FROM task WHERE TaskID = @task",
       "@secLoc"},
      {"sp_updateTaskOriginalSize",
       "SELECT sp_updateTaskOriginalSize($1, 12345)",
       {"@task"},
       "",
       "SELECT OriginalSize FROM task WHERE TaskID = @task",
       "12345"},
      {"sp_setTaskDeduplicationType",
       "SELECT sp_setTaskDeduplicationType($1, NULL, NULL, 'V', 0)",
       {"@task"},
       "1",
       "SELECT p.VaultID, p.CustomerID, p.PoolVersion, t.IsDedupInheritanceAllowed FROM task t "
       "JOIN Pool p ON p.PoolGUID = t.PoolGUIDForNewSS WHERE t.TaskID = @task",
       "1,NULL,60,0"},
      {"sp_SelectTaskByID",
       "SELECT * FROM sp_SelectTaskByID($1)",
       {"@task"},
       "@task,1,@computer,Daily,2020-05-06 07:08:09,arch,6f9619ff-8b86-d011-b42d-00c04fc964ff,1,sec,D:\\Vault\\,4,"
       "POOL-A,0,0,100"},
      {"sp_SelectTaskByVaultID", "SELECT TaskName FROM sp_SelectTaskByVaultID(1)", {}, "Another|Daily"},
      {"sp_SelectTaskByComputerID",
       "SELECT TaskName FROM sp_SelectTaskByComputerID($1)",
       {"@computer"},
       "Another|Daily"},
      {"sp_SelectTaskByGUID",
       "SELECT TaskName FROM sp_SelectTaskByGUID('6f9619ff-8b86-d011-b42d-00c04fc964ff')",
       {},
       "Daily"},
      {"sp_SelectTaskByComputerIDAndName",
       "SELECT TaskID FROM sp_SelectTaskByComputerIDAndName($1, 'DAILY')",
       {"@computer"},
       "@task"},
      {"sp_selectTasksByPoolGUID", "SELECT TaskName FROM sp_selectTasksByPoolGUID('pool-a')", {}, "Daily"},
      {"sp_getTaskHierarchyByTaskID",
       "SELECT sp_getTaskHierarchyByTaskID($1, 'none')",
       {"@task"},
       "acme/HQ/host/Daily"},
      {"sp_getTaskHierarchyByTaskGUID",
       "SELECT sp_getTaskHierarchyByTaskGUID('6F9619FF-8B86-D011-B42D-00C04FC964FF', NULL)",
       {},
       "acme/HQ/host/Daily"},
      {"sp_removeTaskByTaskID",
       "SELECT sp_removeTaskByTaskID($1)",
       {"@task"},
       "",
       "SELECT (SELECT count(*) FROM task), (SELECT count(*) FROM Pool), (SELECT count(*) FROM archive)",
       "1,1,0"},
      {"sp_addtaskalias",
       "SELECT sp_addtaskalias(1, $1, '00000000-0000-0000-0000-000000000001') > $2",
       {"@task", "@alias"},
       "t"},
      {"sp_getTaskAliases",
       "SELECT TaskAliasID, TaskGUID FROM sp_getTaskAliases()",
       {},
       "@alias,a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11"},
      {"sp_getTaskAliasesByVaultID", "SELECT TaskAliasID FROM sp_getTaskAliasesByVaultID(1)", {}, "@alias"},
      {"sp_getTaskAliasesByTaskGUID",
       "SELECT TaskAliasID FROM sp_getTaskAliasesByTaskGUID('A0EEBC99-9C0B-4EF8-BB6D-6BB9BD380A11')",
       {},
       "@alias"},
      {"sp_getTaskAliasesByTaskIDVaultID",
       "SELECT TaskAliasID FROM sp_getTaskAliasesByTaskIDVaultID($1, 1)",
       {"@task"},
       "@alias"},
      {"sp_getTaskAliasesByTaskID", "SELECT TaskAliasID FROM sp_getTaskAliasesByTaskID($1)", {"@task"}, "@alias"},
      {"sp_removeTaskAliasByTaskAliasID",
       "SELECT sp_removeTaskAliasByTaskAliasID($1)",
       {"@alias"},
       "",
       "SELECT count(*) FROM taskalias",
       "0"},
      {"sp_addActivity",
       "SELECT sp_addActivity('M2', 3, '2020-01-03', 4, $1, 2, 2, 1, 1) > $2",
       {"@task", "@activity"},
       "t",
       "SELECT count(*) FROM activityentries WHERE ActivityType = 2",
       "1"},
      {"sp_getActivityByTaskID",
       "SELECT * FROM sp_getActivityByTaskID($1)",
       {"@task"},
       "2,5,1,1,M1,7,2020-01-02 03:04:05,3,@task,@activity"},
      {"sp_removeActivityEntries",
       "SELECT sp_removeActivityEntries($1, '2020-01-02 03:04:05', '2020-01-02 03:04:05')",
       {"@task"},
       "",
       "SELECT count(*) FROM activityentries",
       "0"},

      // Pools, task shares, secondary storage and size totals.
      {"sp_addPool",
       "SELECT sp_addPool('POOL-B', 60, 10, 5, 'd:\\vault', '', NULL, 1, NULL)",
       {},
       "1",
       "SELECT StorageLocation1ID, StorageLocation2ID, VaultID FROM Pool WHERE PoolGUID = 'POOL-B'",
       "@onlineLoc,NULL,1"},
      {"sp_updatePool",
       "SELECT sp_updatePool('pool-a', 61, 200, 100, NULL, 'E:\\Sec\\', NULL)",
       {},
       "",
       "SELECT PoolVersion, PhysicalPoolSize, StorageLocation1ID, StorageLocation2ID FROM Pool "
       "WHERE PoolGUID = 'POOL-A'",
       "61,200,NULL,@secLoc"},
      {"sp_updatePoolStorageLocation1",
       "SELECT sp_updatePoolStorageLocation1('POOL-S', 'E:\\Sec')",
       {},
       "",
       "SELECT StorageLocation1ID FROM Pool WHERE PoolGUID = 'POOL-S'",
       "@secLoc"},
      {"sp_updatePoolStorageLocation2",
       "SELECT sp_updatePoolStorageLocation2('POOL-S', 'E:\\Sec')",
       {},
       "",
       "SELECT StorageLocation2ID FROM Pool WHERE PoolGUID = 'POOL-S'",
       "@secLoc"},
      {"sp_updatePoolStorageLocation3",
       "SELECT sp_updatePoolStorageLocation3('POOL-S', 'E:\\Sec')",
       {},
       "",
       "SELECT StorageLocation3ID FROM Pool WHERE PoolGUID = 'POOL-S'",
       "@secLoc"},
      {"sp_resetPoolStorageLocation",
       "SELECT sp_resetPoolStorageLocation('POOL-A', 0)",
       {},
       "",
       "SELECT StorageLocation1ID FROM Pool WHERE PoolGUID = 'POOL-A'",
       "NULL"},
      {"sp_removePoolByPoolGUID", "SELECT sp_removePoolByPoolGUID('pool-e')", {}, "", "SELECT count(*) FROM Pool", "2"},
      {"sp_associateTaskAndPool",
       "SELECT sp_associateTaskAndPool('POOL-E', $1)",
       {"@another"},
       "1",
       "SELECT PhysicalSize, UsedSize FROM TaskPool WHERE PoolGUID = 'POOL-E'",
       "0,0"},
      {"sp_disassociateTaskAndPool",
       "SELECT sp_disassociateTaskAndPool('pool-a', $1)",
       {"@task"},
       "",
       "SELECT PoolGUID FROM TaskPool",
       "POOL-S"},
      {"sp_selectPoolByPoolGUID",
       "SELECT * FROM sp_selectPoolByPoolGUID('pool-a')",
       {},
       "POOL-A,0,60,100,50,D:\\Vault\\,4,NULL,NULL,NULL,NULL"},
      {"sp_selectPoolsByTask",
       "SELECT PoolGUID, IsSecondary, StorageLocation1Path FROM sp_selectPoolsByTask($1)",
       {"@task"},
       "POOL-A,0,D:\\Vault\\|POOL-S,1,NULL"},
      {"sp_getTaskShareInPool", "SELECT * FROM sp_getTaskShareInPool($1, 'POOL-A', -1, -1)", {"@task"}, "10,5"},
      {"sp_updateTaskShareInPool",
       "SELECT sp_updateTaskShareInPool($1, 'POOL-A', 30, 20)",
       {"@task"},
       "",
       "SELECT PhysicalSize, UsedSize FROM TaskPool WHERE PoolGUID = 'POOL-A'",
       "30,20"},
      {"sp_addtasksecondarystorage",
       "SELECT sp_addtasksecondarystorage('E:\\Sec\\b', 9, 3, 1, $1, 'POOL-S') > $2",
       {"@task", "@secondary"},
       "t",
       "SELECT count(*) FROM secondarystorage WHERE Detached = 1",
       "1"},
      {"sp_updatetasksecondarystorage",
       "SELECT sp_updatetasksecondarystorage($1, 'E:\\Sec\\c', 9, 3, 1, $2, 'POOL-S')",
       {"@secondary", "@task"},
       "",
       "SELECT StorageLocationAlias, PhysicalSize, UsedSize, Detached FROM secondarystorage",
       "E:\\Sec\\c,9,3,1"},
      {"sp_gettasksecondarystoragebytaskid",
       "SELECT SecondaryStorageID, StorageLocationAlias FROM sp_gettasksecondarystoragebytaskid($1)",
       {"@task"},
       "@secondary,E:\\Sec\\alias"},
      {"sp_getsecondarystoragebypoolguid",
       "SELECT SecondaryStorageID FROM sp_getsecondarystoragebypoolguid('pool-s')",
       {},
       "@secondary"},
      {"sp_gettasksecondarystoragesizebytaskid",
       "SELECT * FROM sp_gettasksecondarystoragesizebytaskid($1)",
       {"@task"},
       "20,8"},
      {"sp_removeSecondaryStorageByTaskID",
       "SELECT sp_removeSecondaryStorageByTaskID($1)",
       {"@task"},
       "",
       "SELECT count(*) FROM secondarystorage",
       "0"},
      {"sp_getAttachedStorage", "SELECT * FROM sp_getAttachedStorage()", {}, "8"},
      {"sp_calculatePrimaryAndSecondarySize",
       "SELECT * FROM sp_calculatePrimaryAndSecondarySize($1)",
       {"@task"},
       "14,7"},
      {"sp_calculatePrimaryAndOnlineSecondarySize",
       "SELECT * FROM sp_calculatePrimaryAndOnlineSecondarySize($1)",
       {"@task"},
       "14,7"},
      {"sp_getPrimaryStorage", "SELECT * FROM sp_getPrimaryStorage()", {}, "7"},
      {"sp_getPrimaryStorageByCustomerID", "SELECT * FROM sp_getPrimaryStorageByCustomerID($1)", {"@customer"}, "7"},
      {"sp_getProtectedStorage", "SELECT * FROM sp_getProtectedStorage()", {}, "100"},
      {"sp_getProtectedStorageByCustomerID",
       "SELECT * FROM sp_getProtectedStorageByCustomerID($1)",
       {"@customer"},
       "100"},

      // Storage groups, locations, policies, file types and file caches.
      {"sp_getStorageGroups", "SELECT * FROM sp_getStorageGroups('ARCH', 'Sec')", {}, "@arch,@sec"},
      {"sp_getStorageLocationID", "SELECT sp_getStorageLocationID('D:\\Vault')", {}, "@onlineLoc"},
      {"sp_getStoragePolicyID", "SELECT sp_getStoragePolicyID('data', NULL)", {}, "@policy"},
      {"sp_addStorageGroupAndLocation",
       "SELECT storageGroupID > $1, storageLocationID > $2 FROM sp_addStorageGroupAndLocation(1, 'online2', 'O', "
       "512, 85, 'SYSTEM', 'S', 'F:\\', 0, NULL, 1, NULL, NULL, NULL, 4)",
       {"@spare", "@spareLoc"},
       "t,t",
       "SELECT g.Type, l.Path, l.StoragePolicyID FROM storagegroups g JOIN storagelocations l "
       "ON l.StorageGroupID = g.StorageGroupID WHERE g.Name = 'online2'",
       "O,F:\\,@system"},
      {"sp_addStorageLocation",
       "SELECT sp_addStorageLocation($1, NULL, 'S', 'G:\\', 0, NULL, 1, NULL, NULL, NULL, 4) > $2",
       {"@online", "@spareLoc"},
       "t",
       "SELECT count(*) FROM storagelocations WHERE StorageGroupID = @online",
       "2"},
      {"sp_addUpdateStorageGroup",
       "SELECT * FROM sp_addUpdateStorageGroup(1, 'ONLINE', 'O', 1024, 50, NULL, 'S', 'd:\\vault\\', 1, NULL, 1, "
       "NULL, NULL, NULL, 2)",
       {},
       "@online,@onlineLoc",
       "SELECT g.MaxPoolFileSize, g.MinPoolFileUsage, l.ReadOnly, l.PathFormattingPolicy FROM storagegroups g "
       "JOIN storagelocations l ON l.StorageGroupID = g.StorageGroupID WHERE g.StorageGroupID = @online",
       "1024,50,1,2"},
      {"sp_addUpdateStorageLocation",
       "SELECT sp_addUpdateStorageLocation($1, 'SYSTEM', 'S', 'D:\\Vault\\', 1, NULL, 1, NULL, NULL, NULL, 3)",
       {"@online"},
       "@onlineLoc",
       "SELECT StoragePolicyID, ReadOnly FROM storagelocations WHERE LocationID = @onlineLoc",
       "@system,1"},
      {"sp_updateStorageGroup",
       "SELECT sp_updateStorageGroup($1, 2, 'renamed', 'S', 600, 60)",
       {"@online"},
       "",
       "SELECT VaultID, Type, Name, MaxPoolFileSize, MinPoolFileUsage FROM storagegroups WHERE StorageGroupID = "
       "@online",
       "1,O,renamed,600,60"},
      {"sp_updateStorageLocation",
       "SELECT sp_updateStorageLocation($1, $2, 'system', 'U', 'D:\\Moved\\', 1, NULL, 1, NULL, NULL, NULL, 3)",
       {"@onlineLoc", "@sec"},
       "",
       "SELECT StorageGroupID, StoragePolicyID, Type, Path, ReadOnly, PathFormattingPolicy FROM storagelocations "
       "WHERE LocationID = @onlineLoc",
       "@online,@system,S,D:\\Moved\\,1,3"},
      {"sp_removeStorageGroup",
       "SELECT sp_removeStorageGroup($1)",
       {"@spare"},
       "",
       "SELECT count(*) FROM storagelocations WHERE LocationID = @spareLoc",
       "0"},
      {"sp_removeStorageLocation",
       "SELECT sp_removeStorageLocation($1)",
       {"@spareLoc"},
       "error: The deletion of this storage location(s) will lead to empty storage group."},
      {"sp_getStorageGroupsByType", "SELECT * FROM sp_getStorageGroupsByType('a')", {}, "@arch,1,A,arch,NULL,NULL"},
      {"sp_getStorageLocationsByStorageGroup",
       "SELECT * FROM sp_getStorageLocationsByStorageGroup($1)",
       {"@online"},
       "@onlineLoc,@online,DATA,S,D:\\Vault\\,0,NULL,1,NULL,NULL,NULL,4"},
      {"sp_checkGroupInUse", "SELECT * FROM sp_checkGroupInUse(1, '', 'SEC')", {}, "Account,acct,1"},
      {"sp_addStoragePolicy",
       "SELECT sp_addStoragePolicy('p2', NULL, 50) > $1",
       {"@system"},
       "t",
       "SELECT RelativeUsageSize, PreferIndex FROM storagePolicy WHERE StoragePolicyName = 'P2'",
       "50,0"},
      {"sp_updateStoragePolicy",
       "SELECT sp_updateStoragePolicy($1, 'DATA', 0, 90, 0, 1, 1, 1)",
       {"@policy"},
       "",
       "SELECT RelativeUsageSize, PreferIndex, PreferData, PreferLog FROM storagePolicy WHERE StoragePolicyID = "
       "@policy",
       "90,1,1,1"},
      {"sp_getStoragePolicy", "SELECT * FROM sp_getStoragePolicy('system')", {}, "@system,SYSTEM,0,0,20480,0,0,0"},
      {"sp_getAllStoragePolicies", "SELECT StoragePolicyName FROM sp_getAllStoragePolicies()", {}, "DATA|SYSTEM"},
      {"sp_removeStoragePolicy",
       "SELECT sp_removeStoragePolicy($1)",
       {"@system"},
       "",
       "SELECT StoragePolicyName FROM storagePolicy",
       "DATA"},
      {"sp_getFileTypes", "SELECT count(*), min(Extension) FROM sp_getFileTypes(50)", {}, "15,dat"},
      {"sp_getFileCacheConfiguration",
       "SELECT FileTypeFilter, ReadCacheSizeKb FROM sp_getFileCacheConfiguration()",
       {},
       "pf,256|pf,64"},

      // Archives and removable media.
      {"sp_getAllTapes",
       "SELECT TapeID, Label, Guid FROM sp_getAllTapes()",
       {},
       "@tape,T1,b1eebc99-9c0b-4ef8-bb6d-6bb9bd380a22"},
      {"sp_getTapeByID", "SELECT Label FROM sp_getTapeByID($1)", {"@tape"}, "T1"},
      {"sp_getTapeByLabel", "SELECT TapeID FROM sp_getTapeByLabel('t1')", {}, "@tape"},
      {"sp_getAllTapesByGUID",
       "SELECT TapeID FROM sp_getAllTapesByGUID('B1EEBC99-9C0B-4EF8-BB6D-6BB9BD380A22')",
       {},
       "@tape"},
      {"sp_getAllTapesByArchiveID", "SELECT Label FROM sp_getAllTapesByArchiveID($1)", {"@archive"}, "T1"},
      {"sp_removeTapeByTapeID",
       "SELECT sp_removeTapeByTapeID($1)",
       {"@tape"},
       "",
       "SELECT (SELECT count(*) FROM tape), (SELECT count(*) FROM archivetapemap)",
       "0,0"},
      {"sp_getAllArchiveTapeMaps",
       "SELECT ArchiveTapeMapID, ArchiveID, TapeID, TapeSequence, fileMarks FROM sp_getAllArchiveTapeMaps()",
       {},
       "@map,@archive,@tape,1,2"},
      {"sp_getAllArchiveTapeMapsByMapID",
       "SELECT ArchiveID FROM sp_getAllArchiveTapeMapsByMapID($1)",
       {"@map"},
       "@archive"},
      {"sp_getAllArchiveTapeMapsByArchiveID",
       "SELECT ArchiveTapeMapID FROM sp_getAllArchiveTapeMapsByArchiveID($1)",
       {"@archive"},
       "@map"},
      {"sp_updateArchiveTapeMap",
       "SELECT sp_updateArchiveTapeMap($1, $2, $3, 5, '2020-01-01', 9)",
       {"@map", "@archive", "@tape"},
       "",
       "SELECT TapeSequence, CreationTime, fileMarks FROM archivetapemap",
       "5,2020-01-01 00:00:00,9"},
      {"sp_removeArchiveTapeMapByMapID",
       "SELECT sp_removeArchiveTapeMapByMapID($1)",
       {"@map"},
       "",
       "SELECT count(*) FROM archivetapemap",
       "0"},
      {"sp_removeArchiveByArchiveID",
       "SELECT sp_removeArchiveByArchiveID($1)",
       {"@archive"},
       "",
       "SELECT (SELECT count(*) FROM archive), (SELECT count(*) FROM archivetapemap), (SELECT count(*) FROM tape)",
       "0,0,1"},

      // Vaults, vault aliases and vault nodes.
      {"sp_addVault",
       "SELECT sp_addVault('v2', 'dom', '10.0.0.2', 'second', '2021-01-01', 'd1eebc99-9c0b-4ef8-bb6d-6bb9bd380a44', 2)",
       {},
       "2",
       "SELECT HostName, Description, DedupType FROM vault WHERE VaultID = 2",
       "v2,second,T"},
      {"sp_updateVault",
       "SELECT sp_updateVault('renamed', 'dom', 'addr', 'desc', '2021-01-01', 'd1eebc99-9c0b-4ef8-bb6d-6bb9bd380a44', "
       "1)",
       {},
       "",
       "SELECT HostName, NetworkAddress, GUID FROM vault WHERE VaultID = 1",
       "renamed,addr,d1eebc99-9c0b-4ef8-bb6d-6bb9bd380a44"},
      {"sp_getVaults", "SELECT VaultID, HostName FROM sp_getVaults()", {}, "1,vault1|3,vault3"},
      {"sp_getVaultsByHostName", "SELECT VaultID FROM sp_getVaultsByHostName('VAULT3')", {}, "3"},
      {"sp_getVaultByVaultID", "SELECT HostName FROM sp_getVaultByVaultID(1)", {}, "vault1"},
      {"sp_removeVaultByVaultID", "SELECT sp_removeVaultByVaultID(3)", {}, "", "SELECT count(*) FROM vault", "1"},
      {"sp_addvaultalias",
       "SELECT sp_addvaultalias(1, 1, 'e1eebc99-9c0b-4ef8-bb6d-6bb9bd380a55') > $1",
       {"@valias"},
       "t",
       "SELECT isPrimary FROM vaultalias WHERE VaultGUID = 'e1eebc99-9c0b-4ef8-bb6d-6bb9bd380a55'",
       "1"},
      {"sp_getVaultAliases",
       "SELECT VaultAliasID, isPrimary, VaultGUID FROM sp_getVaultAliases()",
       {},
       "@valias,0,c1eebc99-9c0b-4ef8-bb6d-6bb9bd380a33"},
      {"sp_getVaultAliasesByVaultID", "SELECT VaultAliasID FROM sp_getVaultAliasesByVaultID(1)", {}, "@valias"},
      {"sp_getVaultAliasesByGUID",
       "SELECT VaultAliasID FROM sp_getVaultAliasesByGUID('C1EEBC99-9C0B-4EF8-BB6D-6BB9BD380A33')",
       {},
       "@valias"},
      {"sp_removeVaultAliasByVaultAliasID",
       "SELECT sp_removeVaultAliasByVaultAliasID($1)",
       {"@valias"},
       "",
       "SELECT count(*) FROM vaultalias",
       "0"},
      {"sp_getVaultNodes",
       "SELECT VaultNodeId, IpAddress, IsBackupMaster FROM sp_getVaultNodes()",
       {},
       "@node,10.0.0.9,1"},
      {"sp_addVaultNode",
       "SELECT sp_addVaultNode('10.0.0.10', 0, 1, 0) > $1",
       {"@node"},
       "t",
       "SELECT IsMaintenanceMaster FROM vaultnode WHERE IpAddress = '10.0.0.10'",
       "1"},
      {"sp_updateVaultNode",
       "SELECT sp_updateVaultNode('10.0.0.11', 0, 0, 1, $1)",
       {"@node"},
       "",
       "SELECT IpAddress, IsBackupMaster, IsReplicationMaster FROM vaultnode",
       "10.0.0.11,0,1"},
      {"sp_deleteVaultNode", "SELECT sp_deleteVaultNode($1)", {"@node"}, "", "SELECT count(*) FROM vaultnode", "0"},

      // Customers, locations, billing codes and object state.
      {"sp_addcustomer",
       "SELECT sp_addcustomer('Other', 'other', '', '', '', '', '', '', '', '', '', '') > $1",
       {"@customer"},
       "t",
       "SELECT DedupType FROM customer WHERE ShortName = 'other'",
       "T"},
      {"sp_updateCustomer",
       "SELECT sp_updateCustomer('Acme Inc', 'acme', '555', 'e', 'a', 'c', 'pc', 's', 'co', 'u', 'cp', 'n', $1)",
       {"@customer"},
       "",
       "SELECT CustomerName, Phone, Note FROM customer",
       "Acme Inc,555,n"},
      {"sp_getCustomers", "SELECT ShortName FROM sp_getCustomers()", {}, "acme"},
      {"sp_getCustomerByCustomerID", "SELECT ShortName FROM sp_getCustomerByCustomerID($1)", {"@customer"}, "acme"},
      {"sp_getCustomerByShortName", "SELECT CustomerID FROM sp_getCustomerByShortName('ACME')", {}, "@customer"},
      {"sp_getCustomerShortNameByCustomerID",
       "SELECT ShortName FROM sp_getCustomerShortNameByCustomerID($1)",
       {"@customer"},
       "acme"},
      {"sp_getCustomerByComputerID", "SELECT * FROM sp_getCustomerByComputerID($1)", {"@computer"}, "@customer"},
      {"sp_removeCustomerByCustomerID",
       "SELECT sp_removeCustomerByCustomerID(sp_addcustomer('x', 'x', '', '', '', '', '', '', '', '', '', ''))",
       {},
       "",
       "SELECT count(*) FROM customer",
       "1"},
      {"sp_addlocation",
       "SELECT sp_addlocation($1, 'Branch', '', '', '', '', '', '', '', '', '', '', $2) > $3",
       {"@customer", "@billing", "@location"},
       "t",
       "SELECT count(*) FROM customerlocation WHERE LocationName = 'BRANCH'",
       "1"},
      {"sp_addlocationexplicit",
       "SELECT sp_addlocationexplicit(1000, $1, 'Explicit', '', '', '', '', '', '', '', '', '', '', $2)",
       {"@customer", "@billing"},
       "1000",
       "SELECT sp_addlocation(@customer, 'Next', '', '', '', '', '', '', '', '', '', '', @billing)",
       "1001"},
      {"sp_updateCustomerLocation",
       "SELECT sp_updateCustomerLocation($1, $2, 'Main', 'p', '', '', '', '', '', '', '', '', 'note', $3)",
       {"@customer", "@location", "@billing"},
       "",
       "SELECT LocationName, Phone, Note FROM customerlocation",
       "Main,p,note"},
      {"sp_getCustomerLocationByCustomerID",
       "SELECT LocationName FROM sp_getCustomerLocationByCustomerID($1)",
       {"@customer"},
       "HQ"},
      {"sp_getCustomerLocationByCustomerLocationID",
       "SELECT LocationName FROM sp_getCustomerLocationByCustomerLocationID($1)",
       {"@location"},
       "HQ"},
      {"sp_getCustomerByShortNameLocationName",
       "SELECT CustomerLocationID, CustomerID, LocationName, BillingID FROM "
       "sp_getCustomerByShortNameLocationName('ACME', 'hq')",
       {},
       "@location,@customer,HQ,@billing"},
      {"sp_getCustomerLocationByAccount", "SELECT * FROM sp_getCustomerLocationByAccount($1)", {"@account"}, "acme,HQ"},
      {"sp_getCustomerLocationAccountByUserID",
       "SELECT * FROM sp_getCustomerLocationAccountByUserID($1)",
       {"@user"},
       "acme,HQ,acct"},
      {"sp_getCustomerLocationByBillingID",
       "SELECT LocationName FROM sp_getCustomerLocationByBillingID($1)",
       {"@billing"},
       "HQ"},
      {"sp_removeCustomerLocationByCustomerLocationID",
       "SELECT sp_removeCustomerLocationByCustomerLocationID(sp_addlocation($1, 'Gone', '', '', '', '', '', '', '', "
       "'', '', '', $2))",
       {"@customer", "@billing"},
       "",
       "SELECT count(*) FROM customerlocation",
       "1"},
      {"sp_addbilling",
       "SELECT sp_addbilling($1, 'b2') > $2",
       {"@customer", "@billing"},
       "t",
       "SELECT count(*) FROM billingmap",
       "2"},
      {"sp_updateBillingCode",
       "SELECT sp_updateBillingCode($1, 'B9', $2)",
       {"@customer", "@billing"},
       "",
       "SELECT BillingCode FROM billingmap",
       "B9"},
      {"sp_getBillingCodes",
       "SELECT BillingID, CustomerID, BillingCode FROM sp_getBillingCodes()",
       {},
       "@billing,@customer,b1"},
      {"sp_getBillingCodeByID", "SELECT BillingCode FROM sp_getBillingCodeByID($1)", {"@billing"}, "b1"},
      {"sp_getBillingCodeByBillingCode", "SELECT BillingID FROM sp_getBillingCodeByBillingCode('B1')", {}, "@billing"},
      {"sp_getBillingByBillingCode", "SELECT CustomerID FROM sp_getBillingByBillingCode('b1')", {}, "@customer"},
      {"sp_getBillingCodeByCustomerID",
       "SELECT BillingCode FROM sp_getBillingCodeByCustomerID($1)",
       {"@customer"},
       "b1"},
      {"sp_removeBillingMapByBillingID",
       "SELECT sp_removeBillingMapByBillingID(sp_addbilling($1, 'b3'))",
       {"@customer"},
       "",
       "SELECT count(*) FROM billingmap",
       "1"},
      {"sp_GetObjectState", "SELECT sp_GetObjectState(5, $1)", {"@task"}, "1"},

      // Vault accounts and users (with buildReplication: bob linked to the computer, eve to none).
      {"sp_addvaultaccount",
       "SELECT sp_addvaultaccount($1, 1, 'acct2', 'd', 'arch', '2021-01-01', 1, 'sec', 2) > $2",
       {"@location", "@account"},
       "t",
       "SELECT ArchiveGroupID || ',' || SecondaryGroupID || ',' || OperatingMode FROM vaultaccount "
       "WHERE ShortName = 'acct2'",
       "@arch,@sec,2"},
      {"sp_updateAccount",
       "SELECT sp_updateAccount(1, $1, $2, 'acct', 'new', NULL, '2021-01-01', 0, NULL, 3)",
       {"@account", "@location"},
       "",
       "SELECT Description, ArchiveGroupID IS NULL, SecondaryGroupID IS NULL, IsActive, OperatingMode FROM "
       "vaultaccount",
       "new,t,t,0,3"},
      {"sp_SelectAccountsByVaultID",
       "SELECT VaultAccountID, ShortName, ArchivePath, SecondaryGroup, OperatingMode FROM "
       "sp_SelectAccountsByVaultID(1)",
       {},
       "@account,acct,NULL,sec,0"},
      {"sp_SelectAccountsByID",
       "SELECT CustomerLocationID, VaultID, ShortName, IsActive FROM sp_SelectAccountsByID($1)",
       {"@account"},
       "@location,1,acct,1"},
      {"sp_SelectAccountByName", "SELECT VaultAccountID FROM sp_SelectAccountByName('ACCT')", {}, "@account"},
      {"sp_SelectAccountByLocationID", "SELECT ShortName FROM sp_SelectAccountByLocationID($1)", {"@location"}, "acct"},
      {"sp_SelectAccountsByCustomerLocationAndName",
       "SELECT VaultAccountID FROM sp_SelectAccountsByCustomerLocationAndName('acme', 'hq', 'acct')",
       {},
       "@account"},
      {"sp_removeVaultAccountByID",
       "SELECT sp_removeVaultAccountByID(sp_addvaultaccount($1, 1, 'gone', '', NULL, NULL, 1, NULL, 0))",
       {"@location"},
       "",
       "SELECT count(*) FROM vaultaccount",
       "1"},
      {"sp_addvaultuser",
       "SELECT sp_addvaultuser($1, 'amy', 'pw2', '', NULL, NULL, 1, 'sec', 1, '10.1.1.1') > $2",
       {"@account", "@user2"},
       "t",
       "SELECT r.RestrictionTypeID || ',' || r.RestrictionValue || ',' || u.SecondaryGroupID FROM restriction r "
       "JOIN \"user\" u USING (UserID) WHERE u.UserName = 'amy'",
       "1,10.1.1.1,@sec"},
      {"sp_updateUser",
       "SELECT sp_updateUser($1, $2, 'bob', 'pw3', 'd', NULL, NULL, 0, NULL, 2, 'node1')",
       {"@user", "@account"},
       "1",
       "SELECT u.Password, u.isActive, r.RestrictionTypeID, r.RestrictionValue FROM \"user\" u "
       "JOIN restriction r USING (UserID)",
       "pw3,0,2,node1"},
      {"sp_SelectUserByAccountID",
       "SELECT UserID, UserName, Password, SecondaryGroup, RestrictionTypeID FROM sp_SelectUserByAccountID($1)",
       {"@account"},
       "@user,bob,pw,NULL,NULL|@user2,eve,pw,NULL,NULL"},
      {"sp_SelectUserByID", "SELECT UserName FROM sp_SelectUserByID($1)", {"@user"}, "bob"},
      {"sp_SelectUserByName", "SELECT UserID FROM sp_SelectUserByName($1, 'BOB')", {"@account"}, "@user"},
      {"sp_SelectUserByComputerID", "SELECT UserName FROM sp_SelectUserByComputerID($1)", {"@computer"}, "bob"},
      {"sp_SelectUserByCustomerLocationAccountAndUserName",
       "SELECT UserID FROM sp_SelectUserByCustomerLocationAccountAndUserName('acme', 'HQ', 'acct', 'bob')",
       {},
       "@user"},
      {"sp_getUserPassword", "SELECT * FROM sp_getUserPassword($1, 'bob')", {"@account"}, "pw"},
      {"sp_removeuser", "SELECT sp_removeuser($1)", {"@user2"}, "", "SELECT UserName FROM \"user\"", "bob"},
      {"sp_validateUserAccess", "SELECT sp_validateUserAccess($1, $2)", {"@user", "@task"}, "1"},

      // Computers, computer users, computer aliases and backup types.
      {"sp_addcomputer",
       "SELECT ComputerID = UserComputerID FROM sp_addcomputer($1, $2, 'new', 'sys', 'dom', '1.2.3.4', 'Linux', '6', "
       "'8.0', 3, gen_random_uuid(), 5)",
       {"@location", "@user"},
       "t",
       "SELECT b.BackupTypeID, b.ClaimCount, u.Mode, u.UserID FROM customercomputer c JOIN computersbackuptypes b ON "
       "b.ComputerID = c.CustomerComputerID JOIN computeruser u ON u.ComputerID = c.CustomerComputerID "
       "WHERE c.HostName = 'new'",
       "3,5,1,@user"},
      {"sp_updateComputer",
       "SELECT sp_updateComputer($1, $2, 'host', 'sys2', '', '', '', '', '', 3, gen_random_uuid(), 7)",
       {"@location", "@computer"},
       "",
       "SELECT string_agg(BackupTypeID || ':' || ClaimCount, ' ' ORDER BY BackupTypeID) FROM computersbackuptypes",
       "3:7 100:3"},
      {"sp_updateComputerStorageLocation",
       "SELECT sp_updateComputerStorageLocation($1, 'D:\\Vault')",
       {"@computer"},
       "",
       "SELECT ComputerStorageLocationID FROM customercomputer",
       "@onlineLoc"},
      {"sp_getComputersByLocation",
       "SELECT CustomerComputerID, HostName, AgentType, AgentClaimCount, Path FROM sp_getComputersByLocation($1)",
       {"@location"},
       "@computer,host,1,2,NULL"},
      {"sp_getComputerByID", "SELECT HostName FROM sp_getComputerByID($1)", {"@computer"}, "host"},
      {"sp_getComputerByGUID",
       "SELECT d.CustomerComputerID FROM customercomputer c, sp_getComputerByGUID(c.GUID) d",
       {},
       "@computer"},
      {"sp_getComputerByUser",
       "SELECT ComputerID, Mode, datetime, userName FROM sp_getComputerByUser($1)",
       {"@user"},
       "@computer,1,2020-02-02 02:02:02,bob"},
      {"sp_getComputerByUserID", "SELECT HostName FROM sp_getComputerByUserID($1)", {"@user"}, "host"},
      {"sp_removecomputer",
       "SELECT sp_removecomputer(ComputerID) FROM sp_addcomputer($1, $2, 'gone', '', '', '', '', '', '', 0, "
       "gen_random_uuid(), 1)",
       {"@location", "@user"},
       "",
       "SELECT (SELECT count(*) FROM customercomputer), (SELECT count(*) FROM computeruser)",
       "1,1"},
      {"sp_addComputerUser",
       "SELECT sp_addComputerUser($1, $2, 2, '2021-01-01')",
       {"@computer", "@user2"},
       "",
       "SELECT string_agg(UserID || ':' || Mode, ' ' ORDER BY UserID) FROM computeruser",
       "@user:1 @user2:2"},
      {"sp_updateComputerUser",
       "SELECT sp_updateComputerUser($1, $2, '2021-03-03', 4)",
       {"@computer", "@user"},
       "",
       "SELECT Mode, DateTime FROM computeruser",
       "4,2021-03-03 00:00:00"},
      {"sp_removeComputerUserByComputerID",
       "SELECT sp_removeComputerUserByComputerID($1)",
       {"@computer"},
       "error: Orphaned computer detected."},
      {"sp_removeComputerUserByUserID",
       "SELECT sp_removeComputerUserByUserID($1)",
       {"@user"},
       "error: Orphaned computer detected."},
      {"sp_addcomputeralias",
       "SELECT sp_addcomputeralias(1, $1, 'c2eebc99-9c0b-4ef8-bb6d-6bb9bd380a66') > $2",
       {"@computer", "@calias"},
       "t"},
      {"sp_getComputerAliases",
       "SELECT ComputerAliasID, ComputerGUID FROM sp_getComputerAliases()",
       {},
       "@calias,c3eebc99-9c0b-4ef8-bb6d-6bb9bd380a66"},
      {"sp_getComputerAliasesByVaultID",
       "SELECT ComputerAliasID FROM sp_getComputerAliasesByVaultID(1)",
       {},
       "@calias"},
      {"sp_getComputerAliasesByVaultIDComputerID",
       "SELECT ComputerAliasID FROM sp_getComputerAliasesByVaultIDComputerID(1, $1)",
       {"@computer"},
       "@calias"},
      {"sp_getComputerAliasesByGUID",
       "SELECT ComputerAliasID FROM sp_getComputerAliasesByGUID('C3EEBC99-9C0B-4EF8-BB6D-6BB9BD380A66')",
       {},
       "@calias"},
      {"sp_getComputerAliasesByComputerID",
       "SELECT ComputerAliasID FROM sp_getComputerAliasesByComputerID($1)",
       {"@computer"},
       "@calias"},
      {"sp_removeComputerAliasByComputerAliasID",
       "SELECT sp_removeComputerAliasByComputerAliasID($1)",
       {"@calias"},
       "",
       "SELECT count(*) FROM computeralias",
       "0"},
      {"sp_addbackuptype",
       "SELECT sp_addbackuptype('New Agent', 'd', 1), sp_addbackuptype('Server Agent', 'x', 1)",
       {},
       "7,1"},
      {"sp_addAgentType", "SELECT sp_addAgentType(50, 'A50', 'd')", {}, "50"},
      {"sp_updateAgentType",
       "SELECT sp_updateAgentType(6, 'ESX', 'd')",
       {},
       "",
       "SELECT BackupType, Description FROM backuptypelookup WHERE BackupTypeID = 6",
       "ESX,d"},
      {"sp_getAgentTypes", "SELECT count(*), max(BackupTypeID) FROM sp_getAgentTypes()", {}, "6,6"},
      {"sp_getAgentTypeByID", "SELECT BackupType FROM sp_getAgentTypeByID(2)", {}, "NUV Agent"},
      {"sp_getBackupTypes", "SELECT count(*), min(BackupTypeID) FROM sp_getBackupTypes()", {}, "12,100"},
      {"sp_setcomputerbackuptypes",
       "SELECT sp_setcomputerbackuptypes($1, 'desktop agent', 4)",
       {"@computer"},
       "3",
       "SELECT string_agg(BackupTypeID || ':' || ClaimCount, ' ' ORDER BY BackupTypeID) FROM computersbackuptypes",
       "3:4 100:3"},
      {"sp_removeComputersBackupTypes",
       "SELECT sp_removeComputersBackupTypes('filebackup', $1)",
       {"@computer"},
       "",
       "SELECT string_agg(BackupTypeID || ':' || ClaimCount, ' ' ORDER BY BackupTypeID) FROM computersbackuptypes",
       "1:2"},
      {"sp_getComputerBackupTypes", "SELECT * FROM sp_getComputerBackupTypes($1)", {"@computer"}, "FileBackup,3,100"},
      {"sp_getAllComputerBackupTypes",
       "SELECT * FROM sp_getAllComputerBackupTypes($1)",
       {"@computer"},
       "Server Agent,2,1|FileBackup,3,100"},
      {"sp_getAllBackupTypesByComputerID",
       "SELECT * FROM sp_getAllBackupTypesByComputerID($1)",
       {"@computer"},
       "FileBackup,3|Server Agent,2"},
      {"sp_getBackupTypesByComputerID",
       "SELECT * FROM sp_getBackupTypesByComputerID($1)",
       {"@computer"},
       "FileBackup,3"},
      {"sp_getBackupType", "SELECT * FROM sp_getBackupType()", {}, "FileBackup,3"},
      {"sp_getBackupTypeByCustomerID", "SELECT * FROM sp_getBackupTypeByCustomerID($1)", {"@customer"}, "FileBackup,3"},
      {"sp_getAllBackupTypes", "SELECT * FROM sp_getAllBackupTypes()", {}, "FileBackup,3|Server Agent,2"},
      {"sp_getAllBackupTypesByCustomerID",
       "SELECT * FROM sp_getAllBackupTypesByCustomerID($1)",
       {"@customer"},
       "FileBackup,3|Server Agent,2"},
      {"sp_getAgentType", "SELECT * FROM sp_getAgentType()", {}, "Server Agent,2"},
      {"sp_getAgentTypeByCustomerID", "SELECT * FROM sp_getAgentTypeByCustomerID($1)", {"@customer"}, "Server Agent,2"},

      // Replication events, tokens and purging.
      {"sp_getReplicationParentChain",
       "SELECT return_value, replace(array_to_string(parents, ' '), chr(1), '/') "
       "FROM sp_getReplicationParentChain('L' || chr(1) || 'ACME' || chr(1) || 'HQ')",
       {},
       "2,C/acme V/1"},
      {"EventIgnorable",
       "SELECT EventIgnorable('C' || chr(1) || 'nobody', 1), EventIgnorable('C' || chr(1) || 'ACME', 1)",
       {},
       "1,0"},
      {"sp_addReplicationEvent",
       "SELECT sp_addReplicationEvent('T' || chr(1) || 'x', '2026-01-02', 0, 0, '2025-12-31', 0, 1, 0, NULL, $1, 1, "
       "0) > $2",
       {"@channel", "@event"},
       "t",
       "SELECT EventTime, ProcessedAt FROM ReplicationEvent WHERE REventID > @event",
       "2026-01-02 00:00:00,2026-01-02 00:00:00"},
      {"sp_updateReplicationEvent",
       "SELECT sp_updateReplicationEvent('X', '2026-01-02', 1, 1, '2026-01-03', 2, 4, 'done', $1, $2, 0, 1)",
       {"@channel", "@event"},
       "",
       "SELECT ReplicationToken, Recursive, Processed, ProcessedAt, RetryCount, Status, Result, EventType, "
       "RecursionLevel FROM ReplicationEvent",
       "X,1,1,2026-01-03 00:00:00,2,4,done,0,1"},
      {"sp_getPendingReplicationEvents", "SELECT REventID FROM sp_getPendingReplicationEvents()", {}, "@event"},
      {"sp_purgeReplicationEntries", "SELECT sp_purgeReplicationEntries(3)", {}, "error: Unknown entry type"},
      {"sp_purgePendingReplicationEvents",
       "SELECT sp_purgePendingReplicationEvents()",
       {},
       "",
       "SELECT count(*) FROM ReplicationEvent",
       "0"},
      {"sp_removeReplicationEventByEventID",
       "SELECT sp_removeReplicationEventByEventID($1)",
       {"@event"},
       "",
       "SELECT count(*) FROM ReplicationEvent",
       "0"},
      {"sp_getReplicationEventByID",
       "SELECT ReplicationToken = 'C' || chr(1) || 'acme' FROM sp_getReplicationEventByID($1)",
       {"@event"},
       "t"},
      {"sp_getReplicationEventsByChannelID",
       "SELECT REventID FROM sp_getReplicationEventsByChannelID($1)",
       {"@channel"},
       "@event"},
      {"sp_getReplicationEventsByType", "SELECT REventID FROM sp_getReplicationEventsByType(1)", {}, "@event"},
      {"sp_getReplicationEvents", "SELECT REventID FROM sp_getReplicationEvents()", {}, "@event"},
      {"sp_getNewReplicationEvents", "SELECT REventID, EventType FROM sp_getNewReplicationEvents()", {}, "@event,1"},
      {"sp_getNewReplicationEventsByChannelID",
       "SELECT REventID FROM sp_getNewReplicationEventsByChannelID($1, 5)",
       {"@channel"},
       "@event"},
      {"sp_getNewReplicationEventsByType",
       "SELECT REventID FROM sp_getNewReplicationEventsByType($1, 1, 5)",
       {"@channel"},
       "@event"},
      {"sp_getPendingReplicationEventsCount", "SELECT sp_getPendingReplicationEventsCount()", {}, "1"},
      {"sp_getPendingReplicationEventsCountByMode",
       "SELECT sp_getPendingReplicationEventsCountByMode(0), sp_getPendingReplicationEventsCountByMode(1)",
       {},
       "1,0"},
      {"sp_addReplicationSessionEvent",
       "SELECT sp_addReplicationSessionEvent($1, $2)",
       {"@session", "@event"},
       "",
       "SELECT RSessionID, REventID FROM ReplicationSessionEvents",
       "@session,@event"},
      {"sp_purgePendingReplicationModeEvents",
       "SELECT sp_purgePendingReplicationModeEvents(0)",
       {},
       "",
       "SELECT count(*) FROM ReplicationEvent",
       "0"},

      // Replication sessions.
      {"sp_addReplicationSession",
       "SELECT sp_addReplicationSession(gen_random_uuid(), $1, now() AT TIME ZONE 'UTC', 1, 2, 3, 1, 'm', 'top') > $2",
       {"@package", "@session"},
       "t"},
      {"sp_removeReplicationSessionBySessionID",
       "SELECT sp_removeReplicationSessionBySessionID($1)",
       {"@session"},
       "",
       "SELECT count(*) FROM ReplicationSession",
       "0"},
      {"sp_removeReplicationSessionByCurrentStatus",
       "SELECT sp_removeReplicationSessionByCurrentStatus(1)",
       {},
       "",
       "SELECT count(*) FROM ReplicationSession",
       "0"},
      {"sp_updateReplicationSession",
       "SELECT sp_updateReplicationSession(sessionGUID, RPackage, StartTime, 5, 4, 3, 6, 'long', 'top', "
       "RSessionID) FROM ReplicationSession",
       {},
       "",
       "SELECT TotalReplicated, Replicated, Traffic, CurrentStatus, LastMessage FROM ReplicationSession",
       "5,4,3,6,long"},
      {"sp_updateReplicationSessionStatus",
       "SELECT sp_updateReplicationSessionStatus($1, 6)",
       {"@session"},
       "",
       "SELECT CurrentStatus FROM ReplicationSession",
       "6"},
      {"sp_getReplicationSessions", "SELECT RSessionID FROM sp_getReplicationSessions()", {}, "@session"},
      {"sp_getReplicationSessionsByID",
       "SELECT RSessionID FROM sp_getReplicationSessionsByID($1)",
       {"@session"},
       "@session"},
      {"sp_getReplicationSessionsByGuid",
       "SELECT RSessionID FROM sp_getReplicationSessionsByGuid('A1EEBC99-9C0B-4EF8-BB6D-6BB9BD380A77')",
       {},
       "@session"},
      {"sp_getReplicationSessionsByPackageID",
       "SELECT RSessionID FROM sp_getReplicationSessionsByPackageID($1)",
       {"@package"},
       "@session"},
      {"sp_getReplicationSessionsByCurrentStatus",
       "SELECT RSessionID FROM sp_getReplicationSessionsByCurrentStatus(1)",
       {},
       "@session"},

      // Replication nodes, channels, packages and throttling.
      {"sp_addReplicationChannel",
       "SELECT sp_addReplicationChannel('c2', 0, $1, 1, 0) > $2",
       {"@node2", "@channel"},
       "t",
       "SELECT RNode1ID IS NULL, RNode2ID, SatelliteID IS NULL FROM ReplicationChannel WHERE Name = 'c2'",
       "t,@node2,t"},
      {"sp_addReplicationNode",
       "SELECT sp_addReplicationNode('10.0.0.3', 1, 2, 'u', 'd', 'p', 'e', 0, NULL) > $1",
       {"@node2"},
       "t"},
      {"sp_addReplicationPackage",
       "SELECT sp_addReplicationPackage($1, 'pkg2', 1, 1, 0, 0, 1, NULL) > $2",
       {"@channel", "@package"},
       "t",
       "SELECT ReplicationMode, GUID IS NOT NULL FROM ReplicationPackage WHERE PackageName = 'pkg2'",
       "1,t"},
      {"sp_getLocalReplicationChannels",
       "SELECT RChannelID, Address1, DataPort1, CommandPort1, Address2, UserName, Password, ExternalAddress "
       "FROM sp_getLocalReplicationChannels()",
       {},
       "@channel,10.0.0.1,2546,2547,10.0.0.2,repl2,secret2,ext2"},
      {"sp_addReplicationChannelThrottling",
       "SELECT sp_addReplicationChannelThrottling($1, 2, '2020-01-01 01:00', '2020-01-01 02:00', 64) > $2",
       {"@channel", "@throttle"},
       "t"},
      {"sp_removeReplicationChannelThrottling",
       "SELECT sp_removeReplicationChannelThrottling($1)",
       {"@throttle"},
       "",
       "SELECT count(*) FROM ReplicationChannelThrottling",
       "0"},
      {"sp_removeReplicationChannelThrottlingByChannelID",
       "SELECT sp_removeReplicationChannelThrottlingByChannelID($1)",
       {"@channel"},
       "",
       "SELECT count(*) FROM ReplicationChannelThrottling",
       "0"},
      {"sp_removeReplicationPackageByPackageID",
       "SELECT sp_removeReplicationPackageByPackageID($1)",
       {"@package"},
       "",
       "SELECT count(*) FROM ReplicationPackage",
       "0"},
      {"sp_removeReplicationNodeByNodeID",
       "SELECT sp_removeReplicationNodeByNodeID(sp_addReplicationNode('10.0.0.4', 1, 2, NULL, '', "
       "NULL, '', 0, NULL))",
       {},
       "",
       "SELECT count(*) FROM ReplicationNode",
       "2"},
      {"sp_removeReplicationChannelByChannelID",
       "SELECT sp_removeReplicationChannelByChannelID($1)",
       {"@channel"},
       "",
       "SELECT (SELECT count(*) FROM ReplicationChannel), (SELECT count(*) FROM ReplicationPackage)",
       "0,0"},
      {"sp_removeReplicationChannelThrottlingByThrottlingID",
       "SELECT sp_removeReplicationChannelThrottlingByThrottlingID($1)",
       {"@throttle"},
       "",
       "SELECT count(*) FROM ReplicationChannelThrottling",
       "0"},
      {"sp_removeThrottlingByChannelID",
       "SELECT sp_removeThrottlingByChannelID($1)",
       {"@channel"},
       "",
       "SELECT count(*) FROM ReplicationChannelThrottling",
       "0"},
      {"sp_getReplicationPackageByPackageName",
       "SELECT RPackageID FROM sp_getReplicationPackageByPackageName('PKG')",
       {},
       "@package"},
      {"sp_getReplicationPackageByChannelID",
       "SELECT sp_getReplicationPackageByChannelID($1), sp_getReplicationPackageByChannelID(-1, 7)",
       {"@channel"},
       "@package,NULL"},
      {"sp_getReplicationChannelByChannelName",
       "SELECT RChannelID FROM sp_getReplicationChannelByChannelName('CHAN')",
       {},
       "@channel"},
      {"sp_getReplicationNodeByLocality", "SELECT RNodeID FROM sp_getReplicationNodeByLocality(0)", {}, "@node2"},
      {"sp_getReplicationThrottlingByChannelID",
       "SELECT RThrottlingID, RChannelID, weekDay, startRestrictionTime, maxBandwidthUsageKbps "
       "FROM sp_getReplicationThrottlingByChannelID($1)",
       {"@channel"},
       "@throttle,@channel,1,2020-01-01 08:00:00,512"},
      {"sp_updateReplicationThrottlingByID",
       "SELECT sp_updateReplicationThrottlingByID($1, 3, '2020-01-01 09:00', '2020-01-01 10:00', 128, $2)",
       {"@channel", "@throttle"},
       "",
       "SELECT weekDay, startRestrictionTime, maxBandwidthUsageKbps FROM ReplicationChannelThrottling",
       "3,2020-01-01 09:00:00,128"},
      {"sp_getReplicationPackageByID", "SELECT PackageName FROM sp_getReplicationPackageByID($1)", {"@package"}, "pkg"},
      {"sp_updateReplicationPackage",
       "SELECT sp_updateReplicationPackage($1, $2, 'pkgX', 0, 2, 1, 1, 3, NULL)",
       {"@package", "@channel"},
       "",
       "SELECT PackageName, Enabled, ActiveCount, Encrypted, Deferred, ReplicationMode, GUID FROM ReplicationPackage",
       "pkgX,0,2,1,1,3,e0eebc99-9c0b-4ef8-bb6d-6bb9bd380a44"},
      {"sp_getReplicationPackages", "SELECT RPackageID FROM sp_getReplicationPackages()", {}, "@package"},
      {"sp_getReplicationPackagesByVaultGUID",
       "SELECT RPackageID FROM sp_getReplicationPackagesByVaultGUID('d0eebc99-9c0b-4ef8-bb6d-6bb9bd380a02')",
       {},
       "@package"},
      {"sp_getReplicationChannelByID", "SELECT Name FROM sp_getReplicationChannelByID($1)", {"@channel"}, "chan"},
      {"sp_updateReplicationChannel",
       "SELECT sp_updateReplicationChannel('chan2', 0, $1, $2, 0, $3)",
       {"@node2", "@node1", "@channel"},
       "",
       "SELECT Name, RNode1ID, RNode2ID, Enabled, SatelliteID FROM ReplicationChannel",
       "chan2,@node2,@node1,0,NULL"},
      {"sp_getReplicationChannels", "SELECT RChannelID FROM sp_getReplicationChannels()", {}, "@channel"},
      {"sp_getReplicationNodes", "SELECT RNodeID FROM sp_getReplicationNodes()", {}, "@node1|@node2"},
      {"sp_getLocalReplicationNode",
       "SELECT RNodeID, InternalAddress, VaultGUID FROM sp_getLocalReplicationNode()",
       {},
       "@node1,10.0.0.1,d0eebc99-9c0b-4ef8-bb6d-6bb9bd380a01"},
      {"sp_getReplicationNodeByID", "SELECT Password FROM sp_getReplicationNodeByID($1)", {"@node2"}, "secret2"},
      {"sp_updateReplicationNode",
       "SELECT sp_updateReplicationNode('10.0.0.9', 1, 2, 'u', 'd', 'p', 'e', 0, 1, NULL, $1)",
       {"@node2"},
       "",
       "SELECT InternalAddress, Password, RChannelID, isLocal FROM ReplicationNode WHERE RNodeID = @node2",
       "10.0.0.9,p,NULL,1"},
      {"sp_getReplicationPackagesByMode", "SELECT RPackageID FROM sp_getReplicationPackagesByMode(0)", {}, "@package"},
      {"sp_getReplicationPackagesByCustomerId",
       "SELECT RPackageID FROM sp_getReplicationPackagesByCustomerId($1)",
       {"@customer"},
       "@package"},
      {"sp_getAlternativeVault",
       "SELECT * FROM sp_getAlternativeVault($1)",
       {"@channel"},
       "10.0.0.2,d0eebc99-9c0b-4ef8-bb6d-6bb9bd380a02"},

      // Satellite vaults.
      {"sp_addReplicationSatellite",
       "SELECT sp_addReplicationSatellite($1, 'h', 1, 'otrk', NULL, NULL, 60, NULL, 1, 2, 3, 4, NULL, NULL, 0, "
       "1, 5, 6, 'udt', $2, gen_random_uuid(), 1, NULL) > $3",
       {"@customer", "@package", "@satellite"},
       "t",
       "SELECT OTRK, HeartbeatInterval, TransferProtocol, SatelliteMode FROM satellitevault WHERE Hostnames = 'h'",
       "otrk,60,udt,0"},
      {"sp_removeSatelliteVaultBySatelliteID",
       "SELECT sp_removeSatelliteVaultBySatelliteID($1)",
       {"@satellite"},
       "",
       "SELECT count(*) FROM satellitevault",
       "0"},
      {"sp_getSatelliteVaultByID",
       "SELECT SatelliteID, Hostnames, ShortName FROM sp_getSatelliteVaultByID($1)",
       {"@satellite"},
       "@satellite,sat,acme"},
      {"sp_getSatelliteVaultByVaultGUID",
       "SELECT SatelliteID FROM sp_getSatelliteVaultByVaultGUID('f0eebc99-9c0b-4ef8-bb6d-6bb9bd380a55')",
       {},
       "@satellite"},
      {"sp_getSatelliteVaultsByCustomerID",
       "SELECT SatelliteID FROM sp_getSatelliteVaultsByCustomerID($1)",
       {"@customer"},
       "@satellite"},
      {"sp_getSatelliteVaultsByComputerID",
       "SELECT SatelliteID FROM sp_getSatelliteVaultsByComputerID($1)",
       {"@computer"},
       "@satellite"},
      {"sp_updateSatelliteVault",
       "SELECT sp_updateSatelliteVault($1, $2, 'h2', 1, 'o', NULL, NULL, 60, NULL, 1, 2, 3, 4, NULL, NULL, "
       "0, 1, 5, 6, 'udt', $3, NULL, 1, 2)",
       {"@satellite", "@customer", "@package"},
       "",
       "SELECT Hostnames, OTRK, VaultGUID, SatelliteMode FROM satellitevault",
       "h2,o,NULL,2"},
      {"sp_getAllReplicationSatellites", "SELECT SatelliteID FROM sp_getAllReplicationSatellites()", {}, "@satellite"},
      {"sp_addSatelliteStatistics",
       "SELECT sp_addSatelliteStatistics($1, 'stats', '2021-01-01')",
       {"@satellite"},
       "@satellite",
       "SELECT Statistics, DateCollected FROM satellitevault",
       "stats,2021-01-01 00:00:00"},
      {"sp_getSatelliteStatisticsBySatelliteID",
       "SELECT * FROM sp_getSatelliteStatisticsBySatelliteID($1)",
       {"@satellite"},
       "@satellite,NULL,NULL"},
      {"sp_updateSatelliteStatisticsBySatelliteID",
       "SELECT sp_updateSatelliteStatisticsBySatelliteID($1, 's', '2021-02-02')",
       {"@satellite"},
       "",
       "SELECT Statistics, DateCollected FROM satellitevault",
       "s,2021-02-02 00:00:00"},
      {"sp_getSatelliteReplicationPackageByVaultGUID",
       "SELECT RPackageID FROM sp_getSatelliteReplicationPackageByVaultGUID('F0EEBC99-9C0B-4EF8-BB6D-6BB9BD380A55')",
       {},
       "@package"},
  };
  // A removal's counts can be followed from the fixture. sp_removeTaskByTaskID expects 1,1,0:
  // Another is the task left, POOL-A and POOL-S go with their last share while POOL-E had none to
  // lose, and Daily's archive goes with the task.
  return calls;
}

TEST_F(StoredProcedures, TheBuiltAreasHoldExactlyTheCatalogue) {
  // Equality works both ways: a catalogue entry the script does not make and a function the
  // catalogue does not name both fail. No fixture is built, as rows do not matter to pg_proc.
  EXPECT_EQ(scriptFunctions(*db_), catalogueOfBuiltAreas());
  // The catalogue names each procedure once, in every area of the script.
  std::set<std::string> names, areas;
  for (const Corvell::StoredProcedure& procedure : Corvell::storedProcedureCatalogue()) {
    // insert answers false for a name already in the set, so two entries that differ only in case
    // are caught as duplicates, as the server would fold them to one name.
    EXPECT_TRUE(names.insert(lower(procedure.name)).second) << procedure.name;
    areas.insert(procedure.area);
  }
  // The totals guard against an entry lost from the catalogue and the script together, which the
  // comparison above cannot see. They have to be changed along with the catalogue, as does the 41
  // in the test of the replication properties when that area changes.
  EXPECT_EQ(names.size(), 300u);
  EXPECT_EQ(areas.size(), 14u);
}

// Goes through the calls on one fixture and gives each the same starting rows. A failed call is
// recorded and the loop goes on, so one run reports all failing procedures; the trace names the
// call they belong to.
TEST_F(StoredProcedures, EveryCatalogueProcedureAnswersItsCall) {
  buildFixture();
  buildReplication();
  std::set<std::string> called;
  for (const Call& call : catalogueCalls()) {
    SCOPED_TRACE(call.name);
    called.insert(lower(call.name));
    // Undone at the end of the round, also after a failure, so removing the task in one call does
    // not take it from the next. An expected error runs behind a second savepoint inside this one,
    // set by errorOf.
    db_->exec("SAVEPOINT call");
    const std::string expected = ids(call.expected);
    // rfind from position 0 tests for a prefix, and its 7 characters, the blank included, are cut
    // off before the rest is looked for in the server's text. The fixture names were replaced
    // before, because expectError does not do that for the expected text.
    if (expected.rfind("error: ", 0) == 0) {
      expectError(call.sql, call.params, expected.substr(7));
    } else {
      try {
        const std::string answer = exec1(call.sql, call.params);
        if (expected.empty()) {
          // A function without result answers one empty value (NULL from a SQL function).
          EXPECT_TRUE(answer.empty() || answer == "NULL") << answer;
        } else {
          EXPECT_EQ(answer, expected);
        }
        if (!call.check.empty()) {
          // The check's ids are replaced here and exec1 goes over the text once more; the second
          // pass finds no names left. The check sees the call's changes because both run in the
          // same transaction, behind the same savepoint.
          EXPECT_EQ(exec1(ids(call.check)), ids(call.checked));
        }
      } catch (const PgError& error) {
        // Caught inside the loop so that an unexpected refusal fails this call alone. The
        // transaction is aborted at this point, and the rollback below is what makes it usable for
        // the next call.
        ADD_FAILURE() << error.what();
      }
    }
    db_->exec("ROLLBACK TO SAVEPOINT call");
  }
  // The replication-property procedures have a test of their own over all 41.
  std::set<std::string> expected = catalogueOfBuiltAreas();
  // With 300 names in the catalogue and 41 of them in this area, 259 names have to be called here.
  // A procedure added to the script and the catalogue but not to the calls makes the sets differ.
  for (const Corvell::StoredProcedure& procedure : Corvell::storedProcedureCatalogue()) {
    if (procedure.area == std::string("replication-properties")) expected.erase(lower(procedure.name));
  }
  EXPECT_EQ(called, expected);
}

TEST_F(StoredProcedures, RunningTheScriptAgainKeepsTheDefinitionsAndWhatTheUpgradeLeft) {
  // What the upgrade leaves for the installer to run after this script.
  db_->exec("CREATE FUNCTION sp_migrateReplProps(isBAV integer) RETURNS void LANGUAGE sql AS $$ SELECT $$");
  db_->exec("CREATE FUNCTION GetPackageIDForNonBAV() RETURNS integer LANGUAGE sql AS $$ SELECT 0 $$");
  // The definitions of the whole schema are joined into one text, sorted by name so that the order
  // in which the server finds them does not matter. The two functions just made and the trigger
  // functions are part of it, so a change to them shows as well.
  const std::string definitions =
      "SELECT string_agg(pg_get_functiondef(p.oid), '' ORDER BY p.proname) FROM pg_proc p "
      "WHERE p.pronamespace = current_schema()::regnamespace";
  const std::string before = exec1(definitions);
  const std::size_t noticesBefore = db_->notices().size();

  // Runs on db_, inside the test's transaction, so the drop and the new creation are rolled back
  // with it and other tests keep the functions loaded by SetUp.
  db_->runBatches(Corvell::sqlScript(Corvell::StoredProceduresScript));

  EXPECT_EQ(exec1(definitions), before);
  // The script drops and makes its own procedures; these two are not among them and must still be
  // there afterwards, under the lower-case names the server stored.
  EXPECT_EQ(exec1("SELECT count(*) FROM pg_proc WHERE proname IN ('sp_migratereplprops', 'getpackageidfornonbav')"),
            "2");
  const std::vector<std::string> expected = {"Dropping Stored Procedures...", "Finished Dropping Stored Procedures.",
                                             "Creating Stored Procedures..."};
  std::vector<std::string> phases;
  // Other notices are passed over, and a phase is noted each time it occurs, so a phase that is
  // absent, repeated or out of place makes the lists differ. The dots matter: the second phase's
  // text holds the words of the first but ends in one dot, not three, so it is not counted as the
  // first again.
  for (std::size_t i = noticesBefore; i < db_->notices().size(); ++i) {
    for (const std::string& phase : expected) {
      if (db_->notices()[i].find(phase) != std::string::npos) phases.push_back(phase);
    }
  }
  EXPECT_EQ(phases, expected);
  // The trigger functions stay with their triggers.
  EXPECT_EQ(exec1("SELECT count(*) FROM pg_trigger t WHERE NOT t.tgisinternal"), "2");
}

TEST_F(StoredProcedures, GlobalParametersAndTheRevision) {
  // The second argument is the fallback: it comes back unchanged, null included, when the name has
  // no row, and is ignored when there is one, as 12547 shows.
  EXPECT_EQ(exec1("SELECT getGlobalParam('NoSuchParam', 'as passed')"), "as passed");
  EXPECT_EQ(exec1("SELECT getGlobalParam('NoSuchParam', NULL)"), "NULL");
  EXPECT_EQ(exec1("SELECT getGlobalParam('ListenDataPort', 'as passed')"), "12547");
  // The answer is the number of rows removed, so a second removal of the same name gives 0 and is
  // no error. After it the fallback applies again.
  EXPECT_EQ(exec1("SELECT deleteGlobalParam('ListenDataPort')"), "1");
  EXPECT_EQ(exec1("SELECT deleteGlobalParam('ListenDataPort')"), "0");
  EXPECT_EQ(exec1("SELECT getGlobalParam('ListenDataPort', 'as passed')"), "as passed");

  // The latest revision is the row applied last, not the highest.
  db_->exec(
      "INSERT INTO RevisionHistory (Revision, DateModified) VALUES (1, now() AT TIME ZONE 'UTC' + interval '1 day')");
  // Revision 1 is dated a day ahead of the transaction's now(), so it is later than what the
  // scripts entered although its number is lower.
  EXPECT_EQ(exec1("SELECT getLatestRevision()"), "1");
  db_->exec("DELETE FROM RevisionHistory");
  EXPECT_EQ(exec1("SELECT getLatestRevision()"), "NULL");
}

TEST_F(StoredProcedures, ResolvesNamesAndPathsOrRaisesAndWritesNothing) {
  buildFixture();
  // With or without the final backslash, either side, any case.
  db_->exec(
      "INSERT INTO storagelocations (StorageGroupID, StoragePolicyID, Type, Path, ReadOnly, PathFormattingPolicy) "
      "VALUES ($1, $2, 'S', 'C:\\NoSlash', 0, 4)",
      ids(std::vector<std::string>{"@online", "@policy"}));
  // The stored path ends in a backslash and is found with it, without it and in other letter case.
  // C:\NoSlash below is stored without one and is found both ways too, so the comparison levels
  // both sides.
  for (const char* path : {"D:\\Vault\\", "D:\\Vault", "d:\\VAULT"}) {
    EXPECT_EQ(exec1("SELECT sp_getStorageLocationID($1)", {path}), ids("@onlineLoc")) << path;
  }
  EXPECT_EQ(exec1("SELECT sp_getStorageLocationID('C:\\NoSlash\\') = sp_getStorageLocationID('C:\\NoSlash')"), "t");
  // No path at all, null or empty, is answered with null and is not an error. That fits callers
  // that leave a location out, as sp_addPool and sp_updatePool do in the catalogue's calls.
  EXPECT_EQ(exec1("SELECT sp_getStorageLocationID(NULL), sp_getStorageLocationID('')"), "NULL,NULL");
  // Only one backslash is taken off.
  expectError("SELECT sp_getStorageLocationID('D:\\Vault\\\\')", {},
              "Not existing Storage Location Path \"D:\\Vault\\\\\" specified");

  struct Refusal {
    std::string sql;
    std::string text;
    std::string unchanged;  // a count that stays as it was
  };
  // Most rows name something that does not exist, and the refusal quotes the name as it was
  // passed. In the second row arch does exist, but as an archive group, so it is unknown as a
  // secondary one. The last text is the server's own, raised when the argument is converted to a
  // uuid.
  const std::vector<Refusal> refusals = {
      {"SELECT * FROM sp_getStorageGroups('nope', NULL)", "Not existing archive group \"nope\" specified", ""},
      {"SELECT * FROM sp_getStorageGroups(NULL, 'arch')", "Not existing secondary group \"arch\" specified", ""},
      {"SELECT sp_addtask(1, @computer, 'New', NULL, 'lost', gen_random_uuid(), 1, NULL, NULL, 0)",
       "Not existing archive group \"lost\" specified", "SELECT count(*) FROM task"},
      {"SELECT sp_addPool('POOL-X', 60, 0, 0, 'D:\\Vault', 'X:\\Missing', NULL)",
       "Not existing Storage Location Path \"X:\\Missing\" specified", "SELECT count(*) FROM Pool"},
      {"SELECT sp_updateTaskSynchFilesLocation(@task, 'X:\\')", "Not existing Storage Location Path \"X:\\\" specified",
       "SELECT SynchFilesStorageLocationID FROM task WHERE TaskID = @task"},
      {"SELECT sp_addStorageLocation(@online, 'gold', 'S', 'H:\\', 0)",
       "Not existing storage policy \"gold\" specified", "SELECT count(*) FROM storagelocations"},
      {"SELECT sp_getStoragePolicyID('DATA2', NULL)", "Not existing storage policy \"DATA2\" specified",
       "SELECT count(*) FROM storagePolicy"},
      {"SELECT sp_SelectTaskByGUID('not a guid')", "invalid input syntax for type uuid", ""},
  };
  for (const Refusal& refusal : refusals) {
    const std::string before = refusal.unchanged.empty() ? "" : exec1(ids(refusal.unchanged));
    expectError(ids(refusal.sql), {}, refusal.text);
    if (!refusal.unchanged.empty()) {
      EXPECT_EQ(exec1(ids(refusal.unchanged)), before) << refusal.sql;
    }
  }

  // "data" (any case, none or empty) means DATA, made when missing with relative
  // usage 95 and every preference.
  db_->exec("UPDATE storagePolicy SET StoragePolicyName = 'OLD' WHERE StoragePolicyName = 'DATA'");
  // The old row was renamed to OLD just before, so the lookup finds no DATA and has to make a new
  // row, whose id is not that of @policy.
  const std::string made = exec1("SELECT sp_getStoragePolicyID('data', NULL)");
  EXPECT_EQ(exec1("SELECT StoragePolicyID, StoragePolicyName, AbsoluteUsageSize, RelativeUsageSize, MinFreeSpace, "
                  "PreferIndex, PreferData, PreferLog FROM storagePolicy WHERE StoragePolicyName = 'DATA'"),
            made + ",DATA,0,95,0,1,1,1");
  // Null and an empty name lead to the row made above and do not make another.
  EXPECT_EQ(exec1("SELECT sp_getStoragePolicyID(NULL, NULL), sp_getStoragePolicyID('', NULL)"), made + "," + made);
}

TEST_F(StoredProcedures, GroupsAndLocationsRefuseWhatWouldBreakThem) {
  buildFixture();
  const std::string groups = "SELECT count(*) FROM storagegroups";
  const std::string groupCount = exec1(groups);
  // A second location in an archive group.
  expectError("SELECT sp_addStorageLocation($1, NULL, 'R', 'T:\\', 0, 2)", {"@arch"},
              "Could not create storage location for this storage group because only one storage location is allowed "
              "for this group type");
  // A removable location outside an archive group: no group is left behind.
  expectError(
      "SELECT * FROM sp_addStorageGroupAndLocation(1, 'sec2', 'S', 512, 85, NULL, 'R', 'T:\\', 0, 2, 1, NULL, NULL, "
      "NULL, "
      "4)",
      {}, "Could not create the RSM storage location outside Archive storage group");
  EXPECT_EQ(exec1(groups), groupCount);
  // A duplicate group, a location the table refuses.
  expectError("SELECT * FROM sp_addStorageGroupAndLocation(1, 'ONLINE', 'O', 512, 85, NULL, 'S', 'T:\\', 0)", {},
              "Could not create storage group \"ONLINE\"");
  // The 3 stands where the other S locations have NULL, the number of jobs, and the table refuses
  // it. The message names the path and the group, because it is the location within the group that
  // could not be made.
  expectError("SELECT * FROM sp_addStorageGroupAndLocation(1, 'new', 'O', 512, 85, NULL, 'S', 'T:\\', 0, 3)", {},
              "Could not create storage location \"T:\\\" within storage group \"new\"");
  // The group already has this path. The expected text ends in a line break directly after the
  // path, so the match covers how the message goes on there.
  expectError("SELECT sp_addStorageLocation($1, NULL, 'S', 'D:\\Vault\\', 0)", {"@online"},
              "Could not create storage location \"D:\\Vault\\\n");
  EXPECT_EQ(exec1(groups), groupCount);
  // A group's last location; a policy in use.
  expectError("SELECT sp_removeStorageLocation($1)", {"@onlineLoc"},
              "The deletion of this storage location(s) will lead to empty storage group.");
  expectError("SELECT sp_removeStoragePolicy($1)", {"@policy"},
              "Unable to delete the Storage Policy. It is in use by at least one of the Storage Locations");
  // An unknown location is no error and changes nothing.
  const std::string locations = exec1("SELECT count(*) FROM storagelocations");
  exec1("SELECT sp_removeStorageLocation(-1)");
  EXPECT_EQ(exec1("SELECT count(*) FROM storagelocations"), locations);
  // One of two locations may go.
  const std::string second =
      exec1("SELECT sp_addStorageLocation($1, NULL, 'S', 'H:\\', 0, NULL, 1, NULL, NULL, NULL, 4)", {"@spare"});
  exec1("SELECT sp_removeStorageLocation(@spareLoc)");
  EXPECT_EQ(exec1("SELECT LocationID FROM storagelocations WHERE StorageGroupID = @spare"), second);
}

TEST_F(StoredProcedures, AddUpdateStorageGroupUpdatesOrAdds) {
  buildFixture();
  // The name and the path are left open, because whether they are known decides what happens: a
  // known pair is updated, a known group with an unknown path is refused, and an unknown group is
  // made together with its location. The other values differ from the fixture's, so an update can
  // be seen.
  const std::string call =
      "SELECT * FROM sp_addUpdateStorageGroup(1, $1, 'S', 2048, 70, 'SYSTEM', 'S', $2, 1, NULL, 1, NULL, NULL, NULL, "
      "1)";
  // SEC finds the group sec, and the ids that come back are the fixture's, which shows an update
  // and not a second pair. The row read next has 2048 and 70 for the fixture's 512 and 85.
  EXPECT_EQ(exec1(call, {"SEC", "E:\\Sec\\"}), ids("@sec,@secLoc"));
  EXPECT_EQ(exec1("SELECT g.MaxPoolFileSize, g.MinPoolFileUsage, l.StoragePolicyID, l.ReadOnly FROM storagegroups g "
                  "JOIN storagelocations l ON l.StorageGroupID = g.StorageGroupID WHERE g.StorageGroupID = @sec"),
            ids("2048,70,@system,1"));
  expectError(call, {"sec", "E:\\Other\\"}, "Failed to find the storage location.");
  // The path and the group are known here; the 0 given as the pool file size is what makes the
  // update fail.
  expectError("SELECT * FROM sp_addUpdateStorageGroup(1, 'sec', 'S', 0, 70, NULL, 'S', 'E:\\Sec\\', 0)", {},
              "Failed to update the storage group.");

  const std::string made = exec1(call, {"sec3", "J:\\"});
  EXPECT_EQ(made, exec1("SELECT g.StorageGroupID || ',' || l.LocationID FROM storagegroups g JOIN storagelocations l "
                        "ON l.StorageGroupID = g.StorageGroupID WHERE g.Name = 'sec3'"));
  // Success is expected: accepted is what errorOf returns when nothing was thrown. The call is
  // rolled back all the same, so sec4 does not exist afterwards.
  expectError(call, {"sec4", "D:\\Vault\\"}, "accepted");  // the same path in another group is another location
  expectError(
      "SELECT * FROM sp_addUpdateStorageGroup(1, 'x', 'S', 512, 85, NULL, 'R', 'K:\\', 0, 2, 1, NULL, NULL, NULL, 4)",
      {}, "Failed to create the storage group and location.");
  EXPECT_EQ(exec1("SELECT count(*) FROM storagegroups WHERE Name = 'x'"), "0");
}

TEST_F(StoredProcedures, CheckGroupInUseNamesTheFirstOwner) {
  buildFixture();
  // The two last arguments are texts the answer could echo. When nobody uses the group it is
  // NULL,NULL,0 and not old,old,0, so they are not handed back.
  const std::string check = "SELECT * FROM sp_checkGroupInUse(1, $1, $2, 'old', 'old')";
  // Accounts first, then users, then tasks.
  EXPECT_EQ(exec1(check, {"", "sec"}), "Account,acct,1");
  // The links are cut one at a time, and the answer moves on to the next kind of owner: acct, then
  // alice, who is added here since bob has no group, then Daily, then nobody. The task holds the
  // group from the start, so an answer that looked at tasks first would name Daily at once.
  db_->exec(ids("UPDATE vaultaccount SET SecondaryGroupID = NULL"));
  db_->exec(
      ids("INSERT INTO \"user\" (VaultAccountID, UserName, Password, Description, SecondaryGroupID) "
          "VALUES (@account, 'alice', 'pw', '', @sec)"));
  EXPECT_EQ(exec1(check, {"", "sec"}), "User,alice,1");
  db_->exec("UPDATE \"user\" SET SecondaryGroupID = NULL");
  EXPECT_EQ(exec1(check, {"", "sec"}), "Task,Daily,1");
  db_->exec("UPDATE task SET SecondaryGroupID = NULL");
  EXPECT_EQ(exec1(check, {"", "sec"}), "NULL,NULL,0");
  // An archive group, found by its location's path; assignments of another vault do not count.
  EXPECT_EQ(exec1(check, {"r:\\", "arch"}), "Task,Daily,1");
  db_->exec(
      "INSERT INTO vault (VaultID, HostName, Domain, NetworkAddress, Description, GUID) "
      "VALUES (2, 'vault2', '', '', '', gen_random_uuid())");
  // The same path and group name under vault 2 give no owner, although Daily uses the group,
  // because Daily belongs to vault 1.
  EXPECT_EQ(exec1("SELECT * FROM sp_checkGroupInUse(2, 'R:\\', 'arch')"), "NULL,NULL,0");
  // Only secondary and archive groups.
  db_->exec("INSERT INTO storagegroups (VaultID, Type, Name) VALUES (1, 'W', 'work')");
  // The location is there so that the group can also be named by a path, as the check passes both.
  // The refusal then comes from the type: its text gives the group's name and type letter, work:W.
  exec1(
      "INSERT INTO storagelocations (StorageGroupID, StoragePolicyID, Type, Path, ReadOnly, PathFormattingPolicy) "
      "SELECT StorageGroupID, @policy, 'S', 'W:\\', 0, 4 FROM storagegroups WHERE Name = 'work'");
  expectError(check, {"W:\\", "work"}, "Unsupported storage group type(work:W)");
  expectError(check, {"D:\\Vault\\", "online"}, "Unsupported storage group type(online:O)");
}

// The pool that receives a task's new safesets, by its customer's level.
TEST_F(StoredProcedures, DeduplicationLevelsShareOrSeparatePools) {
  buildFixture("C");
  const std::string addTask = "SELECT sp_addtask(1, @computer, $1, NULL, NULL, gen_random_uuid(), 1, NULL, NULL, 0)";
  // The two tasks belong to one computer and so to one customer, which at level C has to give them
  // one pool. c1 makes it and c2 finds it.
  const std::string first = exec1(addTask, {"c1"});
  const std::string second = exec1(addTask, {"c2"});
  const std::string pool = "SELECT PoolGUIDForNewSS FROM task WHERE TaskID = $1";
  const std::string shared = exec1(pool, {first});
  EXPECT_EQ(exec1(pool, {second}), shared);
  // The pool's key is its customer; the vault stays null at this level. Version 60 is that of the
  // fixture's pools, and the size starts at 0.
  EXPECT_EQ(exec1("SELECT PoolVersion, CustomerID, VaultID, PhysicalPoolSize FROM Pool WHERE PoolGUID = $1", {shared}),
            ids("60,@customer,NULL,0"));
  EXPECT_EQ(exec1("SELECT count(*) FROM TaskPool WHERE PoolGUID = $1", {shared}), "2");
  EXPECT_EQ(shared, exec1("SELECT upper($1)", {shared}));  // a GUID made text is upper case
  EXPECT_EQ(exec1("SELECT $1::uuid IS NOT NULL", {shared}), "t");

  // The current pool already has the level's key: nothing changes.
  EXPECT_EQ(exec1("SELECT sp_setTaskDeduplicationType($1, NULL, NULL, 'C')", {first}), "1");
  // Three pools from the fixture and the shared one make 4; a fifth would mean that a new pool was
  // made although the current one already fits.
  EXPECT_EQ(exec1("SELECT count(*) FROM Pool"), "4");

  // Removing one of two tasks keeps the shared pool, the last one removes it.
  db_->exec("SELECT sp_removeTaskByTaskID($1)", {first});
  // The pool lives as long as a task shares it: two shares at first, one after this removal, and
  // after the next one none, whereupon the pool goes too.
  EXPECT_EQ(exec1("SELECT count(*) FROM Pool WHERE PoolGUID = $1", {shared}), "1");
  db_->exec("SELECT sp_removeTaskByTaskID($1)", {second});
  EXPECT_EQ(exec1("SELECT count(*) FROM Pool WHERE PoolGUID = $1", {shared}), "0");
  EXPECT_EQ(exec1("SELECT count(*) FROM task WHERE TaskID IN ($1, $2)", {first, second}), "0");

  // Level T on a vault whose newest pool is of version 50: a private "UPGV5_" pool.
  db_->exec("UPDATE customer SET DedupType = 'T'");
  // All pools are set to 50, so that is the highest version the table holds when the next task is
  // added, and it is this version that leads to the prefixed name.
  db_->exec("UPDATE Pool SET PoolVersion = 50");
  const std::string own = exec1(addTask, {"t1"});
  const std::string ownPool = exec1(pool, {own});
  EXPECT_EQ(ownPool.rfind("UPGV5_", 0), 0u) << ownPool;
  // UPGV5_ has six characters and SQL counts from 1, so the GUID starts at 7. The cast raises an
  // error if the rest is no GUID.
  EXPECT_EQ(exec1("SELECT substr($1, 7)::uuid IS NOT NULL", {ownPool}), "t");
  // Both keys are null in a private pool, unlike the shared one with its customer above. The one
  // share read next is that of the new task.
  EXPECT_EQ(exec1("SELECT PoolVersion, CustomerID, VaultID FROM Pool WHERE PoolGUID = $1", {ownPool}), "50,NULL,NULL");
  EXPECT_EQ(exec1("SELECT TaskID FROM TaskPool WHERE PoolGUID = $1", {ownPool}), own);
  // With a newer pool in the table the next private pool takes its version.
  db_->exec("UPDATE Pool SET PoolVersion = 61 WHERE PoolGUID = 'POOL-E'");
  // POOL-E is the one pool raised, yet the version for the next pool follows it: the highest
  // version in the table counts, 61 over the 50 of the others.
  const std::string newer = exec1(pool, {exec1(addTask, {"t2"})});
  EXPECT_NE(newer, ownPool);
  EXPECT_EQ(exec1("SELECT PoolVersion FROM Pool WHERE PoolGUID = $1", {newer}), "61");

  // Level V: the vault's pool; a task already sharing it gets no second share.
  EXPECT_EQ(exec1("SELECT sp_setTaskDeduplicationType($1, NULL, NULL, 'V')", {own}), "1");
  const std::string vaultPool = exec1(pool, {own});
  // The key is the mirror of level C: here the vault is set and the customer is null.
  EXPECT_EQ(exec1("SELECT VaultID, CustomerID FROM Pool WHERE PoolGUID = $1", {vaultPool}), "1,NULL");
  // Back to T: the task's own earlier pool, which it still shares.
  EXPECT_EQ(exec1("SELECT sp_setTaskDeduplicationType($1, NULL, NULL, 'T')", {own}), "1");
  // The share in the earlier pool outlived the change to V, and that is how the pool is found
  // again. It is still of version 50 while the table goes up to 61, so a lower version does not
  // keep it from being taken.
  EXPECT_EQ(exec1(pool, {own}), ownPool);
  // An unknown task changes nothing and answers 0.
  const std::string pools = exec1("SELECT count(*) FROM Pool");
  // The result tells whether the task was found: 1 in the calls above, 0 here, where no pool is
  // made either.
  EXPECT_EQ(exec1("SELECT sp_setTaskDeduplicationType(-1, NULL, NULL, 'T')"), "0");
  EXPECT_EQ(exec1("SELECT count(*) FROM Pool"), pools);
}

TEST_F(StoredProcedures, PoolLocationsAndSizeTotals) {
  buildFixture();
  // All three places get the same location first, so the one that turns null stands out in the
  // answer.
  db_->exec("UPDATE Pool SET StorageLocation1ID = $1, StorageLocation2ID = $1, StorageLocation3ID = $1",
            ids(std::vector<std::string>{"@onlineLoc"}));
  const std::string locations =
      "SELECT StorageLocation1ID, StorageLocation2ID, StorageLocation3ID FROM Pool WHERE PoolGUID = 'POOL-A'";
  const std::vector<std::string> expected = {"NULL,@onlineLoc,@onlineLoc", "@onlineLoc,NULL,@onlineLoc",
                                             "@onlineLoc,@onlineLoc,NULL"};
  // The number given picks the column: 0 clears the first location, 1 the second and 2 the third,
  // and the others keep their value. The savepoint in the loop restores all three, else the second
  // round would already start with a gap.
  for (int kind = 0; kind < 3; ++kind) {
    db_->exec("SAVEPOINT kind");
    db_->exec("SELECT sp_resetPoolStorageLocation('pool-a', $1)", {std::to_string(kind)});
    EXPECT_EQ(exec1(locations), ids(expected[kind])) << kind;
    db_->exec("ROLLBACK TO SAVEPOINT kind");
  }
  // The kinds are 0 to 2; the next number and null are both refused with the same text.
  expectError("SELECT sp_resetPoolStorageLocation('POOL-A', 3)", {}, "Invalid Storage Location Type");
  expectError("SELECT sp_resetPoolStorageLocation('POOL-A', NULL)", {}, "Invalid Storage Location Type");

  // Shares: POOL-A 10/5 and POOL-S 4/2 of Daily; POOL-S is a secondary pool.
  EXPECT_EQ(exec1("SELECT * FROM sp_calculatePrimaryAndOnlineSecondarySize(@task)"), "14,7");
  // Detaching takes POOL-S out of what is online: 14 less 4 is 10 and 7 less 2 is 5. The total
  // that does not ask for online storage stays at 14,7.
  db_->exec("UPDATE secondarystorage SET Detached = 1");
  EXPECT_EQ(exec1("SELECT * FROM sp_calculatePrimaryAndSecondarySize(@task)"), "14,7");
  EXPECT_EQ(exec1("SELECT * FROM sp_calculatePrimaryAndOnlineSecondarySize(@task)"), "10,5");
  // In the catalogue's calls, with the secondary storage attached, this gives 8 and the primary
  // storage 7: 8 is the used size of the secondary row, 7 the used shares 5 and 2. Detached, the
  // first falls to 0 and the second to 5.
  EXPECT_EQ(exec1("SELECT * FROM sp_getAttachedStorage()"), "0");
  EXPECT_EQ(exec1("SELECT * FROM sp_getPrimaryStorage()"), "5");
  EXPECT_EQ(exec1("SELECT * FROM sp_getPrimaryStorageByCustomerID(@customer)"), "5");
  EXPECT_EQ(exec1("SELECT * FROM sp_calculatePrimaryAndSecondarySize(@another)"), "0,0");
  EXPECT_EQ(exec1("SELECT * FROM sp_getPrimaryStorageByCustomerID(-1)"), "0");
  // Disabled tasks do not count.
  db_->exec("UPDATE task SET Status = 0");
  EXPECT_EQ(exec1("SELECT * FROM sp_getPrimaryStorage()"), "0");

  // Protected storage: known sizes of enabled tasks; -1 when none is known, 0 without enabled tasks.
  const std::string protectedStorage =
      "SELECT * FROM sp_getProtectedStorage() CROSS JOIN sp_getProtectedStorageByCustomerID(@customer)";
  // All tasks are disabled at this point, which gives 0; with enabled tasks of unknown size it is
  // -1, so a caller can tell nothing to protect from a size that is not known.
  EXPECT_EQ(exec1(protectedStorage), "0,0");
  db_->exec("UPDATE task SET Status = 1, OriginalSize = -1");
  EXPECT_EQ(exec1(protectedStorage), "-1,-1");
  // Now one size is known, 0, and one is not, -1. The unknown one is left out and the sum is 0;
  // adding it in would give -1.
  db_->exec("UPDATE task SET OriginalSize = 0 WHERE TaskName = 'Daily'");
  EXPECT_EQ(exec1(protectedStorage), "0,0");
  db_->exec("UPDATE task SET OriginalSize = 40");
  EXPECT_EQ(exec1(protectedStorage), "80,80");
  db_->exec("UPDATE task SET Status = 2 WHERE TaskName = 'Daily'");  // suspect is not enabled
  EXPECT_EQ(exec1(protectedStorage), "40,40");
  EXPECT_EQ(exec1("SELECT * FROM sp_getProtectedStorageByCustomerID(-1)"), "0");
}

}  // namespace

namespace {

TEST_F(StoredProcedures, ObjectStateSumsUpABranchOfTheTree) {
  buildFixture();
  // The states are 0 for disabled, 1 for enabled, 2 for suspect, 3 for a mixture and 4 for an
  // object or type that is not known. Types run from 2, the customer, over location, computer,
  // task and account to 7, the user. A parent's state is drawn from what lies below it, so a
  // change to one task can be read at its computer and its customer too.
  struct Case {
    std::string change;  // applied before the state is read, kept for the cases after it
    int type;
    std::string id;
    std::string state;
  };
  // The changes pile up in this order, so a case cannot be moved without the ones before it. One
  // suspect task beside an enabled one gives 3 at the computer; both suspect give 2, at the
  // customer as well, although its users are active. Disabled tasks with active users give 3, so
  // active users do not turn suspect tasks into a mixture, but they do so with disabled ones.
  const std::vector<Case> cases = {
      // Everything enabled, users active.
      {"", 2, "@customer", "1"},
      {"", 3, "@location", "1"},
      {"", 4, "@computer", "1"},
      {"", 5, "@task", "1"},
      {"", 6, "@account", "1"},
      {"", 7, "@user", "1"},
      // One suspect task among enabled ones: two statuses.
      {"UPDATE task SET Status = 2 WHERE TaskID = @task", 2, "@customer", "3"},
      {"", 4, "@computer", "3"},
      {"", 5, "@task", "2"},
      // All tasks suspect, users active.
      {"UPDATE task SET Status = 2", 2, "@customer", "2"},
      {"", 3, "@location", "2"},
      {"", 4, "@computer", "2"},
      // Tasks disabled, users active: mixed.
      {"UPDATE task SET Status = 0", 2, "@customer", "3"},
      // Users disabled as well.
      {"UPDATE \"user\" SET isActive = 0", 2, "@customer", "0"},
      {"", 6, "@account", "0"},
      {"", 7, "@user", "0"},
      // An account without users has its own flag.
      {"DELETE FROM \"user\"", 6, "@account", "1"},
      {"UPDATE vaultaccount SET IsActive = 0", 6, "@account", "0"},
      // A computer without tasks is enabled.
      {"DELETE FROM TaskPool", 4, "@computer", "0"},
      {"DELETE FROM task", 4, "@computer", "1"},
      // Unknown objects and types.
      {"", 2, "-1", "4"},
      {"", 3, "-1", "4"},
      {"", 4, "-1", "4"},
      {"", 5, "-1", "4"},
      {"", 6, "-1", "4"},
      {"", 7, "-1", "4"},
      {"", 1, "@customer", "4"},
      {"", 8, "@customer", "4"},
  };
  for (const Case& c : cases) {
    // An empty change reads the database as the case before left it; no savepoint stands between
    // the cases. The 9 passed as third argument may be left out, as the catalogue's call does.
    if (!c.change.empty()) exec1(c.change);
    EXPECT_EQ(exec1("SELECT sp_GetObjectState($1, $2, 9)", {std::to_string(c.type), c.id}), c.state)
        << c.change << " / " << c.type << " " << c.id;
  }
}

TEST_F(StoredProcedures, NewCustomersTakeTheVaultsDeduplicationLevel) {
  // The same value serves as name and short name, hence $1 twice; the short name is what the later
  // queries look the customer up by.
  const std::string add = "SELECT sp_addcustomer($1, $1, '', '', '', '', '', '', '', '', '', '')";
  const std::string level = "SELECT DedupType FROM customer WHERE CustomerID = $1";
  EXPECT_EQ(exec1(level, {exec1(add, {"first"})}), "T");  // no vault yet
  exec1("SELECT sp_addVault('v5', '', '', '', NULL, gen_random_uuid(), 5)");
  exec1("SELECT sp_addVault('v9', '', '', '', NULL, gen_random_uuid(), 9)");
  exec1("UPDATE vault SET DedupType = 'C' WHERE VaultID = 9");
  exec1("UPDATE vault SET DedupType = 'V' WHERE VaultID = 5");
  // With vault 5 at V and vault 9 at C the customer gets V, the level of the vault with the lower
  // number.
  EXPECT_EQ(exec1(level, {exec1(add, {"second"})}), "V");
  // An identity given explicitly moves the next one past it.
  const std::string billing =
      exec1("SELECT sp_addbilling(CustomerID, 'code') FROM customer WHERE ShortName = 'second'");
  const std::string customer = exec1("SELECT CustomerID FROM customer WHERE ShortName = 'second'");
  const std::string location = "SELECT sp_addlocation($1, $2, '', '', '', '', '', '', '', '', '', '', $3)";
  const std::string first = exec1(location, {customer, "a", billing});
  // If first is 5, given is 15, a number the sequence has not reached. The next plain add must
  // then answer 16. Had the sequence stayed behind, it would answer 6, and the tenth add would
  // meet the row 15.
  const std::string given = std::to_string(std::stoi(first) + 10);
  EXPECT_EQ(exec1("SELECT sp_addlocationexplicit($1, $2, 'b', '', '', '', '', '', '', '', '', '', '', $3)",
                  {given, customer, billing}),
            given);
  EXPECT_EQ(exec1(location, {customer, "c", billing}), std::to_string(std::stoi(given) + 1));
}

// The column order the callers read the account, user and computer lookups in.
TEST_F(StoredProcedures, AccountTreeLookupsRefusalsAndBackupTypes) {
  buildFixture();
  buildReplication();
  // Column numbers below 1 belong to the server's system columns. The names are joined by number,
  // so the text gives the order of the columns, on which callers that read by position depend; a
  // column put in the middle fails here.
  const std::string columns =
      "SELECT string_agg(attname, ',' ORDER BY attnum) FROM pg_attribute WHERE attrelid = $1::regclass AND attnum > 0";
  EXPECT_EQ(exec1(columns, {"accountdetails"}),
            "vaultaccountid,customerlocationid,vaultid,shortname,description,archivepath,creationdate,isactive,"
            "secondarygroup,operatingmode");
  EXPECT_EQ(exec1(columns, {"userdetails"}),
            "userid,vaultaccountid,username,password,description,archivepath,creationdate,isactive,secondarygroup,"
            "restrictiontypeid,restrictionvalue");
  EXPECT_EQ(exec1(columns, {"computerdetails"}),
            "customercomputerid,customerlocationid,hostname,systemname,domain,networkaddress,ostype,osversion,"
            "agentversion,agenttype,agentclaimcount,path,pathformattingpolicy,guid");

  // Lists by name; a user with two restrictions has a row for each.
  exec1(
      "INSERT INTO restriction (UserID, RestrictionTypeID, RestrictionValue) VALUES (@user, 2, 'n'), (@user, 1, 'i')");
  // Restriction 2 was inserted before 1 and is listed after it, so the rows are sorted by type
  // within a user. eve has no restriction and still gets a row, with nulls.
  EXPECT_EQ(exec1("SELECT UserName, RestrictionTypeID, RestrictionValue FROM sp_SelectUserByAccountID(@account)"),
            "bob,1,i|bob,2,n|eve,NULL,NULL");
  exec1("SELECT sp_addvaultaccount(@location, 1, 'aaa', '', NULL, NULL, 1, NULL, 0)");
  EXPECT_EQ(exec1("SELECT ShortName FROM sp_SelectAccountsByVaultID(1)"), "aaa|acct");
  // The 0 passed as agent type means that no type is stored, and the claim count 9 is dropped with
  // it: the list shows 0 and 1 for alpha.
  exec1("SELECT sp_addcomputer(@location, @user, 'alpha', '', '', '', '', '', '', 0, gen_random_uuid(), 9)");
  // Without an agent type a computer answers type 0 with claim count 1.
  EXPECT_EQ(exec1("SELECT HostName, AgentType, AgentClaimCount FROM sp_getComputersByLocation(@location)"),
            "alpha,0,1|host,1,2");

  // A bad restriction undoes the new user, or the whole update.
  const std::string users = "SELECT string_agg(UserName || ':' || Password, ' ' ORDER BY UserName) FROM \"user\"";
  const std::string restrictions =
      "SELECT string_agg(UserID || ':' || RestrictionTypeID || ':' || RestrictionValue, ' ' ORDER BY "
      "RestrictionTypeID) "
      "FROM restriction";
  const std::string before = exec1(users) + "/" + exec1(restrictions);
  // Two restrictions that are refused: type 5, and type 1 with a value of 40 characters. Either
  // way the caller gets the procedure's own text, which differs between adding and updating a
  // user.
  for (const std::vector<std::string>& restriction :
       std::vector<std::vector<std::string>>{{"5", "x"}, {"1", std::string(40, '1')}}) {
    expectError("SELECT sp_addvaultuser(@account, 'zed', 'pw', '', NULL, NULL, 1, NULL, $1, $2)", restriction,
                "Could not add user restriction");
    expectError("SELECT sp_updateUser(@user, @account, 'bob', 'changed', '', NULL, NULL, 0, NULL, $1, $2)", restriction,
                "Could not update user restriction");
    EXPECT_EQ(exec1(users) + "/" + exec1(restrictions), before);
  }
  // One of the two arguments alone adds no restriction.
  exec1("SELECT sp_addvaultuser(@account, 'zed', 'pw', '', NULL, NULL, 1, NULL, 1, NULL)");
  EXPECT_EQ(exec1(restrictions), ids("@user:1:i @user:2:n"));

  // The only user of a computer stays, with the point in one text and not the other.
  const std::string links =
      "SELECT string_agg(ComputerID || ':' || UserID, ' ' ORDER BY ComputerID, UserID) FROM computeruser";
  // Rendered as computer:user pairs in a set order, so the links can be compared as one text after
  // several removals. At this point bob is the one user of both host and alpha.
  const std::string linksBefore = exec1(links);
  const std::string refused = errorOf("SELECT sp_removeuser(@user)");
  EXPECT_NE(refused.find("Orphaned computer detected"), std::string::npos) << refused;
  // The text of sp_removeuser has no full stop and that of the two link removals has one. A search
  // for the text without the stop would accept both, so its absence is checked separately.
  EXPECT_EQ(refused.find("detected."), std::string::npos) << refused;
  expectError("SELECT sp_removeComputerUserByUserID(@user)", {}, "Orphaned computer detected.");
  EXPECT_EQ(exec1(links), linksBefore);
  EXPECT_EQ(exec1("SELECT count(*) FROM \"user\" WHERE UserID = @user"), "1");
  // Shared with eve: eve's links may go, bob may go, and the computers keep eve.
  exec1("INSERT INTO computeruser (ComputerID, UserID, Mode) SELECT ComputerID, @user2, 2 FROM computeruser");
  // bob still has a link to both computers, so eve's can go without leaving one empty, and the
  // links are back to what they were.
  exec1("SELECT sp_removeComputerUserByUserID(@user2)");
  EXPECT_EQ(exec1(links), linksBefore);
  exec1("INSERT INTO computeruser (ComputerID, UserID, Mode) SELECT ComputerID, @user2, 2 FROM computeruser");
  // Removing by computer would take all its users at once, so it is refused even with two of them
  // linked.
  expectError("SELECT sp_removeComputerUserByComputerID(@computer)", {}, "Orphaned computer detected.");
  exec1("SELECT sp_removeuser(@user)");
  EXPECT_EQ(exec1("SELECT count(*) FROM \"user\" WHERE UserID = @user"), "0");
  EXPECT_EQ(exec1("SELECT count(DISTINCT UserID) || ',' || count(*) FROM computeruser"), "1,2");

  // Access: the user's own customer only.
  keep("other", "SELECT sp_addcustomer('Other', 'other', '', '', '', '', '', '', '', '', '', '')");
  keep("otherLocation",
       "SELECT sp_addlocation(@other, 'Far', '', '', '', '', '', '', '', '', '', '', sp_addbilling(@other, 'o1'))");
  // eve is made the user of this computer although it belongs to another customer, which the
  // access check below depends on.
  keep("otherComputer",
       "SELECT ComputerID FROM sp_addcomputer(@otherLocation, @user2, 'far', '', '', '', '', '', '', 0, "
       "gen_random_uuid(), 1)");
  keep("otherTask",
       "INSERT INTO task (VaultID, CustomerComputerID, TaskName, GUID) VALUES (1, @otherComputer, 'T', "
       "gen_random_uuid()) RETURNING TaskID");
  // The four answers are eve on acme's task, eve on the other customer's task, an unknown user and
  // an unknown task. The second is 0 in spite of eve's link to that computer, so the customer
  // decides and not the link. Unknown ids answer 0 and raise no error.
  EXPECT_EQ(exec1("SELECT sp_validateUserAccess(@user2, @task), sp_validateUserAccess(@user2, @otherTask), "
                  "sp_validateUserAccess(-1, @task), sp_validateUserAccess(@user2, -1)"),
            "1,0,0,0");

  // New backup types on the default rows; a known name keeps its identifier.
  EXPECT_EQ(exec1("SELECT sp_addbackuptype('Tape Agent', '', 1), sp_addbackuptype('Mail', '', 0), "
                  "sp_addbackuptype('fileBACKUP', '', 0)"),
            "7,112,100");
  // The last argument tells agent types, 1, from plug-in types, 0, and the two are numbered apart:
  // six agent types end at 6, so Tape Agent gets 7, and twelve plug-in types start at 100, so Mail
  // gets 112. fileBACKUP is known as 100 and adds no row, which makes 6 + 12 + 2 = 20.
  EXPECT_EQ(exec1("SELECT count(*) FROM backuptypelookup"), "20");
  // An agent type replaces the computer's other agent type; plug-in types add up.
  const std::string types =
      "SELECT string_agg(BackupTypeID || ':' || ClaimCount, ' ' ORDER BY BackupTypeID) FROM computersbackuptypes "
      "WHERE ComputerID = @computer";
  // Type 1 is gone from the list read next and 3 has taken its place with the new count, while the
  // plug-in type 100 is untouched.
  EXPECT_EQ(exec1("SELECT sp_setcomputerbackuptypes(@computer, 'Desktop Agent', 4)"), "3");
  EXPECT_EQ(exec1(types), "3:4 100:3");
  // Both names lead to 101. The second call sets the count to 6 and does not add it to the 1, as
  // the list below shows.
  EXPECT_EQ(exec1("SELECT sp_setcomputerbackuptypes(@computer, 'EXCH', 1), "
                  "sp_setcomputerbackuptypes(@computer, 'exchange_vss', 6)"),
            "101,101");
  EXPECT_EQ(exec1(types), "3:4 100:3 101:6");
  expectError("SELECT sp_setcomputerbackuptypes(@computer, 'nope', 1)", {}, "Not existing BackupType specified");
  EXPECT_EQ(exec1(types), "3:4 100:3 101:6");
  // sp_updateComputer without an agent type sets every claim count.
  exec1("SELECT sp_updateComputer(@location, @computer, 'host', '', '', '', '', '', '', 0, gen_random_uuid(), 8)");
  // With agent type 0 there is no single type to set, so the 8 goes to all three rows; with a type
  // given, as in the catalogue's call, the plug-in's count stays at 3.
  EXPECT_EQ(exec1(types), "3:8 100:8 101:8");
}

// Tokens are written with "/" for the separator chr(1) here.
std::string token(std::string text) {
  // The slash makes the separator readable in the lists of cases. It also means that a case cannot
  // hold a real slash inside a field.
  std::replace(text.begin(), text.end(), '/', '\x01');
  return text;
}

TEST_F(StoredProcedures, ParentChainsAndIgnorableEventsByKind) {
  buildFixture();
  buildReplication();
  // The chain gives GUIDs in upper case, while the uuid type prints them in lower case, so the
  // expected form is kept in upper case. The computer's GUID is random in the fixture, hence a
  // name and no constant.
  keep("cguid", "SELECT upper(GUID::text) FROM customercomputer WHERE CustomerComputerID = @computer");
  const std::string taskGUID = "6F9619FF-8B86-D011-B42D-00C04FC964FF";
  const std::string chainError = "Could not get replication parent token chain for token";
  // Braces around a GUID are taken off, as the S token shows, whose parent T has none. A GUID
  // without hyphens is an error, although the server's uuid type by itself would accept that form.
  struct Chain {
    std::string token;
    std::string expected;  // return value and the parents, or "error"
  };
  // The number at the start counts the parents, nearest first: A/a/b/c gives 3 with L/a/b, C/a and
  // V/1. Tokens at the top, like V/1 and CFG/, answer 1 with no parents. 0 means that the object
  // is looked up and not found, -1 that the kind is not known or no separator follows it. For U, A
  // and L the parents' names are taken from the token itself, so a and b need not exist.
  const std::vector<Chain> chains = {
      {"T/" + taskGUID, "4 CM/@cguid L/acme/HQ C/acme V/1"},
      {"T/11111111-2222-3333-4444-555555555555", "0"},
      {"TA/" + taskGUID + "/x", "5 T/" + taskGUID + " CM/@cguid L/acme/HQ C/acme V/1"},
      {"S/{" + taskGUID + "}/3/", "5 T/" + taskGUID + " CM/@cguid L/acme/HQ C/acme V/1"},
      {"CM/@cguid", "3 L/acme/HQ C/acme V/1"},
      {"CA/@cguid/x", "4 CM/@cguid L/acme/HQ C/acme V/1"},
      {"CF/@cguid/", "4 CM/@cguid L/acme/HQ C/acme V/1"},
      {"CBT/@cguid/1", "4 CM/@cguid L/acme/HQ C/acme V/1"},
      {"CUA/@cguid/bob", "4 CM/@cguid L/acme/HQ C/acme V/1"},
      {"CM/" + taskGUID, "0"},
      {"B/B1", "2 C/acme V/1"},
      {"B/zz", "0"},
      {"C/ACME", "1 V/1"},
      {"C/none", "0"},
      {"L/acme/anywhere", "2 C/acme V/1"},
      {"A/a/b/c", "3 L/a/b C/a V/1"},
      {"U/a/b/c/d", "4 A/a/b/c L/a/b C/a V/1"},
      {"VA/3", "1 V/3"},
      {"V/1", "1"},
      {"CFG/", "1"},
      {"RSV/", "1"},
      {"CMD/x", "1"},
      {"SVS/", "1"},
      {"RR/", "1"},
      {"RN/", "2 CFG/ V/1"},
      {"RC/x", "2 CFG/ V/1"},
      {"RP/PKG", "2 CFG/F0EEBC99-9C0B-4EF8-BB6D-6BB9BD380A55 V/1"},
      {"RP/free", "2 CFG/ V/1"},
      // Kinds the chain does not know, and tokens without a separator.
      {"XX/anything", "-1"},
      {"", "-1"},
      {"RSV", "-1"},
      {"CM", "-1"},
      {"c/acme", "-1"},
      // Fields that are missing or of the wrong kind.
      {"CM/not a guid", "error"},
      {"CM/", "error"},
      {"CM/@cguid/", "error"},
      {"T/a0eebc999c0b4ef8bb6d6bb9bd380a11", "error"},
      {"CA/@cguid", "error"},
      {"VA/x", "error"},
      {"L/acme", "error"},
      {"A/a/b", "error"},
      {"U/a/b/c", "error"},
      // Only the first 260 characters count.
      {"C/" + std::string(300, 'a'), "0"},
  };
  for (const Chain& chain : chains) {
    const std::string text = token(ids(chain.token));
    // The parents come back as an array. They are joined by blanks, and rtrim takes off the blank
    // that is left when there are none, so a token at the top reads 1 and not 1 with a blank
    // behind it.
    const std::string sql =
        "SELECT return_value || rtrim(' ' || replace(array_to_string(parents, ' '), chr(1), '/')) "
        "FROM sp_getReplicationParentChain($1)";
    if (chain.expected == "error") {
      const std::string error = errorOf(sql, {text});
      // The message repeats the token as it was passed, separators included, followed by a colon.
      // The cause that comes after it is left open here.
      EXPECT_NE(error.find(chainError + " \"" + text + "\" : "), std::string::npos) << chain.token << "\n" << error;
    } else {
      EXPECT_EQ(exec1(sql, {text}), ids(chain.expected)) << chain.token;
    }
  }

  // Ignorable: the object the chain starts from is gone, or the GUID field is
  // no GUID; configuration events never.
  struct Ignorable {
    std::string token;
    // 0 marks a configuration event, which is not ignorable even when its object is gone: C/nobody
    // gives 1 with type 1 and 0 with type 0.
    int type;
    std::string expected;
  };
  // Some kinds are looked up and others are not: A/nobody/y/z gives 0 though the customer does not
  // exist, while L/none/HQ gives 1. CM/ has an empty GUID field and gives 1, whereas CM without a
  // separator is no known token and gives 0, as XX/1 does. Braces around a GUID do no harm, as in
  // the chain.
  const std::vector<Ignorable> ignorables = {
      {"C/acme", 1, "0"},
      {"C/nobody", 1, "1"},
      {"C/nobody", 0, "0"},
      {"B/b1", 2, "0"},
      {"B/zz", 1, "1"},
      {"L/acme/x", 1, "0"},
      {"L/none/HQ", 1, "1"},
      {"CM/@cguid", 1, "0"},
      {"CM/" + taskGUID, 1, "1"},
      {"CM/", 1, "1"},
      {"CM/not a guid", 1, "1"},
      {"CM/not a guid", 0, "0"},
      {"CA/@cguid/x", 1, "0"},
      {"CUA/", 1, "1"},
      {"T/" + taskGUID, 1, "0"},
      {"TA/{" + taskGUID + "}/x", 1, "0"},
      {"S/11111111-2222-3333-4444-555555555555/1", 3, "1"},
      {"S//x", 1, "1"},
      {"V/1", 1, "0"},
      {"U/x/y/z/w", 1, "0"},
      {"A/nobody/y/z", 1, "0"},
      {"RP/none", 1, "0"},
      {"XX/1", 1, "0"},
      {"", 1, "0"},
      {"CM", 1, "0"},
  };
  // The fixture's event goes, so that the table holds the tokens of this list and nothing else
  // when the view is compared.
  exec1("DELETE FROM ReplicationEvent");
  for (const Ignorable& ignorable : ignorables) {
    const std::vector<std::string> params = {token(ids(ignorable.token)), std::to_string(ignorable.type)};
    EXPECT_EQ(exec1("SELECT EventIgnorable($1, $2)", params), ignorable.expected) << ignorable.token;
    // The token is stored whatever its form, so the view has to answer for malformed ones too.
    exec1(
        "INSERT INTO ReplicationEvent (ReplicationToken, ProcessedAt, Status, RChannelID, EventType, "
        "RecursionLevel) VALUES ($1, now(), 0, @channel, $2, 0)",
        params);
  }
  // The queue's view answers the same for every stored event.
  EXPECT_EQ(exec1("SELECT count(*) FROM replicationeventstate s "
                  "WHERE s.Ignorable <> EventIgnorable(s.ReplicationToken, s.EventType)"),
            "0");
}

// Tokens peers cause may be anything: a seeded run of tokens built from kinds,
// separators and fragments gives rows, 0, -1 or the chain's error, never
// another error, and the queue's view agrees with EventIgnorable on each.
TEST_F(StoredProcedures, SeededTokensNeverFailOtherwise) {
  buildFixture();
  buildReplication();
  // The computer's GUID goes in as the server prints it, in lower case, so some tokens lead to a
  // real computer; the fixed GUID among the fragments is the task's.
  const std::string computerGUID = exec1("SELECT GUID FROM customercomputer WHERE CustomerComputerID = @computer");
  // Known kinds stand beside near misses: an empty one, c in lower case, T with a blank behind it
  // and a lone brace.
  const std::vector<std::string> kinds = {"V",  "VA", "CFG", "RSV", "CMD", "SVS", "RR", "B", "C", "L",
                                          "CM", "CA", "CF",  "CBT", "CUA", "T",   "TA", "S", "A", "U",
                                          "RN", "RC", "RP",  "XX",  "",    "c",   "T ", "{"};
  // GUIDs come whole, in braces, without hyphens and one character short, next to a number too
  // large for a 32-bit integer and characters that have a meaning in SQL strings or in LIKE. The
  // 120 letters, taken three times, pass the limit of 260 characters.
  const std::vector<std::string> fragments = {"",
                                              "acme",
                                              "HQ",
                                              "acct",
                                              "b1",
                                              "pkg",
                                              "1",
                                              "-1",
                                              "99999999999",
                                              "x",
                                              " ",
                                              "'",
                                              "%",
                                              "\\",
                                              "{",
                                              "}",
                                              "6F9619FF-8B86-D011-B42D-00C04FC964FF",
                                              "{6f9619ff-8b86-d011-b42d-00c04fc964ff}",
                                              "6F9619FF8B86D011B42D00C04FC964FF",
                                              "6F9619FF-8B86-D011-B42D-00C04FC964F",
                                              computerGUID,
                                              "00000000-0000-0000-0000-000000000000",
                                              std::string(120, 'z')};
  // The sequence of mt19937 for a given seed is laid down by the C++ standard, and the remainder
  // is used where a distribution class would be free to differ between libraries. A failure can
  // thus be repeated, apart from the computer's GUID, which is new with each fixture.
  std::mt19937 random(20261213);
  std::string tokens;
  for (int i = 0; i < 10000; ++i) {
    std::string text = kinds[random() % kinds.size()];
    const int pieces = static_cast<int>(random() % 6);
    for (int piece = 0; piece < pieces; ++piece) {
      // Four times in five a separator goes in front of a piece. Otherwise the piece is glued on,
      // so C and acme give C/acme or Cacme, the latter a kind that does not exist.
      if (random() % 5 != 0) text += '\x01';
      text += fragments[random() % fragments.size()];
    }
    // The line break can serve as the end mark because no kind or fragment holds one. All tokens
    // then go to the server as a single parameter instead of in ten thousand calls.
    tokens += text + '\n';
  }
  // WITH ORDINALITY numbers the lines, and the remainder by 3 spreads the event types 0, 1 and 2
  // over the tokens. rtrim takes the last line break off, else a surplus empty token would follow;
  // empty tokens in the middle stay.
  exec1(
      "CREATE TEMPORARY TABLE tokens AS SELECT t AS token, n % 3 AS type "
      "FROM string_to_table(rtrim($1, E'\\n'), E'\\n') WITH ORDINALITY AS s(t, n)",
      {tokens});
  exec1("CREATE TEMPORARY TABLE failures (token text, error text)");
  // A block with EXCEPTION runs as a subtransaction, so an error ends the one token's block and
  // the loop goes on. An answer is accepted when it is -1, 0 or the number of parents, or 1 with
  // no parents; an error is accepted when it begins with the chain's own text. Anything else goes
  // into the table, with the number or the error.
  db_->exec(
      "DO $$ DECLARE item record; chain record; BEGIN "
      "FOR item IN SELECT token FROM tokens LOOP "
      "  BEGIN SELECT * INTO chain FROM sp_getReplicationParentChain(item.token); "
      "    IF chain.return_value NOT IN (-1, 0) AND chain.return_value <> cardinality(chain.parents) "
      "       AND NOT (chain.return_value = 1 AND cardinality(chain.parents) = 0) THEN "
      "      INSERT INTO failures VALUES (item.token, 'count ' || chain.return_value); END IF; "
      "  EXCEPTION WHEN OTHERS THEN "
      "    IF SQLERRM NOT LIKE 'Could not get replication parent token chain for token %' THEN "
      "      INSERT INTO failures VALUES (item.token, SQLERRM); END IF; "
      "  END; "
      "END LOOP; END $$");
  // rtrim would also swallow empty tokens at the very end of the text, so the count makes sure
  // that all of them arrived.
  EXPECT_EQ(exec1("SELECT count(*) FROM tokens"), "10000");
  // string_agg over no rows is null, so NULL means that nothing failed. Otherwise the text names
  // each token and its error, with slashes for the separators, in the form the list of chains
  // above uses.
  EXPECT_EQ(exec1("SELECT replace(string_agg(token || ': ' || error, E'\\n'), chr(1), '/') FROM failures"), "NULL");

  exec1("DELETE FROM ReplicationEvent");
  // The whole set is stored as events, the malformed tokens too, so the view has to work them all
  // out in a single query; one error there would fail the query.
  exec1(
      "INSERT INTO ReplicationEvent (ReplicationToken, ProcessedAt, Status, RChannelID, EventType, RecursionLevel) "
      "SELECT token, now(), 0, @channel, type, 0 FROM tokens");
  EXPECT_EQ(exec1("SELECT count(*) FROM replicationeventstate s "
                  "WHERE s.Ignorable <> EventIgnorable(s.ReplicationToken, s.EventType)"),
            "0");
  // Both kinds of answer occur, so the comparison means something.
  EXPECT_EQ(exec1("SELECT count(DISTINCT Ignorable) FROM replicationeventstate"), "2");
}

TEST_F(StoredProcedures, ReplicationQueuePurgingSessionsPackagesAndSatellites) {
  buildFixture();
  buildReplication();
  // Events of a customer that is then removed are ignorable, except configuration events.
  keep("gone", "SELECT sp_addcustomer('Gone', 'gone', '', '', '', '', '', '', '', '', '', '')");
  // The parameters are the token, the age, whether it is processed, the status and the type. The
  // age sets EventTime and ProcessedAt alike, counted from the same now(), so the order by time is
  // exact.
  const std::string event =
      "INSERT INTO ReplicationEvent (ReplicationToken, EventTime, Processed, ProcessedAt, Status, RChannelID, "
      "EventType, RecursionLevel) VALUES ($1, now() AT TIME ZONE 'UTC' - $2::interval, $3, now() AT TIME ZONE 'UTC' - "
      "$2::interval, $4, @channel, $5, 0) RETURNING REventID";
  const std::string gone = token("C/gone");
  // The two events differ in type alone, 0 and 1, so a difference in what happens to them once the
  // customer is gone comes from the type.
  keep("goneConfig", event, {gone, "0", "0", "0", "0"});
  keep("goneData", event, {gone, "0", "0", "0", "1"});
  // The events stay in the table when the customer goes. C/gone then names nobody, which makes
  // goneData ignorable, while goneConfig is spared by its type 0.
  exec1("SELECT sp_removeCustomerByCustomerID(@gone)");
  // Seven more events of acme's task, of types 2, 1 and 0, with statuses and processing times.
  const std::string task = token("T/6F9619FF-8B86-D011-B42D-00C04FC964FF");
  // The names give the type and a letter: t1b is the second event of type 1. Ages run from 1 to 7
  // minutes in the order of insertion, so of these seven the later an event is added the older it
  // is, and an order by id differs from one by time.
  keep("t2a", event, {task, "1 minute", "0", "0", "2"});
  keep("t1a", event, {task, "2 minutes", "0", "1", "1"});
  keep("t0a", event, {task, "3 minutes", "0", "1", "0"});
  keep("t1b", event, {task, "4 minutes", "0", "0", "1"});
  keep("t0b", event, {task, "5 minutes", "0", "0", "0"});
  keep("t1c", event, {task, "6 minutes", "0", "2", "1"});
  keep("t2b", event, {task, "7 minutes", "0", "0", "2"});

  // Ten events are stored and nine listed: goneData is left out as ignorable. The list goes by id
  // and not by time, since t2a with 1 minute comes before t2b with 7.
  EXPECT_EQ(exec1("SELECT REventID FROM sp_getNewReplicationEvents()"),
            ids("@event|@goneConfig|@t2a|@t1a|@t0a|@t1b|@t0b|@t1c|@t2b"));
  // At most the count, configuration events first, then by status and processing time.
  EXPECT_EQ(exec1("SELECT REventID FROM sp_getNewReplicationEventsByChannelID(@channel, 5)"),
            ids("@t0b|@goneConfig|@t0a|@t1b|@event"));
  EXPECT_EQ(exec1("SELECT count(*) FROM sp_getNewReplicationEventsByChannelID(@channel, 0)"), "0");
  EXPECT_EQ(exec1("SELECT count(*) FROM sp_getNewReplicationEventsByChannelID(-1, 5)"), "0");
  // Type 1 holds t1b and the fixture's event at status 0, and t1a and t1c at 1 and 2; the first
  // two fill the limit, the older one in front. The same order is seen in the five above, where
  // t2b, though the oldest, has no place because its type comes later.
  EXPECT_EQ(exec1("SELECT REventID FROM sp_getNewReplicationEventsByType(@channel, 1, 2)"), ids("@t1b|@event"));
  // One event from the fixture, two of the removed customer and seven of the task. This count
  // takes goneData in, although the lists above leave it out.
  EXPECT_EQ(exec1("SELECT sp_getPendingReplicationEventsCount()"), "10");

  // Pending: not carried by a session, status below 3, oldest first.
  exec1("UPDATE ReplicationEvent SET Status = 3 WHERE REventID = @t2b");
  exec1("SELECT sp_addReplicationSessionEvent(@session, @t0b)");
  // t2b with 7 minutes is out by its status 3, and t0b with 5 because the session carries it. That
  // leaves t1c with 6 minutes, t1b with 4 and t0a with 3 at the head.
  EXPECT_EQ(exec1("SELECT REventID FROM sp_getPendingReplicationEvents() LIMIT 3"), ids("@t1c|@t1b|@t0a"));

  // Purging entry type 1: processed events past the lifetime (1800 s when the
  // parameter is missing) and ignorable events.
  exec1("SELECT deleteGlobalParam('ProcessedEventLifetime')");
  // 31 minutes here against 29 for t1c: the fallback of 1800 seconds is 30 minutes and lies
  // between the two, so t1a has to go and t1c to stay.
  exec1(
      "UPDATE ReplicationEvent SET Processed = 1, EventTime = now() AT TIME ZONE 'UTC' - interval '31 minutes', "
      "ProcessedAt = now() AT TIME ZONE 'UTC' - interval '31 minutes' "
      "WHERE REventID = @t1a");
  exec1(
      "UPDATE ReplicationEvent SET Processed = 1, EventTime = now() AT TIME ZONE 'UTC' - interval '29 minutes', "
      "ProcessedAt = now() AT TIME ZONE 'UTC' - interval '29 minutes' "
      "WHERE REventID = @t1c");
  exec1("SELECT sp_purgeReplicationEntries(1)");
  const std::string remaining = "SELECT string_agg(REventID::text, ' ' ORDER BY REventID) FROM ReplicationEvent";
  // Two events are gone: t1a by its age and goneData as ignorable, though it is neither processed
  // nor old. goneConfig, with the same token, stays.
  EXPECT_EQ(exec1(remaining), ids("@event @goneConfig @t2a @t0a @t1b @t0b @t1c @t2b"));
  // 600 seconds are 10 minutes, which t1c with 29 is now past. The parameter was deleted above, so
  // this also puts it back.
  exec1("SELECT updateGlobalParam('ProcessedEventLifetime', '600')");
  exec1("SELECT sp_purgeReplicationEntries(1)");
  EXPECT_EQ(exec1(remaining), ids("@event @goneConfig @t2a @t0a @t1b @t0b @t2b"));
  // The entry types are 1 and 2; 0 and null are refused like the 3 in the catalogue's call.
  expectError("SELECT sp_purgeReplicationEntries(0)", {}, "Unknown entry type");
  expectError("SELECT sp_purgeReplicationEntries(NULL)", {}, "Unknown entry type");

  // Entry type 2: completed sessions that started before the lifetime.
  const std::string session =
      "INSERT INTO ReplicationSession (RPackage, StartTime, TotalReplicated, Replicated, Traffic, CurrentStatus) "
      "VALUES (@package, now() AT TIME ZONE 'UTC' - $1::interval, 0, 0, 0, $2) RETURNING RSessionID";
  // Status 6 is a completed session and 2 one that is not. oldDone meets both conditions for being
  // purged, newDone fails by its age and oldRunning by its status, so neither age nor status alone
  // is enough.
  keep("oldDone", session, {"1 hour", "6"});
  keep("newDone", session, {"10 minutes", "6"});
  keep("oldRunning", session, {"1 hour", "2"});
  exec1("SELECT sp_addReplicationSessionEvent(@oldDone, @t2a)");  // a session's events do not keep it
  exec1("SELECT sp_purgeReplicationEntries(2)");
  const std::string sessions = "SELECT string_agg(RSessionID::text, ' ' ORDER BY RSessionID) FROM ReplicationSession";
  EXPECT_EQ(exec1(sessions), ids("@session @newDone @oldRunning"));
  // 300 seconds are 5 minutes and newDone is 10 minutes old, so it goes now. oldRunning stays
  // although it is an hour old.
  exec1("SELECT updateGlobalParam('CompletedSessionLifetime', '300')");
  exec1("SELECT sp_purgeReplicationEntries(2)");
  EXPECT_EQ(exec1(sessions), ids("@session @oldRunning"));

  // Starts more than a calendar year back are refused and write nothing.
  const std::string events = exec1("SELECT count(*) FROM ReplicationEvent");
  // The year is counted back from the current one, and the day is the last of that year. In
  // January 2030 the call with 2 asks for the end of 2028, little more than a year before, and is
  // refused; the session below with 1 asks for 1 January 2029 and is accepted. The calendar year
  // decides, not a span of 365 days.
  const std::string addEvent =
      "SELECT sp_addReplicationEvent('V' || chr(1) || '1', make_timestamp(extract(year FROM now())::integer - $1, 12, "
      "31, 23, 0, 0), 0, 0, NULL, 0, 0, 0, NULL, @channel, 1, 0)";
  expectError(addEvent, {"2"}, "Invalid replication event start time");
  EXPECT_EQ(exec1("SELECT count(*) FROM ReplicationEvent"), events);
  const std::string lastYear = exec1(addEvent, {"1"});
  // The processing time was passed as null and is taken from the event time. In the catalogue's
  // call it was given, but earlier than the event, and was raised to the event time too.
  EXPECT_EQ(exec1("SELECT ProcessedAt = EventTime FROM ReplicationEvent WHERE REventID = $1", {lastYear}), "t");
  const std::string addSession =
      "SELECT sp_addReplicationSession(NULL, @package, make_timestamp(extract(year FROM now())::integer - $1, 1, 1, 0, "
      "0, 0), 0, 0, 0, 1, NULL, NULL) > 0";
  expectError(addSession, {"2"}, "Invalid session start time");
  EXPECT_EQ(exec1(addSession, {"1"}), "t");

  // Zero channel, node and satellite ids are stored as NULL.
  const std::string channel = exec1("SELECT sp_addReplicationChannel('zero', 0, 0, 1, 0)");
  // 0 stands for none in these arguments, and a reader of the table finds null there and no 0 to
  // treat as an id.
  EXPECT_EQ(exec1("SELECT RNode1ID, RNode2ID, SatelliteID FROM ReplicationChannel WHERE RChannelID = $1", {channel}),
            "NULL,NULL,NULL");
  // The satellite is the second argument here, but the last one when a channel is added, and both
  // are plain numbers, so a mix-up raises no type error.
  exec1("SELECT sp_updateReplicationChannel('zero', @satellite, @node1, 0, 1, $1)", {channel});
  EXPECT_EQ(exec1("SELECT RNode1ID, RNode2ID, SatelliteID FROM ReplicationChannel WHERE RChannelID = $1", {channel}),
            ids("@node1,NULL,@satellite"));
  exec1("UPDATE ReplicationNode SET RChannelID = @channel WHERE RNodeID = @node2");
  exec1("SELECT sp_updateReplicationNode('10.0.0.2', 1, 2, 'u', 'd', 'p', 'e', 0, 0, NULL, @node2)");
  EXPECT_EQ(exec1("SELECT RChannelID FROM ReplicationNode WHERE RNodeID = @node2"), "NULL");

  // Packages by customer: the customer's satellites' packages and those no satellite names.
  keep("free", "SELECT sp_addReplicationPackage(@channel, 'free', 1, 1, 0, 0, 0, NULL)");
  // Package free has mode 0 and no satellite; theirs has mode 3 and is named by the satellite of
  // the other customer made next. The fixture's package belongs to acme's satellite. These three
  // are the cases the lookup by customer has to tell apart.
  keep("theirs", "SELECT sp_addReplicationPackage(@channel, 'theirs', 1, 1, 0, 0, 3, NULL)");
  keep("other", "SELECT sp_addcustomer('Other', 'other', '', '', '', '', '', '', '', '', '', '')");
  keep("otherSatellite",
       "SELECT sp_addReplicationSatellite(@other, 'o', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, "
       "NULL, NULL, NULL, NULL, NULL, NULL, NULL, @theirs, gen_random_uuid(), NULL, NULL)");
  const std::string byCustomer =
      "SELECT string_agg(RPackageID::text, ' ') FROM sp_getReplicationPackagesByCustomerId($1)";
  EXPECT_EQ(exec1(byCustomer, {"@customer"}), ids("@package @free"));
  EXPECT_EQ(exec1(byCustomer, {"@other"}), ids("@free @theirs"));
  EXPECT_EQ(
      exec1("SELECT p.RPackageID FROM satellitevault s, sp_getSatelliteReplicationPackageByVaultGUID(s.VaultGUID) p "
            "WHERE s.SatelliteID = @otherSatellite"),
      ids("@theirs"));
  EXPECT_EQ(exec1("SELECT string_agg(RPackageID::text, ' ') FROM sp_getReplicationPackagesByMode(0)"),
            ids("@package @free"));
  EXPECT_EQ(exec1("SELECT SatelliteID, ShortName FROM sp_getSatelliteVaultsByCustomerID(@other)"),
            ids("@otherSatellite,other"));
  exec1("DELETE FROM satellitevault");
  // With the satellites gone no package is named by one, so all three are offered to the other
  // customer, the fixture's package included.
  EXPECT_EQ(exec1(byCustomer, {"@other"}), ids("@package @free @theirs"));

  // Statistics of an unknown satellite are refused while others exist.
  keep("again",
       "SELECT sp_addReplicationSatellite(@customer, 'a', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, "
       "NULL, NULL, NULL, NULL, NULL, NULL, NULL, @package, gen_random_uuid(), NULL, NULL)");
  expectError("SELECT sp_addSatelliteStatistics(@again + 1, 'x', '2026-01-01')", {},
              "Could not add satellite statistics. The satellite vault is not known.");
  EXPECT_EQ(exec1("SELECT count(*) FROM satellitevault WHERE Statistics IS NOT NULL"), "0");
  EXPECT_EQ(exec1("SELECT sp_addSatelliteStatistics(@again, 'x', '2026-01-01')"), ids("@again"));

  // An event or session a session link names goes with its links.
  keep("carried", event, {task, "0", "1", "0", "1"});
  // carried is linked to oldRunning and then removed; t0a is linked to oldRunning and that session
  // removed by its status; t1b is linked to the first session, which is removed by its id. So the
  // three ways of removal are covered, and in the last two the event has to survive.
  exec1("SELECT sp_addReplicationSessionEvent(@oldRunning, @carried)");
  exec1("SELECT sp_removeReplicationEventByEventID(@carried)");
  exec1("SELECT sp_addReplicationSessionEvent(@oldRunning, @t0a)");
  exec1("SELECT sp_removeReplicationSessionByCurrentStatus(2)");
  exec1("SELECT sp_addReplicationSessionEvent(@session, @t1b)");
  exec1("SELECT sp_removeReplicationSessionBySessionID(@session)");
  // The one session left is the one added for the start-time check, with status 1. No links
  // remain, and of the three events carried was removed itself while t0a and t1b outlive their
  // sessions, hence 2.
  EXPECT_EQ(exec1("SELECT (SELECT count(*) FROM ReplicationSession), (SELECT count(*) FROM ReplicationSessionEvents), "
                  "(SELECT count(*) FROM ReplicationEvent WHERE REventID IN (@carried, @t0a, @t1b))"),
            "1,0,2");

  // Purging the unprocessed events of a mode's channels, then all.
  exec1("SELECT sp_purgePendingReplicationModeEvents(1)");
  // No package on the channel has mode 1, so that purge leaves these events; the next one with 0
  // takes them, through the packages of mode 0 on the channel.
  EXPECT_EQ(exec1("SELECT sp_getPendingReplicationEventsCountByMode(0) > 0"), "t");
  exec1("SELECT sp_purgePendingReplicationModeEvents(0)");
  EXPECT_EQ(exec1("SELECT sp_getPendingReplicationEventsCountByMode(0), sp_getPendingReplicationEventsCount()"), "0,0");
}

// Every object kind's replication properties: add, get, update or set, with
// the package given by its GUID; an unknown GUID writes nothing.
TEST_F(StoredProcedures, ReplicationPropertiesOfEveryKind) {
  buildFixture();
  buildReplication();
  // One object kind with its table and its procedures. The test builds the statements from these
  // parts, so a new kind is one more row in the list.
  struct Kind {
    std::string table;
    std::string add, get, update;  // "" where the kind has none
    // Text that goes into the statement as it stands, so a string key brings its own SQL quotes,
    // as 'POOL-A' does.
    std::string keys;              // the object's key values, joined by ", "
    // Often the same as the key, but a computer's user is found by the user alone, and the pool is
    // looked up in another letter case than it was stored in.
    std::string lookup;            // what get takes
    // Written with a blank after the comma, as for a statement; row takes the blanks out for the
    // comparison.
    std::string extras, changed;   // values of the extra columns, as added and as updated
  };
  // Three alias kinds have no update, and the computer's backup types have no add, as their set
  // procedure makes the row. 15 kinds with 15 gets, 14 adds and 12 updates come to the 41 at the
  // end.
  const std::vector<Kind> kinds = {
      {"CustomerReplProp", "sp_addCustomerReplProperties", "sp_getCustomerReplProperties",
       "sp_updateCustomerReplProperties", "@customer", "@customer", "", ""},
      {"CustomerLocationReplProp", "sp_addCustomerLocationReplProperties", "sp_getCustomerLocationReplProperties",
       "sp_updateCustomerLocationReplProperties", "@location", "@location", "", ""},
      {"BillingMapReplProp", "sp_addBillingMapReplProperties", "sp_getBillingMapReplProperties",
       "sp_updateBillingMapReplProperties", "@billing", "@billing", "", ""},
      {"VaultAccountReplProp", "sp_addVaultAccountReplProperties", "sp_getVaultAccountReplProperties",
       "sp_updateVaultAccountReplProperties", "@account", "@account", "2", "5"},
      {"UserReplProp", "sp_addUserReplProperties", "sp_getUserReplProperties", "sp_updateUserReplProperties", "@user",
       "@user", "", ""},
      {"CustomerComputerReplProp", "sp_addComputerReplProperties", "sp_getComputerReplProperties",
       "sp_updateComputerReplProperties", "@computer", "@computer", "", ""},
      {"ComputerUserReplProp", "sp_addComputerUserReplProperties", "sp_getComputerByUserReplProperties",
       "sp_updateComputerUserReplProperties", "@computer, @user", "@user", "", ""},
      {"ComputerAliasReplProp", "sp_addComputerAliasReplProperties", "sp_getComputerAliasReplProperties", "", "@calias",
       "@calias", "", ""},
      {"ComputerBackupTypesReplProp", "", "sp_getComputerBackupTypesReplProperties",
       "sp_setComputerBackupTypesReplProperties", "@computer, 100", "@computer, 100", "", ""},
      {"TaskReplProp", "sp_addTaskReplProperties", "sp_getTaskReplProperties", "sp_updateTaskReplProperties", "@task",
       "@task", "1, 256", "3, 1024"},
      {"TaskAliasReplProp", "sp_addTaskAliasReplProperties", "sp_getTaskAliasReplProperties", "", "@alias", "@alias",
       "", ""},
      {"PoolReplProp", "sp_addPoolReplProperties", "sp_getPoolReplProperties", "sp_updatePoolReplProperties",
       "'POOL-A'", "'pool-a'", "", ""},
      {"VaultReplProp", "sp_addVaultReplProperties", "sp_getVaultReplProperties", "sp_updateVaultReplProperties", "1",
       "1", "", ""},
      {"VaultAliasReplProp", "sp_addVaultAliasReplProperties", "sp_getVaultAliasReplProperties", "", "@valias",
       "@valias", "", ""},
      {"SatelliteVaultReplProp", "sp_addSatelliteVaultReplProperties", "sp_getSatelliteVaultReplProperties",
       "sp_updateSatelliteVaultReplProperties", "@satellite", "@satellite", "", ""},
  };
  const std::string package = "'e0eebc99-9c0b-4ef8-bb6d-6bb9bd380a44'";
  const std::string unknown = "'99999999-9c0b-4ef8-bb6d-6bb9bd380a44'";
  // Adds the comma that parts the extras from the next argument, and nothing where a kind has
  // none, since a comma there would be stray and the statement invalid.
  const auto values = [](const std::string& extras) { return extras.empty() ? "" : extras + ","; };
  // The expected row is the package's GUID, the extras, the flag passed in and a 0. For a task
  // with extras 1, 256 and flag 0 this gives the GUID followed by ,1,256,0,0.
  const auto row = [&](const std::string& extras, const char* replicated) {
    std::string text = "e0eebc99-9c0b-4ef8-bb6d-6bb9bd380a44,";
    for (char c : extras) {
      if (c != ' ') text += c;
    }
    return text + (extras.empty() ? "" : ",") + replicated + ",0";
  };
  std::set<std::string> called;
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.table);
    const std::string count = "SELECT count(*) FROM " + kind.table;
    const std::string get = "SELECT * FROM " + kind.get + "(" + kind.lookup + ")";
    called.insert(lower(kind.get));
    if (!kind.add.empty()) {
      called.insert(lower(kind.add));
      // The statement is left open and is closed by the two calls below. For a task it begins
      // SELECT sp_addTaskReplProperties(@task, 1, 256, and goes on with 0, the GUID and the
      // bracket. An unknown GUID raises no error, as exec1 would throw on one.
      const std::string add = "SELECT " + kind.add + "(" + kind.keys + ", " + values(kind.extras);
      exec1(add + "0, " + unknown + ")");
      EXPECT_EQ(exec1(count), "0");
      exec1(add + "0, " + package + ")");
      EXPECT_EQ(exec1(get), row(kind.extras, "0"));
    }
    if (!kind.update.empty()) {
      called.insert(lower(kind.update));
      const std::string update = "SELECT " + kind.update + "(" + kind.keys + ", " + values(kind.changed);
      const std::string before = exec1(count);
      EXPECT_EQ(exec1(update + "1, " + unknown + ")"), "0");
      EXPECT_EQ(exec1(count), before);
      EXPECT_EQ(exec1(update + "1, " + package + ")"), "1");
      EXPECT_EQ(exec1(get), row(kind.changed, "1"));
      // One row in both histories: where there was an add the row was updated in place, and for
      // the backup types the set procedure made it.
      EXPECT_EQ(exec1(count), "1");
    }
    // The rows go with their package.
    db_->exec("SAVEPOINT package");
    // Deleting the package has to take the rows along. The rollback afterwards brings the package
    // back, because the kinds that follow need it.
    exec1("DELETE FROM ReplicationPackage");
    EXPECT_EQ(exec1(count), "0");
    db_->exec("ROLLBACK TO SAVEPOINT package");
  }
  std::set<std::string> catalogued;
  for (const Corvell::StoredProcedure& procedure : Corvell::storedProcedureCatalogue()) {
    // The expected names come from the catalogue, so a procedure added to this area without a row
    // in kinds fails. The area is a C string and is compared through std::string, since == on two
    // pointers would compare addresses.
    if (procedure.area == std::string("replication-properties")) catalogued.insert(lower(procedure.name));
  }
  EXPECT_EQ(called, catalogued);
  EXPECT_EQ(called.size(), 41u);
}

}  // namespace
