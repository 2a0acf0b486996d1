// The task mounter over the vault database and the stand-in pool engine: a
// task exported into a directory and mounted into a second vault (a process
// of its own with its own root and cluster), mounts of hand-made
// "mount.dat" files (skipped, known, failing and refused pools, refused
// GUIDs, a second mount, a rerun after a failure, a fresh copy after a
// failure), directories lacking or holding damaged or foreign files, a
// damaged task GUID in "mount.dat", the files of a mounted task adjusted,
// plans that prove no claim on a task or pool (planted, left by a failed
// mount, naming another task's pool), the test database removing a task
// as the vault's procedure does, folders that another task's name or
// computer shares, fresh mounts refused before their task row, markers
// of other tasks beside a task that is exported, and the set a task deleted
// by its rows left, met by a mount of its export again.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "database/db_interface_manager.h"
#include "formats/record_container.h"
#include "formats/synch_set.h"
#include "installer/sql_scripts.h"
#include "platform/coding.h"
#include "pool/online_pool_storage_descriptor.h"
#include "pool/pool_info_record.h"
#include "pool/secondary_pool_storage_descriptor.h"
#include "pool/task_mounter.h"
#include "storage_io/index_file_base.h"
#include "storage_locations/task_storage_descriptor.h"
#include "tests/pool/task_files_fixture.h"
#include "tests/pool/task_mounter_fixture.h"
#include "tests/standins/drumlet/drumlet_pool_files.h"
#include "tests/support/file_contents.h"
#include "tests/support/run_program.h"
#include "tests/support/sealed_text.h"
#include "tests/support/synch_entries.h"
#include "tests/support/synch_files.h"
#include "tests/support/vault_test_environment.h"

