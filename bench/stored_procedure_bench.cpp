// The stored procedures the vault database library calls most, each through
// a prepared call beside the same SQL sent by the client itself over the same
// connection (for sp_addtask its statements in one transaction, one round trip
// each). The server does the work, so times are real times. Needs the
// PostgreSQL server (postgresql-15); the cluster lives in a temporary folder.

#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "pg_session.h"
#include "ratio_reporter.h"
#include "require_postgres.h"
#include "smoke.h"
#include "tests/support/postgres_cluster.h"

namespace {

using Session = vault_bench::PgSession;

// Fills a database with one customer, computer, task and some storage, then times procedure calls
// against the plain SQL for the same job. The constructor does the filling and prepares the
// statements of both sides; they belong to its session, so each benchmark has to go through the
// one instance that fixture() hands out. The lookups share run(), which sends one statement with
// one parameter. The two add-task benchmarks change the tables and draw their names and GUIDs from
// nextTask.
struct Fixture {
  Session db;
  std::string computer, task;
  int next = 0;

  Fixture() {
    // The id is set by hand because the calls and statements below name vault 1 as a literal.
    db.exec(
        "INSERT INTO vault (VaultID, HostName, Domain, NetworkAddress, Description, GUID) "
        "VALUES (1, 'vault1', '', '', '', gen_random_uuid())");
    // Parents go in first: each RETURNING id comes back as text and is spliced into the INSERTs
    // that need it, from customer through billing and location to computer.
    const std::string customer = db.exec(
        "INSERT INTO customer (CustomerName, ShortName, Phone, Email, Address, City, PostalCode, State, Country, "
        "URL, ContactPerson, Note) VALUES ('Acme', 'acme', '', '', '', '', '', '', '', '', '', '') "
        "RETURNING CustomerID");
    const std::string billing =
        db.exec("INSERT INTO billingmap (CustomerID, BillingCode) VALUES (" + customer + ", 'b') RETURNING BillingID");
    const std::string location = db.exec(
        "INSERT INTO customerlocation (CustomerID, LocationName, Phone, Email, Address, City, PostalCode, State, "
        "Country, URL, ContactPerson, Note, BillingID) VALUES (" +
        customer + ", 'HQ', '', '', '', '', '', '', '', '', '', '', " + billing + ") RETURNING CustomerLocationID");
    computer = db.exec(
        "INSERT INTO customercomputer (CustomerLocationID, HostName, SystemName, Domain, NetworkAddress, OSType, "
        "OSVersion, AgentVersion, GUID) VALUES (" +
        location + ", 'host', '', '', '', '', '', '', gen_random_uuid()) RETURNING CustomerComputerID");
    // Some storage around the locations looked for.
    for (int i = 0; i < 20; ++i) {
      db.exec("SELECT sp_addStorageGroupAndLocation(1, 'online" + std::to_string(i) + "', 'O', 512, 85, NULL, 'S', " +
              "'D:\\Vault" + std::to_string(i) + "\\', 0, NULL, 1, NULL, NULL, NULL, 4)");
    }
    db.exec(
        "SELECT sp_addStorageGroupAndLocation(1, 'sec', 'S', 512, 85, NULL, 'S', 'E:\\Sec\\', 0, NULL, 1, "
        "NULL, NULL, NULL, 4)");
    db.exec(
        "SELECT sp_addStorageGroupAndLocation(1, 'arch', 'A', NULL, NULL, NULL, 'R', 'R:\\', 0, 4, 1, "
        "NULL, NULL, NULL, 4)");
    // The groups have to exist by now, since the task names them as 'arch' and 'sec'.
    task =
        db.exec("SELECT sp_addtask(1, " + computer + ", 'Daily', NULL, 'arch', gen_random_uuid(), 1, 'sec', NULL, 0)");
    db.exec("SELECT sp_updateTaskSynchFilesLocation(" + task + ", 'D:\\Vault7\\')");

    db.prepare("selectTaskProcedure", "SELECT * FROM sp_SelectTaskByID($1)");
    // The left joins keep the task's row, with nulls, when a group or the location is not set.
    db.prepare("selectTaskDirect",
               "SELECT t.TaskID, t.VaultID, t.CustomerComputerID, t.TaskName, t.CreationDate, a.Name, t.GUID, "
               "t.Status, s.Name, l.Path, l.PathFormattingPolicy, t.PoolGUIDForNewSS, t.OperatingMode, "
               "t.IsOperatingModeCompletelySupported, t.OriginalSize FROM task t "
               "LEFT JOIN storagegroups a ON a.StorageGroupID = t.ArchiveGroupID "
               "LEFT JOIN storagegroups s ON s.StorageGroupID = t.SecondaryGroupID "
               "LEFT JOIN storagelocations l ON l.LocationID = t.SynchFilesStorageLocationID WHERE t.TaskID = $1");
    db.prepare("locationProcedure", "SELECT sp_getStorageLocationID($1)");
    // Where several locations share a path, the lowest id wins.
    db.prepare("locationDirect",
               "SELECT l.LocationID FROM storagelocations l WHERE l.Path = $1 "
               "ORDER BY l.LocationID LIMIT 1");
    db.prepare("addTaskProcedure", "SELECT sp_addtask(1, $1, $2, NULL, 'arch', $3, 1, 'sec', NULL, 0)");
    // sp_addtask's statements for a task of level T, as the client would send them.
    db.prepare("archiveGroup",
               "SELECT g.StorageGroupID FROM storagegroups g WHERE g.Name = $1 AND g.Type = 'A' "
               "ORDER BY g.StorageGroupID LIMIT 1");
    db.prepare("secondaryGroup",
               "SELECT g.StorageGroupID FROM storagegroups g WHERE g.Name = $1 AND g.Type = 'S' "
               "ORDER BY g.StorageGroupID LIMIT 1");
    db.prepare("insertTask",
               "INSERT INTO task (VaultID, CustomerComputerID, TaskName, ArchiveGroupID, GUID, Status, "
               "SecondaryGroupID, OperatingMode) VALUES (1, $1, $2, $3, $4, 1, $5, 0) RETURNING TaskID");
    db.prepare("taskOwner",
               "SELECT t.VaultID, l.CustomerID FROM task t "
               "JOIN customercomputer c ON c.CustomerComputerID = t.CustomerComputerID "
               "JOIN customerlocation l ON l.CustomerLocationID = c.CustomerLocationID WHERE t.TaskID = $1");
    db.prepare("customerLevel", "SELECT c.DedupType FROM customer c WHERE c.CustomerID = $1");
    // Answers with the text t or f; a task whose PoolGUIDForNewSS is null joins no pool and gives
    // f.
    db.prepare("currentPool",
               "SELECT EXISTS (SELECT 1 FROM task t JOIN Pool p ON p.PoolGUID = t.PoolGUIDForNewSS "
               "WHERE t.TaskID = $1 AND p.CustomerID IS NULL AND p.VaultID IS NULL)");
    // Looks for a pool tied to the task through TaskPool that has no customer or vault and that no
    // secondarystorage row refers to; of several, the greatest PoolGUID.
    db.prepare("sharedPool",
               "SELECT p.PoolGUID FROM Pool p JOIN TaskPool s ON s.PoolGUID = p.PoolGUID AND s.TaskID = $1 "
               "WHERE p.CustomerID IS NULL AND p.VaultID IS NULL AND NOT EXISTS (SELECT 1 FROM secondarystorage x "
               "WHERE x.poolGUID = p.PoolGUID) ORDER BY p.PoolGUID DESC LIMIT 1");
    // max over an empty Pool is null, so the first pool gets version 50.
    db.prepare("newestVersion", "SELECT coalesce(max(p.PoolVersion), 50) FROM Pool p");
    db.prepare("insertPool",
               "INSERT INTO Pool (PoolGUID, PoolVersion, PhysicalPoolSize, UsedPoolSize) "
               "VALUES ($1, $2, 0, 0)");
    db.prepare("insertShare", "INSERT INTO TaskPool (PoolGUID, TaskID, PhysicalSize, UsedSize) VALUES ($1, $2, 0, 0)");
    db.prepare("pointTask", "UPDATE task SET PoolGUIDForNewSS = $1 WHERE TaskID = $2");
  }

