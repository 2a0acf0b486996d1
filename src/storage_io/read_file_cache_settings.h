#pragma once
// ReadFileCacheSettings: the process-wide choice of a file's cache. The
// sizes start at 64 KiB (16 KiB when the memory load is 90 % or more) and
// come from the vault database's read-file-cache table by the file's
// extension when the lookup is on; the table is reloaded at most every
// 300000 ms, and a failed load is tried again at the next lookup.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <boost/shared_ptr.hpp>
#include <boost/thread/shared_mutex.hpp>

#include "foundation/static_singleton.h"
#include "platform/win_types.h"
#include "storage_io/data_access_interface.h"
#include "storage_io/read_file_cache_setting.h"

// Switch the table lookup on (the start state) and off; off, the default
// sizes still apply.
void enableReadFileCacheSettings();
void disableReadFileCacheSettings();

class ReadFileCacheSettings : public StaticSingleton::CStaticSingleton<ReadFileCacheSettings> {
 public:
  // What the settings read of the machine; tests put in their own.
  struct Environment {
    std::function<DWORD()> tickCount;
    // The memory load in percent and the available physical memory in MiB.
    std::function<bool(DWORD& load, DWORD& availableMiB)> memoryStatus;
  };
  static Environment setEnvironment(const Environment& environment);

  // A NoFileCache for files opened for reading and writing or shared for
  // writing; else a read cache (never larger than the file) for reading, a
  // write cache for writing, each rounded up to the volume's sector size;
  // a NoFileCache when the size is 0. `file` is the file's own access.
  boost::shared_ptr<DataAccessInterface> createCache(DataAccessInterface& file, const std::string& path,
                                                     DWORD desiredAccess, DWORD shareMode, DWORD flagsAndAttributes);
  // Read size and write size for `path`.
  std::pair<std::uint64_t, std::uint64_t> getCacheSizes(const std::string& path);
  // Bytes per sector of the volume of `path`; 4096 when it cannot be had.
  std::int32_t getSectorSize(const std::string& path);
  // Reloads the table when it is due.
  void refresh();

 private:
  friend class StaticSingleton::CStaticSingleton<ReadFileCacheSettings>;
  ReadFileCacheSettings() = default;

  std::vector<ReadFileCacheSetting> table_;
  std::atomic<DWORD> lastLoad_{0};  // read without the lock
  boost::shared_mutex lock_;
};
