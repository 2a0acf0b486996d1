// The upgrade script (108) through the installer's SQL runner against this
// process's PostgreSQL cluster: on a database of the current shape, on one
// of an earlier release (tests/support/old_vault_database.h), and the
// replication-flag migration it leaves behind.

#include <gtest/gtest.h>

#include <libpq-fe.h>

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "foundation/settings.h"
#include "installer/db_configurator.h"
#include "installer/sql_client.h"
#include "installer/sql_lexer.h"
#include "installer/sql_scripts.h"
#include "installer/unexpected_error.h"
#include "tests/support/corvell_testing.h"
#include "tests/support/old_vault_database.h"
#include "tests/support/postgres_cluster.h"

namespace {

using vault_test::PgConnection;
using vault_test::PgResult;
using vault_test::PostgresCluster;

// One line per column (type, nullability, default), constraint, index,
// trigger, function definition, view and domain of the schema, sorted.
const char* const kSchemaLines = R"sql(
SELECT line FROM (
  SELECT 'column ' || c.table_name || '.' || c.column_name || ' ' || c.data_type
         || coalesce('(' || c.character_maximum_length || ')', '') || coalesce(' ' || c.domain_name, '')
         || CASE c.is_nullable WHEN 'YES' THEN ' null' ELSE ' not null' END
         || coalesce(' default ' || c.column_default, '') AS line
  FROM information_schema.columns c WHERE c.table_schema = current_schema()
  UNION ALL SELECT 'constraint ' || c.conrelid::regclass || '.' || c.conname || ' ' || pg_get_constraintdef(c.oid)
  FROM pg_constraint c WHERE c.connamespace = current_schema()::regnamespace
  UNION ALL SELECT 'index ' || i.indexdef FROM pg_indexes i WHERE i.schemaname = current_schema()
  UNION ALL SELECT 'trigger ' || t.tgname || ' on ' || t.tgrelid::regclass FROM pg_trigger t WHERE NOT t.tgisinternal
  UNION ALL SELECT 'function ' || pg_get_functiondef(p.oid) FROM pg_proc p
  WHERE p.pronamespace = current_schema()::regnamespace
  UNION ALL SELECT 'view ' || v.viewname || ' ' || v.definition FROM pg_views v WHERE v.schemaname = current_schema()
  UNION ALL SELECT 'type ' || t.typname || ' ' || format_type(t.typbasetype, t.typtypmod) FROM pg_type t
  WHERE t.typnamespace = current_schema()::regnamespace AND t.typtype = 'd'
) s ORDER BY 1)sql";

std::set<std::string> schemaLines(PgConnection& db) {
  const std::vector<std::string> lines = db.exec(kSchemaLines).column();
  return std::set<std::string>(lines.begin(), lines.end());
}

// The lines of `a` that `b` does not have.
std::set<std::string> without(const std::set<std::string>& a, const std::set<std::string>& b) {
  std::set<std::string> rest;
  for (const std::string& line : a) {
    if (!b.count(line)) rest.insert(line);
  }
  return rest;
}

// The rows of every table but those named, as text, by table.
std::map<std::string, std::string> tableRows(PgConnection& db, const std::set<std::string>& skipped) {
  std::map<std::string, std::string> rows;
  for (const std::string& table :
       db.exec("SELECT table_name FROM information_schema.tables WHERE table_schema = current_schema() "
               "AND table_type = 'BASE TABLE'")
           .column()) {
    if (skipped.count(table)) continue;
    rows[table] =
        db.exec("SELECT coalesce(string_agg(t::text, E'\\n' ORDER BY t::text), '') FROM \"" + table + "\" t").value();
  }
  return rows;
}

std::string value(PgConnection& db, const std::string& sql) { return db.exec(sql).text(); }

class UpgradeScript : public ::testing::Test {
 protected:
  void SetUp() override {
    VAULT_REQUIRE_POSTGRES();
    corvell_testing::useClusterInstance();
    corvell_testing::useInstallationLog("upgrade.log");
    sys_setconfignum("SQLRetryLimit", 0);  // a failing batch fails at once
  }

