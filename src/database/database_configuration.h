#pragma once
// Which vault database library a process loads and how that library reaches
// the database: the values of the database configuration file. They come
// through one settable source, so the configuration-file reader, a host
// program or a test can supply them; the interface manager asks it for the
// library name, the library for the connection.

#include <string>

namespace DatabaseInterfaces {

struct DatabaseConfiguration {
  std::string library;       // file name of the vault database library, "Mestrid.dll"
  std::string databaseType;  // kind of database engine
  std::string databaseName = "Vault";
  std::string instanceName;  // the server instance; for PostgreSQL its port
  std::string hostName;      // the server's machine, or the directory of its socket
  std::string userName;
  std::string password;  // in the stored, enciphered form; deciphered only to connect
  std::string vaultId;   // this vault's id, as text
};

typedef DatabaseConfiguration (*DatabaseConfigurationSource)();

// Installs the source (null: the default, which reads the database
// configuration file "QO_CONF:\VaultDB.cfg" through DBConfig and passes on
// its errors).
void setDatabaseConfigurationSource(DatabaseConfigurationSource source);

// The current configuration; the source's errors pass to the caller.
DatabaseConfiguration databaseConfiguration();

}  // namespace DatabaseInterfaces
