#pragma once
// DBConfig: the process's database configuration file, "QO_CONF:\VaultDB.cfg":
// which vault database library to load and how it reaches the database.
// Read on first use; host programs change, save and back it up. The
// password is held in clear in memory and stored only enciphered.

#include <string>

#include "foundation/lockable.h"

class DBConfig {
 public:
  enum DBEngineType { SQLServer = 0, MySQL = 1, JET = 2, Unknown = 3 };

  // The process's configuration, read on first use; reload discards the
  // current object (pointers taken before refer to a destroyed object).
  // Raises std::runtime_error "Cannot open database configuration file %s. (%d)"
  // or "Can not get Vault ID."; no object remains then.
  static DBConfig* Instance(bool reload = false);

  DBConfig(const DBConfig&) = default;
  DBConfig& operator=(const DBConfig&) = default;

  std::string getLibrary() const { return library_; }
  std::string getDBType() const { return dbType_; }
  std::string getDbName() const { return dbName_; }
  std::string getDbInstanceName() const { return instanceName_; }
  std::string getHostName() const { return hostName_; }
  std::string getUserName() const { return userName_; }
  std::string getConfigVersion() const { return configVersion_; }
  std::string getPassword() const { return password_; }
  std::string getVaultID() const { return vaultId_; }
  DBEngineType getDBEngineType() const;

  void setHostName(const std::string& value) { assign(hostName_, value); }
  void setUserName(const std::string& value) { assign(userName_, value); }
  void setPassword(const std::string& value) { assign(password_, value); }
  void setVaultID(const std::string& value) { assign(vaultId_, value); }
  void setConfigVersion(const std::string& value) { assign(configVersion_, value); }
  void setDbInstanceName(const std::string& value) { assign(instanceName_, value); }
  void setDBType(const std::string& type);
  void setLibrary(const std::string& library);
  void setDBEngineType(DBEngineType engine);

  // Writes the values to `path` (relative: under QO_CONF) when changed or
  // forced; false when the file cannot be opened or written.
  bool saveConfig(const std::string& path, bool force);
  // Copies the file to "VaultDB.bak" beside it, overwriting an older backup.
  bool backupConfig();

  static OS::LockableImpl<OS::Traits::CriticalSection> globalLock;

 private:
  DBConfig() = default;
  bool readConfig();
  void assign(std::string& member, const std::string& value);
  static void DestroySingleton();
  static std::string makeAbsoluteFilePath(const std::string& name);
  static bool removeFile(const std::string& path);

  std::string library_ = "Harnoby.DLL";
  std::string dbType_ = "SQLOLEDB";
  std::string dbName_;
  std::string instanceName_;
  std::string hostName_;
  std::string userName_;
  std::string configVersion_;
  std::string password_;
  std::string vaultId_;
  bool modified_ = false;
};