  // A fresh task name and GUID for each added task.
  std::pair<std::string, std::string> nextTask() {
    char guid[37];
    // The 36 characters and the closing zero fill the buffer exactly. The counter is raised here,
    // before the name is built, so the first call gives task1 and a GUID ending in 000000000001.
    std::snprintf(guid, sizeof guid, "00000000-0000-4000-8000-%012d", ++next);
    return {"task" + std::to_string(next), guid};
  }
};

Fixture& fixture() {
  // Built on the first call, which the benchmarks make before their timed loop, so filling the
  // tables and preparing the statements is not measured.
  static Fixture instance;
  return instance;
}

void run(benchmark::State& state, const std::string& statement, const std::string& param) {
  Fixture& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(f.db.run(statement, {param}));
}

void BM_SelectTaskByIDProcedure(benchmark::State& state) { run(state, "selectTaskProcedure", fixture().task); }
void BM_SelectTaskByIDDirect(benchmark::State& state) { run(state, "selectTaskDirect", fixture().task); }
void BM_GetStorageLocationIDProcedure(benchmark::State& state) { run(state, "locationProcedure", "D:\\Vault7\\"); }
void BM_GetStorageLocationIDDirect(benchmark::State& state) { run(state, "locationDirect", "D:\\Vault7\\"); }

// Each iteration leaves a task behind, so each needs a new name and GUID; the counter is shared
// with BM_AddTaskDirect, which keeps the two from colliding.
void BM_AddTaskProcedure(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    const auto [name, guid] = f.nextTask();
    benchmark::DoNotOptimize(f.db.run("addTaskProcedure", {f.computer, name, guid}));
  }
}

