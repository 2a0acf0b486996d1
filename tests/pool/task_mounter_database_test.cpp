// The task mounter over the vault database and the stand-in pool engine: a
// task exported into a directory and mounted into a second vault (a process
// of its own with its own root and cluster), mounts of hand-made
// "mount.dat" files (skipped, known, failing and refused pools, refused
// GUIDs, a second mount), and the files of a mounted task adjusted.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "formats/record_container.h"
#include "formats/synch_set.h"
#include "platform/coding.h"
#include "pool/online_pool_storage_descriptor.h"
#include "pool/secondary_pool_storage_descriptor.h"
#include "pool/task_mounter.h"
#include "storage_locations/task_storage_descriptor.h"
#include "tests/pool/task_files_fixture.h"
#include "tests/standins/drumlet/drumlet_pool_files.h"
#include "tests/support/file_contents.h"
#include "tests/support/run_program.h"
#include "tests/support/synch_entries.h"
#include "tests/support/synch_files.h"
#include "tests/support/vault_test_environment.h"

namespace {

using Pool::PoolInfoRecord;
using Pool::TaskMounter;

using vault_test::existsAt;
using vault_test::madeDirectory;
using vault_test::posixOf;

// "mount.dat" read by hand: the signature, the task GUID of the header and
// each record's text, version and location word.
struct MountIndex {
  bool signature = false;
  std::string taskGuid;
  std::vector<std::tuple<std::string, std::uint32_t, std::uint32_t>> records;
};
MountIndex decodeMountIndex(const std::string& posixPath) {
  const std::string bytes = vault_test::file_contents(posixPath);
  MountIndex index;
  if (bytes.size() < 512) return index;
  index.signature = coding::get_le32(bytes.data()) == 0xADDEDBEEu;
  index.taskGuid = std::string(bytes.c_str() + 55);
  for (std::size_t at = 512; at + 60 <= bytes.size(); at += 60) {
    index.records.emplace_back(std::string(bytes.c_str() + at), coding::get_le32(bytes.data() + at + 52),
                               coding::get_le32(bytes.data() + at + 56));
  }
  return index;
}

// A "mount.dat" made by hand in `windowsDirectory`; a record given as raw
// bytes when its text is to stay without its end.
void writeMountIndex(const std::string& windowsDirectory, const std::string& taskGuid,
                     const std::vector<PoolInfoRecord>& records) {
  madeDirectory(windowsDirectory);
  RecordContainer<PoolInfoRecord> file;
  file.open((windowsDirectory + "mount.dat").c_str(), FileBase::MODE_WRITE, FileBase::HINT_SEQUENTIAL);
  OutputRecordContainerIterator<PoolInfoRecord> out(file);
  for (const PoolInfoRecord& record : records) *out++ = record;
  file.header().setTaskIdentification(taskGuid);
  file.commit(true, "mount.dat");
  file.close(true);
}

std::string computerRow(vault_test::PgConnection& sql, const std::string& host) {
  return sql
      .exec(
          "INSERT INTO customercomputer (CustomerLocationID, HostName, SystemName, Domain, NetworkAddress, OSType, "
          "OSVersion, AgentVersion, GUID) SELECT CustomerLocationID, $1, $1, 'corp', '', 'Linux', '6', '8', "
          "gen_random_uuid() FROM customerlocation RETURNING CustomerComputerID",
          {host})
      .value();
}

class TaskMounterTest : public vault_test::TaskFilesTest {
 protected:
  void SetUp() override {
    TaskFilesTest::SetUp();
    if (IsSkipped()) return;
    std::vector<StorageGroupsLocations::PoolStorageGroup> secondary(1,
                                                                    StorageGroupsLocations::PoolStorageGroup("Sec1"));
    secondary[0].locations = {vault_test::plainLocation("C:\\Secondary\\")};
    StorageGroupsLocations::StorageLocations::saveSecondaryArea(secondary);
    sql->exec("UPDATE task SET SecondaryGroupID = (SELECT StorageGroupID FROM storagegroups WHERE Type = 'S')");
    task = reread(task.id);
  }
  void taskPool(const DataObjects::TaskDataObject& owner, const std::string& guid) {
    sql->exec("INSERT INTO Pool (PoolGUID) VALUES ($1) ON CONFLICT DO NOTHING", {guid});
    sql->exec("INSERT INTO TaskPool (PoolGUID, TaskID) VALUES ($1, $2)", {guid, std::to_string(owner.id)});
  }
  // Drumlet files of a pool in `windowsDirectory`: one block per safeset.
  static void poolFiles(const std::string& windowsDirectory, const std::string& taskGuid,
                        const std::vector<std::uint32_t>& safesets) {
    const std::string directory = madeDirectory(windowsDirectory);
    std::vector<drumlet::Block> blocks;
    for (std::uint32_t safeset : safesets) blocks.push_back(drumlet::makeBlock(safeset, "data"));
    drumlet::writePoolFile(directory + "/00000001.PF", blocks);
    drumlet::writeIndex(directory, drumlet::PoolIndex{taskGuid, {"00000001.PF"}});
  }
  std::string onlinePoolDirectory(const std::string& guid, const DataObjects::TaskDataObject& owner) {
    DataObjects::PoolDataObject pool;
    pool.poolGuid = guid;
    std::string directory = Pool::OnlinePoolStorageDescriptor(pool, owner).getPoolIndexLocation(0, 0);
    if (directory.back() != '\\') directory += '\\';
    return directory;
  }
  // Synchronisation files in `windowsDirectory`: (number, peripheral, location).
  static void synchFiles(const std::string& windowsDirectory,
                         const std::vector<std::tuple<std::uint32_t, std::uint32_t, std::string>>& entries) {
    madeDirectory(windowsDirectory);
    std::vector<VSynchEntry> made;
    for (const auto& entry : entries) {
      std::unique_ptr<VSynchEntry> one(
          vault_test::newSynchEntry(std::get<0>(entry), 0, std::get<1>(entry), std::get<2>(entry).c_str()));
      one->SetReplicated(true);
      made.push_back(*one);
    }
    std::string directory = windowsDirectory;
    directory.pop_back();
    vault_test::writeSynchFiles(directory, made);
  }
  std::string count(const std::string& query, const std::vector<vault_test::PgParam>& values = {}) {
    return sql->exec(query, values).value();
  }
};

TEST_F(TaskMounterTest, ExportWritesThePoolsTheSynchronisationFilesAndMountDat) {
  taskPool(task, "{p1}");
  taskPool(task, "{s1}");
  sql->exec("INSERT INTO secondarystorage (StorageLocationAlias, TaskID, poolGUID) VALUES ('C:\\S\\', $1, '{s1}')",
            {std::to_string(task.id)});
  poolFiles(onlinePoolDirectory("{p1}", task), task.guid, {1, 2});
  synchFiles(synchDirectory, {std::make_tuple(1u, VSynchEntry::ONLINE, std::string("{p1}"))});
  vault_test::write_file(madeDirectory(synchDirectory) + "/00000002.sec", "sec");

  ASSERT_TRUE(TaskMounter("C:\\Mount").exportTask(task.id));
  const MountIndex index = decodeMountIndex(posixOf("C:\\Mount\\mount.dat"));
  EXPECT_TRUE(index.signature);
  EXPECT_EQ(task.guid, index.taskGuid);
  EXPECT_EQ((std::vector<std::tuple<std::string, std::uint32_t, std::uint32_t>>{
                std::make_tuple(std::string("Daily"), 50u, 0u), std::make_tuple(std::string("{p1}"), 50u, 0x10000u)}),
            index.records);
  for (const char* file : {"{p1}\\drumlet.idx", "{p1}\\00000001.PF", "synch.dat", "synch.mir", "00000002.sec"}) {
    EXPECT_TRUE(existsAt(std::string("C:\\Mount\\") + file)) << file;
  }
  EXPECT_FALSE(existsAt("C:\\Mount\\{s1}"));
  EXPECT_EQ("exporter:1:{p1};", vault_test::drumletCalls());

  // Only secondary pools: the task record alone.
  sql->exec("DELETE FROM TaskPool WHERE PoolGUID = '{p1}'");
  ASSERT_TRUE(TaskMounter("C:\\Mount2\\").exportTask(task.id));
  EXPECT_EQ(1u, decodeMountIndex(posixOf("C:\\Mount2\\mount.dat")).records.size());

  // No pools: refused, and the mount.dat already there goes.
  sql->exec("DELETE FROM TaskPool");
  EXPECT_FALSE(TaskMounter("C:\\Mount2").exportTask(task.id));
  EXPECT_FALSE(existsAt("C:\\Mount2\\mount.dat"));
  EXPECT_EQ(1u, countLogged("exportTask failed: pool not found for task(from database): " + task.guid));
  EXPECT_EQ(1u, countLogged("rollback exportTask:deleting mount.dat..."));

  // A task name that a record cannot hold.
  sql->exec("INSERT INTO TaskPool (PoolGUID, TaskID) VALUES ('{p1}', $1)", {std::to_string(task.id)});
  sql->exec("UPDATE task SET TaskName = $1", {std::string(52, 'n')});
  EXPECT_FALSE(TaskMounter("C:\\Mount3").exportTask(task.id));
  EXPECT_FALSE(existsAt("C:\\Mount3\\mount.dat"));
}

// The second vault's side of the round trip: a process of its own.
TEST_F(TaskMounterTest, MountsAnExportedTaskInASecondVault) {
  const char* source = std::getenv("VAULT_TEST_MOUNT_SOURCE");
  if (!source) GTEST_SKIP() << "run by RoundTripIntoASecondVault";
  const std::string guid = std::getenv("VAULT_TEST_MOUNT_GUID");
  std::filesystem::copy(source, posixOf("C:\\Incoming"), std::filesystem::copy_options::recursive);
  const std::uint32_t computer = static_cast<std::uint32_t>(std::stoul(computerRow(*sql, "PC9")));

  ASSERT_TRUE(TaskMounter("C:\\Incoming").mountTask(computer));
  DataObjects::TaskDataObject mounted;
  {
    DatabaseInterfaces::DbInterfaceManager manager;
    ASSERT_TRUE(manager.administratorInterface()->selectTaskByGUID(guid, mounted));
  }
  EXPECT_EQ("Daily", mounted.name);
  EXPECT_EQ(computer, mounted.computerId);
  EXPECT_EQ("1", count("SELECT count(*) FROM TaskPool WHERE TaskID = $1 AND PoolGUID = '{p1}'",
                       {std::to_string(mounted.id)}));
  TaskMounter::adjustTaskFiles(guid);

  drumlet::PoolIndex index;
  ASSERT_TRUE(drumlet::readIndex(madeDirectory(onlinePoolDirectory("{p1}", mounted)), index));
  EXPECT_EQ(guid, index.taskGuid);
  EXPECT_EQ(2u, drumlet::readPoolFile(madeDirectory(onlinePoolDirectory("{p1}", mounted)) + "/00000001.PF").size());
  VSynchSet set(VSynchSet::IncludePartialEntries, false);
  set.Open(mounted, false);
  ASSERT_EQ(1u, set.NumEntries());
  EXPECT_EQ("{p1}", set.begin()->second->location.GetPath());
  set.Close(false, nullptr);

  // A second mount under the same computer is refused and removes nothing.
  EXPECT_FALSE(TaskMounter("C:\\Incoming").mountTask(computer));
  EXPECT_EQ(1u, countLogged("mountTask failed: Task Daily had existed under the specified computer"));
  EXPECT_EQ("1", count("SELECT count(*) FROM task WHERE GUID::text = lower($1)", {guid}));
  if (!HasFailure()) vault_test::write_file(std::string(source) + "/mounted.ok", "ok");
}

TEST_F(TaskMounterTest, RoundTripIntoASecondVault) {
  if (std::getenv("VAULT_TEST_MOUNT_SOURCE")) GTEST_SKIP() << "the second vault's own run";
  taskPool(task, "{p1}");
  poolFiles(onlinePoolDirectory("{p1}", task), task.guid, {1, 2});
  synchFiles(synchDirectory, {std::make_tuple(1u, VSynchEntry::ONLINE, std::string("C:\\Old\\place"))});
  ASSERT_TRUE(TaskMounter("C:\\Mount").exportTask(task.id));

  const std::string source = madeDirectory("C:\\Mount\\");
  ::setenv("VAULT_TEST_MOUNT_SOURCE", source.c_str(), 1);
  ::setenv("VAULT_TEST_MOUNT_GUID", task.guid.c_str(), 1);
  char self[4096] = {};
  ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
  const int result =
      vault_test::runProgram({self, "--gtest_filter=TaskMounterTest.MountsAnExportedTaskInASecondVault", nullptr});
  ::unsetenv("VAULT_TEST_MOUNT_SOURCE");
  ::unsetenv("VAULT_TEST_MOUNT_GUID");
  EXPECT_EQ(0, result);
  EXPECT_TRUE(existsAt("C:\\Mount\\mounted.ok")) << "the second vault did not mount the task";
}

TEST_F(TaskMounterTest, MountsHandMadeIndexesSkippingReusingAndRefusing) {
  const std::string computer = std::to_string(task.computerId);
  auto mountOf = [&](const std::string& directory, const std::string& guid, const std::string& name,
                     const std::vector<PoolInfoRecord>& pools) {
    std::vector<PoolInfoRecord> records(1, PoolInfoRecord(name, 50, 0));
    records.insert(records.end(), pools.begin(), pools.end());
    writeMountIndex(directory, guid, records);
    synchFiles(directory, {std::make_tuple(1u, VSynchEntry::ONLINE, std::string("x"))});
    for (const PoolInfoRecord& pool : pools) {
      const bool whole = std::memchr(pool.data(), 0, PoolInfoRecord::TEXT_SIZE) != nullptr;
      if (whole && PoolInfoRecord::isPlainPathComponent(pool.text())) {
        poolFiles(directory + pool.text() + "\\", guid, {1});
      }
    }
    return TaskMounter(directory).mountTask(task.computerId);
  };
  auto tasksNamed = [&](const std::string& name) {
    return count("SELECT count(*) FROM task WHERE TaskName = $1", {name});
  };

  // A pool with location word 0 is skipped; a known pool is used as it is.
  sql->exec("INSERT INTO Pool (PoolGUID) VALUES ('{known}')");
  EXPECT_TRUE(mountOf(
      "C:\\M1\\", "5b0c2b4e-0000-4000-8000-0000000000a1", "Moved",
      {PoolInfoRecord("{m1}", 50, 0x10000), PoolInfoRecord("{skip}", 50, 0), PoolInfoRecord("{known}", 50, 0x10000)}));
  EXPECT_EQ(1u, countLogged("pool {skip} is not online pool(0),will be skipped"));
  EXPECT_EQ("{m1}", count("SELECT string_agg(tp.PoolGUID, ',') FROM TaskPool tp JOIN task t USING (TaskID) "
                          "WHERE t.TaskName = 'Moved'"));
  EXPECT_EQ("1", count("SELECT count(*) FROM Pool WHERE PoolGUID = '{known}'"));
  EXPECT_EQ("exporter:0:{m1};exporter:0:{known};", vault_test::drumletCalls());

  // A pool whose mount fails takes the new task away again.
  vault_test::failDrumletPool("{m3}");
  EXPECT_FALSE(
      mountOf("C:\\M3\\", "5b0c2b4e-0000-4000-8000-0000000000a3", "Failing", {PoolInfoRecord("{m3}", 50, 0x10000)}));
  EXPECT_EQ("0", tasksNamed("Failing"));
  EXPECT_EQ(1u, countLogged("rollback mountTask:removing task Failing..."));
  vault_test::clearDrumletCalls();

  // Names that are no plain directory name and GUIDs that are no GUID are
  // refused before anything is made.
  const struct {
    const char* guid;
    const char* pool;
  } refused[] = {
      {"5b0c2b4e-0000-4000-8000-0000000000a4", ".."},
      {"5b0c2b4e-0000-4000-8000-0000000000a5", "a\\b"},
      {"5b0c2b4e-0000-4000-8000-0000000000a6", "c:d"},
      {"5b0c2b4e-0000-4000-8000-0000000000a7", "a/b"},
      {"not a guid", "{fine}"},
      {"5b0c2b4e-0000-4000-8000-0000000000a8'--", "{fine}"},
  };
  for (const auto& each : refused) {
    EXPECT_FALSE(mountOf("C:\\M4\\", each.guid, "Refused", {PoolInfoRecord(each.pool, 50, 0x10000)})) << each.pool;
    EXPECT_EQ("0", tasksNamed("Refused")) << each.guid;
  }
  EXPECT_FALSE(mountOf("C:\\M5\\", "5b0c2b4e-0000-4000-8000-0000000000a9", "..", {}));
  // A record whose text has no end is damaged.
  PoolInfoRecord endless;
  std::memset(endless.data(), 'x', PoolInfoRecord::TEXT_SIZE);
  coding::put_le32(endless.data() + 56, 0x10000);
  EXPECT_FALSE(mountOf("C:\\M6\\", "5b0c2b4e-0000-4000-8000-0000000000aa", "Endless", {endless}));
  EXPECT_EQ("0", tasksNamed("Endless"));
  EXPECT_EQ("", vault_test::drumletCalls());
}

TEST_F(TaskMounterTest, AdjustsPoolIndexesSynchronisationFilesAndEntries) {
  const std::vector<std::string> dirs = TaskStorageDescriptor::getAllFileLocations(task);
  taskPool(task, "{on}");
  taskPool(task, "{sec}");
  const std::string secondary = "C:\\Secondary\\vault7\\T\\2012-01-01-00-00-00\\";
  sql->exec("INSERT INTO secondarystorage (StorageLocationAlias, TaskID, poolGUID) VALUES ($1, $2, '{sec}')",
            {secondary, std::to_string(task.id)});
  poolFiles(onlinePoolDirectory("{on}", task), "old-guid", {1});
  poolFiles(secondary, "old-guid", {2});
  synchFiles(secondary, {std::make_tuple(2u, 0x020000u, std::string("elsewhere"))});
  // The synchronisation files lie in an online directory of the task, not at its synch location.
  ::unlink(posixOf(synchDirectory + "synch.dat").c_str());
  synchFiles(dirs[1],
             {std::make_tuple(1u, 0x010000u, std::string("a")), std::make_tuple(2u, 0x060000u, std::string("b")),
              std::make_tuple(3u, 0x020000u, std::string("c")), std::make_tuple(4u, 0x0C0000u, std::string("d")),
              std::make_tuple(5u, 0x080000u, std::string("e"))});

  TaskMounter::adjustTaskFiles(task.guid);
  EXPECT_FALSE(existsAt(dirs[1] + "synch.dat"));
  EXPECT_TRUE(existsAt(synchDirectory + "synch.mir"));
  drumlet::PoolIndex index;
  ASSERT_TRUE(drumlet::readIndex(madeDirectory(onlinePoolDirectory("{on}", task)), index));
  EXPECT_EQ(task.guid, index.taskGuid);
  ASSERT_TRUE(drumlet::readIndex(madeDirectory(secondary), index));
  EXPECT_EQ(task.guid, index.taskGuid);

  VSynchSet set(VSynchSet::IncludePartialEntries, false);
  set.Open(task, false);
  const std::vector<std::tuple<std::uint32_t, std::uint32_t, std::string>> expected = {
      {1, 0x010000, "{on}"},   // online: the online pool
      {2, 0x020000, "{sec}"},  // secondary, found: its pool, location byte 2
      {3, 0x060000, "c"},      // secondary, not found: bit 18 added
      {4, 0x040000, "d"},      // anything else: location byte 4
      {5, 0x040000, "e"},
  };
  std::vector<std::tuple<std::uint32_t, std::uint32_t, std::string>> got;
  for (const auto& numbered : set) {
    got.emplace_back(numbered.first, numbered.second->peripheral & 0xFF0000, numbered.second->location.GetPath());
    EXPECT_FALSE(numbered.second->IsReplicated()) << numbered.first;
  }
  set.Close(false, nullptr);
  EXPECT_EQ(expected, got);

  VSynchSet atSecondary(VSynchSet::IncludePartialEntries, false);
  atSecondary.Open(Pool::SecondaryPoolStorageDescriptor("{sec}", task).getPoolIndexLocation(0, 0), task, false);
  ASSERT_EQ(1u, atSecondary.NumEntries());
  EXPECT_EQ("{sec}", atSecondary.begin()->second->location.GetPath());
  EXPECT_FALSE(atSecondary.begin()->second->IsReplicated());
  atSecondary.Close(false, nullptr);

  // A synchronisation file in two online directories stops the adjustment.
  synchFiles(dirs[0], {std::make_tuple(1u, 0x010000u, std::string("a"))});
  synchFiles(dirs[1], {std::make_tuple(1u, 0x010000u, std::string("a"))});
  try {
    TaskMounter::adjustTaskFiles(task.guid);
    ADD_FAILURE() << "not raised";
  } catch (const std::exception& error) {
    EXPECT_EQ("Couldn't move file synch.dat: more than one occurrence of the same file in different locations",
              std::string(error.what()));
  }
  try {
    TaskMounter::adjustTaskFiles("5b0c2b4e-0000-4000-8000-0000000000ff");
    ADD_FAILURE() << "not raised";
  } catch (const std::exception& error) {
    EXPECT_EQ("Cannot find task : 5b0c2b4e-0000-4000-8000-0000000000ff", std::string(error.what()));
  }
}

}  // namespace
