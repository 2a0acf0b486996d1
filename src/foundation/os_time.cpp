/*
 * Converts between Windows file times, the date record and Unix seconds, and supplies a tick
 * count, the zone offset and a sleep. Clock, counter and wait are reached through one replaceable
 * set of function pointers shared by the whole process. It is not locked, so it must be replaced
 * before other threads use it. The zone offset is the exception: it asks the system directly.
 */
#include "foundation/os_time.h"

#include <cstdint>

#include "foundation/log_call.h"
#include "platform/last_error.h"

namespace {

constexpr int kOsModule = 43;
constexpr int kWarning = 4098;

// A static inside the function is set up at first use, so the time functions also work while other
// files' globals are being initialized.
os_time::Source& currentSource() {
  static os_time::Source source = os_time::systemSource();
  return source;
}

}  // namespace

namespace os_time {

const Source& systemSource() {
  static const Source source = {GetSystemTime, QueryPerformanceFrequency, QueryPerformanceCounter, GetTickCount, Sleep};
  return source;
}

const Source& source() { return currentSource(); }

Source setSource(const Source& source) {
  // A copy, not a reference: the next line overwrites the shared object.
  Source before = currentSource();
  currentSource() = source;
  return before;
}

}  // namespace os_time

int sys_sys2iso(isotime* iso, const sysdate* sys) {
  if (!iso) return 0;
  SYSTEMTIME st;
  if (sys && (sys->dwLowDateTime != 0 || sys->dwHighDateTime != 0)) {
    // A refused value returns before the record is touched. Otherwise the milliseconds are split
    // over two fields: 789 gives 78 centiseconds and 90 hundreds of microseconds.
    if (!FileTimeToSystemTime(sys, &st)) return 0;
  } else {
    currentSource().getSystemTime(&st);
  }
  *iso = isotime(st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond, st.wMilliseconds / 10,
                 (st.wMilliseconds % 10) * 10);
  return 1;
}

UnixTime sys_unixNow() {
  const os_time::Source& clock = currentSource();
  UnixTime time;
  // With the real clock the time is read directly; an installed clock must go through the
  // conversion below, or its fixed time would be ignored.
  if (clock.getSystemTime == &GetSystemTime) {
    long long seconds = 0;
    long nanoseconds = 0;
    platform::unix_time_now(seconds, nanoseconds);
    time.seconds = seconds;
    time.milliseconds = static_cast<int>(nanoseconds / 1000000);
    return time;
  }
  SYSTEMTIME st;
  clock.getSystemTime(&st);
  FILETIME now;
  if (!SystemTimeToFileTime(&st, &now)) return time;
  constexpr std::int64_t kTicksPerSecond = 10000000;
  const std::uint64_t ticks = platform::filetime_to_u64(now);
  // Whole seconds rounded down, also before 1970, as the fields would read.
  const std::int64_t sinceEpoch = static_cast<std::int64_t>(ticks - platform::kFileTimeUnixEpoch);
  std::int64_t seconds = sinceEpoch / kTicksPerSecond;
  // Division rounds towards zero. One millisecond before 1970 gives 0 with remainder -10000, so
  // the second becomes -1; the millisecond, taken from the count since 1601, is 999.
  if (sinceEpoch % kTicksPerSecond < 0) --seconds;
  time.seconds = seconds;
  time.milliseconds = static_cast<int>(ticks / 10000 % 1000);
  return time;
}

int sys_iso2sys(sysdate* sys, const isotime* iso) {
  if (!sys) return 0;
  *sys = sysdate{0, 0};
  if (!iso) return 0;
  isotime utc;
  // Moves the record to zone 0, since a file time has no zone of its own.
  dat_adjtime(&utc, iso, 0);
  SYSTEMTIME st;
  st.wYear = static_cast<WORD>(utc.year);
  st.wMonth = utc.month;
  st.wDayOfWeek = 0;
  st.wDay = utc.day;
  st.wHour = utc.hour;
  st.wMinute = utc.minute;
  st.wSecond = utc.second;
  // Reverses the split in sys_sys2iso: 78 * 10 + 90 / 10 is 789.
  st.wMilliseconds = static_cast<WORD>(utc.centiseconds * 10 + utc.hundredsOfMicroseconds / 10);
  return SystemTimeToFileTime(&st, sys);
}

int sys_gettzbias() {
  TIME_ZONE_INFORMATION tz;
  switch (GetTimeZoneInformation(&tz)) {
    case TIME_ZONE_ID_UNKNOWN:
      // Windows counts the bias westwards, as what is added to local time to get UTC, so the sign
      // is turned. Nine hours east is a Bias of -540 and returns 540.
      return -tz.Bias;
    case TIME_ZONE_ID_STANDARD:
      return -(tz.Bias + tz.StandardBias);
    case TIME_ZONE_ID_DAYLIGHT:
      return -(tz.Bias + tz.DaylightBias);
    default:
      return ISOTIME_UNKNOWN_ZONE;
  }
}

unsigned long long getTickCount64() {
  const os_time::Source& source = currentSource();
  LARGE_INTEGER frequency;
  // A frequency under 1 kHz would leave nothing to divide by.
  if (!source.queryPerformanceFrequency(&frequency) || frequency.QuadPart < 1000) {
    log_show(kOsModule, kWarning, "GetTickCount64 - QueryPerformanceFrequency failed ( not supported ), err = %d",
             static_cast<int>(GetLastError()));
    return source.getTickCount();
  }
  LARGE_INTEGER counter;
  if (!source.queryPerformanceCounter(&counter)) {
    log_show(kOsModule, kWarning, "GetTickCount64 - QueryPerformanceCounter failed, err = %d",
             static_cast<int>(GetLastError()));
    return source.getTickCount();
  }
  // Dividing the frequency first avoids multiplying the counter by 1000, which could overflow.
  // 3579545 Hz gives 3579 counts per millisecond.
  return static_cast<unsigned long long>(counter.QuadPart) / static_cast<unsigned long long>(frequency.QuadPart / 1000);
}

int sys_sleep(int seconds) {
  // Long waits go in pieces: Sleep takes 32-bit milliseconds and reads
  // 0xFFFFFFFF as "for ever".
  constexpr std::uint64_t kPiece = 0x7FFFFFFFu;
  // Widened before multiplying: 4294968 seconds are 4294968000 ms, more than 32 bits hold. That
  // wait goes out as 2147483647, 2147483647 and 706. Zero and negative seconds do not sleep.
  std::uint64_t left = seconds > 0 ? static_cast<std::uint64_t>(seconds) * 1000u : 0;
  const os_time::Source& source = currentSource();
  while (left > 0) {
    std::uint64_t piece = left < kPiece ? left : kPiece;
    source.sleep(static_cast<DWORD>(piece));
    left -= piece;
  }
  return 1;
}
