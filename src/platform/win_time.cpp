/*
 * Implements the Windows time calls on POSIX clocks and the C library's zone data. Wall-clock time
 * becomes one 64-bit count of 100 ns ticks since 1601, and the conversions split that count into
 * calendar fields or build it from them. Local time is the same count shifted by the zone's
 * offset, so it goes through the same calendar code. Tick counts and the performance counter use a
 * separate monotonic clock and cannot be compared with file times.
 */
#include "platform/win_time.h"

#include <algorithm>
#include <cerrno>
#include <ctime>

#include <unistd.h>

#include "platform/last_error.h"

namespace {

using platform::kFileTimeUnixEpoch;

constexpr ULONGLONG kTicksPerSecond = 10000000ULL;
constexpr ULONGLONG kTicksPerDay = 86400ULL * kTicksPerSecond;
// FileTimeToSystemTime's range ends in the year 30827.
constexpr ULONGLONG kMaxFileTime = 0x7FFFFFFFFFFFFFFFULL;

using platform::days_in_month;
using platform::is_leap_year;

// Days from 1601-01-01 to the given date (proleptic Gregorian).
long long days_from_1601(int year, int month, int day) {
  // y counts the full years passed and the quotients add their leap days. The year must be 1601 or
  // later, as a negative y would round the wrong way. For 1970-01-01 y is 369: 134685 + 92 - 3 + 0
  // = 134774 days.
  long long y = year - 1601;
  long long days = y * 365 + y / 4 - y / 100 + y / 400;
  for (int m = 1; m < month; ++m) days += days_in_month(year, m);
  return days + day - 1;
}

ULONGLONG now_filetime() {
  long long seconds = 0;
  long nanoseconds = 0;
  platform::unix_time_now(seconds, nanoseconds);
  return kFileTimeUnixEpoch + static_cast<ULONGLONG>(seconds) * kTicksPerSecond +
         static_cast<ULONGLONG>(nanoseconds) / 100;
}

ULONGLONG monotonic_ns() {
  struct timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<ULONGLONG>(ts.tv_sec) * 1000000000ULL + static_cast<ULONGLONG>(ts.tv_nsec);
}

long long filetime_to_unix_seconds(ULONGLONG ft) {
  // Both terms are signed before the subtraction, so a time before 1970 gives a negative result
  // instead of wrapping.
  return static_cast<long long>(ft / kTicksPerSecond) - static_cast<long long>(kFileTimeUnixEpoch / kTicksPerSecond);
}

}  // namespace

namespace platform {

bool is_leap_year(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int days_in_month(int year, int month) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap_year(year) ? 29 : kDays[month - 1];
}

int local_offset_minutes(long long unix_seconds) {
  time_t t = static_cast<time_t>(unix_seconds);
  struct tm local;
  if (!::localtime_r(&t, &local)) return 0;
  return static_cast<int>(local.tm_gmtoff / 60);
}

}  // namespace platform

BOOL FileTimeToSystemTime(const FILETIME* ft, SYSTEMTIME* st) {
  if (!ft || !st) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  ULONGLONG value = platform::filetime_to_u64(*ft);
  if (value > kMaxFileTime) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  ULONGLONG days = value / kTicksPerDay;
  ULONGLONG rest = value % kTicksPerDay;
  st->wDayOfWeek = static_cast<WORD>((days + 1) % 7);  // 1601-01-01 was a Monday
  // 400-year cycles of 146097 days from 1601, then centuries of 36524 days
  // (the fourth one day longer), four-year runs of 1461 days (a century's
  // last one day shorter) and years: no loop over years, as log lines ask.
  int year = 1601 + static_cast<int>(days / 146097) * 400;
  // Example 2000-02-29, day 145790: no full cycle, 3 centuries leave 36218, 24 runs leave 1154, 3
  // years leave 59, so the year is 1601 + 300 + 96 + 3 = 2000.
  long long left = static_cast<long long>(days % 146097);
  // The cap is for the last day of a cycle: 146096 / 36524 is 4, but that day still belongs to the
  // fourth century.
  const long long centuries = std::min(left / 36524, 3LL);
  left -= centuries * 36524;
  const long long runs = left / 1461;
  left -= runs * 1461;
  // Likewise the last day of a leap year gives 1460 / 365 = 4 and must stay in the fourth year of
  // its run.
  const long long years = std::min(left / 365, 3LL);
  left -= years * 365;
  year += static_cast<int>(centuries * 100 + runs * 4 + years);
  // Days before each month, then the month from a first guess of 31-day months.
  static const int kBefore[2][13] = {{0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365},
                                     {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335, 366}};
  const int* before = kBefore[is_leap_year(year) ? 1 : 0];
  // The guess is never too high and at most one month low, as the shorter months add up to only 7
  // missing days by December. With 59 days left, a common year guesses 2, reaches before[2] = 59
  // and moves on to March 1; a leap year has 60 there and stays at February 29.
  int month = static_cast<int>(left / 31) + 1;
  if (left >= before[month]) ++month;
  left -= before[month - 1];
  st->wYear = static_cast<WORD>(year);
  st->wMonth = static_cast<WORD>(month);
  st->wDay = static_cast<WORD>(left + 1);
  st->wHour = static_cast<WORD>(rest / (3600 * kTicksPerSecond));
  st->wMinute = static_cast<WORD>(rest / (60 * kTicksPerSecond) % 60);
  st->wSecond = static_cast<WORD>(rest / kTicksPerSecond % 60);
  st->wMilliseconds = static_cast<WORD>(rest / 10000 % 1000);
  return TRUE;
}

