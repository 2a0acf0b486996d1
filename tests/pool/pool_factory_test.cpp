// The pool engine factory against the stand-in engine, loaded by name.

#include "pool/pool_factory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "foundation/error.h"
#include "pool/pool_error.h"
#include "tests/pool/pool_engine_fixture.h"
#include "tests/support/raised_text.h"

namespace {

using Pool::PoolFactory;
using Pool::PoolOperationCommand;
using vault_test::drumletCounters;

class PoolFactoryTest : public ::testing::Test {
 protected:
  void SetUp() override { vault_test::useEngineDirectory(vault_test::standin_dir()); }

  // A directory of its own under VAULT_ROOT, empty.
  static std::string emptyDirectory(const std::string& name) {
    // Two tests share "no-engines" and put nothing in it; the test that copies a library in uses
    // "engines", so that a leftover file can't satisfy the others.
    const std::string directory = vault_test::root() + "/" + name;
    vault_test::make_dirs(directory);
    return directory;
  }

  // Only the guid is set on the task; the executors test compares it with the one in follow-ups
  // and in a raised pool error.
  static PoolOperationCommand commandOf(std::int32_t code, std::vector<std::string> parameters = {}) {
    PoolOperationCommand command;
    command.command = code;
    command.task.reset(new DataObjects::TaskDataObject());
    command.task->guid = "{task-1}";
    command.parameters = parameters;
    return command;
  }
};

TEST_F(PoolFactoryTest, VersionsBelowFiftyAreRefusedWithTheVersion) {
  // 49 is the last value below the limit, and -7 must be printed with its sign, as "(-7)".
  for (int version : {49, 0, -7}) {
    try {
      PoolFactory::getPoolFactory(static_cast<PoolVersion>(version));
      // FAIL records the failure and returns from the test, so the first version that isn't
      // refused ends the loop.
      FAIL() << version;
    } catch (const VaultUtilities::Error& e) {
      EXPECT_EQ(e.what(), "Request to create pool factory for unknown pool version (" + std::to_string(version) + ")");
      EXPECT_TRUE(e.matches(1, 4099));
    }
  }
  // The refusal comes before any library is touched.
  EXPECT_FALSE(drumletCounters().loaded);
}

TEST_F(PoolFactoryTest, EveryVersionFromFiftyLoadsTheOneEngine) {
  // 50 is the lowest version accepted.
  for (int version : {50, 51, 60}) {
    EXPECT_TRUE(PoolFactory::getPoolFactory(static_cast<PoolVersion>(version))) << version;
  }
  const vault_test::DrumletCounters counters = drumletCounters();
  EXPECT_TRUE(counters.loaded);
  EXPECT_EQ(counters.loads, 1);
  // Each factory is a temporary that dies with its own statement: three made, none live, and one
  // load behind them all.
  EXPECT_EQ(counters.made, 3);
  EXPECT_EQ(counters.live, 0);
}

TEST_F(PoolFactoryTest, AnotherSpellingOfTheNameLoadsNothingMore) {
  EXPECT_TRUE(PoolFactory::getPoolFactory("Drumlet.dll"));
  // A second load would now fail: nothing is to be found there.
  vault_test::useEngineDirectory(emptyDirectory("no-engines"));
  // The cached entry must be found regardless of case. A case-sensitive lookup would search the
  // empty directory and throw.
  EXPECT_TRUE(PoolFactory::getPoolFactory("DRUMLET.DLL"));
  EXPECT_TRUE(PoolFactory::getPoolFactory(static_cast<PoolVersion>(50)));
  EXPECT_EQ(drumletCounters().loads, 1);
  EXPECT_EQ(drumletCounters().made, 3);
  // A name of its own is no spelling of the engine's.
  EXPECT_EQ(vault_test::raisedText([] {
              // rfind with position 0 tests only the start of the text, so whatever follows "err="
              // is left open.
              PoolFactory::getPoolFactory("Drumlet2.dll");
            }).rfind("Could not load pool DLL: 'Drumlet2.dll', err=", 0),
            0u);
}

TEST_F(PoolFactoryTest, TwoFactoriesAreDistinctAndOutliveEachOther) {
  // Each order of destruction is tried: with 0 the second factory survives, with 1 the first.
  for (int destroyedFirst : {0, 1}) {
    boost::shared_ptr<PoolFactory> factories[2] = {PoolFactory::getPoolFactory("Drumlet.dll"),
                                                   PoolFactory::getPoolFactory("Drumlet.dll")};
    EXPECT_NE(factories[0].get(), factories[1].get());
    EXPECT_EQ(drumletCounters().live, 2);
    // This is the sole owner, so the factory is destroyed here and live drops from 2 to 1.
    factories[destroyedFirst].reset();
    EXPECT_EQ(drumletCounters().live, 1) << "the engine's destructor ran";
    boost::shared_ptr<PoolFactory>& other = factories[1 - destroyedFirst];
    std::vector<PoolOperationCommand> followUps;
    // The survivor must still run engine code: "follow=2" makes its executor append one command
    // with code 2.
    other->createOperationExecutor(commandOf(1, {"follow=2"}))->execute(followUps);
    ASSERT_EQ(followUps.size(), 1u);
    EXPECT_EQ(followUps[0].command, 2);
    // Back to zero live factories, which the next pass needs for its count of 2.
    other.reset();
    EXPECT_EQ(drumletCounters().live, 0);
  }
}

TEST_F(PoolFactoryTest, LibraryWithoutEntryPointFailsEveryCallAndIsNeverCached) {
  vault_test::useEngineDirectory(vault_test::standin_dir() + "/noexport");
  // Repeated calls show that the failed load leaves nothing behind that changes a later answer.
  for (int call = 0; call < 3; ++call) {
    try {
      PoolFactory::getPoolFactory("Drumlet.dll");
      FAIL() << call;
    } catch (const VaultUtilities::Error& e) {
      EXPECT_STREQ(e.what(), "Could not find pool entry point in DLL: 'Drumlet.dll', err=127");
      // The unknown-version, missing-entry and missing-library errors all match this same pair, so
      // only the text tells them apart.
      EXPECT_TRUE(e.matches(1, 4099));
    }
  }
  // Not cached: with the engine's own directory the real engine loads.
  vault_test::useEngineDirectory(vault_test::standin_dir());
  EXPECT_TRUE(PoolFactory::getPoolFactory("drumlet.dll"));
  // The three failed calls made no factory.
  EXPECT_EQ(drumletCounters().made, 1);
}

TEST_F(PoolFactoryTest, MissingLibraryPassesTheLoadErrorAndCachesNothing) {
  const std::string directory = emptyDirectory("engines");
  vault_test::useEngineDirectory(directory);
  for (int call = 0; call < 2; ++call) {
    try {
      PoolFactory::getPoolFactory("Drumlet.DLL");
      FAIL() << call;
    } catch (const VaultUtilities::Error& e) {
      // LibrarySearchPath's error as it stands, with the name as given.
      EXPECT_EQ(std::string(e.what()).rfind("Could not load pool DLL: 'Drumlet.DLL', err=126", 0), 0u) << e.what();
      EXPECT_TRUE(e.matches(1, 4099));
    }
  }
  EXPECT_FALSE(drumletCounters(directory).loaded);
  // The library is stored as libDrumlet.so although callers ask for "Drumlet.DLL"; the loader maps
  // the name.
  std::filesystem::copy_file(vault_test::standin_dir() + "/libDrumlet.so", directory + "/libDrumlet.so");
  EXPECT_TRUE(PoolFactory::getPoolFactory("Drumlet.DLL"));
  EXPECT_TRUE(drumletCounters(directory).loaded);
  EXPECT_FALSE(drumletCounters().loaded);
}

TEST_F(PoolFactoryTest, RacingFirstCallsShareOneLoadAndGetTheirOwnFactories) {
  constexpr int kThreads = 8;
  // Every thread spins until all eight have arrived, so that the first calls really overlap.
  std::atomic<int> ready{0};
  // Sized before the threads start: each thread writes only element n, which needs no lock as long
  // as the vectors don't grow.
  std::vector<boost::shared_ptr<PoolFactory>> factories(kThreads);
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int n = 0; n < kThreads; ++n) {
    threads.emplace_back([&, n] {
      ++ready;
      while (ready.load() < kThreads) std::this_thread::yield();
      // An exception leaving a thread function would end the process, so it is turned into text,
      // with "" for none.
      failures[n] = vault_test::raisedText([&] { factories[n] = PoolFactory::getPoolFactory("Drumlet.dll"); });
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::set<PoolFactory*> distinct;
  for (int n = 0; n < kThreads; ++n) {
    EXPECT_EQ(failures[n], "") << n;
    EXPECT_TRUE(factories[n]) << n;
    distinct.insert(factories[n].get());
  }
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kThreads));
  const vault_test::DrumletCounters counters = drumletCounters();
  EXPECT_EQ(counters.loads, 1);
  // The vector still holds all eight factories.
  EXPECT_EQ(counters.live, kThreads);
  // The lock covers the entry call: no two engine constructors ran at once.
  EXPECT_EQ(counters.mostConcurrentEntries, 1);
  // And the entry is cached: no further load is needed.
  vault_test::useEngineDirectory(emptyDirectory("no-engines"));
  EXPECT_TRUE(PoolFactory::getPoolFactory("Drumlet.dll"));
}

TEST_F(PoolFactoryTest, EngineExecutorsActOnTheCommandsParameters) {
  boost::shared_ptr<PoolFactory> factory = PoolFactory::getPoolFactory(static_cast<PoolVersion>(50));
  // One command is already in the list, to show that execute appends and doesn't replace.
  std::vector<PoolOperationCommand> followUps(1, commandOf(9));
  // Each "follow=" parameter appends one command and "other" is passed over: 1 + 2 = 3 entries.
  factory->createOperationExecutor(commandOf(3, {"follow=0", "other", "follow=100"}))->execute(followUps);
  ASSERT_EQ(followUps.size(), 3u);
  EXPECT_EQ(followUps[0].command, 9);
  EXPECT_EQ(followUps[1].command, 0);
  EXPECT_EQ(followUps[2].command, 100);
  EXPECT_TRUE(followUps[2].parameters.empty());
  EXPECT_EQ(followUps[2].task->guid, "{task-1}");

  // No pool GUID: the pool errors are numbered without the database.
  try {
    factory->createOperationExecutor(commandOf(2, {"raise=writers"}))->execute(followUps);
    FAIL();
  } catch (const Pool::DisableTaskWritersError& e) {
    EXPECT_EQ(e.getErrorNumber(), 0x330002u);
    EXPECT_EQ(e.getJobGuid(), "{task-1}");
  }
  try {
    // Parameters act in order, so "follow=3" is appended before "raise=error" throws. The list
    // goes from 3 to 4, as the earlier raise=writers call added nothing.
    factory->createOperationExecutor(commandOf(1, {"follow=3", "raise=error"}))->execute(followUps);
    FAIL();
  } catch (const Pool::PoolError&) {
    FAIL() << "a plain error came back as a pool error";
  } catch (const VaultUtilities::Error& e) {
    EXPECT_STREQ(e.what(), "Drumlet: failure asked for command 1");
  }
  EXPECT_EQ(followUps.size(), 4u) << "the follow-up before the failure stays";
  EXPECT_EQ(vault_test::raisedText([&] { factory->createOperationExecutor(commandOf(7))->execute(followUps); }),
            "Unknown commmand code 7");
}

}  // namespace
