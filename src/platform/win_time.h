#pragma once
// Windows time values: FILETIME (100 ns since 1601-01-01 UTC), SYSTEMTIME,
// tick counts, the performance counter and the local zone's bias.

#include "platform/win_types.h"

struct FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
};

struct SYSTEMTIME {
  WORD wYear;
  WORD wMonth;
  WORD wDayOfWeek;
  WORD wDay;
  WORD wHour;
  WORD wMinute;
  WORD wSecond;
  WORD wMilliseconds;
};

// Bias in minutes: UTC = local time + bias (so east of Greenwich is negative).
struct TIME_ZONE_INFORMATION {
  LONG Bias;
  LONG StandardBias;
  LONG DaylightBias;
};

constexpr DWORD TIME_ZONE_ID_UNKNOWN = 0;
constexpr DWORD TIME_ZONE_ID_STANDARD = 1;
constexpr DWORD TIME_ZONE_ID_DAYLIGHT = 2;
constexpr DWORD TIME_ZONE_ID_INVALID = 0xFFFFFFFFu;

void GetSystemTime(SYSTEMTIME* st);
void GetLocalTime(SYSTEMTIME* st);
void GetSystemTimeAsFileTime(FILETIME* ft);
BOOL FileTimeToSystemTime(const FILETIME* ft, SYSTEMTIME* st);
BOOL SystemTimeToFileTime(const SYSTEMTIME* st, FILETIME* ft);
BOOL FileTimeToLocalFileTime(const FILETIME* ft, FILETIME* local);
BOOL LocalFileTimeToFileTime(const FILETIME* local, FILETIME* ft);
DWORD GetTickCount();
ULONGLONG GetTickCount64();
BOOL QueryPerformanceCounter(LARGE_INTEGER* count);
BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency);
DWORD GetTimeZoneInformation(TIME_ZONE_INFORMATION* tz);
void Sleep(DWORD milliseconds);  // INFINITE never returns

namespace platform {

// 100 ns intervals between 1601-01-01 and 1970-01-01.
constexpr ULONGLONG kFileTimeUnixEpoch = 116444736000000000ULL;

// Now (UTC) as whole seconds since 1970 and the nanoseconds within: the
// clock GetSystemTime reads, not taken apart.
void unix_time_now(long long& seconds, long& nanoseconds);

inline ULONGLONG filetime_to_u64(const FILETIME& ft) {
  return (static_cast<ULONGLONG>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}
inline FILETIME u64_to_filetime(ULONGLONG value) {
  return FILETIME{static_cast<DWORD>(value), static_cast<DWORD>(value >> 32)};
}

// The proleptic Gregorian calendar, any year.
bool is_leap_year(int year);
int days_in_month(int year, int month);  // month 1..12

// The local zone's offset from UTC in minutes at `unix_seconds`, positive east.
int local_offset_minutes(long long unix_seconds);

}  // namespace platform
