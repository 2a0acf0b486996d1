// The task utilities against the vault database and the stand-in pool
// engine: stored and counted pool sizes under the task's locks, refreshed
// sizes, the pool of a safeset, and the sync-information fix.

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "database/db_interface_manager.h"
#include "foundation/error.h"
#include "foundation/settings.h"
#include "platform/file_system.h"
#include "platform/path_map.h"
#include "pool/lock_manager.h"
#include "pool/location_lock.h"
#include "pool/online_pool_storage_descriptor.h"
#include "pool/task_utilities.h"
#include "storage_locations/storage_locations.h"
#include "storage_locations/task_storage_descriptor.h"
#include "tests/support/synch_entries.h"
#include "tests/support/synch_files.h"
#include "tests/pool/pool_database_fixture.h"
#include "tests/pool/pool_engine_fixture.h"
#include "tests/standins/drumlet/drumlet_pool_files.h"
#include "tests/support/forked_child.h"
#include "tests/support/raised_text.h"
#include "tests/support/vault_database.h"

namespace {

using namespace Pool::TaskUtilities;
using StorageGroupsLocations::PoolStorageGroup;
using StorageGroupsLocations::StorageLocationWrapper;
using vault_test::ForkedChild;

// The stand-in engine's record of its objects' calls.
void* engine() { return ::dlopen((vault_test::standin_dir() + "/libDrumlet.so").c_str(), RTLD_NOW); }
// Reads the engine's whole record as one string, in call order; entries pile up until
// clearEngineCalls. Opening the same library path again gives the copy already loaded in the
// process, so this sees the state the loaded engine writes. If the symbol is not found the result
// is "?", which matches no expected record, so the comparison fails instead of calling through a
// null pointer.
std::string engineCalls() {
  auto calls = reinterpret_cast<const char* (*)()>(::dlsym(engine(), "DrumletCalls"));
  return calls ? calls() : "?";
}
void clearEngineCalls() { reinterpret_cast<void (*)()>(::dlsym(engine(), "DrumletClearCalls"))(); }
// Marks one pool by guid; later engine work on that pool ends in an error, while other pools go on
// working. Tests call it after the steps that must succeed.
void failPool(const std::string& guid) {
  reinterpret_cast<void (*)(const char*)>(::dlsym(engine(), "DrumletFailPool"))(guid.c_str());
}

// Each test starts with one task on PC1, an online area in C:\Pools and a secondary area in
// C:\Secondary, but no pools. Rows (taskPool, secondaryRecord) and files (poolFiles,
// onlinePoolFiles) are made separately, so a test can give stored and counted sizes different
// values and tell from the result which of the two was used.
class TaskUtilitiesDatabaseTest : public vault_test::PoolDatabaseTest {
 protected:
  void SetUp() override {
    PoolDatabaseTest::SetUp();
    // A skip in the base class does not end this function by itself; without the return the lines
    // below would go on and use the database.
    if (IsSkipped()) return;
    // Fixed figures for drive C keep the tests independent of the host's disk; 100ull << 30 is
    // 107374182400.
    ASSERT_TRUE(platform::set_disk_space_override("C:\\", 100ull << 30, 200ull << 30));
    vault_test::useEngineDirectory(vault_test::standin_dir());
    // The record lives in the loaded library and can outlast a test in the same process, and the
    // tests compare it as a whole string, so it has to start empty.
    clearEngineCalls();
    const std::uint32_t taskId = vault_test::addVaultTask(*sql, "PC1");
    DatabaseInterfaces::DbInterfaceManager manager;
    // The task is read back from the database, so the member holds what the row holds rather than
    // just the new id.
    ASSERT_TRUE(manager.administratorInterface()->selectTaskByID(taskId, task));
    // Set on the loaded object only, not in the database. A later reload loses it, which is why
    // synchSet sets it again. It differs in letter case from the group saved below as "Sec1".
    task.secondaryGroup = "SEC1";
    std::vector<PoolStorageGroup> online(1, PoolStorageGroup("Online"));
    online[0].locations = {plain("C:\\Pools\\")};
    StorageGroupsLocations::StorageLocations::saveOnlineArea(online);
    std::vector<PoolStorageGroup> secondary(1, PoolStorageGroup("Sec1"));
    secondary[0].locations = {plain("C:\\Secondary\\")};
    StorageGroupsLocations::StorageLocations::saveSecondaryArea(secondary);
  }
  static StorageLocationWrapper plain(const std::string& path) {
    StorageGroupsLocations::StorageLocation location;
    location.path = path;
    location.pathFormattingPolicy = 4;
    return StorageLocationWrapper(location);
  }
  // Adds the pool row with its stored sizes and the row that links it to the task. Without a
  // secondaryRecord for the same guid the task treats the pool as an online one. No files are made
  // here, so there is nothing yet to count.
  void taskPool(const std::string& guid, long long physical = 0, long long used = 0) {
    sql->exec("INSERT INTO Pool (PoolGUID, PhysicalPoolSize, UsedPoolSize) VALUES ($1, $2, $3)",
              {guid, std::to_string(physical), std::to_string(used)});
    sql->exec("INSERT INTO TaskPool (PoolGUID, TaskID) VALUES ($1, $2)", {guid, std::to_string(task.id)});
  }
  // Turns a pool of the task into a secondary one by naming its guid at a location. The path is
  // stored as given, with its trailing backslash; pass detached as 1 for a location that is not
  // the current one.
  void secondaryRecord(const std::string& path, const std::string& guid, int detached = 0) {
    sql->exec("INSERT INTO secondarystorage (StorageLocationAlias, TaskID, poolGUID, Detached) VALUES ($1, $2, $3, $4)",
              {path, std::to_string(task.id), guid, std::to_string(detached)});
  }
  // Drumlet pool files in `windowsDirectory`: blocks of (safeset, bytes).
  void poolFiles(const std::string& windowsDirectory, const std::vector<std::pair<std::uint32_t, int>>& blocks) {
    std::string directory;
    // A failed ASSERT leaves only this helper; the calling test carries on.
    ASSERT_TRUE(platform::to_posix_path(windowsDirectory, directory));
    vault_test::make_dirs(directory);
    std::vector<drumlet::Block> made;
    // Each block gets as many bytes as its pair says, so the used size to expect is the plain sum:
    // {1, 10} and {3, 20} count as 30.
    for (const auto& block : blocks) made.push_back(drumlet::makeBlock(block.first, std::string(block.second, 'x')));
    drumlet::writePoolFile(directory + "/00000001.PF", made);
    // The index carries the task's guid and the name of the file written just above; the two names
    // have to stay the same.
    drumlet::writeIndex(directory, drumlet::PoolIndex{task.guid, {"00000001.PF"}, {}});
  }
  // The online pool's directory, made with its files.
  std::string onlinePoolFiles(const std::string& guid, const std::vector<std::pair<std::uint32_t, int>>& blocks) {
    // The directory comes from the pool's own storage descriptor instead of being spelled out, so
    // the files land where that descriptor points for this pool and task.
    DataObjects::PoolDataObject pool;
    pool.poolGuid = guid;
    const std::string directory = Pool::OnlinePoolStorageDescriptor(pool, task).getPoolIndexLocation(0, 0);
    poolFiles(directory, blocks);
    return directory;
  }
  // Builds the pool object from two sources: the record by guid, then the flag from the task's own
  // pool list. The flag tells a secondary pool from an online one and decides which way the sizes
  // are fetched. A guid that the task does not list keeps the flag it came with.
  DataObjects::PoolDataObject poolOf(const std::string& guid) {
    DataObjects::PoolDataObject pool;
    DatabaseInterfaces::DbInterfaceManager manager;
    EXPECT_TRUE(manager.applicationInterface()->getPoolByGuid(guid, pool));
    std::vector<DataObjects::PoolDataObject> pools;
    manager.applicationInterface()->getTaskPools(task.id, pools);
    for (const auto& listed : pools) {
      if (listed.poolGuid == guid) pool.poolFlag = listed.poolFlag;
    }
    return pool;
  }
  // The queries passed here have no WHERE clause, so they suit a test with a single pool row.
  std::string column(const std::string& query) { return sql->exec(query).value(); }
  // Synchronisation files of the task with these safesets, at the location
  // the task gets for them.
  void synchSet(const std::vector<std::uint32_t>& numbers) {
    // The location is asked for with a copy, so whatever the call does to its argument stays out
    // of the member. The member is then read again from the database and takes over what is stored
    // there.
    DataObjects::TaskDataObject copy = task;
    std::string directory = TaskStorageDescriptor::getSynchFilesStorageLocation(copy);
    DatabaseInterfaces::DbInterfaceManager manager;
    ASSERT_TRUE(manager.administratorInterface()->selectTaskByID(task.id, task));
    // The reload has just replaced the whole object, including this value, which exists in memory
    // only.
    task.secondaryGroup = "SEC1";
    // One trailing backslash is dropped, and both the folder and the files below are made from the
    // shortened form.
    if (!directory.empty() && directory.back() == '\\') directory.pop_back();
    std::string posix;
    ASSERT_TRUE(platform::to_posix_path(directory, posix));
    vault_test::make_dirs(posix);
    std::vector<VSynchEntry> entries;
    for (std::uint32_t number : numbers) {
      // The helper returns a raw pointer that belongs to the caller; the vector takes a copy and
      // the original is freed at the end of each round.
      std::unique_ptr<VSynchEntry> entry(vault_test::newSynchEntry(number));
      entries.push_back(*entry);
    }
    vault_test::writeSynchFiles(directory, entries);
  }
  // The records of the task's online lock table.
  std::size_t lockRecords() {
    // A separate manager set up for the same task reads the table from outside, so it shows what
    // the tested call left behind after its own manager was gone.
    Pool::Locking::LockManager reader;
    reader.init(task, "");
    reader.readLocks();
    return reader.getRecords().size();
  }

