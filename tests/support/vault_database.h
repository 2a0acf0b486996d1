/*
 * Points the code under test and the test's own SQL at one cluster. useVaultDatabase sets the
 * library settings, installs a configuration source and opens a separate connection for the test's
 * rows. addVaultTask adds a task for the vault row made there, so it comes second.
 * leaveVaultDatabase takes the source away again but leaves settings and rows as they are.
 */
#pragma once
// Tests that reach the vault database through the stand-in library
// "Mestrid.dll" over this process's throwaway PostgreSQL cluster, with this
// machine registered as vault 7.

#include <cstdint>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "database/database_configuration.h"
#include "database/db_module_provider.h"
#include "foundation/settings.h"
#include "tests/support/computer_name.h"
#include "tests/support/postgres_cluster.h"
#include "tests/support/vault_test_environment.h"

namespace vault_test {

inline DatabaseInterfaces::DatabaseConfiguration& vaultDatabaseConfiguration() {
  static DatabaseInterfaces::DatabaseConfiguration configuration;
  return configuration;
}

// Call from SetUp; what is missing when the server is not installed
// (nothing done), else empty.
inline std::string useVaultDatabase(std::unique_ptr<PgConnection>& sql) {
  const std::string missing = PostgresCluster::missingServer();
  if (!missing.empty()) return missing;
  sys_setconfignum("UseLocalLibraries", 2);
  sys_setconfigstr("UseLocalLibrariesPath", standin_dir().c_str());
  PostgresCluster& cluster = PostgresCluster::shared();
  DatabaseInterfaces::DatabaseConfiguration& configuration = vaultDatabaseConfiguration();
  // Starts from default values, so nothing a previous test changed in the shared object carries
  // over.
  configuration = DatabaseInterfaces::DatabaseConfiguration();
  configuration.library = "Mestrid.dll";
  configuration.hostName = cluster.directory();
  configuration.instanceName = "5432";
  configuration.userName = "vault";
  configuration.databaseName = PostgresCluster::kVaultDatabase;
  // The source copies the static object at each call, so a change a test makes later through
  // vaultDatabaseConfiguration() is seen the next time the source is asked.
  DatabaseInterfaces::setDatabaseConfigurationSource([] { return vaultDatabaseConfiguration(); });
  sql.reset(new PgConnection(cluster.conninfo()));
  sql->exec(
      "INSERT INTO vault (VaultID, HostName, Domain, NetworkAddress, Description, GUID) "
      "VALUES (7, $1, 'corp', '10.0.0.1', 'vault', gen_random_uuid())",
      {computer_name()});
  return std::string();
}

// Customer "cust" (short name), its location "Main", computer `host` there
// and its task "Daily" of vault 7; answers the task's id.
inline std::uint32_t addVaultTask(PgConnection& sql, const std::string& host) {
  sql.exec(
      "INSERT INTO customer (CustomerName, ShortName, Phone, Email, Address, City, PostalCode, State, Country, URL, "
      "ContactPerson, Note) VALUES ('Customer', 'cust', '', '', '', '', '', '', '', '', '', '') "
      "ON CONFLICT DO NOTHING");
  // Both inserts run only while their table is wholly empty. A second call for another host
  // therefore reuses the first call's billing code and location instead of adding more.
  sql.runScript(
      "INSERT INTO billingmap (CustomerID, BillingCode) SELECT CustomerID, 'B1' FROM customer "
      "WHERE NOT EXISTS (SELECT 1 FROM billingmap);"
      "INSERT INTO customerlocation (CustomerID, LocationName, Phone, Email, Address, City, PostalCode, State, "
      "Country, URL, ContactPerson, Note, BillingID) SELECT CustomerID, 'Main', '', '', '', '', '', '', '', '', '', "
      "'', BillingID FROM billingmap WHERE NOT EXISTS (SELECT 1 FROM customerlocation);");
  // The SELECT has no filter and adds one computer for each location, so the single id returned
  // below relies on there being one location.
  sql.exec(
      "INSERT INTO customercomputer (CustomerLocationID, HostName, SystemName, Domain, NetworkAddress, OSType, "
      "OSVersion, AgentVersion, GUID) SELECT CustomerLocationID, $1, $1, 'corp', '', 'Linux', '6', '8', "
      "gen_random_uuid() FROM customerlocation",
      {host});
  return static_cast<std::uint32_t>(std::stoul(
      sql.exec("INSERT INTO task (VaultID, CustomerComputerID, TaskName, GUID) SELECT 7, CustomerComputerID, "
               "'Daily', gen_random_uuid() FROM customercomputer WHERE HostName = $1 RETURNING TaskID",
               {host})
          .value()));
}

// Call from TearDown.
inline void leaveVaultDatabase() {
  // The cached library is dropped while the configuration source is still set; the source goes
  // last.
  DatabaseInterfaces::CDBModuleProvider::FlushDLLCache();
  DatabaseInterfaces::setDatabaseConfigurationSource(nullptr);
}

}  // namespace vault_test
