/*
 * Checks the time functions mostly against a fake source with a fixed clock, a settable counter
 * and a sleep that only records. The fixture installs it and puts the previous source back
 * afterwards, while the tests outside the fixture use the real system. Conversions are compared
 * with timegm and carried both ways. The fake's values are static and outlive a test, so a test
 * sets or clears the ones it depends on.
 */
#include "foundation/os_time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "foundation/iso_time_testing.h"
#include "platform/last_error.h"

namespace {

constexpr ULONGLONG kTicksPerSecond = 10000000ULL;

// A fixed clock, counter and a sleep that only records what it was asked.
struct FakeClock {
  // Static because the source holds plain function pointers, which cannot carry an object.
  static SYSTEMTIME now;
  static LONGLONG frequency;
  static LONGLONG counter;
  static bool counterFails;
  static std::vector<DWORD> sleeps;

  static void getSystemTime(SYSTEMTIME* st) { *st = now; }
  static BOOL queryFrequency(LARGE_INTEGER* f) {
    f->QuadPart = frequency;
    // The failing call leaves an error code behind, since the message under test prints it: 1
    // here, and 87 for the counter below.
    if (frequency == 0) SetLastError(ERROR_INVALID_FUNCTION);
    return frequency != 0;
  }
  static BOOL queryCounter(LARGE_INTEGER* c) {
    c->QuadPart = counter;
    if (counterFails) SetLastError(ERROR_INVALID_PARAMETER);
    return !counterFails;
  }
  // A value the counter cases do not produce, so seeing it proves the fallback was taken.
  static DWORD tickCount() { return 4242; }
  static void sleep(DWORD ms) { sleeps.push_back(ms); }
};
// The third field is the day of the week, so this reads 2012-01-05 09:03:07.250.
SYSTEMTIME FakeClock::now = {2012, 1, 0, 5, 9, 3, 7, 250};
LONGLONG FakeClock::frequency = 3579545;
LONGLONG FakeClock::counter = 0;
bool FakeClock::counterFails = false;
std::vector<DWORD> FakeClock::sleeps;

class OsTime : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = os_time::setSource({FakeClock::getSystemTime, FakeClock::queryFrequency, FakeClock::queryCounter,
                                 FakeClock::tickCount, FakeClock::sleep});
  }
  void TearDown() override { os_time::setSource(saved_); }

 private:
  os_time::Source saved_{};
};

sysdate fromUnix(long long seconds, unsigned ms = 0) {
  // The product is unsigned, so seconds before 1970 wrap around, and adding the epoch wraps them
  // back to the right count.
  return platform::u64_to_filetime(platform::kFileTimeUnixEpoch + seconds * kTicksPerSecond + ms * 10000ULL);
}

TEST_F(OsTime, NoTimeGivenMeansNowInUtc) {
  const sysdate zero = {0, 0};
  for (const sysdate* given : {static_cast<const sysdate*>(nullptr), &zero}) {
    // Filled with other values and a zone, so a field that the call failed to set would show. The
    // clock's 250 ms are expected as 25 centiseconds and nothing finer.
    isotime iso(1999, 9, 9, 9, 9, 9);
    iso.typeAndZone = 0x103C;
    ASSERT_EQ(1, sys_sys2iso(&iso, given));
    EXPECT_TRUE(sameRecord(isotime(2012, 1, 5, 9, 3, 7, 25), iso));
  }
}

TEST_F(OsTime, MillisecondsSplitIntoFinerFieldsAndBack) {
  // 2012-06-30 12:34:56.789 UTC
  sysdate given = fromUnix(1341059696, 789);
  isotime iso;
  // 789 ms must split into 78 centiseconds and 90 hundreds of microseconds; the way back has to
  // give exactly the same count.
  ASSERT_EQ(1, sys_sys2iso(&iso, &given));
  EXPECT_TRUE(sameRecord(isotime(2012, 6, 30, 12, 34, 56, 78, 90), iso));
  sysdate back;
  ASSERT_NE(0, sys_iso2sys(&back, &iso));
  EXPECT_EQ(platform::filetime_to_u64(given), platform::filetime_to_u64(back));
}

