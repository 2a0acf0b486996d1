/*
 * Checks when a throttling window counts as active for a given moment and weekday. The helper
 * builds rows, a table runs them against isActive under UTC, and a second test moves the process
 * to another zone to show that the stored bounds are shifted to local time. The fixture resets TZ
 * before each test, so neither test depends on the zone the other left behind.
 */
#include "database/replication_throttling.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace {

using DataObjects::ReplicationThrottling;

// Only the time of day differs between rows; the date is the same filler for both bounds. The
// non-zero default limit matters, because a limit of 0 makes a window with unequal bounds
// inactive.
ReplicationThrottling window(std::int32_t weekday, int fromHour, int fromMinute, int toHour, int toMinute,
                             std::uint32_t kbps = 512) {
  ReplicationThrottling row;
  row.weekDay = weekday;
  row.maxBandwidthKbps = kbps;
  row.start = isotime(1900, 1, 1, fromHour, fromMinute, 0);
  row.end = isotime(1900, 1, 1, toHour, toMinute, 0);
  return row;
}

class ReplicationThrottlingTest : public ::testing::Test {
 protected:
  // The C library may keep the old zone until tzset runs, so changing the variable alone is not
  // enough.
  void SetUp() override {
    ::setenv("TZ", "UTC0", 1);
    ::tzset();
  }
};

TEST_F(ReplicationThrottlingTest, WindowTable) {
  constexpr int kSunday = 0, kMonday = 1, kTuesday = 2, kSaturday = 6;
  struct Case {
    ReplicationThrottling row;
    std::int32_t weekday;
    int hour;
    int minute;
    bool active;
  } cases[] = {
      {window(kMonday, 8, 0, 17, 0), kMonday, 8, 0, false},  // the bounds are outside
      {window(kMonday, 8, 0, 17, 0), kMonday, 8, 1, true},
      {window(kMonday, 8, 0, 17, 0), kMonday, 16, 59, true},
      {window(kMonday, 8, 0, 17, 0), kMonday, 17, 0, false},
      {window(kMonday, 8, 0, 17, 0), kTuesday, 12, 0, false},
      {window(kSaturday, 22, 0, 2, 0), kSunday, 1, 0, true},  // past midnight into the next week
      {window(kSaturday, 22, 0, 2, 0), kSaturday, 23, 0, true},
      {window(kSaturday, 22, 0, 2, 0), kSunday, 3, 0, false},
      {window(kMonday, 22, 0, 2, 0), kTuesday, 1, 0, true},
      {window(kMonday, 22, 0, 2, 0), kMonday, 21, 59, false},
      {window(kMonday, 9, 30, 9, 30), kMonday, 0, 0, true},       // equal bounds: the whole day
      {window(kMonday, 9, 30, 9, 30, 0), kMonday, 23, 59, true},  // whatever the limit
      {window(kMonday, 9, 30, 9, 30), kTuesday, 12, 0, false},
      {window(kMonday, 8, 0, 17, 0, 0), kMonday, 12, 0, false},  // a window with no limit
  };
  for (const Case& c : cases) {
    // The date stays fixed while the weekday varies, so the expected results rest on the weekday
    // argument and not on the date.
    const isotime now(2026, 12, 14, c.hour, c.minute, 0);
    EXPECT_EQ(c.active, c.row.isActive(now, c.weekday))
        << "weekday " << c.row.weekDay << " at day " << c.weekday << " " << c.hour << ":" << c.minute;
  }
}

TEST_F(ReplicationThrottlingTest, BoundsAreTakenInTheLocalZone) {
  ::setenv("TZ", "JST-9", 1);  // +540 minutes
  ::tzset();
  // 08:00-17:00 stored as UTC is 17:00-02:00 local.
  const ReplicationThrottling row = window(1, 8, 0, 17, 0);
  // 17:00 plus 540 minutes is 26:00, so the shifted window ends at 02:00 and wraps past midnight.
  // Shifting the clock but not the bounds would flip both results.
  EXPECT_TRUE(row.isActive(isotime(2026, 12, 14, 9, 0, 0), 1));   // 18:00 local
  EXPECT_FALSE(row.isActive(isotime(2026, 12, 14, 7, 0, 0), 1));  // 16:00 local
}

}  // namespace
