#include "jobs/bulk_transfer_throttler.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <vector>

namespace {

using DataObjects::ReplicationThrottling;
using LVRThrottling::BulkTransferThrottler;
using LVRThrottling::ThrottlerClock;

// Monday 14 December 2026, 12:00 UTC.
constexpr std::int64_t kMondayNoon = 1797249600;

// A clock the test moves by hand; sleeps advance the ticks and are recorded.
struct ManualClock {
  std::int64_t seconds = kMondayNoon;
  std::uint64_t ticks = 1000000;
  std::vector<std::uint32_t> sleeps;

  ThrottlerClock clock() {
    ThrottlerClock clock;
    clock.now = [this] { return seconds; };
    clock.ticks = [this] { return ticks; };
    clock.sleep = [this](std::uint32_t ms) {
      sleeps.push_back(ms);
      ticks += ms;
    };
    return clock;
  }
};

ReplicationThrottling mondayWindow(std::uint32_t kbps) {
  ReplicationThrottling row;
  row.weekDay = 1;
  row.maxBandwidthKbps = kbps;
  row.start = isotime(1900, 1, 1, 8, 0, 0);
  row.end = isotime(1900, 1, 1, 17, 0, 0);
  return row;
}

// Opens the protected steps to the test.
class OpenThrottler : public BulkTransferThrottler {
 public:
  using BulkTransferThrottler::adjustBandwidth;
  using BulkTransferThrottler::BulkTransferThrottler;
  using BulkTransferThrottler::getCachedBandwidthLimitKbps;
  using BulkTransferThrottler::getDelay;
};

class BulkTransferThrottlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "UTC0", 1);
    ::tzset();
  }
  ManualClock time;
};

TEST_F(BulkTransferThrottlerTest, PacketSizeFollowsTheActiveWindow) {
  OpenThrottler throttler({mondayWindow(512)}, time.clock());
  EXPECT_TRUE(throttler.exist());
  EXPECT_EQ(32768u, throttler.recommendedPacketSize());
  time.seconds += 6 * 3600;  // 18:00, after the window
  EXPECT_EQ(0u, throttler.recommendedPacketSize());

  OpenThrottler none(BulkTransferThrottler::Rows{}, time.clock());
  EXPECT_FALSE(none.exist());
  EXPECT_EQ(0u, none.recommendedPacketSize());
}

TEST_F(BulkTransferThrottlerTest, DelayTable) {
  struct Case {
    std::uint32_t kbps;
    std::int64_t sent;
    std::int64_t elapsed;
    std::uint32_t packet;
    std::uint32_t delay;
  } cases[] = {
      {800, 1020000, 5000, 0, 5000},  // 100 KB/s is 102 bytes a millisecond
      {800, 1020000, 5000, 10200, 5100},
      {800, 1020000, 11000, 0, 0},  // behind the limit
      {800, 0, 0, 65536, 0},        // nothing sent yet
      {7, 1000000, 0, 0, 0},        // below 8 Kbps: no limit at all
      {8, 1000, 0, 0, 1000},
      {0, 1000000, 0, 0, 0},
  };
  for (const Case& c : cases) {
    OpenThrottler throttler({mondayWindow(c.kbps)}, time.clock());
    EXPECT_EQ(c.delay, throttler.getDelay(c.sent, c.elapsed, c.packet)) << c.kbps << " Kbps, " << c.sent;
  }
}

TEST_F(BulkTransferThrottlerTest, SleepsOnlyDelaysBelowAMinute) {
  OpenThrottler throttler({mondayWindow(800)}, time.clock());
  EXPECT_TRUE(throttler.adjustBandwidth(1020000, 5000, 0));
  EXPECT_EQ(std::vector<std::uint32_t>({5000}), time.sleeps);
  // 7,140,000 bytes at 102 a millisecond is 70,000 ms: not slept.
  EXPECT_FALSE(throttler.adjustBandwidth(7140000, 0, 0));
  EXPECT_FALSE(throttler.adjustBandwidth(102 * 60000, 0, 0));  // 60,000 ms
  EXPECT_TRUE(throttler.adjustBandwidth(102 * 59999, 0, 0));
  EXPECT_EQ(std::vector<std::uint32_t>({5000, 59999}), time.sleeps);
}

TEST_F(BulkTransferThrottlerTest, MeasuringPeriodRestartsAfterSevenSeconds) {
  OpenThrottler throttler({mondayWindow(800)}, time.clock());
  throttler.addSentBytes(204000);  // 2000 ms worth
  EXPECT_TRUE(throttler.adjustBandwidth(0u));
  EXPECT_EQ(std::vector<std::uint32_t>({2000}), time.sleeps);
  // Still in the first period: the bytes count on.
  throttler.addSentBytes(204000);
  EXPECT_TRUE(throttler.adjustBandwidth(0u));
  EXPECT_EQ(2000u, time.sleeps.back());  // 4000 ms worth after 2000 ms
  time.ticks += 3001;                    // 7001 ms into the period
  EXPECT_FALSE(throttler.adjustBandwidth(0u));
  // A new period: what was sent before no longer counts.
  throttler.addSentBytes(102);
  EXPECT_TRUE(throttler.adjustBandwidth(0u));
  EXPECT_EQ(1u, time.sleeps.back());
}

TEST_F(BulkTransferThrottlerTest, CachedLimitIsKeptForAMinute) {
  OpenThrottler throttler({mondayWindow(800)}, time.clock());
  EXPECT_EQ(800, throttler.getCachedBandwidthLimitKbps());
  time.seconds = kMondayNoon - 12 * 3600 + 60;  // before the window, but not a minute later
  // The clock went back; only a later time counts as a minute gone.
  EXPECT_EQ(800, throttler.getCachedBandwidthLimitKbps());
  time.seconds = kMondayNoon + 60;
  EXPECT_EQ(800, throttler.getCachedBandwidthLimitKbps());
  time.seconds = kMondayNoon + 5 * 3600 + 1;  // 17:00:01
  EXPECT_EQ(0, throttler.getCachedBandwidthLimitKbps());
}

}  // namespace
