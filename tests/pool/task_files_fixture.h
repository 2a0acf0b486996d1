#pragma once
// Tests of a task's files over the vault database and the stand-in pool
// engine: task "Daily" of computer PC1 with the online area C:\P1\ and
// C:\P2\ (locations that lay tasks out below them), its synchronisation
// directory chosen and made, and the engine's record of its objects' calls.

#include <dlfcn.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "database/db_interface_manager.h"
#include "platform/path_map.h"
#include "storage_locations/storage_locations.h"
#include "storage_locations/task_storage_descriptor.h"
#include "tests/pool/pool_database_fixture.h"
#include "tests/pool/pool_engine_fixture.h"
#include "tests/support/vault_test_environment.h"

namespace vault_test {

inline void* drumlet() { return ::dlopen((standin_dir() + "/libDrumlet.so").c_str(), RTLD_NOW); }
inline std::string drumletCalls() { return reinterpret_cast<const char* (*)()>(::dlsym(drumlet(), "DrumletCalls"))(); }
inline void clearDrumletCalls() { reinterpret_cast<void (*)()>(::dlsym(drumlet(), "DrumletClearCalls"))(); }
inline void failDrumletPool(const std::string& guid) {
  reinterpret_cast<void (*)(const char*)>(::dlsym(drumlet(), "DrumletFailPool"))(guid.c_str());
}
// The process ends where it would mount the pool `guid`, as a kill there.
inline void endDrumletAtPool(const std::string& guid) {
  reinterpret_cast<void (*)(const char*)>(::dlsym(drumlet(), "DrumletEndAtPool"))(guid.c_str());
}
// Export and mount place each pool file in the subfolder `name` of the
// folder given for it ("": in that folder).
inline void placeDrumletFilesBelow(const std::string& name) {
  reinterpret_cast<void (*)(const char*)>(::dlsym(drumlet(), "DrumletPlaceBelow"))(name.c_str());
}

inline std::string posixOf(const std::string& windowsPath) {
  std::string posix;
  EXPECT_TRUE(platform::to_posix_path_of_new(windowsPath, posix)) << windowsPath;
  return posix;
}
// A Windows directory (with its trailing backslash) as a POSIX one, made.
inline std::string madeDirectory(const std::string& windowsDirectory) {
  const std::string posix = posixOf(windowsDirectory + "x");
  const std::string directory = posix.substr(0, posix.rfind('/'));
  make_dirs(directory);
  return directory;
}
inline bool existsAt(const std::string& windowsPath) { return ::access(posixOf(windowsPath).c_str(), F_OK) == 0; }

inline StorageGroupsLocations::StorageLocationWrapper plainLocation(const std::string& path) {
  StorageGroupsLocations::StorageLocation location;
  location.path = path;
  location.pathFormattingPolicy = 4;
  return StorageGroupsLocations::StorageLocationWrapper(location);
}

class TaskFilesTest : public PoolDatabaseTest {
 protected:
  void SetUp() override {
    PoolDatabaseTest::SetUp();
    if (IsSkipped()) return;
    useEngineDirectory(standin_dir());
    clearDrumletCalls();
    const std::uint32_t taskId = addVaultTask(*sql, "PC1");
    std::vector<StorageGroupsLocations::PoolStorageGroup> online(1, StorageGroupsLocations::PoolStorageGroup("Online"));
    for (const char* path : {"C:\\P1\\", "C:\\P2\\"}) online[0].locations.push_back(plainLocation(path));
    StorageGroupsLocations::StorageLocations::saveOnlineArea(online);
    task = reread(taskId);
    synchDirectory = TaskStorageDescriptor::getSynchFilesStorageLocation(task);
    if (synchDirectory.back() != '\\') synchDirectory += '\\';
    task = reread(taskId);  // with its synchronisation location
    madeDirectory(synchDirectory);
  }
  static DataObjects::TaskDataObject reread(std::uint32_t taskId) {
    DataObjects::TaskDataObject read;
    DatabaseInterfaces::DbInterfaceManager manager;
    EXPECT_TRUE(manager.administratorInterface()->selectTaskByID(taskId, read));
    return read;
  }

  DataObjects::TaskDataObject task;
  std::string synchDirectory;
};

}  // namespace vault_test
