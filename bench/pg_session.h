#pragma once
// A libpq connection to the vault database of the throwaway cluster, with
// the stored-procedure script loaded, for the benchmarks that call the
// vault database's procedures beside the same SQL sent directly.

#include <libpq-fe.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "installer/sql_scripts.h"
#include "tests/support/postgres_cluster.h"

namespace vault_bench {

// One connection with named prepared statements; values as text parameters.
class PgSession {
 public:
  PgSession() {
    auto& cluster = vault_test::PostgresCluster::shared();
    cluster.connect().runBatches(Corvell::sqlScript(Corvell::StoredProceduresScript));
    conn_ = PQconnectdb(cluster.conninfo().c_str());
    if (PQstatus(conn_) != CONNECTION_OK) throw std::runtime_error(PQerrorMessage(conn_));
  }
  ~PgSession() { PQfinish(conn_); }

  void prepare(const std::string& name, const std::string& sql) {
    PQclear(check(PQprepare(conn_, name.c_str(), sql.c_str(), 0, nullptr)));
  }
  // The first value of the first row, "" for none.
  std::string run(const std::string& name, const std::vector<std::string>& params = {}) {
    std::vector<const char*> values;
    for (const std::string& param : params) values.push_back(param.c_str());
    PGresult* result = check(PQexecPrepared(conn_, name.c_str(), static_cast<int>(values.size()),
                                            values.empty() ? nullptr : values.data(), nullptr, nullptr, 0));
    std::string first = PQntuples(result) > 0 && PQnfields(result) > 0 ? PQgetvalue(result, 0, 0) : "";
    PQclear(result);
    return first;
  }
  std::string exec(const std::string& sql) {
    PGresult* result = check(PQexec(conn_, sql.c_str()));
    std::string first = PQntuples(result) > 0 ? PQgetvalue(result, 0, 0) : "";
    PQclear(result);
    return first;
  }

 private:
  PGresult* check(PGresult* result) {
    const ExecStatusType status = PQresultStatus(result);
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
      std::string message = PQresultErrorMessage(result);
      PQclear(result);
      throw std::runtime_error(message);
    }
    return result;
  }

  PGconn* conn_ = nullptr;
};

}  // namespace vault_bench
