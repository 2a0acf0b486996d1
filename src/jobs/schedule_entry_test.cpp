/*
 * Checks the time patterns, the search for the next run and the entry lines, mostly through tables
 * of input and expected result. Pattern rows go to text by way of the bit sets, so one row covers
 * both parser and writer. The search tests share a fixture that fixes the time zone, because the
 * search works in local time.
 */
#include "jobs/schedule_entry.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/date_time/gregorian/gregorian.hpp>

namespace {

// Gives a marker text for each way to fail, so that failing rows can stand in the same table as
// the others. It also checks that the returned length agrees with the zero byte.
std::string roundTrip(const std::string& text) {
  cronblk cron;
  if (!pln_str2crn(&cron, text.c_str())) return "(not parsed)";
  char out[PLN_CRON_TEXT_SIZE];
  const int length = pln_crn2str(out, &cron);
  if (length == 0) return "(not written)";
  EXPECT_EQ(static_cast<std::size_t>(length), std::string(out).size());
  return out;
}

TEST(ScheduleText, PatternsReadAndWriteBack) {
  // Minutes 0-59 come back as "*", but hours 0-23 do not: the star for hours stands for all 32
  // bits, and 0-23 sets only 24 of them.
  const struct {
    const char* in;
    const char* out;
  } rows[] = {
      {"0/2/*/*/1-5", "0/2/*/*/1-5"},
      {"5/3/25-L/12/1", "5/3/25-LAST/12/1"},
      {"5/3/25-l/12/1", "5/3/25-LAST/12/1"},
      {"0-59/1/1/1/1", "*/1/1/1/1"},
      {"*/0-23/*/*/*", "*/0-23/*/*/*"},
      {"0/1/0/1/1", "0/1/LAST/1/1"},
      {"0/1/Last/1/1", "0/1/LAST/1/1"},
      {"0/1/1,L/1/1", "0/1/1,LAST/1/1"},
      {"0/1/31/1/1", "0/1/31/1/1"},
      {"0,1,2,5/*/1,15/1-12/0,6", "0-2,5/*/1,15/1-12/0,6"},
      {"0.30/4.5/2/3/4", "0,30/4-5/2/3/4"},
      {"31-33/9-7/2/3/4", "31-33/32/2/3/4"},  // a range ending below its start adds nothing
      // Out of range: minutes past 59 and other values past 31 set nothing.
      {"60,5/24-40/32/13/7", "5/24-31/32/13/7"},
      // Empty fields stay empty when read back (not midnight, LAST or Sunday).
      {"0/32/40/0/99", "0/32/32/0/32"},
      {"*xyz/1/1/1/1", "*/1/1/1/1"},
      {"0/2/*/*/1-5 command", "0/2/*/*/1-5"},
      {"0/2/*/*/1\tcommand", "0/2/*/*/1"},
      // Numbers that overflow an int set nothing rather than something.
      {"99999999999999999999/1/1/1/1", "(not written)"},
      {"5/1-99999999999999999999/1/1/1", "5/1-31/1/1/1"},
      {"-5/1/1/1/1", "(not written)"},
      // Missing or empty fields.
      {"0/2/*/*", "(not parsed)"},
      {"0/2//*/*", "(not parsed)"},
      {"0/2/*/*/ x", "(not parsed)"},
      {"", "(not parsed)"},
  };
  for (const auto& row : rows) EXPECT_EQ(row.out, roundTrip(row.in)) << row.in;

  // The fields parsed before a failure stay set.
  cronblk cron;
  // The third field is empty, so parsing stops after minutes and hours. The cleared `cron` shows
  // zero for the rest.
  EXPECT_EQ(0, pln_str2crn(&cron, "7/3//1/1"));
  EXPECT_EQ(1u << 7, cron.minutesLow);
  EXPECT_EQ(1u << 3, cron.hours);
  EXPECT_EQ(0u, cron.days | cron.months | cron.weekdays);
  // Only the first 127 characters are read: a fifth field beyond them is missing.
  std::string longMinutes(120, '0');
  // 100 zeros and the 8 characters after them make 108, which fits. With 120 zeros there are 128,
  // so the last "1" is cut off and the fifth field is empty.
  EXPECT_EQ(1, pln_str2crn(&cron, (longMinutes.substr(0, 100) + "/1/1/1/1").c_str()));
  EXPECT_EQ(0, pln_str2crn(&cron, (longMinutes + "/1/1/1/1").c_str()));
}

class NextRunTime : public ::testing::Test {
 protected:
  // The old zone is copied into a string, because setenv may invalidate the pointer that getenv
  // gave. With UTC set, the expected times in the tables need no offset.
  void SetUp() override {
    const char* zone = std::getenv("TZ");
    savedZone_ = zone ? zone : "";
    hadZone_ = zone != nullptr;
    useZone("UTC");
  }
  // An unset TZ and an empty one are different settings, which is why `hadZone_` is kept beside
  // the text.
  void TearDown() override {
    if (hadZone_) {
      ::setenv("TZ", savedZone_.c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  // tzset makes the C library take up the changed variable.
  static void useZone(const char* zone) {
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  // pln_str2iso overwrites its argument, so the search runs on a copy and `from` stays usable for
  // comparisons.
  static isotime next(const isotime& from, const char* spec, int* result = nullptr) {
    isotime time = from;
    const int found = pln_str2iso(&time, spec);
    if (result) *result = found;
    return time;
  }

 private:
  std::string savedZone_;
  bool hadZone_ = false;
};

// A time exactly on a matching minute is its own result; one second or a fraction later moves to
// the next match. The L rows cover both lengths of February, and a last day whose hour has already
// passed.
TEST_F(NextRunTime, FirstMatchingWholeMinute) {
  const struct {
    isotime from;
    const char* spec;
    isotime expected;
  } rows[] = {
      {isotime(2026, 3, 10, 10, 30, 0), "30/10/*/*/*", isotime(2026, 3, 10, 10, 30, 0)},
      {isotime(2026, 3, 10, 10, 30, 1), "30/10/*/*/*", isotime(2026, 3, 11, 10, 30, 0)},
      {isotime(2026, 3, 10, 10, 30, 0, 1), "30/10/*/*/*", isotime(2026, 3, 11, 10, 30, 0)},
      {isotime(2026, 12, 31, 23, 59, 30), "0/0/*/*/*", isotime(2027, 1, 1, 0, 0, 0)},
      {isotime(2028, 1, 15, 0, 0, 0), "0/0/L/2/*", isotime(2028, 2, 29, 0, 0, 0)},
      {isotime(2027, 1, 15, 0, 0, 0), "0/0/L/2/*", isotime(2027, 2, 28, 0, 0, 0)},
      {isotime(2026, 4, 30, 12, 0, 0), "0/6/L/*/*", isotime(2026, 5, 31, 6, 0, 0)},
      {isotime(2026, 1, 5, 9, 0, 0), "15,45/8-17/*/*/1-5", isotime(2026, 1, 5, 9, 15, 0)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.spec);
    int found = 0;
    const isotime time = next(row.from, row.spec, &found);
    EXPECT_EQ(1, found);
    EXPECT_EQ(0, dat_compare(&row.expected, &time));
    EXPECT_EQ(0, time.second + time.centiseconds);
  }
  // 31 February never comes, nor does an unparsable pattern.
  for (const char* never : {"0/0/31/2/*", "0/0/30/2/*", "0/2/*/*", "0/24/*/*/*"}) {
    // Starts at 1, so the 0 checked below must come from the call. The February rows search all
    // the years, the hour 24 row is turned away before the search, and the short pattern fails to
    // parse.
    int found = 1;
    EXPECT_EQ(NULL_ISOTIME, next(isotime(2026, 1, 1, 0, 0, 0), never, &found)) << never;
    EXPECT_EQ(0, found) << never;
  }
}

TEST_F(NextRunTime, DayAndWeekdayMustBothMatch) {
  // The first of a month that is a Monday, against Boost's calendar.
  for (int startMonth : {1, 7}) {
    // Starting on the 2nd puts that month's own first in the past. From January 2026 the answer is
    // 1 June 2026; from July it is 1 February 2027, which also crosses a year.
    boost::gregorian::date expected(2026, startMonth, 2);
    do {
      expected =
          boost::gregorian::date(expected.year() + (expected.month() == 12 ? 1 : 0), expected.month() % 12 + 1, 1);
    } while (expected.day_of_week() != boost::date_time::Monday);
    const isotime time = next(isotime(2026, startMonth, 2, 0, 0, 0), "0/0/1/*/1");
    EXPECT_EQ(expected.year(), time.year);
    EXPECT_EQ(expected.month(), time.month);
    EXPECT_EQ(1, time.day);
  }
}

TEST_F(NextRunTime, LocalZoneOffsetOfThePresentAcrossASummerTimeShift) {
  useZone("Europe/Berlin");
  // The search applies one fixed offset to the whole calendar, so 02:00 is found even on the night
  // when Berlin's clocks skip that hour.
  const int bias = dat_get_tzbias();  // +60 or +120, as the present moment has it
  // 29 March 2026, 00:30 UTC: the night the clocks go forward.
  isotime from(2026, 3, 29, 0, 30, 0);
  const isotime time = next(from, "0/2/*/*/*");
  EXPECT_EQ(2, time.hour);
  EXPECT_EQ(0, time.minute);
  EXPECT_EQ(bias, isotimeZone(time));
  // 00:30 UTC is 01:30 or 02:30 at that offset: 02:00 that day or the next.
  EXPECT_EQ(bias == 60 ? 29 : 30, time.day);
  EXPECT_GT(dat_compare(&time, &from), 0);
}

TEST(ScheduleEntryText, ReadsAndWritesEntryLines) {
  std::string text = "#!! 0/3/1/1/0 run.cmd\n";
  ScheduleEntry entry;
  // Takes in the string's own zero byte, where the parser stops.
  char* end = text.data() + text.size() + 1;
  char* stop = pln_ScheduleEntryFromString(&entry, text.data(), end);
  EXPECT_FALSE(entry.enabled);
  EXPECT_EQ("run.cmd", entry.command);
  EXPECT_EQ("run.cmd", entry.description);
  EXPECT_EQ(text.data() + text.size(), stop);

  char out[256];
  char* written = pln_ScheduleEntryToString(entry, out, out + sizeof out);
  // The input had no description line, so the command was taken as description and is now written
  // as one.
  EXPECT_EQ("#!! 0/3/1/1/0 run.cmd\n#@@run.cmd\n", std::string(out, written));
  // Each line only when it fits whole.
  EXPECT_EQ(out, pln_ScheduleEntryToString(entry, out, out + 21));
  // The first line takes 22 characters, which is why 21 were too few above. Of 30, 8 remain, and
  // the description line needs 11.
  written = pln_ScheduleEntryToString(entry, out, out + 30);
  EXPECT_EQ("#!! 0/3/1/1/0 run.cmd\n", std::string(out, written));

  ScheduleEntry empty;
  empty.command = "x";
  EXPECT_THROW(
      {
        try {
          pln_ScheduleEntryToString(empty, out, out + sizeof out);
        } catch (const std::runtime_error& error) {
          // The message is checked here, and rethrowing lets EXPECT_THROW check the type.
          EXPECT_STREQ("Could not convert CRON", error.what());
          throw;
        }
      },
      std::runtime_error);
  // One minute is enough to make the entry writable; its empty hours, days and weekdays come out
  // as 32 and its empty months as 0.
  empty.cron.minutesHigh = 1u << 27;  // minute 59
  empty.description.clear();
  written = pln_ScheduleEntryToString(empty, out, out + sizeof out);
  EXPECT_EQ("59/32/32/0/32 x\n", std::string(out, written));
}

}  // namespace