namespace {

using Pool::PoolInfoRecord;
using Pool::TaskMounter;

using vault_test::computerRow;
using vault_test::contentOf;
using vault_test::decodeMountIndex;
using vault_test::existsAt;
using vault_test::madeDirectory;
using vault_test::MountIndex;
using vault_test::posixOf;
using vault_test::TaskMounterTest;
using vault_test::writeMountIndex;

TEST_F(TaskMounterTest, ExportWritesThePoolsTheSynchronisationFilesAndMountDat) {
  taskPool(task, "{p1}");
  taskPool(task, "{s1}");
  sql->exec("INSERT INTO secondarystorage (StorageLocationAlias, TaskID, poolGUID) VALUES ('C:\\S\\', $1, '{s1}')",
            {std::to_string(task.id)});
  poolFiles(onlinePoolDirectory("{p1}", task), task.guid, {1, 2});
  synchFiles(synchDirectory, {std::make_tuple(1u, VSynchEntry::ONLINE, std::string("{p1}"))}, task.guid);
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
  // The engine lists the files of its copy, which are flushed before mount.dat.
  EXPECT_EQ("exporter:1:{p1};snapshot:0:;snapshot:released:;", vault_test::drumletCalls());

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
  synchFiles(synchDirectory, {std::make_tuple(1u, VSynchEntry::ONLINE, std::string("C:\\Old\\place"))}, task.guid);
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
    synchFiles(directory, {std::make_tuple(1u, VSynchEntry::ONLINE, std::string("x"))}, guid);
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

  // A pool with location word 0 is skipped; a known pool is used as it is,
  // and joined to the task when no task holds it.
  sql->exec("INSERT INTO Pool (PoolGUID) VALUES ('{known}')");
  EXPECT_TRUE(mountOf(
      "C:\\M1\\", "5b0c2b4e-0000-4000-8000-0000000000a1", "Moved",
      {PoolInfoRecord("{m1}", 50, 0x10000), PoolInfoRecord("{skip}", 50, 0), PoolInfoRecord("{known}", 50, 0x10000)}));
  EXPECT_EQ(1u, countLogged("pool {skip} is not online pool(0),will be skipped"));
  EXPECT_EQ("{known},{m1}", count("SELECT string_agg(tp.PoolGUID, ',' ORDER BY tp.PoolGUID) FROM TaskPool tp "
                                  "JOIN task t USING (TaskID) WHERE t.TaskName = 'Moved'"));
  EXPECT_EQ("1", count("SELECT count(*) FROM Pool WHERE PoolGUID = '{known}'"));
  // Each pool's files, as its engine lists them, are flushed before it joins.
  EXPECT_EQ(
      "exporter:0:{m1};snapshot:0:{m1};snapshot:released:{m1};exporter:0:{known};snapshot:0:{known};snapshot:released:"
      "{known};",
      vault_test::drumletCalls());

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

// Whatever a mount directory lacks, holds cut short or holds of another
// task is found before the task, a pool record or a pool file is made.
TEST_F(TaskMounterTest, AMountChecksTheFilesMountDatNamesBeforeMakingAnything) {
  const std::vector<std::string> pools = {"{b-1}", "{b-2}"};
  const std::string other = vault_test::guidOf(99);
  const struct {
    const char* damage;
    std::function<void(const std::string&)> apply;
  } cases[] = {
      {"no synch.mir", [](const std::string& d) { ::unlink(posixOf(d + "synch.mir").c_str()); }},
      {"synch.dat cut short", [](const std::string& d) { ::truncate(posixOf(d + "synch.dat").c_str(), 600); }},
      {"a pool's directory missing",
       [](const std::string& d) { std::filesystem::remove_all(madeDirectory(d + "{b-2}\\")); }},
      {"synch.dat of another task",
       [&](const std::string& d) { IndexFileBase::changeCommitedFileTaskGuid(VFileName(d + "synch.dat"), other); }},
      {"synch.mir of another task",
       [&](const std::string& d) { IndexFileBase::changeCommitedFileTaskGuid(VFileName(d + "synch.mir"), other); }},
      {"a pool index of another task",
       [&](const std::string& d) {
         drumlet::writeIndex(madeDirectory(d + "{b-1}\\"), drumlet::PoolIndex{other, {"00000001.PF"}, {}});
       }},
  };
  int round = 0;
  for (const auto& each : cases) {
    const std::string directory = "C:\\Bad" + std::to_string(++round) + "\\";
    exportedDirectory(directory, vault_test::guidOf(round), "Bad", pools, 2);
    each.apply(directory);
    EXPECT_FALSE(TaskMounter(directory).mountTask(task.computerId)) << each.damage;
    EXPECT_EQ("0", count("SELECT count(*) FROM task WHERE TaskName = 'Bad'")) << each.damage;
    EXPECT_EQ("0", count("SELECT count(*) FROM Pool WHERE PoolGUID IN ('{b-1}', '{b-2}')")) << each.damage;
    EXPECT_EQ("", vault_test::drumletCalls()) << each.damage;
    EXPECT_FALSE(existsAt(directory + "mount.plan")) << each.damage;
  }
  exportedDirectory("C:\\Good\\", vault_test::guidOf(round + 1), "Bad", pools, 2);
  EXPECT_TRUE(TaskMounter("C:\\Good\\").mountTask(task.computerId));
}

// The header's task GUID lies outside the CRC of "mount.dat": every single
// bit changed there that still reads as a GUID, but another one, is told
// by the synchronisation files and pool indexes, and nothing is made.
TEST_F(TaskMounterTest, AMountDatWhoseTaskGuidWasDamagedIsRefused) {
  const std::string guid = vault_test::guidOf(7);
  exportedDirectory("C:\\Flip\\", guid, "Flip", {"{f-1}"}, 1);
  const std::string path = posixOf("C:\\Flip\\mount.dat");
  const std::string whole = vault_test::file_contents(path);
  const auto lower = [](std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
  };
  int refused = 0;
  for (std::size_t at = 55; at < 55 + guid.size(); ++at) {
    for (int bit = 0; bit < 8; ++bit) {
      std::string damaged = whole;
      damaged[at] = static_cast<char>(damaged[at] ^ (1 << bit));
      const std::string read(damaged.c_str() + 55);
      if (!PoolInfoRecord::isGuidText(read) || lower(read) == guid) continue;
      vault_test::write_file(path, damaged);
      ++refused;
      EXPECT_FALSE(TaskMounter("C:\\Flip\\").mountTask(task.computerId)) << read;
      EXPECT_EQ("0", count("SELECT count(*) FROM task WHERE TaskName = 'Flip'")) << read;
    }
  }
  EXPECT_LT(20, refused);
  vault_test::write_file(path, whole);
  EXPECT_TRUE(TaskMounter("C:\\Flip\\").mountTask(task.computerId));
  EXPECT_EQ(guid, count("SELECT GUID::text FROM task WHERE TaskName = 'Flip'"));
}

// A mount that failed took its task away but not the pool records it had
// added; the next mount of the directory knows them for its own and joins
// them to the task.
TEST_F(TaskMounterTest, ARerunAfterAFailedMountJoinsThePoolsTheFailedOneAdded) {
  const std::vector<std::string> pools = {"{r-1}", "{r-2}"};
  exportedDirectory("C:\\Again\\", vault_test::guidOf(8), "Again", pools, 1);
  vault_test::failDrumletPool("{r-2}");
  EXPECT_FALSE(TaskMounter("C:\\Again\\").mountTask(task.computerId));
  EXPECT_EQ("0", count("SELECT count(*) FROM task WHERE TaskName = 'Again'"));
  vault_test::clearDrumletCalls();
  ASSERT_TRUE(TaskMounter("C:\\Again\\").mountTask(task.computerId));
  EXPECT_EQ("{r-1},{r-2}", count("SELECT string_agg(tp.PoolGUID, ',' ORDER BY tp.PoolGUID) FROM TaskPool tp "
                                 "JOIN task t USING (TaskID) WHERE t.TaskName = 'Again'"));
  EXPECT_FALSE(existsAt("C:\\Again\\mount.plan"));
}

// A mount that failed took its task away, and with it the pools that only
// that task held, as the vault deletes a task; the pool whose copy failed
// was never joined, its row stays. A fresh copy of the export (without the
// failed mount's plan) then joins every pool of mount.dat, that row
// included.
TEST_F(TaskMounterTest, AFreshCopyMountedAfterAFailedMountJoinsEveryPool) {
  const std::vector<std::string> pools = {"{c-1}", "{c-2}"};
  exportedDirectory("C:\\Failed\\", vault_test::guidOf(9), "Copied", pools, 1);
  std::filesystem::copy(madeDirectory("C:\\Failed\\"), madeDirectory("C:\\Fresh\\"),
                        std::filesystem::copy_options::recursive);
  vault_test::failDrumletPool("{c-2}");
  EXPECT_FALSE(TaskMounter("C:\\Failed\\").mountTask(task.computerId));
  EXPECT_EQ("0", count("SELECT count(*) FROM task WHERE TaskName = 'Copied'"));
  EXPECT_EQ("{c-2}", count("SELECT string_agg(PoolGUID, ',') FROM Pool WHERE PoolGUID IN ('{c-1}', '{c-2}')"));
  EXPECT_EQ("0", count("SELECT count(*) FROM TaskPool WHERE PoolGUID = '{c-2}'"));
  vault_test::clearDrumletCalls();
  ASSERT_TRUE(TaskMounter("C:\\Fresh\\").mountTask(task.computerId));
  EXPECT_EQ("{c-1},{c-2}", count("SELECT string_agg(tp.PoolGUID, ',' ORDER BY tp.PoolGUID) FROM TaskPool tp "
                                 "JOIN task t USING (TaskID) WHERE t.TaskName = 'Copied'"));
}

// The test database library removes a task as the vault's own procedure
// does, run on the same rows: the task's shares, the task, and the pools
// that only it held; a pool another task shares and one no task holds
// stay.
TEST_F(TaskMounterTest, TheTestDatabaseRemovesATaskAsTheVaultsProcedureDoes) {
  sql->runBatches(Corvell::sqlScript(Corvell::StoredProceduresScript));
  const std::string weeklyId = count(
      "INSERT INTO task (VaultID, CustomerComputerID, TaskName, GUID) VALUES (7, $1, 'Weekly', "
      "gen_random_uuid()) RETURNING TaskID",
      {std::to_string(task.computerId)});
  const DataObjects::TaskDataObject weekly = reread(static_cast<std::uint32_t>(std::stoul(weeklyId)));
  taskPool(task, "{own}");
  taskPool(task, "{shared}");
  taskPool(weekly, "{shared}");
  taskPool(weekly, "{other}");
  sql->exec("INSERT INTO Pool (PoolGUID) VALUES ('{loose}')");
  const auto state = [this] {
    return count("SELECT string_agg(TaskID::text, ',' ORDER BY TaskID) FROM task") + "|" +
           count("SELECT string_agg(PoolGUID, ',' ORDER BY PoolGUID) FROM Pool") + "|" +
           count("SELECT string_agg(PoolGUID || ':' || TaskID, ',' ORDER BY PoolGUID, TaskID) FROM TaskPool");
  };
  for (const std::uint32_t id : {task.id, weekly.id, 999999u}) {
    sql->exec("BEGIN");
    sql->exec("SELECT sp_removeTaskByTaskID($1)", {std::to_string(id)});
    const std::string byProcedure = state();
    sql->exec("ROLLBACK");
    DatabaseInterfaces::DbInterfaceManager manager;
    EXPECT_EQ(id != 999999u, manager.administratorInterface()->removeTaskByTaskID(id)) << id;
    EXPECT_EQ(byProcedure, state()) << id;
  }
  EXPECT_EQ("{loose}", count("SELECT string_agg(PoolGUID, ',') FROM Pool"));
}

// A plan found in a mount directory takes up no task that its mount did
// not make: beside an older export of the live task Daily, a planted plan
// (of the earlier form, or of this one with Daily's id and a guessed token)
// leaves the specified refusal standing and Daily's files and pools as
// they were.
TEST_F(TaskMounterTest, APlantedPlanTakesUpNoExistingTask) {
  taskPool(task, "{p1}");
  poolFiles(onlinePoolDirectory("{p1}", task), task.guid, {1});
  synchFiles(synchDirectory, {std::make_tuple(1u, VSynchEntry::ONLINE, std::string("{p1}"))}, task.guid);
  ASSERT_TRUE(TaskMounter("C:\\OldExport").exportTask(task.id));
  // Daily backed up to since.
  synchFiles(synchDirectory,
             {std::make_tuple(1u, VSynchEntry::ONLINE, std::string("{p1}")),
              std::make_tuple(2u, VSynchEntry::ONLINE, std::string("{p1}")),
              std::make_tuple(3u, VSynchEntry::ONLINE, std::string("{p1}"))},
             task.guid);
  const std::string live = contentOf(synchDirectory + "synch.dat");
  const auto joined = [this] {
    return count("SELECT string_agg(PoolGUID || ':' || TaskID, ',' ORDER BY PoolGUID, TaskID) FROM TaskPool");
  };
  const std::string pools = joined();
  const std::string computer = std::to_string(task.computerId);
  const std::string body =
      "MountPlan 2\nTask " + task.guid + "\nComputer " + computer + "\nToken " + std::string(32, '0') + "\nTaskId ";
  const struct {
    const char* what;
    std::string plan;
    const char* refusal;
  } cases[] = {
      {"no plan", "", "Task Daily had existed under the specified computer"},
      {"the earlier form", "MountPlan 1\nTask " + task.guid + "\nComputer " + computer + "\n",
       "The mount plan mount.plan is of version 1, not 2"},
      {"a guessed token", vault_test::sealedText(body + std::to_string(task.id) + "\nArea C:\\P1\\\n"),
       "Task Daily had existed under the specified computer"},
      {"a guessed token, no id", vault_test::sealedText(body + "0\nArea C:\\P2\\\n"),
       "Task Daily had existed under the specified computer"},
  };
  vault_test::clearDrumletCalls();
  for (const auto& each : cases) {
    ::unlink(posixOf("C:\\OldExport\\mount.plan").c_str());
    if (!each.plan.empty()) vault_test::write_file(posixOf("C:\\OldExport\\mount.plan"), each.plan);
    const std::size_t refused = countLogged(std::string("mountTask failed: ") + each.refusal);
    EXPECT_FALSE(TaskMounter("C:\\OldExport\\").mountTask(task.computerId)) << each.what;
    EXPECT_EQ(refused + 1, countLogged(std::string("mountTask failed: ") + each.refusal)) << each.what;
    EXPECT_TRUE(live == contentOf(synchDirectory + "synch.dat")) << each.what << ": Daily's synch.dat changed";
    EXPECT_EQ(pools, joined()) << each.what;
    EXPECT_EQ("", vault_test::drumletCalls()) << each.what;
  }
  EXPECT_EQ(0u, countLogged("finishing the mount of task Daily left unfinished"));
}

// The plan that a failed mount left in its directory is no proof once the
// task has been mounted from another copy and backed up to: a rerun of the
// first directory is refused and leaves the live task alone.
TEST_F(TaskMounterTest, APlanLeftByAFailedMountTakesUpNoTaskMountedSince) {
  const std::string guid = vault_test::guidOf(40);
  exportedDirectory("C:\\First\\", guid, "Weekly", {"{w-1}"}, 1);
  std::filesystem::copy(madeDirectory("C:\\First\\"), madeDirectory("C:\\Second\\"),
                        std::filesystem::copy_options::recursive);
  vault_test::failDrumletPool("{w-1}");
  EXPECT_FALSE(TaskMounter("C:\\First\\").mountTask(task.computerId));
  ASSERT_TRUE(existsAt("C:\\First\\mount.plan"));
  vault_test::clearDrumletCalls();
  ASSERT_TRUE(TaskMounter("C:\\Second\\").mountTask(task.computerId));

  DataObjects::TaskDataObject weekly;
  {
    DatabaseInterfaces::DbInterfaceManager manager;
    ASSERT_TRUE(manager.administratorInterface()->selectTaskByGUID(guid, weekly));
  }
  std::string weeklySynch = TaskStorageDescriptor::getSynchFilesStorageLocation(weekly);
  if (weeklySynch.back() != '\\') weeklySynch += '\\';
  EXPECT_FALSE(existsAt(weeklySynch + "mount.mark"));
  synchFiles(weeklySynch,
             {std::make_tuple(1u, VSynchEntry::ONLINE, std::string("{w-1}")),
              std::make_tuple(2u, VSynchEntry::ONLINE, std::string("{w-1}"))},
             guid);
  const std::string live = contentOf(weeklySynch + "synch.dat");
  vault_test::clearDrumletCalls();

  EXPECT_FALSE(TaskMounter("C:\\First\\").mountTask(task.computerId));
  EXPECT_EQ(1u, countLogged("mountTask failed: Task Weekly had existed under the specified computer"));
  EXPECT_EQ(0u, countLogged("finishing the mount of task Weekly left unfinished"));
  EXPECT_TRUE(live == contentOf(weeklySynch + "synch.dat")) << "Weekly's synch.dat changed";
  EXPECT_EQ("", vault_test::drumletCalls());
}

// A pool that the plan names joins the task only when no other task holds
// it: the plan of task EvilB naming Daily's pool leaves that pool Daily's
// alone, and a pool known already is used as it is.
TEST_F(TaskMounterTest, APlanJoinsNoPoolThatAnotherTaskHolds) {
  taskPool(task, "{victim}");
  const std::string guid = vault_test::guidOf(41);
  exportedDirectory("C:\\Evil\\", guid, "EvilB", {"{victim}"}, 0);
  const std::string computer = std::to_string(task.computerId);
  const struct {
    const char* what;
    std::string plan;
    bool mounted;
  } cases[] = {
      {"the earlier form", "MountPlan 1\nTask " + guid + "\nComputer " + computer + "\nPool {victim}\n", false},
      {"this form",
       vault_test::sealedText("MountPlan 2\nTask " + guid + "\nComputer " + computer + "\nToken " +
                              std::string(32, 'A') + "\nTaskId 0\nArea C:\\P1\\\nPool {victim}\n"),
       true},
  };
  for (const auto& each : cases) {
    vault_test::write_file(posixOf("C:\\Evil\\mount.plan"), each.plan);
    EXPECT_EQ(each.mounted, TaskMounter("C:\\Evil\\").mountTask(task.computerId)) << each.what;
    EXPECT_EQ(std::to_string(task.id), count("SELECT string_agg(TaskID::text, ',') FROM TaskPool WHERE PoolGUID = "
                                             "'{victim}'"))
        << each.what;
    EXPECT_EQ(each.mounted ? "1" : "0", count("SELECT count(*) FROM task WHERE TaskName = 'EvilB'")) << each.what;
  }
  EXPECT_FALSE(existsAt("C:\\Evil\\mount.plan"));
}

// What a synchronisation folder holds besides what the vault keeps there:
// any marker or hidden copy of a mount.
std::string mountLeftovers(const std::string& windowsFolder) {
  std::string found;
  for (const auto& entry : std::filesystem::directory_iterator(madeDirectory(windowsFolder))) {
    const std::string name = entry.path().filename().string();
    if (name == "mount.mark" || name.compare(0, 7, ".mount-") == 0) found += name + " ";
  }
  return found;
}

// A task named "Moved" of a computer without a host name, mounted and backed
// up to, keeps its folder, which the file system shares with names that
// fold into its own ("Moved.", "Moved ", "moved") and with the tasks of
// that name of every other computer without a host name: a mount of
// another task into that folder is refused and leaves nothing there, and
// so is the vault's own making of such a task.
TEST_F(TaskMounterTest, NoOtherTaskMountedOrMadeIntoTheFolderOfALiveTask) {
  vault_test::oneOnlineLocation();
  const std::uint32_t computer = static_cast<std::uint32_t>(std::stoul(computerRow(*sql, "")));
  // The twin lies in a customer location of its own.
  sql->exec(
      "INSERT INTO customerlocation (CustomerID, LocationName, Phone, Email, Address, City, PostalCode, State, "
      "Country, URL, ContactPerson, Note, BillingID) SELECT CustomerID, 'Second', Phone, Email, Address, City, "
      "PostalCode, State, Country, URL, ContactPerson, Note, BillingID FROM customerlocation ORDER BY "
      "CustomerLocationID LIMIT 1");
  const std::uint32_t twin = static_cast<std::uint32_t>(std::stoul(
      count("INSERT INTO customercomputer (CustomerLocationID, HostName, SystemName, Domain, NetworkAddress, OSType, "
            "OSVersion, AgentVersion, GUID) SELECT max(CustomerLocationID), '', '', 'corp', '', 'Linux', '6', '8', "
            "gen_random_uuid() FROM customerlocation RETURNING CustomerComputerID")));
  exportedDirectory("C:\\Live\\", vault_test::guidOf(300), "Moved", {"{live}"}, 1);
  ASSERT_TRUE(TaskMounter("C:\\Live\\").mountTask(computer));
  const std::string folder = synchFolderOf(vault_test::guidOf(300));
  EXPECT_EQ(vault_test::posixOf("C:\\P1\\Moved\\x"), vault_test::posixOf(folder + "x"));
  synchFiles(folder,
             {std::make_tuple(1u, VSynchEntry::ONLINE, std::string("{live}")),
              std::make_tuple(2u, VSynchEntry::ONLINE, std::string("{live}"))},
             vault_test::guidOf(300));
  const std::string live = contentOf(folder + "synch.dat") + contentOf(folder + "synch.mir");
  const struct {
    const char* name;
    std::uint32_t computer;
  } others[] = {
      {"Moved.", computer}, {"Moved ", computer}, {"Moved. .", computer}, {"moved", computer}, {"Moved", twin}};
  unsigned round = 310;
  for (const auto& other : others) {
    SCOPED_TRACE(std::string("'") + other.name + "' of computer " + std::to_string(other.computer));
    const std::string directory = "C:\\Other" + std::to_string(++round) + "\\";
    exportedDirectory(directory, vault_test::guidOf(round), other.name, {"{o" + std::to_string(round) + "}"}, 1);
    EXPECT_FALSE(TaskMounter(directory).mountTask(other.computer));
    EXPECT_EQ("0", count("SELECT count(*) FROM task WHERE GUID = $1::uuid", {vault_test::guidOf(round)}));
    EXPECT_TRUE(live == contentOf(folder + "synch.dat") + contentOf(folder + "synch.mir")) << "the live set changed";
    EXPECT_EQ("", mountLeftovers(folder));

    DatabaseInterfaces::DbInterfaceManager manager;
    DataObjects::TaskDataObject made;
    made.guid = vault_test::guidOf(round + 100);
    made.vaultId = task.vaultId;
    made.computerId = other.computer;
    made.name = other.name;
    EXPECT_ANY_THROW(DatabaseInterfaces::addTaskWithSynch(*manager.administratorInterface(), other.computer, made,
                                                          false, DataObjects::ReplicationDirection(0)));
    EXPECT_EQ("0", count("SELECT count(*) FROM task WHERE GUID = $1::uuid", {made.guid}));
    EXPECT_TRUE(live == contentOf(folder + "synch.dat") + contentOf(folder + "synch.mir")) << "the live set changed";
  }
  EXPECT_EQ(3u, countLogged("mountTask failed: Refused task name in mount index: Moved"));
  EXPECT_EQ(1u, countLogged(" of another task: task Moved cannot be mounted there"));
}

// A fresh mount refused before its task row leaves nothing in the folder it
// chose: the export mounted under a second computer (its GUID taken) is
// refused before anything is copied, and the vault's own task of that name
// there starts with an empty set; a mount whose task row the database
// refuses removes what it placed. Either mount leaves its folder free.
TEST_F(TaskMounterTest, AFreshMountRefusedBeforeItsTaskRowLeavesItsFolderEmpty) {
  vault_test::oneOnlineLocation();
  exportedDirectory("C:\\Twice\\", vault_test::guidOf(400), "Moved", {"{tw}"}, 2);
  ASSERT_TRUE(TaskMounter("C:\\Twice\\").mountTask(task.computerId));
  const std::uint32_t second = static_cast<std::uint32_t>(std::stoul(computerRow(*sql, "PC2")));
  vault_test::clearDrumletCalls();
  EXPECT_FALSE(TaskMounter("C:\\Twice\\").mountTask(second));
  EXPECT_EQ(1u, countLogged("is in the vault already, under computer"));
  EXPECT_EQ("", vault_test::drumletCalls());
  EXPECT_FALSE(existsAt("C:\\P1\\PC2_1\\Moved\\synch.dat"));
  EXPECT_FALSE(existsAt("C:\\P1\\PC2_1\\Moved\\mount.mark"));

  DataObjects::TaskDataObject made;
  made.guid = vault_test::guidOf(401);
  made.vaultId = task.vaultId;
  made.computerId = second;
  made.name = "Moved";
  {
    DatabaseInterfaces::DbInterfaceManager manager;
    DatabaseInterfaces::addTaskWithSynch(*manager.administratorInterface(), second, made, false,
                                         DataObjects::ReplicationDirection(0));
  }
  VSynchSet set(VSynchSet::IncludePartialEntries, false);
  set.Open(made, false);
  EXPECT_EQ(0u, set.NumEntries()) << "the new task started with another task's safesets";
  set.Close(false, nullptr);

  // The database refuses the task row of "Refused".
  sql->runScript(
      "CREATE OR REPLACE FUNCTION refuse_task() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
      "IF NEW.TaskName = 'Refused' THEN RAISE EXCEPTION 'refused'; END IF; RETURN NEW; END $$;"
      "CREATE OR REPLACE TRIGGER refuse_task BEFORE INSERT ON task FOR EACH ROW EXECUTE FUNCTION refuse_task();");
  exportedDirectory("C:\\Refused\\", vault_test::guidOf(402), "Refused", {"{rf}"}, 2);
  EXPECT_FALSE(TaskMounter("C:\\Refused\\").mountTask(task.computerId));
  const std::string folder = "C:\\P1\\PC1_1\\Refused\\";
  for (const char* name : {"synch.dat", "synch.mir", "00000001.sec", "00000002.sec"}) {
    EXPECT_FALSE(existsAt(folder + name)) << name << " of the refused mount stays";
  }
  EXPECT_EQ("", mountLeftovers(folder));
  sql->exec("DROP TRIGGER refuse_task ON task");
  EXPECT_TRUE(TaskMounter("C:\\Refused\\").mountTask(task.computerId));
}

// An open marker in a live task's folder that is another task's (left by a
// mount cut short) holds up no export of the live task; an open marker of
// the task's own mount does.
TEST_F(TaskMounterTest, OnlyAnOpenMarkerOfTheTaskItselfHoldsUpItsExport) {
  taskPool(task, "{p1}");
  poolFiles(onlinePoolDirectory("{p1}", task), task.guid, {1});
  synchFiles(synchDirectory, {std::make_tuple(1u, VSynchEntry::ONLINE, std::string("{p1}"))}, task.guid);
  Pool::MountMarker other;
  other.taskGuid = vault_test::guidOf(500);
  other.computerId = task.computerId;
  other.token = std::string(32, 'C');
  vault_test::write_file(posixOf(synchDirectory + "mount.mark"), other.text());
  EXPECT_TRUE(TaskMounter("C:\\Out1").exportTask(task.id));
  EXPECT_TRUE(existsAt("C:\\Out1\\mount.dat"));

  other.taskGuid = task.guid;
  vault_test::write_file(posixOf(synchDirectory + "mount.mark"), other.text());
  EXPECT_FALSE(TaskMounter("C:\\Out2").exportTask(task.id));
  EXPECT_EQ(1u, countLogged("The mount of task Daily has not ended: mount it again to finish it"));
}

// A crashed snapshot's cached copies of another task's synchronisation
// files ("synch.dat.vba-cached.<n>") are that task's, which the snapshot
// cleaner would put back over the folder's set: a mount into that folder
// is refused and leaves them as they were.
TEST_F(TaskMounterTest, AFolderHoldingAnotherTasksSnapshotCopiesIsNotClaimed) {
  vault_test::oneOnlineLocation();
  exportedDirectory("C:\\Snap\\", vault_test::guidOf(510), "Snap", {"{sn-a}"}, 0);
  synchFiles("C:\\Cached\\", {std::make_tuple(1u, VSynchEntry::ONLINE, std::string("{other}"))},
             vault_test::guidOf(511));
  const std::string folder = "C:\\P1\\PC1_1\\Snap\\";
  for (const char* name : {"synch.dat", "synch.mir"}) {
    std::filesystem::copy_file(madeDirectory("C:\\Cached\\") + "/" + name,
                               madeDirectory(folder) + "/" + name + ".vba-cached.7");
  }
  const std::string cached = contentOf(folder + "synch.dat.vba-cached.7");
  EXPECT_FALSE(TaskMounter("C:\\Snap\\").mountTask(task.computerId));
  EXPECT_EQ(1u, countLogged("holds synch.dat.vba-cached.7 of another task: task Snap cannot be mounted there") +
                    countLogged("holds synch.mir.vba-cached.7 of another task: task Snap cannot be mounted there"));
  EXPECT_EQ("0", count("SELECT count(*) FROM task WHERE TaskName = 'Snap'"));
  EXPECT_TRUE(cached == contentOf(folder + "synch.dat.vba-cached.7"));
  EXPECT_EQ("", mountLeftovers(folder));
}

// A task transaction's working copy in the folder names its task: one the
// vault holds keeps the folder that task's, and the mount is refused with
// the copy left as it was, naming the way out; one of a task the vault
// does not hold (as once that task is deleted) was left
// by a writer that is gone, and goes, with a warning, when the mount
// claims the folder.
TEST_F(TaskMounterTest, ATransactionInTheFolderIsTheTasksItNames) {
  vault_test::oneOnlineLocation();
  exportedDirectory("C:\\Held\\", vault_test::guidOf(520), "Held", {"{hl-a}"}, 0);
  synchFiles("C:\\Work\\", {std::make_tuple(1u, VSynchEntry::ONLINE, std::string("{p1}"))}, task.guid);
  const std::string folder = "C:\\P1\\PC1_1\\Held\\";
  const std::string working = folder + "synch.dat0A1B2C3D";
  std::filesystem::copy_file(madeDirectory("C:\\Work\\") + "/synch.dat", madeDirectory(folder) + "/synch.dat0A1B2C3D");
  const std::string copy = contentOf(working);
  EXPECT_FALSE(TaskMounter("C:\\Held\\").mountTask(task.computerId));
  EXPECT_EQ(1u,
            countLogged("holds synch.dat0A1B2C3D of a transaction of task " + task.guid +
                        ": task Held cannot be mounted there while the vault holds task " + task.guid +
                        ", whose folder it is: mount task Held under another computer, or delete task " + task.guid +
                        " if it is no longer wanted and mount again (its transaction is then cleared)"));
  EXPECT_EQ("0", count("SELECT count(*) FROM task WHERE TaskName = 'Held'"));
  EXPECT_TRUE(copy == contentOf(working));
  EXPECT_EQ("", mountLeftovers(folder));

  IndexFileBase::changeCommitedFileTaskGuid(VFileName(working), vault_test::guidOf(521));
  EXPECT_TRUE(TaskMounter("C:\\Held\\").mountTask(task.computerId));
  EXPECT_FALSE(existsAt(working));
  EXPECT_EQ(
      1u, countLogged("Removing synch.dat0A1B2C3D left in '" + folder + "' by a transaction of task " +
                      vault_test::guidOf(521) + ", which the vault does not hold, before task Held is mounted there"));
}

// A task mounted and backed up to, then deleted by its rows (its folder's
// files stay): its set and secondary index files are the leftover of a
// gone task of the GUID mounted, and a mount of its export again clears
// them with a warning and mounts the task whole. Where a file among them
// names another task, the mount is refused, naming the ways out, and the
// folder is left as it was.
TEST_F(TaskMounterTest, AMountAgainOfATaskDeletedByItsRowsClearsOnlyThatTasksSet) {
  vault_test::oneOnlineLocation();
  const struct {
    const char* what;
    bool otherTasksMirror;
  } cases[] = {{"its own set left", false}, {"synch.mir of another task beside it", true}};
  unsigned round = 530;
  for (const auto& each : cases) {
    SCOPED_TRACE(each.what);
    const std::string number = std::to_string(++round), guid = vault_test::guidOf(round);
    const std::string directory = "C:\\Again" + number + "\\", name = "Again" + number;
    const std::string pool = "{ag" + number + "}";
    exportedDirectory(directory, guid, name, {pool}, 1);
    ASSERT_TRUE(TaskMounter(directory).mountTask(task.computerId));
    const std::string folder = synchFolderOf(guid);
    synchFiles(
        folder,
        {std::make_tuple(1u, VSynchEntry::ONLINE, std::string("x")), std::make_tuple(2u, VSynchEntry::ONLINE, pool)},
        guid);
    if (each.otherTasksMirror) {
      IndexFileBase::changeCommitedFileTaskGuid(VFileName(folder + "synch.mir"), vault_test::guidOf(round + 100));
    }
    const std::string left = contentOf(folder + "synch.dat") + contentOf(folder + "synch.mir");
    DatabaseInterfaces::DbInterfaceManager manager;
    ASSERT_TRUE(manager.administratorInterface()->removeTaskByTaskID(taskOf(guid).id));
    const std::string before = " before task " + name + " is mounted there";
    if (each.otherTasksMirror) {
      EXPECT_FALSE(TaskMounter(directory).mountTask(task.computerId));
      EXPECT_EQ(1u, countLogged(" of another task: task " + name +
                                " cannot be mounted there. The folder is that "
                                "task's: mount task " +
                                name +
                                " under another computer, or, if that task is no "
                                "longer wanted, delete it from the vault with its files and mount again"));
      EXPECT_EQ("0", count("SELECT count(*) FROM task WHERE TaskName = $1", {name}));
      EXPECT_TRUE(left == contentOf(folder + "synch.dat") + contentOf(folder + "synch.mir")) << "the folder changed";
      EXPECT_TRUE(existsAt(folder + vault_test::secondaryName(1)));
      continue;
    }
    EXPECT_TRUE(TaskMounter(directory).mountTask(task.computerId));
    for (const std::string& file : {std::string("synch.dat"), std::string("synch.mir"), vault_test::secondaryName(1)}) {
      EXPECT_EQ(1u, countLogged("Removing " + file + " left in '" + folder + "' by task " + guid +
                                ", which the vault does not hold," + before))
          << file;
    }
    EXPECT_TRUE(contentOf(directory + "synch.dat") == contentOf(synchFolderOf(guid) + "synch.dat"));
    EXPECT_TRUE(contentOf(directory + "synch.mir") == contentOf(synchFolderOf(guid) + "synch.mir"));
    EXPECT_EQ("", mountLeftovers(folder));
  }
}

// Names of an export's ".sec" files: two that differ only in letter case
// (from a medium that tells them apart) are refused before the mount makes
// anything, which leaves its folder free for a later mount; a name of 244
// characters, which a folder holds, mounts with its hidden copy's name
// within the file system's limit.
TEST_F(TaskMounterTest, AnExportsSecondaryNamesMountOrAreRefusedBeforeAnyChange) {
  vault_test::oneOnlineLocation();
  exportedDirectory("C:\\Twins\\", vault_test::guidOf(500), "Twins", {"{tw-a}"}, 0);
  for (const char* name : {"A.sec", "a.sec"}) vault_test::write_file(madeDirectory("C:\\Twins\\") + "/" + name, name);
  EXPECT_FALSE(TaskMounter("C:\\Twins\\").mountTask(task.computerId));
  EXPECT_EQ(1u, countLogged("cannot tell apart"));
  EXPECT_EQ("0", count("SELECT count(*) FROM task WHERE TaskName = 'Twins'"));
  EXPECT_FALSE(existsAt("C:\\P1\\PC1_1\\Twins\\mount.mark"));
  std::filesystem::remove(madeDirectory("C:\\Twins\\") + "/a.sec");
  EXPECT_TRUE(TaskMounter("C:\\Twins\\").mountTask(task.computerId));
  EXPECT_EQ("A.sec", contentOf(synchFolderOf(vault_test::guidOf(500)) + "A.sec"));

  const std::string longName = std::string(240, 'n') + ".sec";
  exportedDirectory("C:\\Long\\", vault_test::guidOf(501), "Long", {"{lo-a}"}, 0);
  vault_test::write_file(madeDirectory("C:\\Long\\") + "/" + longName, "long");
  EXPECT_TRUE(TaskMounter("C:\\Long\\").mountTask(task.computerId));
  EXPECT_EQ("long", contentOf(synchFolderOf(vault_test::guidOf(501)) + longName));
  EXPECT_EQ("", mountLeftovers(synchFolderOf(vault_test::guidOf(501))));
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
