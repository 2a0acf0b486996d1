// Task transactions over the vault database and the stand-in pool engine:
// the engine's compaction of a pool that backups wrote to, cut by a power
// loss after each of its steps, leaves the pool whole and the task's set
// open; a backup's commit killed at its first rename, then its task deleted
// as the vault deletes one and asked for again with its own GUID: the
// making clears what the deleted row left and plays none of it over the new
// set. Of two makings of one task at once, the loser says the task exists.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <boost/make_shared.hpp>

#include "database/db_interface_manager.h"
#include "database/pool_version.h"
#include "formats/folder_claim.h"
#include "formats/synch_set.h"
#include "formats/task_folder.h"
#include "formats/transaction_log.h"
#include "platform/power_loss.h"
#include "pool/online_pool_storage_descriptor.h"
#include "pool/pool_factory.h"
#include "pool/pool_operation_command.h"
#include "pool/pool_operation_executor.h"
#include "pool/task_transaction.h"
#include "tests/pool/task_mounter_fixture.h"
#include "tests/standins/drumlet/drumlet_pool_files.h"
#include "tests/support/forked_child.h"
#include "tests/support/injected_file_failures.h"
#include "tests/support/raised_text.h"
#include "tests/support/synch_entries.h"
#include "tests/support/task_folder_files.h"

namespace {

namespace power_loss = platform::power_loss;

using vault_test::existsAt;
using vault_test::madeDirectory;

constexpr const char kPool[] = "{compacted}";

class TaskTransactionVaultTest : public vault_test::TaskMounterTest {
 protected:
  void TearDown() override {
    power_loss::reset();
    vault_test::injectFileFailures("");
    TaskMounterTest::TearDown();
  }

  std::string logPath() const { return synchDirectory + TransactionLog::DEFAULT_TRANSACTION_LOG_NAME; }

  // The task's pool as the export and two backups left it: blocks 1 to 4
  // in its first file with safeset 9001's block appended, and safeset 9002
  // in a file of its own, both named in its index; the task's set naming
  // them, and no transaction in its folder.
  void backedUpPool(const std::string& indexFolder) {
    std::filesystem::remove_all(madeDirectory(indexFolder));
    poolFiles(indexFolder, task.guid, {1, 2, 3, 4});
    const std::string directory = madeDirectory(indexFolder);
    std::vector<drumlet::Block> blocks = drumlet::readPoolFile(directory + "/00000001.PF");
    blocks.push_back(drumlet::makeBlock(9001, "backup 9001"));
    drumlet::writePoolFile(directory + "/00000001.PF", blocks);
    drumlet::writePoolFile(directory + "/B9002.PF", {drumlet::makeBlock(9002, "backup 9002")});
    drumlet::writeIndex(directory, drumlet::PoolIndex{task.guid, {"00000001.PF", "B9002.PF"}, {}});
    for (const auto& entry : std::filesystem::directory_iterator(madeDirectory(synchDirectory))) {
      const std::string name = entry.path().filename().string();
      if (entry.is_regular_file() && name != "synch.dat" && name != "synch.mir") std::filesystem::remove(entry.path());
    }
  }

