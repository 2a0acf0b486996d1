/*
 * Turns a five-field time pattern into bit sets and back, searches for the next minute those sets
 * allow, and reads and writes the schedule lines that carry such patterns. pln_str2crn splits the
 * text into fields, and parseField and parseItem set the bits. pln_str2iso starts from the same
 * parser and then walks the calendar from the year down to the minute. The entry functions cut
 * their text in place and hand the pattern to that parser, while writing goes through pln_crn2str.
 * No state is kept between calls.
 */
#include "jobs/schedule_entry.h"

#include <cstring>
#include <stdexcept>
#include <string>

namespace {

constexpr std::uint32_t kAll = 0xFFFFFFFFu;
constexpr std::uint32_t kLastDay = 0x1;
constexpr std::size_t kMostPatternText = 127;
constexpr int kSearchYears = 99;

// atoi's reading (optional blank space and sign, then leading digits),
// bounded: a value beyond `kTooLarge` stays there, so it sets nothing.
constexpr long kTooLarge = 1000000;
// Stops growing once the value reaches a million, so 9999999 is the most it returns and even a
// 32-bit long cannot overflow. Further digits are still read, which leaves `after` behind the
// whole number. Text without digits gives 0.
long boundedNumber(const char* text, const char** after) {
  while (*text == ' ' || *text == '\t') ++text;
  bool negative = false;
  if (*text == '+' || *text == '-') negative = *text++ == '-';
  long value = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    if (value < kTooLarge) value = value * 10 + (*text - '0');
  }
  if (after) *after = text;
  return negative ? -value : value;
}

enum class Field { Minutes, Hours, Days, Months, Weekdays };

// Minutes need two words: 45 becomes bit 13 of minutesHigh. The checks must come before the
// shifts, because shifting a 32-bit word by 32 or more is undefined. Hour 24 or month 13 still
// fits its word and is kept; pln_str2iso masks such bits out.
void setValue(cronblk& cron, Field field, long value) {
  if (value < 0) return;
  switch (field) {
    case Field::Minutes:
      if (value < 32) {
        cron.minutesLow |= 1u << value;
      } else if (value <= 59) {
        cron.minutesHigh |= 1u << (value - 32);
      }
      return;
    case Field::Hours:
      if (value <= 31) cron.hours |= 1u << value;
      return;
    case Field::Days:
      if (value <= 31) cron.days |= 1u << value;  // day 0 is the last-day bit
      return;
    case Field::Months:
      if (value <= 31) cron.months |= 1u << value;
      return;
    case Field::Weekdays:
      if (value <= 31) cron.weekdays |= 1u << value;
      return;
  }
}

// Fills bits that no real value uses as well, which is how wordText tells "*" from a written-out
// range such as 0-23.
void setAll(cronblk& cron, Field field) {
  switch (field) {
    case Field::Minutes:
      cron.minutesLow = cron.minutesHigh = kAll;
      return;
    case Field::Hours:
      cron.hours = kAll;
      return;
    case Field::Days:
      cron.days = kAll;
      return;
    case Field::Months:
      cron.months = kAll;
      return;
    case Field::Weekdays:
      cron.weekdays = kAll;
      return;
  }
}

bool isLast(char c) { return c == 'L' || c == 'l'; }

// One item of a list: a number, a range N-M or, for days, "L..." / N-L.
void parseItem(cronblk& cron, Field field, const std::string& item) {
  // Only the first letter counts, so "L" and "Last" mean the same.
  if (field == Field::Days && !item.empty() && isLast(item[0])) {
    cron.days |= kLastDay;
    return;
  }
  const char* rest = nullptr;
  const long first = boundedNumber(item.c_str(), &rest);
  // Without a dash this is a single value; other text after the number is ignored, and an item
  // without digits counts as 0.
  if (*rest != '-') {
    setValue(cron, field, first);
    return;
  }
  ++rest;
  long last = 0;
  // 25-L sets days 25 to 31 and the last-day bit. In a shorter month the search ends at that
  // month's last day, so the bits above it are not reached.
  if (field == Field::Days && isLast(*rest)) {
    cron.days |= kLastDay;
    last = 31;
  } else {
    last = boundedNumber(rest, nullptr);
  }
  // Values past 63 set nothing in any field.
  if (last > 63) last = 63;
  // A negative start is raised to 0, and an end below the start, as in 9-7, sets nothing.
  for (long value = first < 0 ? 0 : first; value <= last; ++value) setValue(cron, field, value);
}

