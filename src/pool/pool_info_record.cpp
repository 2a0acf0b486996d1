#include "pool/pool_info_record.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <limits>
#include <stdexcept>

#include <boost/algorithm/string/predicate.hpp>

#include "foundation/crc.h"
#include "platform/coding.h"

namespace Pool {

PoolInfoRecord::PoolInfoRecord() { std::memset(image_, 0, SIZE); }

PoolInfoRecord::PoolInfoRecord(const std::string& text, std::uint32_t version, std::uint32_t location)
    : PoolInfoRecord() {
  if (text.size() >= TEXT_SIZE) throw std::length_error("The text " + text + " does not fit a pool info record");
  std::memcpy(image_, text.data(), text.size());
  coding::put_le32(image_ + TEXT_SIZE, version);
  coding::put_le32(image_ + TEXT_SIZE + 4, location);
}

PoolInfoRecord::PoolInfoRecord(const unsigned char* image) { std::memcpy(image_, image, SIZE); }

std::string PoolInfoRecord::text() const {
  const void* end = std::memchr(image_, 0, TEXT_SIZE);
  if (!end) throw std::runtime_error("A pool info record holds a text without its end");
  return std::string(reinterpret_cast<const char*>(image_), static_cast<const unsigned char*>(end) - image_);
}

std::uint32_t PoolInfoRecord::version() const { return coding::get_le32(image_ + TEXT_SIZE); }

std::uint32_t PoolInfoRecord::location() const { return coding::get_le32(image_ + TEXT_SIZE + 4); }

bool PoolInfoRecord::isPlainPathComponent(const std::string& name) {
  // A name ending in a dot or blank is folded into another ("a." is "a").
  if (name.empty() || name.back() == '.' || name.back() == ' ') return false;
  for (char c : name) {
    if (static_cast<unsigned char>(c) < 0x20 || std::strchr("\\/:<>\"|?*", c)) return false;
  }
  return true;
}

bool PoolInfoRecord::isGuidText(const std::string& text) {
  std::string bare = text;
  if (bare.size() == 38 && bare.front() == '{' && bare.back() == '}') bare = bare.substr(1, 36);
  if (bare.size() != 36) return false;
  for (std::size_t i = 0; i < bare.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? bare[i] != '-' : !std::isxdigit(static_cast<unsigned char>(bare[i]))) return false;
  }
  return true;
}

