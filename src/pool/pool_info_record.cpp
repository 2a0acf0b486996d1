/*
 * Packs and unpacks the fixed-size records of a mount index, and writes and reads the text plan of
 * a mount under way. readMountIndex walks the container once, takes the task name from record 0,
 * collects the rest as pools and returns only after its checks have passed. MountPlan::text and
 * MountPlan::parse mirror each other line by line, so a change to one needs the same change in the
 * other.
 */
#include "pool/pool_info_record.h"

#include <cstring>
#include <stdexcept>

#include "formats/mount_text.h"
#include "platform/coding.h"

namespace Pool {

using namespace MountText;

PoolInfoRecord::PoolInfoRecord() { std::memset(image_, 0, SIZE); }

PoolInfoRecord::PoolInfoRecord(const std::string& text, std::uint32_t version, std::uint32_t location)
    : PoolInfoRecord() {
  // A zero byte must remain after the text, because text() searches for it: 51 characters fit, 52
  // do not. The delegated constructor has already zeroed the area.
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

bool PoolInfoRecord::isPlainPathComponent(const std::string& name) { return MountText::isPlainPathComponent(name); }

bool PoolInfoRecord::isGuidText(const std::string& text) { return MountText::isGuidText(text); }

bool PoolInfoRecord::sameGuid(const std::string& one, const std::string& other) {
  return MountText::sameGuid(one, other);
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
    // Only records with the online location are checked here; the others are collected with their
    // text unexamined, so a path must not be built from one unchecked.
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

constexpr const char* kPlanHead = "MountPlan 2";
constexpr const char* kPlanHeadPrefix = "MountPlan ";
constexpr std::size_t kLongestArea = 260;  // a Windows path

bool isPrintable(const std::string& value) {
  for (char c : value) {
    // The cast lets bytes from 0x80 up pass; as a signed char they would be negative and so count
    // as below 0x20.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  }
  return true;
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
  // Must come before unsealing: a version 1 plan has no end mark and would otherwise be reported
  // as damaged, not as another version.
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
    // A name has to fit a PoolInfoRecord, so 51 bytes is the longest accepted.
    if (!startsWith(lines[at], "Pool ", value) || !PoolInfoRecord::isPlainPathComponent(value) ||
        value.size() >= PoolInfoRecord::TEXT_SIZE) {
      throw damaged;
    }
    plan.addedPools.push_back(value);
  }
  return plan;
}

// One share of 4096 bytes covers the fixed lines and each pool adds another: two pools allow
// 12288. A pool line that parse accepts takes at most 57 bytes with its line break.
std::size_t MountPlan::largestSize(std::size_t poolCount) { return 4096 * (poolCount + 1); }

}  // namespace Pool