void parseField(cronblk& cron, Field field, const std::string& text) {
  // Needs a text that is not empty, which pln_str2crn ensures. What follows the star is ignored.
  if (text[0] == '*') {
    setAll(cron, field);
    return;
  }
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t stop = text.find_first_of(",.", start);
    if (stop == std::string::npos) stop = text.size();
    parseItem(cron, field, text.substr(start, stop - start));
    start = stop + 1;
  }
}

// Ascending runs of the set values among first..last: "%d" or "%d-%d";
// a run ending at `namedEnd` has that end written as `endName`.
std::string runs(const bool* set, int first, int last, int namedEnd = -1, const char* endName = nullptr) {
  std::string out;
  for (int value = first; value <= last; ++value) {
    if (!set[value]) continue;
    // With 0, 1, 2 and 5 set, the first run grows to 2 and gives "0-2"; the scan goes on at 3 and
    // later adds ",5".
    int end = value;
    while (end < last && set[end + 1]) ++end;
    if (!out.empty()) out += ",";
    const std::string endText = end == namedEnd ? endName : std::to_string(end);
    if (end == value) {
      out += endText;
    } else {
      out += std::to_string(value) + "-" + endText;
    }
    value = end;
  }
  return out;
}

// An empty field: "0" for months, where it reads back as nothing that can
// match. For hours, days and weekdays "0" would read back as midnight, the
// last day or Sunday, so an entry that never ran would start to run: these
// get "32", which reads back as the empty field it was.
constexpr const char* kEmptyMonths = "0";
constexpr const char* kEmptyField = "32";

std::string wordText(std::uint32_t word, const char* empty) {
  // Tested first, since all ones would otherwise come out as "0-31".
  if (word == kAll) return "*";
  bool set[32];
  for (int bit = 0; bit < 32; ++bit) set[bit] = (word >> bit) & 1u;
  const std::string text = runs(set, 0, 31);
  return text.empty() ? empty : text;
}

std::string daysText(std::uint32_t word) {
  if (word == kAll) return "*";
  bool set[32];
  // Bit 0 is no day number, so it stays out of the runs and is written as LAST.
  set[0] = false;
  for (int bit = 1; bit < 32; ++bit) set[bit] = (word >> bit) & 1u;
  const bool lastDay = (word & kLastDay) != 0;
  std::string text = runs(set, 1, 31, lastDay ? 31 : -1, "LAST");
  // When day 31 is set too, the run ending there already carries the name, as in "25-LAST".
  // Otherwise the name becomes an item of its own.
  if (lastDay && !set[31]) text += text.empty() ? "LAST" : ",LAST";
  return text.empty() ? kEmptyField : text;
}

bool blankSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool lineEnd(char c) { return c == '\n' || c == '\r' || c == '\0'; }

// Past blank space and comment lines ("#" but not "#!!" or "#@@").
char* skipBlanksAndComments(char* at, char* end) {
  while (at < end && *at) {
    if (blankSpace(*at)) {
      ++at;
    } else if (*at == '#' && std::strncmp(at, "#!!", 3) != 0 && std::strncmp(at, "#@@", 3) != 0) {
      while (at < end && !lineEnd(*at)) ++at;
    } else {
      break;
    }
  }
  return at;
}

bool hasNonBlank(const char* text) {
  for (; *text; ++text) {
    if (!blankSpace(*text)) return true;
  }
  return false;
}

}  // namespace

int pln_str2crn(cronblk* out, const char* text) {
  // `out` is cleared before anything else can fail, so a failed parse leaves no bits from an
  // earlier pattern.
  if (!out) return 0;
  *out = cronblk();
  if (!text) return 0;
  const std::string pattern(text, ::strnlen(text, kMostPatternText));
  const Field fields[] = {Field::Minutes, Field::Hours, Field::Days, Field::Months, Field::Weekdays};
  std::size_t start = 0;
  for (std::size_t i = 0; i < 5; ++i) {
    if (start > pattern.size()) return 0;
    // Only the fifth field ends at a blank, which lets a command follow the pattern; in the first
    // four a blank is part of the field.
    const std::size_t stop = pattern.find_first_of(i < 4 ? "/" : "/ \t", start);
    const std::string field = pattern.substr(start, stop == std::string::npos ? std::string::npos : stop - start);
    if (field.empty()) return 0;
    parseField(*out, fields[i], field);
    // One past the size means no separator was left, so the next round reports a missing field. A
    // text ending in "/" leaves `start` equal to the size and fails on the empty field instead.
    start = stop == std::string::npos ? pattern.size() + 1 : stop + 1;
  }
  return 1;
}