bool PoolInfoRecord::sameGuid(const std::string& one, const std::string& other) {
  if (!isGuidText(one) || !isGuidText(other)) return false;
  const auto bare = [](const std::string& text) { return text.size() == 38 ? text.substr(1, 36) : text; };
  const std::string a = bare(one), b = bare(other);
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

MountIndexContents readMountIndex(RecordContainer<PoolInfoRecord>& index) {
  index.verifyWithoutFileName(true);
  MountIndexContents contents;
  const std::uint64_t count = index.recordCount();
  if (count == 0) throw std::runtime_error("The mount index holds no task record");
  index.seekRecord(0);
  for (std::uint64_t at = 0; at < count; ++at) {
    unsigned char image[PoolInfoRecord::SIZE];
    if (index.readRecords(1, image) != 1) throw std::runtime_error("Could not read the mount index");
    const PoolInfoRecord record(image);
    if (at == 0) {
      contents.taskName = record.text();
      continue;
    }
    if (record.location() == PoolInfoRecord::ONLINE_LOCATION && !PoolInfoRecord::isPlainPathComponent(record.text())) {
      throw std::runtime_error("Refused pool name in mount index: " + record.text());
    }
    contents.pools.push_back(record);
  }
  contents.taskGuid = index.header().getTaskIdentification();
  if (!PoolInfoRecord::isPlainPathComponent(contents.taskName)) {
    throw std::runtime_error("Refused task name in mount index: " + contents.taskName);
  }
  if (!PoolInfoRecord::isGuidText(contents.taskGuid)) {
    throw std::runtime_error("Refused task GUID in mount index: " + contents.taskGuid);
  }
  return contents;
}

const char* const MountPlan::FILE_NAME = "mount.plan";
const char* const MountMarker::FILE_NAME = "mount.mark";

namespace {

constexpr const char* kPlanHead = "MountPlan 2";
constexpr const char* kPlanHeadPrefix = "MountPlan ";
constexpr const char* kMarkHead = "MountMark 3";
constexpr const char* kEarlierMarkHead = "MountMark 2";
constexpr const char* kMarkHeadPrefix = "MountMark ";
// The synchronisation files whose copies a marker names, in its order.
constexpr const char* kCopiedFiles[] = {"synch.dat", "synch.mir"};
constexpr std::size_t kTokenLength = 32;
// A copy's hidden name ends in none of the names the vault looks for
// ("*.sec").
constexpr const char* kTemporaryPrefix = ".mount-";
constexpr const char* kTemporarySuffix = ".part";
constexpr std::size_t kLongestArea = 260;  // a Windows path

bool startsWith(const std::string& line, const char* key, std::string& rest) {
  const std::size_t length = std::strlen(key);
  if (line.compare(0, length, key) != 0) return false;
  rest = line.substr(length);
  return true;
}

// A CRC-32 as 8 lower-case hexadecimal digits.
std::string crcText(std::uint32_t crc) {
  char text[16];
  std::snprintf(text, sizeof text, "%08lx", static_cast<unsigned long>(crc));
  return text;
}

std::string endLineOf(const std::string& body) {
  const auto lines = static_cast<unsigned long>(std::count(body.begin(), body.end(), '\n'));
  const std::uint32_t crc = crc_of(body);
  char line[48];
  std::snprintf(line, sizeof line, "End %lu ", lines);
  return line + crcText(crc) + "\n";
}

// The text followed by its end mark.
std::string sealed(const std::string& body) { return body + endLineOf(body); }

// The lines before the end mark of a whole text; a text cut anywhere or
// changed in any byte raises `damaged`.
std::vector<std::string> unsealed(const std::string& text, const std::runtime_error& damaged) {
  if (text.size() < 2 || text.back() != '\n') throw damaged;
  const std::size_t lastEnd = text.rfind('\n', text.size() - 2);
  const std::size_t endLine = lastEnd == std::string::npos ? 0 : lastEnd + 1;
  const std::string body = text.substr(0, endLine);
  if (text.compare(endLine, std::string::npos, endLineOf(body)) != 0) throw damaged;
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < body.size()) {
    const std::size_t end = body.find('\n', at);
    lines.push_back(body.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

// A number in its one spelling: digits, no leading zero.
template <typename Number>
bool parseNumber(const std::string& value, Number& number) {
  if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos ||
      (value[0] == '0' && value.size() > 1)) {
    return false;
  }
  Number read = 0;
  for (char c : value) {
    const auto digit = static_cast<Number>(c - '0');
    if (read > (std::numeric_limits<Number>::max() - digit) / 10) return false;
    read = static_cast<Number>(read * 10 + digit);
  }
  number = read;
  return true;
}

// A CRC-32 as crcText writes it.
bool parseCrc(const std::string& value, std::uint32_t& crc) {
  if (value.size() != 8 || value.find_first_not_of("0123456789abcdef") != std::string::npos) return false;
  crc = static_cast<std::uint32_t>(std::stoul(value, nullptr, 16));
  return true;
}

// A text whose head names another version of its form is told as such, not
// as damaged.
void refuseOtherVersion(const std::string& text, const char* head, const char* headPrefix, const std::string& what) {
  const std::string first = text.substr(0, text.find('\n'));
  std::string version;
  if (startsWith(first, headPrefix, version) && first != head && !version.empty() && version.size() <= 10 &&
      version.find_first_not_of("0123456789") == std::string::npos) {
    throw std::runtime_error(what + " is of version " + version + ", not " + (head + std::strlen(headPrefix)));
  }
}

bool isToken(const std::string& value) {
  return value.size() == kTokenLength && value.find_first_not_of("0123456789ABCDEF") == std::string::npos;
}

bool isPrintable(const std::string& value) {
  for (char c : value) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  }
  return true;
}

// The task, computer and token lines that plan and marker share, from
// `lines[at]` on.
void parseTaskLines(const std::vector<std::string>& lines, std::size_t at, const std::runtime_error& damaged,
                    std::string& taskGuid, std::uint32_t& computerId, std::string& token) {
  std::string value;
  if (lines.size() < at + 3 || !startsWith(lines[at], "Task ", taskGuid) || !PoolInfoRecord::isGuidText(taskGuid) ||
      !startsWith(lines[at + 1], "Computer ", value) || !parseNumber(value, computerId) ||
      !startsWith(lines[at + 2], "Token ", token) || !isToken(token)) {
    throw damaged;
  }
}

std::string taskLines(const std::string& taskGuid, std::uint32_t computerId, const std::string& token) {
  return "Task " + taskGuid + "\nComputer " + std::to_string(computerId) + "\nToken " + token + "\n";
}

}  // namespace

std::string MountPlan::text() const {
  std::string body = std::string(kPlanHead) + "\n" + taskLines(taskGuid, computerId, token) + "TaskId " +
                     std::to_string(taskId) + "\nArea " + synchArea + "\n";
  for (const std::string& pool : addedPools) body += "Pool " + pool + "\n";
  return sealed(body);
}

MountPlan MountPlan::parse(const std::string& text) {
  const std::string what = "The mount plan " + std::string(FILE_NAME);
  refuseOtherVersion(text, kPlanHead, kPlanHeadPrefix, what);
  const std::runtime_error damaged(what + " is damaged");
  const std::vector<std::string> lines = unsealed(text, damaged);
  MountPlan plan;
  if (lines.empty() || lines[0] != kPlanHead) throw damaged;
  parseTaskLines(lines, 1, damaged, plan.taskGuid, plan.computerId, plan.token);
  std::string value;
  if (lines.size() < 6 || !startsWith(lines[4], "TaskId ", value) || !parseNumber(value, plan.taskId) ||
      !startsWith(lines[5], "Area ", plan.synchArea) || plan.synchArea.empty() ||
      plan.synchArea.size() > kLongestArea || !isPrintable(plan.synchArea)) {
    throw damaged;
  }
  for (std::size_t at = 6; at < lines.size(); ++at) {
    if (!startsWith(lines[at], "Pool ", value) || !PoolInfoRecord::isPlainPathComponent(value) ||
        value.size() >= PoolInfoRecord::TEXT_SIZE) {
      throw damaged;
    }
    plan.addedPools.push_back(value);
  }
  return plan;
}

std::size_t MountPlan::largestSize(std::size_t poolCount) { return 4096 * (poolCount + 1); }

const CopiedFile* MountMarker::placed(const std::string& name) const {
  for (const MarkedFile& file : files) {
    // Names of one folder, letter case aside, as Windows takes them.
    if (boost::algorithm::iequals(file.name, name)) return &file.copy;
  }
  return nullptr;
}

std::string MountMarker::temporaryName(const std::string& token, const std::string& name) {
  return kTemporaryPrefix + token + "-" + name + kTemporarySuffix;
}

bool MountMarker::isTemporaryOf(const std::string& token, const std::string& name) {
  const std::string prefix = std::string(kTemporaryPrefix) + token + "-";
  const std::size_t suffix = std::strlen(kTemporarySuffix);
  return name.size() > prefix.size() + suffix && name.compare(0, prefix.size(), prefix) == 0 &&
         name.compare(name.size() - suffix, suffix, kTemporarySuffix) == 0;
}

bool MountMarker::isTemporary(const std::string& name) {
  const std::size_t prefix = std::strlen(kTemporaryPrefix);
  return name.size() > prefix + kTokenLength && isToken(name.substr(prefix, kTokenLength)) &&
         isTemporaryOf(name.substr(prefix, kTokenLength), name);
}

std::string MountMarker::text() const {
  std::string body = std::string(kMarkHead) + "\n" + taskLines(taskGuid, computerId, token) + "State " +
                     (done     ? "done"
                      : copied ? "copied"
                               : "open") +
                     "\n";
  for (const MarkedFile& file : files) {
    body += "File " + file.name + " " + std::to_string(file.copy.size) + " " + crcText(file.copy.crc) + "\n";
  }
  return sealed(body);
}

MountMarker MountMarker::parse(const std::string& text) {
  const std::string what = "The mount marker " + std::string(FILE_NAME);
  const bool earlier = text.compare(0, std::strlen(kEarlierMarkHead) + 1, std::string(kEarlierMarkHead) + "\n") == 0;
  if (!earlier) refuseOtherVersion(text, kMarkHead, kMarkHeadPrefix, what);
  const std::runtime_error damaged(what + " is damaged");
  const std::vector<std::string> lines = unsealed(text, damaged);
  MountMarker marker;
  if (lines.size() < 5 || lines[0] != (earlier ? kEarlierMarkHead : kMarkHead)) throw damaged;
  parseTaskLines(lines, 1, damaged, marker.taskGuid, marker.computerId, marker.token);
  std::string state;
  if (!startsWith(lines[4], "State ", state)) throw damaged;
  marker.done = state == "done";
  marker.copied = marker.done || state == "copied";
  if (state != "open" && !marker.copied) throw damaged;
  if (earlier && state == "copied") throw damaged;
  // Version 2 named its two copies only, and only once both were made.
  const char* key = earlier ? "Copied " : "File ";
  for (std::size_t at = 5; at < lines.size(); ++at) {
    MarkedFile file;
    std::string rest;
    const std::size_t last = lines[at].rfind(' ');
    const std::size_t middle =
        last == std::string::npos || last == 0 ? std::string::npos : lines[at].rfind(' ', last - 1);
    if (!startsWith(lines[at], key, rest) || middle == std::string::npos || middle < std::strlen(key) ||
        !parseNumber(lines[at].substr(middle + 1, last - middle - 1), file.copy.size) ||
        !parseCrc(lines[at].substr(last + 1), file.copy.crc)) {
      throw damaged;
    }
    file.name = lines[at].substr(std::strlen(key), middle - std::strlen(key));
    if (!PoolInfoRecord::isPlainPathComponent(file.name) || marker.placed(file.name)) throw damaged;
    marker.files.push_back(file);
  }
  // Files come with the synchronisation files first; a marker copied names them.
  for (std::size_t at = 0; at < 2; ++at) {
    if ((marker.files.size() > at || marker.copied) &&
        (marker.files.size() <= at || marker.files[at].name != kCopiedFiles[at])) {
      throw damaged;
    }
  }
  if (marker.files.size() == 1 || (earlier && marker.files.size() > 2)) throw damaged;
  if (earlier) marker.copied = !marker.files.empty();
  return marker;
}

}  // namespace Pool
