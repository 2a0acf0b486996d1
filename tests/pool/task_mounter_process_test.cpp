// The task mounter cut off part-way: exports and mounts in a child process
// killed at random moments, cut by a power loss or on a drive that fails
// after any number of changes. A readable "mount.dat" stands for a whole
// export; a mount's answer matches what it leaves (true: its task whole;
// false: no task); a rerun of a mount cut short finishes it and keeps what
// a backup wrote since; a failed flush fails the call; two mounts of one
// directory at once make one task, and a mount of another task of the same
// name while one runs is refused. A half-mounted task is not exported, and
// what finishes it joins every pool. A damaged plan over a half-mounted
// task is refused whole, and what lies in the plan's place and is no plain
// file is refused at once. A power cut right after a join leaves the pool
// whole with its files on two disks. A rerun never copies a joined pool
// again and judges it by its index: it refuses one without its index, with
// one the engine cannot read or that names no pool file, one that lacks a
// file the index names or holds one cut short, and passes over one the
// engine compacted or whose location moved.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/make_shared.hpp>

#include "database/db_interface_manager.h"
#include "database/pool_version.h"
#include "formats/folder_claim.h"
#include "formats/record_container.h"
#include "formats/synch_set.h"
#include "formats/task_folder.h"
#include "formats/transaction_log.h"
#include "foundation/settings.h"
#include "platform/power_loss.h"
#include "pool/online_pool_storage_descriptor.h"
#include "pool/pool_engine_objects.h"
#include "pool/pool_factory.h"
#include "pool/pool_info_record.h"
#include "pool/pool_operation_command.h"
#include "pool/pool_operation_executor.h"
#include "pool/task_mounter.h"
#include "pool/task_transaction.h"
#include "storage_io/file_base.h"
#include "storage_io/index_file_base.h"
#include "storage_locations/storage_locations.h"
#include "storage_locations/task_storage_descriptor.h"
#include "tests/pool/task_mounter_fixture.h"
#include "tests/standins/drumlet/drumlet_pool_files.h"
#include "tests/support/bindfs_view.h"
#include "tests/support/child_process.h"
#include "tests/support/file_contents.h"
#include "tests/support/file_system_modes.h"
#include "tests/support/forked_child.h"
#include "tests/support/injected_file_failures.h"
#include "tests/support/loop_ext4.h"
#include "tests/support/postgres_cluster.h"
#include "tests/support/raised_text.h"
#include "tests/support/sealed_text.h"
#include "tests/support/small_drive.h"
#include "tests/support/synch_entries.h"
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