// Against timegm as the reference, over leap days, century ends and the
// ends of the record's year range.
TEST_F(OsTime, RoundTripsAgreeWithTimegm) {
  // The 1601 row starts one second in: midnight would be a file time of 0, which sys_sys2iso takes
  // as "now". 1900 and 2100 are not leap years, while 2000 is.
  struct Case {
    int year, month, day, hour, minute, second, ms;
  } cases[] = {{1601, 1, 1, 0, 0, 1, 0},       {1900, 2, 28, 23, 59, 59, 999}, {1970, 1, 1, 0, 0, 0, 0},
               {2000, 2, 29, 12, 0, 0, 1},     {2038, 1, 19, 3, 14, 8, 500},   {2100, 3, 1, 0, 0, 0, 10},
               {9999, 12, 31, 23, 59, 59, 990}};
  for (const Case& c : cases) {
    struct tm tm = {};
    tm.tm_year = c.year - 1900;
    tm.tm_mon = c.month - 1;
    tm.tm_mday = c.day;
    tm.tm_hour = c.hour;
    tm.tm_min = c.minute;
    tm.tm_sec = c.second;
    sysdate expected = fromUnix(static_cast<long long>(timegm(&tm)), c.ms);

    // Splits the milliseconds as the code under test does: 999 gives 99 and 90, 1 gives 0 and 10.
    isotime iso(c.year, c.month, c.day, c.hour, c.minute, c.second, c.ms / 10, c.ms % 10 * 10);
    sysdate sys;
    ASSERT_NE(0, sys_iso2sys(&sys, &iso)) << c.year;
    EXPECT_EQ(platform::filetime_to_u64(expected), platform::filetime_to_u64(sys)) << c.year;
    isotime back;
    ASSERT_EQ(1, sys_sys2iso(&back, &sys));
    EXPECT_TRUE(sameRecord(iso, back)) << c.year;
  }
}

TEST_F(OsTime, ZonedRecordBecomesUtc) {
  isotime local(2013, 1, 1, 0, 30, 0);  // 00:30 +0100 is 23:30 UTC the day before
  // The low part, 0x3C, is 60: the offset in minutes.
  local.typeAndZone = 0x103C;
  sysdate sys;
  ASSERT_NE(0, sys_iso2sys(&sys, &local));
  isotime utc;
  ASSERT_EQ(1, sys_sys2iso(&utc, &sys));
  EXPECT_TRUE(sameRecord(isotime(2012, 12, 31, 23, 30, 0), utc));
}

TEST_F(OsTime, UnconvertibleValuesRefused) {
  isotime invalid(2011, 2, 29, 0, 0, 0);
  // Starts non-zero, so that the 0 read after the failure shows it was cleared.
  sysdate sys = {1, 1};
  EXPECT_EQ(0, sys_iso2sys(&sys, &invalid));
  EXPECT_EQ(0u, platform::filetime_to_u64(sys));
  // An hour before 1601 lies before the first moment a file time can express.
  isotime early(1600, 12, 31, 23, 0, 0);
  EXPECT_EQ(0, sys_iso2sys(&sys, &early));

  // FileTimeToSystemTime refuses values with the top bit set. The record must then keep its old
  // year.
  sysdate beyond = platform::u64_to_filetime(0x8000000000000000ULL);
  isotime untouched(2001, 1, 1, 0, 0, 0);
  EXPECT_EQ(0, sys_sys2iso(&untouched, &beyond));
  EXPECT_EQ(2001, untouched.year);
}

