// The task mounter cut off part-way: exports and mounts in a child process
// killed at random moments or cut by a power loss after any number of
// changes. A readable "mount.dat" stands for a whole export; a mount that
// answered true keeps its files; a rerun of a mount cut short finishes it;
// a failed flush fails the call; two mounts of one directory at once make
// one task.

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "database/db_interface_manager.h"
#include "formats/record_container.h"
#include "platform/power_loss.h"
#include "pool/pool_info_record.h"
#include "pool/task_mounter.h"
#include "storage_locations/task_storage_descriptor.h"
#include "tests/pool/task_mounter_fixture.h"
#include "tests/standins/drumlet/drumlet_pool_files.h"
#include "tests/support/child_process.h"
#include "tests/support/file_contents.h"
#include "tests/support/forked_child.h"
#include "tests/support/vault_test_environment.h"

namespace {

using Pool::MountIndexContents;
using Pool::PoolInfoRecord;
using Pool::TaskMounter;
using vault_test::contentOf;
using vault_test::existsAt;
using vault_test::ForkedChild;
using vault_test::guidOf;
using vault_test::madeDirectory;
using vault_test::posixOf;
using vault_test::secondaryName;

// Runs `body` in a child that is killed `delay` after it starts (it may
// have ended by then); answers how long the child ran when not killed.
std::chrono::microseconds runChild(const std::function<bool()>& body,
                                   std::chrono::microseconds delay = std::chrono::microseconds::max()) {
  ForkedChild child([&](ForkedChild& self) {
    self.ready_and_wait();
    return body() ? 0 : 1;
  });
  child.await_ready();
  const auto started = std::chrono::steady_clock::now();
  child.go();
  if (delay != std::chrono::microseconds::max()) {
    std::this_thread::sleep_for(delay);
    child.kill();
  }
  child.wait();
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
}

// Runs `body` in a child whose power goes out after `steps` changes: what
// it answered, and whether it ended within them.
struct CutRun {
  bool answered;
  bool finished;
};
CutRun runCutAfter(int steps, const std::function<bool()>& body) {
  ForkedChild child([&](ForkedChild&) {
    platform::power_loss::start(steps);
    const bool answered = body();
    const bool finished = platform::power_loss::steps_taken() < steps;
    platform::power_loss::cut();
    return (finished ? 2 : 0) | (answered ? 1 : 0);
  });
  const int result = child.wait();
  EXPECT_TRUE(result >= 0 && result < 4) << "the child ended with " << result;
  return CutRun{result == 1 || result == 3, result == 2 || result == 3};
}

class TaskMounterProcessTest : public vault_test::TaskMounterTest {
 protected:
  void SetUp() override {
    TaskMounterTest::SetUp();
    if (IsSkipped()) return;
    const std::uint32_t seed = std::random_device()();
    random.seed(seed);
    std::printf("random seed %u\n", seed);
  }

  // A moment within `span`, and a little past it.
  std::chrono::microseconds momentWithin(std::chrono::microseconds span) {
    return std::chrono::microseconds(
        std::uniform_int_distribution<std::int64_t>(0, span.count() + span.count() / 5)(random));
  }

  static void wipe(const std::string& windowsDirectory) {
    std::filesystem::remove_all(madeDirectory(windowsDirectory));
  }

  // The fixture's task with an online pool of several blocks, its
  // synchronisation files and `secondary` ".sec" files.
  void exportableTask(int secondary) {
    secondary_ = secondary;
    taskPool(task, "{p1}");
    poolFiles(onlinePoolDirectory("{p1}", task), task.guid, {1, 2, 3, 4});
    synchFiles(synchDirectory, {std::make_tuple(1u, VSynchEntry::ONLINE, std::string("{p1}"))}, task.guid);
    for (int n = 1; n <= secondary; ++n) {
      vault_test::write_file(madeDirectory(synchDirectory) + "/" + secondaryName(n), std::string(4096, 'a' + n % 26));
    }
  }

