// Pool storage descriptors and the secondary offset policy against the
// vault database, with online and secondary locations under VAULT_ROOT.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "database/db_interface_manager.h"
#include "formats/synch_set.h"
#include "foundation/error.h"
#include "foundation/password_encryptor.h"
#include "foundation/settings.h"
#include "platform/file_system.h"
#include "pool/online_pool_storage_descriptor.h"
#include "pool/pool_descriptor_for_peripheral.h"
#include "pool/secondary_offset_policy.h"
#include "pool/secondary_pool_storage_descriptor.h"
#include "storage_locations/device_share.h"
#include "storage_locations/storage_locations.h"
#include "tests/pool/pool_database_fixture.h"
#include "tests/support/raised_text.h"
#include "tests/support/samba_server.h"
#include "tests/support/synch_entries.h"
#include "tests/support/synch_files.h"
#include "tests/support/vault_database.h"

namespace {

using Pool::OnlinePoolStorageDescriptor;
using Pool::SecondaryOffsetPolicy;
using Pool::SecondaryPoolStorageDescriptor;
using StorageGroupsLocations::PoolStorageGroup;
using StorageGroupsLocations::StorageLocationWrapper;

// Exercises the online and secondary pool storage descriptors, the choice between them and the
// secondary offset policy, each test on one vault task. A test saves an online or secondary area
// through StorageLocations, inserts Pool, TaskPool or secondarystorage rows, then builds a
// descriptor and compares the paths it gives with what the database, the log and the drive folders
// hold. The area must be saved and the pool tied to the task before a descriptor is built, because
// construction refuses a pool of another task. The task and its directory are shared by the
// helpers, and a test may alter its own copy of the task.
class PoolDescriptorsDatabaseTest : public vault_test::PoolDatabaseTest {
 protected:
  // The base SetUp may skip when no vault database can be had. GTEST_SKIP only returns from that
  // function, so without the check the rest would run with no connection to use.
  void SetUp() override {
    PoolDatabaseTest::SetUp();
    if (IsSkipped()) return;
    // Disk figures of 100 GiB and 200 GiB are set for C:, so the tests do not hang on the real
    // disk of the machine.
    ASSERT_TRUE(platform::set_disk_space_override("C:\\", 100ull << 30, 200ull << 30));
    const std::uint32_t taskId = vault_test::addVaultTask(*sql, "PC1");
    DatabaseInterfaces::DbInterfaceManager manager;
    ASSERT_TRUE(manager.administratorInterface()->selectTaskByID(taskId, task));
    // The areas below name the group "Sec1", so each secondary descriptor built with this task
    // also shows that group names match without regard to case.
    task.secondaryGroup = "SEC1";
    // With a CustomerLocationID of 3 this gives "PC1_3\Daily\". The query has no WHERE clause, so
    // it counts on the one customer location that the added task brings.
    taskDirectory = "PC1_" + sql->exec("SELECT CustomerLocationID FROM customerlocation").value() + "\\Daily\\";
  }
  // Policy 4 puts the task's directory under the location, so "C:\Pools\" leads to "C:\Pools\" +
  // taskDirectory + the pool's own folder.
  static StorageLocationWrapper plain(const std::string& path) {
    StorageGroupsLocations::StorageLocation location;
    location.path = path;
    location.pathFormattingPolicy = 4;
    return StorageLocationWrapper(location);
  }
  // The limit is given in MiB, while descriptors report it in bytes: 512 comes back as 512 << 20.
  static void onlineArea(std::uint32_t limitMiB, const std::string& path) {
    std::vector<PoolStorageGroup> groups(1, PoolStorageGroup("Online"));
    groups[0].poolFileSizeLimit = limitMiB;
    groups[0].locations = {plain(path)};
    StorageGroupsLocations::StorageLocations::saveOnlineArea(groups);
  }
  static void secondaryArea(std::uint32_t limitMiB, const std::string& path) {
    std::vector<PoolStorageGroup> groups = {PoolStorageGroup("Other"), PoolStorageGroup("Sec1")};
    groups[0].locations = {plain("C:\\Elsewhere\\")};
    groups[1].poolFileSizeLimit = limitMiB;
    groups[1].locations = {plain(path)};
    StorageGroupsLocations::StorageLocations::saveSecondaryArea(groups);
  }
  // A pool of the task, of version 50.
  void taskPool(const std::string& guid) {
    sql->exec("INSERT INTO Pool (PoolGUID) VALUES ($1)", {guid});
    sql->exec("INSERT INTO TaskPool (PoolGUID, TaskID) VALUES ($1, $2)", {guid, std::to_string(task.id)});
  }
  // A detached value other than 0 marks a record that is no longer current; the default makes a
  // current one.
  void secondaryRecord(const std::string& path, const std::string& guid, int detached = 0) {
    sql->exec("INSERT INTO secondarystorage (StorageLocationAlias, TaskID, poolGUID, Detached) VALUES ($1, $2, $3, $4)",
              {path, std::to_string(task.id), guid, std::to_string(detached)});
  }
  std::string column(const std::string& query) { return sql->exec(query).value(); }
  static bool isDirectory(const std::string& posix) {
    struct stat st;
    return ::stat(posix.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }

  DataObjects::TaskDataObject task;
  std::string taskDirectory;  // the task's path under a location (policy 4)
};

// Two ways of not belonging give the same error: a Pool row without a TaskPool row, and a GUID
// with no row at all. The refusal comes from the constructor, so no descriptor exists afterwards.
TEST_F(PoolDescriptorsDatabaseTest, PoolNotOfTheTaskIsRefused) {
  onlineArea(512, "C:\\Pools\\");
  sql->exec("INSERT INTO Pool (PoolGUID) VALUES ('{not-ours}')");
  for (const char* guid : {"{not-ours}", "{nowhere}"}) {
    try {
      OnlinePoolStorageDescriptor pool(guid, task);
      FAIL() << guid;
    } catch (const VaultUtilities::Error& e) {
      EXPECT_EQ(e.what(), "Pool '" + std::string(guid) + "' is not associated with job 'Daily' (db id " +
                              std::to_string(task.id) + ")");
      EXPECT_TRUE(e.matches(1, 4099));
    }
  }
}

// With size 0 the reservation depends on the name. One ending in ".PF", in either case, reserves
// the group's full 512 MB, and another reserves 1 MB. "PF" without the dot counts as another name.
// The folder returned is the same in each case.
TEST_F(PoolDescriptorsDatabaseTest, SizeZeroReservesByTheFileName) {
  onlineArea(512, "C:\\Pools\\");
  taskPool("{p1}");
  OnlinePoolStorageDescriptor pool("{P1}", task);  // GUIDs match ignoring case
  // The GUID is given back as the database spells it, not as the caller did, and the folder name
  // follows that spelling too.
  EXPECT_EQ(pool.getPoolGuid(), "{p1}");
  EXPECT_EQ(pool.getTaskGuid(), task.guid);
  EXPECT_EQ(pool.getStorageGroupType(), DataObjects::OnlineStorageGroup);
  EXPECT_EQ(pool.getCurrentPathStrategy(), StorageGroupsLocations::UnchangedFileNames);
  EXPECT_EQ(pool.getMaxPoolFileSize(), 512ull << 20);
  struct Case {
    const char* name;
    const char* reserved;
  } cases[] = {
      {"00000001.PF", "Reserving 512 MB for file '00000001.PF'"},
      {"00000002.pf", "Reserving 512 MB for file '00000002.pf'"},
      {"", "Reserving 1 MB for file ''"},
      {"x.dat", "Reserving 1 MB for file 'x.dat'"},
      {"PF", "Reserving 1 MB for file 'PF'"},
  };
  const std::string expected = "C:\\Pools\\" + taskDirectory + "{p1}\\";
  for (const Case& c : cases) {
    EXPECT_EQ(pool.getNextPoolFileLocation(c.name, 0), expected) << c.name;
    EXPECT_EQ(countLogged(c.reserved), 1u) << c.name;
  }
  // A size given reserves that and logs nothing.
  EXPECT_EQ(pool.getNextPoolFileLocation("00000003.PF", 4096), expected);
  EXPECT_EQ(countLogged("00000003.PF"), 0u);
  // The folder is made on disk, not just named. The substr keeps the "PC1_n" part before the first
  // backslash, since the POSIX path needs forward slashes.
  EXPECT_TRUE(isDirectory(vault_test::root() + "/drives/c/Pools/" + taskDirectory.substr(0, taskDirectory.find('\\')) +
                          "/Daily/{p1}"));
}

// Index numbers 0 to 2 stand for the columns StorageLocation1ID to StorageLocation3ID. A column
// already filled decides the location and is left alone; an empty one is filled when its index
// location is first asked for.
TEST_F(PoolDescriptorsDatabaseTest, IndexLocationsAreRecordedOnFirstUseOnly) {
  onlineArea(512, "C:\\Pools\\");
  taskPool("{p1}");
  const std::string location = column("SELECT LocationID FROM storagelocations");
  sql->exec("UPDATE Pool SET StorageLocation1ID = $1", {location});
  // xmin is PostgreSQL's number of the transaction that wrote this version of the row. An UPDATE
  // changes it even when the values stay the same, so comparing it reveals a needless write.
  const std::string version = column("SELECT xmin::text FROM Pool");
  const std::string expected = "C:\\Pools\\" + taskDirectory + "{p1}\\";
  {
    OnlinePoolStorageDescriptor pool("{p1}", task);
    EXPECT_EQ(pool.getPoolIndexLocation(0, 0), expected);
    EXPECT_EQ(column("SELECT xmin::text FROM Pool"), version) << "a recorded location is not written again";

    EXPECT_EQ(pool.getPoolIndexLocation(2, 0), expected);
    EXPECT_EQ(pool.getPoolRecord().storageLocations[2], "C:\\Pools\\");
    // The coalesce is needed because joining NULL to text gives NULL in SQL. The "-" shows that
    // column 2 stayed empty while column 3 was written.
    EXPECT_EQ(column("SELECT coalesce(StorageLocation2ID::text, '-') || ' ' || StorageLocation3ID FROM Pool"),
              "- " + location);
    // Three columns exist, so index 3 is past the end and raises instead of being ignored.
    EXPECT_THROW(pool.getPoolIndexLocation(3, 0), std::out_of_range);
  }
  // A new descriptor reads both back.
  OnlinePoolStorageDescriptor again("{p1}", task);
  EXPECT_EQ(again.getPoolRecord().storageLocations, (std::vector<std::string>{"C:\\Pools\\", "", "C:\\Pools\\"}));
}

// A descriptor tells the folders it gave for the pool's files, each once:
// all that an engine wrote through it lies there.
TEST_F(PoolDescriptorsDatabaseTest, TellsTheFoldersItGave) {
  std::vector<PoolStorageGroup> groups(1, PoolStorageGroup("Online"));
  groups[0].poolFileSizeLimit = 512;
  groups[0].locations = {plain("C:\\Pools\\"), plain("C:\\More\\")};
  StorageGroupsLocations::StorageLocations::saveOnlineArea(groups);
  taskPool("{p1}");
  sql->exec("UPDATE Pool SET StorageLocation2ID = (SELECT LocationID FROM storagelocations WHERE Path = $1)",
            {"C:\\More\\"});
  const std::string more = "C:\\More\\" + taskDirectory + "{p1}\\";
  OnlinePoolStorageDescriptor pool("{p1}", task);
  EXPECT_TRUE(pool.foldersGiven().empty());
  EXPECT_EQ(more, pool.getPoolIndexLocation(1, 0));
  // The last check lists this folder and the index folder as two entries, so it holds only when
  // the pool files are placed in the other location, C:\Pools\.
  const std::string placed = pool.getNextPoolFileLocation("00000001.PF", 4096);
  EXPECT_EQ(placed, pool.getNextPoolFileLocation("00000002.PF", 4096));
  EXPECT_EQ(more, pool.getPoolIndexLocation(1, 0));
  // Four requests leave two entries, in the order in which each folder was first given.
  EXPECT_EQ((std::vector<std::string>{more, placed}), pool.foldersGiven());
}

// 4096 MiB is 2^32 bytes, the first value that 32 bits cannot hold, and would turn into 0. 2097152
// MiB is 2^21 * 2^20 = 2^41 bytes. The shift from MiB to bytes must therefore be done in 64 bits.
TEST_F(PoolDescriptorsDatabaseTest, LargestPoolFileIsHeldIn64Bits) {
  onlineArea(4096, "C:\\Pools\\");
  secondaryArea(2097152, "C:\\Sec\\");
  taskPool("{p1}");
  EXPECT_EQ(OnlinePoolStorageDescriptor("{p1}", task).getMaxPoolFileSize(), 4294967296ull);
  EXPECT_EQ(SecondaryPoolStorageDescriptor("{p1}", task).getMaxPoolFileSize(), 2199023255552ull);
}

// Without a secondarystorage record the descriptor makes a new directory: location, vault tag,
// task directory, then a time stamp. The fixed clock makes the stamp 2012-01-05-13-45-12.
TEST_F(PoolDescriptorsDatabaseTest, SecondaryDirectoryIsAllocatedUnderTheVaultTag) {
  secondaryArea(64, "C:\\Sec\\");
  taskPool("{s1}");
  SecondaryPoolStorageDescriptor pool("{s1}", task);
  EXPECT_EQ(pool.getStorageGroupType(), DataObjects::SecondaryStorageGroup);
  EXPECT_EQ(pool.getCurrentPathStrategy(), StorageGroupsLocations::OneDirectoryFiles);
  EXPECT_EQ(pool.getMaxPoolFileSize(), 64ull << 20);
  const std::string expected = "C:\\Sec\\vault7\\" + taskDirectory + "2012-01-05-13-45-12\\";
  EXPECT_EQ(pool.getPoolIndexLocation(1, 0), expected);
  // The pool file goes to the directory already allocated for the index. The log count of 1 below
  // shows that the second request did not allocate another.
  EXPECT_EQ(pool.getNextPoolFileLocation("x.PF", 0), expected);
  EXPECT_EQ(pool.formatPoolFileName("00000001.PF", true), expected + "00000001.PF");
  EXPECT_EQ(countLogged("No secondary location exists for this task. Creating a new location at:"), 1u);
  EXPECT_EQ(countLogged("\t" + expected), 1u);
  EXPECT_TRUE(isDirectory(vault_test::root() + "/drives/c/Sec/vault7/" +
                          taskDirectory.substr(0, taskDirectory.find('\\')) + "/Daily/2012-01-05-13-45-12"));
  // Secondary pools do not keep their place in the Pool row, so this update must leave its
  // location columns NULL.
  pool.updateDbPoolLocations();
  EXPECT_EQ(column("SELECT count(*) FROM Pool WHERE StorageLocation1ID IS NOT NULL OR StorageLocation2ID IS NOT NULL"),
            "0");
}

TEST_F(PoolDescriptorsDatabaseTest, SecondaryDirectoryComesFromItsRecord) {
  secondaryArea(64, "C:\\Sec\\");
  taskPool("{s1}");
  secondaryRecord("D:\\Sec\\vault7\\old\\2011-03-04-05-06-07", "{S1}");
  SecondaryPoolStorageDescriptor pool("{s1}", task);
  EXPECT_EQ(pool.getPoolIndexLocation(0, 0), "D:\\Sec\\vault7\\old\\2011-03-04-05-06-07\\");
  EXPECT_EQ(countLogged("No secondary location exists"), 0u);

  // The group is looked up even though the record already gives the directory, so an unknown group
  // name still stops construction.
  task.secondaryGroup = "nope";
  EXPECT_EQ(vault_test::raisedText([&] { SecondaryPoolStorageDescriptor("{s1}", task); }),
            "Could not find storage group: 'nope'");
}

// A secondary directory on a network share is reached with the credentials of the share location,
// found here through the group although the path itself comes from the record.
TEST_F(PoolDescriptorsDatabaseTest, SecondaryDirectoryOnAShareIsConnected) {
  vault_test::TestAccount account;
  VAULT_REQUIRE_SAMBA(account, samba, "srv", "sec");
  StorageGroupsLocations::UNCStorageLocation share;
  share.path = "\\\\srv\\sec\\";
  share.pathFormattingPolicy = 4;
  share.usesDefaultCredentials = false;
  share.credentials.user = account.name;
  // The location holds the password in its encrypted form, so it is encrypted here as stored
  // settings would have it.
  share.credentials.password =
      PasswordEncryptor::encrypt(account.password, PasswordEncryptor::MAX_ENCRYPTED_BUFFER_LENGTH);
  std::vector<PoolStorageGroup> groups(1, PoolStorageGroup("Sec1"));
  groups[0].locations = {StorageLocationWrapper(share)};
  StorageGroupsLocations::StorageLocations::saveSecondaryArea(groups);
  taskPool("{u1}");
  secondaryRecord("\\\\srv\\sec\\vault7\\old\\2011-03-04-05-06-07", "{u1}");

  // A connection left from before would make the last check pass for nothing, so the share must
  // start out unconnected.
  ASSERT_FALSE(VaultUtilities::DeviceShare::isShareAlreadyConected("\\\\srv\\sec"));
  SecondaryPoolStorageDescriptor pool("{u1}", task);
  EXPECT_EQ(pool.getPoolIndexLocation(0, 0), "\\\\srv\\sec\\vault7\\old\\2011-03-04-05-06-07\\");
  EXPECT_TRUE(VaultUtilities::DeviceShare::isShareAlreadyConected("\\\\srv\\sec"));
}

// A location that could not be written stays pending in the descriptor, and the destructor tries
// again. Renaming the Pool table makes the write fail at a chosen moment.
TEST_F(PoolDescriptorsDatabaseTest, PendingIndexLocationsAreWrittenWhenTheDescriptorEnds) {
  onlineArea(512, "C:\\Pools\\");
  taskPool("{p1}");
  {
    OnlinePoolStorageDescriptor pool("{p1}", task);
    sql->exec("ALTER TABLE Pool RENAME TO pool_gone");
    EXPECT_THROW(pool.getPoolIndexLocation(1, 0), std::runtime_error);
    // The table is back before the scope ends, so the destructor's second attempt succeeds and
    // fills column 2, the one for index 1.
    sql->exec("ALTER TABLE pool_gone RENAME TO Pool");
  }
  EXPECT_EQ(column("SELECT l.Path FROM Pool p JOIN storagelocations l ON l.LocationID = p.StorageLocation2ID"),
            "C:\\Pools\\");
  {
    OnlinePoolStorageDescriptor pool("{p1}", task);
    sql->exec("ALTER TABLE Pool RENAME TO pool_gone");
    // The table stays renamed until the descriptor is gone. An exception leaving a destructor
    // would end the process, so that failure may only reach the log.
    EXPECT_THROW(pool.getPoolIndexLocation(0, 0), std::runtime_error);
  }  // the second write fails too: logged, not raised
  sql->exec("ALTER TABLE pool_gone RENAME TO Pool");
  EXPECT_EQ(countLogged("Error in Pool::OnlinePoolStorageDescriptor::~OnlinePoolStorageDescriptor: "), 1u);
  EXPECT_EQ(column("SELECT count(*) FROM Pool WHERE StorageLocation1ID IS NULL"), "1");
}

// The kind comes from two bits of the word: 0x10000 means online and 0x20000 secondary, with
// online tested first. Other bits do not matter, so 0x1020000 is still secondary, while 0x40000
// alone has neither bit and gives a descriptor without a kind.
TEST_F(PoolDescriptorsDatabaseTest, PeripheralWordChoosesTheKind) {
  onlineArea(512, "C:\\Pools\\");
  secondaryArea(64, "C:\\Sec\\");
  taskPool("{p1}");
  DataObjects::PoolDataObject record;
  record.poolGuid = "{p1}";
  struct Case {
    std::uint32_t word;
    DataObjects::StorageGroupType kind;
  } cases[] = {
      {0x10000, DataObjects::OnlineStorageGroup},
      {0x20000, DataObjects::SecondaryStorageGroup},
      {0x30000, DataObjects::OnlineStorageGroup},  // both bits: online
      {0x1020000, DataObjects::SecondaryStorageGroup},
      {0x40000, DataObjects::NoStorageGroup},
      {0, DataObjects::NoStorageGroup},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Pool::createPoolDescriptorForPeripheral(c.word, "{p1}", task)->getStorageGroupType(), c.kind) << c.word;
    // The overload that takes a pool record must choose the same kind as the one that takes a
    // GUID.
    EXPECT_EQ(Pool::createPoolDescriptorForPeripheral(c.word, record, task)->getStorageGroupType(), c.kind) << c.word;
  }
}

// A pool counts as secondary only through a record of the same task. "{theirs}" has a record, but
// under the second task, and an empty GUID matches nothing.
TEST_F(PoolDescriptorsDatabaseTest, SecondaryPoolsAreKnownByTheTasksRecords) {
  secondaryRecord("D:\\Sec\\a", "{Sec-Pool}");
  sql->exec("INSERT INTO secondarystorage (StorageLocationAlias, TaskID, poolGUID) VALUES ('D:\\b', $1, '{theirs}')",
            {std::to_string(vault_test::addVaultTask(*sql, "PC2"))});
  EXPECT_TRUE(Pool::isSecondaryPool("{sec-pool}", task));
  EXPECT_TRUE(Pool::isSecondaryPool("{SEC-POOL}", task));
  EXPECT_FALSE(Pool::isSecondaryPool("{theirs}", task));
  EXPECT_FALSE(Pool::isSecondaryPool("", task));
}

// The tag is added at the end of the path given, behind what is already there. When the caller
// leaves the vault to the database, exactly one vault row must exist: two rows and none each raise
// their own error.
TEST_F(PoolDescriptorsDatabaseTest, VaultTagOfTheOnlyVault) {
  std::string path;
  SecondaryOffsetPolicy::prependVaultTag(path, SecondaryOffsetPolicy::kDatabaseVault);
  EXPECT_EQ(path, "vault7\\");

  sql->exec(
      "INSERT INTO vault (VaultID, HostName, Domain, NetworkAddress, Description, GUID) "
      "VALUES (8, 'other', 'corp', '10.0.0.2', 'vault', gen_random_uuid())");
  EXPECT_EQ(vault_test::raisedText([&] { SecondaryOffsetPolicy::prependVaultTag(path, 0xFFFFFFFFu); }),
            "There are 2 or more vaults currently active. Unable to obtain a proper vault ID.");
  sql->exec("DELETE FROM task");
  sql->exec("DELETE FROM vault");
  try {
    SecondaryOffsetPolicy::prependVaultTag(path, 0xFFFFFFFFu);
    FAIL();
  } catch (const VaultUtilities::Error& e) {
    EXPECT_STREQ(e.what(), "Cannot get vault ID from the database.");
    EXPECT_TRUE(e.matches(1, 4100));
  }
  // Both failed calls left the path as it was, so a caller who catches the error does not keep
  // half a tag.
  EXPECT_EQ(path, "vault7\\");
  // A vault ID given outright needs no vault row: the table is empty here, and 12 still yields
  // "vault12\".
  SecondaryOffsetPolicy::prependVaultTag(path, 12);
  EXPECT_EQ(path, "vault7\\vault12\\");
}

// Collects the distinct secondary directories that a task's safesets lie in. The argument picks
// the entries: 0x10000 those with peripheral 0x20000, and 0x40000 those with 0x60000. A location
// that is a pool GUID is resolved through the task's secondary record.
TEST_F(PoolDescriptorsDatabaseTest, SecondaryLocationsOfATasksSafesets) {
  secondaryArea(64, "C:\\Sec\\");
  taskPool("{s1}");
  secondaryRecord("D:\\Sec\\z", "{s1}");
  std::vector<VSynchEntry> entries;
  auto add = [&](std::uint32_t number, std::uint32_t peripheral, const std::string& location) {
    // The helper hands over a new entry, which the unique_ptr frees after the vector has taken its
    // copy.
    std::unique_ptr<VSynchEntry> entry(vault_test::newSynchEntry(number, 0, peripheral, location.c_str()));
    entries.push_back(*entry);
  };
  add(1, 0x20000, SecondaryOffsetPolicy::formatSynchEntryPath("D:\\Sec\\a", 1));
  add(2, 0x20000, SecondaryOffsetPolicy::formatSynchEntryPath("D:\\Sec\\a", 2));  // the same directory
  add(3, 0x60000, SecondaryOffsetPolicy::formatSynchEntryPath("D:\\Sec\\b", 3));  // code 6
  add(4, 0x10000, "{s1}");                                                        // online
  add(5, 0x20000, "{s1}");                                                        // by pool GUID
  vault_test::make_dirs(vault_test::root() + "/drives/c/Sync/T");
  vault_test::writeSynchFiles("C:\\Sync\\T", entries);
  task.synchLocation = "C:\\Sync\\T\\";
  task.standalone = true;

  VSynchSet set;
  set.Open("C:\\Sync\\T", task, false);
  // Entries 1 and 2 share one directory and give one result, entry 5 gives the recorded path, and
  // the online entry 4 gives none. Formatted entry paths come back in capitals, while the record
  // keeps its spelling.
  EXPECT_EQ(SecondaryOffsetPolicy::GetTaskSecondaryLocations(set, 0x10000),
            (std::vector<std::string>{"D:\\SEC\\A\\", "D:\\Sec\\z\\"}));
  EXPECT_EQ(SecondaryOffsetPolicy::GetTaskSecondaryLocations(set, 0x40000), std::vector<std::string>{"D:\\SEC\\B\\"});
  // The argument is not the peripheral word itself: 0x20000 picks nothing, although entries carry
  // that word.
  for (std::uint32_t other : {0x20000u, 0u, 0x80000u}) {
    EXPECT_TRUE(SecondaryOffsetPolicy::GetTaskSecondaryLocations(set, other).empty()) << other;
  }
  set.Close(false, nullptr);
  // This overload opens the task's synch files itself, so the set opened above is closed first.
  EXPECT_EQ(SecondaryOffsetPolicy::GetTaskSecondaryLocations(task, 0x40000), std::vector<std::string>{"D:\\SEC\\B\\"});

  // A task with pool data whose files are missing (without any, the set would start new files).
  sql->exec("UPDATE TaskPool SET PhysicalSize = 4096");
  task.synchLocation = "C:\\Sync\\Missing\\";
  try {
    SecondaryOffsetPolicy::GetTaskSecondaryLocations(task, 0x10000);
    FAIL();
  } catch (const VaultUtilities::Error& e) {
    EXPECT_STREQ(e.what(), "Failed to open input SYNCH.DAT file.");
    EXPECT_TRUE(e.matches(5, 4099));
  }
}

// The time stamp that ends the path decides which record is latest, not the order of insertion.
// Detached records are passed over, so the 2013 one loses to June 2012. With no records the result
// has an empty path and nothing is raised.
TEST_F(PoolDescriptorsDatabaseTest, LastKnownSecondaryLocationIsTheLatestCurrentOne) {
  EXPECT_EQ(SecondaryOffsetPolicy::GetTaskLastKnownMigrateSecondaryLocation(task.id).path, "");
  secondaryRecord("D:\\Sec\\vault7\\T\\2012-01-01-00-00-00", "{a}");
  secondaryRecord("D:\\Sec\\vault7\\T\\2013-01-01-00-00-00", "{b}", 1);  // not current
  secondaryRecord("D:\\Sec\\vault7\\T\\2012-06-01-00-00-00\\", "{c}");
  secondaryRecord("E:\\Sec\\vault7\\T\\2012-06-01-00-00-00", "{d}");  // as late: the first stays
  const DataObjects::SecondaryStorageDataObject latest =
      SecondaryOffsetPolicy::GetTaskLastKnownMigrateSecondaryLocation(task.id);
  EXPECT_EQ(latest.poolGuid, "{c}");
  // The path is returned as recorded: the closing backslash is neither needed for reading the
  // stamp nor removed.
  EXPECT_EQ(latest.path, "D:\\Sec\\vault7\\T\\2012-06-01-00-00-00\\");

  // This name has 19 characters and five hyphens, just like a real stamp, so neither its length
  // nor its shape gives it away. One unreadable record fails the whole search, even though valid
  // ones exist.
  secondaryRecord("D:\\Sec\\vault7\\T\\not-a-date-at-all-x", "{e}");
  EXPECT_EQ(vault_test::raisedText([&] { SecondaryOffsetPolicy::GetTaskLastKnownMigrateSecondaryLocation(task.id); }),
            "Unexpected secondary location in-place sub-directory format (3).");
}

}  // namespace
