// Fuzzes the shared-memory settings block as another process may have
// written it. The input is the start of the block (stamp, reserved word,
// count, hashes, slots; the rest zero) followed, after a NUL, by setting
// names and a value separated by NULs. A table of more than 1000 entries
// reads as damaged and takes no writes; otherwise every read stays inside
// its slot and a text or number written reads back.

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "config/mem_config_accessor.h"
#include "config/shared_memory_util.h"
#include "fuzz_support.h"

namespace {

using fuzz_support::check;

constexpr std::size_t kUsedBytes = CMemConfigAccessor::kTableOffset + CMemConfigAccessor::kTableSize;

struct Fixture {
  CMemConfigAccessor accessor;
  CSharedMemoryUtil raw;  // the block as another process sees it
  Fixture() { check(raw.Init(CMemConfigAccessor::kBlockSize)); }
};

Fixture* fixture = nullptr;

void destroyFixture() {
  delete fixture;
  fixture = nullptr;
}

std::uint32_t countOf(const std::uint8_t* block) {
  return static_cast<std::uint32_t>(block[8]) | static_cast<std::uint32_t>(block[9]) << 8 |
         static_cast<std::uint32_t>(block[10]) << 16 | static_cast<std::uint32_t>(block[11]) << 24;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_support::silenceLog();
  fuzz_support::useTemporaryRoot();
  fixture = new Fixture;
  std::atexit(destroyFixture);  // runs before the root goes: the named objects close first
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> parts = fuzz_support::splitAtNul(data, size);
  const std::string& image = parts[0];
  std::vector<std::string> names(parts.begin() + 1, parts.end());
  const std::string value = names.empty() ? std::string() : names.back();
  if (names.empty()) names.push_back("LogTraceLevel");

  // Written by "another process": a stamp other than ours makes the accessor copy it.
  auto* block = static_cast<std::uint8_t*>(fixture->raw.GetData());
  {
    Locker held(fixture->raw);
    std::memset(block, 0, kUsedBytes);
    std::memcpy(block, image.data(), std::min(image.size(), kUsedBytes));
    const std::uint32_t other = static_cast<std::uint32_t>(::getpid()) + 1;
    std::memcpy(block, &other, 4);
  }
  const bool damaged = countOf(block) > CMemConfigAccessor::kMaxEntries;

  CMemConfigAccessor& accessor = fixture->accessor;
  for (const std::string& name : names) {
    std::string text;
    check(accessor.readSetting(name, text, std::string("default")) != damaged);
    check(text.size() <= static_cast<std::size_t>(CMemConfigAccessor::kSlotSize));
    std::int32_t number = 0;
    check(accessor.readSetting(name, number, 7) != damaged);
    bool flag = false;
    check(accessor.readSetting(name, flag, true) != damaged);
  }
  std::vector<std::string> values;
  check(accessor.readSettings(names, values, {}) != damaged);
  check(values.size() == names.size());

  const std::uint32_t count = countOf(block);
  const std::string& name = names.front();
  const bool wrote = accessor.writeSetting(name, std::int32_t{0x1234});
  if (damaged) check(!wrote);
  if (!damaged && count < CMemConfigAccessor::kMaxEntries) check(wrote);
  if (wrote) {
    std::int32_t after = 0;
    check(accessor.readSetting(name, after, 7) && after == 0x1234);
  }
  if (value.size() < static_cast<std::size_t>(CMemConfigAccessor::kSlotSize) && accessor.writeSetting(name, value)) {
    std::string after;
    check(accessor.readSetting(name, after, std::string("default")) && after == value);
  }
  return 0;
}
