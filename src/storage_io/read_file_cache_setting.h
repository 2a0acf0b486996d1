#pragma once
// One row of the read-file-cache settings that the vault database library
// fills: the cache sizes for files of one extension in one band of memory load.

#include <cstdint>
#include <string>

struct ReadFileCacheSetting {
  std::int32_t id = 0;
  std::string fileType;              // an extension without the dot, or "*" for every file
  std::uint64_t readCacheSize = 0;   // bytes, or bytes per GiB of available memory when relative
  std::uint64_t writeCacheSize = 0;  // likewise
  bool readSizeRelative = false;
  bool writeSizeRelative = false;
  std::int32_t minMemoryLoad = 0;  // percent
  std::int32_t maxMemoryLoad = 0;  // percent
};
