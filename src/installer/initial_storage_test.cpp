/*
 * Runs the storage exports against drives laid out as folders under the test root, a registry
 * value for the paging files, a vault database and a share server. The tests of system disks and
 * volumes need only the drives and the registry; those of the InitialStorage fixture also need the
 * database and are skipped without it. The paging file value outlives a single test, so useDrives
 * clears it first and the tests that set it have it cleared again at their end.
 */
#include "installer/initial_storage.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "database/db_config.h"
#include "installer/corvell_exports.h"
#include "installer/dll_error.h"
#include "platform/registry.h"
#include "tests/support/corvell_testing.h"
#include "tests/support/samba_server.h"
#include "tests/support/test_account.h"
#include "tests/support/vault_database.h"

namespace {

const char kMemoryManagementKey[] = "System\\CurrentControlSet\\Control\\Session Manager\\Memory Management";

// The bytes are written as given, so the caller supplies the NULs that end each string and the
// list. A failed ASSERT leaves only this helper, not the test that called it.
void setPagingFiles(const std::string& list) {
  HKEY key = nullptr;
  ASSERT_EQ(
      RegCreateKeyExA(HKEY_LOCAL_MACHINE, kMemoryManagementKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
      ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExA(key, "PagingFiles", 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(list.data()),
                           static_cast<DWORD>(list.size())),
            ERROR_SUCCESS);
  RegCloseKey(key);
}

void clearPagingFiles() {
  HKEY key = nullptr;
  // A key that cannot be opened is passed over, since a missing key has no value to clear.
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kMemoryManagementKey, 0, KEY_ALL_ACCESS, &key) == ERROR_SUCCESS) {
    RegDeleteValueA(key, "PagingFiles");
    RegCloseKey(key);
  }
}

// Drives C: (the system's) and D:, and the paging files cleared.
void useDrives() {
  vault_test::make_dirs(vault_test::root() + "/drives/d");
  vault_test::write_file(vault_test::root() + "/volumes/c", "system=1\n");
  clearPagingFiles();
}

TEST(SystemDisks, TheSystemDriveAndEveryPagingFilesDrive) {
  useDrives();
  EXPECT_EQ(Corvell::systemDiskRoots(), std::vector<std::string>{"C:\\"});
  // The length is given because the text holds NULs, at which a plain conversion would stop: 25 +
  // 1 characters for the first entry, 16 for the second and 2 closing NULs make 44. The space in
  // "swap file.sys" checks that a shortened name still yields its drive.
  setPagingFiles(std::string("e:\\pagefile.sys 1024 2048\0D:\\swap file.sys\0\0", 44));
  EXPECT_EQ(Corvell::systemDiskRoots(), (std::vector<std::string>{"C:\\", "e:\\", "D:\\"}));
  // The registry entry was written as "e:\", so this passes only if case is ignored.
  EXPECT_TRUE(Corvell::isSystemDisk("E:\\", Corvell::systemDiskRoots()));
  EXPECT_FALSE(Corvell::isSystemDisk("F:\\", Corvell::systemDiskRoots()));
  clearPagingFiles();
}

TEST(SystemDisks, VolumesAreListedOneByOne) {
  useDrives();
  ASSERT_EQ(StorageLocations_Init(), 0);
  std::vector<std::string> listed;
  char path[260];
  // It starts as 1 so that the 0 checked after the loop must have come from StorageLocations_Next.
  int found = 1;
  while (StorageLocations_Next(path, &found) == 0 && found) listed.push_back(path);
  EXPECT_EQ(found, 0);
  EXPECT_EQ(StorageLocations_Next(path, &found), 0);  // still at the end
  EXPECT_EQ(found, 0);
  EXPECT_EQ(StorageLocations_Close(), 0);
  EXPECT_EQ(listed, (std::vector<std::string>{"C:\\", "D:\\"}));
  EXPECT_EQ(InitializeFileServicesLibrary(), 0);
}

// Gives each test an empty set of storage groups for vault 7, drives C: and D:, and a log of its
// own to search.
class InitialStorage : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string missing = vault_test::useVaultDatabase(sql_);
    // The skip leaves SetUp at once, but TearDown still runs, which is why it tests sql_ before
    // using it.
    if (!missing.empty()) GTEST_SKIP() << missing;
    corvell_testing::useClusterInstance();  // VaultDB.cfg names vault 7
    // This comes after the cluster files are in place, since CreateInitialStorageGroups takes the
    // vault id for its folder names from this configuration.
    DBConfig::Instance(true);
    corvell_testing::useInstallationLog("storage.log");
    // Locations refer to their group by StorageGroupID, so they are deleted first.
    sql_->runScript("DELETE FROM storagelocations; DELETE FROM storagegroups;");
    useDrives();
  }
  void TearDown() override {
    if (sql_) sql_->exec("DELETE FROM vault WHERE VaultID = 7");
    clearPagingFiles();
    vault_test::leaveVaultDatabase();
  }
  // "path policy" of each location of the online group "SG01", by path.
  std::vector<std::string> onlineLocations() {
    return sql_
        ->exec(
            "SELECT l.Path || ' ' || p.StoragePolicyName FROM storagelocations l JOIN storagegroups g ON "
            "g.StorageGroupID = l.StorageGroupID JOIN storagePolicy p ON p.StoragePolicyID = l.StoragePolicyID "
            "WHERE g.Type = 'O' AND g.Name = 'SG01' AND g.VaultID = 7 ORDER BY l.Path")
        .column(0);
  }
  std::unique_ptr<vault_test::PgConnection> sql_;
};

