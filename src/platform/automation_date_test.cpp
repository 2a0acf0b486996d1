/*
 * Checks the date conversions against a table of known values, then at the rounding edges and
 * outside the calendar. The table is run both ways, so an error in either direction shows up. The
 * other tests take one direction at a time and build their inputs from fractions of a second or
 * from single bad fields.
 */
#include "platform/automation_date.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

// The weekday counts from 0 for Sunday, so the 6 of 1899-12-30 is a Saturday.
struct Published {
  DATE date;
  WORD year, month, day, hour, minute, second, weekday;
};

// The values documented for the automation DATE type.
const Published kPublished[] = {
    {0.0, 1899, 12, 30, 0, 0, 0, 6},    {2.0, 1900, 1, 1, 0, 0, 0, 1},      {-1.0, 1899, 12, 29, 0, 0, 0, 5},
    {2.25, 1900, 1, 1, 6, 0, 0, 1},     {-1.25, 1899, 12, 29, 6, 0, 0, 5},  {35065.0, 1996, 1, 1, 0, 0, 0, 1},
    {36526.5, 2000, 1, 1, 12, 0, 0, 6}, {-657434.0, 100, 1, 1, 0, 0, 0, 5}, {2958465.0, 9999, 12, 31, 0, 0, 0, 5},
};

TEST(AutomationDateTest, PublishedValuesBothWays) {
  for (const Published& p : kPublished) {
    SYSTEMTIME t{};
    ASSERT_TRUE(VariantTimeToSystemTime(p.date, &t)) << p.date;
    EXPECT_EQ(p.year, t.wYear) << p.date;
    EXPECT_EQ(p.month, t.wMonth) << p.date;
    EXPECT_EQ(p.day, t.wDay) << p.date;
    EXPECT_EQ(p.hour, t.wHour) << p.date;
    EXPECT_EQ(p.minute, t.wMinute) << p.date;
    EXPECT_EQ(p.second, t.wSecond) << p.date;
    EXPECT_EQ(p.weekday, t.wDayOfWeek) << p.date;
    DATE back = 0;
    ASSERT_TRUE(SystemTimeToVariantTime(&t, &back)) << p.date;
    // Exact equality holds because the fractions in the table are quarters and halves, which a
    // double stores without error.
    EXPECT_EQ(p.date, back);
  }
}

TEST(AutomationDateTest, TimesRoundToTheNearestSecondHalfUp) {
  const double second = 1.0 / 86400;
  struct Case {
    DATE date;
    WORD day, hour, minute, sec;
  } cases[] = {
      {2.0 + 0.4 * second, 1, 0, 0, 0},
      {2.0 + 0.5 * second, 1, 0, 0, 1},              // half a second rounds up
      {2.0 + 59.5 * second, 1, 0, 1, 0},             // and carries into the minute
      {3.0 - 0.5 * second, 2, 0, 0, 0},              // and into the next day
      {-1.0 - (86400 - 0.5) * second, 30, 0, 0, 0},  // before the epoch the time still counts forward
  };
  // In the last case the time part is 86399.5 seconds, which rounds to 86400 and cancels the whole
  // day of -1, giving 30 December.
  for (const Case& c : cases) {
    SYSTEMTIME t{};
    ASSERT_TRUE(VariantTimeToSystemTime(c.date, &t)) << c.date;
    EXPECT_EQ(c.day, t.wDay) << c.date;
    EXPECT_EQ(c.hour, t.wHour) << c.date;
    EXPECT_EQ(c.minute, t.wMinute) << c.date;
    EXPECT_EQ(c.sec, t.wSecond) << c.date;
    EXPECT_EQ(0, t.wMilliseconds);
  }
  // The third field is the weekday; 0 is wrong for this Saturday, and the conversion succeeds
  // because it does not read that field.
  SYSTEMTIME t{1899, 12, 0, 30, 0, 0, 0, 999};
  DATE d = 1;
  ASSERT_TRUE(SystemTimeToVariantTime(&t, &d));
  EXPECT_EQ(0.0, d) << "milliseconds are not read";
}

TEST(AutomationDateTest, ValuesOutsideTheCalendarAreRefused) {
  SYSTEMTIME t{};
  // The two finite values lie one whole day beyond each end of the range.
  for (DATE bad : {-657435.0, 2958466.0, std::nan(""), std::numeric_limits<double>::infinity()}) {
    EXPECT_FALSE(VariantTimeToSystemTime(bad, &t)) << bad;
  }
  // This value passes the range check; its 86399.999 seconds round up to 86400, and the check on
  // the resulting year refuses it.
  EXPECT_FALSE(VariantTimeToSystemTime(2958465.99999999, &t)) << "rounds into the year 10000";
  struct Fields {
    WORD year, month, day, hour, minute, second;
  } bad_fields[] = {{2024, 13, 1, 0, 0, 0}, {2024, 0, 1, 0, 0, 0},  {2024, 1, 0, 0, 0, 0},
                    {2023, 2, 29, 0, 0, 0}, {2024, 1, 1, 24, 0, 0}, {2024, 1, 1, 0, 60, 0},
                    {2024, 1, 1, 0, 0, 60}, {99, 1, 1, 0, 0, 0},    {10000, 1, 1, 0, 0, 0}};
  // Each row breaks one field and keeps the others valid, so a failure names the check that is
  // missing.
  for (const Fields& f : bad_fields) {
    SYSTEMTIME s{f.year, f.month, 0, f.day, f.hour, f.minute, f.second, 0};
    DATE d = 0;
    EXPECT_FALSE(SystemTimeToVariantTime(&s, &d)) << f.year << "-" << f.month << "-" << f.day << " " << f.hour;
  }
  SYSTEMTIME leap{2024, 2, 0, 29, 23, 59, 59, 0};
  DATE d = 0;
  EXPECT_TRUE(SystemTimeToVariantTime(&leap, &d));
}

}  // namespace
