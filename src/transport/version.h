#pragma once
// Version: a dotted program version "major.minor.build" (6.01.1234). The
// minor number is kept as its two decimal digits, so 4.5 equals 4.05 and
// 4.50 is greater; builds compare as text. A plain value, copied freely.

#include <cstdint>
#include <string>

class Version {
 public:
  // A null text gives 0.00 with an empty build.
  explicit Version(const char* text = nullptr, bool coarse = false);

  // 1, 0 or -1. Only this version's coarse flag counts: when set, the minor
  // units and the builds are not looked at.
  int Compare(const Version& other) const;
  bool operator==(const Version& other) const { return Compare(other) == 0; }
  bool operator<(const Version& other) const { return Compare(other) < 0; }
  bool operator<=(const Version& other) const { return Compare(other) < 1; }
  bool operator>(const Version& other) const { return Compare(other) > 0; }
  bool operator>=(const Version& other) const { return Compare(other) >= 0; }

  // "%d.%02d.%s": 5.0 prints as "5.00.".
  operator std::string() const;

  // The setting "VIRadoruVersion" (default "0.0.0"), read on every call.
  static Version local();

 private:
  // Parses into the fields as they stand: parts the text lacks keep them.
  void parse(const char* text);

  bool coarse_;
  std::int32_t major_ = 0;
  std::int32_t minorTens_ = 0;
  std::int32_t minorUnits_ = 0;
  char build_[12] = {};
};