int pln_crn2str(char* out, const cronblk* cron) {
  if (!out || !cron) return 0;
  out[0] = '\0';
  bool minutes[60];
  for (int minute = 0; minute < 60; ++minute) {
    // Joining both words in one array lets a run cross from 31 to 32, so 31-33 is written as one
    // range. Bits above minute 59 are not looked at.
    minutes[minute] = minute < 32 ? (cron->minutesLow >> minute) & 1u : (cron->minutesHigh >> (minute - 32)) & 1u;
  }
  std::string text = runs(minutes, 0, 59);
  if (text.empty()) return 0;
  // Only minutes 0 to 59 were collected, so a full set shows up here as a range and not as all
  // ones.
  if (text == "0-59") text = "*";
  text += "/" + wordText(cron->hours, kEmptyField) + "/" + daysText(cron->days) + "/" +
          wordText(cron->months, kEmptyMonths) + "/" + wordText(cron->weekdays, kEmptyField);
  if (text.size() >= PLN_CRON_TEXT_SIZE) return 0;
  std::memcpy(out, text.c_str(), text.size() + 1);
  return static_cast<int>(text.size());
}

// Converts to local time, rounds up to a whole minute and returns at the first hit of the nested
// loops. That hit is the earliest one, because each loop counts upwards.
int pln_str2iso(isotime* time, const char* text) {
  if (!time) return 0;
  cronblk cron;
  isotime local;
  if (!pln_str2crn(&cron, text) || !dat_adjtime(&local, time, dat_get_tzbias())) {
    *time = NULL_ISOTIME;
    return 0;
  }
  if (local.second || local.centiseconds || local.hundredsOfMicroseconds || local.microseconds) {
    // 10:30:01 gets 59 seconds and 10:30:00 with a fraction gets 60, both landing in minute 10:31.
    // A fraction left over is dropped later, as `found` is built from whole minutes.
    dat_addsecs(&local, 60u - local.second);
  }
  // The flag leaves the word so that `cron.days == 0` means no numbered day; each month adds its
  // own last day in the loop.
  const bool lastDay = (cron.days & kLastDay) != 0;
  cron.days &= ~kLastDay;
  // A field that no value can match: no need to walk 99 years.
  if ((cron.minutesLow == 0 && (cron.minutesHigh & 0x0FFFFFFFu) == 0) || (cron.hours & 0x00FFFFFFu) == 0 ||
      (cron.months & 0x1FFEu) == 0 || (cron.weekdays & 0x7Fu) == 0 || (cron.days == 0 && !lastDay)) {
    *time = NULL_ISOTIME;
    return 0;
  }
  const auto bit = [](std::uint32_t word, int n) { return n < 32 && ((word >> n) & 1u) != 0; };
  const auto minuteSet = [&](int m) { return m < 32 ? bit(cron.minutesLow, m) : bit(cron.minutesHigh, m - 32); };

  // While this is true, the loops begin at the start time's own values; once a larger unit has
  // moved on, the smaller ones begin at their lowest. From 10:30 with only hour 11 and minute 0
  // set, passing over hour 10 clears it, so hour 11 is searched from minute 0 and not from 30.
  bool first = true;  // still in the start minute's own year, month, day and hour
  for (int year = local.year; year < local.year + kSearchYears && year <= 9999; ++year) {
    if (year < 1400) {  // before the calendar's range
      first = false;
      continue;
    }
    const bool firstYear = first;
    for (int month = firstYear ? local.month : 1; month <= 12; ++month) {
      const bool firstMonth = first && month == local.month;
      if (!bit(cron.months, month)) {
        first = false;
        continue;
      }
      const int monthEnd = dat_monthsend(static_cast<unsigned char>(month), static_cast<short>(year));
      std::uint32_t days = cron.days;
      // Added to a copy, so February's 28 does not stay set for March.
      if (lastDay) days |= 1u << monthEnd;
      for (int day = firstMonth ? local.day : 1; day <= monthEnd; ++day) {
        const bool firstDay = first && day == local.day;
        if (!bit(days, day) || !bit(cron.weekdays, static_cast<int>(dat_dow(static_cast<unsigned char>(day),
                                                                            static_cast<unsigned char>(month),
                                                                            static_cast<unsigned short>(year))))) {
          first = false;
          continue;
        }
        for (int hour = firstDay ? local.hour : 0; hour <= 23; ++hour) {
          const bool firstHour = first && hour == local.hour;
          if (!bit(cron.hours, hour)) {
            first = false;
            continue;
          }
          for (int minute = firstHour ? local.minute : 0; minute <= 59; ++minute) {
            if (!minuteSet(minute)) continue;
            isotime found(year, month, day, hour, minute, 0);
            // Keeps the local offset with the result, as its hour and minute were searched in that
            // zone.
            found.typeAndZone = local.typeAndZone;
            *time = found;
            return 1;
          }
          first = false;
        }
        first = false;
      }
      first = false;
    }
    first = false;
  }
  *time = NULL_ISOTIME;
  return 0;
}

