#pragma once
// DBConfigurator: the worker of the database exports. Here its SQL runner:
// every statement and script the installer sends to the vault database
// goes through executeQuery, on a connection of its own, with retries on
// failures that may pass (time-outs, lost connections, deadlocks, server
// errors) and a dump of every failure in the installation log.

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "installer/db_config_dynamic.h"
#include "installer/sql_client.h"

namespace Corvell {

class DBConfigurator {
 public:
  DBConfigurator() = default;

  // "Data Source=%s;Integrated Security=SSPI;Pooling=false;"
  static std::string baseConnectionString(const std::string& serverName);
  // Sets connectionString for the configuration's server and answers it.
  const std::string& getConnection(const DBConfigDynamic& config);
  // `base` + "Initial catalog=<catalog>;"; null gives "Vault".
  static std::string getConnectionStringWithCatalogName(const std::string& base, const char* catalog);

  // Runs one statement (or several in one text) in `catalog` (null:
  // "Vault") of the configured server, retried as handleSqlError decides
  // up to "SQLRetryLimit" (3) more times. True; a failure that ends the
  // call is raised as an unexpected_error with its text.
  bool executeQuery(const std::string& statement, const char* catalog);

  // Logs the failure, decides whether to run the statement again and, if
  // so, waits "SQLRetryDelay" milliseconds (5000) and reopens a closed
  // connection. True for a retry.
  bool handleSqlError(Sql::Connection& connection, Sql::Command& command, const Sql::Error& error,
                      const std::string& statement);

  // Runs each batch of the script (see getNextSqlStatement) with
  // executeQuery; "Invalid empty sql statement" for an empty script.
  bool executeSQLfromString(const std::string& script, const char* catalog);
  // The script this library carries under `id`, run as executeSQLfromString does.
  bool executeSQLfromResource(int id, const char* catalog);

  // The text from `position` up to the next "GO" that does not begin
  // "GOTO" (one in the last three characters always counts), less the
  // character before it; `position` then points just after "GO". Without
  // a separator: empty, and `position` stays.
  static std::string getNextSqlStatement(const std::string& script, std::size_t& position);
  // The batch loop: each batch trimmed of blanks, those of one character
  // or less skipped, the others given to `run`, until no separator is left.
  static void forEachSqlBatch(const std::string& script, const std::function<void(const std::string&)>& run);

  // The statement as the log may show it: "<private string not displayed>"
  // for one that holds "sp_password" or a password literal.
  static std::string shownStatement(const std::string& statement);

  std::string connectionString;
  std::vector<std::string> instances;       // installed instances (server detection)
  std::vector<std::string> validInstances;  // those without a "Vault" database

 private:
  void logSqlError(const Sql::Error& error, const std::string& statement);
  bool mayPass(const Sql::Command& command, const Sql::Error& error) const;
  void prepareRetry(Sql::Connection& connection, Sql::Command& command);
};

}  // namespace Corvell
