#pragma once
// The bare libpq road that the installer's database paths are measured
// against: connect, one PQexecParams, PQfinish, per iteration.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <string>
#include <vector>

namespace vault_bench {

inline void bareLibpqRoad(benchmark::State& state, const std::string& conninfo, const char* statement,
                          const std::vector<const char*>& values, ExecStatusType expected) {
  for (auto _ : state) {
    PGconn* conn = PQconnectdb(conninfo.c_str());
    PGresult* result = PQexecParams(conn, statement, static_cast<int>(values.size()), nullptr,
                                    values.empty() ? nullptr : values.data(), nullptr, nullptr, 0);
    if (PQresultStatus(result) != expected) state.SkipWithError(PQerrorMessage(conn));
    PQclear(result);
    PQfinish(conn);
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace vault_bench