  DataObjects::TaskDataObject task;
};

TEST_F(TaskUtilitiesDatabaseTest, StoredSizesComeWithoutLockOrEngine) {
  taskPool("{p1}", 100, 40);
  // Both start at 7, a value found neither in the row nor in a zeroed result, so 40 and 100 must
  // have been written by the call.
  VBigInt used(7ull), physical(7ull);
  getTaskPoolSizes(task, getOnLinePool(task), &used, &physical, false, 0);
  EXPECT_EQ(40, used.GetInt64());
  EXPECT_EQ(100, physical.GetInt64());
  // A caller that wants one size may pass null for the other.
  getTaskPoolSizes(task, getOnLinePool(task), nullptr, &physical, false, 0);
  EXPECT_EQ("", engineCalls());
}

TEST_F(TaskUtilitiesDatabaseTest, CountingRunsUnderAReadLockWithItsOperationsInOrder) {
  taskPool("{p1}", 100, 40);
  onlinePoolFiles("{p1}", {{1, 10}, {3, 20}});
  VBigInt used, physical;
  // The last argument is how long to wait for the lock. Nobody else holds it here, so the largest
  // 32-bit value costs no time.
  getTaskPoolSizes(task, getOnLinePool(task), &used, &physical, true, 0xFFFFFFFF);
  // A forced count puts operation 6 before the size query and operation 7 after it; the unforced
  // count further down leaves size:0 alone.
  EXPECT_EQ("size:6:{p1};size:0:{p1};size:7:{p1};", engineCalls());
  // 10 + 20 bytes from the files, not the 40 stored in the row.
  EXPECT_EQ(30, used.GetInt64());
  // The pool file takes more room than the blocks' bytes, and how much is the format's affair, so
  // only a lower bound is checked.
  EXPECT_LT(30, physical.GetInt64());
  EXPECT_EQ(0u, lockRecords());  // the manager gave the lock back

  // Not forced, but the stored sizes are not trusted: counted, no 6 or 7.
  clearEngineCalls();
  sys_setconfignum("UseStorageSizeFromDatabase", 0);
  getTaskPoolSizes(task, getOnLinePool(task), &used, nullptr, false, 0);
  // Put back right after the call and before the checks, so the zero setting covers this one call
  // only.
  sys_setconfignum("UseStorageSizeFromDatabase", 1);
  EXPECT_EQ("size:0:{p1};", engineCalls());
  EXPECT_EQ(30, used.GetInt64());
}

TEST_F(TaskUtilitiesDatabaseTest, AWriterInAnotherProcessGivesZeroSizesAfterAZeroSecondWait) {
  taskPool("{p1}", 100, 40);
  onlinePoolFiles("{p1}", {{1, 10}});
  // Captured by value, so the child works on its own copy of the task.
  const DataObjects::TaskDataObject lockedTask = task;
  ForkedChild writer([lockedTask](ForkedChild& self) {
    Pool::Locking::LockManager manager;
    manager.init(lockedTask, "");
    // Returning here ends the child with code 1 before it reports ready, so the parent's
    // await_ready does not take it for a lock holder.
    if (!manager.lock(Pool::Locking::PoolSystemLock(Pool::Locking::WRITE_LOCK))) return 1;
    // The manager is still in scope while the child waits, which keeps the write lock held from
    // the ready signal until the parent calls go().
    self.ready_and_wait();
    return 0;
  });
  // Without this wait the count below could run before the child has its lock, and would then
  // succeed.
  ASSERT_TRUE(writer.await_ready());
  // Starting at 5 shows that the zeros are written, not left over.
  VBigInt used(5ull), physical(5ull);
  getTaskPoolSizes(task, getOnLinePool(task), &used, &physical, true, 0);
  EXPECT_EQ(0, used.GetInt64());
  EXPECT_EQ(0, physical.GetInt64());
  getTaskPoolSizes(task, getOnLinePool(task), &used, nullptr, true, 0);  // a null size stays unwritten
  // One line for each of the two calls, the one with a null size included.
  EXPECT_EQ(2u, countLogged("Failed to obtain lock for task " + std::to_string(task.id) + ". Setting sizes to zero"));
  // The lock comes first: when it is refused, the engine is not asked at all.
  EXPECT_EQ("", engineCalls());
  writer.go();
  EXPECT_EQ(0, writer.wait());
}

TEST_F(TaskUtilitiesDatabaseTest, ASecondaryPoolIsCountedUnderItsLocationLock) {
  taskPool("{s1}");
  secondaryRecord("C:\\Secondary\\vault7\\T\\2012-01-01-00-00-00\\", "{s1}");
  poolFiles("C:\\Secondary\\vault7\\T\\2012-01-01-00-00-00\\", {{2, 16}});
  const DataObjects::PoolDataObject pool = poolOf("{s1}");
  // Guards the rest of the test: without the flag the pool would be handled as an online one and
  // the location lock would never come into play.
  ASSERT_TRUE(pool.poolFlag);
  VBigInt used, physical;
  // Neither forced nor told to distrust the stored sizes, yet the files are counted: the row holds
  // 0 and the result is 16.
  getTaskPoolSizes(task, pool, &used, &physical, false, 0);
  EXPECT_EQ("size:0:{s1};", engineCalls());
  EXPECT_EQ(16, used.GetInt64());
  struct stat st;
  EXPECT_EQ(0, ::stat((vault_test::root() + "/drives/c/Secondary/vault7/T/2012-01-01-00-00-00/PFLOCK.DAT").c_str(), &st));

  // A writer of the location keeps the count away until its retries end.
  ForkedChild writer([](ForkedChild& self) {
    // The lock is a named object, so it is held until the lambda returns, after the parent's go().
    Pool::Locking::LocationLock lock("C:\\Secondary\\vault7\\T\\2012-01-01-00-00-00\\", Pool::Locking::LocationLock::WRITE_LOCK_MODE, 0, 1);
    self.ready_and_wait();
    return 0;
  });
  ASSERT_TRUE(writer.await_ready());
  // Two tries instead of 120 keep the test short; the number comes back in the message.
  sys_setconfignum("SecondaryLockNumRetries", 2);
  // Unlike the online pool, whose sizes become zero when the lock is refused, a secondary pool
  // raises an error here.
  EXPECT_EQ("Failed to obtain pool file lock for read only shared lock after trying 2 time(s).",
            vault_test::raisedText([&] { getTaskPoolSizes(task, pool, &used, &physical, false, 0); }));
  sys_setconfignum("SecondaryLockNumRetries", 120);
  writer.go();
  EXPECT_EQ(0, writer.wait());
}

TEST_F(TaskUtilitiesDatabaseTest, AMissingSecondaryLocationLeavesTheValuesAlone) {
  taskPool("{s2}");
  secondaryRecord("C:\\Secondary\\vault7\\T\\2011-01-01-00-00-00\\", "{s2}", 1);  // not current, its folder gone
  DataObjects::PoolDataObject pool = poolOf("{s2}");
  ASSERT_TRUE(pool.poolFlag);
  // Values that are neither zero nor stored anywhere, so any write by the calls below would show.
  VBigInt used(11ull), physical(12ull);
  getTaskPoolSizes(task, pool, &used, &physical, true, 0);
  // Another task's record: none of this task's records names the pool.
  sql->exec("INSERT INTO Pool (PoolGUID) VALUES ('{s3}')");
  const std::uint32_t otherTask = vault_test::addVaultTask(*sql, "PC2");
  sql->exec("INSERT INTO secondarystorage (StorageLocationAlias, TaskID, poolGUID) VALUES ('C:\\Secondary\\vault7\\U\\2011-01-01-00-00-00\\', $1, "
            "'{s3}')",
            {std::to_string(otherTask)});
  // Only the guid changes. The flag from {s2} stays, so {s3} is still looked up as a secondary
  // pool, and this task has no record for it.
  pool.poolGuid = "{s3}";
  getTaskPoolSizes(task, pool, &used, &physical, true, 0);
  EXPECT_EQ(11, used.GetInt64());
  EXPECT_EQ(12, physical.GetInt64());
  EXPECT_EQ("", engineCalls());
}

TEST_F(TaskUtilitiesDatabaseTest, UpdateTaskPoolSizesBySuspectInPlaceAndNormalTasks) {
  taskPool("{p1}", 100, 40);
  onlinePoolFiles("{p1}", {{1, 10}, {2, 30}});
  synchSet({1, 2});
  DataObjects::TaskDataObject suspect = task;
  suspect.status = DataObjects::TaskDataObject::Suspect;
  // A suspect task is refused before the engine is asked, as the empty record below confirms.
  EXPECT_FALSE(updateTaskPoolSizes(suspect));
  DataObjects::TaskDataObject inPlace = task;
  inPlace.standalone = true;
  // A standalone task counts as done without a new count: the call returns true and the stored 100
  // stays.
  EXPECT_TRUE(updateTaskPoolSizes(inPlace));
  EXPECT_EQ("", engineCalls());
  EXPECT_EQ("100", column("SELECT PhysicalPoolSize FROM Pool"));
  EXPECT_EQ(1u, countLogged("Updated task pool sizes: "));

  EXPECT_TRUE(updateTaskPoolSizes(task));
  EXPECT_EQ("size:0:{p1};", engineCalls());
  EXPECT_EQ("40", column("SELECT UsedPoolSize FROM Pool"));
  // taskPool leaves this column out of its insert, so the 40 (10 + 30 from the files) was written
  // by the update.
  EXPECT_EQ("40", column("SELECT UsedSize FROM TaskPool"));
  // The physical size is not a number the test fixes, so the two tables are compared with each
  // other.
  EXPECT_EQ(column("SELECT PhysicalPoolSize FROM Pool"), column("SELECT PhysicalSize FROM TaskPool"));
  EXPECT_EQ(0u, lockRecords());

  failPool("{p1}");
  // The engine's error does not reach the caller; it turns into false and one log line.
  EXPECT_FALSE(updateTaskPoolSizes(task));
  EXPECT_EQ(1u, countLogged("updateTaskPoolSizes: failed to update Task "));
}

TEST_F(TaskUtilitiesDatabaseTest, TheSafesetPoolByType) {
  taskPool("{p1}");
  onlinePoolFiles("{p1}", {{1, 4}, {3, 4}});
  taskPool("{s1}");
  secondaryRecord("C:\\Secondary\\vault7\\T\\2012-01-01-00-00-00\\", "{s1}");
  poolFiles("C:\\Secondary\\vault7\\T\\2012-01-01-00-00-00\\", {{5, 4}});
  DataObjects::PoolDataObject pool;
  EXPECT_TRUE(getSafesetPool(task, 3, pool, OnlinePools));
  EXPECT_EQ("{p1}", pool.poolGuid);
  // The online search before this may have left {p1} in the record, and the check below needs a
  // record of the secondary search alone.
  clearEngineCalls();
  EXPECT_FALSE(getSafesetPool(task, 3, pool, SecondaryPools));
  // A secondary search must not even ask the engine about the online pool, although that is where
  // safeset 3 lies.
  EXPECT_EQ(std::string::npos, engineCalls().find("{p1}")) << engineCalls();
  EXPECT_TRUE(getSafesetPool(task, 5, pool, SecondaryPools));
  EXPECT_EQ("{s1}", pool.poolGuid);
  EXPECT_TRUE(getSafesetPool(task, 5, pool, AllPools));
  // Safeset 4 is in neither pool: the online one holds 1 and 3, the secondary one holds 5.
  EXPECT_FALSE(getSafesetPool(task, 4, pool, AllPools));

  EXPECT_TRUE(getSecondaryPool(task, pool));
  EXPECT_EQ("{s1}", pool.poolGuid);
}

TEST_F(TaskUtilitiesDatabaseTest, OnlyASecondaryPoolIsNoOnlinePool) {
  DataObjects::PoolDataObject pool;
  // With no pools at all the secondary lookup answers false, while the online lookup below throws.
  EXPECT_FALSE(getSecondaryPool(task, pool));
  taskPool("{s1}");
  secondaryRecord("C:\\Secondary\\vault7\\T\\2012-01-01-00-00-00\\", "{s1}");
  try {
    // The task does have a pool by now, but a secondary one does not count as online.
    getOnLinePool(task);
    ADD_FAILURE() << "no error";
  } catch (const VaultUtilities::Error& error) {
    EXPECT_EQ("Task " + task.toLogString() + " doesn't have any online associated pool", error.what());
  }
  taskPool("{p9}");
  // {p9} has no secondary record, so it is taken as the online pool even though {s1} was added
  // first.
  EXPECT_EQ("{p9}", getOnLinePool(task).poolGuid);
}

TEST_F(TaskUtilitiesDatabaseTest, TheSyncInfoFixGoesOnPastAFailingPool) {
  taskPool("{p1}");
  taskPool("{p2}");
  taskPool("{s1}");
  secondaryRecord("C:\\Secondary\\vault7\\T\\2012-01-01-00-00-00\\", "{s1}");
  failPool("{p1}");
  fixAllOnlinePoolsSyncEntries(task);
  // {p1} is recorded although it failed, {p2} follows it, and the secondary {s1} is missing
  // because only online pools are visited.
  EXPECT_EQ("fixer:1:{p1};fixer:1:{p2};", engineCalls());
  EXPECT_EQ(1u, countLogged("Cannot process Sync Info fix for Pool {p1}: Drumlet: fixer of pool {p1} asked to fail"));
  // The double braces are right: this message puts its own pair around a guid that already has
  // one.
  EXPECT_EQ(1u, countLogged("Pool {{p2}} Sync information is coherent."));
}

}  // namespace
