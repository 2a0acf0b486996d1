/*
 * Parses a dotted version text into numeric fields and a short build string, compares two such
 * values field by field and prints them back. Parsing stops at the first part that is missing, and
 * the later fields keep their zero or empty defaults.
 */
#include "transport/version.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "foundation/error.h"
#include "foundation/settings.h"

Version::Version(const char* text, bool coarse) : coarse_(coarse) {
  if (text != nullptr) parse(text);
}

void Version::parse(const char* text) {
  int major = 0, minor = 0, used = 0;
  // %n stores how many characters were read but does not add to sscanf's result, hence the test
  // against 1.
  if (std::sscanf(text, "%d%n", &major, &used) != 1) return;
  major_ = major;
  text += used;
  if (*text != '.') return;
  ++text;
  // The minor number must follow the dot directly or after white space, as
  // the scanning pattern "%d.%d.%s" reads it.
  if (std::sscanf(text, "%d%n", &minor, &used) == 1) {
    text += used;
    // "6.01" gives 0 and 1, "4.50" gives 5 and 0. A minor number above 99 leaves more than one
    // digit here: 123 gives 12 and 3.
    minorTens_ = minor / 10;
    minorUnits_ = minor % 10;
    if (*text != '.') return;
    ++text;
    while (std::isspace(static_cast<unsigned char>(*text))) ++text;
    // At most 11 characters: a longer build is cut, never written past the field.
    std::size_t n = 0;
    while (text[n] != '\0' && !std::isspace(static_cast<unsigned char>(text[n])) && n < sizeof build_ - 1) {
      build_[n] = text[n];
      ++n;
    }
    build_[n] = '\0';
  }
}

int Version::Compare(const Version& other) const {
  if (major_ != other.major_) return major_ > other.major_ ? 1 : -1;
  if (minorTens_ != other.minorTens_) return minorTens_ > other.minorTens_ ? 1 : -1;
  if (coarse_) return 0;
  if (minorUnits_ != other.minorUnits_) return minorUnits_ > other.minorUnits_ ? 1 : -1;
  // Text order is not numeric order: build "9" ranks above "10".
  const int byText = std::strcmp(build_, other.build_);
  return byText > 0 ? 1 : (byText < 0 ? -1 : 0);
}

Version::operator std::string() const {
  return VaultUtilities::formatMessage("%d.%02d.%s", major_, minorTens_ * 10 + minorUnits_, build_);
}

Version Version::local() {
  std::string text;
  sys_getconfigstr("VIRadoruVersion", text, "0.0.0");
  return Version(text.c_str(), false);
}
