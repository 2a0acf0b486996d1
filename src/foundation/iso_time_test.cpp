/*
 * Checks the dat_ functions against hand-worked records, against Boost's calendar and by writing a
 * value and reading it back. Records are built without a zone and get one from a small helper,
 * which keeps the moment and its offset separate in the case tables. The default zone offset is
 * process-wide state: tests that rely on it set it first, and conversions to local time refresh it
 * from the system zone. Tests of local time run under a fixed TZ, and the test of the current time
 * swaps in a fixed clock and puts the old one back.
 */
#include "foundation/iso_time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include <boost/date_time/gregorian/gregorian.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>

#include "foundation/big_int.h"
#include "foundation/iso_time_testing.h"
#include "foundation/os_time.h"

namespace {

// Sets type 1 in the top four bits and keeps the low 12 bits of the offset, so a negative value
// survives in two's complement: -60 becomes 0xFC4 and the word 0x1FC4. The clock fields are not
// shifted; the record then names a different moment.
isotime zoned(isotime record, int offset) {
  record.typeAndZone = static_cast<std::uint16_t>((offset & 0x0FFF) | 0x1000);
  return record;
}

// Fills the buffer with a non-zero character first, so the text ends correctly only if the writer
// places its own terminator. The writer's result is dropped, so callers that care about failure
// must call it directly.
std::string text(int (*write)(char*, const isotime*), const isotime& record) {
  char out[32];
  std::memset(out, 'x', sizeof out);
  write(out, &record);
  return out;
}

// Runs with a fixed local zone; each test is its own process.
class IsoTimeLocal : public ::testing::Test {
 protected:
  // POSIX TZ strings count hours west of UTC as positive, so JST-9 is nine hours east, or +540
  // minutes.
  void SetUp() override { useZone("JST-9"); }
  void TearDown() override { useZone("UTC0"); }
  // The C library may keep the old zone after the variable changes, so tzset must follow setenv.
  static void useZone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }
};

TEST(IsoTime, RecordLayoutIsTheFileFormat) {
  // The offset -60 gives the word 0x1FC4, stored low byte first as C4 1F; the year 2012 is 0x07DC,
  // stored as DC 07.
  isotime record = zoned(isotime(2012, 1, 5, 9, 3, 7, 25, 4, 3), -60);
  unsigned char bytes[16];
  isotimeToBytes(record, bytes);
  const unsigned char expected[16] = {0xC4, 0x1F, 0xDC, 0x07, 1, 5, 9, 3, 7, 25, 4, 3, 0, 0, 0, 0};
  EXPECT_EQ(0, std::memcmp(expected, bytes, 16));
  isotime back = isotimeFromBytes(bytes);
  EXPECT_EQ(0, dat_compare(&record, &back));
  EXPECT_EQ(-60, isotimeZone(back));
  // A zone word of 0 has no zone at all, yet reads as offset 0 just as an explicit UTC zone would.
  EXPECT_EQ(0, isotimeZone(isotime(2012, 1, 1, 0, 0, 0)));
}

TEST(IsoTime, Validity) {
  // The zone word is held beside the record because the constructor takes no zone. 0x1FFF is
  // offset -1 and 0x1801 is -2047, the unknown zone, both valid. 0x2000 fails for its type 2, and
  // 0x003C because type 0 may not carry an offset.
  struct Case {
    isotime record;
    std::uint16_t typeAndZone;
    bool valid;
  } cases[] = {
      {isotime(1, 1, 1, 0, 0, 0), 0, true},
      {isotime(9999, 12, 31, 23, 59, 59, 99, 99, 99), 0, true},
      {isotime(2000, 2, 29, 0, 0, 0), 0, true},
      {isotime(2012, 2, 29, 0, 0, 0), 0x1000, true},
      {isotime(2012, 1, 1, 0, 0, 0), 0x1FFF, true},
      {isotime(2012, 1, 1, 0, 0, 0), 0x1801, true},
      {isotime(0, 1, 1, 0, 0, 0), 0, false},
      {isotime(10000, 1, 1, 0, 0, 0), 0, false},
      {isotime(-1, 1, 1, 0, 0, 0), 0, false},
      {isotime(2012, 0, 1, 0, 0, 0), 0, false},
      {isotime(2012, 13, 1, 0, 0, 0), 0, false},
      {isotime(2012, 1, 0, 0, 0, 0), 0, false},
      {isotime(2012, 1, 32, 0, 0, 0), 0, false},
      {isotime(2012, 4, 31, 0, 0, 0), 0, false},
      {isotime(2011, 2, 29, 0, 0, 0), 0, false},
      {isotime(1900, 2, 29, 0, 0, 0), 0, false},
      {isotime(2100, 2, 29, 0, 0, 0), 0, false},
      {isotime(2012, 1, 1, 24, 0, 0), 0, false},
      {isotime(2012, 1, 1, 0, 60, 0), 0, false},
      {isotime(2012, 1, 1, 0, 0, 60), 0, false},
      {isotime(2012, 1, 1, 0, 0, 0, 100), 0, false},
      {isotime(2012, 1, 1, 0, 0, 0, 0, 100), 0, false},
      {isotime(2012, 1, 1, 0, 0, 0, 0, 0, 100), 0, false},
      {isotime(2012, 1, 1, 0, 0, 0), 0x2000, false},
      {isotime(2012, 1, 1, 0, 0, 0), 0x003C, false},
  };
  // Taken by non-const reference because the loop writes the zone word into the record before
  // checking it.
  for (Case& c : cases) {
    c.record.typeAndZone = c.typeAndZone;
    EXPECT_EQ(c.valid, ISVALID_ISOTIME(c.record))
        << c.record.year << "-" << int(c.record.month) << "-" << int(c.record.day) << " zone word " << c.typeAndZone;
  }
  EXPECT_FALSE(ISVALID_ISOTIME(NULL_ISOTIME));
}

