/*
 * Reads the vault's database settings from a configuration file by two routes that share the path
 * translation. The constructor fills the object through read() and turns every failure into an
 * unexpected_error, whereas vaultDatabasePassword answers a failure with an empty string. Both
 * look at the file's attributes before opening it, and neither keeps the file's contents for a
 * later call.
 */
#include "installer/db_config_dynamic.h"

#include <string.h>

#include <cstdlib>
#include <exception>

#include "config/config_file.h"
#include "foundation/logical_names.h"
#include "foundation/os_services.h"
#include "installer/loggable.h"
#include "installer/unexpected_error.h"
#include "platform/last_error.h"
#include "platform/wipe_secret.h"
#include "storage_io/file_services.h"

namespace Corvell {
namespace {

constexpr int kFirstVersionWithLibrary = 3;

// The configuration file's path: "QO_CONF:\VaultDB.cfg", or the working
// folder's where QO_CONF is not set.
std::string configurationPath(const std::string& name) {
  std::string path;
  // The fallback needs both a return of 0 and an empty result; any other outcome keeps the path as
  // sys_trans left it.
  if (sys_trans(path, name.empty() ? DBConfigDynamic::kDefaultPath : name) == 0 && path.empty())
    path = ".\\VaultDB.cfg";
  return path;
}

}  // namespace

std::string vaultDatabasePassword(const std::string& role) {
  try {
    const std::string path = configurationPath("");
    // Opening a missing file would leave an empty one.
    if (FileServices().__GetFileAttributes(path.c_str()) == INVALID_FILE_ATTRIBUTES) return "";
    ConfigFile file;
    file.open(path.c_str());
    // An empty role is turned away first, since it would otherwise equal an empty DATABASEUSERID
    // and be given the password. The comparison is exact, so "SA" does not match "sa".
    if (role.empty() || file.getConfigStr("DATABASEUSERID") != role) return "";
    return file.getConfigPassword("DATABASEPASSWORD");
  } catch (...) {
    // Unreadable: no password, and the server then says what it wants.
  }
  return "";
}

DBConfigDynamic::DBConfigDynamic(const std::string& name) {
  try {
    path = configurationPath(name);
    read();
  } catch (const unexpected_error&) {
    // Passed on unchanged, so the texts and codes chosen in read() reach the caller instead of
    // being wrapped again.
    throw;
  } catch (const std::exception& error) {
    throw unexpected_error(error);
  } catch (...) {
    throw unexpected_error("Internal error. Failed to process database configuration information.",
                           unexpected_error::kInvalidData);
  }
}

DBConfigDynamic::~DBConfigDynamic() { platform::wipe_secret(password); }

void DBConfigDynamic::read() {
  logger().printMessage("Reading vault configuration file '%s'", path.c_str());
  // Reading must not leave an empty file where there was none.
  if (FileServices().__GetFileAttributes(path.c_str()) == INVALID_FILE_ATTRIBUTES) {
    throw unexpected_error("Cannot open configuration file: " + path, GetLastError());
  }
  ConfigFile file;
  try {
    file.open(path.c_str());
  } catch (const std::exception&) {
    throw unexpected_error("Cannot open configuration file: " + path, GetLastError());
  }
  databaseType = file.getConfigStr("DATABASETYPE");
  hostName = file.getConfigStr("HOSTNAME");
  if (hostName.empty()) {
    // Zeroed, so a call that writes nothing leaves an empty name and the check below raises.
    char node[256] = {};
    sys_getnodename(node, sizeof node);
    hostName = node;
    if (hostName.empty()) throw unexpected_error("Can not get server host name", unexpected_error::kInvalidData);
  }
  userId = file.getConfigStr("DATABASEUSERID");
  password = file.getConfigPassword("DATABASEPASSWORD");
  vaultId = file.getConfigStr("VAULTID");
  if (vaultId.empty()) throw unexpected_error("Can not get Vault ID", unexpected_error::kInvalidData);
  // atoi gives 0 for empty or non-numeric text, so such a version counts as older than 3. Version
  // "2" likewise ignores DATALIB, and dataLib becomes "Mestrid.dll".
  if (std::atoi(file.getConfigStr("CONFIGVERSION").c_str()) >= kFirstVersionWithLibrary) {
    dataLib = file.getConfigStr("DATALIB");
  }
  if (dataLib.empty()) dataLib = kDefaultLibrary;
  serverName = file.getConfigStr("DATABASESERVERNAME");
  if (serverName.empty()) throw unexpected_error("Can not get database name", unexpected_error::kInvalidData);
}

}  // namespace Corvell