  // The blocks the pool's index names, each file read whole; a file that
  // cannot be read, or a block whose digest fails, is a failure.
  std::multiset<std::uint32_t> blocksNamed(const std::string& indexFolder) {
    std::multiset<std::uint32_t> held;
    const std::string directory = madeDirectory(indexFolder);
    drumlet::PoolIndex index;
    const std::string unread = vault_test::raisedText([&] {
      if (!drumlet::readIndex(directory, index)) throw std::runtime_error("no pool index");
    });
    EXPECT_EQ("", unread) << "the pool's index";
    for (const std::string& file : index.files) {
      std::vector<drumlet::Block> blocks;
      EXPECT_EQ("", vault_test::raisedText(
                        [&] { blocks = drumlet::readPoolFile(drumlet::poolFilePath(directory, index, file)); }))
          << file;
      for (const drumlet::Block& block : blocks) {
        EXPECT_TRUE(drumlet::digestMatches(block)) << file << ": block of safeset " << block.safeset;
        held.insert(block.safeset);
      }
    }
    return held;
  }
};

// The engine's optimize compacts the pool through one task transaction of
// the task (its first file's blocks moved into its last, the index
// rewritten, the first file deleted), its working copies written as an
// engine writes them, never flushed. The power is cut after each of its
// steps. After every cut the task's set opens, once the playback that an
// opening submits has run where the cut left a log, and the pool's index
// names whole files holding every block the pool held, each once.
TEST_F(TaskTransactionVaultTest, APowerCutAtAnyStepOfACompactionLeavesThePoolWholeAndTheSetOpen) {
  vault_test::NoPlaybackJobs noPlaybackJobs;
  taskPool(task, kPool);
  const std::string indexFolder = onlinePoolDirectory(kPool, task);
  synchFiles(synchDirectory,
             {std::make_tuple(1u, VSynchEntry::ONLINE, std::string(kPool)),
              std::make_tuple(9001u, VSynchEntry::ONLINE, std::string(kPool)),
              std::make_tuple(9002u, VSynchEntry::ONLINE, std::string(kPool))},
             task.guid);
  const std::multiset<std::uint32_t> every = {1, 2, 3, 4, 9001, 9002};
  const auto descriptor = boost::make_shared<Pool::OnlinePoolStorageDescriptor>(kPool, task);
  const auto factory =
      Pool::PoolFactory::getPoolFactory(static_cast<PoolVersion>(descriptor->getPoolRecord().poolVersion));
  int logsLeft = 0;
  for (int steps = 0;; ++steps) {
    ASSERT_LT(steps, 200) << "the compaction never finished";
    SCOPED_TRACE("power cut after " + std::to_string(steps) + " steps");
    backedUpPool(indexFolder);
    Pool::PoolOperationCommand command;
    command.command = Pool::PoolOperationCommand::Optimize;
    command.task = boost::make_shared<DataObjects::TaskDataObject>(task);
    command.poolDescriptor = descriptor;
    std::vector<Pool::PoolOperationCommand> followUps;
    power_loss::start(steps);
    const std::string error =
        vault_test::raisedText([&] { factory->createOperationExecutor(command)->execute(followUps); });
    const bool finished = power_loss::steps_taken() < steps;
    power_loss::cut();

    if (existsAt(logPath())) {
      ++logsLeft;
      VSynchSet refused(VSynchSet::IncludePartialEntries, false);
      EXPECT_EQ("Task has unfinished transaction", vault_test::raisedText([&] { refused.Open(task, false); }));
      EXPECT_EQ("", vault_test::raisedText([&] { Pool::TaskTransaction(task, "").playback(); }));
    }
    VSynchSet set(VSynchSet::IncludePartialEntries, false);
    EXPECT_EQ("", vault_test::raisedText([&] { set.Open(task, false); }));
    EXPECT_NE(nullptr, set.FindEntry(9001));
    EXPECT_EQ(every, blocksNamed(indexFolder));
    if (finished) {
      EXPECT_EQ("", error);
      drumlet::PoolIndex index;
      ASSERT_TRUE(drumlet::readIndex(madeDirectory(indexFolder), index));
      EXPECT_EQ(std::vector<std::string>{"B9002.PF"}, index.files) << "the pool was not compacted";
      break;
    }
  }
  EXPECT_LT(0, logsLeft) << "no cut fell between the log and its removal";
}

// A backup's set saved through a task transaction whose commit is killed at
// its first rename, its log written; the vault then deletes the task (its
// rows, the folder's files staying), and the agent asks for the task again
// with its own GUID. The making clears the log and the working copies with
// a warning, as a deleted task's other leftovers go, and makes the set; the
// killed commit's safeset is never played over it.
TEST_F(TaskTransactionVaultTest, AMakingWithADeletedTasksOwnGuidClearsTheTransactionItLeft) {
  vault_test::NoPlaybackJobs noPlaybackJobs;
  VSynchSet::createNew(task, synchDirectory, false, DataObjects::ReplicationDirection(0));
  {
    Pool::TaskTransaction transaction(task, "");
    {
      VSynchSet set(VSynchSet::IncludePartialEntries, false);
      set.setTaskTransaction(&transaction);
      set.Open(task, true);
      set.AddEntry(vault_test::newSynchEntry(9100, 0, VSynchEntry::ONLINE));
      set.Close(true, nullptr);
    }
    vault_test::ForkedChild commit([&](vault_test::ForkedChild&) {
      vault_test::injectFileFailures("MoveFileEx=kill+1");
      transaction.commit();
      return 0;
    });
    ASSERT_EQ(-1, commit.wait()) << "the commit was not killed at its first rename";
  }
  ASSERT_TRUE(existsAt(logPath())) << "the killed commit left no log";
  // The log, its trace and the set's two working copies.
  ASSERT_EQ(4u, Pool::transactionFilesIn(synchDirectory).size());

  DatabaseInterfaces::DbInterfaceManager manager;
  DatabaseInterfaces::AdministratorInterface& administrator = *manager.administratorInterface();
  ASSERT_TRUE(administrator.removeTaskByTaskID(task.id));
  DataObjects::TaskDataObject again = task;
  again.id = 0;
  EXPECT_EQ("", vault_test::raisedText([&] {
              DatabaseInterfaces::addTaskWithSynch(administrator, task.computerId, again, false,
                                                   DataObjects::ReplicationDirection(0));
            }));
  ASSERT_NE(0u, again.id);
  EXPECT_NE(task.id, again.id);
  ASSERT_EQ(synchDirectory, synchFolderOf(again.guid)) << "the task asked for again has another folder";
  EXPECT_FALSE(existsAt(logPath()));
  EXPECT_EQ(std::vector<std::string>(), Pool::transactionFilesIn(synchDirectory));
  EXPECT_EQ(4u, countLogged("by a transaction of task " + task.guid +
                            ", whose earlier row the vault deleted, before task 'Daily' is made there"));
  VSynchSet set(VSynchSet::IncludePartialEntries, false);
  EXPECT_EQ("", vault_test::raisedText([&] { set.Open(again, false); }));
  EXPECT_EQ(nullptr, set.FindEntry(9100)) << "the deleted task's working copy was played over the new set";
  EXPECT_TRUE(sameTaskGuid(again.guid, taskGuidInHeader(synchDirectory + "synch.dat")));
}

// Two makings of one task (one GUID and name under one computer) at once,
// each in a process of its own, started together: one makes the task, and
// the other is refused saying that the task exists, not in the database's
// words.
TEST_F(TaskTransactionVaultTest, OfTwoMakingsOfOneTaskAtOnceTheLoserSaysTheTaskExists) {
  constexpr int kMade = 0, kToldExists = 2, kOtherwise = 3;
  for (unsigned round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    DataObjects::TaskDataObject wanted = task;
    wanted.id = 0;
    wanted.guid = vault_test::guidOf(8700 + round);
    wanted.name = "Raced" + std::to_string(round);
    const std::string exists = "Could not create new task '" + wanted.name + "': task '" + wanted.name + "' of GUID " +
                               wanted.guid + " exists in the vault already, under computer " +
                               std::to_string(task.computerId);
    const auto making = [&](vault_test::ForkedChild& self) {
      DataObjects::TaskDataObject made = wanted;
      DatabaseInterfaces::DbInterfaceManager manager;
      self.ready_and_wait();
      const std::string raised = vault_test::raisedText([&] {
        DatabaseInterfaces::addTaskWithSynch(*manager.administratorInterface(), task.computerId, made, false,
                                             DataObjects::ReplicationDirection(0));
      });
      if (raised.empty()) return kMade;
      if (raised == exists) return kToldExists;
      std::printf("the losing making raised: %s\n", raised.c_str());
      std::fflush(stdout);
      return kOtherwise;
    };
    vault_test::ForkedChild first(making), second(making);
    ASSERT_TRUE(first.await_ready() && second.await_ready());
    first.go();
    second.go();
    const std::multiset<int> answers = {first.wait(), second.wait()};
    EXPECT_EQ((std::multiset<int>{kMade, kToldExists}), answers);
    EXPECT_EQ("1", count("SELECT count(*) FROM task WHERE GUID = $1::uuid", {wanted.guid}));
  }
}

}  // namespace
