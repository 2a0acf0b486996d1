/*
 * Brings UNC shares up for the process's threads and holds on to the resulting connection objects.
 * The connectPath overloads all end in the private connect, which takes the lock, looks for an
 * existing connection, settles on credentials, lets the policy connect and stores what it returns.
 * The overloads without a permanent flag work on a copy of the path and go through the singleton,
 * so their connections land in the same list. Directory creation comes last, on the path as it
 * stands after any change of share.
 */
#include "storage_locations/device_share_manager.h"

#include "foundation/error.h"
#include "foundation/settings.h"
#include "logging/log_show.h"
#include "platform/process.h"
#include "storage_io/media_calls.h"
#include "storage_locations/share_credentials.h"

namespace {

constexpr int kJobModule = 60;
constexpr int kInfo = 4097;

}  // namespace

// Stays 0 until the first call of instance() runs the constructor, which overwrites it with the
// setting.
unsigned int DeviceShareManager::connectionLogLevel = 0;

// The local static is built by the first caller; C++ makes other threads arriving at that moment
// wait until the constructor has finished.
DeviceShareManager& DeviceShareManager::instance() {
  static DeviceShareManager manager;
  return manager;
}

// The process id in the name gives each process its own mutex although the name is global: process
// 4711 locks "Global\DeviceShareManagerMutex_4711" and never waits for process 4712.
DeviceShareManager::DeviceShareManager()
    : lock(VaultUtilities::formatMessage("Global\\DeviceShareManagerMutex_%u",
                                         static_cast<unsigned>(GetCurrentProcessId()))) {
  unsigned int level = 0;
  sys_getconfignum("ConnectionLogLevel", &level, 0);
  connectionLogLevel = level;
}

DeviceShareManager::~DeviceShareManager() = default;

bool DeviceShareManager::isAlreadyConnected(const char* path) {
  return VaultUtilities::DeviceShare::isShareAlreadyConected(path);
}

void DeviceShareManager::connect(std::string& path, StorageGroupsLocations::AbstractConnectionPolicy& policy,
                                 DataObjects::StorageGroupType type,
                                 const StorageGroupsLocations::UserCredentials* given, bool* permanent,
                                 bool createDirectory) {
  // Held to the end of the function, so checking and connecting are one step. Without it two
  // threads could both find a share unconnected and both connect it. The price is that a slow
  // policy call holds up every other thread that connects a path, even for another share.
  OS::AutoLock held(&lock);
  if (VFileName::isUNC(path)) {
    std::string share = VFileName::getMachineAndShare(path);
    const std::string givenUser = given ? given->combineDomainAndUser() : std::string();
    // Only the share name decides, not the account. A reused connection is not added to `shares`,
    // so this manager neither owns it nor ends it.
    if (isAlreadyConnected(share.c_str())) {
      if (connectionLogLevel >= 1) {
        if (given) {
          log_show(kJobModule, kInfo,
                   "UNCConnect: Reusing existing connection to '%s' (ignoring provided credentials (User: %s))",
                   share.c_str(), givenUser.c_str());
        } else {
          log_show(kJobModule, kInfo, "UNCConnect: Reusing existing connection to '%s' (ignoring stored credentials)",
                   share.c_str());
        }
      }
    } else {
      std::string user = givenUser;
      std::string password = given ? given->password : std::string();
      // The result is not needed: when nothing is found both strings are still empty, and the
      // policy is called with them. This is the only use of `type`.
      if (!given) StorageGroupsLocations::lookupShareCredentials(type, VFileName(path), user, password);
      // The policy may change `share`, which is why the path is rewritten afterwards: "\\a\v\x"
      // with the share "\\b\w" becomes "\\b\w\x". If the policy raises, nothing is stored, the
      // path keeps its old share and no directory is made.
      shares.push_back(policy.connect(share, user, password, permanent));
      // An operator may have chosen another share.
      VFileName::setMachineAndShare(path, share);
      if (connectionLogLevel >= 1) {
        log_show(kJobModule, kInfo,
                 given ? "UNCConnect: Connected to '%s' using provided credentials (User: %s)"
                       : "UNCConnect: Connected to '%s' using stored share credentials (User: %s)",
                 share.c_str(), user.c_str());
      }
    }
  }
  if (createDirectory) dsk_credir(nullptr, path.c_str(), 0, nullptr, nullptr, 0);
}

void DeviceShareManager::connectPath(std::string& path, StorageGroupsLocations::AbstractConnectionPolicy& policy,
                                     DataObjects::StorageGroupType type, bool* permanent, bool createDirectory) {
  connect(path, policy, type, nullptr, permanent, createDirectory);
}

void DeviceShareManager::connectPath(std::string& path, StorageGroupsLocations::AbstractConnectionPolicy& policy,
                                     StorageGroupsLocations::UserCredentials& credentials, bool* permanent,
                                     bool createDirectory) {
  // NoStorageGroup only fills the parameter; with credentials given, no area is searched.
  connect(path, policy, DataObjects::NoStorageGroup, &credentials, permanent, createDirectory);
}

void DeviceShareManager::connectPath(const char* path, StorageGroupsLocations::AbstractConnectionPolicy& policy,
                                     DataObjects::StorageGroupType type, bool createDirectory) {
  // A std::string must not be built from a null pointer, so null becomes an empty path.
  std::string copy(path ? path : "");
  instance().connectPath(copy, policy, type, nullptr, createDirectory);
}

void DeviceShareManager::connectPath(const std::string& path, StorageGroupsLocations::AbstractConnectionPolicy& policy,
                                     DataObjects::StorageGroupType type, bool createDirectory) {
  std::string copy(path);
  instance().connectPath(copy, policy, type, nullptr, createDirectory);
}

void DeviceShareManager::connectPath(const VFileName& path, StorageGroupsLocations::AbstractConnectionPolicy& policy,
                                     DataObjects::StorageGroupType type, bool createDirectory) {
  std::string copy(path.GetPath());
  instance().connectPath(copy, policy, type, nullptr, createDirectory);
}

void DeviceShareManager::connectPath(const std::string& path, StorageGroupsLocations::AbstractConnectionPolicy& policy,
                                     StorageGroupsLocations::UserCredentials& credentials, bool createDirectory) {
  std::string copy(path);
  instance().connectPath(copy, policy, credentials, nullptr, createDirectory);
}