BOOL SystemTimeToFileTime(const SYSTEMTIME* st, FILETIME* ft) {
  // The month is checked before the day because days_in_month indexes its table by month.
  // wDayOfWeek is ignored.
  if (!st || !ft || st->wYear < 1601 || st->wYear > 30827 || st->wMonth < 1 || st->wMonth > 12 ||
      st->wDay < 1 || st->wDay > days_in_month(st->wYear, st->wMonth) || st->wHour > 23 ||
      st->wMinute > 59 || st->wSecond > 59 || st->wMilliseconds > 999) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  ULONGLONG days = static_cast<ULONGLONG>(days_from_1601(st->wYear, st->wMonth, st->wDay));
  ULONGLONG value = days * kTicksPerDay +
                    ((st->wHour * 60ULL + st->wMinute) * 60ULL + st->wSecond) * kTicksPerSecond +
                    st->wMilliseconds * 10000ULL;
  *ft = platform::u64_to_filetime(value);
  return TRUE;
}

void platform::unix_time_now(long long& seconds, long& nanoseconds) {
  struct timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  seconds = static_cast<long long>(ts.tv_sec);
  nanoseconds = ts.tv_nsec;
}

void GetSystemTimeAsFileTime(FILETIME* ft) { *ft = platform::u64_to_filetime(now_filetime()); }

void GetSystemTime(SYSTEMTIME* st) {
  FILETIME ft = platform::u64_to_filetime(now_filetime());
  FileTimeToSystemTime(&ft, st);
}

void GetLocalTime(SYSTEMTIME* st) {
  FILETIME utc = platform::u64_to_filetime(now_filetime());
  FILETIME local;
  FileTimeToLocalFileTime(&utc, &local);
  FileTimeToSystemTime(&local, st);
}

BOOL FileTimeToLocalFileTime(const FILETIME* ft, FILETIME* local) {
  if (!ft || !local) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  ULONGLONG value = platform::filetime_to_u64(*ft);
  // The offset is looked up for the given time, not for now. A negative offset wraps when cast to
  // unsigned, and the addition below wraps back, which amounts to a subtraction.
  long long offset = platform::local_offset_minutes(filetime_to_unix_seconds(value)) * 60LL *
                     static_cast<long long>(kTicksPerSecond);
  *local = platform::u64_to_filetime(value + static_cast<ULONGLONG>(offset));
  return TRUE;
}

BOOL LocalFileTimeToFileTime(const FILETIME* local, FILETIME* ft) {
  if (!local || !ft) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  ULONGLONG value = platform::filetime_to_u64(*local);
  // The offset in force at the local time read as if it were UTC.
  long long offset = platform::local_offset_minutes(filetime_to_unix_seconds(value)) * 60LL *
                     static_cast<long long>(kTicksPerSecond);
  *ft = platform::u64_to_filetime(value - static_cast<ULONGLONG>(offset));
  return TRUE;
}

ULONGLONG GetTickCount64() { return monotonic_ns() / 1000000ULL; }

// Keeps the low 32 bits, so the count starts again from 0 every 2^32 ms, about 49.7 days.
DWORD GetTickCount() { return static_cast<DWORD>(GetTickCount64()); }

BOOL QueryPerformanceCounter(LARGE_INTEGER* count) {
  count->QuadPart = static_cast<LONGLONG>(monotonic_ns());
  return TRUE;
}

BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency) {
  // Must match the unit of monotonic_ns, which QueryPerformanceCounter returns unscaled.
  frequency->QuadPart = 1000000000LL;
  return TRUE;
}

// tzset has to run before ::timezone and ::daylight are read, since localtime_r need not set them.
DWORD GetTimeZoneInformation(TIME_ZONE_INFORMATION* tz) {
  if (!tz) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return TIME_ZONE_ID_INVALID;
  }
  ::tzset();
  time_t now = ::time(nullptr);
  struct tm local;
  if (!::localtime_r(&now, &local)) {
    SetLastError(ERROR_INVALID_DATA);
    return TIME_ZONE_ID_INVALID;
  }
  // ::timezone is the standard offset in seconds west of UTC.
  tz->Bias = static_cast<LONG>(::timezone / 60);
  tz->StandardBias = 0;
  tz->DaylightBias = 0;
  // ::daylight tells whether the zone has summer time rules at all; tm_isdst tells whether summer
  // time is in force now.
  if (!::daylight) return TIME_ZONE_ID_UNKNOWN;
  if (local.tm_isdst > 0) {
    // For US Eastern in summer tm_gmtoff is -14400, which gives 240 - 300 = -60.
    tz->DaylightBias = static_cast<LONG>(-local.tm_gmtoff / 60) - tz->Bias;
    return TIME_ZONE_ID_DAYLIGHT;
  }
  tz->DaylightBias = -60;
  return TIME_ZONE_ID_STANDARD;
}

void Sleep(DWORD milliseconds) {
  if (milliseconds == INFINITE) {
    // pause returns after a handled signal, hence the loop.
    for (;;) ::pause();
  }
  struct timespec left = {static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
  // When a signal interrupts it, nanosleep stores the unslept time in left, so the next round
  // sleeps just the remainder.
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}
