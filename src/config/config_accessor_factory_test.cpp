/*
 * Exercises the accessor factory directly and through the two adapter kinds, mainly to settle who
 * owns the interface an adapter holds. The tests share one process-wide factory, so what one
 * leaves behind is seen by the next. For that reason none of them switches the process to shared
 * memory, and the database test removes its creator at the end.
 */
#include "config/config_accessor_factory.h"

#include <gtest/gtest.h>

#include <thread>

#include "config/global_setting_helper_adapter.h"
#include "config/reg_config_accessor.h"
#include "tests/support/memory_global_settings.h"

namespace {

using Factory = CConfigAccessorFactory;
using RegAdapter = CGlobalSettingHelperAdapter<CRegFactoryRetriever>;
using DbAdapter = CGlobalSettingHelperAdapter<CDBFactoryRetriever>;

TEST(ConfigAccessorFactory, UndefinedTypeRaisesAndTheFactoryStaysUsable) {
  try {
    // 2 is the first value past the two valid slots.
    Factory::instance().GetConfigAccessor(static_cast<Factory::EConfigAccessors>(2));
    FAIL() << "no exception";
  } catch (const std::exception& error) {
    EXPECT_STREQ(error.what(), "Undefined Config Accessor type");
  }
  CConfigAccessor* fromThread = nullptr;
  // Asking from another thread shows that the exception released the factory's mutex; had it
  // stayed locked, the join would not return.
  std::thread([&] { fromThread = Factory::instance().GetConfigAccessor(Factory::RegistryAccessor); }).join();
  EXPECT_NE(dynamic_cast<CRegConfigAccessor*>(fromThread), nullptr);
}

TEST(ConfigAccessorFactory, RegistryIsTheDefaultAndAdaptersShareIt) {
  EXPECT_EQ(Factory::instance().GetDefaultAccessorType(), Factory::RegistryAccessor);
  // The temporary adapter is gone after this statement, but the pointer stays valid because the
  // factory owns the accessor.
  DatabaseInterfaces::GlobalSettingInterface* first = RegAdapter().get();
  RegAdapter second;
  EXPECT_EQ(second.get(), first);
  EXPECT_FALSE(second.destroysAdapter());
  EXPECT_EQ(second.get(), Factory::instance().GetConfigAccessor(Factory::RegistryAccessor));
  second->updateGlobalSetting("Shared", std::int32_t{3});  // the accessor is still alive
}

TEST(ConfigAccessorFactory, ThreadsRacingGetOneAccessor) {
  std::vector<CConfigAccessor*> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    // Each thread writes its own element, and the joins come before the reads, so the vector needs
    // no lock.
    threads.emplace_back([&seen, i] { seen[i] = Factory::instance().GetConfigAccessor(Factory::RegistryAccessor); });
  }
  for (std::thread& t : threads) t.join();
  for (CConfigAccessor* accessor : seen) EXPECT_EQ(accessor, seen[0]);
}

TEST(ConfigAccessorFactory, DestroyEndsTheFactoryAndTheNextUseMakesANewOne) {
  // Makes sure there is a factory to destroy; the second destroy finds none and raises.
  Factory::instance();
  Factory::destroy();
  EXPECT_THROW(Factory::destroy(), std::runtime_error);
  RegAdapter()->updateGlobalSetting("After", std::int32_t{1});
  std::int32_t value = 0;
  RegAdapter()->getGlobalSetting("After", value, 0);
  EXPECT_EQ(value, 1);
}

TEST(ConfigAccessorFactory, DatabaseAdapterBuiltWithATypeHoldsTheProcessAccessor) {
  // Given a type, even the database adapter borrows the factory's accessor and must not delete it.
  DbAdapter adapter(Factory::RegistryAccessor);
  EXPECT_EQ(adapter.get(), Factory::instance().GetConfigAccessor(Factory::RegistryAccessor));
  EXPECT_FALSE(adapter.destroysAdapter());
}

TEST(ConfigAccessorFactory, DatabaseAdapterOwnsANewInterfaceOfTheDatabase) {
  using vault_test::MemoryVaultInfoFactory;
  EXPECT_THROW(DbAdapter(), std::runtime_error);  // no database yet
  MemoryVaultInfoFactory::install();
  MemoryVaultInfoFactory::values()["ReplicationEnabled"] = "1";
  // The counters run for the whole process, so the test compares against their values at this
  // point.
  const int releasedBefore = MemoryVaultInfoFactory::released();
  const int destroyedBefore = vault_test::MemoryGlobalSettings::destroyed();
  {
    DbAdapter adapter;
    EXPECT_TRUE(adapter.destroysAdapter());
    EXPECT_EQ(MemoryVaultInfoFactory::released(), releasedBefore + 1);  // the factory goes at once
    bool enabled = false;
    EXPECT_EQ(adapter->getGlobalSetting("ReplicationEnabled", enabled, false),
              DatabaseInterfaces::ConfigSourceDatabase);
    EXPECT_TRUE(enabled);
    std::int32_t days = 0;
    adapter->getGlobalSetting("RetentionDays", days, 30);
    // No RetentionDays is stored yet, so the default of 30 comes back.
    EXPECT_EQ(days, 30);
    adapter->updateGlobalSetting("RetentionDays", std::int32_t{45});
    DbAdapter other;
    EXPECT_NE(other.get(), adapter.get());
    other->getGlobalSetting("RetentionDays", days, 30);
    // The two adapters hold separate interfaces over the same stored values, so the second reads
    // the 45 written through the first.
    EXPECT_EQ(days, 45);
  }
  // Leaving the block destroys both adapters, and each deletes the interface it owns.
  EXPECT_EQ(vault_test::MemoryGlobalSettings::destroyed(), destroyedBefore + 2);
  EXPECT_EQ(MemoryVaultInfoFactory::values()["RetentionDays"], "45");
  DatabaseInterfaces::setFactoryCreator(nullptr);
}

TEST(ConfigAccessorFactory, RegConfigSwitchOneKeepsTheRegistry) {
  // The result tells whether the process was switched, so a true text gives false.
  EXPECT_FALSE(Factory::applyRegConfigSwitch("1"));
  EXPECT_FALSE(Factory::applyRegConfigSwitch("+1"));
  EXPECT_EQ(Factory::instance().GetDefaultAccessorType(), Factory::RegistryAccessor);
  // Text that is no bool raises before anything is switched, which the next line confirms.
  EXPECT_ANY_THROW(Factory::applyRegConfigSwitch("yes"));
  EXPECT_EQ(Factory::instance().GetDefaultAccessorType(), Factory::RegistryAccessor);
}

}  // namespace
