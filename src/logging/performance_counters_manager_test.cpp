#include "logging/performance_counters_manager.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "foundation/settings.h"
#include "logging/performance_counter_group_instance.h"
#include "logging/performance_instance_counter.h"
#include "platform/event_log.h"
#include "tests/standins/tibbolt_counters_file.h"
#include "tests/support/counter_library.h"

namespace {

using tibbolt_standin::CountersView;

// The full text as logged: reportInitFailure supplies the sentence and the constructor the quoted
// reason, so a change of wording there must be made here too.
const char kMissingEntryPoints[] =
    "Could not initialize Tarnex performance counters due to: 'Couldn't find all exported functions in Tibbolt.dll'";

// Loads the counter library from `directory` (a sub-directory of the
// stand-ins) and collects the event-log entries.
class CountersManagerTest : public ::testing::Test {
 protected:
  // In place before the manager exists, because its constructor is what reports.
  void SetUp() override { platform::set_event_sink(events); }
  void TearDown() override {
    // The counters are torn down while the sink is still set; only then is it removed.
    vault_test::destroyCounters();
    platform::set_event_sink(nullptr);
  }
  static void libraryFrom(const std::string& directory) { vault_test::loadLibrariesFrom(directory); }
  // GoogleTest builds a new fixture for each test, so the records start out empty.
  std::shared_ptr<platform::MemoryEventSink> events = std::make_shared<platform::MemoryEventSink>();
};

TEST_F(CountersManagerTest, CountsGoToTheLibraryAndInstancesCloseWithTheirOwners) {
  libraryFrom(vault_test::standin_dir());
  PerformanceCountersManager& manager = PerformanceCountersManager::instance();
  ASSERT_TRUE(manager.isDllLoaded());
  CountersView view;
  {
    auto loc = std::make_shared<PerformanceCounterGroupInstance>(Tibbolt::StorageLocationGroup, "c:\\vault\\loc1");
    // Fatal, because the calls below need a real instance to count in.
    ASSERT_NE(loc->getId(), PerformanceCountersManager::kNoInstance);
    EXPECT_EQ(loc->getType(), Tibbolt::StorageLocationGroup);
    manager.incrementInstanceCounter(static_cast<Tibbolt::CounterType>(11), loc->getId());
    // The enum names only a few counters. Its underlying type is fixed, so other numbers can be
    // cast to it, and the manager passes them on unread.
    manager.incrementInstanceCounterByValue(static_cast<Tibbolt::CounterType>(40), loc->getId(), 4096);
    // A negative value other than -1 shows that the sign survives and that the answer is not the
    // one for an unreadable counter.
    manager.setInstanceCounterValue(static_cast<Tibbolt::CounterType>(30), loc->getId(), -3);
    EXPECT_EQ(view.value(Tibbolt::StorageLocationGroup, "c:\\vault\\loc1", 11), 1);
    EXPECT_EQ(view.value(Tibbolt::StorageLocationGroup, "c:\\vault\\loc1", 40), 4096);
    EXPECT_EQ(manager.getRawInstanceCounterValue(static_cast<Tibbolt::CounterType>(30), loc->getId()), -3);
  }
  EXPECT_EQ(view.find(Tibbolt::StorageLocationGroup, "c:\\vault\\loc1"), -1);  // closed by its destructor

  // Deleting and creating reach the library in that order; nothing was reported.
  manager.createCounters();
  EXPECT_EQ(view.file().deleteCalls.load(), 1u);
  EXPECT_EQ(view.file().createCalls.load(), 1u);
  EXPECT_TRUE(events->records().empty());
}

TEST_F(CountersManagerTest, GlobalCountersAddSubtractAndSet) {
  libraryFrom(vault_test::standin_dir());
  PerformanceGlobalCounter counter(static_cast<Tibbolt::CounterType>(20));
  // The total runs 1, 2, 12, 11 and then 7. The assignment further down replaces it with 100, and
  // the last decrement leaves 99.
  ++counter;
  counter++;
  counter += 10;
  --counter;
  counter -= 4;
  EXPECT_EQ(counter.getRawValue(), 7);
  counter = 100;
  counter--;
  EXPECT_EQ(CountersView().global(20), 99);
}

TEST_F(CountersManagerTest, WithoutTheLibraryNothingCountsAndNothingIsReported) {
  libraryFrom(vault_test::noLibraries());
  PerformanceCountersManager& manager = PerformanceCountersManager::instance();
  EXPECT_FALSE(manager.isDllLoaded());
  {
    PerformanceCounterGroupInstance instance(Tibbolt::StorageLocationGroup, "c:\\vault\\loc1");
    // With this id the destructor returns before it asks for the manager.
    EXPECT_EQ(instance.getId(), 0xFFFFFFFFu);
    manager.incrementInstanceCounter(static_cast<Tibbolt::CounterType>(11), instance.getId());
    EXPECT_EQ(manager.getRawInstanceCounterValue(static_cast<Tibbolt::CounterType>(11), instance.getId()), -1);
    EXPECT_EQ(manager.getRawCounterValue(static_cast<Tibbolt::CounterType>(11)), -1);
  }
  // Both pointers are null here, so createCounters returns before deleting or creating.
  manager.createCounters();
  manager.deleteOrphanInstances(Tibbolt::StorageLocationInstances, {});
  EXPECT_TRUE(events->records().empty());
}

// A library without one entry point: only a missing one other than
// "deleteOrphanInstances" is reported, once, and the rest still counts.
TEST_F(CountersManagerTest, AMissingEntryPointIsReportedOnceAndTheRestStillCounts) {
  struct Case {
    const char* directory;
    PerformanceCountersManager::EntryPoint missing;
    // How many event-log entries the constructor should write for this library.
    std::size_t events;
  } cases[] = {
      {"tibbolt-noorphans", PerformanceCountersManager::kDeleteOrphanInstances, 0},
      {"tibbolt-noclose", PerformanceCountersManager::kCloseInstance, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.directory);
    // Both passes share one sink, so the first pass's records must not count towards the second.
    events->clear();
    libraryFrom(vault_test::standin_dir() + "/" + c.directory);
    PerformanceCountersManager& manager = PerformanceCountersManager::instance();
    ASSERT_TRUE(manager.isDllLoaded());
    EXPECT_FALSE(manager.isBound(c.missing));
    for (int i = 0; i < PerformanceCountersManager::kEntryPointCount; ++i) {
      if (i != c.missing) {
        EXPECT_TRUE(manager.isBound(static_cast<PerformanceCountersManager::EntryPoint>(i)));
      }
    }
    {
      // Named after the directory, so the two passes do not add to the same instance and each
      // reads back 3. The inner block ends the instance while its manager still exists; in the
      // "tibbolt-noclose" pass its destructor finds no function to call.
      PerformanceCounterGroupInstance instance(Tibbolt::BoundedBufferGroup, c.directory);
      manager.incrementInstanceCounterByValue(Tibbolt::BoundedBufferItems, instance.getId(), 3);
      manager.deleteOrphanInstances(Tibbolt::StorageLocationInstances, {"default"});  // does nothing when missing
      EXPECT_EQ(manager.getRawInstanceCounterValue(Tibbolt::BoundedBufferItems, instance.getId()), 3);
    }
    const std::vector<platform::EventRecord> records = events->records();
    // Fatal, so that records[0] is not read from an empty list.
    ASSERT_EQ(records.size(), c.events);
    if (c.events) {
      EXPECT_EQ(records[0].source, "Tarnex Performance counters");
      EXPECT_EQ(records[0].eventId, 4099u);
      EXPECT_EQ(records[0].strings, (std::vector<std::string>{"QOLT", kMissingEntryPoints}));
    }
    // The next pass needs a new manager, since an existing one keeps the library it was
    // constructed with.
    PerformanceCountersManager::destroy();
  }
}

TEST_F(CountersManagerTest, DisabledCountingStillLetsTheCountersBeManaged) {
  libraryFrom(vault_test::standin_dir());
  // Set before instance(), as the constructor reads it just once.
  sys_setconfignum("EnablePerformanceCounters", 0);
  PerformanceCountersManager& manager = PerformanceCountersManager::instance();
  ASSERT_TRUE(manager.isDllLoaded());
  EXPECT_FALSE(manager.isEnabled());
  // Disabled counting answers like an unbound function: kNoInstance here and -1 for the raw value
  // below, although the library is loaded.
  EXPECT_EQ(manager.getInstanceId(Tibbolt::StorageLocationGroup, "c:\\x"), 0xFFFFFFFFu);
  manager.incrementInstanceCounter(static_cast<Tibbolt::CounterType>(11), 0);
  manager.incrementCounter(static_cast<Tibbolt::CounterType>(11));
  EXPECT_EQ(manager.getRawInstanceCounterValue(static_cast<Tibbolt::CounterType>(11), 0), -1);

  // These go through entry(), which ignores the setting, so the library sees one reset, one create
  // and one orphan call.
  manager.resetCounters();
  manager.createCounters();
  manager.deleteOrphanInstances(Tibbolt::StorageLocationInstances, {"default"});
  CountersView view;
  EXPECT_EQ(view.global(11), 0);
  EXPECT_EQ(view.value(0, 11), 0);
  EXPECT_EQ(view.file().resetCalls.load(), 1u);
  EXPECT_EQ(view.file().createCalls.load(), 1u);
  EXPECT_EQ(view.file().orphanCalls.load(), 1u);
}

}  // namespace
