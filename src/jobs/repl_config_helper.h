#pragma once
// The one-time replication key that a satellite and its base vault share:
// five characters, "-", five characters, from an alphabet of 19 upper-case
// letters and 5 digits.

#include <string>

class ReplConfigHelper {
 public:
  static constexpr const char* kKeyAlphabet = "KX7CMRAF3TWHD9YNEJ4PUGV6";

  // A new key from the system's random source, each character drawn
  // without bias; raises std::system_error when the source fails.
  static std::string generateOTRK();
};
