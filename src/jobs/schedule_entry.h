#pragma once
// Scheduled jobs: the five-field time pattern in the manner of cron
// (`cronblk` and its text form "minutes/hours/days/months/weekdays"), the
// next time it matches, and `ScheduleEntry`, one line pair of the schedule
// file: the time pattern and command, then an optional "#@@" description
// line; a disabled entry's line starts with "#!!".

#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/iso_time.h"

// Each word a bit set; all ones (from "*") means every value.
struct cronblk {
  std::uint32_t minutesLow = 0;   // bit n: minute n, 0-31
  std::uint32_t minutesHigh = 0;  // bit n: minute 32 + n
  std::uint32_t hours = 0;        // bit n: hour n
  std::uint32_t days = 0;         // bit n: day n of the month; bit 0 the last day ("LAST")
  std::uint32_t months = 0;       // bit n: month n, 1-12
  std::uint32_t weekdays = 0;     // bit n: weekday n, 0 Sunday (as dat_dow)
};

// Room enough for the longest text pln_crn2str writes, its zero byte included.
constexpr std::size_t PLN_CRON_TEXT_SIZE = 256;

// 1, or 0 when a field is empty or missing (the fields before it stay set,
// the rest zero). Reads at most the text's first 127 characters.
int pln_str2crn(cronblk* out, const char* text);
// Writes the text form into `out` (PLN_CRON_TEXT_SIZE characters); its
// length, 0 when no minute is set.
int pln_crn2str(char* out, const cronblk* cron);
// Replaces `time` by the first whole local minute at or after it that
// matches the pattern: 1, else 0 with `time` all zero.
int pln_str2iso(isotime* time, const char* text);

struct ScheduleEntry {
  ScheduleEntry() = default;
  ScheduleEntry(const ScheduleEntry&) = default;
  ScheduleEntry& operator=(const ScheduleEntry&) = default;
  ~ScheduleEntry() = default;

  cronblk cron;
  std::string command;
  std::string description;
  bool enabled = true;
};

// Parses the next entry from `text` up to `end` (a zero byte stops it too),
// ending its lines with zero bytes in place; the position where it stopped.
// An entry without a command was not found.
char* pln_ScheduleEntryFromString(ScheduleEntry* entry, char* text, char* end);
// Writes the entry's line, and its description line when it has one, each
// only when it fits before `end`; the position after what was written.
// Raises std::runtime_error "Could not convert CRON" when no minute is set.
char* pln_ScheduleEntryToString(const ScheduleEntry& entry, char* out, char* end);
