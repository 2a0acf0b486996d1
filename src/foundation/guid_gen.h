#pragma once
// GUIDGen: new GUIDs and their text and binary forms.
//
// Text: the RPC string form, 36 lower-case hexadecimal digits in the groups
// 8-4-4-4-12 without braces. Binary: the 16 bytes of a Windows GUID in
// memory, Data1, Data2 and Data3 little-endian, then Data4 as it stands
// (not the big-endian byte order of RFC 4122).

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/guid.h"

class GUIDGen {
 public:
  using Binary = std::array<std::uint8_t, 16>;

  // A new random (version 4) GUID from the OS random source.
  static GUID generate();
  // The text of a new GUID.
  static std::string getGUID();
  static std::string getGUID(const GUID& guid);
  // "00000000-0000-0000-0000-000000000000".
  static std::string getNullGUID();
  // Parses the text form (either letter case); anything else, braces
  // included, throws std::exception.
  static void stringToGUID(const std::string& text, GUID& out);

  // The Windows binary form and back.
  static Binary toBinary(const GUID& guid);
  static GUID fromBinary(const std::uint8_t* bytes);
};