TEST(IsoTime, TextForms) {
  const isotime record = zoned(isotime(2012, 1, 5, 9, 3, 7, 25, 6, 1), 60);
  char out[40];
  EXPECT_EQ(1, dat_iso2asc(out, &record, 0, 0));
  // The blank that separates the zone stays at the end when the zone is left out.
  EXPECT_STREQ(" 5-JAN-2012 09:03:07.25 ", out);
  EXPECT_EQ(1, dat_iso2asc(out, &record, 0, 1));
  EXPECT_STREQ(" 5-JAN-2012 09:03:07.25 +0100", out);
  EXPECT_EQ(1, dat_iso2ascEx(out, &record, 0));
  // The third decimal comes from the tens of hundredsOfMicroseconds and is cut, not rounded: 25
  // and 6 make 250.6 ms, printed as .250, while 99 and 99 below give .999.
  EXPECT_STREQ(" 5-JAN-2012 09:03:07.250 +0100", out);
  // Thirty characters plus the terminator are why this form needs a buffer of 31.
  EXPECT_EQ(30u, std::strlen(out));
  EXPECT_EQ(1, dat_iso2email(out, &record, 0, 0));
  EXPECT_STREQ(" 5-JAN-2012 09:03:07 ", out);
  EXPECT_EQ(1, dat_iso2email(out, &record, 0, 1));
  EXPECT_STREQ(" 5-JAN-2012 09:03:07 +0100", out);
  EXPECT_EQ("01052012", text(dat_iso2num, record));
  // The first three digits are years since 1900 and the last three the day of the year: 2012 gives
  // 112 and 5 January gives 005.
  EXPECT_EQ("112005", text(dat_iso2jul, record));

  // A negative offset with a half hour checks that sign, hours and minutes are split correctly:
  // -210 is 3 h 30 min west, so -0330.
  const isotime other = zoned(isotime(1999, 12, 31, 23, 59, 59, 99, 99), -210);
  EXPECT_EQ(1, dat_iso2ascEx(out, &other, 0));
  EXPECT_STREQ("31-DEC-1999 23:59:59.999 -0330", out);
  EXPECT_EQ(1, dat_iso2asc(out, &other, 0, 1));
  EXPECT_STREQ("31-DEC-1999 23:59:59.99 -0330", out);
  EXPECT_EQ("099365", text(dat_iso2jul, other));

  const isotime utc(2012, 12, 31, 0, 0, 0);
  EXPECT_EQ(1, dat_iso2ascEx(out, &utc, 0));
  EXPECT_STREQ("31-DEC-2012 00:00:00.000 +0000", out);
  EXPECT_EQ("112366", text(dat_iso2jul, utc));
  EXPECT_EQ("200060", text(dat_iso2jul, isotime(2100, 3, 1, 0, 0, 0)));  // 2100 is no leap year
}

TEST(IsoTime, EmptyAndInvalidPlaceholders) {
  // Month 0 alone makes this record invalid; the other fields are in range.
  isotime bad(2012, 0, 5, 9, 3, 7);
  for (int zone = 0; zone < 2; ++zone) {
    char out[40];
    EXPECT_EQ(1, dat_iso2asc(out, &NULL_ISOTIME, 0, zone));
    EXPECT_STREQ("00-000-0000 00:00:00.00 +0000", out);
    EXPECT_EQ(0, dat_iso2asc(out, &bad, 0, zone));
    // The backslashes keep pairs of question marks apart, since sequences such as two question
    // marks and a dash are trigraphs in older C++ standards. The text itself holds plain question
    // marks.
    EXPECT_STREQ("?\?-?\?\?-?\?\?\? ?\?:?\?:?\?.?\? +?\?\?\?", out);
    // The empty date is printed as it stands even when local time is asked for. Its placeholder
    // includes centiseconds and a zone, unlike the normal email form, so it is longer than that
    // form without a zone.
    EXPECT_EQ(1, dat_iso2email(out, &NULL_ISOTIME, zone, zone));
    EXPECT_STREQ("00-000-0000 00:00:00.00 +0000", out);
    EXPECT_EQ(0, dat_iso2email(out, &bad, 0, zone));
    EXPECT_STREQ("?\?-?\?\?-?\?\?\? ?\?:?\?:?\?.?\? +?\?\?\?", out);
  }
  char out[40];
  EXPECT_EQ(1, dat_iso2ascEx(out, &NULL_ISOTIME, 0));
  EXPECT_STREQ("00-000-0000 00:00:00.00 +0000", out);
  EXPECT_EQ(0, dat_iso2ascEx(out, &bad, 0));
  // Here the empty date counts as failure although zeros are written, whereas the longer text
  // forms return 1 for it.
  EXPECT_EQ(0, dat_iso2num(out, &NULL_ISOTIME));
  EXPECT_STREQ("00000000", out);
  EXPECT_EQ(0, dat_iso2num(out, &bad));
  EXPECT_STREQ("????????", out);
  EXPECT_EQ(0, dat_iso2jul(out, &bad));
  EXPECT_EQ(0, dat_iso2jul(out, &NULL_ISOTIME));
  EXPECT_STREQ("??????", out);
  // 2900 - 1900 is 1000, which no longer fits; 2899, giving 999, is the last year that does.
  isotime beyond(2900, 1, 1, 0, 0, 0);  // years since 1900 outgrow three digits
  EXPECT_EQ(0, dat_iso2jul(out, &beyond));
}

