#include "pool/pool_info_record.h"

#include <cctype>
#include <cstring>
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

}  // namespace Pool
