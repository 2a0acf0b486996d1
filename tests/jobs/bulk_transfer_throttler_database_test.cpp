// A channel's bandwidth limits read from the vault database through the
// stand-in library, and read again once a minute.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>

#include "jobs/bulk_transfer_throttler.h"
#include "tests/support/vault_database.h"

namespace {

using LVRThrottling::BulkTransferThrottler;
using LVRThrottling::ThrottlerClock;

constexpr std::int64_t kMondayNoon = 1797249600;  // Monday 14 December 2026, 12:00 UTC

// Makes the cached-limit getter public, so the tests read the limit in force directly instead of
// timing a throttled transfer.
class Throttler : public BulkTransferThrottler {
 public:
  using BulkTransferThrottler::BulkTransferThrottler;
  using BulkTransferThrottler::getCachedBandwidthLimitKbps;
};

class BulkTransferThrottlerDatabaseTest : public ::testing::Test {
 protected:
  // On a skip the clock functions stay unset. The test body is then not run, but TearDown still
  // is.
  void SetUp() override {
    const std::string missing = vault_test::useVaultDatabase(sql);
    if (!missing.empty()) GTEST_SKIP() << missing;
    ::setenv("TZ", "UTC0", 1);
    ::tzset();
    // Reads the fixture's seconds through this, so adding to seconds moves the throttler's time
    // without any real waiting.
    clock.now = [this] { return seconds; };
    clock.ticks = [] { return std::uint64_t{0}; };
    clock.sleep = [](std::uint32_t) {};
  }
  void TearDown() override { vault_test::leaveVaultDatabase(); }

  std::uint32_t addChannel(const std::string& name) {
    return static_cast<std::uint32_t>(std::stoul(
        sql->exec("INSERT INTO ReplicationChannel (Name) VALUES ($1) RETURNING RChannelID", {name}).value()));
  }
  // Both times carry the same date, 1900-01-01, so the window is told only by weekday and time of
  // day.
  void addWindow(std::uint32_t channel, int weekday, const std::string& from, const std::string& to, int kbps) {
    sql->exec(
        "INSERT INTO ReplicationChannelThrottling (RChannelID, weekDay, startRestrictionTime, endRestrictionTime, "
        "maxBandwidthUsageKbps) VALUES ($1, $2, $3::timestamp, $4::timestamp, $5)",
        {std::to_string(channel), std::to_string(weekday), "1900-01-01 " + from, "1900-01-01 " + to,
         std::to_string(kbps)});
  }

  std::unique_ptr<vault_test::PgConnection> sql;
  std::int64_t seconds = kMondayNoon;
  ThrottlerClock clock;
};

// Monday noon lies inside all three windows. The 0 row is skipped and 512 wins over the lower 256
// because it comes first, so the order of the rows decides, not the tightest limit.
TEST_F(BulkTransferThrottlerDatabaseTest, RowsAreReadInOrderAndAgainAfterAMinute) {
  const std::uint32_t channel = addChannel("to-base");
  addWindow(channel, 1, "08:00", "17:00", 0);  // no limit: passed over
  addWindow(channel, 1, "08:00", "17:00", 512);
  addWindow(channel, 1, "09:00", "13:00", 256);  // behind the one before
  Throttler throttler(channel, clock);
  ASSERT_TRUE(throttler.exist());
  EXPECT_EQ(32768u, throttler.recommendedPacketSize());
  EXPECT_EQ(512, throttler.getCachedBandwidthLimitKbps());

  sql->exec("UPDATE ReplicationChannelThrottling SET maxBandwidthUsageKbps = 800 WHERE maxBandwidthUsageKbps = 512");
  // At exactly 60 seconds the old 512 still holds. One second more makes the rows be read again
  // and gives 800.
  seconds += 60;
  EXPECT_EQ(512, throttler.getCachedBandwidthLimitKbps());
  seconds += 1;
  EXPECT_EQ(800, throttler.getCachedBandwidthLimitKbps());

  // Rows that are gone leave the throttler without a limit.
  sql->exec("DELETE FROM ReplicationChannelThrottling");
  // Counted from the last reading, which took place at 61 seconds, so this is again just past the
  // minute.
  seconds += 61;
  EXPECT_EQ(0, throttler.getCachedBandwidthLimitKbps());
}

// The other channel's window covers the same noon, so a query that ignored the channel id would
// find 512 here.
TEST_F(BulkTransferThrottlerDatabaseTest, ChannelWithoutRowsHasNone) {
  const std::uint32_t channel = addChannel("open");
  addWindow(addChannel("other"), 1, "08:00", "17:00", 512);
  Throttler throttler(channel, clock);
  EXPECT_FALSE(throttler.exist());
  EXPECT_EQ(0, throttler.getCachedBandwidthLimitKbps());
}

}  // namespace
