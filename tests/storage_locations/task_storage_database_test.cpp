// Task directories with the vault database: a synchronisation location
// chosen from the online area, stored and connected on a Samba share, a
// standalone task's share connected as secondary storage, and the account
// layout read from the database; and the leak check at the end of a process
// that loaded the share's libraries.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "database/db_interface_manager.h"
#include "foundation/password_encryptor.h"
#include "foundation/settings.h"
#include "logging/batutil.h"
#include "platform/file_system.h"
#include "storage_locations/device_share.h"
#include "storage_locations/device_share_manager.h"
#include "storage_locations/storage_locations.h"
#include "storage_locations/task_storage_descriptor.h"
#include "tests/support/child_process.h"
#include "tests/support/log_file_fixture.h"
#include "tests/support/raised_text.h"
#include "tests/support/samba_server.h"
#include "tests/support/vault_database.h"
#include "tests/support/vault_test_environment.h"

namespace TaskStorageDescriptor {
namespace {

using StorageGroupsLocations::PoolStorageGroup;
using StorageGroupsLocations::StorageLocationWrapper;
using StorageGroupsLocations::UNCStorageLocation;

class TaskStorageDatabaseTest : public vault_test::LogFileTest {
 protected:
  void SetUp() override {
    LogFileTest::SetUp();
    const std::string missing = vault_test::useVaultDatabase(sql);
    if (!missing.empty()) GTEST_SKIP() << missing;
    batutil_LogOpen("C:\\logs", "tasks", 0, 0);
    DeviceShareManager::connectionLogLevel = 1;
    taskId = vault_test::addVaultTask(*sql, "PC1");
    locationId = sql->exec("SELECT CustomerLocationID FROM customerlocation").value();
    DatabaseInterfaces::DbInterfaceManager manager;
    ASSERT_TRUE(manager.administratorInterface()->selectTaskByID(taskId, task));
  }
  void TearDown() override {
    vault_test::leaveVaultDatabase();
    LogFileTest::TearDown();
  }
  UNCStorageLocation share(const std::string& path, const vault_test::TestAccount& account) {
    UNCStorageLocation location;
    location.path = path;
    location.pathFormattingPolicy = 1;
    location.usesDefaultCredentials = false;
    location.credentials.user = account.name;
    location.credentials.password =
        PasswordEncryptor::encrypt(account.password, PasswordEncryptor::MAX_ENCRYPTED_BUFFER_LENGTH);
    return location;
  }

