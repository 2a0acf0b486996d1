#pragma once
// A throwaway PostgreSQL cluster for the tests of one process: initdb into a
// temporary directory as an unprivileged user, the server listening on a
// socket in that directory only (no TCP), the vault database created from the
// installer's creation script (batch by batch, as the installer runs it); stopped and removed when the process ends.
// Statements carry their values as parameters, never in the SQL text.

#include <libpq-fe.h>

#include <sys/types.h>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vault_test {

// A failed statement or connection, with the server's SQLSTATE when it gave one.
class PgError : public std::runtime_error {
 public:
  PgError(const std::string& message, const std::string& sqlState) : std::runtime_error(message), sqlState_(sqlState) {}
  const std::string& sqlState() const { return sqlState_; }

 private:
  std::string sqlState_;
};

// Common SQLSTATEs of refused rows.
constexpr const char* kUniqueViolation = "23505";
constexpr const char* kForeignKeyViolation = "23503";
constexpr const char* kCheckViolation = "23514";
constexpr const char* kNotNullViolation = "23502";

// The rows of one statement, as text.
class PgResult {
 public:
  explicit PgResult(PGresult* result);
  int rows() const;
  int columns() const;
  bool isNull(int row, int column) const;
  std::string value(int row = 0, int column = 0) const;  // "" for NULL
  std::vector<std::string> column(int column = 0) const;
  // Rows joined by "|", columns by ",", NULL as "NULL".
  std::string text() const;

 private:
  std::shared_ptr<PGresult> result_;
};

using PgParam = std::optional<std::string>;  // nullopt is NULL

class PgConnection {
 public:
  explicit PgConnection(const std::string& conninfo);
  ~PgConnection();
  PgConnection(const PgConnection&) = delete;
  PgConnection& operator=(const PgConnection&) = delete;

  // One statement with $1, $2 ... placeholders; the values travel apart.
  PgResult exec(const std::string& sql, const std::vector<PgParam>& params = {});
  // A fixed text of several statements and no values, as one transaction.
  void runScript(const std::string& script);
  // A script of batches ended by "GO" lines, split as the installer's SQL
  // runner splits it, each batch one runScript.
  void runBatches(const std::string& script);
  // The notices the server sent so far (RAISE NOTICE and the like).
  const std::vector<std::string>& notices() const { return *notices_; }

 private:
  PGconn* conn_;
  std::unique_ptr<std::vector<std::string>> notices_;
};

class PostgresCluster {
 public:
  // Empty when the server's programs are installed; otherwise what is missing.
  static std::string missingServer();
  // This process's cluster, started on first use with the vault database loaded.
  static PostgresCluster& shared();

  ~PostgresCluster();
  PostgresCluster(const PostgresCluster&) = delete;
  PostgresCluster& operator=(const PostgresCluster&) = delete;

  // A connection to a database of the cluster, by default the vault database.
  PgConnection connect(const std::string& database = kVaultDatabase) const;
  std::string conninfo(const std::string& database = kVaultDatabase) const;
  const std::string& directory() const { return directory_; }
  // From now on every role but the superuser logs in by SCRAM password
  // only, as the engine's install has it; returns once the server does.
  void requirePasswords() const;

  static constexpr const char* kVaultDatabase = "Vault";

 private:
  PostgresCluster();
  void start();
  void stop() noexcept;

  std::string directory_;  // the data directory's parent and the socket's directory
  pid_t server_ = -1;
  pid_t owner_ = -1;  // a forked child must not stop its parent's server
};

}  // namespace vault_test

// Skips the calling test when the PostgreSQL server is not installed; a
// server that is installed but fails to start fails the test instead.
#define VAULT_REQUIRE_POSTGRES()                                                           \
  do {                                                                                     \
    const std::string vaultMissingServer = ::vault_test::PostgresCluster::missingServer(); \
    if (!vaultMissingServer.empty()) GTEST_SKIP() << vaultMissingServer;                   \
  } while (0)
