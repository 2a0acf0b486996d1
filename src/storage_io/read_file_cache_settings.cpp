/*
 * Chooses and builds the local cache for a file that is being opened. createCache first rules out
 * files open for both reading and writing or shared for writing, then takes the sizes from
 * getCacheSizes and the alignment from getSectorSize. The sizes come from a table of rows by
 * extension and memory load, which refresh reloads from the configuration when it is too old;
 * without a matching row they depend on memory load alone. Lookups read the table under a shared
 * lock and a reload holds the same mutex exclusively. Clock and memory status are reached through
 * a replaceable environment.
 */
#include "storage_io/read_file_cache_settings.h"

#include <strings.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>

#include <boost/make_shared.hpp>
#include <boost/thread/locks.hpp>

#include "foundation/file_name.h"
#include "foundation/log_call.h"
#include "platform/file_types.h"
#include "platform/memory_status.h"
#include "platform/win_time.h"
#include "storage_io/file_cache_configuration.h"
#include "storage_io/file_services.h"
#include "storage_io/no_file_cache.h"
#include "storage_io/sequential_file_cache.h"

namespace {

constexpr int kModule = 1;
constexpr std::uint64_t kDefaultSize = 65536;
constexpr std::uint64_t kLowMemorySize = 16384;
constexpr DWORD kHighLoad = 90;
constexpr DWORD kReloadMilliseconds = 300000;
constexpr std::int32_t kDefaultSector = 4096;
constexpr std::uint32_t kKeptTailPercent = 1;

std::atomic<bool> lookupEnabled{true};

// Leaves both outputs alone on failure, so a caller's starting values stay in force. The shift by
// 20 turns bytes into whole MiB.
bool systemMemoryStatus(DWORD& load, DWORD& availableMiB) {
  MEMORYSTATUSEX status = {};
  status.dwLength = sizeof status;
  if (!GlobalMemoryStatusEx(&status)) return false;
  load = status.dwMemoryLoad;
  availableMiB = static_cast<DWORD>(status.ullAvailPhys >> 20);
  return true;
}

ReadFileCacheSettings::Environment& environment() {
  static ReadFileCacheSettings::Environment current = {[] { return GetTickCount(); }, systemMemoryStatus};
  return current;
}

// 10000 with an alignment of 4096 gives 12288; 0 stays 0. An alignment of zero or less counts as
// 1, which avoids a division by zero.
std::uint64_t roundUp(std::uint64_t size, std::int32_t alignment) {
  const std::uint64_t step = alignment > 0 ? static_cast<std::uint64_t>(alignment) : 1;
  return (size + step - 1) / step * step;
}

// A relative size is in bytes per GiB while the memory is in MiB, hence the division by 1024:
// 1048576 with 2048 MiB available gives 2097152 bytes.
std::uint64_t rowSize(std::uint64_t size, bool relative, DWORD availableMiB) {
  return relative ? (size * availableMiB) >> 10 : size;
}

// Rows of one type by ascending least load, "*" last, the others by type
// without regard to case (and by exact type where only case differs, so
// the order is strict).
bool tableOrder(const ReadFileCacheSetting& a, const ReadFileCacheSetting& b) {
  const bool starA = a.fileType == "*", starB = b.fileType == "*";
  if (starA != starB) return starB;
  const int folded = ::strcasecmp(a.fileType.c_str(), b.fileType.c_str());
  if (folded != 0) return folded < 0;
  if (a.fileType != b.fileType) return a.fileType < b.fileType;
  return a.minMemoryLoad < b.minMemoryLoad;
}

}  // namespace

void enableReadFileCacheSettings() { lookupEnabled = true; }
void disableReadFileCacheSettings() { lookupEnabled = false; }

// Returns the environment it replaces, so that the caller can put it back later.
ReadFileCacheSettings::Environment ReadFileCacheSettings::setEnvironment(const Environment& replacement) {
  Environment before = environment();
  environment() = replacement;
  return before;
}

std::pair<std::uint64_t, std::uint64_t> ReadFileCacheSettings::getCacheSizes(const std::string& path) {
  std::uint64_t readSize = kDefaultSize, writeSize = kDefaultSize;
  DWORD load = 0, availableMiB = 0;
  // The result is not checked: if the system query fails the load stays 0, and the default of
  // 65536 bytes applies instead of the 16384 used from 90 percent load.
  environment().memoryStatus(load, availableMiB);
  if (load >= kHighLoad) readSize = writeSize = kLowMemorySize;
  if (!lookupEnabled) return {readSize, writeSize};

  // Has to come before the shared lock. refresh takes the same mutex exclusively and would wait
  // forever for a shared hold of its own thread.
  refresh();
  boost::shared_lock<boost::shared_mutex> shared(lock_);
  if (table_.empty()) return {readSize, writeSize};
  const std::string type = VFileName(path).GetPart(NAM_CODE_EXTENSION);
  // The first match wins, so the sort order matters: rows for the extension come before "*", and
  // where load bands of equally spelled types overlap, the one that starts lower is taken. A "*"
  // row matches at every load, its band being ignored.
  for (const ReadFileCacheSetting& row : table_) {
    const bool matches = row.fileType == "*" || (::strcasecmp(row.fileType.c_str(), type.c_str()) == 0 &&
                                                 row.minMemoryLoad <= static_cast<std::int32_t>(load) &&
                                                 static_cast<std::int32_t>(load) <= row.maxMemoryLoad);
    if (!matches) continue;
    readSize = rowSize(row.readCacheSize, row.readSizeRelative, availableMiB);
    writeSize = rowSize(row.writeCacheSize, row.writeSizeRelative, availableMiB);
    break;
  }
  log_show(kModule, 16385,
           "Max cache size for the file '%s', memory usage %d%%, available physical memory %u Mbytes: read = %llu "
           "bytes, write = %llu bytes)",
           path.c_str(), static_cast<int>(load), static_cast<unsigned>(availableMiB),
           static_cast<unsigned long long>(readSize), static_cast<unsigned long long>(writeSize));
  return {readSize, writeSize};
}

