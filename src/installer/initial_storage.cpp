/*
 * Creates the vault's first online storage group, on disk and in the database, and answers the
 * installer through C functions that return integer codes. The system disk roots are worked out
 * first; locations are then built in memory, each with its folder made, and the group is saved
 * last. The policy update applies the same roots to rows already stored. The volume listing is a
 * sequence of Init, Next and Close calls that share one enumerator. Most failures end in the
 * installation log, but the share test leaves its error text in g_DLLErrors.
 */
#include "installer/initial_storage.h"

#include <functional>
#include <memory>
#include <stdexcept>

#include "database/db_config.h"
#include "foundation/error.h"
#include "foundation/password_encryptor.h"
#include "foundation/printable_text.h"
#include "installer/corvell_exports.h"
#include "installer/db_config_dynamic.h"
#include "installer/db_configurator.h"
#include "installer/dll_error.h"
#include "installer/installer_utilities.h"
#include "installer/loggable.h"
#include "installer/sql_client.h"
#include "installer/sql_scrubber.h"
#include "platform/case_blind.h"
#include "platform/file_system.h"
#include "platform/registry.h"
#include "platform/volume_api.h"
#include "storage_io/file_services.h"
#include "storage_io/mount_points_enumerator.h"
#include "storage_io/read_file_cache_settings.h"
#include "storage_locations/device_share.h"
#include "storage_locations/storage_group.h"
#include "storage_locations/storage_location.h"
#include "storage_locations/storage_location_wrapper.h"
#include "storage_locations/storage_locations.h"

namespace Corvell {

namespace {

const char kMemoryManagementKey[] = "System\\CurrentControlSet\\Control\\Session Manager\\Memory Management";
constexpr std::uint32_t kPasswordBuffer = 128;

// Takes the root from the first two characters: "C:\Windows\system32" gives "C:\". A path without
// a colon in second place, such as "\\srv\vault" or an empty one, gives an empty string.
std::string rootOf(const std::string& path) {
  if (path.size() >= 2 && path[1] == ':') return path.substr(0, 2) + "\\";
  return std::string();
}

// "D:" and "D:\" both come out as "D:\", the form in which systemDiskRoots lists its roots, so
// that the whole strings can be compared.
std::string withFinalBackslash(std::string path) {
  if (path.empty() || path.back() != '\\') path += '\\';
  return path;
}

// The mount points of the computer for the installer's storage page.
std::unique_ptr<VaultUtilities::MountPointsEnumerator>& volumes() {
  // The enumerator has to outlive the separate export calls. It is null before
  // StorageLocations_Init and again after StorageLocations_Close, and StorageLocations_Next tests
  // for that.
  static std::unique_ptr<VaultUtilities::MountPointsEnumerator> enumerator;
  return enumerator;
}

// With the root "D:" and the vault id "7" the location is "D:\Vault7\". The folder is made before
// the location joins the group, so a folder that cannot be made raises and is not recorded.
void addLocation(StorageGroupsLocations::PoolStorageGroup& group, const std::string& root,
                 const std::vector<std::string>& systemRoots, const std::string& vaultId) {
  const std::string base = withFinalBackslash(root);
  StorageGroupsLocations::StorageLocation plain;
  plain.path = base + "Vault" + vaultId + "\\";
  // Without a match the policy keeps the value a new StorageLocation starts with.
  if (isSystemDisk(base, systemRoots)) plain.storagePolicy = "SYSTEM";
  logger().printMessage("Creating storage location = '%s' ", plain.path.c_str());
  // The call makes missing parent folders too and returns its error code directly. A folder that
  // is already there is accepted, so the installer can be run again over it.
  const int made = SHCreateDirectoryExA(nullptr, plain.path.c_str(), nullptr);
  if (made != ERROR_SUCCESS && made != ERROR_ALREADY_EXISTS) {
    throw std::runtime_error("Could not create the folder " + plain.path);
  }
  if (PathIsUNCA(plain.path.c_str())) {
    // No account is given with the option: the share is reached as the service is.
    StorageGroupsLocations::UNCStorageLocation share;
    // Only the base part is assigned: path and policy come over from the plain location, while the
    // fields of the share type are left as they are.
    static_cast<StorageGroupsLocations::StorageLocation&>(share) = plain;
    share.usesDefaultCredentials = true;
    group.locations.emplace_back(share);
  } else {
    group.locations.emplace_back(plain);
  }
}

// The frame of the storage exports: a failure is logged (its text, or
// "Unknown exception in <name>.") and answers 1.
int storageExport(const char* name, const std::function<int()>& body) {
  // The callers are C exports, so the exceptions end here. A normal return of the body passes
  // through unchanged.
  try {
    return body();
  } catch (const VaultUtilities::Error& error) {
    logger().printLog(VaultUtilities::printableText(error.getErrorMessage()));
  } catch (const std::exception& error) {
    logger().printLog(VaultUtilities::printableText(error.what()));
  } catch (...) {
    logger().printLog(std::string("Unknown exception in ") + name + ".");
  }
  return 1;
}

}  // namespace

// The system drive comes first, then the paging files in registry order. Duplicates stay in the
// list: a paging file on C: gives "C:\" twice, which changes neither isSystemDisk's answer nor the
// rows the policy update selects.
std::vector<std::string> systemDiskRoots() {
  std::vector<std::string> roots;
  char system[MAX_PATH + 1] = {};
  const UINT length = GetSystemDirectoryA(system, sizeof system);
  // The function returns 0 on failure and the needed size when the buffer is too small, hence the
  // two tests.
  if (length == 0 || length >= sizeof system) throw std::runtime_error("GetSystemDirectory - failed");
  roots.push_back(rootOf(system));
  HKEY key = nullptr;
  // Nothing here records paging files: a missing key or value means none.
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kMemoryManagementKey, 0, KEY_READ | Wow64Mode::currentMode, &key) !=
      ERROR_SUCCESS) {
    return roots;
  }
  DWORD size = 0, type = REG_NONE;
  // The first query asks only for type and size, and the second fills a buffer of that size. A
  // value of zero bytes skips the second query and yields no paging files.
  LONG status = RegQueryValueExA(key, "PagingFiles", nullptr, &type, nullptr, &size);
  std::string list(size, '\0');
  if (status == ERROR_SUCCESS && size > 0) {
    status = RegQueryValueExA(key, "PagingFiles", nullptr, &type, reinterpret_cast<BYTE*>(&list[0]), &size);
  }
  // The key is closed before the results are judged, so that neither the return nor the throw
  // below leaves it open.
  RegCloseKey(key);
  if (status == ERROR_FILE_NOT_FOUND) return roots;
  if (status != ERROR_SUCCESS || type != REG_MULTI_SZ) {
    throw std::runtime_error("CRegKey.QueryValue - failed in getting PageFiles");
  }
  list.resize(size);
  // REG_MULTI_SZ holds strings that each end in a NUL. A last string without one is still read,
  // because a failed find is cut down to the list's size. The empty string at the end has no root
  // and adds nothing.
  for (std::size_t start = 0; start < list.size();) {
    const std::size_t end = std::min(list.find('\0', start), list.size());
    const std::string line = list.substr(start, end - start);
    // The sizes after the path are cut off: "e:\pagefile.sys 1024 2048" becomes "e:\pagefile.sys"
    // and then "e:\". A file name with a space is cut short as well, but its drive is still at the
    // front.
    const std::string root = rootOf(line.substr(0, line.find(' ')));
    if (!root.empty()) roots.push_back(root);
    start = end + 1;
  }
  return roots;
}

