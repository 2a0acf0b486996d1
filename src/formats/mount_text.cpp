/*
 * Seals a text with an end line computed from its body, opens such a text again, and checks the
 * values its lines hold. Sealing and unsealing both go through endLineOf, so the two directions
 * cannot drift apart. A reader first takes the text apart with unsealed, then hands the lines to
 * parseTaskLines, which relies on startsWith and the value checks. Those checks accept exactly one
 * spelling of a number, CRC or token, while GUIDs may differ in braces and letter case. No state
 * is kept between calls.
 */
#include "formats/mount_text.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <limits>

#include "foundation/crc.h"
#include "platform/case_blind.h"

namespace Pool {
namespace MountText {
namespace {

// Counts line feeds, not lines: "a\nb\n" gives "End 2 " and the CRC, while a last line without its
// line feed would not be counted.
std::string endLineOf(const std::string& body) {
  const auto lines = static_cast<unsigned long>(std::count(body.begin(), body.end(), '\n'));
  char line[48];
  std::snprintf(line, sizeof line, "End %lu ", lines);
  return line + crcText(crc_of(body)) + "\n";
}

template <typename Number>
bool parseDigits(const std::string& value, Number& number) {
  // "0" passes but "07" and "00" do not. On any refusal `number` keeps its old value, as it is set
  // only after the loop.
  if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos ||
      (value[0] == '0' && value.size() > 1)) {
    return false;
  }
  Number read = 0;
  for (char c : value) {
    const auto digit = static_cast<Number>(c - '0');
    // Tested before multiplying, as an unsigned overflow would wrap silently. For 32 bits, after
    // 429496729 a digit 5 passes (4294967290 / 10 = 429496729) and a 6 is refused (4294967289 / 10
    // = 429496728).
    if (read > (std::numeric_limits<Number>::max() - digit) / 10) return false;
    read = static_cast<Number>(read * 10 + digit);
  }
  number = read;
  return true;
}

}  // namespace

std::string sealed(const std::string& body) { return body + endLineOf(body); }

std::vector<std::string> unsealed(const std::string& text, const std::runtime_error& damaged) {
  if (text.size() < 2 || text.back() != '\n') throw damaged;
  // The search starts before the final line feed, so it finds the one that ends the body; the size
  // check above keeps `size() - 2` from wrapping. With none found the body is empty and the text
  // is the end line alone.
  const std::size_t lastEnd = text.rfind('\n', text.size() - 2);
  const std::size_t endLine = lastEnd == std::string::npos ? 0 : lastEnd + 1;
  const std::string body = text.substr(0, endLine);
  // The end line is built anew and compared as text rather than parsed, so a count or CRC in
  // another spelling is refused too.
  if (text.compare(endLine, std::string::npos, endLineOf(body)) != 0) throw damaged;
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < body.size()) {
    // The body is empty or ends in a line feed, so `find` succeeds on each pass. An empty line
    // within the body comes out as an empty string.
    const std::size_t end = body.find('\n', at);
    lines.push_back(body.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

bool startsWith(const std::string& line, const char* key, std::string& rest) {
  const std::size_t length = std::strlen(key);
  if (line.compare(0, length, key) != 0) return false;
  rest = line.substr(length);
  return true;
}

bool parseNumber(const std::string& value, std::uint32_t& number) { return parseDigits(value, number); }

bool parseNumber(const std::string& value, std::uint64_t& number) { return parseDigits(value, number); }

std::string crcText(std::uint32_t crc) {
  char text[16];
  std::snprintf(text, sizeof text, "%08lx", static_cast<unsigned long>(crc));
  return text;
}

bool parseCrc(const std::string& value, std::uint32_t& crc) {
  // Must come before std::stoul, which by itself accepts leading blanks, a sign or "0x" and throws
  // on text that is no number. Eight digits always fit 32 bits.
  if (value.size() != 8 || value.find_first_not_of("0123456789abcdef") != std::string::npos) return false;
  crc = static_cast<std::uint32_t>(std::stoul(value, nullptr, 16));
  return true;
}

bool isToken(const std::string& value) {
  return value.size() == TOKEN_LENGTH && value.find_first_not_of("0123456789ABCDEF") == std::string::npos;
}

// `head` must begin with `headPrefix`, since the message takes the expected version from behind
// it. With head "Plan 2" and prefix "Plan ", a first line "Plan 3" raises "... is of version 3,
// not 2". A matching head, or a version that is not 1 to 10 digits, returns quietly.
void refuseOtherVersion(const std::string& text, const char* head, const char* headPrefix, const std::string& what) {
  const std::string first = text.substr(0, text.find('\n'));
  std::string version;
  if (startsWith(first, headPrefix, version) && first != head && !version.empty() && version.size() <= 10 &&
      version.find_first_not_of("0123456789") == std::string::npos) {
    throw std::runtime_error(what + " is of version " + version + ", not " + (head + std::strlen(headPrefix)));
  }
}

std::string taskLines(const std::string& taskGuid, std::uint32_t computerId, const std::string& token) {
  return "Task " + taskGuid + "\nComputer " + std::to_string(computerId) + "\nToken " + token + "\n";
}

// The outputs are filled while checking, so after a throw some may already be changed. Lines past
// `at + 2` are not looked at.
void parseTaskLines(const std::vector<std::string>& lines, std::size_t at, const std::runtime_error& damaged,
                    std::string& taskGuid, std::uint32_t& computerId, std::string& token) {
  std::string value;
  if (lines.size() < at + 3 || !startsWith(lines[at], "Task ", taskGuid) || !isGuidText(taskGuid) ||
      !startsWith(lines[at + 1], "Computer ", value) || !parseNumber(value, computerId) ||
      !startsWith(lines[at + 2], "Token ", token) || !isToken(token)) {
    throw damaged;
  }
}

bool isPlainPathComponent(const std::string& name) {
  // A name ending in a dot or blank is folded into another ("a." is "a").
  if (name.empty() || name.back() == '.' || name.back() == ' ') return false;
  for (char c : name) {
    // The cast lets bytes from 0x80 up pass where char is signed. The control character test must
    // stay first: std::strchr would also find a NUL, at the end of its list.
    if (static_cast<unsigned char>(c) < 0x20 || std::strchr("\\/:<>\"|?*", c)) return false;
  }
  return true;
}

bool isGuidText(const std::string& text) {
  std::string bare = text;
  if (bare.size() == 38 && bare.front() == '{' && bare.back() == '}') bare = bare.substr(1, 36);
  if (bare.size() != 36) return false;
  for (std::size_t i = 0; i < bare.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? bare[i] != '-' : !std::isxdigit(static_cast<unsigned char>(bare[i]))) return false;
  }
  return true;
}

bool sameGuid(const std::string& one, const std::string& other) {
  if (!isGuidText(one) || !isGuidText(other)) return false;
  // Both texts have passed isGuidText, so a length of 38 can only mean braces.
  const auto bare = [](const std::string& text) { return text.size() == 38 ? text.substr(1, 36) : text; };
  return foldedName(bare(one)) == foldedName(bare(other));
}

std::string foldedName(const std::string& name) { return platform::fold_case(name); }

}  // namespace MountText
}  // namespace Pool
