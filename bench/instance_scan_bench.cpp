// Request -1 of the database server detection (the registry's instance
// list read, the one live instance reached through the SQL client and asked
// for a "Vault" database, the log lines) beside the bare libpq road: connect
// to the same server, PQexecParams of the same SELECT, PQfinish. The server
// is a throwaway cluster of the test support, recorded as ".\VUVADE_DE".
// After the usual table the request's rate is printed as a share of the
// bare road's (above 1 is faster).
#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "foundation/settings.h"
#include "installer/corvell_exports.h"
#include "installer/database_instance.h"
#include "installer/database_servers.h"
#include "libpq_reference.h"
#include "platform/registry.h"
#include "ratio_reporter.h"
#include "require_postgres.h"
#include "smoke.h"
#include "temporary_root.h"
#include "tests/support/postgres_cluster.h"

namespace {

const char* const kSelect = "SELECT COUNT(*) FROM pg_database WHERE datname = $1";

vault_test::PostgresCluster& setUp() {
  static vault_test::PostgresCluster* cluster = [] {
    vault_bench::temporaryRoot();
    ::setenv("VAULT_IPC_PREFIX", ("vb" + std::to_string(::getpid()) + ".").c_str(), 1);
    vault_test::PostgresCluster& shared = vault_test::PostgresCluster::shared();
    Corvell::DatabaseInstanceRecord record;
    record.socketDirectory = shared.directory();
    record.administrativeRole = "vault";
    Corvell::recordDatabaseInstance("VUVADE_DE", record);
    const std::string list("VUVADE_DE\0\0", 11);
    _WriteRegVal(Corvell::kSqlServerKey, "InstalledInstances", REG_MULTI_SZ,
                 reinterpret_cast<const unsigned char*>(list.data()), static_cast<std::uint32_t>(list.size()));
    SetInstallationLogFile("C:\\Bench\\install.log", false);
    return &shared;
  }();
  return *cluster;
}

}  // namespace

static void BM_CountInstances(benchmark::State& state) {
  setUp();
  for (auto _ : state) {
    if (HowManyLocalDatabaseServers() != 1) state.SkipWithError("the instance was not counted");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CountInstances)->UseRealTime()->MinTime(vault_bench::minTime(2.0));

static void BM_BareLibpq(benchmark::State& state) {
  vault_bench::bareLibpqRoad(state, setUp().conninfo("postgres"), kSelect, {"Vault"}, PGRES_TUPLES_OK);
}
BENCHMARK(BM_BareLibpq)->UseRealTime()->MinTime(vault_bench::minTime(2.0));

int main(int argc, char** argv) {
  VAULT_BENCH_REQUIRE_POSTGRES();
  return vault_bench::runWithRatios(
      argc, argv, {{"BM_CountInstances/min_time:2.000/real_time", "BM_BareLibpq/min_time:2.000/real_time"}});
}