  static std::unique_ptr<PgConnection> connect(const std::string& database) {
    return std::make_unique<PgConnection>(PostgresCluster::shared().conninfo(database));
  }
  // A new database, empty or a copy of `copied`.
  static void createDatabase(const std::string& name, const std::string& copied = "") {
    connect("postgres")
        ->exec("CREATE DATABASE \"" + name + "\"" + (copied.empty() ? "" : " TEMPLATE \"" + copied + "\""));
  }
  // A script through the installer's SQL runner, batch by batch.
  static void run(int script, const std::string& database) {
    Corvell::DBConfigurator().executeSQLfromResource(script, database.c_str());
  }
};

// The runner sends a batch's statements one by one in one transaction: on
// every batch of the shipped scripts it sends exactly the statements the
// server answers for the whole text (107 makes the database, 108 and 112
// upgrade it), and from a database of an earlier release the upgrade (108,
// then 112) leaves the schema and rows the whole texts leave. Random GUIDs
// and the times of the run are left out of the rows.
TEST_F(UpgradeScript, StatementByStatementLeavesWhatTheWholeTextsLeave) {
  // Each batch as one text, as the runner sent it before: its answers are
  // the statements the runner sends.
  const auto runWhole = [](int script, const std::string& database) {
    PGconn* conn = PQconnectdb(PostgresCluster::shared().conninfo(database).c_str());
    Corvell::DBConfigurator::forEachSqlBatch(Corvell::sqlScript(script), [&](const std::string& batch) {
      std::size_t answers = 0;
      PQsendQuery(conn, batch.c_str());
      while (PGresult* result = PQgetResult(conn)) {
        EXPECT_TRUE(PQresultStatus(result) == PGRES_COMMAND_OK || PQresultStatus(result) == PGRES_TUPLES_OK)
            << PQresultErrorMessage(result);
        ++answers;
        PQclear(result);
      }
      const std::optional<std::vector<std::string>> statements = Sql::statementsOf(batch);
      EXPECT_EQ(statements.value_or(std::vector<std::string>{}).size(), answers)
          << script << ": " << batch.substr(0, 200);
    });
    PQfinish(conn);
  };
  const auto shape = [](const std::string& database) {
    std::unique_ptr<PgConnection> db = connect(database);
    std::string rows;
    for (const std::string& table :
         db->exec("SELECT table_name FROM information_schema.tables WHERE table_schema = current_schema() "
                  "AND table_type = 'BASE TABLE' ORDER BY 1")
             .column()) {
      rows += table + ":\n" +
              db->exec(
                    "SELECT coalesce(string_agg(r, E'\\n' ORDER BY r), '') FROM (SELECT regexp_replace("
                    "regexp_replace(t::text, 'UPGV5_[0-9A-Fa-f-]{36}', 'UPGV5_', 'g'), "
                    "'\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d(\\.\\d+)?', 'a time', 'g') AS r FROM \"" +
                    table + "\" t) s")
                  .value() +
              "\n";
    }
    return std::make_pair(schemaLines(*db), rows);
  };

  createDatabase("OldWhole");
  runWhole(Corvell::CreateVaultDatabaseScript, "OldWhole");
  {
    std::unique_ptr<PgConnection> old = connect("OldWhole");
    old->runScript(vault_test::kOldVaultShape);
    old->runScript(vault_test::kOldVaultRows);
  }
  createDatabase("OldSplit", "OldWhole");
  runWhole(Corvell::UpgradeScript, "OldWhole");
  runWhole(Corvell::StoredProceduresScript, "OldWhole");
  run(Corvell::UpgradeScript, "OldSplit");
  run(Corvell::StoredProceduresScript, "OldSplit");
  EXPECT_EQ(shape("OldSplit"), shape("OldWhole"));
}