TEST(OsTimeZone, BiasFollowsTz) {
  struct Case {
    const char* tz;
    int bias;
  } cases[] = {
      {"UTC0", 0},
      {"JST-9", 540},
      {"NST3:30", -210},
      {"<+0545>-5:45", 345},
      {"EST5EDT4,0/0,J365/25", -240},  // daylight time all year
      {"CET-1CEST,J1/0,J1/1", 60},     // daylight for one hour on 1 January only
  };
  const char* before = std::getenv("TZ");
  // Copied because setenv may invalidate the pointer that getenv returned. The null test is kept
  // in before, so an unset variable can be unset again.
  std::string saved = before ? before : "";
  for (const Case& c : cases) {
    // TZ strings count hours west of UTC as positive, the reverse of the result: JST-9 is 540 and
    // NST3:30 is -210. EST5EDT is in daylight time all year here, so -300 plus 60 gives -240.
    setenv("TZ", c.tz, 1);
    // Makes the C library take up the new variable before the zone is asked for.
    tzset();
    if (std::string(c.tz).find("J1/0,J1/1") != std::string::npos) {
      time_t now = time(nullptr);
      struct tm local;
      localtime_r(&now, &local);
      if (local.tm_isdst > 0) continue;  // run inside that hour
    }
    EXPECT_EQ(c.bias, sys_gettzbias()) << c.tz;
  }
  if (before) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST_F(OsTime, TickCountFromCounter) {
  FakeClock::frequency = 3579545;
  FakeClock::counter = 3579545LL * 1000 * 86400 * 60;  // sixty days: past 32 bits of milliseconds
  FakeClock::counterFails = false;
  // The divisor is the whole number of counts per millisecond, 3579545 / 1000 rounded down. The
  // expected value is far beyond 32 bits, so a truncated result would fail.
  EXPECT_EQ(static_cast<unsigned long long>(FakeClock::counter) / 3579, getTickCount64());
}

TEST_F(OsTime, TickCountFallsBackWhenCounterFails) {
  FakeClock::frequency = 0;
  FakeClock::counterFails = false;
  testing::internal::CaptureStdout();
  EXPECT_EQ(4242u, getTickCount64());
  EXPECT_NE(std::string::npos, testing::internal::GetCapturedStdout().find(
                                   "GetTickCount64 - QueryPerformanceFrequency failed ( not supported ), err = 1"));

  FakeClock::frequency = 999;  // under 1 kHz there is nothing to divide by
  EXPECT_EQ(4242u, getTickCount64());

  // 1000 is the lowest frequency accepted, so the call gets past the first check and fails at the
  // counter instead.
  FakeClock::frequency = 1000;
  FakeClock::counterFails = true;
  testing::internal::CaptureStdout();
  EXPECT_EQ(4242u, getTickCount64());
  EXPECT_NE(std::string::npos,
            testing::internal::GetCapturedStdout().find("GetTickCount64 - QueryPerformanceCounter failed, err = 87"));
}

// Uses no fixture, so both readings come from the real counter.
TEST(OsTimeSystem, TickCountNeverGoesBack) {
  unsigned long long first = getTickCount64();
  unsigned long long second = getTickCount64();
  EXPECT_LE(first, second);
  EXPECT_GT(first, 0u);
}

TEST_F(OsTime, SleepTakesSeconds) {
  // The record is shared by the tests, so it is emptied before each count.
  FakeClock::sleeps.clear();
  EXPECT_EQ(1, sys_sleep(2));
  EXPECT_EQ(std::vector<DWORD>{2000}, FakeClock::sleeps);

  FakeClock::sleeps.clear();
  EXPECT_EQ(1, sys_sleep(0));
  EXPECT_EQ(1, sys_sleep(-5));
  EXPECT_TRUE(FakeClock::sleeps.empty());

  // Never the "for ever" value, however long the wait.
  EXPECT_EQ(1, sys_sleep(2147483));
  ASSERT_EQ(1u, FakeClock::sleeps.size());
  EXPECT_EQ(2147483000u, FakeClock::sleeps[0]);
  FakeClock::sleeps.clear();
  // The first whole number of seconds whose milliseconds pass 32 bits: 4294967000 would still fit,
  // 4294968000 does not. How it is divided is left open; the pieces must add up and none may be
  // INFINITE.
  EXPECT_EQ(1, sys_sleep(4294968));
  unsigned long long total = 0;
  for (DWORD ms : FakeClock::sleeps) {
    EXPECT_NE(INFINITE, ms);
    total += ms;
  }
  EXPECT_EQ(4294968000ULL, total);
}

TEST(OsTimeSystem, SleepWaitsOnTheSystemClock) {
  // The difference is taken from the real counter around a real wait, and only its lower bound is
  // checked because a busy machine may sleep longer.
  unsigned long long before = getTickCount64();
  Sleep(20);
  EXPECT_GE(getTickCount64() - before, 20u);
}

}  // namespace
