#include "pool/pool_info_record.h"

#include <cctype>
#include <cstring>
#include <limits>
#include <sstream>
#include <stdexcept>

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
  if (name.empty() || name == "." || name == "..") return false;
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

namespace {

constexpr const char* kPlanHead = "MountPlan 1";

bool startsWith(const std::string& line, const char* key, std::string& rest) {
  const std::size_t length = std::strlen(key);
  if (line.compare(0, length, key) != 0) return false;
  rest = line.substr(length);
  return true;
}

}  // namespace

bool MountPlan::added(const std::string& poolGuid) const {
  for (const std::string& pool : addedPools) {
    if (pool == poolGuid) return true;
  }
  return false;
}

std::string MountPlan::text() const {
  std::string text = std::string(kPlanHead) + "\nTask " + taskGuid + "\nComputer " + std::to_string(computerId) + "\n";
  for (const std::string& pool : addedPools) text += "Pool " + pool + "\n";
  return text;
}

MountPlan MountPlan::parse(const std::string& text) {
  const std::runtime_error damaged("The mount plan " + std::string(FILE_NAME) + " is damaged");
  // Written whole or not at all: a text without its last line end is no plan.
  if (text.empty() || text.back() != '\n') throw damaged;
  std::istringstream lines(text);
  std::string line, value;
  MountPlan plan;
  if (!std::getline(lines, line) || line != kPlanHead) throw damaged;
  if (!std::getline(lines, line) || !startsWith(line, "Task ", plan.taskGuid) ||
      !PoolInfoRecord::isGuidText(plan.taskGuid)) {
    throw damaged;
  }
  if (!std::getline(lines, line) || !startsWith(line, "Computer ", value) || value.empty() || value.size() > 10 ||
      value.find_first_not_of("0123456789") != std::string::npos ||
      std::stoull(value) > std::numeric_limits<std::uint32_t>::max()) {
    throw damaged;
  }
  plan.computerId = static_cast<std::uint32_t>(std::stoull(value));
  while (std::getline(lines, line)) {
    if (!startsWith(line, "Pool ", value) || !PoolInfoRecord::isPlainPathComponent(value) ||
        value.size() >= PoolInfoRecord::TEXT_SIZE) {
      throw damaged;
    }
    plan.addedPools.push_back(value);
  }
  return plan;
}

}  // namespace Pool
