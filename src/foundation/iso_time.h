#pragma once
// isotime: the system's date-and-time record, stored as such in its binary
// files, and the dat_ functions that validate, print, read, shift, add to and
// measure such records.

#include <cstdint>
#include <string>

class VBigInt;

// 16 bytes, little-endian, no padding: an ECMA-167 timestamp and 4 reserved
// bytes. typeAndZone holds the type in bits 12-15 (0001, or 0 for a UTC time
// without zone) and the zone offset in minutes east of UTC as a signed 12-bit
// value in bits 0-11.
struct isotime {
  std::uint16_t typeAndZone = 0;
  std::int16_t year = 0;
  std::uint8_t month = 0;
  std::uint8_t day = 0;
  std::uint8_t hour = 0;
  std::uint8_t minute = 0;
  std::uint8_t second = 0;
  std::uint8_t centiseconds = 0;
  std::uint8_t hundredsOfMicroseconds = 0;
  std::uint8_t microseconds = 0;
  std::uint8_t reserved[4] = {0, 0, 0, 0};

  isotime() = default;
  isotime(int year, int month, int day, int hour, int minute, int second, int centiseconds = 0,
          int hundredsOfMicroseconds = 0, int microseconds = 0);

  // All 16 bytes equal (the same moment in two zones is not equal).
  bool operator==(const isotime& other) const;
  bool operator!=(const isotime& other) const { return !(*this == other); }
};
static_assert(sizeof(isotime) == 16, "isotime is a 16-byte file record");

// The empty date: 16 zero bytes. Not valid, but printed as zeros.
extern const isotime NULL_ISOTIME;

// The zone offset that marks a local time of unknown zone.
constexpr int ISOTIME_UNKNOWN_ZONE = -2047;

// One row of the fixed zone table.
struct tz_entry {
  std::int32_t offset;  // minutes east of UTC
  char abbreviation[5];
  char name[35];
};
static_assert(sizeof(tz_entry) == 44, "tz_entry rows are 44 bytes");

// The record as it is laid out in files, and back.
void isotimeToBytes(const isotime& record, unsigned char (&out)[16]);
isotime isotimeFromBytes(const unsigned char (&bytes)[16]);

// The zone offset of a record in minutes (0 for a record without zone).
int isotimeZone(const isotime& record);

bool ISVALID_ISOTIME(const isotime& record);

const tz_entry* dat_tzarr(int index);
int dat_asc2tz(const char* text);
int dat_tz2asc(char* out, int minutes);
void dat_set_tzbias(int minutes);
int dat_get_tzbias();

int dat_lcltime(isotime* record);
int dat_removesecs(isotime* record, std::uint32_t seconds);
std::uint32_t dat_dow(unsigned char day, unsigned char month, unsigned short year);
int dat_truncate(isotime* record);

// Text forms; `out` holds at least 30 characters (31 for dat_iso2ascEx).
int dat_asc2iso(isotime* record, const char* text);
int dat_iso2asc(char* out, const isotime* record, int toLocal, int withZone);
// The current local time as dat_iso2asc writes it with both options set.
std::string localTimeText();
int dat_iso2ascEx(char* out, const isotime* record, int toLocal);
int dat_iso2email(char* out, const isotime* record, int toLocal, int withZone);
int dat_iso2num(char* out, const isotime* record);
int dat_iso2jul(char* out, const isotime* record);
int dat_jul2iso(isotime* record, const char* text);
int dat_iso2bigint(VBigInt& number, const isotime* record, int toLocal);
int dat_bigint2iso(isotime* record, VBigInt& number);

// Throws boost::gregorian::bad_month / bad_year outside 1..12 / 1400..10000.
unsigned char dat_monthsend(unsigned char month, short year);

int dat_adjtime(isotime* out, const isotime* in, int offset);
int dat_compare(const isotime* a, const isotime* b);
int dat_time_compare(const isotime* a, const isotime* b);

int dat_addsecs(isotime* record, std::uint32_t seconds);
int dat_adddays(isotime* record, std::uint32_t days);
int dat_addhours(isotime* record, std::uint32_t hours);
int dat_addminutes(isotime* record, std::uint32_t minutes);

std::uint32_t dat_deltadays(const isotime* a, const isotime* b);
std::uint32_t dat_seconds(const isotime* from, const isotime* to);
int dat_elapsed(char* out, const isotime* from, const isotime* to);
std::string dat_elapsed_asc(const isotime* from, const isotime* to);
