// The satellite retention limits read from the vault database's global
// settings, reached through the stand-in library over PostgreSQL.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include "config/global_setting_helper_adapter.h"
#include "formats/synch_set.h"
#include "jobs/retention_processor.h"
#include "tests/support/synch_files.h"
#include "tests/support/vault_database.h"
#include "tests/support/vault_test_environment.h"

namespace {

// Five backups are written as synch files under this directory and a RetentionProcessor is asked
// which of them have expired under different global settings. setting() and unset() change the
// database, and expired() prepares the processor and drains its list into backup numbers. A
// processor keeps the limits it has read, so each change that should take effect needs a new one.
const char kDir[] = "C:\\Sync\\T";

class RetentionDatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string missing = vault_test::useVaultDatabase(sql);
    if (!missing.empty()) GTEST_SKIP() << missing;
    task.id = vault_test::addVaultTask(*sql, "PC1");
    task.name = "Daily";
    // The place on disk that stands for C:\Sync\T; it is made before the synch files are written
    // into it.
    vault_test::make_dirs(vault_test::root() + "/drives/c/Sync/T");
    // Five replicated online full backups that the normal rules keep.
    std::vector<VSynchEntry> entries;
    // Number n was taken on day n of May 2026, so 1 is the oldest and 5 the newest.
    for (std::uint32_t n = 1; n <= 5; ++n) {
      VSynchEntry e;
      e.active = true;
      e.synchnum = n;
      e.flags = 1;
      e.backuptime = isotime(2026, 5, static_cast<int>(n), 10, 0, 0);
      e.peripheral = VSynchEntry::ONLINE | VSynchEntry::REPLICATED;
      e.location = VFileName("C:\\Vault\\T\\" + std::to_string(n));
      // Ten generations exceed the five backups, so this rule expires nothing and any number
      // returned comes from the satellite limits.
      e.retopt[1] = 10;  // generations kept
      entries.push_back(e);
    }
    vault_test::writeSynchFiles(kDir, entries);
  }
  void TearDown() override { vault_test::leaveVaultDatabase(); }

  static void setting(const std::string& name, std::uint32_t value) {
    CGlobalSettingHelperAdapter<CDBFactoryRetriever>()->updateGlobalSetting(name, value);
  }
  static void unset(const std::string& name) {
    CGlobalSettingHelperAdapter<CDBFactoryRetriever>()->deleteGlobalSetting(name);
  }

  // Answers {0} when the preparation fails. No backup has number 0, so this differs from an empty
  // list, which means that nothing has expired. The arrays are built anew on each call, so one
  // processor can be asked twice.
  std::vector<std::uint32_t> expired(RetentionProcessor& processor) {
    std::vector<std::uint32_t> numbers;
    if (processor.constructArrays(boost::make_shared<VSynchSet>(), task, kDir, true) != 1) return {0};
    while (VSynchEntry* e = processor.getExpiredEntry()) numbers.push_back(e->synchnum);
    return numbers;
  }

  std::unique_ptr<vault_test::PgConnection> sql;
  DataObjects::TaskDataObject task;
};

TEST_F(RetentionDatabaseTest, SatelliteLimitsComeFromTheGlobalSettings) {
  // A fixed date keeps the ages, about 14 to 19 days, independent of the day the test runs.
  const isotime reference(2026, 5, 20, 0, 0, 0);
  setting("SatelliteRetentionDays", 0);
  // Two copies keep the newest backups, 4 and 5, and expire 1, 2 and 3. With four copies, only 1
  // expires.
  setting("SatelliteRetentionCopies", 2);
  RetentionProcessor processor(RetentionProcessor::onlineTest(), reference);
  EXPECT_EQ(expired(processor), (std::vector<std::uint32_t>{1, 2, 3}));
  // Once read, the values stay with the processor.
  setting("SatelliteRetentionCopies", 4);
  EXPECT_EQ(expired(processor), (std::vector<std::uint32_t>{1, 2, 3}));
  // Reads the changed setting, which the first processor no longer does.
  RetentionProcessor fresh(RetentionProcessor::onlineTest(), reference);
  EXPECT_EQ(expired(fresh), (std::vector<std::uint32_t>{1}));

  // A policy that the days cannot cover fails the preparation.
  setting("SatelliteSafesetPolicy", 48);
  setting("SatelliteRetentionDays", 1);
  RetentionProcessor invalid(RetentionProcessor::onlineTest(), reference);
  // The marker for a failed preparation, not a backup number.
  EXPECT_EQ(expired(invalid), (std::vector<std::uint32_t>{0}));

  // Without days and copies the satellite rule does not apply.
  for (const char* name : {"SatelliteSafesetPolicy", "SatelliteRetentionDays", "SatelliteRetentionCopies"}) {
    // The copies limit is still 4 from above and would expire backup 1, so it has to be removed
    // along with the other two.
    unset(name);
  }
  RetentionProcessor none(RetentionProcessor::onlineTest(), reference);
  EXPECT_EQ(expired(none), (std::vector<std::uint32_t>{}));
}

}  // namespace
