#pragma once
// DBConfigDynamic: the database configuration as the installer reads it
// from the database configuration file, fresh on every use.

#include <string>

namespace Corvell {

class DBConfigDynamic {
 public:
  // Reads `path` (logical names allowed); empty means "QO_CONF:\VaultDB.cfg".
  // Every failure is an unexpected_error: "Cannot open configuration
  // file: <path>", "Can not get Vault ID", "Can not get database name",
  // "Can not get server host name", or the failure's own text with code 13.
  explicit DBConfigDynamic(const std::string& path = "");
  ~DBConfigDynamic();  // wipes the password
  DBConfigDynamic(const DBConfigDynamic&) = default;
  DBConfigDynamic& operator=(const DBConfigDynamic&) = default;

  static constexpr const char* kDefaultPath = "QO_CONF:\\VaultDB.cfg";
  static constexpr const char* kDefaultLibrary = "Mestrid.dll";

  std::string path;  // the file read, translated
  std::string databaseType;
  std::string hostName;  // the computer's name when the file has none
  std::string userId;
  std::string password;  // deciphered
  std::string vaultId;
  std::string dataLib;
  std::string serverName;

 private:
  void read();
};

// The password the database configuration file holds for `role`, the role
// the vault's programs log in as (DATABASEUSERID, DATABASEPASSWORD
// deciphered), read without a log line or an error listed: empty where the
// file names another role or none, or cannot be read. The caller wipes it
// once used.
std::string vaultDatabasePassword(const std::string& role);

}  // namespace Corvell
