#pragma once
// The database benches start a throwaway cluster of the PostgreSQL server
// (postgresql-15); where it is not installed, main ends here, saying so.

#include <string>

#include "smoke.h"
#include "tests/support/postgres_cluster.h"

#define VAULT_BENCH_REQUIRE_POSTGRES()                                               \
  do {                                                                               \
    const std::string vaultMissing = ::vault_test::PostgresCluster::missingServer(); \
    if (!vaultMissing.empty()) return ::vault_bench::cannotRun(vaultMissing);        \
  } while (0)
