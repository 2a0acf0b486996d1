// The upgrade script (108) through the installer's SQL runner on a vault
// database of the current shape holding 100,000 secondary-storage rows,
// whose table the script rebuilds on every run, beside the plain rebuild of
// the same rows into the same shape: CREATE TABLE ... AS SELECT, its key,
// the table's two indexes (task, and the case-blind pool GUID) and its
// foreign key, in one transaction, dropped again. One run of each per
// repetition; after the usual table the script's time is printed as a
// multiple of the plain rebuild's (above 1 is slower).
#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <string>

#include "installer/db_configurator.h"
#include "installer_cluster.h"
#include "ratio_reporter.h"
#include "require_postgres.h"
#include "smoke.h"
#include "tests/support/postgres_cluster.h"

namespace {

const int kSecondaryRows = vault_bench::fullOrSmoke(100000, 1000);

vault_test::PostgresCluster& setUp() {
  static vault_test::PostgresCluster* cluster = [] {
    vault_test::PostgresCluster& shared = vault_bench::installerCluster();
    shared.connect().runScript(R"sql(
      INSERT INTO vault (VaultID, HostName, Domain, NetworkAddress, Description, GUID)
        VALUES (1, 'vault1', '', '', '', gen_random_uuid());
      INSERT INTO customer (CustomerName, ShortName, Phone, Email, Address, City, PostalCode, State, Country, URL,
                            ContactPerson, Note) VALUES ('Acme', 'acme', '', '', '', '', '', '', '', '', '', '');
      INSERT INTO billingmap (CustomerID, BillingCode) SELECT CustomerID, 'b' FROM customer;
      INSERT INTO customerlocation (CustomerID, LocationName, Phone, Email, Address, City, PostalCode, State,
                                    Country, URL, ContactPerson, Note, BillingID)
        SELECT CustomerID, 'HQ', '', '', '', '', '', '', '', '', '', '', BillingID FROM billingmap;
      INSERT INTO customercomputer (CustomerLocationID, HostName, SystemName, Domain, NetworkAddress, OSType,
                                    OSVersion, AgentVersion, GUID)
        SELECT CustomerLocationID, 'host', '', '', '', '', '', '', gen_random_uuid() FROM customerlocation;
      INSERT INTO task (VaultID, CustomerComputerID, TaskName, GUID)
        SELECT 1, CustomerComputerID, 'task' || n, gen_random_uuid() FROM customercomputer, generate_series(1, 100) n;
      INSERT INTO Pool (PoolGUID) SELECT 'POOL-' || TaskID FROM task;
      INSERT INTO TaskPool (PoolGUID, TaskID) SELECT 'POOL-' || TaskID, TaskID FROM task;
    )sql");
    shared.connect().exec(
        "INSERT INTO secondarystorage (StorageLocationAlias, PhysicalSize, UsedSize, TaskID, poolGUID) "
        "SELECT 'S:\\Sec\\' || n, 20, 8, t.TaskID, 'POOL-' || t.TaskID FROM generate_series(1, $1::integer) n "
        "JOIN task t ON t.TaskID = (SELECT min(TaskID) FROM task) + n % 100",
        {std::to_string(kSecondaryRows)});
    shared.connect().exec("ANALYZE");
    return &shared;
  }();
  return *cluster;
}

}  // namespace

static void BM_UpgradeScript(benchmark::State& state) {
  setUp();
  for (auto _ : state) {
    benchmark::DoNotOptimize(Corvell::DBConfigurator().executeSQLfromResource(108, "Vault"));
  }
  state.SetItemsProcessed(state.iterations() * kSecondaryRows);
}
BENCHMARK(BM_UpgradeScript)->UseRealTime()->Iterations(1);

static void BM_PlainRebuild(benchmark::State& state) {
  vault_test::PgConnection db(setUp().conninfo());
  for (auto _ : state) {
    db.runScript(
        "CREATE TABLE bench_copy AS SELECT * FROM secondarystorage;"
        "ALTER TABLE bench_copy ADD PRIMARY KEY (SecondaryStorageID);"
        "CREATE INDEX ON bench_copy (TaskID);"
        "CREATE INDEX ON bench_copy (poolGUID);"
        "ALTER TABLE bench_copy ADD FOREIGN KEY (TaskID) REFERENCES task (TaskID) ON DELETE CASCADE;");
    state.PauseTiming();
    db.runScript("DROP TABLE bench_copy");
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kSecondaryRows);
}
BENCHMARK(BM_PlainRebuild)->UseRealTime()->Iterations(1);

int main(int argc, char** argv) {
  VAULT_BENCH_REQUIRE_POSTGRES();
  return vault_bench::runWithRatios(
      argc, argv, {}, {{"BM_UpgradeScript/iterations:1/real_time", "BM_PlainRebuild/iterations:1/real_time"}});
}
