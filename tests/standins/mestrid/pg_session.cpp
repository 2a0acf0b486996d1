#include "tests/standins/mestrid/pg_session.h"

#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "foundation/password_encryptor.h"

namespace mestrid {

std::int64_t PgRows::integer(int row, int column, std::int64_t otherwise) const {
  if (isNull(row, column)) return otherwise;
  const std::string value = text(row, column);
  if (value == "t") return 1;
  if (value == "f") return 0;
  return std::strtoll(value.c_str(), nullptr, 10);
}

int PgRows::touched() const { return std::atoi(PQcmdTuples(result_.get())); }

PgSession::PgSession(const DatabaseInterfaces::DatabaseConfiguration& configuration) : configuration_(configuration) {}

PgSession::~PgSession() { PQfinish(connection_); }

PGconn* PgSession::connection() {
  if (connection_) return connection_;
  // Each value is a parameter of its own: nothing in them is parsed as
  // further connection settings.
  const std::string password =
      configuration_.password.empty() ? "" : PasswordEncryptor::decrypt(configuration_.password);
  const char* keywords[] = {"host", "port", "dbname", "user", "password", "application_name", nullptr};
  const char* values[] = {configuration_.hostName.c_str(),
                          configuration_.instanceName.c_str(),
                          configuration_.databaseName.c_str(),
                          configuration_.userName.c_str(),
                          password.c_str(),
                          "Mestrid",
                          nullptr};
  PGconn* opened = PQconnectdbParams(keywords, values, 0);
  if (!opened || PQstatus(opened) != CONNECTION_OK) {
    const std::string reason = opened ? PQerrorMessage(opened) : "out of memory";
    PQfinish(opened);
    throw std::runtime_error("Cannot connect to the vault database: " + reason);
  }
  connection_ = opened;
  return connection_;
}

PgRows PgSession::run(const char* sql, const std::vector<SqlValue>& values) {
  std::vector<const char*> parameters;
  for (const SqlValue& value : values) parameters.push_back(value ? value->c_str() : nullptr);
  PGconn* conn = connection();
  PGresult* result = PQexecParams(conn, sql, static_cast<int>(parameters.size()), nullptr,
                                  parameters.empty() ? nullptr : parameters.data(), nullptr, nullptr, 0);
  const ExecStatusType status = result ? PQresultStatus(result) : PGRES_FATAL_ERROR;
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    const std::string reason = result ? PQresultErrorMessage(result) : PQerrorMessage(conn);
    PQclear(result);
    throw std::runtime_error("Vault database error: " + reason);
  }
  return PgRows(result);
}

PgSession::Transaction::Transaction(PgSession& session) : session_(session), open_(true) { session_.run("BEGIN"); }

PgSession::Transaction::~Transaction() {
  if (!open_) return;
  try {
    session_.run("ROLLBACK");
  } catch (...) {
  }
}

void PgSession::Transaction::commit() {
  session_.run("COMMIT");
  open_ = false;
}

SqlValue number(std::int64_t value) { return std::to_string(value); }

SqlValue textOrNull(const std::string& value) { return value.empty() ? SqlValue() : SqlValue(value); }

}  // namespace mestrid
