#pragma once
// DBConfigurator: the worker of the database exports. Here its SQL runner:
// every statement and script the installer sends to the vault database
// goes through executeQuery, on a connection of its own, with retries on
// failures that may pass (the server's time-outs, lost connections,
// deadlocks, server errors) and a dump of every failure in the installation
// log. A statement the client cut (Sql::Error::timedOut), and a text of
// which the server may have committed all or part (outcomeUnknown,
// committed), is not sent again.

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
  // call is raised as an unexpected_error with its text. The owner of
  // `catalog`, whose session runs it, is looked up once in the process and
  // kept for the statements of every configurator until a login or a
  // statement there fails.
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

  // The statement as the log may show it: each string constant as
  // '********', and "<private string not displayed>" for one that holds
  // "sp_password" or a password literal.
  static std::string shownStatement(const std::string& statement);

  // --- server detection ---
  // Empties both lists and reads the installed instances; a full scan also
  // tests each for a "Vault" database.
  void Initialize(bool full);
  // Reads one registry view into the lists (`wow64`: the 64-bit one). This
  // store has one view: Initialize reads it once.
  void DetectTarnexDB(bool wow64, bool full);
  // Whether the instance holds a database "Vault"; a failure is appended to
  // the error list and counts as no.
  bool DatabaseInstanceContainsVaultDatabase(const std::string& instance);
  // The engine type of ".\VUVADE_DE" (see engineTypeOf), -1 when it cannot
  // be told.
  int TellDatabaseTypeWithConnection();
  // The product version of ".\VUVADE_DE" split into major and minor; its
  // text through `text` when given. Raises on failure.
  void getDatabaseVersion(unsigned& major, unsigned& minor, std::string* text = nullptr);
  // Sets the password of the role "sa" of ".\VUVADE_DE", hashed here
  // (SCRAM): the clear text never reaches the server or a log. 0, or -1;
  // an empty password raises unexpected_error (E_INVALIDARG).
  int InternalChangeSAPassword(const std::string& password);

  // --- engine installation (database_engine.cpp) ---
  // Installs the instance "VUVADE_DE" of the engine type (1 to 4) in
  // `folder` with the administrator password; raises unexpected_error.
  void InstallDatabaseInstanceImpl(int engineType, const std::string& folder, const std::string& password);
  // Creates the cluster (mode 0 install, 1 upgrade).
  void InternalInstallInstance(int engineType, int mode, const std::string& folder, const std::string& password);
  void UninstallDatabaseInstanceImpl();
  void UpgradeDBEngine(int engineType);
  // Checks that the engine's programs are at hand ("Failed to decompress resource").
  void Decompress(const std::string& folder);
  // Only logs: no leftover tools here.
  void CleanUpSQLExpress();
  // Puts the configured server name in place of the instance's; true when it changed.
  bool ResetServerName();
  // Whether the product version is below "9.00.4035.00" (compared as text).
  bool NeedsSPUpgrade();
  // The edition text of ".\VUVADE_DE"; false when it cannot be read.
  bool GetSQLEngineEdition(std::string& edition);

  // --- vault database (vault_database_setup.cpp) ---
  // Creates "Vault" with its schema and record and records the engine name.
  int DBSetupImpl(int engineType, const std::string& dataFolder);
  // Checks the pair, upgrades MSDE, checks storage paths, runs the upgrade.
  int DBUpgradeImpl(int fromEngineType, int toEngineType, const std::string& dataFolder, const std::string& password);
  // Drops an empty "Vault" and makes it anew in a tablespace in `dataFolder`:
  // its folder "Vault" is made for the engine's account, or one the engine
  // owns is used as it stands; links on the way are refused, before the drop.
  void createVaultDatabase(const std::string& dataFolder);
  // Inserts this vault's row; answers the configured vault id.
  int createVaultRecord();
  // True when the instance has no "Vault", or one without customer rows
  // (or without the customer table). Sets connectionString for the instance.
  bool isVaultDatabaseEmpty(const std::string& instance);
  // The latest revision recorded in the configured server's "Vault".
  int getSchemaVersion();
  // Refuses relative storage paths ("\.\", "\..\") before any script runs.
  void validateStorageLocations();

  std::string connectionString;
  std::vector<std::string> instances;       // installed instances (server detection)
  std::vector<std::string> validInstances;  // those without a "Vault" database

 private:
  void logSqlError(const Sql::Error& error, const std::string& statement);
  bool mayPass(const Sql::Command& command, const Sql::Error& error) const;
  void prepareRetry(Sql::Connection& connection, Sql::Command& command);
};

}  // namespace Corvell
