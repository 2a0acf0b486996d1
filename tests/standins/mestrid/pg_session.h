#pragma once
// The stand-in database library's road to PostgreSQL: one libpq connection,
// opened on first use, and statements whose values always travel as
// parameters, never inside the SQL text. A session's connection, when it
// ends idle and whole, is kept for the next session of the process with the
// same settings: a backend's start (its process, authentication, catalog
// caches) costs more than most statements.

#include <libpq-fe.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "database/database_configuration.h"

namespace mestrid {

typedef std::optional<std::string> SqlValue;  // nullopt is NULL

// The rows of one statement.
class PgRows {
 public:
  explicit PgRows(PGresult* result) : result_(result, PQclear) {}
  int size() const { return PQntuples(result_.get()); }
  bool isNull(int row, int column) const { return PQgetisnull(result_.get(), row, column) != 0; }
  std::string text(int row, int column) const { return PQgetvalue(result_.get(), row, column); }
  // NULL gives `otherwise`.
  std::int64_t integer(int row, int column, std::int64_t otherwise = 0) const;
  bool flag(int row, int column, bool otherwise = false) const { return integer(row, column, otherwise) != 0; }
  // Rows an INSERT, UPDATE or DELETE touched.
  int touched() const;

 private:
  std::shared_ptr<PGresult> result_;
};

class PgSession {
 public:
  explicit PgSession(const DatabaseInterfaces::DatabaseConfiguration& configuration);
  ~PgSession();
  PgSession(const PgSession&) = delete;
  PgSession& operator=(const PgSession&) = delete;

  // One statement with $1, $2 ... placeholders; failure raises std::runtime_error.
  PgRows run(const char* sql, const std::vector<SqlValue>& values = {});

  // A transaction that rolls back unless committed.
  class Transaction {
   public:
    explicit Transaction(PgSession& session);
    ~Transaction();
    void commit();

   private:
    PgSession& session_;
    bool open_;
  };

 private:
  PGconn* connection();
  std::string key() const;

  DatabaseInterfaces::DatabaseConfiguration configuration_;
  PGconn* connection_ = nullptr;
  bool reused_ = false;  // a kept connection that no statement of this session has used yet
};

SqlValue number(std::int64_t value);
SqlValue textOrNull(const std::string& value);  // "" is NULL

}  // namespace mestrid