// Zero bytes are written over the line ends, so `text` must be writable. The returned position is
// where the next call goes on.
char* pln_ScheduleEntryFromString(ScheduleEntry* entry, char* text, char* end) {
  *entry = ScheduleEntry();
  char* at = skipBlanksAndComments(text, end);
  if (at >= end || !*at) return at;
  if (std::strncmp(at, "#!!", 3) == 0) {
    entry->enabled = false;
    at = skipBlanksAndComments(at + 3, end);
    if (at >= end || !*at) return at;
  }
  // The time pattern runs to the first blank of its line.
  char* pattern = at;
  while (at < end && *at && *at != ' ' && !lineEnd(*at)) ++at;
  if (at >= end || *at != ' ') {
    // No command on this line: parse what there is, and stop here.
    if (at < end && *at) {
      *at = '\0';
      pln_str2crn(&entry->cron, pattern);
      return at + 1;
    }
    return at;
  }
  *at++ = '\0';
  pln_str2crn(&entry->cron, pattern);
  // Starts right after one space, so further blanks stay in the command.
  char* command = at;
  while (at < end && !lineEnd(*at)) ++at;
  // A command that the end of the text cuts off is not taken.
  if (at >= end || !*at) return at;
  *at++ = '\0';
  // The command serves as description until a "#@@" line with some text replaces it.
  entry->command = entry->description = command;

  char* next = skipBlanksAndComments(at, end);
  if (next < end && std::strncmp(next, "#@@", 3) == 0) {
    char* description = next + 3;
    char* stop = description;
    while (stop < end && !lineEnd(*stop)) ++stop;
    if (stop < end && *stop) {
      *stop++ = '\0';
    } else if (stop < end) {
      // Ends at the text's own zero byte.
    } else {
      return next;  // no room to terminate it in place
    }
    if (hasNonBlank(description)) entry->description = description;
    return stop;
  }
  // Without a description line the position goes back to just after the command, so the next call
  // skips the same blanks and comments again.
  return at;
}

// Each line is built whole before it is copied, so it is written completely or not at all. No zero
// byte is added; the returned position marks the end.
char* pln_ScheduleEntryToString(const ScheduleEntry& entry, char* out, char* end) {
  char cron[PLN_CRON_TEXT_SIZE];
  if (!pln_crn2str(cron, &entry.cron)) throw std::runtime_error("Could not convert CRON");
  const std::string line = std::string(entry.enabled ? "" : "#!! ") + cron + " " + entry.command + "\n";
  if (static_cast<std::size_t>(end - out) < line.size()) return out;
  std::memcpy(out, line.data(), line.size());
  out += line.size();
  if (entry.description.empty()) return out;
  const std::string description = "#@@" + entry.description + "\n";
  if (static_cast<std::size_t>(end - out) < description.size()) return out;
  std::memcpy(out, description.data(), description.size());
  return out + description.size();
}
