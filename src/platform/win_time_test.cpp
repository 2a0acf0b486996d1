/*
 * Checks the time conversions against fixed dates, against each other over eight centuries and
 * against the C library, then the clocks and the local zone. Out-of-range input must be refused
 * with FALSE. The zone test changes TZ for the whole process and leaves it at UTC, so tests that
 * run after it see no offset.
 */
#include "platform/win_time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "platform/last_error.h"

namespace {

struct TimeCase {
  ULONGLONG filetime;
  WORD year, month, day, hour, minute, second, ms, weekday;
};

TEST(WinTime, FileTimeAndSystemTimeTable) {
  // Each row ends with milliseconds and weekday, 0 being Sunday. The third row adds 1234 ms to
  // midnight, hence second 1 and millisecond 234.
  const TimeCase cases[] = {
      {0, 1601, 1, 1, 0, 0, 0, 0, 1},
      {platform::kFileTimeUnixEpoch, 1970, 1, 1, 0, 0, 0, 0, 4},
      {platform::kFileTimeUnixEpoch + 951782400ULL * 10000000ULL + 1234 * 10000ULL, 2000, 2, 29, 0, 0, 1, 234, 2},
      {platform::kFileTimeUnixEpoch + 4102444799ULL * 10000000ULL, 2099, 12, 31, 23, 59, 59, 0, 4},
      {0x7FFFFFFFFFFFFFFFULL - 0x7FFFFFFFFFFFFFFFULL % 10000ULL, 30828, 9, 14, 2, 48, 5, 477, 4},
  };
  for (const TimeCase& c : cases) {
    FILETIME ft = platform::u64_to_filetime(c.filetime);
    SYSTEMTIME st;
    ASSERT_TRUE(FileTimeToSystemTime(&ft, &st));
    EXPECT_EQ(c.year, st.wYear);
    EXPECT_EQ(c.month, st.wMonth);
    EXPECT_EQ(c.day, st.wDay);
    EXPECT_EQ(c.hour, st.wHour);
    EXPECT_EQ(c.minute, st.wMinute);
    EXPECT_EQ(c.second, st.wSecond);
    EXPECT_EQ(c.ms, st.wMilliseconds);
    EXPECT_EQ(c.weekday, st.wDayOfWeek) << c.year;
    // SystemTimeToFileTime accepts years up to 30827, so the last row is checked in one direction
    // only.
    if (c.year <= 30827) {
      FILETIME back;
      ASSERT_TRUE(SystemTimeToFileTime(&st, &back));
      EXPECT_EQ(c.filetime, platform::filetime_to_u64(back));
    }
  }
}

// Every day from 1601 to past 2400, the last second of each: the days of
// centuries and leap years, against the conversion back and gmtime.
TEST(WinTime, EveryDayConvertsAndComesBack) {
  constexpr ULONGLONG kTicksPerDay = 86400ULL * 10000000ULL;
  // 300000 days reach into 2422 and cover two full 400-year cycles of 146097 days.
  for (ULONGLONG day = 0; day < 300000; ++day) {
    // A whole second leaves no ticks below a millisecond, which the trip through SYSTEMTIME would
    // lose.
    const ULONGLONG value = day * kTicksPerDay + kTicksPerDay - 10000000ULL;
    FILETIME ft = platform::u64_to_filetime(value);
    SYSTEMTIME st;
    ASSERT_TRUE(FileTimeToSystemTime(&ft, &st));
    FILETIME back;
    ASSERT_TRUE(SystemTimeToFileTime(&st, &back)) << day;
    ASSERT_EQ(value, platform::filetime_to_u64(back)) << st.wYear << "-" << st.wMonth << "-" << st.wDay;
    // time_t counts from 1970, so earlier days are checked by the round trip alone.
    if (value >= platform::kFileTimeUnixEpoch && day % 7 == 0) {
      const time_t seconds = static_cast<time_t>((value - platform::kFileTimeUnixEpoch) / 10000000ULL);
      struct tm utc;
      ASSERT_NE(nullptr, gmtime_r(&seconds, &utc));
      ASSERT_EQ(utc.tm_year + 1900, st.wYear);
      ASSERT_EQ(utc.tm_mon + 1, st.wMonth);
      ASSERT_EQ(utc.tm_mday, st.wDay);
      ASSERT_EQ(utc.tm_wday, st.wDayOfWeek);
    }
  }
}

TEST(WinTime, InvalidValuesRefused) {
  SYSTEMTIME st = {2001, 2, 0, 29, 0, 0, 0, 0};  // not a leap year
  FILETIME ft;
  EXPECT_FALSE(SystemTimeToFileTime(&st, &ft));
  EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
  // The day before the first one a FILETIME can hold.
  st = {1600, 12, 0, 31, 0, 0, 0, 0};
  EXPECT_FALSE(SystemTimeToFileTime(&st, &ft));
  ft = platform::u64_to_filetime(0x8000000000000000ULL);
  EXPECT_FALSE(FileTimeToSystemTime(&ft, &st));
}

TEST(WinTime, NowAgreesWithClock) {
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  long long unix_now = static_cast<long long>(std::time(nullptr));
  long long from_ft = static_cast<long long>((platform::filetime_to_u64(ft) - platform::kFileTimeUnixEpoch) / 10000000ULL);
  // The two clocks are read one after the other and time gives whole seconds, so a small gap is
  // allowed.
  EXPECT_LE(std::llabs(unix_now - from_ft), 2);
  ULONGLONG t1 = GetTickCount64();
  ULONGLONG t2 = GetTickCount64();
  // Both reads may fall in the same millisecond, so equal counts pass.
  EXPECT_LE(t1, t2);
  LARGE_INTEGER freq;
  ASSERT_TRUE(QueryPerformanceFrequency(&freq));
  EXPECT_GT(freq.QuadPart, 0);
}

TEST(WinTime, ZoneBiasFollowsTz) {
  ::setenv("TZ", "EST5EDT,M3.2.0,M11.1.0", 1);
  ::tzset();
  TIME_ZONE_INFORMATION tz;
  DWORD id = GetTimeZoneInformation(&tz);
  EXPECT_EQ(300, tz.Bias);
  // Which id comes back depends on the date of the run. Bias is the standard offset, 5 hours or
  // 300 minutes, in both cases.
  EXPECT_TRUE(id == TIME_ZONE_ID_STANDARD || id == TIME_ZONE_ID_DAYLIGHT);
  if (id == TIME_ZONE_ID_DAYLIGHT) {
    EXPECT_EQ(-60, tz.DaylightBias);
  }
  // 2021-07-01 12:00 UTC is 08:00 in New York (EDT).
  FILETIME utc = platform::u64_to_filetime(platform::kFileTimeUnixEpoch + 1625140800ULL * 10000000ULL);
  FILETIME local;
  ASSERT_TRUE(FileTimeToLocalFileTime(&utc, &local));
  SYSTEMTIME st;
  FileTimeToSystemTime(&local, &st);
  EXPECT_EQ(8, st.wHour);
  FILETIME back;
  // 08:00 read as if it were UTC is still in summer time, so the same -240 minutes are found and
  // the trip back is exact.
  ASSERT_TRUE(LocalFileTimeToFileTime(&local, &back));
  EXPECT_EQ(platform::filetime_to_u64(utc), platform::filetime_to_u64(back));
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  EXPECT_EQ(TIME_ZONE_ID_UNKNOWN, GetTimeZoneInformation(&tz));
  EXPECT_EQ(0, tz.Bias);
}

}  // namespace
