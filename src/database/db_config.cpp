/*
 * Holds the process's single set of database connection settings, loaded from a configuration file
 * and written back on request. Instance creates the object and has readConfig fill it, all under
 * globalLock, and hands out a pointer the caller does not own. The setters for type and library
 * keep those two in step and mark the settings modified, which saveConfig consults to skip
 * needless writes. File names resolve through QO_CONF, with a fallback when that is not defined.
 */
#include "database/db_config.h"

#include <strings.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <memory>
#include <stdexcept>

#include "config/config_file.h"
#include "foundation/logical_names.h"
#include "platform/last_error.h"
#include "storage_io/file_services.h"

namespace {

struct Engine {
  const char* type;
  const char* library;
};

// Indexed by DBEngineType; the libraries as each setter spells them.
const Engine kEngines[] = {{"SQLOLEDB", "Harnoby.DLL"}, {"MySQL", "Mestrid.dll"}, {"JET", "Gorvath.DLL"}};

const char kFileName[] = "VaultDB.cfg";
const char kBackupName[] = "VaultDB.bak";

std::unique_ptr<DBConfig> g_instance;
bool g_destroyRegistered = false;

// Ignores case and compares just the prefix's length, so "mysql5" matches "MySQL" but "My" does
// not.
bool startsWith(const std::string& text, const char* prefix) {
  return ::strncasecmp(text.c_str(), prefix, std::char_traits<char>::length(prefix)) == 0;
}

// Reads the last error itself, so call it straight after the failure, before anything else can
// change that value.
std::runtime_error cannotOpen(const std::string& path) {
  char text[1024];
  std::snprintf(text, sizeof text, "Cannot open database configuration file %s. (%d)", path.c_str(),
                static_cast<int>(GetLastError()));
  return std::runtime_error(text);
}

}  // namespace

OS::LockableImpl<OS::Traits::CriticalSection> DBConfig::globalLock;

// With reload the old object is destroyed first, so pointers from earlier calls must not be used
// again, and if the new read fails no instance remains.
DBConfig* DBConfig::Instance(bool reload) {
  OS::AutoLock lock(&globalLock);
  if (reload) {
    g_instance.reset();
  } else if (g_instance) {
    return g_instance.get();
  }
  g_instance.reset(new DBConfig);
  // The exit handler outlives any one instance, so it is registered once however often the
  // settings are reloaded.
  if (!g_destroyRegistered) {
    std::atexit(&DBConfig::DestroySingleton);
    g_destroyRegistered = true;
  }
  try {
    if (!g_instance->readConfig()) throw std::runtime_error("Failed to read database configuration.");
  } catch (...) {
    // Drops the half-filled object; otherwise the next call would return it as if it had loaded.
    g_instance.reset();
    throw;
  }
  return g_instance.get();
}

void DBConfig::DestroySingleton() {
  OS::AutoLock lock(&globalLock);
  g_instance.reset();
}

bool DBConfig::readConfig() {
  // Instance already holds this lock when it calls here, so the lock must allow the same thread to
  // take it again.
  OS::AutoLock lock(&globalLock);
  std::string path;
  if (sys_trans(path, std::string("QO_CONF:\\") + kFileName) == 0) path = std::string(".\\") + kFileName;
  ConfigFile file;
  if (!file.init(path.c_str())) throw cannotOpen(path);

  dbName_ = file.getConfigStr("DATABASENAME");
  if (dbName_.empty()) dbName_ = "Vault";
  hostName_ = file.getConfigStr("HOSTNAME");
  instanceName_ = file.getConfigStr("DATABASESERVERNAME");
  dbType_ = file.getConfigStr("DATABASETYPE");
  userName_ = file.getConfigStr("DATABASEUSERID");
  password_ = file.getConfigPassword("DATABASEPASSWORD");
  configVersion_ = file.getConfigStr("CONFIGVERSION");
  // Version 3 and up take the type and library from the file. For "2", or for empty text, which
  // atoi turns into 0, the type read above is replaced and MySQL is used.
  if (static_cast<std::uint32_t>(std::atoi(configVersion_.c_str())) > 2) {
    library_ = file.getConfigStr("DATALIB");
    if (library_.empty()) library_ = "Pellucor.dll";
  } else {
    dbType_ = kEngines[MySQL].type;
    library_ = kEngines[MySQL].library;
  }
  vaultId_ = file.getConfigStr("VAULTID");
  // The vault id has no default; without one the whole load fails and Instance keeps nothing.
  if (vaultId_.empty()) throw std::runtime_error("Can not get Vault ID.");
  return true;
}

// Equal values leave modified_ alone, so setting what is already there does not cause a save.
void DBConfig::assign(std::string& member, const std::string& value) {
  if (member == value) return;
  member = value;
  modified_ = true;
}

