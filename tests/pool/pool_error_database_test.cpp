// Pool errors numbered by the Pool rows of the vault database, reached
// through the stand-in database library; the stand-in engine's executors
// raising them over a pool of its own format.

#include "pool/pool_error.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "database/db_interface_manager.h"
#include "database/pool_data_object.h"
#include "pool/pool_factory.h"
#include "tests/pool/pool_database_fixture.h"
#include "tests/pool/pool_engine_fixture.h"
#include "tests/standins/drumlet/drumlet_engine.h"
#include "tests/standins/drumlet/drumlet_pool_files.h"
#include "tests/support/raised_text.h"
#include "tests/support/vault_database.h"

namespace {

using Pool::PoolError;

// Checks how pool errors get their number, text and identity, and that the engine raises them from
// real pool files. The constructor of an error looks up the pool's version by GUID in the Pool
// table, so the rows added in SetUp decide the numbers expected later. Several tests rename that
// table to prove when the database is asked and when not, and they rename it back before they end.
// The last test runs engine commands over files on disk and catches the same errors as they come
// out of the executors.
class PoolErrorDatabaseTest : public vault_test::PoolDatabaseTest {
 protected:
  void SetUp() override {
    PoolDatabaseTest::SetUp();
    if (IsSkipped()) return;
    // The versions show up in the upper half of the error numbers: 50 is 0x32 and 60 is 0x3C.
    sql->exec("INSERT INTO Pool (PoolGUID, PoolVersion) VALUES ('{pool-50}', 50), ('{pool-60}', 60)");
  }
  // Log lines stay for the whole test, so a caller who wants the effect of one step compares the
  // count before and after it.
  static std::size_t unknownPoolTraces(const std::string& guid) {
    return countLogged("Generated Pool Error for unknown pool: '" + guid + "'");
  }
};

// An engine's error that sets the context pointer.
class EngineError : public PoolError {
 public:
  // Kind 1 on a version-60 pool gives 0x3C0001. The context pointer and the child error are set
  // here because the copy test needs fields that a plain PoolError leaves empty.
  EngineError(const std::string& pool, void* context) : PoolError(pool, "{job}", 1, std::string("engine")) {
    context_ = context;
    addChildError(std::runtime_error("cause"));
  }
};

// The number is the pool's version shifted left by 16 bits plus the kind of error. Version 50 with
// kind 1 is 50 * 65536 + 1 = 3276801. An unknown or empty GUID counts as version 51, so kind 2
// gives 0x330002, or 3342338. Without a text of its own, an error shows its number in decimal.
TEST_F(PoolErrorDatabaseTest, ErrorNumbersCarryThePoolsFormatVersion) {
  struct Case {
    const char* what;
    std::function<PoolError()> make;
    std::uint32_t number;
    const char* pool;
    const char* job;
    const char* text;
    const char* traced;  // the GUID of the unknown-pool trace line, or null
  } cases[] = {
      {"CRC error in a version-50 pool", [] { return Pool::CheckCrcError("{pool-50}", "{job}", "block %d", 3); },
       0x320000, "{pool-50}", "{job}", "block 3", nullptr},
      {"the GUID matched without regard to case", [] { return Pool::CheckCrcError("{POOL-50}", "{job}"); }, 0x320000,
       "{POOL-50}", "{job}", "Error Number=3276800", nullptr},
      {"a kind-1 error of a known pool", [] { return PoolError("{pool-50}", "{job}", 1); }, 0x320001, "{pool-50}",
       "{job}", "Error Number=3276801", nullptr},
      {"a version-60 pool", [] { return PoolError("{pool-60}", "{job}", 2, std::string("t")); }, 0x3C0002, "{pool-60}",
       "{job}", "t", nullptr},
      {"a GUID the database does not know", [] { return Pool::CheckCrcError("{nope}", "{job}", std::string("t")); },
       0x330000, "{nope}", "{job}", "t", "{nope}"},
      {"an empty pool GUID", [] { return Pool::CheckCrcError("", "{job}", "t"); }, 0x330000, "", "{job}", "t", ""},
      {"writers of a task", [] { return Pool::DisableTaskWritersError("{task}"); }, 0x330002, "", "{task}",
       "Error Number=3342338", ""},
      {"a task to disable", [] { return Pool::DisableTaskError("{task}", "off %s", "now"); }, 0x330001, "", "{task}",
       "off now", ""},
  };
  for (const Case& c : cases) {
    // Three cases trace the same empty GUID, so the total grows from case to case and only the
    // difference tells what this one logged.
    const std::size_t tracesBefore = c.traced ? unknownPoolTraces(c.traced) : 0;
    const PoolError error = c.make();
    EXPECT_EQ(error.getErrorNumber(), c.number) << c.what;
    EXPECT_EQ(error.getPoolGuid(), c.pool) << c.what;
    EXPECT_EQ(error.getJobGuid(), c.job) << c.what;
    EXPECT_STREQ(error.what(), c.text) << c.what;
    EXPECT_TRUE(error.matches(54, 4099)) << c.what;
    EXPECT_EQ(error.getParams(), nullptr) << c.what;
    if (c.traced) {
      EXPECT_EQ(unknownPoolTraces(c.traced), tracesBefore + 1) << c.what;
    }
  }
  // The open prefix covers both known pools at once: neither of them may be reported as unknown.
  EXPECT_EQ(countLogged("Generated Pool Error for unknown pool: '{pool-"), 0u);
}

// Reads a pool row together with the paths its location columns refer to. Only column 2 is filled,
// so only the middle entry has a path; the empty ones on either side read as "" with the value 4.
TEST_F(PoolErrorDatabaseTest, PoolRecordIsReadByGuidWithItsLocations) {
  const std::string group = sql->exec(
                                   "INSERT INTO storagegroups (VaultID, Type, Name, MaxPoolFileSize, MinPoolFileUsage) "
                                   "VALUES (7, 'O', 'online', 512, 85) RETURNING StorageGroupID")
                                .value();
  // The path formatting policy is 2, unlike the 4 of an empty location, so the middle location
  // value can be told apart below.
  const std::string location =
      sql->exec(
             "INSERT INTO storagelocations (StorageGroupID, StoragePolicyID, Path, ReadOnly, PathFormattingPolicy) "
             "SELECT $1, StoragePolicyID, 'C:\\pools', 0, 2 FROM storagePolicy WHERE StoragePolicyName = 'DATA' "
             "RETURNING LocationID",
             {group})
          .value();
  sql->exec(
      "INSERT INTO Pool (PoolGUID, PoolVersion, PhysicalPoolSize, UsedPoolSize, StorageLocation2ID) "
      "VALUES ('{pool-s}', 60, 4096, 1024, $1)",
      {location});
  const std::uint32_t task = vault_test::addVaultTask(*sql, "PC1");
  sql->exec("INSERT INTO secondarystorage (StorageLocationAlias, TaskID, poolGUID) VALUES ('S:\\x', $1, '{pool-s}')",
            {std::to_string(task)});

  DatabaseInterfaces::DbInterfaceManager manager;
  DataObjects::PoolDataObject pool;
  ASSERT_TRUE(manager.administratorInterface()->getPoolByGuid("{POOL-S}", pool));
  EXPECT_EQ(pool.poolGuid, "{pool-s}");
  EXPECT_TRUE(pool.poolFlag);  // a secondary storage row names it
  EXPECT_EQ(pool.poolVersion, 60);
  EXPECT_EQ(pool.physicalSize.GetInt64(), 4096);
  EXPECT_EQ(pool.usedSize.GetInt64(), 1024);
  EXPECT_EQ(pool.storageLocations, (std::vector<std::string>{"", "C:\\pools", ""}));
  EXPECT_EQ(pool.locationValues, (std::vector<std::int32_t>{4, 2, 4}));

  // The same record object is filled again on purpose: the flag and the path from the first pool
  // must not survive the second read.
  ASSERT_TRUE(manager.administratorInterface()->getPoolByGuid("{pool-50}", pool));
  EXPECT_FALSE(pool.poolFlag);
  EXPECT_EQ(pool.poolVersion, 50);
  EXPECT_EQ(pool.storageLocations, std::vector<std::string>(3));
  // The quote belongs to the GUID being sought. If it were pasted into the SQL text, the condition
  // would hold for every row and a pool would be found.
  EXPECT_FALSE(manager.administratorInterface()->getPoolByGuid("{pool-50}' OR ''='", pool));
}

// Text built from a format is limited to 8191 characters, whichever constructor formats it. The
// 10000 characters go well past that, and the rest is dropped without an error.
TEST_F(PoolErrorDatabaseTest, FormattedTextIsCutAt8191Characters) {
  const std::string longText(10000, 'x');
  const std::function<PoolError()> formatted[] = {
      [&] { return PoolError("{pool-50}", "{job}", 0, "%s", longText.c_str()); },
      [&] { return Pool::CheckCrcError("{pool-50}", "{job}", "%s", longText.c_str()); },
      [&] { return Pool::DisableTaskError("{task}", "%s", longText.c_str()); },
      [&] { return Pool::DisableTaskWritersError("{task}", "%s", longText.c_str()); },
  };
  for (const auto& make : formatted) {
    const PoolError error = make();
    EXPECT_EQ(std::strlen(error.what()), 8191u);
    // The mask keeps the version half of the number and drops the kind, which differs among the
    // four. Errors about a task carry no pool GUID and so count as version 51.
    EXPECT_EQ(error.getErrorNumber() & 0xFFFF0000u, error.getPoolGuid().empty() ? 0x330000u : 0x320000u);
  }
  // A ready text is taken as it stands.
  EXPECT_EQ(std::strlen(Pool::CheckCrcError("", "{job}", longText).what()), 10000u);
}

TEST_F(PoolErrorDatabaseTest, CopiesKeepEveryFieldWithoutAskingTheDatabase) {
  int context = 0;
  const EngineError original("{pool-60}", &context);
  // Copies ask nothing of the database: it is gone.
  sql->exec("ALTER TABLE Pool RENAME TO pool_gone");
  const PoolError copy(original);
  // This error names no pool, so it can be built while the table is gone. Its own number and job
  // GUID must be fully replaced by the assignment.
  PoolError assigned = Pool::DisableTaskError("{other}");
  assigned = original;
  for (const PoolError* error : {&copy, static_cast<const PoolError*>(&assigned)}) {
    EXPECT_EQ(error->getErrorNumber(), 0x3C0001u);
    EXPECT_EQ(error->getPoolGuid(), "{pool-60}");
    EXPECT_EQ(error->getJobGuid(), "{job}");
    // The pointer itself is copied, not what it points to, so the context has to outlive the
    // copies that are asked for it.
    EXPECT_EQ(error->getParams(), &context);
    EXPECT_STREQ(error->what(), "engine");
    ASSERT_EQ(error->getCausingErrors().size(), 1u);
    EXPECT_STREQ(error->getCausingErrors().front().what(), "cause");
  }
  sql->exec("ALTER TABLE pool_gone RENAME TO Pool");
}

// When the lookup of the version fails, the database's own exception leaves the constructor and no
// pool error comes into being. A caller who catches only PoolError will therefore not see it.
TEST_F(PoolErrorDatabaseTest, DatabaseFailureLeavesTheConstructor) {
  sql->exec("ALTER TABLE Pool RENAME TO pool_gone");
  const std::string text = vault_test::raisedText([] {
    try {
      // A PoolError caught here would mean that the failed lookup was hidden, so it is reported as
      // a failure; the database exception passes on to raisedText.
      Pool::CheckCrcError("{pool-50}", "{job}", "never built");
    } catch (const PoolError&) {
      ADD_FAILURE() << "a pool error was built";
    }
  });
  EXPECT_NE(text.find("relation \"pool\" does not exist"), std::string::npos) << text;
  // Without a pool GUID nothing is asked.
  EXPECT_EQ(Pool::DisableTaskWritersError("{task}").getErrorNumber(), 0x330002u);
  sql->exec("ALTER TABLE pool_gone RENAME TO Pool");
}

// Runs verify, index check and delete on one pool of three blocks, two of safeset 1 and one of
// safeset 2. The steps build on each other: the damage done to a block of safeset 1 is removed by
// deleting that safeset, so the last verify passes again.
TEST_F(PoolErrorDatabaseTest, EngineVerifiesDeletesAndChecksItsOwnPoolFiles) {
  const std::string directory = vault_test::root() + "/drives/c/pools/p1";
  vault_test::make_dirs(directory);
  drumlet::writeIndex(directory, {"{task-1}", {"00000001.PF"}, {}});
  drumlet::writePoolFile(directory + "/00000001.PF", {drumlet::makeBlock(1, "alpha"), drumlet::makeBlock(1, "beta"),
                                                      drumlet::makeBlock(2, "gamma")});
  vault_test::useEngineDirectory(vault_test::standin_dir());
  boost::shared_ptr<Pool::PoolFactory> factory = Pool::PoolFactory::getPoolFactory(static_cast<PoolVersion>(50));
  Pool::PoolOperationCommand command;
  command.task.reset(new DataObjects::TaskDataObject());
  command.task->guid = "{task-1}";
  // The GUID ties the files to the version-50 row, which gives the CRC error its number, while the
  // fixed location leads the engine straight to the folder.
  command.poolDescriptor.reset(new vault_test::FixedPoolDescriptor("{pool-50}", "C:\\pools\\p1"));
  std::vector<Pool::PoolOperationCommand> followUps;
  // Each run makes a new executor from the shared command, so changes to its task or safesets take
  // effect at the next run. Follow-up commands gather in one list over all runs.
  auto run = [&](std::int32_t code) {
    command.command = code;
    factory->createOperationExecutor(command)->execute(followUps);
  };

  run(Pool::PoolOperationCommand::Verify);
  run(drumlet::kCheckIndexCode);
  {
    // One byte of the second block's data turned.
    std::fstream file(directory + "/00000001.PF", std::ios::in | std::ios::out | std::ios::binary);
    // The sum skips 4 bytes at the start, the 24 bytes before the first block's data, "alpha" with
    // 5, another 24 and one letter. That is offset 58, the "e" of "beta". The stream closes at the
    // end of the scope, before the next verify reads the file.
    file.seekp(4 + 24 + 5 + 24 + 1);
    file.put('E');
  }
  try {
    run(Pool::PoolOperationCommand::Verify);
    FAIL() << "the turned byte passed";
  } catch (const Pool::CheckCrcError& e) {
    EXPECT_EQ(e.getErrorNumber(), 0x320000u);
    EXPECT_EQ(e.getPoolGuid(), "{pool-50}");
    EXPECT_EQ(e.getJobGuid(), "{task-1}");
    // Blocks are counted from 0, so the damaged second block is block 1.
    EXPECT_STREQ(e.what(), "Drumlet: block 1 of 00000001.PF fails its MD5");
  }

  command.safesets = {1};
  // Deleting safeset 1 takes out "alpha" and the damaged "beta" without stopping at the bad block.
  // Only "gamma" of safeset 2 is left.
  run(Pool::PoolOperationCommand::DeleteSafesets);
  const std::vector<drumlet::Block> left = drumlet::readPoolFile(directory + "/00000001.PF");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].data, "gamma");
  run(Pool::PoolOperationCommand::Verify);

  // The index on disk still names {task-1}, so the check under another task must refuse it. The
  // error is about the task and names no pool, hence 0x330001 rather than a version-50 number.
  command.task->guid = "{task-2}";
  try {
    run(drumlet::kCheckIndexCode);
    FAIL() << "another task's index passed";
  } catch (const Pool::DisableTaskError& e) {
    EXPECT_EQ(e.getErrorNumber(), 0x330001u);
    EXPECT_EQ(e.getJobGuid(), "{task-2}");
  }
  EXPECT_TRUE(followUps.empty());
}

}  // namespace