TEST(IsoTime, TextReadsBack) {
  const isotime record = zoned(isotime(2012, 1, 5, 9, 3, 7, 25, 6, 1), 60);
  char out[40];
  dat_iso2asc(out, &record, 0, 1);
  isotime back;
  ASSERT_EQ(1, dat_asc2iso(&back, out));
  isotime expected = record;
  // The text holds centiseconds and nothing finer, so the two smaller fields are expected to come
  // back as 0.
  expected.hundredsOfMicroseconds = 0;
  expected.microseconds = 0;
  EXPECT_TRUE(sameRecord(expected, back));

  const isotime negative = zoned(isotime(1999, 12, 31, 23, 59, 59, 99), -210);
  dat_iso2asc(out, &negative, 0, 1);
  ASSERT_EQ(1, dat_asc2iso(&back, out));
  EXPECT_EQ(-210, isotimeZone(back));
  EXPECT_EQ(0, dat_compare(&negative, &back));

  // Starting from a filled record shows that reading the empty date clears the old fields.
  back = record;
  EXPECT_EQ(1, dat_asc2iso(&back, "00-000-0000 00:00:00.00 +0000"));
  EXPECT_EQ(0, dat_compare(&back, &NULL_ISOTIME));

  // Zone-less text takes the default zone offset: unknown until set.
  dat_set_tzbias(ISOTIME_UNKNOWN_ZONE);
  ASSERT_EQ(1, dat_asc2iso(&back, " 5-JAN-2012 09:03:07.25 "));
  // 0x1801 is type 1 with -2047 in the low 12 bits. With a default offset of 0, below, the word is
  // plain 0 and not 0x1000.
  EXPECT_EQ(0x1801, back.typeAndZone);
  dat_set_tzbias(0);
  ASSERT_EQ(1, dat_asc2iso(&back, " 5-JAN-2012 09:03:07.25 "));
  EXPECT_EQ(0, back.typeAndZone);
  ASSERT_EQ(1, dat_asc2iso(&back, " 5-JAN-2012 09:03:07.25 JST"));
  EXPECT_EQ(540, isotimeZone(back));
  // Read as written, not validated.
  ASSERT_EQ(1, dat_asc2iso(&back, "31-FEB-2012 25:61:07.25 +0000"));
  EXPECT_EQ(31, back.day);
  EXPECT_EQ(25, back.hour);
  EXPECT_FALSE(ISVALID_ISOTIME(back));
}

TEST(IsoTime, TextWithoutAMonthRefused) {
  // Month names must be in capitals and match a whole name. N_F and AN_ occur inside a list
  // written JAN_FEB, so a bare substring search there would accept them.
  for (const char* bad : {" 5-Jan-2012 09:03:07.25 +0000", " 5-N_F-2012 09:03:07.25 +0000",
                          " 5-AN_-2012 09:03:07.25 +0000", " 5-", "", " 5-XYZ-2012"}) {
    // The record starts out filled so the comparison below proves that refused text leaves it
    // empty, not unchanged.
    isotime record(2012, 1, 1, 0, 0, 0);
    EXPECT_EQ(0, dat_asc2iso(&record, bad)) << bad;
    EXPECT_EQ(0, dat_compare(&record, &NULL_ISOTIME)) << bad;
  }
}

TEST(IsoTime, ZonesFromText) {
  // An offset that no readable case below yields, so a result of -300 means the text was not
  // understood and the default was used.
  dat_set_tzbias(-300);
  // One leading blank is skipped, but two are not; names are case-sensitive and a signed offset
  // needs four digits. Signed text is hours and minutes, so +0545 is 5 * 60 + 45 = 345.
  struct Case {
    const char* text;
    int minutes;
  } cases[] = {{" -0330", -210}, {"+0545", 345}, {"+0000", 0},  {"-1200", -720}, {"JST", 540}, {" CET", 120},
               {"NZT", 720},     {"XYZ", -300},  {"jst", -300}, {"+01", -300},   {"", -300},   {"  JST", -300}};
  for (const Case& c : cases) EXPECT_EQ(c.minutes, dat_asc2tz(c.text)) << '"' << c.text << '"';
  EXPECT_EQ(-300, dat_asc2tz(nullptr));

  char out[16];
  for (int minutes : {0, 60, -210, 345, -1440}) {
    EXPECT_EQ(1, dat_tz2asc(out, minutes));
    EXPECT_EQ(minutes, dat_asc2tz(out)) << out;
  }
  dat_tz2asc(out, -2047);
  // 2047 minutes are 34 hours and 7 minutes, so the unknown zone prints as an impossible-looking
  // offset and gets no special text.
  EXPECT_STREQ("-3407", out);

  ASSERT_NE(nullptr, dat_tzarr(0));
  EXPECT_STREQ("HST", dat_tzarr(0)->abbreviation);
  EXPECT_EQ(-600, dat_tzarr(0)->offset);
  EXPECT_STREQ("Newfoundland Standard Time", dat_tzarr(7)->name);
  EXPECT_STREQ("NZT", dat_tzarr(14)->abbreviation);
  // The table has rows 0 to 14; an index on either side gives null, which callers must check for.
  EXPECT_EQ(nullptr, dat_tzarr(-1));
  EXPECT_EQ(nullptr, dat_tzarr(15));
}

