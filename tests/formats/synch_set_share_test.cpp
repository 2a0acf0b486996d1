// Merging the synchronisation files of a secondary pool on a network share:
// the share is connected with the secondary area's stored credentials
// before the files are read.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "formats/synch_set_merger.h"
#include "foundation/password_encryptor.h"
#include "storage_io/file_base.h"
#include "storage_locations/device_share.h"
#include "storage_locations/storage_locations.h"
#include "tests/support/samba_server.h"
#include "tests/support/synch_entries.h"
#include "tests/support/vault_database.h"
#include "tests/support/vault_test_environment.h"

namespace {

// One task gets two sets, entry 3 in a local folder and entry 4 on a share, and merging the second
// into the first must bring in entry 4 as a secondary one. The secondary area is saved before the
// merge, which depends on the credentials stored there. The share's connection state is checked on
// both sides of the merge, so that the merge itself is seen to connect it.
bool dropAll(const DataObjects::TaskDataObject&) { return true; }

class SynchSetShareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string missing = vault_test::useVaultDatabase(sql);
    if (!missing.empty()) GTEST_SKIP() << missing;
    task.id = vault_test::addVaultTask(*sql, "PC1");
    task.name = "Daily";
    task.standalone = true;
  }
  void TearDown() override { vault_test::leaveVaultDatabase(); }

  // Leaves a saved set with a single entry in the directory. createNew comes first so that Open
  // finds files to read.
  void store(const std::string& directory, std::uint32_t number) {
    VSynchSet::createNew(task, directory, false, DataObjects::ReplicationDirection(0));
    VSynchSet set(VSynchSet::IncludePartialEntries, false);
    set.Open(directory, task, true);
    set.AddEntry(vault_test::newSynchEntry(number));
    set.Close(true, &dropAll);
  }

  std::unique_ptr<vault_test::PgConnection> sql;
  DataObjects::TaskDataObject task;
};

TEST_F(SynchSetShareTest, AUncSecondaryDirectoryIsConnectedFirst) {
  vault_test::TestAccount account;
  VAULT_REQUIRE_SAMBA(account, samba, "srv", "sec");
  StorageGroupsLocations::UNCStorageLocation location;
  location.path = "\\\\srv\\sec\\pool";
  // Makes the location use the account below, whose password is stored encrypted.
  location.usesDefaultCredentials = false;
  location.credentials.user = account.name;
  location.credentials.password =
      PasswordEncryptor::encrypt(account.password, PasswordEncryptor::MAX_ENCRYPTED_BUFFER_LENGTH);
  std::vector<StorageGroupsLocations::PoolStorageGroup> secondary(
      1, StorageGroupsLocations::PoolStorageGroup("Secondary"));
  secondary[0].locations = {StorageGroupsLocations::StorageLocationWrapper(location)};
  StorageGroupsLocations::StorageLocations::saveSecondaryArea(secondary);

  vault_test::make_dirs(vault_test::root() + "/drives/c/Sync/T");
  // Files under the share's UNC path are kept here below the test root, so the folder must exist
  // before store writes to it.
  vault_test::make_dirs(vault_test::root() + "/unc/srv/sec/pool/T");
  store("C:\\Sync\\T", 3);
  store("\\\\srv\\sec\\pool\\T", 4);
  // store has already written through the UNC path without connecting the share, so a connection
  // found later comes from the merge.
  ASSERT_FALSE(VaultUtilities::DeviceShare::isShareAlreadyConected("\\\\srv\\sec"));

  boost::shared_ptr<VSynchSet> online(new VSynchSet(VSynchSet::ExcludePartialEntries, false));
  // This opening reads entry 3 only; if 4 is found afterwards, the merge brought it in.
  online->Open("C:\\Sync\\T", task, false);
  SynchSetMerger::mergeWithSecondaryEntries(online, "\\\\srv\\sec\\pool\\T", "{SEC}");
  EXPECT_TRUE(VaultUtilities::DeviceShare::isShareAlreadyConected("\\\\srv\\sec"));
  const VSynchEntry* incorporated = online->FindEntry(4);
  ASSERT_NE(incorporated, nullptr);
  // The merged entry is located by the pool GUID passed to the merge, not by the share's path.
  EXPECT_EQ(incorporated->location.GetPath(), "{SEC}");
  // Of these two flags SECONDARY must be set and ONLINE clear; other bits of peripheral are not
  // checked.
  EXPECT_EQ(incorporated->peripheral & (VSynchEntry::ONLINE | VSynchEntry::SECONDARY), VSynchEntry::SECONDARY);
}

}  // namespace
