/*
 * Converts the automation day count to calendar fields and back. Both directions go through a day
 * number relative to 1970-01-01: one splits the double into whole days and rounded seconds and
 * turns the day into a date, the other checks the fields and builds the double from them. kEpoch
 * ties the two counts together. Range and field checks come before the first write, so a FALSE
 * answer leaves the output untouched.
 */
#include "platform/automation_date.h"

#include <cmath>
#include <cstdint>

namespace {

// Days since 1970-01-01 of a civil date, and back (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // The year is counted from March, so the leap day falls at its end and January and February
  // belong to the year before.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Days since 1 March: 1 March gives 0 and 1 January gives (153 * 10 + 2) / 5 = 306.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
}

bool leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned days_in_month(std::int64_t y, unsigned m) {
  static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

const std::int64_t kEpoch = days_from_civil(1899, 12, 30);
constexpr std::int64_t kSecondsPerDay = 86400;

}  // namespace

INT VariantTimeToSystemTime(DATE date, SYSTEMTIME* time) {
  // The comparisons are negated because a NaN fails every comparison and must be refused here.
  if (!time || !(date >= kMinAutomationDate) || !(date < kMaxAutomationDate + 1e-8)) return FALSE;
  const double day = std::trunc(date);
  // Milliseconds first, so a half second that the double holds as
  // 0.4999... still rounds up.
  const std::int64_t ms = std::llround(std::fabs(date - day) * 86400000.0);
  const std::int64_t seconds = (ms + 500) / 1000;
  const std::int64_t linear = static_cast<std::int64_t>(day) * kSecondsPerDay + seconds;
  std::int64_t days = linear / kSecondsPerDay;
  std::int64_t of_day = linear % kSecondsPerDay;
  // For -1.25 the sum is -86400 + 21600 = -64800. Division truncates to day 0, so the remainder
  // becomes 21600 and the day -1: 1899-12-29 06:00.
  if (of_day < 0) {
    of_day += kSecondsPerDay;
    --days;
  }
  std::int64_t y;
  unsigned m, d;
  civil_from_days(kEpoch + days, y, m, d);
  // The last moments of 9999-12-31 pass the range check but can round into the year 10000.
  if (y < 100 || y > 9999) return FALSE;
  time->wYear = static_cast<WORD>(y);
  time->wMonth = static_cast<WORD>(m);
  time->wDay = static_cast<WORD>(d);
  const std::int64_t weekday = (kEpoch + days + 4) % 7;  // 1970-01-01 was a Thursday
  time->wDayOfWeek = static_cast<WORD>(weekday < 0 ? weekday + 7 : weekday);
  time->wHour = static_cast<WORD>(of_day / 3600);
  time->wMinute = static_cast<WORD>(of_day / 60 % 60);
  time->wSecond = static_cast<WORD>(of_day % 60);
  time->wMilliseconds = 0;
  return TRUE;
}

INT SystemTimeToVariantTime(SYSTEMTIME* time, DATE* date) {
  if (!time || !date) return FALSE;
  const SYSTEMTIME& t = *time;
  if (t.wYear < 100 || t.wYear > 9999 || t.wMonth < 1 || t.wMonth > 12 || t.wDay < 1 ||
      t.wDay > days_in_month(t.wYear, t.wMonth) || t.wHour > 23 || t.wMinute > 59 || t.wSecond > 59) {
    return FALSE;
  }
  const std::int64_t days = days_from_civil(t.wYear, t.wMonth, t.wDay) - kEpoch;
  const double of_day = (t.wHour * 3600.0 + t.wMinute * 60.0 + t.wSecond) / kSecondsPerDay;
  // Before the epoch the fraction still counts forward from midnight.
  *date = days >= 0 ? static_cast<double>(days) + of_day : static_cast<double>(days) - of_day;
  return TRUE;
}
