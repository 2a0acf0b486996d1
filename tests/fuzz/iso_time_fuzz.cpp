// Fuzzes the date readers: the text form (dat_asc2iso), the Julian form
// (dat_jul2iso), zone texts (dat_asc2tz) and 16-byte records from files. A
// valid date read from text prints and reads back to itself; a Julian date
// prints back to its digits; texts are written into buffers of exactly the
// documented size; arithmetic on what was read raises only the calendar's
// documented range errors.

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include <boost/date_time/gregorian/greg_month.hpp>
#include <boost/date_time/gregorian/greg_year.hpp>

#include "foundation/iso_time.h"
#include "fuzz_support.h"

namespace {

using fuzz_support::check;

bool sameBytes(const isotime& a, const isotime& b) {
  unsigned char x[16], y[16];
  isotimeToBytes(a, x);
  isotimeToBytes(b, y);
  return std::memcmp(x, y, 16) == 0;
}

// Years outside the calendar's range (and months outside 1-12) are refused
// by raising wherever a record is shifted or measured.
template <typename Call>
void refusable(Call call) {
  try {
    call();
  } catch (const boost::gregorian::bad_year&) {
  } catch (const boost::gregorian::bad_month&) {
  }
}

// Each text form into a buffer of exactly its documented size; local time
// shifts the record.
void printAll(const isotime& record) {
  for (int toLocal = 0; toLocal <= 1; ++toLocal) {
    refusable([&] {
      std::unique_ptr<char[]> out(new char[30]);
      dat_iso2asc(out.get(), &record, toLocal, 1);
      check(std::strlen(out.get()) < 30);
      dat_iso2email(out.get(), &record, toLocal, 1);
      std::unique_ptr<char[]> wide(new char[31]);
      dat_iso2ascEx(wide.get(), &record, toLocal);
      check(std::strlen(wide.get()) < 31);
    });
  }
  std::unique_ptr<char[]> out(new char[30]);
  dat_iso2num(out.get(), &record);
  dat_iso2jul(out.get(), &record);
}

// Arithmetic on a record read from outside.
void arithmetic(const isotime& record, const isotime& other, std::uint32_t amount) {
  refusable([&] {
    isotime shifted;
    dat_adjtime(&shifted, &record, static_cast<int>(amount % 2900) - 1450);
  });
  refusable([&] {
    isotime added = record;
    dat_addsecs(&added, amount);
  });
  refusable([&] {
    dat_compare(&record, &other);
    dat_deltadays(&record, &other);
    std::unique_ptr<char[]> out(new char[30]);
    dat_elapsed(out.get(), &record, &other);
    check(std::strlen(out.get()) < 30);
    dat_elapsed_asc(&record, &other);
  });
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_support::useTemporaryRoot();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  isotime read;
  if (dat_asc2iso(&read, text.c_str()) == 1 && ISVALID_ISOTIME(read)) {
    char printed[30];
    check(dat_iso2asc(printed, &read, 0, 1) == 1);
    isotime back;
    check(dat_asc2iso(&back, printed) == 1 && sameBytes(read, back));
  }

  isotime julian;
  if (dat_jul2iso(&julian, text.c_str()) == 1) {
    check(ISVALID_ISOTIME(julian));
    char printed[30];
    check(dat_iso2jul(printed, &julian) == 1 && text.compare(0, 6, printed) == 0);
  }

  const int zone = dat_asc2tz(text.c_str());
  char zoneText[30];
  dat_tz2asc(zoneText, zone);

  // A record as files hold it: the first 16 bytes, then the rest as a count.
  if (size >= 20) {
    unsigned char bytes[16];
    std::memcpy(bytes, data, 16);
    const isotime record = isotimeFromBytes(bytes);
    unsigned char again[16];
    isotimeToBytes(record, again);
    check(std::memcmp(bytes, again, 16) == 0);
    std::uint32_t amount;
    std::memcpy(&amount, data + 16, 4);
    printAll(record);
    arithmetic(record, read, amount);
    arithmetic(read, record, amount);
  }
  printAll(read);
  return 0;
}