TEST_F(UpgradeScript, CurrentShapeKeepsItsDataAndASecondRunChangesNothing) {
  // What script 112 makes on a new database is the measure of the procedures.
  createDatabase("Reference");
  std::unique_ptr<PgConnection> reference = connect("Reference");
  reference->runBatches(Corvell::sqlScript(Corvell::CreateVaultDatabaseScript));
  reference->runBatches(Corvell::sqlScript(Corvell::StoredProceduresScript));

  std::unique_ptr<PgConnection> db = connect(PostgresCluster::kVaultDatabase);
  db->runScript(R"sql(
    INSERT INTO vault (VaultID, HostName, Domain, NetworkAddress, Description, GUID)
      VALUES (1, 'vault1', '', '', '', gen_random_uuid());
    INSERT INTO customer (CustomerName, ShortName, Phone, Email, Address, City, PostalCode, State, Country, URL,
                          ContactPerson, Note, Replicated) VALUES ('Acme', 'acme', '', '', '', '', '', '', '', '', '', '', 1);
    INSERT INTO billingmap (CustomerID, BillingCode) SELECT CustomerID, 'B-20-characters-wide' FROM customer;
    INSERT INTO customerlocation (CustomerID, LocationName, Phone, Email, Address, City, PostalCode, State, Country, URL,
                                  ContactPerson, Note, BillingID)
      SELECT CustomerID, 'HQ', '', '', '', '', '', '', '', '', '', '', BillingID FROM billingmap;
    INSERT INTO storagegroups (VaultID, Type, Name, MaxPoolFileSize, MinPoolFileUsage)
      VALUES (1, 'O', 'SG01', 512, 85), (1, 'S', 'sec', 512, 85);
    INSERT INTO storagelocations (StorageGroupID, StoragePolicyID, Type, Path, ReadOnly, PathFormattingPolicy,
                                  DefaultUserCredentials, UserName, Password)
      SELECT g.StorageGroupID, p.StoragePolicyID, 'U', '\\srv\' || g.Name || '\', 0, 4, 0, 'svc', 'pw'
      FROM storagegroups g, storagePolicy p WHERE p.StoragePolicyName = 'DATA';
    INSERT INTO customercomputer (CustomerLocationID, HostName, SystemName, Domain, NetworkAddress, OSType, OSVersion,
                                  AgentVersion, GUID, ComputerStorageLocationID)
      SELECT CustomerLocationID, 'host', '', '', '', '', '', '', gen_random_uuid(), (SELECT min(LocationID) FROM storagelocations)
      FROM customerlocation;
    INSERT INTO Pool (PoolGUID, PoolVersion, PhysicalPoolSize, UsedPoolSize, StorageLocation1ID)
      VALUES ('POOL-A', 60, 100, 50, (SELECT min(LocationID) FROM storagelocations)), ('POOL-S', 50, 20, 8, NULL);
    INSERT INTO task (VaultID, CustomerComputerID, TaskName, GUID, SynchFilesStorageLocationID, PoolGUIDForNewSS,
                      OperatingMode, Status, OriginalSize)
      SELECT 1, CustomerComputerID, 'Daily', gen_random_uuid(), ComputerStorageLocationID, 'POOL-A', 2, 0, 77
      FROM customercomputer;
    INSERT INTO TaskPool (PoolGUID, TaskID, PhysicalSize, UsedSize) SELECT 'POOL-A', TaskID, 100, 50 FROM task;
    INSERT INTO TaskPool (PoolGUID, TaskID, PhysicalSize, UsedSize) SELECT 'POOL-S', TaskID, 20, 8 FROM task;
    INSERT INTO secondarystorage (SecondaryStorageID, StorageLocationAlias, PhysicalSize, UsedSize, TaskID, poolGUID)
      OVERRIDING SYSTEM VALUE SELECT 41, '\\srv\sec\alias', 20, 8, TaskID, 'POOL-S' FROM task;
    INSERT INTO vaultaccount (CustomerLocationID, VaultID, ShortName, Description, IsActive, OperatingMode)
      SELECT CustomerLocationID, 1, 'acct', '', 1, 2 FROM customerlocation;
    INSERT INTO "user" (VaultAccountID, UserName, Password, Description) SELECT VaultAccountID, 'bob', 'S3cret', ''
      FROM vaultaccount;
    UPDATE GlobalParameters SET ParamValue = '2000-01-01 00:00:00' WHERE ParamName = 'DateUpgraded';
  )sql");
  const std::set<std::string> apart = {"globalparameters", "revisionhistory"};
  const std::map<std::string, std::string> rows = tableRows(*db, apart);
  const std::string parameters =
      "SELECT ParamName, ParamValue FROM GlobalParameters WHERE ParamName <> 'DateUpgraded' "
      "ORDER BY ParamName";
  const std::string parametersBefore = value(*db, parameters);
  const std::string revisionBefore = value(*db, "SELECT Revision, DateModified FROM RevisionHistory");

  run(108, PostgresCluster::kVaultDatabase);
  EXPECT_EQ(tableRows(*db, apart), rows);
  EXPECT_EQ(value(*db, parameters), parametersBefore);
  EXPECT_EQ(value(*db,
                  "SELECT ParamValue > '2000-01-01 00:00:00' AND length(ParamValue) = 19 FROM GlobalParameters "
                  "WHERE ParamName = 'DateUpgraded'"),
            "t");
  EXPECT_EQ(value(*db, "SELECT Revision, DateModified > '" + revisionBefore.substr(revisionBefore.find(',') + 1) +
                           "' FROM RevisionHistory"),
            "701000002,t");
  const std::set<std::string> firstRun = schemaLines(*db);

  run(108, PostgresCluster::kVaultDatabase);
  EXPECT_EQ(tableRows(*db, apart), rows);
  EXPECT_EQ(value(*db, parameters), parametersBefore);
  EXPECT_EQ(schemaLines(*db), firstRun);
  // A row added after the rebuilt copy continues after the ids it kept.
  EXPECT_EQ(value(*db,
                  "INSERT INTO secondarystorage (StorageLocationAlias, TaskID) SELECT 'x', TaskID FROM task "
                  "RETURNING SecondaryStorageID"),
            "42");

  // A database newer than the script stops it at the revision, with the procedure's text.
  db->exec("INSERT INTO RevisionHistory VALUES (701000003, now() AT TIME ZONE 'UTC' - interval '1 minute')");
  try {
    run(108, PostgresCluster::kVaultDatabase);
    ADD_FAILURE() << "an older script ran on a newer database";
  } catch (const Corvell::unexpected_error& error) {
    EXPECT_NE(error.text().find("Could not set the schema revision"), std::string::npos) << error.text();
  }
  db->exec("DELETE FROM RevisionHistory WHERE Revision = 701000003");

  // Script 112 after it: the procedures of a new database, and what the
  // upgrade adds besides (its view, the migration, the rebuilt table's names).
  run(112, PostgresCluster::kVaultDatabase);
  const std::set<std::string> upgraded = schemaLines(*db);
  const std::set<std::string> fresh = schemaLines(*reference);
  std::set<std::string> added;
  for (const std::string& line : without(upgraded, fresh)) added.insert(line.substr(0, line.find('(')));
  EXPECT_EQ(added, (std::set<std::string>{
                       "column task_default_constraints.catalogname text null",
                       "column task_default_constraints.columnname text null",
                       "column task_default_constraints.constraintname text null",
                       "column task_default_constraints.tablename text null",
                       "constraint secondarystorage.pk_secondarystorage PRIMARY KEY ",
                       "function CREATE OR REPLACE FUNCTION public.getpackageidbyaccountid",
                       "function CREATE OR REPLACE FUNCTION public.getpackageidbycomputerid",
                       "function CREATE OR REPLACE FUNCTION public.getpackageidbycustomerid",
                       "function CREATE OR REPLACE FUNCTION public.getpackageidbytaskid",
                       "function CREATE OR REPLACE FUNCTION public.getpackageidfornonbav",
                       "function CREATE OR REPLACE PROCEDURE public.sp_migratereplprops",
                       "index CREATE INDEX ix_secondarystorage_taskid ON public.secondarystorage USING btree ",
                       "index CREATE UNIQUE INDEX pk_secondarystorage ON public.secondarystorage USING btree ",
                       "view task_default_constraints  SELECT ",
                   }));
  std::set<std::string> lost;
  for (const std::string& line : without(fresh, upgraded)) lost.insert(line.substr(0, line.find('(')));
  EXPECT_EQ(lost, (std::set<std::string>{"constraint secondarystorage.secondarystorage_pkey PRIMARY KEY ",
                                         "index CREATE UNIQUE INDEX secondarystorage_pkey ON public.secondarystorage "
                                         "USING btree "}));

  // An installed vault has the procedures of script 112 already, some of them
  // over the types the upgrade changes: it upgrades to the same shape.
  run(108, "Reference");
  run(112, "Reference");
  EXPECT_EQ(schemaLines(*reference), upgraded);
}