TEST_F(InitialStorage, AllLocalDisksMarksTheSystemDisks) {
  // The option is in lower case on purpose: it must still be recognised as the one for all disks.
  EXPECT_EQ(CreateInitialStorageGroups("all local disks"), 0) << corvell_testing::installationLog("storage.log");
  // Only the system disk's policy is set by the code; "DATA" on D: is what a location without a
  // policy of its own ends up with.
  EXPECT_EQ(onlineLocations(), (std::vector<std::string>{"C:\\Vault7\\ SYSTEM", "D:\\Vault7\\ DATA"}));
  EXPECT_TRUE(config_testing::posixExists(vault_test::root() + "/drives/c/Vault7"));
  EXPECT_TRUE(config_testing::posixExists(vault_test::root() + "/drives/d/Vault7"));
  const std::string log = corvell_testing::installationLog("storage.log");
  EXPECT_NE(log.find("Saved StorageLocations for online area"), std::string::npos);
  EXPECT_NE(log.find("'C:\\' is a system disk (matches system path 'C:\\')"), std::string::npos);

  // A paging file on E: makes it a system disk too.
  sql_->runScript("DELETE FROM storagelocations; DELETE FROM storagegroups;");
  vault_test::make_dirs(vault_test::root() + "/drives/e");
  // The entry has 25 characters, and the two closing NULs make 27.
  setPagingFiles(std::string("E:\\pagefile.sys 1024 2048\0\0", 27));
  EXPECT_EQ(CreateInitialStorageGroups("E:\\"), 0);
  EXPECT_EQ(onlineLocations(), std::vector<std::string>{"E:\\Vault7\\ SYSTEM"});
  EXPECT_EQ(CreateInitialStorageGroups(""), 1);
}

// Two groups with the same three paths give six rows, all starting with the policy "DATA". Just
// one may change: "c:\Vault7\" in the online group. "Cx:\odd\" begins with the same letter but is
// on no system disk, and the group of type 'S' must stay as it is.
TEST_F(InitialStorage, PolicyUpdateTouchesOnlineGroupsOnSystemDisksOnly) {
  sql_->runScript(
      "INSERT INTO storagegroups (VaultID, Type, Name, MaxPoolFileSize, MinPoolFileUsage) VALUES "
      "(7, 'O', 'SG01', 512, 75), (7, 'S', 'SEC', 512, 75);"
      "INSERT INTO storagelocations (StorageGroupID, StoragePolicyID, Type, Path, ReadOnly, PathFormattingPolicy) "
      "SELECT g.StorageGroupID, (SELECT StoragePolicyID FROM storagePolicy WHERE StoragePolicyName = 'DATA'), 'S', "
      "p.path, 0, 4 FROM storagegroups g, (VALUES ('c:\\Vault7\\'), ('D:\\Vault7\\'), ('Cx:\\odd\\')) AS p(path) "
      "WHERE g.VaultID = 7;");
  EXPECT_EQ(UpdateLocationPolicyOnSystemDisks(), 0);
  const std::vector<std::string> rows =
      sql_->exec(
              "SELECT g.Type || ' ' || l.Path || ' ' || p.StoragePolicyName FROM storagelocations l JOIN "
              "storagegroups g ON g.StorageGroupID = l.StorageGroupID JOIN storagePolicy p ON "
              "p.StoragePolicyID = l.StoragePolicyID ORDER BY g.Type, l.Path")
          .column(0);
  // Paths sort without case.
  EXPECT_EQ(rows, (std::vector<std::string>{"O c:\\Vault7\\ SYSTEM", "O Cx:\\odd\\ DATA", "O D:\\Vault7\\ DATA",
                                            "S c:\\Vault7\\ DATA", "S Cx:\\odd\\ DATA", "S D:\\Vault7\\ DATA"}));
  EXPECT_NE(corvell_testing::installationLog("storage.log").find("Executing SQL:"), std::string::npos);
}

TEST(StorageConnection, SharesAreTestedOnTheServer) {
  Corvell::g_DLLErrors.clear();
  EXPECT_EQ(TestStorageConnection("", "u", "p"), 1);
  EXPECT_EQ(TestStorageConnection(nullptr, "u", "p"), 1);
  // A missing path is answered with 1 alone, without an error text.
  EXPECT_TRUE(Corvell::g_DLLErrors.empty());
  // A local path succeeds whatever the account, because no connection is tried for it.
  EXPECT_EQ(TestStorageConnection("D:\\data", "u", "p"), 0);

  vault_test::TestAccount account;
  VAULT_REQUIRE_SAMBA(account, samba, "srv", "vault");
  EXPECT_EQ(TestStorageConnection("\\\\srv\\vault", account.name.c_str(), account.password.c_str()), 0);
  // The final backslash must make no difference to the result.
  EXPECT_EQ(TestStorageConnection("\\\\srv\\vault\\", account.name.c_str(), account.password.c_str()), 0);
  // A refused logon has to come out as 1, whether the connection reports it or raises.
  EXPECT_EQ(TestStorageConnection("\\\\srv\\vault", account.name.c_str(), "wrong"), 1);
}

}  // namespace