bool isSystemDisk(const std::string& root, const std::vector<std::string>& roots) {
  for (const std::string& system : roots) {
    // Case must not count: the registry may say "e:\" where the volume is listed as "E:\".
    if (platform::equal_nocase(root, system)) {
      logger().printMessage("'%s' is a system disk (matches system path '%s')", root.c_str(), system.c_str());
      return true;
    }
  }
  return false;
}

}  // namespace Corvell

using namespace Corvell;

extern "C" {

// The option is either "ALL LOCAL DISKS", in any case, or a single path; null counts as empty and
// fails. Saving comes last, so a failure on one disk means that no location is saved, though
// folders already made stay on the disks.
int CreateInitialStorageGroups(const char* option) {
  return storageExport("CreateInitialStorageGroups", [&] {
    DBConfig* configuration = DBConfig::Instance();
    const std::string vaultId = configuration->getVaultID();
    std::vector<StorageGroupsLocations::PoolStorageGroup> groups(1, StorageGroupsLocations::PoolStorageGroup("SG01"));
    const std::string storageOption = option ? option : "";
    logger().printMessage("StorageOption = '%s' ", storageOption.c_str());
    const std::vector<std::string> systemRoots = systemDiskRoots();
    if (platform::equal_nocase(storageOption, "ALL LOCAL DISKS")) {
      VaultUtilities::MountPointsEnumerator mounts;
      mounts.open();
      VFileName mount;
      while (mounts.getNext(mount)) addLocation(groups[0], mount.c_str(), systemRoots, vaultId);
      mounts.close();
    } else {
      // An empty option would otherwise turn into the path "\Vault7\" for vault 7.
      if (storageOption.empty()) throw std::runtime_error("No storage path given");
      addLocation(groups[0], storageOption, systemRoots, vaultId);
    }
    StorageGroupsLocations::StorageLocations::saveOnlineArea(groups);
    logger().printLog("Saved StorageLocations for online area");
    return 0;
  });
}

int UpdateLocationPolicyOnSystemDisks() {
  return storageExport("UpdateLocationPolicyOnSystemDisks", [&] {
    const std::vector<std::string> roots = systemDiskRoots();
    // With no roots the statement would end in "and ()", which is not valid SQL.
    if (roots.empty()) return 0;
    // The roots go as parameters and are compared as prefixes without case:
    // a LIKE pattern would take their backslash for its escape.
    std::string condition;
    for (std::size_t i = 0; i < roots.size(); ++i) {
      // Parameter $1 is the policy name, so the roots start at $2. For "C:\" the first three
      // characters of each path are compared: "c:\Vault7\" matches and "Cx:\odd\" does not.
      const std::string n = std::to_string(i + 2);
      condition += (i ? " or " : "") + std::string("lower(left(path, length($") + n + "))) = lower($" + n + ")";
    }
    // The brackets around the condition are needed because "and" binds tighter than "or": without
    // them a second root would also select locations outside the online groups.
    const std::string statement =
        "update storagelocations set storagepolicyid = (select storagepolicyid from storagepolicy where "
        "storagepolicyname=$1)  where storagegroupid in (select storagegroupid from storagegroups where type='O') "
        "and (" +
        condition + ")";
    logger().printLog("Executing SQL:");
    logger().printLog(Sql::shownStatement(statement));
    DBConfigurator db;
    const DBConfigDynamic config;
    Sql::Connection connection(DBConfigurator::getConnectionStringWithCatalogName(db.getConnection(config), "Vault"));
    connection.open();
    Sql::Command command(connection, statement);
    // Parameters are added in the order of their numbers: the policy first, then the roots in the
    // order in which the condition was built.
    command.addParameter(std::string("SYSTEM"));
    for (const std::string& root : roots) command.addParameter(root);
    command.executeNonQuery();
    return 0;
  });
}

// An enumerator left over from an earlier listing is replaced, so the listing starts from the
// beginning.
int StorageLocations_Init() {
  return storageExport("StorageLocations_Init", [&] {
    volumes().reset(new VaultUtilities::MountPointsEnumerator);
    volumes()->open();
    return 0;
  });
}

// The answer is 0 both for a volume and at the end of the list; only `found` tells them apart. The
// buffer's length is not passed, so the caller must provide the size copyToPathBuffer counts on.
int StorageLocations_Next(char* buffer, int* found) {
  return storageExport("StorageLocations_Next", [&] {
    if (!buffer || !found) throw std::runtime_error("Invalid parameters supplied to StorageLocations_Next");
    *found = 0;
    if (!volumes()) throw std::runtime_error("StorageLocations_Init was not called");
    VFileName mount;
    if (volumes()->getNext(mount)) {
      if (!copyToPathBuffer(mount.c_str(), buffer)) throw std::runtime_error("The volume path is too long");
      *found = 1;
    }
    return 0;
  });
}

// Closing without a listing under way also answers 0. Afterwards StorageLocations_Next fails until
// StorageLocations_Init is called again.
int StorageLocations_Close() {
  return storageExport("StorageLocations_Close", [&] {
    if (volumes()) volumes()->close();
    volumes().reset();
    return 0;
  });
}

// An empty or null path answers 1 without an error text, and a path that is not a network share
// answers 0 without any connection being tried. The error list is cleared first, so afterwards it
// holds nothing from an earlier call.
int TestStorageConnection(const char* path, const char* user, const char* password) {
  g_DLLErrors.clear();
  if (!path || !*path) return 1;
  try {
    std::string share = path;
    // "\\srv\vault\" and "\\srv\vault" are thus tested under the same share name.
    if (share.back() == '\\') share.pop_back();
    if (!PathIsUNCA(share.c_str())) return 0;
    // The connection is handed the password in its encrypted form, so it is encrypted here first;
    // null counts as an empty password.
    const std::string stored = PasswordEncryptor::encrypt(password ? password : "", kPasswordBuffer);
    VaultUtilities::DeviceShare connection;
    const bool connected = connection.connect(share, user ? user : "", stored);
    connection.disconnect();
    // Not connected is a failure: answering 0 would report it as success.
    return connected ? 0 : 1;
  } catch (const VaultUtilities::Error& error) {
    g_DLLErrors.append(error.getErrorMessage());
  } catch (const std::exception& error) {
    g_DLLErrors.append(error.what());
  } catch (...) {
    g_DLLErrors.append("Unknown exception in TestStorageConnection.");
  }
  return 1;
}

int InitializeFileServicesLibrary() {
  try {
    disableReadFileCacheSettings();
    FileServices files;
    char directory[MAX_PATH + 1] = {};
    // The directory itself is not used: reading it shows that the file services answer, and 0
    // means failure.
    if (files.__GetCurrentDirectory(MAX_PATH, directory) == 0) {
      throw std::runtime_error("Could not read the current directory");
    }
    logger().printLog("InitializeFileServicesLibrary succeeded.");
    return 0;
  } catch (const std::exception& error) {
    logger().printMessage("InitializeFileServicesLibrary failed. Error: %s", error.what());
  } catch (...) {
    logger().printLog("InitializeFileServicesLibrary failed with unknown exception");
  }
  // Failure is -1 here, while the other exports answer 1, so callers should compare with 0.
  return -1;
}

}  // extern "C"
