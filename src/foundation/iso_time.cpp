/*
 * Reads, writes, compares and shifts calendar records that carry their own zone offset in minutes.
 * Readers fill a record from text or a number; writers check it with ISVALID_ISOTIME and keep the
 * all-zero record apart as the empty one. Comparisons and differences bring records of unequal
 * zones to zone 0 through dat_adjtime, and additions end in addSeconds; both walk the calendar
 * month by month with dat_monthsend. The state shared between calls is defaultZone, which text
 * without a zone falls back to.
 */
#include "foundation/iso_time.h"

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <boost/date_time/gregorian/greg_month.hpp>
#include <boost/date_time/gregorian/greg_year.hpp>

#include "foundation/big_int.h"
#include "foundation/os_time.h"
#include "platform/win_time.h"

const isotime NULL_ISOTIME;

namespace {

const char kMonthNames[] = "JAN_FEB_MAR_APR_MAY_JUN_JUL_AUG_SEP_OCT_NOV_DEC";
const char kEmptyText[] = "00-000-0000 00:00:00.00 +0000";
// Escaping the question marks stops a compiler with trigraphs from reading two of them and a dash
// as '~'.
const char kInvalidText[] = "?\?-?\?\?-?\?\?\? ?\?:?\?:?\?.?\? +?\?\?\?";

const tz_entry kZones[] = {
    {-600, "HST", "Hawaii Standard Time"},   {-540, "YST", "Yukon Standard Time"},
    {-480, "PST", "Pacific Standard Time"},  {-420, "MST", "Mountain Standard Time"},
    {-360, "CST", "Central Standard Time"},  {-300, "EST", "Eastern Standard Time"},
    {-240, "AST", "Atlantic Standard Time"}, {-210, "NST", "Newfoundland Standard Time"},
    {0, "GMT", "Greenwich Mean Time"},       {60, "WET", "Western Europe Time"},
    {120, "CET", "Central Europe Time"},     {180, "EET", "Eastern Europe Time"},
    {480, "SST", "Singapore Standard Time"}, {540, "JST", "Japan Standard Time"},
    {720, "NZT", "New Zealand Time"},
};
constexpr int kZoneCount = sizeof kZones / sizeof kZones[0];

// The zone offset that text without a zone, and dat_asc2tz without a match,
// fall back to. Written by several callers without order: the last one wins.
std::atomic<int> defaultZone{ISOTIME_UNKNOWN_ZONE};

// Looks at all 16 bytes, zone and reserved ones included, so a record with nothing but a zone set
// is not empty.
bool isEmpty(const isotime& record) {
  unsigned char bytes[16];
  isotimeToBytes(record, bytes);
  for (unsigned char b : bytes) {
    if (b != 0) return false;
  }
  return true;
}

bool sameBytes(const isotime& a, const isotime& b) {
  unsigned char x[16], y[16];
  isotimeToBytes(a, x);
  isotimeToBytes(b, y);
  return std::memcmp(x, y, sizeof x) == 0;
}

// Packs the offset as 12-bit two's complement under type 1: -300 becomes 0xED4, stored as 0x1ED4.
// Offset 0 is stored as a plain 0 and not as 0x1000, so zone 0 has one form here and sameBytes can
// match it.
std::uint16_t zoneWord(int offset) {
  return (offset & 0x0FFF) == 0 ? 0 : static_cast<std::uint16_t>((offset & 0x0FFF) | 0x1000);
}

// Rounds towards minus infinity where C++ division rounds towards zero: -1 by 400 gives -1, not 0.
// Dates before the origin need this.
long long floorDiv(long long a, long long b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Days since 1 January 1900 in the Gregorian calendar (negative before).
long long dayNumber(long long year, unsigned month, unsigned day) {
  // Counted from 1 March of year 0, so that a leap day ends its year.
  long long y = year - (month <= 2 ? 1 : 0);
  long long era = floorDiv(y, 400);
  long long yearOfEra = y - era * 400;
  // Months counted from March make the formula give the days before each one: March 0, April 155 /
  // 5 = 31, May 308 / 5 = 61. January and February come last, as 10 and 11.
  long long dayOfYear = (153LL * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  long long dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  constexpr long long k1900 = 693901;  // 1900-01-01 counted the same way
  return era * 146097 + dayOfEra - k1900;
}

long long dayNumber(const isotime& r) { return dayNumber(r.year, r.month, r.day); }

// Both records at zone 0 when their zones differ (invalid ones stay).
std::pair<isotime, isotime> inOneZone(const isotime& a, const isotime& b) {
  std::pair<isotime, isotime> both(a, b);
  if (isotimeZone(a) != isotimeZone(b)) {
    dat_adjtime(&both.first, &a, 0);
    dat_adjtime(&both.second, &b, 0);
  }
  return both;
}

// Callers' buffers hold 30 characters; every text written here is shorter.
int putText(char* out, const char* text) {
  std::strcpy(out, text);
  return 1;
}

enum class TextForm { Hundredths, Milliseconds, Seconds };

// Returns 1 for a valid or an empty record and 0 for a null or invalid one, with a placeholder
// text in the last two cases; with a null out nothing is written.
int writeText(char* out, const isotime* record, int toLocal, bool withZone, TextForm form) {
  if (!out) return 0;
  if (!record) {
    putText(out, kInvalidText);
    return 0;
  }
  isotime r = *record;
  // dat_adjtime copies an invalid record unchanged, so an empty one is still recognised as empty
  // below.
  if (toLocal) dat_adjtime(&r, record, dat_get_tzbias());
  if (!ISVALID_ISOTIME(r)) {
    bool empty = isEmpty(r);
    putText(out, empty ? kEmptyText : kInvalidText);
    return empty ? 1 : 0;
  }
  char month[4] = {};
  std::memcpy(month, kMonthNames + (r.month - 1) * 4, 3);
  char text[64];
  int n = 0;
  switch (form) {
    case TextForm::Hundredths:
      n = std::snprintf(text, sizeof text, "%2d-%s-%04d %02d:%02d:%02d.%02d ", r.day, month, r.year, r.hour, r.minute,
                        r.second, r.centiseconds);
      break;
    case TextForm::Milliseconds:
      // 12 centiseconds and 34 units of 100 microseconds give 120 + 3 = 123 milliseconds; the rest
      // is cut off, not rounded.
      n = std::snprintf(text, sizeof text, "%2d-%s-%04d %02d:%02d:%02d.%03d ", r.day, month, r.year, r.hour, r.minute,
                        r.second, r.centiseconds * 10 + r.hundredsOfMicroseconds / 10);
      break;
    case TextForm::Seconds:
      n = std::snprintf(text, sizeof text, "%2d-%s-%04d %02d:%02d:%02d ", r.day, month, r.year, r.hour, r.minute,
                        r.second);
      break;
  }
  if (withZone) dat_tz2asc(text + n, isotimeZone(r));
  putText(out, text);
  return 1;
}

// Day of the year, 1 January being 1.
int ordinalDay(const isotime& r) {
  int day = r.day;
  for (int m = 1; m < r.month; ++m) day += platform::days_in_month(r.year, m);
  return day;
}

}  // namespace

// Narrows without checking, so a month of 300 is stored as 44; ISVALID_ISOTIME is the judge of
// ranges.
isotime::isotime(int year, int month, int day, int hour, int minute, int second, int centiseconds,
                 int hundredsOfMicroseconds, int microseconds)
    : year(static_cast<std::int16_t>(year)),
      month(static_cast<std::uint8_t>(month)),
      day(static_cast<std::uint8_t>(day)),
      hour(static_cast<std::uint8_t>(hour)),
      minute(static_cast<std::uint8_t>(minute)),
      second(static_cast<std::uint8_t>(second)),
      centiseconds(static_cast<std::uint8_t>(centiseconds)),
      hundredsOfMicroseconds(static_cast<std::uint8_t>(hundredsOfMicroseconds)),
      microseconds(static_cast<std::uint8_t>(microseconds)) {}

void isotimeToBytes(const isotime& r, unsigned char (&out)[16]) {
  auto year = static_cast<std::uint16_t>(r.year);
  const unsigned char bytes[16] = {static_cast<unsigned char>(r.typeAndZone & 0xFF),
                                   static_cast<unsigned char>(r.typeAndZone >> 8),
                                   static_cast<unsigned char>(year & 0xFF),
                                   static_cast<unsigned char>(year >> 8),
                                   r.month,
                                   r.day,
                                   r.hour,
                                   r.minute,
                                   r.second,
                                   r.centiseconds,
                                   r.hundredsOfMicroseconds,
                                   r.microseconds,
                                   r.reserved[0],
                                   r.reserved[1],
                                   r.reserved[2],
                                   r.reserved[3]};
  std::memcpy(out, bytes, sizeof bytes);
}

isotime isotimeFromBytes(const unsigned char (&b)[16]) {
  isotime r(static_cast<std::int16_t>(b[2] | (b[3] << 8)), b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11]);
  r.typeAndZone = static_cast<std::uint16_t>(b[0] | (b[1] << 8));
  std::memcpy(r.reserved, b + 12, 4);
  return r;
}

int isotimeZone(const isotime& record) {
  int offset = record.typeAndZone & 0x0FFF;
  // Bit 11 is the sign: 0xED4 is 3796, and 3796 - 4096 gives -300.
  return offset & 0x0800 ? offset - 0x1000 : offset;
}

// Accepts a zone word of 0 or of type 1. The empty record fails on its year 0, so callers that
// treat it differently test isEmpty as well.
bool ISVALID_ISOTIME(const isotime& r) {
  if (r.typeAndZone != 0 && (r.typeAndZone >> 12) != 1) return false;
  if (r.year < 1 || r.year > 9999 || r.month < 1 || r.month > 12) return false;
  // A day past its month's end (31 April, 29 February 2011) is no date.
  if (r.day < 1 || r.day > platform::days_in_month(r.year, r.month)) return false;
  return r.hour <= 23 && r.minute <= 59 && r.second <= 59 && r.centiseconds <= 99 && r.hundredsOfMicroseconds <= 99 &&
         r.microseconds <= 99;
}

const tz_entry* dat_tzarr(int index) { return index >= 0 && index < kZoneCount ? &kZones[index] : nullptr; }

int dat_asc2tz(const char* text) {
  if (!text) return defaultZone;
  if (*text == ' ') ++text;
  if (*text == '+' || *text == '-') {
    bool digits = true;
    // Stops at the first character that is no digit, the terminator included, so a short text is
    // not read past its end. +0530 then gives 5 * 60 + 30 = 330 minutes.
    for (int i = 1; i <= 4 && digits; ++i) digits = std::isdigit(static_cast<unsigned char>(text[i])) != 0;
    if (digits) {
      int minutes = ((text[1] - '0') * 10 + (text[2] - '0')) * 60 + (text[3] - '0') * 10 + (text[4] - '0');
      return *text == '-' ? -minutes : minutes;
    }
  }
  for (const tz_entry& zone : kZones) {
    if (std::strncmp(text, zone.abbreviation, 3) == 0) return zone.offset;
  }
  return defaultZone;
}

int dat_tz2asc(char* out, int minutes) {
  if (!out) return 0;
  // Widened first, because negating the lowest int would overflow. -210 is written as -0330.
  long long magnitude = minutes < 0 ? -static_cast<long long>(minutes) : minutes;
  char text[32];
  std::snprintf(text, sizeof text, "%c%02lld%02lld", minutes < 0 ? '-' : '+', magnitude / 60, magnitude % 60);
  return putText(out, text);
}

void dat_set_tzbias(int minutes) { defaultZone = minutes; }

int dat_get_tzbias() {
  int bias = sys_gettzbias();
  if (bias == ISOTIME_UNKNOWN_ZONE) bias = 0;
  // A side effect for later callers: this replaces whatever dat_set_tzbias stored, so text without
  // a zone then takes this bias.
  defaultZone = bias;
  return bias;
}

int dat_lcltime(isotime* record) { return sys_sys2iso(record, nullptr); }

int dat_removesecs(isotime* record, std::uint32_t seconds) {
  sysdate sys;
  if (!record || !sys_iso2sys(&sys, record)) return 0;
  ULONGLONG value = platform::filetime_to_u64(sys);
  // FILETIME counts 100-nanosecond steps from 1601, 10000000 to the second; the ULL factor makes
  // the product 64 bits wide.
  ULONGLONG delta = seconds * 10000000ULL;
  // 0 would read as "now", and there is nothing before 1601.
  if (delta >= value) return 0;
  sys = platform::u64_to_filetime(value - delta);
  return sys_sys2iso(record, &sys);
}

// Sunday is 0 and Saturday 6: 1 January 1900 is day 0, and adding 1 gives Monday as 1. floorDiv
// keeps earlier dates in range: 30 December 1899 gives -1, then -1 + 7 = 6.
std::uint32_t dat_dow(unsigned char day, unsigned char month, unsigned short year) {
  long long n = dayNumber(year, month, day) + 1;  // 1 January 1900 was a Monday
  return static_cast<std::uint32_t>(n - floorDiv(n, 7) * 7);
}

// Success is 0 here and a null record -1, unlike the 1 and 0 of functions such as dat_asc2iso.
int dat_truncate(isotime* record) {
  if (!record) return -1;
  record->centiseconds = 0;
  record->hundredsOfMicroseconds = 0;
  record->microseconds = 0;
  return 0;
}

// Reads fixed columns as in 04-JUL-2024 09:05:03.25 +0000: day at 0, month 3, year 7, hour 12,
// minute 15, second 18, centiseconds 21, zone 24. The record is reset first, so a failure leaves
// no half-read date. Only the month name is checked; other ranges are left to ISVALID_ISOTIME.
int dat_asc2iso(isotime* record, const char* text) {
  if (!record) return 0;
  *record = isotime();
  if (!text) return 0;
  if (std::strcmp(text, kEmptyText) == 0) return 1;
  const std::string head(text, strnlen(text, 30));
  auto field = [&head](std::size_t pos, std::size_t length) {
    // A column past the end gives an empty string, where substr could throw; atoi turns that into
    // 0, so a bare date reads as midnight.
    return pos < head.size() ? head.substr(pos, length) : std::string();
  };
  auto number = [&field](std::size_t pos, std::size_t length) { return std::atoi(field(pos, length).c_str()); };
  // Only a whole month name counts: "N_F" is no month.
  const std::string name = field(3, 3);
  int month = 0;
  for (int m = 0; m < 12 && month == 0; ++m) {
    if (name.size() == 3 && name.compare(0, 3, kMonthNames + m * 4, 3) == 0) month = m + 1;
  }
  if (month == 0) return 0;
  *record = isotime(number(7, 4), month, number(0, 2), number(12, 2), number(15, 2), number(18, 2), number(21, 2));
  record->typeAndZone = zoneWord(dat_asc2tz(field(24, 5).c_str()));
  return 1;
}

int dat_iso2asc(char* out, const isotime* record, int toLocal, int withZone) {
  return writeText(out, record, toLocal, withZone != 0, TextForm::Hundredths);
}

std::string localTimeText() {
  isotime now;
  dat_lcltime(&now);
  char text[64] = {};
  dat_iso2asc(text, &now, 1, 1);
  return text;
}

int dat_iso2ascEx(char* out, const isotime* record, int toLocal) {
  return writeText(out, record, toLocal, true, TextForm::Milliseconds);
}

int dat_iso2email(char* out, const isotime* record, int toLocal, int withZone) {
  return writeText(out, record, toLocal, withZone != 0, TextForm::Seconds);
}

int dat_iso2num(char* out, const isotime* record) {
  if (!out) return 0;
  if (!record || !ISVALID_ISOTIME(*record)) {
    putText(out, record && isEmpty(*record) ? "00000000" : "????????");
    return 0;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%02d%02d%04d", record->month, record->day, record->year);
  return putText(out, text);
}

int dat_iso2jul(char* out, const isotime* record) {
  if (!out) return 0;
  isotime now;
  if (!record) {
    dat_lcltime(&now);
    record = &now;
  }
  // Three digits of years since 1900 hold 1900 to 2899 and no more.
  if (!ISVALID_ISOTIME(*record) || record->year < 1900 || record->year > 2899) {
    putText(out, "??????");
    return 0;
  }
  char text[32];
  // Years since 1900, then the day of the year: 1 February 2024 gives 124 and 31 + 1 = 32, so
  // 124032.
  std::snprintf(text, sizeof text, "%03d%03d", record->year - 1900, ordinalDay(*record));
  return putText(out, text);
}

int dat_jul2iso(isotime* record, const char* text) {
  if (!record) return 0;
  if (!text) return dat_lcltime(record);
  *record = isotime();
  for (int i = 0; i < 6; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return 0;
  }
  int year = 1900 + (text[0] - '0') * 100 + (text[1] - '0') * 10 + (text[2] - '0');
  int day = (text[3] - '0') * 100 + (text[4] - '0') * 10 + (text[5] - '0');
  // Month lengths come off until the day fits: 124060 starts with 60, less 31 leaves 29, which
  // fits February 2024. Day 366 of a common year runs past month 12 and is refused.
  int month = 1;
  while (month <= 12 && day > platform::days_in_month(year, month)) day -= platform::days_in_month(year, month++);
  if (day < 1 || month > 12) return 0;
  *record = isotime(year, month, day, 0, 0, 0);
  record->typeAndZone = zoneWord(dat_get_tzbias());
  return 1;
}

int dat_iso2bigint(VBigInt& number, const isotime* record, int toLocal) {
  number = VBigInt();
  if (!record) return 0;
  isotime r = *record;
  if (toLocal) dat_adjtime(&r, record, dat_get_tzbias());
  if (!ISVALID_ISOTIME(r)) return isEmpty(r) ? 1 : 0;
  long long value = r.year;
  // Each step appends two decimal digits: 2024, 202407, 20240704 and so on to the seconds, 14
  // digits for a four-digit year. Zone and fractions are dropped.
  for (int field : {r.month, r.day, r.hour, r.minute, r.second}) value = value * 100 + field;
  number = VBigInt(value);
  return 1;
}

int dat_bigint2iso(isotime* record, VBigInt& number) {
  if (!record) return 0;
  *record = isotime();
  std::string text = number.GetNumStr();
  if (text.empty()) return 1;
  // A year below 1000 has no leading zeros in the number; padding to 14 digits brings the columns
  // back into place.
  if (text.size() < 14) text.insert(0, 14 - text.size(), '0');
  auto field = [&text](std::size_t pos, std::size_t length) { return std::atoi(text.substr(pos, length).c_str()); };
  *record = isotime(field(0, 4), field(4, 2), field(6, 2), field(8, 2), field(10, 2), field(12, 2));
  return 1;
}

// Throws outside its ranges rather than returning a code, and dat_adjtime, addSeconds and
// dat_deltadays let the exception through to their callers.
unsigned char dat_monthsend(unsigned char month, short year) {
  if (month < 1 || month > 12) throw boost::gregorian::bad_month();
  // The calendar's range here runs to the year 10000.
  if (year < 1400 || year > 10000) throw boost::gregorian::bad_year();
  return static_cast<unsigned char>(platform::days_in_month(year, month));
}

// Moves a record to another zone without changing the instant. On a bad offset or record it copies
// in to out and returns 0. The result is built before out is written, so both may be the same
// record.
int dat_adjtime(isotime* out, const isotime* in, int offset) {
  if (!out || !in) return 0;
  if (offset < -1440 || offset > 1440 || !ISVALID_ISOTIME(*in)) {
    *out = *in;
    return 0;
  }
  int shift = offset - isotimeZone(*in);
  if (shift == 0) {
    *out = *in;
    return 1;
  }
  int year = in->year, month = in->month, day = in->day;
  // Quotient and remainder share the sign of shift: 00:15 moved by -330 gives hour -5 and minute
  // -15, then 18:45 on the day before.
  int hour = in->hour + shift / 60;
  int minute = in->minute + shift % 60;
  if (minute > 59) {
    minute -= 60;
    ++hour;
  } else if (minute < 0) {
    minute += 60;
    --hour;
  }
  // Shifts from an unknown zone (-2047) pass a whole day: carry them all.
  int days = static_cast<int>(floorDiv(hour, 24));
  hour -= days * 24;
  day += days;
  while (day < 1) {
    if (--month < 1) {
      month = 12;
      --year;
    }
    day += dat_monthsend(static_cast<unsigned char>(month), static_cast<short>(year));
  }
  for (int end; day > (end = dat_monthsend(static_cast<unsigned char>(month), static_cast<short>(year)));) {
    day -= end;
    if (++month > 12) {
      month = 1;
      ++year;
    }
  }
  isotime result(year, month, day, hour, minute, in->second, in->centiseconds, in->hundredsOfMicroseconds,
                 in->microseconds);
  result.typeAndZone = zoneWord(offset);
  *out = result;
  return 1;
}

// Negative, zero or positive as a comes before, with or after b; a null pointer counts as
// NULL_ISOTIME. Unequal zones can still compare as 0: 12:00 +0000 and 07:00 -0500 of one day are
// the same instant, though operator== tells them apart.
int dat_compare(const isotime* a, const isotime* b) {
  const isotime& x0 = a ? *a : NULL_ISOTIME;
  const isotime& y0 = b ? *b : NULL_ISOTIME;
  if (sameBytes(x0, y0)) return 0;
  auto [x, y] = inOneZone(x0, y0);
  const int left[] = {x.year, x.month, x.day, x.hour, x.minute, x.second, x.centiseconds, x.hundredsOfMicroseconds};
  const int right[] = {y.year, y.month, y.day, y.hour, y.minute, y.second, y.centiseconds, y.hundredsOfMicroseconds};
  for (std::size_t i = 0; i < sizeof left / sizeof left[0]; ++i) {
    if (left[i] != right[i]) return left[i] - right[i];
  }
  return x.microseconds - y.microseconds;
}

int dat_time_compare(const isotime* a, const isotime* b) {
  if (!a || !b) return dat_compare(a, b);
  // Both sides get a's date and a's fields below the centisecond, so only the clock time down to
  // centiseconds and the zone can differ.
  isotime other = *a;
  other.hour = b->hour;
  other.minute = b->minute;
  other.second = b->second;
  other.centiseconds = b->centiseconds;
  other.typeAndZone = b->typeAndZone;
  return dat_compare(a, &other);
}

namespace {

// Adds in 64 bits, so no count of days or hours wraps; past 9999-12-31 the
// record stays on the calendar's last second rather than wrapping earlier.
int addSeconds(isotime* record, std::uint64_t seconds) {
  if (!record || seconds == 0) return 1;
  int year = record->year, month = record->month, day = record->day;
  int hour = record->hour, minute = record->minute, second = record->second;
  // Each unit gets less than one full turn, so with fields in range one carry is enough: 23:59:50
  // plus 15 seconds gives second 65, then minute 60, then hour 24, and ends at 00:00:05 the next
  // day.
  const std::uint64_t belowHour = seconds % 3600;
  second += static_cast<int>(belowHour % 60);
  if (second > 59) {
    second -= 60;
    ++minute;
  }
  minute += static_cast<int>(belowHour / 60);
  if (minute > 59) {
    minute -= 60;
    ++hour;
  }
  hour += static_cast<int>(seconds % 86400 / 3600);
  if (hour > 23) {
    hour -= 24;
    ++day;
  }
  std::uint64_t left = seconds / 86400;
  // 30 January plus 5: 35 exceeds 31, so 2 days go to reach 1 February and 3 are left, giving the
  // 4th. A day of 32 from the carry takes nothing from left. The year test comes first and ends
  // the walk at 10000, which bounds it for huge counts.
  for (int end; year <= 9999 && static_cast<std::uint64_t>(day) + left >
                                    static_cast<std::uint64_t>(end = dat_monthsend(static_cast<unsigned char>(month),
                                                                                   static_cast<short>(year)));) {
    left -= static_cast<std::uint64_t>(end - day + 1);
    day = 1;
    if (++month > 12) {
      month = 1;
      ++year;
    }
  }
  if (year > 9999) {
    year = 9999;
    month = 12;
    day = 31;
    hour = 23;
    minute = 59;
    second = 59;
    record->centiseconds = 99;
    record->hundredsOfMicroseconds = 99;
    record->microseconds = 99;
    left = 0;
  }
  day += static_cast<int>(left);
  record->year = static_cast<std::int16_t>(year);
  record->month = static_cast<std::uint8_t>(month);
  record->day = static_cast<std::uint8_t>(day);
  record->hour = static_cast<std::uint8_t>(hour);
  record->minute = static_cast<std::uint8_t>(minute);
  record->second = static_cast<std::uint8_t>(second);
  return 1;
}

}  // namespace

bool isotime::operator==(const isotime& other) const { return sameBytes(*this, other); }

int dat_addsecs(isotime* record, std::uint32_t seconds) { return addSeconds(record, seconds); }
// Widened before multiplying: 50000 days are 4320000000 seconds, more than 32 bits hold.
int dat_adddays(isotime* record, std::uint32_t days) { return addSeconds(record, std::uint64_t{days} * 86400u); }
int dat_addhours(isotime* record, std::uint32_t hours) { return addSeconds(record, std::uint64_t{hours} * 3600u); }
int dat_addminutes(isotime* record, std::uint32_t minutes) { return addSeconds(record, std::uint64_t{minutes} * 60u); }

// Counts started days, whichever argument is earlier: 30 January 10:00 to 2 February 11:00 is 2 -
// 30 + 31 = 3, plus 1 for the later clock time.
std::uint32_t dat_deltadays(const isotime* a, const isotime* b) {
  if (!a || !b) return 0;
  auto [x, y] = inOneZone(*a, *b);
  const isotime* early = &x;
  const isotime* late = &y;
  if (dat_compare(&x, &y) > 0) std::swap(early, late);
  long long days = late->day - early->day;
  for (int year = early->year, month = early->month;
       year < late->year || (year == late->year && month < late->month);) {
    days += dat_monthsend(static_cast<unsigned char>(month), static_cast<short>(year));
    if (++month > 12) {
      month = 1;
      ++year;
    }
  }
  const int lateTime[] = {
      late->hour, late->minute, late->second, late->centiseconds, late->hundredsOfMicroseconds, late->microseconds};
  const int earlyTime[] = {
      early->hour,        early->minute, early->second, early->centiseconds, early->hundredsOfMicroseconds,
      early->microseconds};
  for (std::size_t i = 0; i < sizeof lateTime / sizeof lateTime[0]; ++i) {
    if (lateTime[i] != earlyTime[i]) {
      if (lateTime[i] > earlyTime[i]) ++days;
      break;
    }
  }
  return static_cast<std::uint32_t>(days);
}

// Gives 0 when from is later than to. Fractions are left out, so 10:00:00.99 to 10:00:01.00 counts
// as 1. The result is cut to 32 bits, which hold about 136 years.
std::uint32_t dat_seconds(const isotime* from, const isotime* to) {
  if (!from || !to) return 0;
  auto [f, t] = inOneZone(*from, *to);
  if (dat_compare(&f, &t) > 0) return 0;
  long long days = dayNumber(t) - dayNumber(f);
  long long seconds = ((days * 24 + (t.hour - f.hour)) * 60 + (t.minute - f.minute)) * 60 + (t.second - f.second);
  return static_cast<std::uint32_t>(seconds);
}

int dat_elapsed(char* out, const isotime* from, const isotime* to) {
  if (!out) return 0;
  std::uint32_t s = dat_seconds(from, to);
  unsigned days = s / 86400, hours = s % 86400 / 3600, minutes = s % 3600 / 60, seconds = s % 60;
  char text[32];
  if (days > 0) {
    std::snprintf(text, sizeof text, "%1u %02u:%02u:%02u", days, hours, minutes, seconds);
  } else {
    std::snprintf(text, sizeof text, "%02u:%02u:%02u", hours, minutes, seconds);
  }
  return putText(out, text);
}

std::string dat_elapsed_asc(const isotime* from, const isotime* to) {
  std::uint32_t s = dat_seconds(from, to);
  unsigned days = s / 86400, hours = s % 86400 / 3600, minutes = s % 3600 / 60, seconds = s % 60;
  std::string result;
  char part[32];
  bool daysPart = days > 0;
  // Once a larger unit appears the smaller ones follow even at zero: 3605 seconds give 1 h, 0 min,
  // 5 sec, while 5 seconds give the seconds alone.
  bool hoursPart = daysPart || hours != 0;
  if (daysPart) {
    std::snprintf(part, sizeof part, "%1u days ", days);
    result += part;
  }
  if (hoursPart) {
    std::snprintf(part, sizeof part, "%2u h ", hours);
    result += part;
  }
  if (hoursPart || minutes != 0) {
    std::snprintf(part, sizeof part, "%2u min ", minutes);
    result += part;
  }
  std::snprintf(part, sizeof part, "%2u sec", seconds);
  return result + part;
}