TEST_F(IsoTimeLocal, LocalTextAndNumbersUseTheSystemZone) {
  // Set to unknown first, so that 540 further down can only come from the conversion having read
  // the system zone.
  dat_set_tzbias(ISOTIME_UNKNOWN_ZONE);
  const isotime utc(2012, 12, 31, 23, 59, 59, 25);
  char out[40];
  EXPECT_EQ(1, dat_iso2asc(out, &utc, 1, 1));
  // 23:59:59 plus nine hours passes midnight, so day, month and year must all carry.
  EXPECT_STREQ(" 1-JAN-2013 08:59:59.25 +0900", out);
  EXPECT_EQ(540, dat_asc2tz(nullptr));  // refreshed by the conversion
  EXPECT_EQ(1, dat_iso2email(out, &utc, 1, 1));
  EXPECT_STREQ(" 1-JAN-2013 08:59:59 +0900", out);
  VBigInt number;
  EXPECT_EQ(1, dat_iso2bigint(number, &utc, 1));
  EXPECT_EQ(VBigInt(20130101085959LL), number);
  EXPECT_EQ(1, dat_iso2bigint(number, &utc, 0));
  EXPECT_EQ(VBigInt(20121231235959LL), number);

  // Three and a half hours west of UTC. The offset asked for next must follow the new TZ and not
  // the +0900 used a moment ago.
  useZone("NST3:30");
  EXPECT_EQ(-210, dat_get_tzbias());
  EXPECT_EQ(1, dat_iso2ascEx(out, &utc, 1));
  EXPECT_STREQ("31-DEC-2012 20:29:59.250 -0330", out);
}

TEST(IsoTime, BigIntForms) {
  // Starts non-zero so that a later zero shows the function wrote its result.
  VBigInt number(7u);
  const isotime record(2012, 12, 31, 23, 59, 59, 50);
  EXPECT_EQ(1, dat_iso2bigint(number, &record, 0));
  // The digits are year, month, day, hour, minute and second; the half second is dropped.
  EXPECT_EQ("20121231235959", number.GetNumStr());
  isotime back;
  EXPECT_EQ(1, dat_bigint2iso(&back, number));
  isotime whole = record;
  whole.centiseconds = 0;
  EXPECT_EQ(0, dat_compare(&whole, &back));

  number = VBigInt(7u);
  EXPECT_EQ(1, dat_iso2bigint(number, &NULL_ISOTIME, 0));
  // The empty date and an invalid one both leave 0, so the return value, 1 or 0, is what tells
  // them apart.
  EXPECT_TRUE(!number);
  isotime bad(2012, 13, 1, 0, 0, 0);
  number = VBigInt(7u);
  EXPECT_EQ(0, dat_iso2bigint(number, &bad, 0));
  EXPECT_TRUE(!number);

  VBigInt shortNumber(201201u);  // 00000000201201: year 0, month 0
  EXPECT_EQ(1, dat_bigint2iso(&back, shortNumber));
  // Padded to 14 digits the number splits into 0000 00 00 20 12 01, hence 20:12:01 on an empty
  // date. The parts are not validated, so the call still returns 1.
  EXPECT_TRUE(sameRecord(isotime(0, 0, 0, 20, 12, 1), back));

  VBigInt zero;
  EXPECT_EQ(1, dat_bigint2iso(&back, zero));
  EXPECT_EQ(0, dat_compare(&back, &NULL_ISOTIME));
}

TEST_F(IsoTimeLocal, OrdinalDatesReadBack) {
  for (const isotime& record :
       {isotime(2012, 2, 29, 0, 0, 0), isotime(2012, 12, 31, 0, 0, 0), isotime(1900, 3, 1, 0, 0, 0),
        isotime(2100, 12, 31, 0, 0, 0), isotime(2899, 1, 1, 0, 0, 0)}) {
    char out[32];
    ASSERT_EQ(1, dat_iso2jul(out, &record));
    isotime back;
    ASSERT_EQ(1, dat_jul2iso(&back, out)) << out;
    // 540 is 0x21C, and type 1 in the top bits makes 0x121C.
    EXPECT_EQ(0x121C, back.typeAndZone);  // the system's zone, +0900
    // The zone must go before comparing: midnight at +0900 is 15:00 UTC on the day before and
    // would not equal the zone-less original.
    back.typeAndZone = 0;
    EXPECT_EQ(0, dat_compare(&record, &back)) << out;
  }
  isotime back;
  // In turn: day 0, day 367, day 366 of 2011 which has 365, five characters instead of six, a
  // letter among the digits, and no text.
  for (const char* bad : {"112000", "112367", "111366", "11201", "1a2001", ""}) {
    EXPECT_EQ(0, dat_jul2iso(&back, bad)) << bad;
  }
}

