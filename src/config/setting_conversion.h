#pragma once
// The text form of numeric and boolean settings. A number is an optional
// sign followed by decimal digits and nothing else; a value outside the
// target's range does not convert, except that an unsigned target takes a
// leading "-" as the two's complement of the magnitude ("-1" gives the
// type's maximum). A bool is one of "0", "1", "+0", "+1", "-0". Blanks,
// hexadecimal and words do not convert. Stores written by other programs
// rely on exactly this grammar, so it is parsed here rather than by a
// library whose accepted forms move between versions.

#include <cstdint>
#include <string>

namespace SettingConversion {

bool parse(const std::string& text, std::uint16_t& value);
bool parse(const std::string& text, std::uint32_t& value);
bool parse(const std::string& text, std::int32_t& value);
bool parse(const std::string& text, bool& value);

// Decimal text; a bool is "0" or "1".
std::string format(std::uint16_t value);
std::string format(std::uint32_t value);
std::string format(std::int32_t value);
std::string format(bool value);

// parse, raising boost::bad_lexical_cast when the text does not convert.
template <class T>
T parseOrThrow(const std::string& text);

}  // namespace SettingConversion
