#pragma once
// Pool::MountText: the line form that a mount's plan and its marker share,
// and the checks of the names and GUIDs they hold. Both lie in folders that
// others can write, so each value has one spelling, and a text ends with
// "End <lines> <CRC>": the number of lines before it and the CRC-32 (zlib's,
// 8 lower-case hexadecimal digits) of the text before it. A text cut
// anywhere or changed in any byte is refused whole.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace Pool {
namespace MountText {

constexpr std::size_t TOKEN_LENGTH = 32;  // upper-case hexadecimal digits

// `body` followed by its end line.
std::string sealed(const std::string& body);
// The lines before the end line of a whole text; anything else raises
// `damaged`.
std::vector<std::string> unsealed(const std::string& text, const std::runtime_error& damaged);

// Whether `line` starts with `key`; `rest` gets what follows it.
bool startsWith(const std::string& line, const char* key, std::string& rest);
// A number in its one spelling: digits, no leading zero, in range.
bool parseNumber(const std::string& value, std::uint32_t& number);
bool parseNumber(const std::string& value, std::uint64_t& number);
// A CRC-32 as 8 lower-case hexadecimal digits.
std::string crcText(std::uint32_t crc);
bool parseCrc(const std::string& value, std::uint32_t& crc);
bool isToken(const std::string& value);

// A text whose head ("<headPrefix><version>") names another version than
// `head` raises "<what> is of version <n>, not <m>", so that it is told
// apart from a damaged one.
void refuseOtherVersion(const std::string& text, const char* head, const char* headPrefix, const std::string& what);
// The "Task", "Computer" and "Token" lines, and their reading from
// `lines[at]` on (raising `damaged`).
std::string taskLines(const std::string& taskGuid, std::uint32_t computerId, const std::string& token);
void parseTaskLines(const std::vector<std::string>& lines, std::size_t at, const std::runtime_error& damaged,
                    std::string& taskGuid, std::uint32_t& computerId, std::string& token);

// Whether `name` can be one directory name: not empty, no separator, ':',
// character Windows reserves or control character, and not ending in a
// dot or blank, which Windows drops ("a." and "a " are "a"; "." and ".."
// are no name).
bool isPlainPathComponent(const std::string& name);
// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" in hexadecimal digits, with or
// without braces around it.
bool isGuidText(const std::string& text);
// Whether two GUID texts name one GUID: braces and letter case aside.
bool sameGuid(const std::string& one, const std::string& other);
// The one spelling of a file name of a folder, letter case aside, as the
// platform's paths fold it (ASCII letters only).
std::string foldedName(const std::string& name);

}  // namespace MountText
}  // namespace Pool