// Whether `seen` comes true, asked every 10 ms for up to a minute: a margin
// that no loaded machine's delay reaches.
bool eventually(const std::function<bool()>& seen) {
  for (int wait = 0; wait < 6000; ++wait) {
    if (seen()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return seen();
}

// Whether the plan at `posixPath` comes to hold `line`.
bool planComesToHold(const std::string& posixPath, const std::string& line) {
  return eventually([&] { return vault_test::file_contents(posixPath).find(line) != std::string::npos; });
}

// Runs `body` in a child whose drive refuses every change after `steps`
// changes (EIO, as a failing or full drive); when the power goes out, what
// was not durable then is lost too. What it answered, and whether it ended
// within them.
struct CutRun {
  bool answered;
  bool finished;
};
enum class After { PowerLost, DriveFailing };
// `meanwhile`, when given, runs in the parent while the child runs.
using Meanwhile = std::function<void(ForkedChild&)>;
CutRun runCutAfter(int steps, const std::function<bool()>& body, After after = After::PowerLost,
                   const Meanwhile& meanwhile = nullptr) {
  ForkedChild child([&](ForkedChild&) {
    platform::power_loss::start(steps);
    const bool answered = body();
    const bool finished = platform::power_loss::steps_taken() < steps;
    if (after == After::PowerLost) {
      platform::power_loss::cut();
    } else {
      platform::power_loss::reset();
    }
    return (finished ? 2 : 0) | (answered ? 1 : 0);
  });
  if (meanwhile) meanwhile(child);
  const int result = child.wait();
  EXPECT_TRUE(result >= 0 && result < 4) << "the child ended with " << result;
  return CutRun{result == 1 || result == 3, result == 2 || result == 3};
}

class TaskMounterProcessTest : public vault_test::TaskMounterTest {
 protected:
  void SetUp() override {
    memoryDrive_ = vault_test::driveCInMemory();  // no real power cut reaches drive C here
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
    const std::string directory = madeDirectory(onlinePoolDirectory(pool, owner));
    ASSERT_TRUE(drumlet::readIndex(madeDirectory(copy), copied)) << copy;
    ASSERT_TRUE(drumlet::readIndex(directory, original)) << pool;
    EXPECT_EQ(original.files, copied.files);
    for (const std::string& file : original.files) {
      EXPECT_EQ(vault_test::file_contents(drumlet::poolFilePath(directory, original, file)),
                vault_test::file_contents(drumlet::poolFilePath(madeDirectory(copy), copied, file)))
          << copy << file;
    }
  }

  // The pool `pool` of the task `owner` as the export in `directory` holds
  // it: its index naming the task, and each pool file with the export's
  // bytes, where the index places it.
  void expectPoolAsExported(const std::string& directory, const std::string& pool,
                            const DataObjects::TaskDataObject& owner) {
    const std::string target = madeDirectory(onlinePoolDirectory(pool, owner));
    drumlet::PoolIndex index;
    ASSERT_TRUE(drumlet::readIndex(target, index)) << pool;
    EXPECT_EQ(owner.guid, index.taskGuid);
    drumlet::PoolIndex exported;
    ASSERT_TRUE(drumlet::readIndex(madeDirectory(directory + pool + "\\"), exported)) << pool;
    EXPECT_EQ(exported.files, index.files) << pool;
    for (const std::string& file : index.files) {
      EXPECT_EQ(contentOf(directory + pool + "\\" + file),
                vault_test::file_contents(drumlet::poolFilePath(target, index, file)))
          << pool << file;
    }
  }

  // What the backups to a task committed, as the vault commits a safeset:
  // each safeset with the pool it went into ("" while the task held none),
  // and the synchronisation files that named them all.
  struct Backups {
    std::vector<std::pair<std::uint32_t, std::string>> safesets;
    std::string synchDat, synchMir;
    bool into(const std::string& pool) const {
      for (const auto& committed : safesets) {
        if (committed.second == pool) return true;
      }
      return false;
    }
  };

  // The task of `directory` mounted whole under `computer`: one row, its
  // pools joined to it, its synchronisation and ".sec" files and its pool
  // files at their places, and no plan left behind (but, `afterFault`, by a
  // drive that failed at the end). Files that backups wrote since hold
  // theirs (expectBackupsKept), not the export's.
  void expectMounted(const std::string& directory, const std::string& guid, const std::string& name,
                     std::uint32_t computer, const std::vector<std::string>& pools, int secondary,
                     const Backups& backups = Backups(), bool afterFault = false) {
    EXPECT_EQ("1", count("SELECT count(*) FROM task WHERE GUID::text = lower($1) AND TaskName = $2 AND "
                         "CustomerComputerID = $3",
                         {guid, name, std::to_string(computer)}));
    const DataObjects::TaskDataObject mounted = taskOf(guid);
    std::string joined;
    for (const std::string& pool : pools) joined += (joined.empty() ? "" : ",") + pool;
    EXPECT_EQ(joined, count("SELECT string_agg(PoolGUID, ',' ORDER BY PoolGUID) FROM TaskPool WHERE TaskID = $1",
                            {std::to_string(mounted.id)}));
    const std::string synchLocation = synchFolderOf(guid);
    std::vector<std::string> files;
    if (backups.safesets.empty()) files = {"synch.dat", "synch.mir"};
    for (int n = 1; n <= secondary; ++n) files.push_back(secondaryName(n));
    for (const std::string& file : files) {
      ASSERT_TRUE(existsAt(synchLocation + file)) << file;
      EXPECT_TRUE(contentOf(directory + file) == contentOf(synchLocation + file)) << file;
    }
    for (const std::string& pool : pools) {
      if (!backups.into(pool)) expectPoolAsExported(directory, pool, mounted);
    }
    // A drive that failed at the end may leave the mount's bookkeeping, its
    // plan beside its marker marked done, for the next run to clear.
    if (existsAt(directory + "mount.plan")) {
      EXPECT_TRUE(afterFault) << "a plan stays";
      EXPECT_NE(std::string::npos, contentOf(synchLocation + "mount.mark").find("\nState done\n"))
          << "a plan stays beside a task not marked whole";
    }
    expectBackupsKept(guid, backups);
  }

  // What a fault does to a run of a mount: the power cut, or the drive
  // failing, after a number of changes; the pool engine failing the pool of
  // that number.
  enum class Fault { PowerLost, DriveFailing, PoolFailing };

  // A mount of `directory` run in a child with `fault` at `at`; for a pool
  // that fails, it ends within the fault's reach while there are pools
  // after it.
  static CutRun mountWith(Fault fault, int at, const std::string& directory, std::uint32_t computer,
                          const std::vector<std::string>& pools, const Meanwhile& meanwhile = nullptr) {
    const auto mount = [&] { return TaskMounter(directory).mountTask(computer); };
    if (fault != Fault::PoolFailing) {
      return runCutAfter(at, mount, fault == Fault::PowerLost ? After::PowerLost : After::DriveFailing, meanwhile);
    }
    ForkedChild child([&](ForkedChild&) {
      vault_test::failDrumletPool(pools[static_cast<std::size_t>(at)]);
      return mount() ? 0 : 1;
    });
    if (meanwhile) meanwhile(child);
    const int result = child.wait();
    EXPECT_TRUE(result == 0 || result == 1) << "the child ended with " << result;
    return CutRun{result == 0, static_cast<std::size_t>(at) + 1 >= pools.size()};
  }

  // Mounts of fresh exports (task `prefix` and a number, two pools), each
  // run with `fault` one step further on, until one ends within its reach.
  // With `rerun`, the fault hits a rerun: the first run ended (as a kill
  // there) where it was to mount the second pool, its first pool joined and
  // backed up to. Between runs, a task that is there is backed up to. A run
  // that answered true left its task whole; a first run that answered
  // false left no task, a rerun that answered false left the task it took
  // up; then a rerun and a third run, nothing failing, finish the task. After
  // each run, every safeset a backup committed is still named by synch.dat
  // and held by its pool.
  void exploreMount(Fault fault, bool rerun, const std::string& prefix, unsigned guids) {
    static const char* const faults[] = {"power lost after ", "drive failing after ", "pool failing: "};
    const std::uint32_t computer = task.computerId;
    int at = 0;
    for (; at < 200; ++at) {
      const std::string number = std::to_string(at);
      const std::string directory = "C:\\" + prefix + number + "\\";
      const std::string name = prefix + number;
      const std::vector<std::string> pools = {"{" + name + "-a}", "{" + name + "-b}"};
      const std::string guid = guidOf(guids + static_cast<unsigned>(at));
      exportedDirectory(directory, guid, name, pools, 1);
      SCOPED_TRACE(faults[static_cast<int>(fault)] + number + (rerun ? " in a rerun" : ""));
      const auto rows = [&] { return count("SELECT count(*) FROM task WHERE TaskName = $1", {name}); };
      Backups backups;
      if (rerun) {
        endedAtSecondPool(directory, name, pools);
        backUp(guid, backups);
      }
      // A first run is held at its second pool's row while a backup opens
      // the task's set and writes into its first pool; the backup saves
      // once the run has ended, across whatever the run's roll-back did.
      InFlight flight;
      const CutRun run = mountWith(fault, at, directory, computer, pools, [&](ForkedChild& child) {
        if (!rerun) openWhileHeldAtPool(child, pools[1], guid, backups, flight);
      });
      if (flight.set) {
        const bool saved = saveInFlight(guid, backups, flight);
        EXPECT_EQ(saved ? "1" : "0", rows())
            << (saved ? "a backup was acknowledged into a task that is gone" : "a backup into a live task was refused");
      }
      if (run.answered) {
        expectMounted(directory, guid, name, computer, pools, 1, backups, true);
      } else if (rerun) {
        EXPECT_EQ("1", rows()) << "a rerun that answered false removed the task it took up";
        expectBackupsKept(guid, backups);
      } else {
        EXPECT_EQ("0", rows()) << "a mount that answered false left its task";
      }
      for (int again = 0; again < 2; ++again) {
        const bool wasThere = rows() == "1";
        if (wasThere) backUp(guid, backups);
        const bool answered = TaskMounter(directory).mountTask(computer);
        EXPECT_TRUE(answered || wasThere) << "a mount where there was no task failed";
        expectMounted(directory, guid, name, computer, pools, 1, backups);
      }
      if (run.finished) break;
    }
    EXPECT_LT(fault == Fault::PoolFailing ? 0 : 10, at) << "the mount made its changes in so few steps";
    EXPECT_GT(200, at) << "the mount never finished";
  }

  // A mount of the export in `directory` (task `name`, two pools) ended, as
  // a kill there, where it was to mount its second pool: the first pool
  // joined to the task.
  void endedAtSecondPool(const std::string& directory, const std::string& name, const std::vector<std::string>& pools) {
    const std::uint32_t computer = task.computerId;
    vault_test::runInChild([&] {
      vault_test::endDrumletAtPool(pools[1]);
      return TaskMounter(directory).mountTask(computer) ? 0 : 1;
    });
    ASSERT_EQ(pools[0], count("SELECT string_agg(tp.PoolGUID, ',') FROM TaskPool tp JOIN task t USING (TaskID) "
                              "WHERE t.TaskName = $1",
                              {name}));
  }

  // A backup to the task `guid`, as the vault makes one: a safeset of its
  // own committed into the first pool the task holds (a block appended to
  // the pool's first file, and a new pool file named in its index), then
  // into the synchronisation files, which name every safeset so far.
  void backUp(const std::string& guid, Backups& backups) {
    const DataObjects::TaskDataObject owner = taskOf(guid);
    const std::string pool =
        count("SELECT coalesce(min(PoolGUID), '') FROM TaskPool WHERE TaskID = $1", {std::to_string(owner.id)});
    const auto safeset = static_cast<std::uint32_t>(100 + backups.safesets.size());
    if (!pool.empty()) commitIntoPool(owner, pool, safeset);
    backups.safesets.emplace_back(safeset, pool);
    std::vector<std::tuple<std::uint32_t, std::uint32_t, std::string>> entries = {
        std::make_tuple(1u, VSynchEntry::ONLINE, std::string("x"))};
    for (const auto& committed : backups.safesets) {
      entries.push_back(std::make_tuple(committed.first, VSynchEntry::ONLINE,
                                        committed.second.empty() ? std::string("x") : committed.second));
    }
    const std::string folder = synchFolderOf(guid);
    synchFiles(folder, entries, guid);
    backups.synchDat = contentOf(folder + "synch.dat");
    backups.synchMir = contentOf(folder + "synch.mir");
  }

  // A safeset's data committed into `pool` of `owner`: a block appended to
  // the pool's first file, and a new pool file named in the pool's index.
  void commitIntoPool(const DataObjects::TaskDataObject& owner, const std::string& pool, std::uint32_t safeset) {
    const std::string directory = madeDirectory(onlinePoolDirectory(pool, owner));
    drumlet::PoolIndex index;
    ASSERT_TRUE(drumlet::readIndex(directory, index)) << pool;
    const std::string first = drumlet::poolFilePath(directory, index, index.files.front());
    std::vector<drumlet::Block> blocks = drumlet::readPoolFile(first);
    blocks.push_back(drumlet::makeBlock(safeset, "backup"));
    drumlet::writePoolFile(first, blocks);
    const std::string added = "B" + std::to_string(safeset) + ".PF";
    drumlet::writePoolFile(directory + "/" + added, {drumlet::makeBlock(safeset, "backup")});
    index.files.push_back(added);
    drumlet::writeIndex(directory, index);
  }

  // A backup under way, as the vault runs one: the task's set open with its
  // safeset added, its data in the task's first pool, its save to come;
  // with a transaction, the save writes the set's working copies and the
  // transaction's commit puts them in place.
  struct InFlight {
    std::unique_ptr<Pool::TaskTransaction> transaction;
    std::unique_ptr<VSynchSet> set;
    std::uint32_t safeset = 0;
    std::string pool;
  };

  void openBackup(const std::string& guid, const Backups& backups, InFlight& flight, bool transacted = false) {
    const DataObjects::TaskDataObject owner = taskOf(guid);
    flight.pool =
        count("SELECT coalesce(min(PoolGUID), '') FROM TaskPool WHERE TaskID = $1", {std::to_string(owner.id)});
    ASSERT_FALSE(flight.pool.empty()) << "the task holds no pool yet";
    flight.safeset = static_cast<std::uint32_t>(100 + backups.safesets.size());
    commitIntoPool(owner, flight.pool, flight.safeset);
    flight.set.reset(new VSynchSet(VSynchSet::IncludePartialEntries, false, DataObjects::ReplicationDirection(0)));
    if (transacted) {
      flight.transaction.reset(new Pool::TaskTransaction(owner, ""));
      flight.set->setTaskTransaction(flight.transaction.get());
    }
    flight.set->Open(owner, true);
    flight.set->AddEntry(vault_test::newSynchEntry(flight.safeset, 0, VSynchEntry::ONLINE, flight.pool.c_str()));
  }

  // The backup's save (what is left of it: a set closed already leaves the
  // commit of its transaction): true when it was acknowledged, and then its
  // safeset counts among the backups.
  bool saveInFlight(const std::string& guid, Backups& backups, InFlight& flight) {
    try {
      if (flight.set) flight.set->Close(true, nullptr);
      flight.set.reset();
      if (flight.transaction) flight.transaction->commit();
    } catch (const std::exception& refused) {
      std::printf("the backup's save was refused: %s\n", refused.what());
      flight.set.reset();
      flight.transaction.reset();
      return false;
    }
    flight.transaction.reset();
    backups.safesets.emplace_back(flight.safeset, flight.pool);
    const std::string folder = synchFolderOf(guid);
    backups.synchDat = contentOf(folder + "synch.dat");
    backups.synchMir = contentOf(folder + "synch.mir");
    return true;
  }

  // The task `guid`, left with a transaction log and working copies by a
  // commit cut at its first rename, deleted as the vault deletes a task
  // (its rows; the folder's files stay); then its export, in `copy`,
  // mounted again under a new id, or (`madeAnew`) its name made anew by
  // the vault. The log and working copies go with the deleted task's
  // other files, with a warning; the new task's set opens and is its own,
  // without the safeset `cutSafeset` that the cut commit carried.
  void expectLeftTransactionCleared(bool madeAnew, const std::string& copy, const std::string& guid,
                                    const std::string& name, const std::vector<std::string>& pools,
                                    std::uint32_t cutSafeset) {
    const std::uint32_t computer = task.computerId;
    const DataObjects::TaskDataObject gone = taskOf(guid);
    const std::string folder = synchFolderOf(guid);
    const std::string log = folder + TransactionLog::DEFAULT_TRANSACTION_LOG_NAME;
    ASSERT_TRUE(existsAt(log)) << "the cut commit left no log";
    DatabaseInterfaces::DbInterfaceManager manager;
    DatabaseInterfaces::AdministratorInterface& administrator = *manager.administratorInterface();
    ASSERT_TRUE(administrator.removeTaskByTaskID(gone.id));
    DataObjects::TaskDataObject made = gone;
    if (madeAnew) {
      made.id = 0;
      made.guid = guidOf(8600);
      EXPECT_EQ("", vault_test::raisedText([&] {
                  DatabaseInterfaces::addTaskWithSynch(administrator, computer, made, false,
                                                       DataObjects::ReplicationDirection(0));
                }));
      ASSERT_EQ(folder, synchFolderOf(made.guid)) << "the name made anew has another folder";
    } else {
      ASSERT_TRUE(TaskMounter(copy).mountTask(computer));
      made = taskOf(guid);
    }
    EXPECT_NE(gone.id, made.id);
    EXPECT_FALSE(existsAt(log)) << "the deleted task's transaction log stays for the new task's playback";
    // The log, its trace and the working copies of synch.dat and synch.mir.
    EXPECT_EQ(4u, countLogged("by a transaction of task " + gone.guid + ", which the vault does not hold"));
    EXPECT_EQ(std::vector<std::string>(), Pool::transactionFilesIn(folder));
    if (existsAt(log)) {
      // As the playback that an opening of the new task's set submits.
      vault_test::raisedText([&] { Pool::TaskTransaction(made, "").playback(); });
    }
    VSynchSet set(VSynchSet::IncludePartialEntries, false);
    EXPECT_EQ("", vault_test::raisedText([&] { set.Open(made, false); }));
    EXPECT_EQ(nullptr, set.FindEntry(cutSafeset)) << "the deleted task's working copy was played over the new set";
    if (madeAnew) {
      EXPECT_EQ(made.guid, taskGuidInHeader(folder + "synch.dat"));
    } else {
      expectMounted(copy, guid, name, computer, pools, 1);
    }
  }

  // While `child` mounts, the row of its pool `pool` is held by an insert of
  // this test not yet committed: once the child waits on it, a backup opens
  // (openBackup); then the row is let go and the child goes on. A child that
  // ends before it comes there opens none.
  void openWhileHeldAtPool(ForkedChild& child, const std::string& pool, const std::string& guid, const Backups& backups,
                           InFlight& flight) {
    vault_test::PgConnection hold(vault_test::PostgresCluster::shared().conninfo());
    hold.exec("BEGIN");
    hold.exec("INSERT INTO Pool (PoolGUID) VALUES ($1)", {pool});
    bool held = false;
    eventually([&] {
      held = count("SELECT count(*) FROM pg_locks WHERE NOT granted") != "0";
      return held || ended(child);
    });
    if (held) openBackup(guid, backups, flight);
    hold.exec("ROLLBACK");
  }

  // Whether the child has ended (a zombie not yet waited for).
  static bool ended(const ForkedChild& child) {
    const std::string stat = vault_test::file_contents("/proc/" + std::to_string(child.pid()) + "/stat");
    const std::size_t close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z';
  }

  // Every safeset the backups committed still named by the task's
  // synch.dat and held by its pool: a block in the pool's first file, and a
  // pool file of its own named in the pool's index.
  void expectBackupsKept(const std::string& guid, const Backups& backups) {
    if (backups.safesets.empty()) return;
    const std::string folder = synchFolderOf(guid);
    EXPECT_TRUE(backups.synchDat == contentOf(folder + "synch.dat")) << "the backups' synch.dat is lost";
    EXPECT_TRUE(backups.synchMir == contentOf(folder + "synch.mir")) << "the backups' synch.mir is lost";
    const DataObjects::TaskDataObject owner = taskOf(guid);
    for (const auto& committed : backups.safesets) {
      if (committed.second.empty()) continue;
      SCOPED_TRACE("safeset " + std::to_string(committed.first) + " in pool " + committed.second);
      const std::string directory = madeDirectory(onlinePoolDirectory(committed.second, owner));
      drumlet::PoolIndex index;
      ASSERT_TRUE(drumlet::readIndex(directory, index));
      const std::string added = "B" + std::to_string(committed.first) + ".PF";
      EXPECT_NE(index.files.end(), std::find(index.files.begin(), index.files.end(), added))
          << "its pool file is no longer in the pool's index";
      ASSERT_FALSE(index.files.empty());
      bool held = false;
      for (const drumlet::Block& block :
           drumlet::readPoolFile(drumlet::poolFilePath(directory, index, index.files.front()))) {
        held = held || block.safeset == committed.first;
      }
      EXPECT_TRUE(held) << "its block is gone from the pool's first file";
    }
  }

  // The online area with its index files and synchronisation files on
  // `indexes` and its pool files on `poolFiles` (storage policies that take
  // one kind of file each).
  void splitOnlineArea(const std::string& indexes, const std::string& poolFiles) {
    sql->exec(
        "INSERT INTO storagePolicy (StoragePolicyName, AbsoluteUsageSize, RelativeUsageSize, MinFreeSpace, "
        "PreferIndex, PreferData, PreferLog) VALUES ('IndexFiles', 0, 0, 0, 1, 0, 0), ('PoolFiles', 0, 0, 0, 0, 1, 0) "
        "ON CONFLICT DO NOTHING");
    std::vector<StorageGroupsLocations::PoolStorageGroup> online(1, StorageGroupsLocations::PoolStorageGroup("Online"));
    for (const auto& place : {std::make_pair(indexes, "IndexFiles"), std::make_pair(poolFiles, "PoolFiles")}) {
      StorageGroupsLocations::StorageLocation location;
      location.path = place.first;
      location.pathFormattingPolicy = 4;
      location.storagePolicy = place.second;
      online[0].locations.push_back(StorageGroupsLocations::StorageLocationWrapper(location));
    }
    StorageGroupsLocations::StorageLocations::saveOnlineArea(online);
  }

  // The pool `pool` of `owner`, of several files, compacted by the engine's
  // optimize command: its first file gone, its blocks in its last, the
  // index naming the others.
  void compactPool(const DataObjects::TaskDataObject& owner, const std::string& pool) {
    Pool::PoolOperationCommand command;
    command.command = Pool::PoolOperationCommand::Optimize;
    command.task = boost::make_shared<DataObjects::TaskDataObject>(owner);
    const auto descriptor = boost::make_shared<Pool::OnlinePoolStorageDescriptor>(pool, owner);
    command.poolDescriptor = descriptor;
    const std::string directory = madeDirectory(onlinePoolDirectory(pool, owner));
    const auto blocksOf = [&directory](const drumlet::PoolIndex& index, const std::string& file) {
      return drumlet::readPoolFile(drumlet::poolFilePath(directory, index, file)).size();
    };
    drumlet::PoolIndex before, after;
    ASSERT_TRUE(drumlet::readIndex(directory, before));
    ASSERT_LT(1u, before.files.size());
    const std::size_t moved = blocksOf(before, before.files.front()) + blocksOf(before, before.files.back());
    std::vector<Pool::PoolOperationCommand> followUps;
    Pool::PoolFactory::getPoolFactory(static_cast<PoolVersion>(descriptor->getPoolRecord().poolVersion))
        ->createOperationExecutor(command)
        ->execute(followUps);
    ASSERT_TRUE(drumlet::readIndex(directory, after));
    EXPECT_EQ(std::vector<std::string>(before.files.begin() + 1, before.files.end()), after.files);
    EXPECT_NE(0, ::access(drumlet::poolFilePath(directory, before, before.files.front()).c_str(), F_OK));
    EXPECT_EQ(moved, blocksOf(after, after.files.back()));
  }

  // The mount of `directory` run in a child and killed where it has added
  // the row of `pool` but not joined the pool to its task: a trigger holds
  // that join on a lock of this test, and the child's backend is ended
  // before the lock goes, so the join never comes.
  void killBetweenRowAndJoin(const std::string& directory, std::uint32_t computer, const std::string& pool) {
    sql->runScript(
        "CREATE TABLE IF NOT EXISTS held_join (PoolGUID varchar(255));"
        "CREATE OR REPLACE FUNCTION hold_join() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
        "IF NEW.PoolGUID IN (SELECT h.PoolGUID FROM held_join h) THEN PERFORM pg_advisory_xact_lock_shared(4123); "
        "END IF; RETURN NEW; END $$;"
        "CREATE OR REPLACE TRIGGER hold_join BEFORE INSERT ON TaskPool FOR EACH ROW EXECUTE FUNCTION hold_join();"
        "DELETE FROM held_join;");
    sql->exec("INSERT INTO held_join VALUES ($1)", {pool});
    sql->exec("SELECT pg_advisory_lock(4123)");
    const std::string waiting = "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND NOT granted";
    bool held = false;
    {
      ForkedChild child([&](ForkedChild&) { return TaskMounter(directory).mountTask(computer) ? 0 : 1; });
      held = eventually([&] { return count(waiting) != "0"; });
      child.kill();
      child.wait();
    }
    sql->exec("SELECT pg_terminate_backend(pid, 60000) FROM pg_locks WHERE locktype = 'advisory' AND NOT granted");
    EXPECT_EQ("0", count(waiting));
    sql->exec("SELECT pg_advisory_unlock(4123)");
    sql->exec("DELETE FROM held_join");
    ASSERT_TRUE(held) << "the mount never came to the join of " << pool;
    ASSERT_EQ("1", count("SELECT count(*) FROM Pool WHERE PoolGUID = $1", {pool}));
    ASSERT_EQ("0", count("SELECT count(*) FROM TaskPool WHERE PoolGUID = $1", {pool}));
  }

  // A task of the number `round` half mounted (a run of its mount ended
  // before its second pool), its first pool then backed up to across its
  // files: safeset 9001 appended to the export's 00000001.PF, 9002 in a new
  // 00000099.PF and 9003 in a new 00000100.PF, its index naming the three
  // and the task's set placing each in the pool. `olderIndex` holds the
  // index's bytes from before 9002.
  struct SpreadBackups {
    std::string directory, name, guid;
    std::vector<std::string> pools;
    std::string poolFolder;  // the first pool's index folder, a POSIX path
    std::string olderIndex;
  };
  SpreadBackups spreadBackups(unsigned round) {
    const std::string number = std::to_string(round);
    SpreadBackups spread{"C:\\Spread" + number + "\\",
                         "Spread" + number,
                         guidOf(round),
                         {"{s" + number + "-a}", "{s" + number + "-b}"},
                         "",
                         ""};
    exportedDirectory(spread.directory, spread.guid, spread.name, spread.pools, 1);
    endedAtSecondPool(spread.directory, spread.name, spread.pools);
    spread.poolFolder = madeDirectory(onlinePoolDirectory(spread.pools[0], taskOf(spread.guid)));
    drumlet::PoolIndex index;
    EXPECT_TRUE(drumlet::readIndex(spread.poolFolder, index));
    const std::string first = spread.poolFolder + "/00000001.PF";
    std::vector<drumlet::Block> blocks = drumlet::readPoolFile(first);
    blocks.push_back(drumlet::makeBlock(9001, "backup"));
    drumlet::writePoolFile(first, blocks);
    spread.olderIndex = vault_test::file_contents(spread.poolFolder + "/" + drumlet::kIndexFileName);
    for (const auto& added : {std::make_pair(9002u, "00000099.PF"), std::make_pair(9003u, "00000100.PF")}) {
      drumlet::writePoolFile(spread.poolFolder + "/" + added.second, {drumlet::makeBlock(added.first, "backup")});
      index.files.push_back(added.second);
    }
    drumlet::writeIndex(spread.poolFolder, index);
    std::vector<std::tuple<std::uint32_t, std::uint32_t, std::string>> entries = {
        std::make_tuple(1u, VSynchEntry::ONLINE, std::string("x"))};
    for (std::uint32_t safeset : {9001u, 9002u, 9003u}) {
      entries.push_back(std::make_tuple(safeset, VSynchEntry::ONLINE, spread.pools[0]));
    }
    synchFiles(synchFolderOf(spread.guid), entries, spread.guid);
    return spread;
  }

  // A rerun of the mount of `spread` refused, the log holding `refusal`
  // once more: nothing copied, the task kept with its first pool, the
  // plan kept.
  void expectRerunRefused(const SpreadBackups& spread, const std::string& refusal) {
    const std::size_t before = countLogged(refusal);
    vault_test::clearDrumletCalls();
    EXPECT_FALSE(TaskMounter(spread.directory).mountTask(task.computerId));
    EXPECT_EQ(before + 1, countLogged(refusal)) << refusal;
    EXPECT_EQ(std::string::npos, vault_test::drumletCalls().find("exporter:0:")) << "the rerun copied a pool";
    EXPECT_EQ(spread.pools[0], count("SELECT string_agg(tp.PoolGUID, ',') FROM TaskPool tp JOIN task t "
                                     "USING (TaskID) WHERE t.TaskName = $1",
                                     {spread.name}));
    EXPECT_TRUE(existsAt(spread.directory + "mount.plan"));
  }

  // The engine's list of the safesets of `spread`'s first pool.
  std::vector<std::uint32_t> listedSafesets(const SpreadBackups& spread) {
    const DataObjects::TaskDataObject owner = taskOf(spread.guid);
    DatabaseInterfaces::DbInterfaceManager manager;
    DataObjects::PoolDataObject pool;
    EXPECT_TRUE(manager.administratorInterface()->getPoolByGuid(spread.pools[0], pool));
    const auto descriptor = boost::make_shared<Pool::OnlinePoolStorageDescriptor>(pool, owner);
    const auto safesets = Pool::PoolFactory::getPoolFactory(static_cast<PoolVersion>(pool.poolVersion))
                              ->createSafesetEnumerator(owner.guid, descriptor, true);
    std::vector<std::uint32_t> listed;
    for (std::uint32_t safeset = 0; safesets->next(safeset);) listed.push_back(safeset);
    return listed;
  }

  std::mt19937 random;
  int secondary_ = 0;

 private:
  std::unique_ptr<vault_test::SmallDrive> memoryDrive_;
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
// answered true has its files, one that answered false left no task, and a
// rerun finishes any other, keeping what backups made since.
TEST_F(TaskMounterProcessTest, AMountCutByPowerLossKeepsWhatItAnsweredAndARerunFinishesIt) {
  exploreMount(Fault::PowerLost, false, "Cut", 1000);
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

// A mount killed while it added its second pool leaves its task half made:
// the first pool joined, the second added but not joined, the plan naming
// both. A plan cut at a line's end or with a pool name changed into
// another valid one is refused whole there and changes nothing; the whole
// plan then finishes the mount, and once it is whole proves nothing more.
TEST_F(TaskMounterProcessTest, ADamagedPlanOverAHalfMountedTaskIsRefusedWhole) {
  const std::uint32_t computer = task.computerId;
  const std::string guid = guidOf(4000);
  const std::vector<std::string> pools = {"{h-0}", "{h-1}"};
  exportedDirectory("C:\\Half\\", guid, "Half", pools, 1);
  const std::string planPath = posixOf("C:\\Half\\mount.plan");
  // The mount's insert of {h-1} waits on this one, not yet committed; the
  // mount is killed there.
  sql->exec("BEGIN");
  sql->exec("INSERT INTO Pool (PoolGUID) VALUES ('{h-1}')");
  {
    ForkedChild child([computer](ForkedChild&) { return TaskMounter("C:\\Half\\").mountTask(computer) ? 0 : 1; });
    planComesToHold(planPath, "Pool {h-1}\n");
    child.kill();
    child.wait();
  }
  sql->exec("COMMIT");
  const std::string whole = vault_test::file_contents(planPath);
  ASSERT_NE(std::string::npos, whole.find("Pool {h-1}\n"));

  DataObjects::TaskDataObject half;
  {
    DatabaseInterfaces::DbInterfaceManager manager;
    ASSERT_TRUE(manager.administratorInterface()->selectTaskByGUID(guid, half));
  }
  std::string synchLocation = TaskStorageDescriptor::getSynchFilesStorageLocation(half);
  if (synchLocation.back() != '\\') synchLocation += '\\';
  const std::string synchFolder = madeDirectory(synchLocation);
  const auto state = [&] {
    std::string seen;
    for (const char* query :
         {"SELECT string_agg(TaskID || ':' || coalesce(SynchFilesStorageLocationID, 0), ',') FROM task "
          "WHERE TaskName = 'Half'",
          "SELECT string_agg(PoolGUID, ',' ORDER BY PoolGUID) FROM Pool",
          "SELECT string_agg(PoolGUID || ':' || TaskID, ',' ORDER BY PoolGUID) FROM TaskPool"}) {
      seen += count(query) + "|";
    }
    std::map<std::string, std::size_t> files;
    for (const auto& file : std::filesystem::directory_iterator(synchFolder)) {
      files[file.path().filename().string()] =
          std::hash<std::string>()(vault_test::file_contents(file.path().string()));
    }
    for (const auto& file : files) seen += file.first + ":" + std::to_string(file.second) + "|";
    return seen;
  };
  const std::string before = state();
  EXPECT_EQ(std::string::npos, before.find("{h-1}:"));
  EXPECT_NE(std::string::npos, before.find("{h-0}:" + std::to_string(half.id)));

  std::string renamed = whole;
  renamed.replace(whole.find("{h-1}"), 5, "{h-2}");
  const struct {
    const char* what;
    std::string plan;
  } damaged[] = {
      {"cut after the first pool", whole.substr(0, whole.find("Pool {h-1}\n"))},
      {"cut after the second pool", whole.substr(0, whole.find("Pool {h-1}\n") + 11)},
      {"a pool renamed", renamed},
  };
  for (const auto& each : damaged) {
    vault_test::write_file(planPath, each.plan);
    vault_test::clearDrumletCalls();
    EXPECT_FALSE(TaskMounter("C:\\Half\\").mountTask(computer)) << each.what;
    EXPECT_EQ(before, state()) << each.what;
    EXPECT_EQ(each.plan, vault_test::file_contents(planPath)) << each.what;
    EXPECT_EQ("", vault_test::drumletCalls()) << each.what;
  }
  vault_test::write_file(planPath, whole);
  EXPECT_TRUE(TaskMounter("C:\\Half\\").mountTask(computer));
  expectMounted("C:\\Half\\", guid, "Half", computer, pools, 1);

  // Its plan, token and task id and all, proves nothing once the mount is
  // whole.
  vault_test::write_file(planPath, whole);
  vault_test::clearDrumletCalls();
  EXPECT_FALSE(TaskMounter("C:\\Half\\").mountTask(computer));
  EXPECT_EQ("", vault_test::drumletCalls());
  EXPECT_EQ(1u, countLogged("mountTask failed: Task Half had existed under the specified computer"));
}

// What lies in the plan's place and is no regular file of a plan's size (a
// FIFO, a link, a file too large) is refused at once by a mount and by an
// export, nothing made. Each call runs in a child that an alarm ends, so a
// call that blocked fails the test instead of hanging it.
TEST_F(TaskMounterProcessTest, APlanThatIsNoRegularFileIsRefusedWithoutBlocking) {
  exportableTask(1);
  const std::uint32_t computer = task.computerId;
  const auto answerWithin = [](const std::function<bool()>& call) {
    return vault_test::runInChild([&] {
      ::alarm(30);
      return call() ? 0 : 1;
    });
  };
  const std::string target = madeDirectory("C:\\Elsewhere\\") + "/plan";
  const auto link = [&](const std::string& path) { ASSERT_EQ(0, ::symlink(target.c_str(), path.c_str())); };
  const struct {
    const char* what;
    std::function<std::string(const std::string&)> targetText;  // of the task given
    std::function<void(const std::string&)> make;
  } cases[] = {
      {"a FIFO", [](const std::string&) { return std::string(); },
       [](const std::string& path) { ASSERT_EQ(0, ::mkfifo(path.c_str(), 0600)); }},
      {"a link to a plan of the earlier form",
       [&](const std::string& guid) {
         return "MountPlan 1\nTask " + guid + "\nComputer " + std::to_string(computer) + "\n";
       },
       link},
      {"a link to a whole plan",
       [&](const std::string& guid) {
         return vault_test::sealedText("MountPlan 2\nTask " + guid + "\nComputer " + std::to_string(computer) +
                                       "\nToken " + std::string(32, '0') + "\nTaskId 0\nArea C:\\P1\\\n");
       },
       link},
      {"a file too large", [](const std::string&) { return std::string(); },
       [](const std::string& path) { vault_test::write_file(path, std::string(1 << 20, 'P')); }},
  };
  unsigned round = 5000;
  for (const auto& each : cases) {
    SCOPED_TRACE(each.what);
    const std::string directory = "C:\\Odd" + std::to_string(++round) + "\\";
    const std::string name = "Odd" + std::to_string(round);
    exportedDirectory(directory, guidOf(round), name, {"{o" + std::to_string(round) + "}"}, 0);
    vault_test::write_file(target, each.targetText(guidOf(round)));
    each.make(posixOf(directory + "mount.plan"));
    EXPECT_EQ(1, answerWithin([&] { return TaskMounter(directory).mountTask(computer); }));
    EXPECT_EQ("0", count("SELECT count(*) FROM task WHERE TaskName = $1", {name}));

    const std::string out = "C:\\OddOut" + std::to_string(round) + "\\";
    vault_test::write_file(target, each.targetText(task.guid));
    madeDirectory(out);
    each.make(posixOf(out + "mount.plan"));
    EXPECT_EQ(1, answerWithin([&] { return TaskMounter(out).exportTask(task.id); }));
    EXPECT_FALSE(existsAt(out + "mount.dat"));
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

// A mount on a drive that refuses every change after any number of
// changes: one that answered false left no task, one that answered true
// left it whole; the task, where there is one, is backed up to, and a rerun
// finishes the mount and keeps what the backups wrote.
TEST_F(TaskMounterProcessTest, AMountOnAFailingDriveAnswersWhatItLeavesAndARerunKeepsABackup) {
  exploreMount(Fault::DriveFailing, false, "Fail", 6000);
}

// A mount whose pool engine fails at either pool: the first run answers
// false and leaves no task; a rerun mounts the task whole.
TEST_F(TaskMounterProcessTest, AMountWhosePoolFailsAnswersWhatItLeavesAndARerunKeepsABackup) {
  exploreMount(Fault::PoolFailing, false, "Engine", 9000);
}

// A rerun of a mount that a kill ended before its second pool, the task
// backed up to since (its first pool too), cut by a power loss after any
// number of changes, on a drive failing from there on, or with the pool
// engine failing: it never copies the first pool or the synchronisation
// files again, and one that answered false keeps the task it took up; a
// third run finishes it, and every backup's safesets stay.
TEST_F(TaskMounterProcessTest, ARerunCutByPowerLossKeepsTheBackupsMadeSince) {
  exploreMount(Fault::PowerLost, true, "CutAgain", 11000);
}
TEST_F(TaskMounterProcessTest, ARerunOnAFailingDriveKeepsTheTaskItTookUpAndItsBackups) {
  exploreMount(Fault::DriveFailing, true, "FailAgain", 13000);
}
TEST_F(TaskMounterProcessTest, ARerunWhosePoolFailsKeepsTheTaskItTookUpAndItsBackups) {
  exploreMount(Fault::PoolFailing, true, "EngineAgain", 15000);
}

// A first run whose task is backed up to while it mounts a later pool, and
// which then fails there, keeps the task: it is no longer only what the
// mount brought. Here the mount's row of its second pool waits on one of
// this test, not yet committed, which then makes it fail; the rerun joins
// that pool, and the backup's safeset stays.
TEST_F(TaskMounterProcessTest, AFirstRunThatFailsKeepsATaskBackedUpMeanwhile) {
  const std::uint32_t computer = task.computerId;
  const std::string guid = guidOf(8200);
  const std::vector<std::string> pools = {"{bm-a}", "{bm-b}"};
  exportedDirectory("C:\\Busy\\", guid, "Busy", pools, 1);
  const std::string planPath = posixOf("C:\\Busy\\mount.plan");
  sql->exec("BEGIN");
  sql->exec("INSERT INTO Pool (PoolGUID) VALUES ($1)", {pools[1]});
  Backups backups;
  {
    ForkedChild mount([computer](ForkedChild&) { return TaskMounter("C:\\Busy\\").mountTask(computer) ? 0 : 1; });
    EXPECT_TRUE(planComesToHold(planPath, "Pool " + pools[1] + "\n")) << "the mount never came to its second pool";
    backUp(guid, backups);
    sql->exec("COMMIT");
    EXPECT_EQ(1, mount.wait());
  }
  EXPECT_EQ("1", count("SELECT count(*) FROM task WHERE TaskName = 'Busy'")) << "the backed-up task was removed";
  EXPECT_EQ(1u, countLogged("task Busy stays, its mount unfinished (synch.dat changed since the mount placed it)"));
  expectBackupsKept(guid, backups);
  EXPECT_TRUE(TaskMounter("C:\\Busy\\").mountTask(computer));
  expectMounted("C:\\Busy\\", guid, "Busy", computer, pools, 1, backups);
}

// A backup opened while a first run mounts its second pool, its data in the
// first pool and its save made after the run has failed there: the
// roll-back finds the task as the mount brought it and takes it, and the
// save is refused rather than acknowledged into a folder whose task is gone.
// A rerun then mounts the task whole.
TEST_F(TaskMounterProcessTest, ABackupOpenAcrossARollBackIsRefusedAtItsSave) {
  const std::uint32_t computer = task.computerId;
  const std::string guid = guidOf(8300);
  const std::vector<std::string> pools = {"{fl-a}", "{fl-b}"};
  exportedDirectory("C:\\Flight\\", guid, "Flight", pools, 1);
  Backups backups;
  InFlight flight;
  sql->exec("BEGIN");
  sql->exec("INSERT INTO Pool (PoolGUID) VALUES ($1)", {pools[1]});
  {
    ForkedChild mount([computer](ForkedChild&) { return TaskMounter("C:\\Flight\\").mountTask(computer) ? 0 : 1; });
    EXPECT_TRUE(planComesToHold(posixOf("C:\\Flight\\mount.plan"), "Pool " + pools[1] + "\n"))
        << "the mount never came to its second pool";
    openBackup(guid, backups, flight);
    sql->exec("COMMIT");
    EXPECT_EQ(1, mount.wait_for(300));
  }
  ASSERT_TRUE(flight.set);
  EXPECT_EQ("0", count("SELECT count(*) FROM task WHERE TaskName = 'Flight'"));
  EXPECT_FALSE(saveInFlight(guid, backups, flight)) << "a backup was acknowledged into a task that is gone";
  EXPECT_TRUE(TaskMounter("C:\\Flight\\").mountTask(computer));
  expectMounted("C:\\Flight\\", guid, "Flight", computer, pools, 1);
}

// A backup through a task transaction opened while a first run mounts its
// second pool, its data in the first pool and its set saved (the working
// copies written beside the set as the mount placed it) before the run
// fails there. Its commit comes before the run's roll-back, after it, after
// a rerun that finished the task, or after the vault deleted the task and
// its export was mounted again under a new id. The roll-back keeps a task
// that a transaction has written to, and the commit lands in the task the
// vault holds, or is refused and leaves the live task's set as it was;
// whatever a commit acknowledged, synch.dat names and its pool holds. A
// commit cut at its first rename, its log written, leaves a log of the
// task that the vault then deletes: the export mounted again, or the name
// made anew, clears that log and its working copies with the deleted
// task's other files, and the new task's set is never played over.
TEST_F(TaskMounterProcessTest, ABackupCommittedThroughATransactionAcrossARollBackLandsInALiveTaskOrNowhere) {
  const std::uint32_t computer = task.computerId;
  enum class Commit {
    BeforeTheRollBack,
    AfterTheRollBack,
    AfterARerun,
    AfterTheTaskWasMountedAgain,
    CutThenTheTaskMountedAgain,
    CutThenTheNameMadeAnew
  };
  const struct {
    const char* when;
    Commit commit;
    const char* kept;  // why the roll-back keeps the task
  } cases[] = {
      {"committed before the roll-back", Commit::BeforeTheRollBack, "synch.dat changed since the mount placed it)"},
      {"committed after the roll-back", Commit::AfterTheRollBack, "it holds synch."},
      {"committed after a rerun", Commit::AfterARerun, "it holds synch."},
      {"committed after the task was mounted again", Commit::AfterTheTaskWasMountedAgain, "it holds synch."},
      {"cut at its first rename, then the task mounted again", Commit::CutThenTheTaskMountedAgain, "it holds "},
      {"cut at its first rename, then the name made anew", Commit::CutThenTheNameMadeAnew, "it holds "},
  };
  unsigned round = 8500;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.when);
    const std::string number = std::to_string(++round);
    const std::string directory = "C:\\Tx" + number + "\\";
    const std::string copy = "C:\\TxCopy" + number + "\\";
    const std::string name = "Tx" + number;
    const std::string guid = guidOf(round);
    const std::vector<std::string> pools = {"{tx" + number + "-a}", "{tx" + number + "-b}"};
    exportedDirectory(directory, guid, name, pools, 1);
    std::filesystem::copy(madeDirectory(directory), madeDirectory(copy), std::filesystem::copy_options::recursive);
    const auto rows = [&] { return count("SELECT count(*) FROM task WHERE TaskName = $1", {name}); };
    Backups backups;
    InFlight flight;
    sql->exec("BEGIN");
    sql->exec("INSERT INTO Pool (PoolGUID) VALUES ($1)", {pools[1]});
    {
      ForkedChild mount([&](ForkedChild&) { return TaskMounter(directory).mountTask(computer) ? 0 : 1; });
      EXPECT_TRUE(planComesToHold(posixOf(directory + "mount.plan"), "Pool " + pools[1] + "\n"))
          << "the mount never came to its second pool";
      openBackup(guid, backups, flight, true);
      flight.set->Close(true, nullptr);
      flight.set.reset();
      if (c.commit == Commit::BeforeTheRollBack) {
        EXPECT_TRUE(saveInFlight(guid, backups, flight));
      }
      const bool cut = c.commit == Commit::CutThenTheTaskMountedAgain || c.commit == Commit::CutThenTheNameMadeAnew;
      if (cut) {
        ForkedChild commit([&](ForkedChild&) {
          vault_test::injectFileFailures("MoveFileEx=kill+1");
          flight.transaction->commit();
          return 0;
        });
        EXPECT_EQ(-1, commit.wait()) << "the commit was not cut at its first rename";
        flight.transaction.reset();
      }
      sql->exec("COMMIT");
      EXPECT_EQ(1, mount.wait_for(300));
    }
    ASSERT_EQ("1", rows()) << "the roll-back removed a task a transaction wrote to";
    EXPECT_EQ(1u, countLogged("task " + name + " stays, its mount unfinished (" + c.kept));
    const std::string folder = synchFolderOf(guid);
    if (c.commit == Commit::AfterTheRollBack) {
      EXPECT_TRUE(saveInFlight(guid, backups, flight));
    }
    if (c.commit == Commit::AfterARerun) {
      EXPECT_TRUE(TaskMounter(directory).mountTask(computer));
      EXPECT_TRUE(saveInFlight(guid, backups, flight));
    }
    if (c.commit == Commit::CutThenTheTaskMountedAgain || c.commit == Commit::CutThenTheNameMadeAnew) {
      expectLeftTransactionCleared(c.commit == Commit::CutThenTheNameMadeAnew, copy, guid, name, pools, flight.safeset);
      continue;
    }
    if (c.commit != Commit::AfterTheTaskWasMountedAgain) {
      if (c.commit != Commit::AfterARerun) {
        EXPECT_TRUE(TaskMounter(directory).mountTask(computer));
      }
      expectMounted(directory, guid, name, computer, pools, 1, backups);
      continue;
    }
    DatabaseInterfaces::DbInterfaceManager manager;
    ASSERT_TRUE(manager.administratorInterface()->removeTaskByTaskID(taskOf(guid).id));
    ASSERT_TRUE(TaskMounter(copy).mountTask(computer));
    const std::string synchDat = contentOf(folder + "synch.dat"), synchMir = contentOf(folder + "synch.mir");
    const std::string id = flight.transaction->getId();
    EXPECT_FALSE(saveInFlight(guid, backups, flight)) << "a stale commit was acknowledged into the task mounted again";
    EXPECT_TRUE(synchDat == contentOf(folder + "synch.dat")) << "the live task's synch.dat changed";
    EXPECT_TRUE(synchMir == contentOf(folder + "synch.mir")) << "the live task's synch.mir changed";
    for (const char* file : {"synch.dat", "synch.mir"}) {
      EXPECT_FALSE(existsAt(folder + file + id)) << "the refused commit left its working copy of " << file;
    }
    expectMounted(copy, guid, name, computer, pools, 1);
  }
}

// A pool the task holds is never copied again from the export: backups
// may have written to it since it joined. A run of the mount ends before
// its second pool, and the first is backed up to; then, one after the
// other, the pool is damaged, a rerun is refused, and the damage undone:
// - its index deleted, cut to 0 bytes, its signature changed, or deleted
//   beside a compaction's working copy of it (a file of the index's format
//   under the transaction's name): the refusal names the pool and where
//   its index belongs;
// - a line of its index damaged, or its index naming no pool file: it
//   names the pool and the index, not only in the engine's words;
// - half of the export's pool file cut off, or the backup's new pool file
//   cut to 10 bytes: it names the pool, the file (in the engine's words)
//   and where its index lies.
// Each refusal names the way out, copies nothing over the pool and keeps
// the task. Once all is restored, a rerun finishes the task whole with its
// backups; where the task is deleted with its files instead, the export
// mounts again whole.
TEST_F(TaskMounterProcessTest, ARerunRefusesAJoinedPoolItCannotFindWhole) {
  splitOnlineArea("C:\\P1\\", "C:\\P2\\");
  const std::uint32_t computer = task.computerId;
  // What the refusal names: the texts that one line of the log holds, each
  // after the pool and task (`refused`) and before the way out.
  struct Refusal {
    std::string refused, location, damaged;
  };
  const auto noIndex = [](const Refusal& r) {
    return std::vector<std::string>{r.refused + " has no readable index in " + r.location +
                                    ", where its index belongs: restore its index there"};
  };
  const auto cutFile = [](const Refusal& r) {
    return std::vector<std::string>{
        r.refused + " holds files that its engine cannot count (",
        r.damaged + "), where its index in " + r.location + " places them: restore those files there"};
  };
  const auto cut = [](std::size_t size) {
    return [size](const std::string& path) { ASSERT_EQ(0, ::truncate(path.c_str(), static_cast<off_t>(size))); };
  };
  struct Case {
    const char* what;
    const char* file;  // the file damaged
    std::function<void(const std::string& posixPath)> damage;
    std::function<std::vector<std::string>(const Refusal&)> logged;
  };
  const Case cases[] = {
      {"its index deleted", drumlet::kIndexFileName,
       [](const std::string& path) { ASSERT_EQ(0, ::unlink(path.c_str())); }, noIndex},
      {"its index cut to 0 bytes", drumlet::kIndexFileName, cut(0), noIndex},
      {"its index's signature changed", drumlet::kIndexFileName,
       [](const std::string& path) {
         std::string bytes = vault_test::file_contents(path);
         bytes[0] = static_cast<char>(bytes[0] ^ 0x55);
         vault_test::write_file(path, bytes);
       },
       noIndex},
      {"its index deleted beside a compaction's working copy", drumlet::kIndexFileName,
       [](const std::string& path) {
         drumlet::PoolIndex index;
         ASSERT_TRUE(drumlet::readIndex(path.substr(0, path.rfind('/')), index));
         index.files.erase(index.files.begin());
         drumlet::writeIndexFile(path + "0A1B2C3D", index);
         ASSERT_EQ(0, ::unlink(path.c_str()));
       },
       noIndex},
      {"a line of its index damaged", drumlet::kIndexFileName,
       [](const std::string& path) {
         std::string bytes = vault_test::file_contents(path);
         const std::size_t line = bytes.find("File 00000001.PF");
         ASSERT_NE(std::string::npos, line);
         bytes[line + 1] = 'x';
         vault_test::write_file(path, bytes);
       },
       [](const Refusal& r) {
         return std::vector<std::string>{
             r.refused + " has an index, drumlet.idx in " + r.location + ", that its engine cannot read (",
             r.damaged + "): restore the index there"};
       }},
      {"its index naming no pool file", drumlet::kIndexFileName,
       [](const std::string& path) {
         drumlet::PoolIndex index;
         ASSERT_TRUE(drumlet::readIndex(path.substr(0, path.rfind('/')), index));
         index.files.clear();
         index.placed.clear();
         drumlet::writeIndexFile(path, index);
       },
       [](const Refusal& r) {
         return std::vector<std::string>{r.refused + " has an index, drumlet.idx in " + r.location +
                                         ", that names no pool file: restore the index there"};
       }},
      {"half of the export's pool file cut off", "00000001.PF",
       [](const std::string& path) {
         ASSERT_EQ(0, ::truncate(path.c_str(), static_cast<off_t>(vault_test::file_contents(path).size() / 2)));
       },
       cutFile},
      {"the backup's new pool file cut to 10 bytes", "B100.PF", cut(10), cutFile},
  };
  // The task of the number `round` half mounted: a run of its mount ended
  // before its second pool, the first backed up to.
  struct HalfMounted {
    std::string directory, name, guid;
    std::vector<std::string> pools;
    Backups backups;
  };
  const auto halfMounted = [this](unsigned round) {
    const std::string number = std::to_string(round);
    HalfMounted half{"C:\\Damaged" + number + "\\",
                     "Damaged" + number,
                     guidOf(round),
                     {"{m" + number + "-a}", "{m" + number + "-b}"},
                     Backups()};
    exportedDirectory(half.directory, half.guid, half.name, half.pools, 1);
    endedAtSecondPool(half.directory, half.name, half.pools);
    backUp(half.guid, half.backups);
    return half;
  };
  // The damage of `each` done to the first pool of `half`, and a rerun
  // refused as it tells; the damaged file's POSIX path and former bytes.
  const auto refusedOver = [&](const HalfMounted& half, const Case& each) {
    const std::string location = onlinePoolDirectory(half.pools[0], taskOf(half.guid));
    const std::string indexFolder = madeDirectory(location);
    drumlet::PoolIndex index;
    EXPECT_TRUE(drumlet::readIndex(indexFolder, index));
    const std::string file = each.file;
    const std::string damaged =
        file == drumlet::kIndexFileName ? indexFolder + "/" + file : drumlet::poolFilePath(indexFolder, index, file);
    const std::string bytes = vault_test::file_contents(damaged);
    each.damage(damaged);
    std::vector<std::string> logged =
        each.logged(Refusal{"The pool " + half.pools[0] + " of task " + half.name, location, damaged});
    logged.back() +=
        " and mount again to finish the task, or delete the task with its files and mount the export again, giving up "
        "the backups made since";
    std::vector<std::size_t> before;
    for (const std::string& text : logged) before.push_back(countLogged(text));
    vault_test::clearDrumletCalls();
    EXPECT_FALSE(TaskMounter(half.directory).mountTask(computer));
    for (std::size_t n = 0; n < logged.size(); ++n) EXPECT_EQ(before[n] + 1, countLogged(logged[n])) << logged[n];
    EXPECT_EQ(std::string::npos, vault_test::drumletCalls().find("exporter:0:")) << "the rerun copied a pool";
    EXPECT_EQ(half.pools[0], count("SELECT string_agg(tp.PoolGUID, ',') FROM TaskPool tp JOIN task t "
                                   "USING (TaskID) WHERE t.TaskName = $1",
                                   {half.name}));
    EXPECT_TRUE(existsAt(half.directory + "mount.plan"));
    return std::make_pair(damaged, bytes);
  };

  const HalfMounted half = halfMounted(8371);
  for (const Case& each : cases) {
    SCOPED_TRACE(each.what);
    const auto damaged = refusedOver(half, each);
    vault_test::write_file(damaged.first, damaged.second);
  }
  EXPECT_TRUE(TaskMounter(half.directory).mountTask(computer));
  expectMounted(half.directory, half.guid, half.name, computer, half.pools, 1, half.backups);

  SCOPED_TRACE("the task deleted with its files");
  const HalfMounted deleted = halfMounted(8372);
  const DataObjects::TaskDataObject gone = taskOf(deleted.guid);
  const std::string synchFolder = synchFolderOf(deleted.guid), location = onlinePoolDirectory(deleted.pools[0], gone);
  drumlet::PoolIndex index;
  ASSERT_TRUE(drumlet::readIndex(madeDirectory(location), index));
  refusedOver(deleted, cases[1]);
  DatabaseInterfaces::DbInterfaceManager manager;
  ASSERT_TRUE(manager.administratorInterface()->removeTaskByTaskID(gone.id));
  for (const std::string& folder : {synchFolder, location, index.placed.at("00000001.PF")}) wipe(folder);
  EXPECT_TRUE(TaskMounter(deleted.directory).mountTask(computer));
  expectMounted(deleted.directory, deleted.guid, deleted.name, computer, deleted.pools, 1);
}

// A joined pool is judged by its index: whole when each file the index
// names lies where the index places it. Between a run that ended before
// the next pool and its rerun, the pool is backed up to, then changed:
// - a file its index names is lost (as a power cut leaves it when a flush
//   missed the file's disk), the export's on the pool-file location or a
//   backup's beside the index: the rerun refuses the mount, naming the
//   pool, the file, where the index places it and what to do, copies
//   nothing over it and keeps the task; once the file is restored there, a
//   rerun finishes the task whole;
// - the engine compacts the pool (a pool file deleted, its blocks moved
//   into another, the index updated, by a task transaction), or the
//   group's pool-file location moves: the rerun finishes the task whole,
//   every other pool joined.
TEST_F(TaskMounterProcessTest, ARerunJudgesAJoinedPoolByItsIndex) {
  splitOnlineArea("C:\\P1\\", "C:\\P2\\");
  const std::uint32_t computer = task.computerId;
  const struct {
    const char* what;
    const char* lost;  // the file lost, when one is
    std::function<void(const DataObjects::TaskDataObject& owner, const std::string& pool)> change;
  } cases[] = {
      {"the export's file lost", "00000001.PF", nullptr},
      {"a backup's file lost", "B100.PF", nullptr},
      {"compacted by the engine", nullptr,
       [this](const DataObjects::TaskDataObject& owner, const std::string& pool) { compactPool(owner, pool); }},
      {"its group's pool-file location moved", nullptr,
       [this](const DataObjects::TaskDataObject&, const std::string&) { splitOnlineArea("C:\\P1\\", "C:\\P3\\"); }},
  };
  unsigned round = 8360;
  for (const auto& each : cases) {
    SCOPED_TRACE(each.what);
    const std::string number = std::to_string(++round);
    const std::string directory = "C:\\Judged" + number + "\\", name = "Judged" + number, guid = guidOf(round);
    const std::vector<std::string> pools = {"{j" + number + "-a}", "{j" + number + "-b}"};
    exportedDirectory(directory, guid, name, pools, 1);
    endedAtSecondPool(directory, name, pools);
    Backups backups;
    backUp(guid, backups);
    if (each.change) each.change(taskOf(guid), pools[0]);
    if (each.lost) {
      const std::string file = each.lost;
      const std::string indexFolder = onlinePoolDirectory(pools[0], taskOf(guid));
      const std::string first = madeDirectory(indexFolder);
      drumlet::PoolIndex index;
      ASSERT_TRUE(drumlet::readIndex(first, index));
      const std::string lost = drumlet::poolFilePath(first, index, file);
      const std::string bytes = vault_test::file_contents(lost);
      ASSERT_EQ(0, ::unlink(lost.c_str()));
      vault_test::clearDrumletCalls();
      EXPECT_FALSE(TaskMounter(directory).mountTask(computer));
      const std::string placed = index.placed.count(file) != 0 ? index.placed[file] : indexFolder;
      EXPECT_EQ(1u, countLogged("The pool " + pools[0] + " of task " + name + " lacks its file " + file +
                                ", which its index drumlet.idx in " + indexFolder + " places in " + placed +
                                ": put back the index that the engine wrote last if the engine removed the file "
                                "since (as a compaction does), else restore the file there and mount again to "
                                "finish the task"));
      EXPECT_EQ(std::string::npos, vault_test::drumletCalls().find("exporter:0:")) << "the rerun copied a pool";
      EXPECT_NE(0, ::access(lost.c_str(), F_OK));
      EXPECT_EQ(pools[0], count("SELECT string_agg(tp.PoolGUID, ',') FROM TaskPool tp JOIN task t USING (TaskID) "
                                "WHERE t.TaskName = $1",
                                {name}));
      EXPECT_TRUE(existsAt(directory + "mount.plan"));
      vault_test::write_file(lost, bytes);
    }
    EXPECT_TRUE(TaskMounter(directory).mountTask(computer));
    expectMounted(directory, guid, name, computer, pools, 1, backups);
  }
}

// A joined pool is judged by what the task's set places in it: each such
// safeset is among those the engine lists for the pool, and no block is
// read for it. After the backups of spreadBackups, the pool is damaged so
// that its index stays valid and each file it names is there:
// - the index replaced by its own older valid copy;
// - 00000099.PF replaced by another valid pool file of the same size;
// - the index's middle line (00000099.PF) removed;
// - that line naming another valid pool file, put beside them.
// Each rerun is refused, naming the pool, the safesets missing and the way
// out; it copies nothing and keeps the task. Once the damage is undone,
// the rerun mounts the task whole, the backups kept.
TEST_F(TaskMounterProcessTest, ARerunRefusesAJoinedPoolThatLacksASafesetItsSetPlacesThere) {
  const SpreadBackups spread = spreadBackups(8381);
  const std::string index = spread.poolFolder + "/" + drumlet::kIndexFileName;
  const auto indexNaming = [&spread](const std::vector<std::string>& files) {
    drumlet::writeIndexFile(spread.poolFolder + "/" + drumlet::kIndexFileName,
                            drumlet::PoolIndex{spread.guid, files, {}});
  };
  const struct {
    const char* what;
    std::string damaged;  // the file the damage changes, put back after
    std::function<void()> damage;
    const char* missing;
  } cases[] = {
      {"the index replaced by its own older valid copy", index,
       [&] { vault_test::write_file(index, spread.olderIndex); }, "safesets 9002, 9003"},
      {"00000099.PF replaced by another valid pool file of the same size", spread.poolFolder + "/00000099.PF",
       [&] { drumlet::writePoolFile(spread.poolFolder + "/00000099.PF", {drumlet::makeBlock(9004, "backup")}); },
       "safeset 9002"},
      {"the index's middle line removed", index,
       [&] {
         indexNaming({"00000001.PF", "00000100.PF"});
       },
       "safeset 9002"},
      {"the index's middle line naming another file", index,
       [&] {
         drumlet::writePoolFile(spread.poolFolder + "/00000098.PF", {drumlet::makeBlock(9005, "backup")});
         indexNaming({"00000001.PF", "00000098.PF", "00000100.PF"});
       },
       "safeset 9002"},
  };
  const std::string synchDat = contentOf(synchFolderOf(spread.guid) + "synch.dat");
  for (const auto& each : cases) {
    SCOPED_TRACE(each.what);
    const std::string bytes = vault_test::file_contents(each.damaged);
    each.damage();
    EXPECT_EQ(std::string::npos, vault_test::file_contents(index).find("9002")) << "the index names safesets";
    expectRerunRefused(spread, "The pool " + spread.pools[0] + " of task " + spread.name + " lacks " + each.missing +
                                   ", which the task's synchronisation set places in it: its engine lists none of "
                                   "them in the files its index drumlet.idx in " +
                                   onlinePoolDirectory(spread.pools[0], taskOf(spread.guid)) +
                                   " leads to: put back the index and the pool files that hold them and mount again "
                                   "to finish the task, or delete the task");
    vault_test::write_file(each.damaged, bytes);
  }
  EXPECT_TRUE(TaskMounter(spread.directory).mountTask(task.computerId));
  EXPECT_EQ(spread.pools[0] + "," + spread.pools[1],
            count("SELECT string_agg(tp.PoolGUID, ',' ORDER BY tp.PoolGUID) FROM TaskPool tp JOIN task t "
                  "USING (TaskID) WHERE t.TaskName = $1",
                  {spread.name}));
  EXPECT_FALSE(existsAt(spread.directory + "mount.plan"));
  EXPECT_TRUE(synchDat == contentOf(synchFolderOf(spread.guid) + "synch.dat")) << "the backups' synch.dat is lost";
  const std::vector<std::uint32_t> listed = listedSafesets(spread);
  for (std::uint32_t safeset : {9001u, 9002u, 9003u}) {
    EXPECT_NE(listed.end(), std::find(listed.begin(), listed.end(), safeset)) << safeset;
  }
}

// The engine's own transactions over a joined pool, met by a rerun:
// - a compaction's commit cut after it renamed the pool's new index into
//   place and before the new pool file it names (the renames in the
//   engine's order): the rerun plays the transaction back first, under
//   the set's lock, and mounts the task whole, the new index and file in
//   place and every safeset of the set listed; while the working copy of
//   the file differs from what the log recorded, the playback and the
//   rerun are refused, naming the transaction and the way out;
// - a compaction whole, then the pool's older index put back: the rerun is
//   refused with the way out that keeps the backups, putting back the
//   index the engine wrote last; once that is done it mounts the task
//   whole.
TEST_F(TaskMounterProcessTest, ARerunFinishesTheEnginesTransactionBeforeItJudgesAPool) {
  const std::uint32_t computer = task.computerId;
  {
    SCOPED_TRACE("a compaction cut between its renames");
    const SpreadBackups spread = spreadBackups(8382);
    const DataObjects::TaskDataObject owner = taskOf(spread.guid);
    const std::string indexFolder = onlinePoolDirectory(spread.pools[0], owner);
    std::vector<drumlet::Block> blocks;
    for (const char* file : {"00000001.PF", "00000099.PF", "00000100.PF"}) {
      for (drumlet::Block& block : drumlet::readPoolFile(spread.poolFolder + "/" + file)) blocks.push_back(block);
    }
    const int ended = vault_test::runInChild([&] {
      vault_test::injectFileFailures("MoveFileEx=kill@*00000101.PF*");
      Pool::TaskTransaction transaction(owner, "");
      const std::string index = transaction.getTempFile(indexFolder, drumlet::kIndexFileName, false);
      drumlet::writeIndexFile(spread.poolFolder + "/" + index, drumlet::PoolIndex{spread.guid, {"00000101.PF"}, {}});
      const std::string file = transaction.getTempFile(indexFolder, "00000101.PF", false);
      drumlet::writePoolFile(spread.poolFolder + "/" + file, blocks);
      transaction.recordRename(indexFolder + index, indexFolder + drumlet::kIndexFileName);
      transaction.recordRename(indexFolder + file, indexFolder + "00000101.PF");
      for (const char* freed : {"00000001.PF", "00000099.PF", "00000100.PF"}) {
        transaction.recordDelete(indexFolder + freed);
      }
      transaction.commit();
      return 0;
    });
    ASSERT_EQ(128 + SIGKILL, ended) << "the commit was not cut at its second rename";
    drumlet::PoolIndex index;
    ASSERT_TRUE(drumlet::readIndex(spread.poolFolder, index));
    ASSERT_EQ(std::vector<std::string>{"00000101.PF"}, index.files) << "the new index is not in place";
    ASSERT_NE(0, ::access((spread.poolFolder + "/00000101.PF").c_str(), F_OK));
    // Its working copy changed since its log: the playback is refused, and
    // so is the rerun, naming the transaction; once the copy is restored the
    // rerun plays it back.
    std::string working;
    for (const auto& entry : std::filesystem::directory_iterator(spread.poolFolder)) {
      const std::string file = entry.path().filename().string();
      if (file.rfind("00000101.PF", 0) == 0) working = entry.path().string();
    }
    ASSERT_FALSE(working.empty()) << "the cut commit left no working copy of its pool file";
    const std::string copied = vault_test::file_contents(working);
    vault_test::write_file(working, copied + "x");
    expectRerunRefused(spread, "The synchronisation folder " + synchFolderOf(spread.guid) + " of task " + spread.name +
                                   " holds a task transaction that could not be played back (");
    EXPECT_EQ(1u, countLogged("): restore the files its log names as it names them and mount again to finish the "
                              "task, or delete the task"));
    vault_test::write_file(working, copied);
    // A damaged log: the rerun gives the log's own way out, then the mount again.
    const std::string logPath = posixOf(synchFolderOf(spread.guid) + TransactionLog::DEFAULT_TRANSACTION_LOG_NAME);
    const std::string log = vault_test::file_contents(logPath);
    vault_test::write_file(logPath, log.substr(0, log.size() - 4));
    expectRerunRefused(spread, "The synchronisation folder " + synchFolderOf(spread.guid) + " of task " + spread.name +
                                   " holds a task transaction whose log is damaged: The transaction log " +
                                   synchFolderOf(spread.guid) + TransactionLog::DEFAULT_TRANSACTION_LOG_NAME +
                                   " is damaged (");
    EXPECT_EQ(1u, countLogged("3. enable the task; then mount again to finish the task"));
    // It names the pool file's working copy still to rename, which lies
    // where the log's folder does not.
    EXPECT_NE(0u, countLogged(indexFolder + std::filesystem::path(working).filename().string() + " over " +
                              indexFolder + "00000101.PF"));
    vault_test::write_file(logPath, log);
    EXPECT_TRUE(TaskMounter(spread.directory).mountTask(computer));
    EXPECT_EQ(3u, countLogged("mountTask: playing back the task transaction left in " + synchFolderOf(spread.guid) +
                              " before task " + spread.name + " is judged"));
    EXPECT_EQ(
        "2", count("SELECT count(*) FROM TaskPool tp JOIN task t USING (TaskID) WHERE t.TaskName = $1", {spread.name}));
    EXPECT_FALSE(existsAt(spread.directory + "mount.plan"));
    EXPECT_EQ(std::vector<std::string>(), Pool::transactionFilesIn(synchFolderOf(spread.guid)));
    EXPECT_EQ(0, ::access((spread.poolFolder + "/00000101.PF").c_str(), F_OK));
    EXPECT_NE(0, ::access((spread.poolFolder + "/00000001.PF").c_str(), F_OK));
    EXPECT_EQ((std::vector<std::uint32_t>{1, 2, 3, 9001, 9002, 9003}), listedSafesets(spread));
  }
  SCOPED_TRACE("an older index put back after a compaction");
  const SpreadBackups spread = spreadBackups(8383);
  const std::string index = spread.poolFolder + "/" + drumlet::kIndexFileName;
  const std::string before = vault_test::file_contents(index);
  compactPool(taskOf(spread.guid), spread.pools[0]);
  const std::string current = vault_test::file_contents(index);
  vault_test::write_file(index, before);
  const std::string location = onlinePoolDirectory(spread.pools[0], taskOf(spread.guid));
  expectRerunRefused(spread, "The pool " + spread.pools[0] + " of task " + spread.name +
                                 " lacks its file 00000001.PF, which its index drumlet.idx in " + location +
                                 " places in " + location +
                                 ": put back the index that the engine wrote last if the engine removed the file "
                                 "since (as a compaction does), else restore the file there and mount again");
  vault_test::write_file(index, current);
  EXPECT_TRUE(TaskMounter(spread.directory).mountTask(computer));
  EXPECT_FALSE(existsAt(spread.directory + "mount.plan"));
  EXPECT_EQ((std::vector<std::uint32_t>{1, 2, 3, 9001, 9002, 9003}), listedSafesets(spread));
}

// The online area with its index files and synchronisation files on
// C:\P1\ and its pool files on E:\P2\, a disk of its own: a pool's files
// lie on two disks. A power cut right after each join of a mount: every pool joined
// is whole on disk, its pool files on the second disk, and a rerun
// finishes the task whole.
TEST_F(TaskMounterProcessTest, APowerCutAfterEachJoinLeavesThePoolsWholeOnTwoDisks) {
  vault_test::make_dirs(vault_test::root() + "/drives");
  vault_test::LoopExt4 disk(vault_test::root() + "/e.img", vault_test::root() + "/drives/e", 160);
  if (!disk.mounted()) GTEST_SKIP() << "no second disk of the test's own: " << disk.reason();
  splitOnlineArea("C:\\P1\\", "E:\\P2\\");
  const std::uint32_t computer = task.computerId;
  constexpr int kCut = 9;
  for (int cutAt = 1; cutAt <= 2; ++cutAt) {
    const std::string number = std::to_string(cutAt);
    const std::string directory = "C:\\Disks" + number + "\\";
    const std::string name = "Disks" + number;
    const std::string guid = guidOf(8500 + static_cast<unsigned>(cutAt));
    const std::vector<std::string> pools = {"{d" + number + "-a}", "{d" + number + "-b}"};
    exportedDirectory(directory, guid, name, pools, 1);
    SCOPED_TRACE("power cut after join " + number);
    const int ended = vault_test::runInChild([&] {
      int joins = 0;
      TaskMounter::setStepHook([&](const char* step) {
        if (std::string(step) != "joined" || ++joins < cutAt) return;
        platform::power_loss::cut();
        ::_exit(kCut);
      });
      platform::power_loss::start();
      return TaskMounter(directory).mountTask(computer) ? 0 : 1;
    });
    ASSERT_EQ(kCut, ended) << "the mount never came to the join";
    const DataObjects::TaskDataObject mounted = taskOf(guid);
    for (int joined = 0; joined < cutAt; ++joined) {
      const std::string& pool = pools[static_cast<std::size_t>(joined)];
      expectPoolAsExported(directory, pool, mounted);
      const std::string target = madeDirectory(onlinePoolDirectory(pool, mounted));
      drumlet::PoolIndex index;
      ASSERT_TRUE(drumlet::readIndex(target, index)) << pool;
      EXPECT_EQ(0u, drumlet::poolFilePath(target, index, "00000001.PF").rfind(disk.mountPoint() + "/", 0))
          << pool << ": its pool file is not on the second disk";
    }
    EXPECT_TRUE(TaskMounter(directory).mountTask(computer));
    expectMounted(directory, guid, name, computer, pools, 1);
  }
}

// An engine that places the pool files it copies in a subfolder it makes
// below the folder it was given: a power cut right after a join leaves the
// pool whole, each file its index names with the export's bytes, and a
// rerun finishes the task; one right after an export that answered true
// leaves a whole export beside its mount.dat.
TEST_F(TaskMounterProcessTest, APowerCutAfterAJoinOrAnExportKeepsWhatTheEnginePlacedInASubfolder) {
  const std::uint32_t computer = task.computerId;
  constexpr int kCut = 9;
  const std::string directory = "C:\\Below\\", guid = guidOf(8550), pool = "{below}";
  exportedDirectory(directory, guid, "Below", {pool}, 1);
  const int joined = vault_test::runInChild([&] {
    vault_test::placeDrumletFilesBelow("spread");
    TaskMounter::setStepHook([](const char* step) {
      if (std::string(step) != "joined") return;
      platform::power_loss::cut();
      ::_exit(kCut);
    });
    platform::power_loss::start();
    return TaskMounter(directory).mountTask(computer) ? 0 : 1;
  });
  ASSERT_EQ(kCut, joined) << "the mount never came to the join";
  const DataObjects::TaskDataObject mounted = taskOf(guid);
  expectPoolAsExported(directory, pool, mounted);
  drumlet::PoolIndex index;
  ASSERT_TRUE(drumlet::readIndex(madeDirectory(onlinePoolDirectory(pool, mounted)), index));
  EXPECT_EQ(1u, index.placed.size()) << "the engine placed no file in a subfolder";
  EXPECT_TRUE(TaskMounter(directory).mountTask(computer));
  expectMounted(directory, guid, "Below", computer, {pool}, 1);

  exportableTask(1);
  const int exported = vault_test::runInChild([&] {
    vault_test::placeDrumletFilesBelow("spread");
    platform::power_loss::start();
    const bool answered = TaskMounter("C:\\Out\\").exportTask(task.id);
    platform::power_loss::cut();
    return answered ? 0 : 1;
  });
  ASSERT_EQ(0, exported);
  EXPECT_TRUE(wholeExportOrNone("C:\\Out\\")) << "the export left no mount.dat";
}

// A join of a pool of 64 files, cut right after it, on file systems other
// than the test's own: at block level, the pool files' location of the
// online area (E:\P2\) on an ext4 volume of 128-byte inodes, seen as it is
// or through a FUSE view of it (bindfs), mounted so that nothing reaches
// its disk but what a flush asks for (right after the join, the volume's
// image is copied as it stands, as a power cut leaves the disk, and
// mounted again, its journal replayed); then as the power-loss layer makes
// the test's file system act (whole-second stamps; FUSE, whose syncfs and
// folder flushes keep nothing). Every file the join vouched for is whole,
// and a rerun finishes the task in every case.
TEST_F(TaskMounterProcessTest, APowerCutAfterAJoinOfManyFilesKeepsThemOnAnyFileSystem) {
  const std::uint32_t computer = task.computerId;
  constexpr int kCut = 9;
  constexpr int kFiles = 64;
  unsigned round = 8570;
  const auto exported = [&](std::string& directory, std::string& name, std::string& guid, std::string& pool) {
    const std::string number = std::to_string(++round);
    directory = "C:\\Many" + number + "\\";
    name = "Many" + number;
    guid = guidOf(round);
    pool = "{many" + number + "}";
    exportedDirectory(directory, guid, name, {pool}, 1, kFiles);
  };
  std::string skipped;
  const std::string drive = vault_test::root() + "/drives/e";
  const std::string image = vault_test::root() + "/e.img";
  const std::string cut = vault_test::root() + "/cut.img";
  vault_test::make_dirs(vault_test::root() + "/drives");
  // First: a parent that mounted keeps the online area it read.
  splitOnlineArea("C:\\P1\\", "E:\\P2\\");
  for (bool fuse : {false, true}) {
    SCOPED_TRACE(fuse ? "a FUSE view of ext4 with 128-byte inodes" : "ext4 with 128-byte inodes");
    std::string directory, name, guid, pool;
    exported(directory, name, guid, pool);
    const std::string disk = fuse ? vault_test::root() + "/disk" : drive;
    {
      vault_test::LoopExt4 volume(image, disk, 160, {"-I", "128"}, "commit=600");
      if (!volume.mounted()) {
        skipped = "no ext4 volume of the test's own: " + volume.reason();
        break;
      }
      std::unique_ptr<vault_test::BindfsView> view;
      if (fuse) {
        view = std::make_unique<vault_test::BindfsView>(disk, drive);
        if (!view->mounted()) {
          skipped = "no FUSE view of the test's own: " + view->reason();
          break;
        }
      }
      const int joined = vault_test::runInChild([&] {
        TaskMounter::setStepHook([&](const char* step) {
          if (std::string(step) == "joined") ::_exit(vault_test::copyImage(image, cut) ? kCut : 1);
        });
        return TaskMounter(directory).mountTask(computer) ? 0 : 1;
      });
      ASSERT_EQ(kCut, joined) << "the mount never came to the join";
    }
    vault_test::LoopExt4 after(cut, drive);
    ASSERT_TRUE(after.mounted()) << after.reason();
    expectPoolAsExported(directory, pool, taskOf(guid));
    const std::string target = madeDirectory(onlinePoolDirectory(pool, taskOf(guid)));
    drumlet::PoolIndex index;
    ASSERT_TRUE(drumlet::readIndex(target, index)) << pool;
    EXPECT_EQ(0u, drumlet::poolFilePath(target, index, "00000001.PF").rfind(drive + "/", 0))
        << "the pool files are not on the volume";
    EXPECT_TRUE(TaskMounter(directory).mountTask(computer));
    expectMounted(directory, guid, name, computer, {pool}, 1);
  }
  for (const vault_test::FileSystemMode& mode : vault_test::kFileSystemModes) {
    // How a file system stamps says nothing to a join, which flushes what it lists.
    if ((mode.granularity != vault_test::kStampSecond && !mode.fuse) || mode.writeback || mode.changeFollowsModified) {
      continue;
    }
    SCOPED_TRACE(mode.name);
    std::string directory, name, guid, pool;
    exported(directory, name, guid, pool);
    const int joined = vault_test::runInChild([&] {
      TaskMounter::setStepHook([](const char* step) {
        if (std::string(step) != "joined") return;
        platform::power_loss::cut();
        ::_exit(kCut);
      });
      platform::power_loss::start();
      vault_test::actAs(mode);
      return TaskMounter(directory).mountTask(computer) ? 0 : 1;
    });
    ASSERT_EQ(kCut, joined) << "the mount never came to the join";
    expectPoolAsExported(directory, pool, taskOf(guid));
    EXPECT_TRUE(TaskMounter(directory).mountTask(computer));
    expectMounted(directory, guid, name, computer, {pool}, 1);
  }

  if (!skipped.empty()) GTEST_SKIP() << skipped;
}

// A rerun over a half-mounted task whose synch.dat or synch.mir has a bad
// block (every read of it fails, through the file services and the
// platform's file seam): the set is served by its partner, as an opening
// serves it, and the rerun mounts the task whole, the files left as they
// are.
TEST_F(TaskMounterProcessTest, ARerunOverASetFileWithABadBlockMountsTheTaskWhole) {
  const std::uint32_t computer = task.computerId;
  unsigned round = 8560;
  for (const char* bad : {"synch.dat", "synch.mir"}) {
    SCOPED_TRACE(bad);
    const std::string number = std::to_string(++round);
    const std::string directory = "C:\\Bad" + number + "\\", name = "Bad" + number, guid = guidOf(round);
    const std::vector<std::string> pools = {"{bad" + number + "-a}", "{bad" + number + "-b}"};
    exportedDirectory(directory, guid, name, pools, 1);
    endedAtSecondPool(directory, name, pools);
    const std::string file = synchFolderOf(guid) + bad;
    const int rerun = vault_test::runInChild([&] {
      vault_test::injectFileFailures(("ReadFile=5@" + file).c_str());
      if (!platform::power_loss::fail_reads_of(posixOf(file), EIO)) return 2;
      const bool mounted = TaskMounter(directory).mountTask(computer);
      vault_test::injectFileFailures("");
      return mounted ? 0 : 1;
    });
    EXPECT_EQ(0, rerun) << "the rerun failed";
    expectMounted(directory, guid, name, computer, pools, 1);
  }
}

// The vault makes a task of the name whose folder a mount has just claimed
// (two computers without host names share it), and the making's save is
// held at its first staged rename, as on a slow disk, while the mount goes
// on to place its files. The two never share the folder: either the
// making is refused, the mount's marker there, or the mount places nothing
// in that window and is refused once the making's set is there; each
// answers what it leaves.
TEST_F(TaskMounterProcessTest, AMountPlacesNothingWhileTheVaultMakesASetInItsFolder) {
  vault_test::oneOnlineLocation();
  const auto computer = static_cast<std::uint32_t>(std::stoul(vault_test::computerRow(*sql, "")));
  sql->exec(
      "INSERT INTO customerlocation (CustomerID, LocationName, Phone, Email, Address, City, PostalCode, State, "
      "Country, URL, ContactPerson, Note, BillingID) SELECT CustomerID, 'Second', Phone, Email, Address, City, "
      "PostalCode, State, Country, URL, ContactPerson, Note, BillingID FROM customerlocation ORDER BY "
      "CustomerLocationID LIMIT 1");
  const auto twin = static_cast<std::uint32_t>(std::stoul(
      count("INSERT INTO customercomputer (CustomerLocationID, HostName, SystemName, Domain, NetworkAddress, OSType, "
            "OSVersion, AgentVersion, GUID) SELECT max(CustomerLocationID), '', '', 'corp', '', 'Linux', '6', '8', "
            "gen_random_uuid() FROM customerlocation RETURNING CustomerComputerID")));
  const std::string mountedGuid = guidOf(8400), madeGuid = guidOf(8401);
  exportedDirectory("C:\\Slow\\", mountedGuid, "Moved", {"{slow}"}, 1);
  const std::uint32_t vault = task.vaultId;
  const std::string marker = posixOf("C:\\P1\\Moved\\mount.mark");
  const auto marked = [&](const char* text) {
    return existsAt("C:\\P1\\Moved\\mount.mark") && vault_test::file_contents(marker).find(text) != std::string::npos;
  };
  int mounted = -1, made = -1;
  {
    ForkedChild mount([computer](ForkedChild& self) {
      TaskMounter::setStepHook([&self](const char* step) {
        if (std::string(step) == "claimed") self.ready_and_wait();
      });
      return TaskMounter("C:\\Slow\\").mountTask(computer) ? 0 : 1;
    });
    ASSERT_TRUE(mount.await_ready()) << "the mount never claimed its folder";
    ForkedChild making([&](ForkedChild& self) {
      bool held = false;
      FileBase::setStagedRenameStepHook([&](const char* step) {
        if (held || std::string(step) != "backup made") return;
        held = true;
        self.ready_and_wait();
      });
      DataObjects::TaskDataObject task;
      task.guid = madeGuid;
      task.vaultId = vault;
      task.computerId = twin;
      task.name = "Moved";
      DatabaseInterfaces::DbInterfaceManager manager;
      DatabaseInterfaces::addTaskWithSynch(*manager.administratorInterface(), twin, task, false,
                                           DataObjects::ReplicationDirection(0));
      return 0;
    });
    const bool makingHeld = making.await_ready();
    mount.go();
    if (makingHeld) {
      // Once the marker names the files, the mount is at their placement;
      // a mount that placed them marks them copied at once.
      eventually([&] { return marked("\nFile synch.dat ") || ended(mount); });
      for (int wait = 0; wait < 100 && !marked("\nState copied\n") && !ended(mount); ++wait) ::usleep(20000);
      making.go();
    }
    made = making.wait_for(300);
    mounted = mount.wait_for(300);
  }
  // One of the two has the folder, and each answered what it left.
  EXPECT_NE(made == 0, mounted == 0) << "making answered " << made << ", mount answered " << mounted;
  const std::string owner = made == 0 ? madeGuid : mountedGuid;
  const std::string other = made == 0 ? mountedGuid : madeGuid;
  EXPECT_EQ("0", count("SELECT count(*) FROM task WHERE GUID = $1::uuid", {other}));
  const std::string folder = synchFolderOf(owner);
  for (const char* name : {"synch.dat", "synch.mir"}) {
    IndexFileBase file;
    file.open((folder + name).c_str(), FileBase::MODE_READ, FileBase::HINT_SEQUENTIAL);
    EXPECT_TRUE(PoolInfoRecord::sameGuid(owner, file.header().getTaskIdentification())) << name;
    file.close(false);
  }
  if (mounted == 0) expectMounted("C:\\Slow\\", mountedGuid, "Moved", computer, {"{slow}"}, 1);
  if (made == 0) {
    EXPECT_FALSE(existsAt(folder + "mount.mark"));
    for (const auto& entry : std::filesystem::directory_iterator(madeDirectory(folder))) {
      EXPECT_NE(0, entry.path().filename().string().compare(0, 7, ".mount-")) << entry.path();
    }
  }
}

// A mount of an export again and the vault's making of a task at once, in
// processes of their own, the task of the export's GUID deleted by its
// rows before (its set, naming safesets 1 and 2, left in its folder). The
// two end as one of them alone and then the other would: whichever loses
// says that the task exists, or (a making) that the folder is a mount's,
// and no set is emptied or lost.
class TaskMounterRaceTest : public TaskMounterProcessTest {
 protected:
  // What the making answered.
  enum Made { kMade = 0, kTaskExists = 1, kFolderRefused = 2, kOther = 3 };

  // Task `name` of `guid` mounted from `directory`, backed up to and
  // deleted by its rows; its folder.
  std::string mountedAndDeleted(const std::string& directory, const std::string& guid, const std::string& name,
                                const std::string& pool) {
    exportedDirectory(directory, guid, name, {pool}, 1);
    EXPECT_TRUE(TaskMounter(directory).mountTask(task.computerId));
    const std::string folder = synchFolderOf(guid);
    synchFiles(
        folder,
        {std::make_tuple(1u, VSynchEntry::ONLINE, std::string("x")), std::make_tuple(2u, VSynchEntry::ONLINE, pool)},
        guid);
    DatabaseInterfaces::DbInterfaceManager manager;
    EXPECT_TRUE(manager.administratorInterface()->removeTaskByTaskID(taskOf(guid).id));
    return folder;
  }

  // The vault's making of task `name` of `guid` under the fixture's
  // computer, in a child.
  ForkedChild* making(const std::string& guid, const std::string& name) {
    const std::uint32_t computer = task.computerId, vault = task.vaultId;
    return new ForkedChild([=](ForkedChild&) {
      DataObjects::TaskDataObject made;
      made.guid = guid;
      made.vaultId = vault;
      made.computerId = computer;
      made.name = name;
      DatabaseInterfaces::DbInterfaceManager manager;
      const std::string refused = vault_test::raisedText([&] {
        DatabaseInterfaces::addTaskWithSynch(*manager.administratorInterface(), computer, made, false,
                                             DataObjects::ReplicationDirection(0));
      });
      std::printf("the making answered \"%s\"\n", refused.c_str());
      if (refused.empty()) return kMade;
      if (refused.find("exists in the vault already") != std::string::npos ||
          refused.find("holds a task named") != std::string::npos) {
        return kTaskExists;
      }
      return refused.find("cannot be made there") != std::string::npos ? kFolderRefused : kOther;
    });
  }

  // A mount of `directory`, in a child, held where it has claimed its folder.
  static ForkedChild* heldMount(const std::string& directory, std::uint32_t computer) {
    return new ForkedChild([directory, computer](ForkedChild& self) {
      TaskMounter::setStepHook([&self](const char* step) {
        if (std::string(step) == "claimed") self.ready_and_wait();
      });
      return TaskMounter(directory).mountTask(computer) ? 0 : 1;
    });
  }

  // From now on, the first statement of kind `op` ("INSERT" or "UPDATE")
  // on the task row of `guid` waits until release(); later ones pass.
  void holdTaskRow(const std::string& guid, const char* op) {
    sql->runScript(
        "CREATE TABLE IF NOT EXISTS held_task_row (guid text, op text);"
        "CREATE OR REPLACE FUNCTION hold_task_row() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
        "IF EXISTS (SELECT 1 FROM held_task_row h WHERE h.guid = NEW.GUID::text AND h.op = TG_OP) "
        "AND pg_try_advisory_xact_lock(4301) THEN PERFORM pg_advisory_xact_lock_shared(4300); END IF; "
        "RETURN NEW; END $$;"
        "CREATE OR REPLACE TRIGGER hold_task_row BEFORE INSERT OR UPDATE ON task FOR EACH ROW "
        "EXECUTE FUNCTION hold_task_row();"
        "DELETE FROM held_task_row;");
    sql->exec("INSERT INTO held_task_row VALUES (lower($1), $2)", {guid, op});
    sql->exec("SELECT pg_advisory_lock(4300)");
  }
  bool heldAtTaskRow() {
    return eventually(
        [&] { return count("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND NOT granted") != "0"; });
  }
  void release() {
    sql->exec("SELECT pg_advisory_unlock(4300)");
    sql->exec("DELETE FROM held_task_row");
  }
  // Waits for `child` to end for up to two seconds, as long as the old
  // interleaving needs; a child held by the other side goes on waiting.
  static void awhile(const ForkedChild& child) {
    for (int wait = 0; wait < 200 && !ended(child); ++wait) ::usleep(10000);
  }

  // The set in `folder` names the deleted task's safesets 1 and 2, and is
  // of the task `guid`.
  void expectDeletedSetKept(const std::string& guid) {
    VSynchSet set(VSynchSet::IncludePartialEntries, false);
    EXPECT_EQ("", vault_test::raisedText([&] { set.Open(taskOf(guid), false); }));
    EXPECT_NE(nullptr, set.FindEntry(2)) << "the deleted task's set was lost";
  }
};

// The mount held where it claimed the folder while the making of the same
// GUID runs whole: the made task takes up the deleted task's set, as a
// making before the mount does, and the mount then says the task exists.
TEST_F(TaskMounterRaceTest, AMakingOfTheGuidWhileAMountHoldsItsFolderTakesUpTheSet) {
  const std::string directory = "C:\\RaceA\\", guid = guidOf(8700), name = "RaceA";
  const std::string folder = mountedAndDeleted(directory, guid, name, "{race-a}");
  std::unique_ptr<ForkedChild> mount(heldMount(directory, task.computerId));
  ASSERT_TRUE(mount->await_ready()) << "the mount never claimed its folder";
  std::unique_ptr<ForkedChild> made(making(guid, name));
  EXPECT_EQ(kMade, made->wait_for(120));
  mount->go();
  EXPECT_EQ(1, mount->wait_for(120));
  // As a mount after the making says it.
  EXPECT_EQ(1u, countLogged("mountTask failed: Task " + name + " had existed under the specified computer"));
  expectDeletedSetKept(guid);
  EXPECT_FALSE(existsAt(folder + "mount.mark"));
  EXPECT_EQ("1", count("SELECT count(*) FROM task WHERE TaskName = $1", {name}));
}

// The mount's row held in its insert while the making of the same GUID
// runs: the mount goes first, whole, and the making says the task exists.
TEST_F(TaskMounterRaceTest, AMakingOfTheGuidWhileAMountAddsItsRowSaysTheTaskExists) {
  const std::uint32_t computer = task.computerId;
  const std::string directory = "C:\\RaceB\\", guid = guidOf(8701), name = "RaceB";
  mountedAndDeleted(directory, guid, name, "{race-b}");
  holdTaskRow(guid, "INSERT");
  std::unique_ptr<ForkedChild> mount(new ForkedChild(
      [directory, computer](ForkedChild&) { return TaskMounter(directory).mountTask(computer) ? 0 : 1; }));
  ASSERT_TRUE(heldAtTaskRow()) << "the mount never came to its row";
  std::unique_ptr<ForkedChild> made(making(guid, name));
  awhile(*made);
  release();
  EXPECT_EQ(kTaskExists, made->wait_for(120));
  EXPECT_EQ(0, mount->wait_for(120));
  expectMounted(directory, guid, name, computer, {"{race-b}"}, 1);
}

// The making of a new GUID under the same name and computer held between
// its row and its set, while the mount goes on from its claim: the making
// is refused (the folder is the mount's), its row gone, and the mount
// ends whole, as the making before the mount would have left it.
TEST_F(TaskMounterRaceTest, AMakingOfTheNameHeldAtItsSetLosesToTheMountWholly) {
  const std::uint32_t computer = task.computerId;
  const std::string directory = "C:\\RaceC\\", guid = guidOf(8702), name = "RaceC", other = guidOf(8703);
  mountedAndDeleted(directory, guid, name, "{race-c}");
  std::unique_ptr<ForkedChild> mount(heldMount(directory, computer));
  ASSERT_TRUE(mount->await_ready()) << "the mount never claimed its folder";
  holdTaskRow(other, "UPDATE");
  std::unique_ptr<ForkedChild> made(making(other, name));
  ASSERT_TRUE(heldAtTaskRow()) << "the making never came to its set";
  mount->go();
  awhile(*mount);
  release();
  EXPECT_EQ(kFolderRefused, made->wait_for(120));
  EXPECT_EQ(0, mount->wait_for(120));
  EXPECT_EQ("0", count("SELECT count(*) FROM task WHERE GUID = $1::uuid", {other}));
  expectMounted(directory, guid, name, computer, {"{race-c}"}, 1);
}

// A mount killed between a pool's row and its join leaves a half task: its
// first pool joined, the second's row made but not joined. The half task
// is not exported (no mount.dat stands for what it lacks), and whatever
// finishes the mount joins every pool: a rerun of its plan as it stands or
// resealed without that pool's line, or a fresh copy of the export mounted
// once the half task is deleted as the vault deletes a task.
TEST_F(TaskMounterProcessTest, AHalfMountedTaskIsNotExportedAndWhatFinishesItJoinsEveryPool) {
  const std::uint32_t computer = task.computerId;
  const struct {
    const char* what;
    std::function<std::string(const std::string& directory, const std::string& copy, const std::string& guid)> finish;
  } cases[] = {
      {"a rerun of the plan as it stands",
       [](const std::string& directory, const std::string&, const std::string&) { return directory; }},
      {"a rerun of the plan resealed without the pool's line",
       [](const std::string& directory, const std::string&, const std::string&) {
         const std::string path = posixOf(directory + "mount.plan");
         std::string plan = vault_test::file_contents(path);
         plan.erase(plan.rfind("Pool "));
         vault_test::write_file(path, vault_test::sealedText(plan));
         return directory;
       }},
      {"a fresh copy after the half task was deleted",
       [](const std::string&, const std::string& copy, const std::string& guid) {
         DatabaseInterfaces::DbInterfaceManager manager;
         DataObjects::TaskDataObject half;
         EXPECT_TRUE(manager.administratorInterface()->selectTaskByGUID(guid, half));
         EXPECT_TRUE(manager.administratorInterface()->removeTaskByTaskID(half.id));
         return copy;
       }},
  };
  unsigned round = 7000;
  for (const auto& each : cases) {
    SCOPED_TRACE(each.what);
    const std::string number = std::to_string(++round);
    const std::string directory = "C:\\Half" + number + "\\";
    const std::string copy = "C:\\Copy" + number + "\\";
    const std::string name = "Half" + number;
    const std::string guid = guidOf(round);
    const std::vector<std::string> pools = {"{k" + number + "-a}", "{k" + number + "-b}"};
    exportedDirectory(directory, guid, name, pools, 1);
    std::filesystem::copy(madeDirectory(directory), madeDirectory(copy), std::filesystem::copy_options::recursive);
    killBetweenRowAndJoin(directory, computer, pools[1]);
    const std::string halfId = count("SELECT TaskID FROM task WHERE TaskName = $1", {name});
    ASSERT_EQ(pools[0], count("SELECT string_agg(PoolGUID, ',') FROM TaskPool WHERE TaskID = $1", {halfId}));

    const std::string out = "C:\\Out" + number + "\\";
    EXPECT_FALSE(TaskMounter(out).exportTask(static_cast<std::uint32_t>(std::stoul(halfId))));
    EXPECT_FALSE(existsAt(out + "mount.dat"));

    const std::string mounted = each.finish(directory, copy, guid);
    EXPECT_TRUE(TaskMounter(mounted).mountTask(computer));
    expectMounted(mounted, guid, name, computer, pools, 1);
    // Whole now, it is exported.
    const std::string wholeId = count("SELECT TaskID FROM task WHERE TaskName = $1", {name});
    EXPECT_TRUE(TaskMounter(out).exportTask(static_cast<std::uint32_t>(std::stoul(wholeId))));
    EXPECT_EQ(3u, vault_test::decodeMountIndex(posixOf(out + "mount.dat")).records.size());
  }
}

// Two exports of different tasks of one name mounted at once under one
// computer, held in order by locks of this test: the first has its marker
// written and waits to add its task row when the second runs. The second
// is refused (it waits for the first's row, which the database holds up,
// until its lock's time runs out) and leaves the first's marker; the
// first, killed later with its task row added, is then finished by its
// rerun.
TEST_F(TaskMounterProcessTest, AMountOfATaskNameUnderWayKeepsItsFolderFromAnother) {
  // One online location: both mounts choose the same folder.
  vault_test::oneOnlineLocation();
  const std::uint32_t computer = task.computerId;
  const std::string first = guidOf(8001), second = guidOf(8002);
  exportedDirectory("C:\\MovedA\\", first, "Moved", {"{ma}"}, 1);
  exportedDirectory("C:\\MovedB\\", second, "Moved", {"{mb}"}, 1);

  // The first mount's task row waits on a row of its GUID, its pool's row
  // on a row of that pool: neither committed yet.
  vault_test::PgConnection taskRow(vault_test::PostgresCluster::shared().conninfo());
  taskRow.exec("BEGIN");
  taskRow.exec("INSERT INTO task (VaultID, CustomerComputerID, TaskName, GUID) VALUES (7, $1, 'Blocker', $2::uuid)",
               {std::to_string(computer), first});
  sql->exec("BEGIN");
  sql->exec("INSERT INTO Pool (PoolGUID) VALUES ('{ma}')");
  const std::string planPath = posixOf("C:\\MovedA\\mount.plan");
  {
    ForkedChild mountA([computer](ForkedChild&) { return TaskMounter("C:\\MovedA\\").mountTask(computer) ? 0 : 1; });
    EXPECT_TRUE(eventually([this] { return count("SELECT count(*) FROM pg_locks WHERE NOT granted") != "0"; }))
        << "the first mount never came to its task row";

    ForkedChild mountB([computer](ForkedChild&) {
      sys_setconfignum("InternalSyncLockTimeout", 2000);
      return TaskMounter("C:\\MovedB\\").mountTask(computer) ? 0 : 1;
    });
    EXPECT_EQ(1, mountB.wait_for(120)) << "the second mount was not refused";

    taskRow.exec("ROLLBACK");
    planComesToHold(planPath, "Pool {ma}\n");
    mountA.kill();
    mountA.wait();
  }
  sql->exec("COMMIT");
  ASSERT_NE(std::string::npos, vault_test::file_contents(planPath).find("Pool {ma}\n"));
  EXPECT_EQ("0", count("SELECT count(*) FROM task WHERE GUID = $1::uuid", {second}));

  EXPECT_TRUE(TaskMounter("C:\\MovedA\\").mountTask(computer));
  expectMounted("C:\\MovedA\\", first, "Moved", computer, {"{ma}"}, 1);
  EXPECT_EQ("0", count("SELECT count(*) FROM task WHERE GUID = $1::uuid", {second}));
}

// A mount that fails takes away its task and its own marker, never a marker
// that holds another mount's token: here one written by hand over the
// marker of a mount held at its pool's row, which then fails.
TEST_F(TaskMounterProcessTest, ARollBackRemovesOnlyAMarkerOfItsOwn) {
  const std::uint32_t computer = task.computerId;
  const std::string guid = guidOf(8100);
  exportedDirectory("C:\\Own\\", guid, "Own", {"{own}"}, 1);
  const std::string planPath = posixOf("C:\\Own\\mount.plan");
  // The mount's pool row waits on this one, which then makes it fail.
  sql->exec("BEGIN");
  sql->exec("INSERT INTO Pool (PoolGUID) VALUES ('{own}')");
  std::string foreign;
  std::string markerPath;
  {
    ForkedChild mount([computer](ForkedChild&) { return TaskMounter("C:\\Own\\").mountTask(computer) ? 0 : 1; });
    const bool held = planComesToHold(planPath, "Pool {own}\n");
    EXPECT_TRUE(held) << "the mount never came to its pool's row";
    if (held) {
      markerPath = posixOf(synchFolderOf(guid) + "mount.mark");
      Pool::MountMarker other = Pool::MountMarker::parse(vault_test::file_contents(markerPath));
      other.token = std::string(32, 'E');
      foreign = other.text();
      vault_test::write_file(markerPath, foreign);
    }
    sql->exec("COMMIT");
    EXPECT_EQ(1, mount.wait());
  }
  ASSERT_FALSE(foreign.empty());
  EXPECT_EQ("0", count("SELECT count(*) FROM task WHERE TaskName = 'Own'"));
  EXPECT_EQ(foreign, vault_test::file_contents(markerPath)) << "the roll-back removed another mount's marker";
}

}  // namespace