TEST(IsoTime, MonthEnds) {
  EXPECT_EQ(29, dat_monthsend(2, 2012));
  EXPECT_EQ(28, dat_monthsend(2, 1900));
  EXPECT_EQ(29, dat_monthsend(2, 2000));
  EXPECT_EQ(28, dat_monthsend(2, 2100));
  EXPECT_EQ(29, dat_monthsend(2, 10000));  // the calendar's range runs past 9999
  EXPECT_EQ(31, dat_monthsend(12, 10000));
  EXPECT_THROW(dat_monthsend(0, 2012), boost::gregorian::bad_month);
  EXPECT_THROW(dat_monthsend(13, 2012), boost::gregorian::bad_month);
  EXPECT_THROW(dat_monthsend(1, 1399), boost::gregorian::bad_year);
  EXPECT_THROW(dat_monthsend(1, 10001), boost::gregorian::bad_year);
  // Boost's calendar as the reference where it reaches.
  for (short year = 1400; year <= 9999; year += 7) {
    // A step of 7 shares no factor with 400, so over this range the years reach each position in
    // the 400-year leap cycle without testing every year.
    for (unsigned char month = 1; month <= 12; ++month) {
      ASSERT_EQ(boost::gregorian::gregorian_calendar::end_of_month_day(year, month), dat_monthsend(month, year))
          << year << "-" << int(month);
    }
  }
}

TEST(IsoTime, DayOfWeekAgreesWithBoost) {
  // Sunday counts as 0, so Monday 1 January 1900 is 1 and Sunday 1 January 2012 is 0, the same
  // numbering Boost uses.
  EXPECT_EQ(1u, dat_dow(1, 1, 1900));
  EXPECT_EQ(0u, dat_dow(1, 1, 2012));
  for (int year = 1400; year <= 9999; year += 13) {
    for (int month = 1; month <= 12; ++month) {
      // Day 28 is the highest that exists in each month of any year.
      for (int day : {1, 28}) {
        boost::gregorian::date date(static_cast<unsigned short>(year), static_cast<unsigned short>(month),
                                    static_cast<unsigned short>(day));
        ASSERT_EQ(static_cast<unsigned>(date.day_of_week().as_number()),
                  dat_dow(static_cast<unsigned char>(day), static_cast<unsigned char>(month),
                          static_cast<unsigned short>(year)))
            << year << "-" << month << "-" << day;
      }
    }
  }
}

TEST(IsoTime, ZoneShifts) {
  // The shift goes through UTC: 12:00 at +345 is 06:15 UTC, and at -210 that is 02:45. A target
  // offset of 0 expects the zone word 0, not 0x1000; -60 gives 0x1FC4 and -210 gives 0x1F2E.
  struct Case {
    isotime in;
    int inZone, offset;
    isotime out;
    std::uint16_t typeAndZone;
  } cases[] = {
      {isotime(2012, 12, 31, 23, 30, 0), 0, 60, isotime(2013, 1, 1, 0, 30, 0), 0x103C},
      {isotime(2012, 3, 1, 0, 10, 0), 0, -60, isotime(2012, 2, 29, 23, 10, 0), 0x1FC4},
      {isotime(2011, 3, 1, 0, 10, 0), 0, -60, isotime(2011, 2, 28, 23, 10, 0), 0x1FC4},
      {isotime(2013, 1, 1, 0, 30, 0, 12, 34, 56), 60, 0, isotime(2012, 12, 31, 23, 30, 0, 12, 34, 56), 0},
      {isotime(2012, 4, 30, 22, 0, 0), -210, 0, isotime(2012, 5, 1, 1, 30, 0), 0},
      {isotime(2012, 2, 28, 23, 59, 0), -1440, 0, isotime(2012, 2, 29, 23, 59, 0), 0},
      {isotime(2012, 6, 15, 12, 0, 0), 345, -210, isotime(2012, 6, 15, 2, 45, 0), 0x1F2E},
      {isotime(2012, 6, 15, 12, 0, 0), 60, 60, isotime(2012, 6, 15, 12, 0, 0), 0x103C},
      // An unknown zone sits 34 hours from UTC: every day carried.
      {isotime(2012, 3, 1, 10, 0, 0), -2047, 0, isotime(2012, 3, 2, 20, 7, 0), 0},
      {isotime(9999, 12, 31, 23, 30, 0), 0, 60, isotime(10000, 1, 1, 0, 30, 0), 0x103C},
  };
  for (const Case& c : cases) {
    // An input offset of 0 leaves the record without a zone, so the zone-less form is what gets
    // shifted.
    isotime in = c.inZone == 0 ? c.in : zoned(c.in, c.inZone);
    isotime out;
    ASSERT_EQ(1, dat_adjtime(&out, &in, c.offset)) << c.in.year;
    isotime expected = c.out;
    expected.typeAndZone = c.typeAndZone;
    EXPECT_TRUE(sameRecord(expected, out))
        << c.in.year << "-" << int(c.in.month) << " to " << c.offset << ": " << out.year << "-" << int(out.month) << "-"
        << int(out.day) << " " << int(out.hour) << ":" << int(out.minute);
    // Changing the zone must not change the moment. The row that ends in year 10000 is left out
    // because that year is outside the valid range.
    if (c.typeAndZone != 0 && c.out.year < 10000) {
      EXPECT_EQ(0, dat_compare(&in, &out));
    }
  }

  // In place, as sys_iso2sys uses it.
  isotime same = zoned(isotime(2013, 1, 1, 0, 30, 0), 60);
  // Input and output are the same record here, so the function must not lose input fields by
  // writing the result too early.
  ASSERT_EQ(1, dat_adjtime(&same, &same, 0));
  EXPECT_EQ(2012, same.year);

  isotime invalid(2012, 2, 30, 0, 0, 0), out;
  EXPECT_EQ(0, dat_adjtime(&out, &invalid, 60));
  // On refusal the output still receives the input's fields, unchanged, so the return value must
  // be checked.
  EXPECT_EQ(30, out.day);
  const isotime valid(2012, 2, 1, 0, 0, 0);
  // Offsets up to 1440 minutes, one day either way, are accepted as a target; 1441 is just past
  // that.
  EXPECT_EQ(0, dat_adjtime(&out, &valid, 1441));
  EXPECT_EQ(0, dat_adjtime(&out, &valid, -1441));
  EXPECT_EQ(0, out.typeAndZone);
  // Outside the calendar's years the shift raises its error.
  const isotime ancient(1300, 2, 1, 0, 0, 0);
  // Year 1300 is within the years ISVALID_ISOTIME accepts but before 1400, where the calendar
  // starts, so a valid record can still make this call throw.
  EXPECT_THROW(dat_adjtime(&out, &ancient, 60), boost::gregorian::bad_year);
}

