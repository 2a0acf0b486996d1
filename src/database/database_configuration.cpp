/*
 * Supplies the database settings through a replaceable function pointer whose default reads them
 * from DBConfig. Each call to databaseConfiguration runs the current source again and returns a
 * new value.
 */
#include "database/database_configuration.h"

#include <atomic>

#include "database/db_config.h"
#include "foundation/password_encryptor.h"

namespace DatabaseInterfaces {
namespace {

// The database configuration file, read once per process.
DatabaseConfiguration fromConfigurationFile() {
  const DBConfig* config = DBConfig::Instance(false);
  DatabaseConfiguration result;
  result.library = config->getLibrary();
  result.databaseType = config->getDBType();
  result.databaseName = config->getDbName();
  result.instanceName = config->getDbInstanceName();
  result.hostName = config->getHostName();
  result.userName = config->getUserName();
  // Enciphered here because the struct carries the password only in its stored form.
  result.password = PasswordEncryptor::encrypt(config->getPassword(), PasswordEncryptor::MAX_ENCRYPTED_BUFFER_LENGTH);
  result.vaultId = config->getVaultID();
  return result;
}

// Atomic, so one thread may replace the source while another loads it.
std::atomic<DatabaseConfigurationSource> g_source{&fromConfigurationFile};

}  // namespace

void setDatabaseConfigurationSource(DatabaseConfigurationSource source) {
  g_source = source ? source : &fromConfigurationFile;
}

DatabaseConfiguration databaseConfiguration() { return g_source.load()(); }

}  // namespace DatabaseInterfaces
