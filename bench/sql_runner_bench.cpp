// One statement through the installer's SQL runner (executeQuery: the
// configuration file read, a connection of its own in the vault catalog,
// logged in as the database's owner, the statement, the log line), through
// a configurator of its own or one of a run's (the owner is looked up once
// in the process either way), beside the bare libpq road to the same
// server: connect, PQexecParams of the same INSERT, PQfinish. The server is a throwaway cluster of the test support. After
// the usual table the runner's time per statement is printed as a multiple
// of the bare road's (above 1 is slower).
#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <string>

#include "installer/db_configurator.h"
#include "installer_cluster.h"
#include "libpq_reference.h"
#include "ratio_reporter.h"
#include "require_postgres.h"
#include "smoke.h"
#include "tests/support/postgres_cluster.h"

namespace {

const char* const kInsert = "INSERT INTO bench_rows (value) VALUES (1)";

vault_test::PostgresCluster& setUp() {
  static vault_test::PostgresCluster* cluster = [] {
    vault_test::PostgresCluster& shared = vault_bench::installerCluster();
    shared.connect().exec("CREATE TABLE bench_rows (value int)");
    return &shared;
  }();
  return *cluster;
}

}  // namespace

static void BM_ExecuteQuery(benchmark::State& state) {
  setUp();
  for (auto _ : state) benchmark::DoNotOptimize(Corvell::DBConfigurator().executeQuery(kInsert, "Vault"));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ExecuteQuery)->UseRealTime()->MinTime(vault_bench::minTime(2.0));

// Statements of one run (an upgrade script's batches), through one configurator.
static void BM_ExecuteQueryInARun(benchmark::State& state) {
  setUp();
  Corvell::DBConfigurator run;
  for (auto _ : state) benchmark::DoNotOptimize(run.executeQuery(kInsert, "Vault"));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ExecuteQueryInARun)->UseRealTime()->MinTime(vault_bench::minTime(2.0));

static void BM_BareLibpq(benchmark::State& state) {
  vault_bench::bareLibpqRoad(state, setUp().conninfo(), kInsert, {}, PGRES_COMMAND_OK);
}
BENCHMARK(BM_BareLibpq)->UseRealTime()->MinTime(vault_bench::minTime(2.0));

int main(int argc, char** argv) {
  VAULT_BENCH_REQUIRE_POSTGRES();
  return vault_bench::runWithRatios(
      argc, argv,
      {{"BM_ExecuteQuery/min_time:2.000/real_time", "BM_BareLibpq/min_time:2.000/real_time"},
       {"BM_ExecuteQueryInARun/min_time:2.000/real_time", "BM_BareLibpq/min_time:2.000/real_time"}});
}