TEST(IsoTime, Comparison) {
  const isotime utc(2012, 6, 1, 10, 0, 0);
  const isotime plusOne = zoned(isotime(2012, 6, 1, 11, 0, 0), 60);
  EXPECT_EQ(0, dat_compare(&utc, &plusOne));
  EXPECT_EQ(0, dat_compare(&plusOne, &utc));

  // Rows differ in one deciding field while a lower field points the other way, such as 100
  // microseconds against 99. Zoned rows are decided in UTC: 10:00 at +120 is 08:00, before 09:30
  // at +60, which is 08:30.
  struct Case {
    isotime a, b;
    int sign;
  } cases[] = {
      {isotime(2012, 6, 1, 10, 0, 0), isotime(2013, 1, 1, 0, 0, 0), -1},
      {isotime(2012, 6, 1, 10, 0, 0), isotime(2012, 5, 31, 23, 0, 0), 1},
      {isotime(2012, 6, 1, 10, 0, 0, 0, 0, 1), isotime(2012, 6, 1, 10, 0, 0, 0, 0, 2), -1},
      {isotime(2012, 6, 1, 10, 0, 0, 0, 1), isotime(2012, 6, 1, 10, 0, 0, 0, 0, 99), 1},
      {zoned(isotime(2012, 6, 1, 10, 0, 0), 120), zoned(isotime(2012, 6, 1, 9, 30, 0), 60), -1},
      {zoned(isotime(2012, 6, 1, 0, 30, 0), 60), isotime(2012, 5, 31, 23, 31, 0), -1},
  };
  for (const Case& c : cases) {
    int forward = dat_compare(&c.a, &c.b);
    int backward = dat_compare(&c.b, &c.a);
    // Only the sign of the result is relied on, and swapping the arguments must flip it.
    EXPECT_EQ(c.sign, (forward > 0) - (forward < 0));
    EXPECT_EQ(-c.sign, (backward > 0) - (backward < 0));
  }

  const isotime morning(2012, 6, 1, 9, 0, 0);
  const isotime eveningBefore(2011, 1, 1, 21, 0, 0);
  // The date is ignored: 09:00 sorts before 21:00 although it lies more than a year later.
  EXPECT_LT(dat_time_compare(&morning, &eveningBefore), 0);
  EXPECT_GT(dat_time_compare(&eveningBefore, &morning), 0);
  const isotime nineInParis = zoned(isotime(2000, 1, 1, 10, 0, 0), 60);
  EXPECT_EQ(0, dat_time_compare(&morning, &nineInParis));
}