  std::unique_ptr<vault_test::PgConnection> sql;
  std::uint32_t taskId = 0;
  std::string locationId;
  DataObjects::TaskDataObject task;
};

TEST_F(TaskStorageDatabaseTest, AnEmptySynchLocationIsChosenStoredAndConnectedAsPrimary) {
  vault_test::TestAccount account;
  VAULT_REQUIRE_SAMBA(account, samba, "srv", "share");
  std::vector<PoolStorageGroup> online(1, PoolStorageGroup("Online"));
  online[0].locations = {StorageLocationWrapper(share("\\\\srv\\share\\pool\\", account))};
  StorageGroupsLocations::StorageLocations::saveOnlineArea(online);
  ASSERT_TRUE(platform::set_disk_space_override("\\\\srv\\share", 10ull << 30, 100ull << 30));

  ASSERT_TRUE(task.synchLocation.empty());
  EXPECT_EQ("\\\\srv\\share\\pool\\PC1_" + locationId + "\\Daily\\", getSynchFilesStorageLocation(task));
  EXPECT_TRUE(task.synchLocation.empty());  // the caller's record stays as it was
  EXPECT_EQ("\\\\srv\\share\\pool\\",
            sql->exec("SELECT l.Path FROM task t JOIN storagelocations l "
                      "ON l.LocationID = t.SynchFilesStorageLocationID WHERE t.TaskID = $1",
                      {std::to_string(taskId)})
                .value());
  EXPECT_TRUE(VaultUtilities::DeviceShare::isShareAlreadyConected("\\\\srv\\share"));

  // Read again, the stored location is used as it stands.
  DatabaseInterfaces::DbInterfaceManager manager;
  ASSERT_TRUE(manager.administratorInterface()->selectTaskByID(taskId, task));
  EXPECT_EQ("\\\\srv\\share\\pool\\", task.synchLocation);
  EXPECT_EQ("\\\\srv\\share\\pool\\PC1_" + locationId + "\\Daily\\", getSynchFilesStorageLocation(task));
}

TEST_F(TaskStorageDatabaseTest, AStandaloneTasksShareIsConnectedAsSecondary) {
  vault_test::TestAccount account;
  VAULT_REQUIRE_SAMBA(account, samba, "srv", "alone");
  std::vector<PoolStorageGroup> secondary(1, PoolStorageGroup("Secondary"));
  secondary[0].locations = {StorageLocationWrapper(share("\\\\srv\\alone\\", account))};
  StorageGroupsLocations::StorageLocations::saveSecondaryArea(secondary);

  // Its credentials are stored with the secondary area only: as primary
  // storage it cannot be connected.
  std::string primary = "\\\\srv\\alone\\Daily";
  EXPECT_THROW(connectLocation(primary, DataObjects::OnlineStorageGroup), std::runtime_error);
  EXPECT_FALSE(VaultUtilities::DeviceShare::isShareAlreadyConected("\\\\srv\\alone"));
  task.standalone = true;
  task.synchLocation = "\\\\srv\\alone\\Daily";
  EXPECT_EQ("\\\\srv\\alone\\Daily", getSynchFilesStorageLocation(task));
  EXPECT_TRUE(VaultUtilities::DeviceShare::isShareAlreadyConected("\\\\srv\\alone"));
}

TEST_F(TaskStorageDatabaseTest, TheAccountLayoutReadsTheComputersFirstUser) {
  DatabaseInterfaces::DbInterfaceManager manager;
  DataObjects::ComputerDataObject computer;
  ASSERT_TRUE(manager.administratorInterface()->getComputerByID(task.computerId, computer));
  std::string path = "D:\\Vault";
  EXPECT_EQ("Could not determine associated user[s] for computer 'PC1' (" + std::to_string(computer.id) +
                "), can't format path",
            vault_test::raisedText([&] { formatTaskLocation(task, path, false, 3); }));

  sql->exec(
      "INSERT INTO vaultaccount (CustomerLocationID, VaultID, ShortName, Description, IsActive) "
      "SELECT CustomerLocationID, 7, 'acct', '', 1 FROM customerlocation");
  sql->exec(
      "INSERT INTO \"user\" (VaultAccountID, UserName, Password, Description) "
      "SELECT VaultAccountID, 'backup', 'x', '' FROM vaultaccount");
  sql->exec("INSERT INTO computeruser (ComputerID, UserID, Mode) SELECT $1, UserID, 1 FROM \"user\"",
            {std::to_string(computer.id)});
  path = "D:\\Vault";
  formatTaskLocation(task, path, false, 3);
  EXPECT_EQ("D:\\Vault\\acct\\PC1\\Daily\\", path);
  path = "D:\\Vault";
  formatTaskLocation(task, path, false, 2);
  EXPECT_EQ("D:\\Vault\\cust\\PC1_" + locationId + "\\Daily\\", path);
}

// A connected share leaves libsmbclient's libraries loaded, whose
// thread-local blocks the loader took from malloc; one that started 16 bytes
// into a page crashed the leak check at the process's end (see
// vault_test_main.cpp). The child places such a block and ends through
// exit(), which runs the check.
TEST(ShareLibrariesTest, AThreadLocalBlockAtAPagesStartLeavesTheLeakCheckWhole) {
  const int code = vault_test::runInChild([] {
    void* library = ::dlopen((vault_test::standin_dir() + "/libThreadSlot.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    const auto slot = library ? reinterpret_cast<void** (*)()>(::dlsym(library, "threadSlot")) : nullptr;
    if (!slot) return 2;
    // Small blocks come in address order: the one after the last taken
    // starts a page, its bytes 16 in.
    static std::array<void*, 1024> taken;
    for (void*& block : taken) {
      block = std::malloc(16);
      if (reinterpret_cast<std::uintptr_t>(block) % 4096 == 4096 - 16) break;
    }
    if (reinterpret_cast<std::uintptr_t>(slot()) % 4096 != 16) return 3;
    std::exit(0);
  });
  if (code == 3) GTEST_SKIP() << "this allocator put the thread-local block elsewhere";
  EXPECT_EQ(0, code);
}

}  // namespace
}  // namespace TaskStorageDescriptor
