// The stand-in vault database library "Mestrid.dll" (libMestrid.so): its
// factory and exports. Its interfaces reach PostgreSQL through libpq with the
// connection of the database configuration; each interface opens its own
// connection on first use, so it outlives the factory that made it.

#include <atomic>

#include "database/database_configuration.h"
#include "database/database_interfaces.h"
#include "tests/standins/mestrid/mestrid_administrator.h"
#include "tests/standins/mestrid/mestrid_replication.h"

#define MESTRID_EXPORT extern "C" __attribute__((visibility("default")))

namespace mestrid {
namespace {

std::atomic<int> g_initCalls{0};

class MestridBillingCodes : public DatabaseInterfaces::BillingCodeInterface {};
class MestridBackupFactory : public DatabaseInterfaces::IBackupFactory {};
class MestridDiagnosticsFactory : public DatabaseInterfaces::IDBDiagnosticsFactory {};

class MestridFactory : public DatabaseInterfaces::VaultInfoFactory {
 public:
  explicit MestridFactory(const DatabaseInterfaces::DatabaseConfiguration& configuration)
      : configuration_(configuration) {}

  DatabaseInterfaces::ApplicationInterface* createApplicationInterface() override {
    return new MestridAdministrator(configuration_);
  }
  DatabaseInterfaces::AdministratorInterface* createAdministratorInterface() override {
    return new MestridAdministrator(configuration_);
  }
  DatabaseInterfaces::BillingCodeInterface* createBillingCodeInterface() override { return new MestridBillingCodes; }
  DatabaseInterfaces::ReplicationInterface* createReplicationInterface() override {
    return new MestridReplication(configuration_);
  }

 private:
  DatabaseInterfaces::DatabaseConfiguration configuration_;
};

const char* orEmpty(const char* text) { return text ? text : ""; }

}  // namespace
}  // namespace mestrid

// The configured database; the flag plays no part here.
MESTRID_EXPORT DatabaseInterfaces::VaultInfoFactory* getVaultInfoFactoryInstanceImpl(bool) {
  return new mestrid::MestridFactory(DatabaseInterfaces::databaseConfiguration());
}

// A database of its own: host (or socket directory), port, database name,
// user name and enciphered password.
MESTRID_EXPORT DatabaseInterfaces::VaultInfoFactory* getDatabaseFactory(const char* host, const char* port,
                                                                        const char* database, const char* user,
                                                                        const char* password) {
  DatabaseInterfaces::DatabaseConfiguration configuration;
  configuration.library = "Mestrid.dll";
  configuration.hostName = mestrid::orEmpty(host);
  configuration.instanceName = mestrid::orEmpty(port);
  configuration.databaseName = mestrid::orEmpty(database);
  configuration.userName = mestrid::orEmpty(user);
  configuration.password = mestrid::orEmpty(password);
  return new mestrid::MestridFactory(configuration);
}

MESTRID_EXPORT DatabaseInterfaces::IBackupFactory* getBackupFactory() { return new mestrid::MestridBackupFactory; }

MESTRID_EXPORT DatabaseInterfaces::IDBDiagnosticsFactory* getDBDiagnosticsFactory() {
  return new mestrid::MestridDiagnosticsFactory;
}

MESTRID_EXPORT void initLibrary() { ++mestrid::g_initCalls; }

// For the tests: how often initLibrary ran since the library was loaded.
MESTRID_EXPORT int mestridInitCalls() { return mestrid::g_initCalls.load(); }