TEST(IsoTime, AddingTime) {
  // The largest 32-bit count, 4,294,967,295 seconds, is 49,710 days and 06:28:15, which from the
  // start of 2000 ends on 7 February 2136.
  struct Case {
    isotime from;
    std::uint32_t seconds;
    isotime to;
  } cases[] = {
      {isotime(2012, 1, 31, 23, 59, 59), 1, isotime(2012, 2, 1, 0, 0, 0)},
      {isotime(2012, 1, 31, 12, 0, 0), 29 * 86400, isotime(2012, 2, 29, 12, 0, 0)},
      {isotime(2012, 1, 31, 12, 0, 0), 30 * 86400, isotime(2012, 3, 1, 12, 0, 0)},
      {isotime(2011, 1, 31, 12, 0, 0), 29 * 86400, isotime(2011, 3, 1, 12, 0, 0)},
      {isotime(2012, 12, 31, 23, 59, 59, 50), 1, isotime(2013, 1, 1, 0, 0, 0, 50)},
      {isotime(2012, 2, 28, 23, 30, 30), 86400 + 1800, isotime(2012, 3, 1, 0, 0, 30)},
      {isotime(2012, 1, 1, 0, 0, 0), 366 * 86400, isotime(2013, 1, 1, 0, 0, 0)},
      {isotime(2000, 1, 1, 0, 0, 0), 4294967295u, isotime(2136, 2, 7, 6, 28, 15)},
      {isotime(2012, 5, 5, 5, 5, 5), 0, isotime(2012, 5, 5, 5, 5, 5)},
  };
  for (const Case& c : cases) {
    // Start and expected end get the same zone, so the check covers the zone word being kept and
    // the sum being made on the local clock fields.
    isotime record = zoned(c.from, 60);
    ASSERT_EQ(1, dat_addsecs(&record, c.seconds));
    isotime expected = zoned(c.to, 60);
    EXPECT_EQ(0, dat_compare(&expected, &record))
        << c.from.year << " + " << c.seconds << " gave " << record.year << "-" << int(record.month) << "-"
        << int(record.day) << " " << int(record.hour) << ":" << int(record.minute);
    EXPECT_EQ(0x103C, record.typeAndZone);
    // Against the seconds between the two where that is exact.
    if (c.seconds < 86400u * 365 * 100) {
      EXPECT_EQ(c.seconds, dat_seconds(&c.from, &c.to));
    }
  }

  isotime record(2012, 1, 31, 0, 0, 0);
  // 31 January plus 29 days is 29 February 2012; 25 hours more give 1 March 01:00, so one record
  // walks through the leap day and the month end.
  dat_adddays(&record, 29);
  EXPECT_EQ(29, record.day);
  dat_addhours(&record, 25);
  EXPECT_EQ(1, record.hour);
  EXPECT_EQ(3, record.month);
  dat_addminutes(&record, 59);
  EXPECT_EQ(59, record.minute);
  // Long counts do not wrap in 32 bits: against Boost's calendar.
  const boost::gregorian::date start(2012, 1, 1);
  // 49,711 days are 4,295,030,400 seconds, the first whole number of days past 2^32.
  for (std::uint32_t days : {49711u, 99999u, 2000000u}) {
    isotime later(2012, 1, 1, 6, 0, 0);
    ASSERT_EQ(1, dat_adddays(&later, days));
    const boost::gregorian::date expected = start + boost::gregorian::days(days);
    if (expected.year() > 9999) continue;
    EXPECT_EQ(expected.year(), later.year) << days;
    EXPECT_EQ(expected.month(), later.month) << days;
    EXPECT_EQ(expected.day(), later.day) << days;
    EXPECT_EQ(6, later.hour) << days;
  }
  // 4,294,967,295 hours (178,956,970 days) pass the calendar's end: the
  // record stays on its last second rather than wrapping.
  isotime beyond(2012, 1, 1, 6, 0, 0);
  // Stopping at the calendar's end still counts as success, so the return value does not reveal
  // that the sum was cut short.
  ASSERT_EQ(1, dat_addhours(&beyond, 4294967295u));
  EXPECT_EQ(isotime(9999, 12, 31, 23, 59, 59, 99, 99, 99), beyond);
  EXPECT_TRUE(ISVALID_ISOTIME(beyond));
  // Hours past 2^32 seconds (1,193,047 hours) within the calendar.
  isotime hoursLater(2000, 1, 1, 0, 0, 0);
  ASSERT_EQ(1, dat_addhours(&hoursLater, 1193047u + 24));
  const boost::posix_time::ptime expectedHours =
      boost::posix_time::ptime(boost::gregorian::date(2000, 1, 1)) + boost::posix_time::hours(1193047 + 24);
  EXPECT_EQ(expectedHours.date().year(), hoursLater.year);
  EXPECT_EQ(expectedHours.date().month(), hoursLater.month);
  EXPECT_EQ(expectedHours.date().day(), hoursLater.day);
  EXPECT_EQ(expectedHours.time_of_day().hours(), hoursLater.hour);
  isotime last(9999, 12, 31, 12, 0, 0);
  // The true sum would be noon on 1 January 10000; the clock fields move to the last microsecond
  // too, not just the date.
  dat_adddays(&last, 1);
  EXPECT_EQ(isotime(9999, 12, 31, 23, 59, 59, 99, 99, 99), last);

  isotime now(2012, 3, 1, 0, 0, 10, 55);
  now.typeAndZone = 0x103C;
  ASSERT_EQ(1, dat_removesecs(&now, 20 + 3600));
  const isotime earlier(2012, 2, 29, 21, 59, 50, 55);  // 23:00:10.55 UTC less 3620 s
  EXPECT_EQ(0, dat_compare(&now, &earlier));
  // Unlike the adding functions, removing seconds returns the record in UTC without a zone.
  EXPECT_EQ(0, now.typeAndZone);
  isotime first(1601, 1, 1, 0, 0, 10);
  // A result equal to the start of 1601 is refused and the record keeps its old value, as the
  // seconds field shows.
  EXPECT_EQ(0, dat_removesecs(&first, 10));  // would be 1601-01-01, the "no time" value
  EXPECT_EQ(10, first.second);
  isotime bad(2012, 2, 30, 0, 0, 0);
  EXPECT_EQ(0, dat_removesecs(&bad, 1));

  isotime fine(2012, 1, 1, 0, 0, 0, 12, 34, 56);
  // Success is 0 and a null record gives -1 here, where most dat_ functions return 1 for success.
  EXPECT_EQ(0, dat_truncate(&fine));
  EXPECT_EQ(0, fine.centiseconds + fine.hundredsOfMicroseconds + fine.microseconds);
  EXPECT_EQ(-1, dat_truncate(nullptr));
}