  // A "mount.dat" in `directory` must stand for a whole export of the
  // fixture's task: every file it names there, as the task has it. False
  // when there is none.
  bool wholeExportOrNone(const std::string& directory) {
    if (!existsAt(directory + "mount.dat")) return false;
    MountIndexContents contents;
    {
      RecordContainer<PoolInfoRecord> index;
      index.open((directory + "mount.dat").c_str(), FileBase::MODE_READ, FileBase::HINT_SEQUENTIAL);
      contents = Pool::readMountIndex(index);
      index.close(false);
    }
    EXPECT_EQ(task.guid, contents.taskGuid);
    std::vector<std::string> files = {"synch.dat", "synch.mir"};
    for (int n = 1; n <= secondary_; ++n) files.push_back(secondaryName(n));
    for (const std::string& file : files) {
      EXPECT_TRUE(existsAt(directory + file)) << file;
      if (existsAt(directory + file)) {
        EXPECT_EQ(contentOf(synchDirectory + file), contentOf(directory + file)) << file;
      }
    }
    EXPECT_EQ(1u, contents.pools.size());
    for (const PoolInfoRecord& pool : contents.pools) samePool(directory + pool.text() + "\\", pool.text(), task);
    return true;
  }

  // The pool files in `copy` as those of `pool` of `owner`.
  void samePool(const std::string& copy, const std::string& pool, const DataObjects::TaskDataObject& owner) {
    drumlet::PoolIndex copied, original;
    ASSERT_TRUE(drumlet::readIndex(madeDirectory(copy), copied)) << copy;
    ASSERT_TRUE(drumlet::readIndex(madeDirectory(onlinePoolDirectory(pool, owner)), original)) << pool;
    EXPECT_EQ(original.files, copied.files);
    for (const std::string& file : original.files) {
      EXPECT_EQ(contentOf(onlinePoolDirectory(pool, owner) + file), contentOf(copy + file)) << copy << file;
    }
  }

  // The task of `directory` mounted whole under `computer`: one row, its
  // pools joined to it, its synchronisation and ".sec" files and its pool
  // files at their places, and no plan left behind.
  void expectMounted(const std::string& directory, const std::string& guid, const std::string& name,
                     std::uint32_t computer, const std::vector<std::string>& pools, int secondary) {
    EXPECT_EQ("1", count("SELECT count(*) FROM task WHERE GUID::text = lower($1) AND TaskName = $2 AND "
                         "CustomerComputerID = $3",
                         {guid, name, std::to_string(computer)}));
    DataObjects::TaskDataObject mounted;
    {
      DatabaseInterfaces::DbInterfaceManager manager;
      ASSERT_TRUE(manager.administratorInterface()->selectTaskByGUID(guid, mounted));
    }
    std::string joined;
    for (const std::string& pool : pools) joined += (joined.empty() ? "" : ",") + pool;
    EXPECT_EQ(joined, count("SELECT string_agg(PoolGUID, ',' ORDER BY PoolGUID) FROM TaskPool WHERE TaskID = $1",
                            {std::to_string(mounted.id)}));
    std::string synchLocation = TaskStorageDescriptor::getSynchFilesStorageLocation(mounted);
    if (synchLocation.back() != '\\') synchLocation += '\\';
    std::vector<std::string> files = {"synch.dat", "synch.mir"};
    for (int n = 1; n <= secondary; ++n) files.push_back(secondaryName(n));
    for (const std::string& file : files) {
      ASSERT_TRUE(existsAt(synchLocation + file)) << file;
      EXPECT_EQ(contentOf(directory + file), contentOf(synchLocation + file)) << file;
    }
    for (const std::string& pool : pools) {
      const std::string target = onlinePoolDirectory(pool, mounted);
      drumlet::PoolIndex index;
      ASSERT_TRUE(drumlet::readIndex(madeDirectory(target), index)) << pool;
      EXPECT_EQ(guid, index.taskGuid);
      for (const std::string& file : index.files) {
        EXPECT_EQ(contentOf(directory + pool + "\\" + file), contentOf(target + file)) << pool << file;
      }
    }
    EXPECT_FALSE(existsAt(directory + "mount.plan"));
  }