void ReadFileCacheSettings::refresh() {
  const DWORD now = environment().tickCount();
  // With a last load at tick 1000 the table is kept through tick 301000 and reloaded from 301001
  // on.
  if (!(now > static_cast<DWORD>(lastLoad_ + kReloadMilliseconds))) return;
  boost::upgrade_lock<boost::shared_mutex> upgrade(lock_);
  // Waits until the lookups holding the shared lock are done, so none of them sees the table while
  // it is cleared and refilled.
  boost::upgrade_to_unique_lock<boost::shared_mutex> exclusive(upgrade);
  table_.clear();
  try {
    loadFileCacheConfiguration(table_);
  } catch (const std::exception& error) {
    // The next lookup tries again.
    log_show(nullptr, kModule, 4098, std::string(error.what()));
    return;
  }
  std::sort(table_.begin(), table_.end(), tableOrder);
  // Set only after a successful load; the early return above leaves the old time, which keeps the
  // reload due.
  lastLoad_ = now;
}

std::int32_t ReadFileCacheSettings::getSectorSize(const std::string& path) {
  std::string root;
  if (VFileName::isUNC(path)) {
    try {
      root = VFileName::getMachineAndShare(path);
    } catch (const std::exception&) {
      // An empty root skips the disk query below and leads to the default of 4096 bytes.
      root.clear();
    }
  } else {
    VFileName name(path);
    root = name.GetPart(NAM_CODE_VOLUMEPART) + ":\\";
    const std::string directory = name.GetPart(NAM_CODE_DIRPART);
    if (!directory.empty()) root += directory + "\\";
  }
  DWORD sectorsPerCluster = 0, bytesPerSector = 0, freeClusters = 0, totalClusters = 0;
  std::int32_t sector = kDefaultSector;
  if (!root.empty() &&
      FileServices().__GetDiskFreeSpace(root.c_str(), &sectorsPerCluster, &bytesPerSector, &freeClusters,
                                        &totalClusters) &&
      bytesPerSector > 0) {
    sector = static_cast<std::int32_t>(bytesPerSector);
  } else {
    log_show(kModule, 4098,
             "Failed to obtain sector size for the path '%s'. Default data alignment to be assigned: %d bytes",
             root.c_str(), kDefaultSector);
  }
  log_show(kModule, 16386, "Data alignment for path '%s': %d bytes", root.c_str(), sector);
  return sector;
}

boost::shared_ptr<DataAccessInterface> ReadFileCacheSettings::createCache(DataAccessInterface& file,
                                                                          const std::string& path, DWORD desiredAccess,
                                                                          DWORD shareMode, DWORD) {
  const bool reads = (desiredAccess & GENERIC_READ) != 0, writes = (desiredAccess & GENERIC_WRITE) != 0;
  // Past this test at most one of reads and writes is set, so the branches below cannot compete
  // for a file.
  if ((reads && writes) || (shareMode & FILE_SHARE_WRITE)) {
    log_show(kModule, 16386,
             "No local cache to be created for the file '%s' opened for read & write or with write share mode",
             path.c_str());
    return boost::make_shared<NoFileCache>(file);
  }
  const std::pair<std::uint64_t, std::uint64_t> sizes = getCacheSizes(path);
  if (reads && sizes.first != 0) {
    const std::int32_t sector = getSectorSize(path);
    const std::uint64_t fileSize = file.getFileSize();
    // The cache need not be larger than the file: with 65536 bytes configured, a file of 10000
    // bytes and sectors of 4096 get 12288. Rounding up keeps the size a whole number of sectors.
    const std::uint64_t size = roundUp(std::min(sizes.first, fileSize), sector);
    log_show(kModule, 16386, "Create local read cache (%llu bytes) for the file '%s'",
             static_cast<unsigned long long>(size), path.c_str());
    return boost::make_shared<SequentialFileReadCache>(file, sector, size, kKeptTailPercent, fileSize);
  }
  if (writes && sizes.second != 0) {
    const std::int32_t sector = getSectorSize(path);
    const std::uint64_t size = roundUp(sizes.second, sector);
    log_show(kModule, 16386, "Create local write cache (%llu bytes) for the file '%s'",
             static_cast<unsigned long long>(size), path.c_str());
    // 65536 bytes give a growth of 32768. A cache of a single sector is not halved, since half a
    // sector would break the alignment.
    const std::uint64_t growth = size <= static_cast<std::uint64_t>(sector) ? size : size / 2;
    return boost::make_shared<SequentialFileWriteCache>(file, sector, size, growth);
  }
  // Reached when the size for the wanted access is 0, which is how a row switches caching off, or
  // when neither read nor write access was asked for.
  log_show(kModule, 16386, "No local cache for the file '%s'", path.c_str());
  return boost::make_shared<NoFileCache>(file);
}
