#include "platform/clock_watch.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "platform/power_loss.h"

namespace {

namespace power_loss = platform::power_loss;

constexpr std::int64_t kSecond = 1000000000;

class ClockWatchTest : public testing::Test {
 protected:
  ~ClockWatchTest() override { power_loss::reset(); }
};

// Nobody set the clock: the watch says so, however often it is asked.
TEST_F(ClockWatchTest, AClockNobodySetReadsAsNotSet) {
  platform::ClockWatch watch;
  EXPECT_FALSE(watch.wasSet());
  EXPECT_FALSE(watch.wasSet());
}

// A setting of the clock after the watch began is seen, and stays seen;
// one before it, or time merely passing, is not.
TEST_F(ClockWatchTest, ASettingAfterTheStartIsSeen) {
  power_loss::set_clock_back(3 * kSecond);
  platform::ClockWatch watch;
  power_loss::pass_time(4 * kSecond);
  EXPECT_FALSE(watch.wasSet());
  power_loss::set_clock_back(3 * kSecond);
  EXPECT_TRUE(watch.wasSet());
  power_loss::reset();
  EXPECT_TRUE(watch.wasSet());
  EXPECT_FALSE(platform::ClockWatch().wasSet());
}

}  // namespace