  std::mt19937 random;
  int secondary_ = 0;
};

TEST_F(TaskMounterProcessTest, AnExportKilledAtRandomMomentsLeavesNoMountDatBesideMissingFiles) {
  exportableTask(20);
  const auto exportInto = [this](const std::string& directory) {
    return [this, directory] { return TaskMounter(directory).exportTask(task.id); };
  };
  const std::chrono::microseconds whole = runChild(exportInto("C:\\Timed\\"));
  ASSERT_TRUE(wholeExportOrNone("C:\\Timed\\"));
  for (int round = 0; round < 30; ++round) {
    wipe("C:\\Mount\\");
    const std::chrono::microseconds moment = momentWithin(whole);
    SCOPED_TRACE("killed after " + std::to_string(moment.count()) + " us of " + std::to_string(whole.count()));
    runChild(exportInto("C:\\Mount\\"), moment);
    wholeExportOrNone("C:\\Mount\\");
    // The next export over what the killed one left is whole.
    ASSERT_TRUE(TaskMounter("C:\\Mount\\").exportTask(task.id));
    EXPECT_TRUE(wholeExportOrNone("C:\\Mount\\"));
  }
}

TEST_F(TaskMounterProcessTest, AnExportCutByPowerLossLeavesNoMountDatBesideMissingFiles) {
  exportableTask(3);
  int steps = 0;
  for (; steps < 400; ++steps) {
    wipe("C:\\Mount\\");
    SCOPED_TRACE("power lost after " + std::to_string(steps) + " changes");
    const CutRun run = runCutAfter(steps, [this] { return TaskMounter("C:\\Mount").exportTask(task.id); });
    const bool present = wholeExportOrNone("C:\\Mount\\");
    EXPECT_TRUE(present || !run.answered) << "an export that answered true left no mount.dat";
    if (run.finished) break;
  }
  EXPECT_GT(400, steps) << "the export never finished";
}

TEST_F(TaskMounterProcessTest, AMountKilledAtRandomMomentsIsFinishedByARerun) {
  const std::uint32_t computer = task.computerId;
  const std::vector<std::string> timedPools = {"{t-a}", "{t-b}"};
  exportedDirectory("C:\\Timed\\", guidOf(0), "Timed", timedPools, 2);
  const std::chrono::microseconds whole =
      runChild([computer] { return TaskMounter("C:\\Timed\\").mountTask(computer); });
  expectMounted("C:\\Timed\\", guidOf(0), "Timed", computer, timedPools, 2);
  for (unsigned round = 1; round <= 24; ++round) {
    const std::string directory = "C:\\In" + std::to_string(round) + "\\";
    const std::string name = "Moved" + std::to_string(round);
    const std::vector<std::string> pools = {"{" + std::to_string(round) + "-a}", "{" + std::to_string(round) + "-b}"};
    exportedDirectory(directory, guidOf(round), name, pools, 2);
    const std::chrono::microseconds moment = momentWithin(whole);
    SCOPED_TRACE("killed after " + std::to_string(moment.count()) + " us of " + std::to_string(whole.count()));
    runChild([directory, computer] { return TaskMounter(directory).mountTask(computer); }, moment);
    // Without its plan but with its task the mount had ended whole: a
    // second mount of it is refused.
    const bool ended =
        !existsAt(directory + "mount.plan") && count("SELECT count(*) FROM task WHERE TaskName = $1", {name}) == "1";
    EXPECT_NE(ended, TaskMounter(directory).mountTask(computer));
    expectMounted(directory, guidOf(round), name, computer, pools, 2);
  }
}

// A mount cut by a power loss after any number of changes: one that
// answered true has its files, and a rerun finishes any other.
TEST_F(TaskMounterProcessTest, AMountCutByPowerLossKeepsWhatItAnsweredAndARerunFinishesIt) {
  const std::uint32_t computer = task.computerId;
  int steps = 0;
  for (; steps < 200; ++steps) {
    const std::string directory = "C:\\Cut" + std::to_string(steps) + "\\";
    const std::string name = "Cut" + std::to_string(steps);
    const std::vector<std::string> pools = {"{c" + std::to_string(steps) + "-a}", "{c" + std::to_string(steps) + "-b}"};
    const std::string guid = guidOf(1000 + static_cast<unsigned>(steps));
    exportedDirectory(directory, guid, name, pools, 1);
    SCOPED_TRACE("power lost after " + std::to_string(steps) + " changes");
    const CutRun run = runCutAfter(steps, [&] { return TaskMounter(directory).mountTask(computer); });
    if (!run.answered) {
      EXPECT_TRUE(TaskMounter(directory).mountTask(computer));
    }
    expectMounted(directory, guid, name, computer, pools, 1);
    if (run.finished) break;
  }
  EXPECT_LT(10, steps) << "the mount made its changes in so few steps";
  EXPECT_GT(200, steps) << "the mount never finished";
}

// A flush that fails fails the export or the mount, which then leave no
// mount.dat and no task; the next mount, with flushes working, is whole.
TEST_F(TaskMounterProcessTest, AFailedFlushFailsTheExportAndTheMount) {
  exportableTask(2);
  const std::uint32_t computer = task.computerId;
  const struct {
    const char* what;
    void (*fail)(int, int);
  } flushes[] = {{"file flushes", platform::power_loss::fail_file_syncs},
                 {"folder flushes", platform::power_loss::fail_folder_syncs}};
  unsigned round = 3000;
  for (const auto& each : flushes) {
    SCOPED_TRACE(each.what);
    wipe("C:\\Out\\");
    EXPECT_EQ(1, vault_test::runInChild([&] {
                each.fail(EIO, -1);
                return TaskMounter("C:\\Out\\").exportTask(task.id) ? 0 : 1;
              }));
    EXPECT_FALSE(existsAt("C:\\Out\\mount.dat"));
    const std::string directory = "C:\\Failing" + std::to_string(++round) + "\\";
    const std::string name = "Failing" + std::to_string(round);
    const std::vector<std::string> pools = {"{x" + std::to_string(round) + "}"};
    exportedDirectory(directory, guidOf(round), name, pools, 1);
    EXPECT_EQ(1, vault_test::runInChild([&] {
                each.fail(EIO, -1);
                return TaskMounter(directory).mountTask(computer) ? 0 : 1;
              }));
    EXPECT_EQ("0", count("SELECT count(*) FROM task WHERE TaskName = $1", {name}));
    EXPECT_TRUE(TaskMounter(directory).mountTask(computer));
    expectMounted(directory, guidOf(round), name, computer, pools, 1);
  }
}

TEST_F(TaskMounterProcessTest, TwoMountsOfOneDirectoryAtOnceMakeOneTask) {
  const std::uint32_t computer = task.computerId;
  const std::vector<std::string> pools = {"{two-a}", "{two-b}"};
  exportedDirectory("C:\\Two\\", guidOf(2000), "Two", pools, 2);
  const auto mount = [computer](ForkedChild& self) {
    self.ready_and_wait();
    return TaskMounter("C:\\Two\\").mountTask(computer) ? 0 : 1;
  };
  ForkedChild first(mount), second(mount);
  first.await_ready();
  second.await_ready();
  first.go();
  second.go();
  EXPECT_EQ(1, first.wait() + second.wait());
  expectMounted("C:\\Two\\", guidOf(2000), "Two", computer, pools, 2);
}

}  // namespace