// A task that gets a new pool costs 13 round trips, BEGIN and COMMIT included; one whose current
// pool already serves costs 8.
void BM_AddTaskDirect(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    const auto [name, guid] = f.nextTask();
    f.db.exec("BEGIN");
    const std::string archive = f.db.run("archiveGroup", {"arch"});
    const std::string secondary = f.db.run("secondaryGroup", {"sec"});
    const std::string task = f.db.run("insertTask", {f.computer, name, archive, guid, secondary});
    const std::string customer = f.db.run("taskOwner", {task});
    benchmark::DoNotOptimize(f.db.run("customerLevel", {customer}));
    // The second query is sent only if the first did not answer t; a pool is made when neither
    // finds one.
    if (f.db.run("currentPool", {task}) != "t" && f.db.run("sharedPool", {task}).empty()) {
      const std::string version = f.db.run("newestVersion");
      // With version 50 the name is UPGV5_, the GUID and -P; with another version the prefix is
      // left out. On an empty Pool 50 is read and written back, so the next round reads 50 again.
      const std::string pool = (version == "50" ? "UPGV5_" : "") + std::string(guid) + "-P";
      f.db.run("insertPool", {pool, version});
      f.db.run("insertShare", {pool, task});
      f.db.run("pointTask", {pool, task});
    }
    f.db.exec("COMMIT");
  }
}

BENCHMARK(BM_SelectTaskByIDProcedure)->UseRealTime();
BENCHMARK(BM_SelectTaskByIDDirect)->UseRealTime();
BENCHMARK(BM_GetStorageLocationIDProcedure)->UseRealTime();
BENCHMARK(BM_GetStorageLocationIDDirect)->UseRealTime();
// A fixed count, because the iterations add rows: both sides add 2000 tasks in a full run. The
// count also becomes part of the name that main spells out.
BENCHMARK(BM_AddTaskProcedure)->UseRealTime()->Iterations(vault_bench::fullOrSmoke(2000, 1));
BENCHMARK(BM_AddTaskDirect)->UseRealTime()->Iterations(vault_bench::fullOrSmoke(2000, 1));

}  // namespace

int main(int argc, char** argv) {
  VAULT_BENCH_REQUIRE_POSTGRES();
  // The benchmarks here set no items or bytes processed, and the pairs go in the fourth argument,
  // with the third left empty.
  return vault_bench::runWithRatios(
      argc, argv, {},
      {{"BM_SelectTaskByIDProcedure/real_time", "BM_SelectTaskByIDDirect/real_time"},
       {"BM_GetStorageLocationIDProcedure/real_time", "BM_GetStorageLocationIDDirect/real_time"},
       {"BM_AddTaskProcedure/iterations:2000/real_time", "BM_AddTaskDirect/iterations:2000/real_time"}});
}