TEST(IsoTime, TimeBetween) {
  const isotime jan1(2012, 1, 1, 10, 0, 0);
  const isotime jan2early(2012, 1, 2, 9, 0, 0);
  const isotime jan2late(2012, 1, 2, 11, 0, 0);
  EXPECT_EQ(1u, dat_deltadays(&jan1, &jan2early));
  // Started days count in full: 23 hours give 1 and 25 hours give 2. The order of the arguments
  // does not matter, unlike in dat_seconds.
  EXPECT_EQ(2u, dat_deltadays(&jan1, &jan2late));
  EXPECT_EQ(2u, dat_deltadays(&jan2late, &jan1));
  EXPECT_EQ(0u, dat_deltadays(&jan1, &jan1));
  const isotime nextYear(2013, 3, 1, 10, 0, 0);
  EXPECT_EQ(425u, dat_deltadays(&jan1, &nextYear));  // 366 + 31 + 28
  // 19:00 at +540 is 10:00 UTC, the same moment as jan1, so neither measure may see the nine hours
  // on the clock.
  const isotime sameInstantElsewhere = zoned(isotime(2012, 1, 1, 19, 0, 0), 540);
  EXPECT_EQ(0u, dat_deltadays(&jan1, &sameInstantElsewhere));

  // An end before the start gives 0 instead of wrapping to a huge unsigned count.
  EXPECT_EQ(0u, dat_seconds(&jan2late, &jan1));
  EXPECT_EQ(90000u, dat_seconds(&jan1, &jan2late));
  EXPECT_EQ(0u, dat_seconds(&jan1, &sameInstantElsewhere));
  // Across 2100, which has no 29 February.
  const isotime before2100(2100, 2, 28, 0, 0, 0);
  const isotime after2100(2100, 3, 1, 0, 0, 0);
  EXPECT_EQ(86400u, dat_seconds(&before2100, &after2100));
  // Boost's day count as the reference.
  boost::gregorian::date a(1987, 7, 14), b(2061, 11, 2);
  const isotime from(1987, 7, 14, 0, 0, 0), to(2061, 11, 2, 0, 0, 0);
  // 27,140 days are 2,344,896,000 seconds, more than a signed 32-bit number holds, so the product
  // is made unsigned.
  EXPECT_EQ(static_cast<std::uint32_t>((b - a).days()) * 86400u, dat_seconds(&from, &to));
  EXPECT_EQ(static_cast<std::uint32_t>((b - a).days()), dat_deltadays(&from, &to));

  // The short form shows days only from one day up. The worded form starts at the largest non-zero
  // unit and then writes each smaller one, even when 0: 3600 seconds give hours, minutes and
  // seconds.
  struct Case {
    std::uint32_t seconds;
    const char* elapsed;
    const char* words;
  } cases[] = {
      {0, "00:00:00", " 0 sec"},
      {65, "00:01:05", " 1 min  5 sec"},
      {3725, "01:02:05", " 1 h  2 min  5 sec"},
      {86400, "1 00:00:00", "1 days  0 h  0 min  0 sec"},
      {90061, "1 01:01:01", "1 days  1 h  1 min  1 sec"},
      {3600, "01:00:00", " 1 h  0 min  0 sec"},
      {12 * 86400 + 59, "12 00:00:59", "12 days  0 h  0 min 59 sec"},
  };
  for (const Case& c : cases) {
    isotime end = jan1;
    // The end is built with dat_addsecs, so a fault there would show up here as wrong elapsed
    // text.
    dat_addsecs(&end, c.seconds);
    char out[32];
    EXPECT_EQ(1, dat_elapsed(out, &jan1, &end));
    EXPECT_STREQ(c.elapsed, out);
    EXPECT_EQ(c.words, dat_elapsed_asc(&jan1, &end));
  }
}

TEST(IsoTime, CurrentTimeIsUtc) {
  // SYSTEMTIME has the weekday between month and day, so 3 is Wednesday and 29 the day. Being
  // static, the value can be used by the lambda without a capture.
  static const SYSTEMTIME kNow = {2012, 2, 3, 29, 23, 59, 58, 999};
  os_time::Source fixed = os_time::systemSource();
  fixed.getSystemTime = [](SYSTEMTIME* st) { *st = kNow; };
  // The clock source is shared by the whole process, so the previous one is kept and put back at
  // the end.
  os_time::Source saved = os_time::setSource(fixed);
  isotime now;
  // Despite its name the function fills in the UTC time with no zone. 999 ms split into 99
  // centiseconds and a rest of 9 ms, which is 90 units of 100 microseconds.
  EXPECT_EQ(1, dat_lcltime(&now));
  const isotime expected(2012, 2, 29, 23, 59, 58, 99, 90);
  EXPECT_TRUE(sameRecord(expected, now));
  char out[32];
  // A null record stands for the current time: 29 February is day 31 + 29 = 60. Null text means
  // today in the reverse direction below.
  EXPECT_EQ(1, dat_iso2jul(out, nullptr));
  EXPECT_STREQ("112060", out);
  EXPECT_EQ(1, dat_jul2iso(&now, nullptr));
  EXPECT_EQ(29, now.day);
  EXPECT_EQ(0, now.typeAndZone);
  os_time::setSource(saved);
}

}  // namespace