TEST_F(UpgradeScript, EarlierReleaseReachesTheCurrentShapeAndMigratesItsReplicationFlags) {
  createDatabase("OldShape");
  {
    std::unique_ptr<PgConnection> old = connect("OldShape");
    old->runBatches(Corvell::sqlScript(Corvell::CreateVaultDatabaseScript));
    old->runScript(vault_test::kOldVaultShape);
    old->runScript(vault_test::kOldVaultRows);
  }

  // A task whose work group has no location stops the upgrade before any pool is made.
  createDatabase("NoWorkGroupLocation", "OldShape");
  std::unique_ptr<PgConnection> stopped = connect("NoWorkGroupLocation");
  stopped->exec(
      "INSERT INTO task (VaultID, CustomerComputerID, TaskName, GUID, WorkGroupId) "
      "VALUES (1, 1, 'Lost', gen_random_uuid(), 4)");
  try {
    run(108, "NoWorkGroupLocation");
    ADD_FAILURE() << "the upgrade ran";
  } catch (const Corvell::unexpected_error& error) {
    EXPECT_NE(error.text().find("Tasks found with WorkGroupId that does not exist in the StorageLocations table"),
              std::string::npos)
        << error.text();
  }
  EXPECT_EQ(value(*stopped, "SELECT to_regclass('pool') IS NULL, count(*) FROM task"), "t,3");
  EXPECT_NE(corvell_testing::installationLog("upgrade.log").find("Tasks found with WorkGroupId"), std::string::npos);
  stopped.reset();

  run(108, "OldShape");
  std::unique_ptr<PgConnection> db = connect("OldShape");
  // Run again on its own result, the script changes nothing.
  const std::set<std::string> apart = {"globalparameters", "revisionhistory"};
  const std::map<std::string, std::string> upgradedRows = tableRows(*db, apart);
  const std::set<std::string> upgradedShape = schemaLines(*db);
  run(108, "OldShape");
  EXPECT_EQ(tableRows(*db, apart), upgradedRows);
  EXPECT_EQ(schemaLines(*db), upgradedShape);
  run(112, "OldShape");

  // One pool and share per task, named "UPGV5_" and a GUID, with the task's
  // old version, sizes and work group location ("D:\Vault" became "D:\Vault\",
  // location 5); the secondary pool as a pool of its own.
  EXPECT_EQ(value(*db,
                  "SELECT tp.TaskID, p.PoolVersion, p.PhysicalPoolSize, p.UsedPoolSize, p.StorageLocation1ID, "
                  "p.StorageLocation2ID, tp.PhysicalSize, tp.UsedSize, t.PoolGUIDForNewSS = p.PoolGUID, "
                  "t.SynchFilesStorageLocationID, p.PoolGUID::text COLLATE \"C\" ~ '^UPGV5_[0-9A-F-]{36}$' "
                  "FROM TaskPool tp JOIN Pool p ON p.PoolGUID = tp.PoolGUID JOIN task t ON t.TaskID = tp.TaskID "
                  "ORDER BY tp.TaskID, p.PoolVersion"),
            "1,40,100,60,5,5,100,60,t,5,t|1,50,20,8,NULL,NULL,0,0,f,5,f|2,50,10,5,5,5,10,5,t,5,t|"
            "2,50,20,8,NULL,NULL,0,0,f,5,f");
  // Online and work groups are one group "SG01" without duplicate paths;
  // paths end with a backslash; path formatting came from the groups.
  EXPECT_EQ(value(*db,
                  "SELECT g.Type, g.Name, l.LocationID, l.Path, l.PathFormattingPolicy, l.StoragePolicyID "
                  "FROM storagegroups g LEFT JOIN storagelocations l ON l.StorageGroupID = g.StorageGroupID "
                  "ORDER BY g.StorageGroupID, l.LocationID"),
            "O,SG01,2,E:\\Data\\,2,NULL|O,SG01,4,F:\\More\\,2,NULL|O,SG01,5,D:\\Vault\\,2,NULL|"
            "S,sec,6,S:\\Sec\\,4,NULL|A,arch,7,R:\\,0,NULL");
  EXPECT_EQ(value(*db, "SELECT CustomerComputerID, ComputerStorageLocationID FROM customercomputer ORDER BY 1"),
            "1,5|2,2");
  // Operating modes from the pause flag, status from the active flag.
  EXPECT_EQ(value(*db, "SELECT TaskID, OperatingMode, Status, OriginalSize FROM task ORDER BY 1"), "1,2,1,-1|2,0,0,-1");
  EXPECT_EQ(value(*db,
                  "SELECT ParamValue FROM GlobalParameters WHERE ParamName IN ('ListenCommandPort', 'ListenDataPort') "
                  "ORDER BY ParamName"),
            "2547|12547");
  // Widened types with their values; the secondary row kept its id and a new one follows it.
  EXPECT_EQ(value(*db,
                  "SELECT BillingCode, (SELECT character_maximum_length FROM information_schema.columns "
                  "WHERE table_name = 'billingmap' AND column_name = 'billingcode') FROM billingmap"),
            "B-0123456,20");
  EXPECT_EQ(value(*db,
                  "SELECT Password, Password = 'S3cret pw ''\"\\', format_type(t.typbasetype, t.typtypmod) "
                  "FROM \"user\", pg_type t WHERE t.typname = 'password'"),
            "S3cret pw '\"\\,t,character varying(256)");
  EXPECT_EQ(value(*db, "SELECT SecondaryStorageID, poolGUID FROM secondarystorage ORDER BY 1"),
            "7,a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11|8,a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11");
  EXPECT_EQ(value(*db,
                  "INSERT INTO secondarystorage (StorageLocationAlias, TaskID) VALUES ('x', 2) "
                  "RETURNING SecondaryStorageID"),
            "9");
  EXPECT_EQ(value(*db,
                  "SELECT (SELECT count(*) FROM FileTypes), (SELECT count(*) FROM backuptypelookup), "
                  "(SELECT count(*) FROM computersbackuptypes WHERE ClaimCount = 1), "
                  "to_regclass('replicationselection') IS NULL, (SELECT Revision FROM RevisionHistory "
                  "ORDER BY DateModified DESC LIMIT 1)"),
            "15,18,1,t,701000002");
  // The old procedures over passwords went; script 112 made those it has.
  EXPECT_EQ(value(*db, "SELECT count(*) FROM pg_proc WHERE proname = 'sp_checkoldpassword'"), "0");

  // The shape is the current one, but for what the upgrade leaves apart: the
  // columns it adds allow NULL or keep the default they were added with, and
  // the alias properties have no key to their object.
  std::unique_ptr<PgConnection> current = connect(PostgresCluster::kVaultDatabase);
  run(108, PostgresCluster::kVaultDatabase);
  run(112, PostgresCluster::kVaultDatabase);
  const std::set<std::string> upgraded = schemaLines(*db);
  const std::set<std::string> reference = schemaLines(*current);
  EXPECT_EQ(without(upgraded, reference),
            (std::set<std::string>{"column replicationevent.eventtype integer null",
                                   "column replicationevent.recursionlevel integer not null default '-1'::integer",
                                   "column replicationpackage.replicationmode integer not null default 255",
                                   "column satellitevault.replicated integer null default 0",
                                   "column storagelocations.pathformattingpolicy integer null",
                                   "column storagelocations.storagepolicyid integer null"}));
  std::set<std::string> missing;
  for (const std::string& line : without(reference, upgraded)) missing.insert(line.substr(0, line.find(' ', 11)));
  EXPECT_EQ(missing,
            (std::set<std::string>{
                "column replicationevent.eventtype", "column replicationevent.recursionlevel",
                "column replicationpackage.replicationmode", "column satellitevault.replicated",
                "column storagelocations.pathformattingpolicy", "column storagelocations.storagepolicyid",
                "constraint taskaliasreplprop.fk_taskalias_id", "constraint vaultaliasreplprop.fk_vaultalias_id"}));

  // The migration of the replication flags, each case rolled back. The
  // property rows: kind, package, object, replicated (and modes).
  const std::string properties =
      "SELECT 'customer', PackID, ObjectID::text, Replicated FROM CustomerReplProp UNION ALL "
      "SELECT 'billing', PackID, ObjectID::text, Replicated FROM BillingMapReplProp UNION ALL "
      "SELECT 'location', PackID, ObjectID::text, Replicated FROM CustomerLocationReplProp UNION ALL "
      "SELECT 'computer', PackID, ObjectID::text, Replicated FROM CustomerComputerReplProp UNION ALL "
      "SELECT 'computer user', PackID, ComputerID || '/' || UserID, Replicated FROM ComputerUserReplProp UNION ALL "
      "SELECT 'backup type', PackID, ComputerID || '/' || BackupTypeID, Replicated FROM ComputerBackupTypesReplProp "
      "UNION ALL SELECT 'pool', PackID, left(ObjectGUID, 6), Replicated FROM PoolReplProp UNION ALL "
      "SELECT 'task', PackID, ObjectID || ' mode ' || OperatingMode || ' bandwidth ' || ReplicationBandwidthKBps, "
      "Replicated FROM TaskReplProp UNION ALL "
      "SELECT 'task alias', PackID, ObjectID::text, Replicated FROM TaskAliasReplProp UNION ALL "
      "SELECT 'user', PackID, ObjectID::text, Replicated FROM UserReplProp UNION ALL "
      "SELECT 'account', PackID, ObjectID || ' mode ' || OperatingMode, Replicated FROM VaultAccountReplProp UNION ALL "
      "SELECT 'satellite', PackID, ObjectID::text, Replicated FROM SatelliteVaultReplProp ORDER BY 1, 2, 3";
  const std::string packageFunctions = "SELECT count(*) FROM pg_proc WHERE proname LIKE 'getpackageid%'";
  db->exec("UPDATE vaultaccount SET OperatingMode = 3");
  db->exec("INSERT INTO ReplicationChannel (RChannelID, Name) OVERRIDING SYSTEM VALUE VALUES (1, 'c')");

  // Without packages nothing happens.
  db->exec("BEGIN");
  db->exec("CALL sp_migrateReplProps(0)");
  EXPECT_EQ(value(*db, properties), "");
  EXPECT_EQ(value(*db, packageFunctions), "5");
  db->exec("ROLLBACK");

  // A vault that is no base vault: every object in the last package of mode 0, 1 or 3.
  db->exec("BEGIN");
  db->exec(
      "INSERT INTO ReplicationPackage (RPackageID, RChannelID, PackageName, ActiveCount, ReplicationMode) "
      "OVERRIDING SYSTEM VALUE VALUES (1, 1, 'a', 0, 0), (2, 1, 'b', 0, 1), (3, 1, 'c', 0, 255)");
  db->exec("CALL sp_migrateReplProps(0)");
  EXPECT_EQ(value(*db, properties),
            "account,2,1 mode 3,0|backup type,2,1/3,0|billing,2,1,0|computer,2,1,0|computer,2,2,0|"
            "computer user,2,1/1,0|customer,2,1,1|location,2,1,0|pool,2,a0eebc,0|pool,2,UPGV5_,0|"
            "pool,2,UPGV5_,0|task,2,1 mode 2 bandwidth 0,1|task,2,2 mode 0 bandwidth 0,0|task alias,2,5,0|user,2,1,0");
  EXPECT_EQ(value(*db, packageFunctions), "0");
  db->exec("ROLLBACK");

  // A base vault: objects of a customer with a satellite in the satellite's
  // package; a customer without one has no rows; the satellite its own row.
  db->exec("BEGIN");
  db->exec(
      "INSERT INTO ReplicationPackage (RPackageID, RChannelID, PackageName, ActiveCount, ReplicationMode) "
      "OVERRIDING SYSTEM VALUE VALUES (7, 1, 'sat', 0, 3)");
  db->exec("INSERT INTO satellitevault (CustomerID, ReplicationPackageId, Replicated) VALUES (1, 7, 1)");
  db->exec(
      "INSERT INTO customer (CustomerName, ShortName, Phone, Email, Address, City, PostalCode, State, Country, "
      "URL, ContactPerson, Note) VALUES ('Other', 'other', '', '', '', '', '', '', '', '', '', '')");
  db->exec("CALL sp_migrateReplProps(1)");
  EXPECT_EQ(value(*db, properties),
            "account,7,1 mode 3,0|backup type,7,1/3,0|billing,7,1,0|computer,7,1,0|computer,7,2,0|"
            "computer user,7,1/1,0|customer,7,1,1|location,7,1,0|pool,7,a0eebc,0|pool,7,UPGV5_,0|"
            "pool,7,UPGV5_,0|satellite,7,1,1|task,7,1 mode 2 bandwidth 0,1|task,7,2 mode 0 bandwidth 0,0|"
            "task alias,7,5,0|user,7,1,0");
  EXPECT_EQ(value(*db, packageFunctions), "0");
  db->exec("ROLLBACK");
}

}  // namespace