// Matches on the start of the type, so "SQLOLEDB.1" is still SQLServer. No engine name begins with
// another, so the order of the tests does not matter.
DBConfig::DBEngineType DBConfig::getDBEngineType() const {
  if (startsWith(dbType_, kEngines[SQLServer].type)) return SQLServer;
  if (startsWith(dbType_, kEngines[JET].type)) return JET;
  if (startsWith(dbType_, kEngines[MySQL].type)) return MySQL;
  return Unknown;
}

// The type is kept as given, even when unrecognised; the library then becomes "Unknown.DLL".
void DBConfig::setDBType(const std::string& type) {
  if (type == dbType_) return;
  if (startsWith(type, "SQLOLEDB")) {
    library_ = "Harnoby.DLL";
  } else if (startsWith(type, "MySQL")) {
    library_ = "Mestrid.DLL";
  } else if (startsWith(type, "JET")) {
    library_ = "Gorvath.DLL";
  } else {
    library_ = "Unknown.DLL";
  }
  dbType_ = type;
  modified_ = true;
}

// The reverse of setDBType: the type follows from the library. A library outside these three makes
// the type "Unknown", which getDBEngineType reports as Unknown.
void DBConfig::setLibrary(const std::string& library) {
  if (library == library_) return;
  if (startsWith(library, "Harnoby.DLL")) {
    dbType_ = "SQLOLEDB";
  } else if (startsWith(library, "Mestrid.DLL")) {
    dbType_ = "MySQL";
  } else if (startsWith(library, "Gorvath.DLL")) {
    dbType_ = "JET";
  } else {
    dbType_ = "Unknown";
  }
  library_ = library;
  modified_ = true;
}

void DBConfig::setDBEngineType(DBEngineType engine) {
  // Keeps the index inside kEngines, and relies on SQLServer being the lowest and JET the highest
  // of the engine values.
  if (engine >= SQLServer && engine <= JET) {
    dbType_ = kEngines[engine].type;
    library_ = kEngines[engine].library;
  }
  modified_ = true;
}

// True also means there was nothing to save. Errors do not escape: they give false, and modified_
// keeps its value so that a later call can try again.
bool DBConfig::saveConfig(const std::string& path, bool force) {
  OS::AutoLock lock(&globalLock);
  if (!modified_ && !force) return true;
  std::string target = path;
  // "C:\x", "C:/x" and "\\host\x" count as absolute; "C:x" has no separator after the colon and is
  // treated as relative.
  const bool absolute = (path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' &&
                         (path[2] == '\\' || path[2] == '/')) ||
                        path.compare(0, 2, "\\\\") == 0;
  if (!absolute) {
    // Relative: under QO_CONF, or the path itself when that is not defined.
    if (sys_trans(target, "QO_CONF:\\" + path) == 0) target = path;
  }
  try {
    ConfigFile file;
    if (!file.init(target.c_str())) throw cannotOpen(target);
    file.setConfigStr("CONFIGVERSION", configVersion_.c_str());
    file.setConfigStr("DATALIB", library_.c_str());
    file.setConfigStr("HOSTNAME", hostName_.c_str());
    file.setConfigStr("DATABASESERVERNAME", instanceName_.c_str());
    file.setConfigStr("DATABASETYPE", dbType_.c_str());
    file.setConfigStr("DATABASEUSERID", userName_.c_str());
    // Stored enciphered, never in clear.
    file.setConfigPassword("DATABASEPASSWORD", password_.c_str());
    file.setConfigStr("CONFIGVERSION", configVersion_.c_str());
    file.setConfigStr("VAULTID", vaultId_.c_str());
    file.save(target.c_str());
  } catch (...) {
    return false;
  }
  modified_ = false;
  return true;
}

// Copies the file as it stands on disk, so unsaved changes in memory are not in the backup. Both
// names resolve the same way, which puts the two files side by side.
bool DBConfig::backupConfig() {
  OS::AutoLock lock(&globalLock);
  return FileServices().__CopyFile(makeAbsoluteFilePath(kFileName).c_str(), makeAbsoluteFilePath(kBackupName).c_str(),
                                   FALSE) != FALSE;
}

std::string DBConfig::makeAbsoluteFilePath(const std::string& name) {
  std::string path;
  if (sys_trans(path, "QO_CONF:\\" + name) == 0) path = name;
  return path;
}

bool DBConfig::removeFile(const std::string& path) {
  if (FileServices().__DeleteFile(path.c_str())) return true;
  // A file or path that is already missing counts as removed. The error must be read before any
  // other call can overwrite it.
  const DWORD error = GetLastError();
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}
