#pragma once
// The storage-allocation table: per device (drive or share root) the free and
// total space last sampled from the system and the bytes handed out since,
// kept in one named 64 KiB shared block under a named mutex so that every
// process of the machine places new files on the strength of the same
// figures.

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/iso_time.h"
#include "platform/win_types.h"

struct StorageAllocation {
  // The table's name; the mapping and the mutex are named after it.
  static const std::string appName;
  // The process's copy of the table, in table order.
  static std::vector<StorageAllocation> records;

  // A serialised record is the name length + 45 bytes.
  static constexpr unsigned kFixedSize = 45;

  std::string device;
  std::uint64_t allocated = 0;
  std::uint64_t freeSpace = 0;
  std::uint64_t totalSpace = 0;
  isotime sampled;  // UTC

  unsigned size() const { return static_cast<unsigned>(device.size()) + kFixedSize; }

  // Both set the byte count they used (0 on failure).
  bool write(unsigned char* buffer, unsigned size, unsigned& written) const;
  bool read(const unsigned char* buffer, unsigned size, unsigned& read);
};

// Mirrors T::records into the named block "Global\ShmFile" + T::appName.
// The mapping handle is the process's, made by the first instance that
// needs it and closed with the last; each instance maps its own view.
template <typename T>
class MMFedData {
 public:
  static constexpr unsigned kBlockSize = 65536;

  MMFedData();
  virtual ~MMFedData();
  MMFedData(const MMFedData&) = delete;
  MMFedData& operator=(const MMFedData&) = delete;

  static std::string mappingName() { return "Global\\ShmFile" + T::appName; }

  // Only with the table's lock held; both throw std::exception texts.
  void readRecords();
  void writeRecords();

  // The block's records into `out` (empty when one cannot be read), and
  // `records` into a block of kBlockSize bytes: false when one does not
  // fit, the block then holding the count and the records that did.
  static bool readBlock(const unsigned char* block, std::vector<T>& out);
  static bool writeBlock(const std::vector<T>& records, unsigned char* block);
  // The same into a block that holds nothing but zeros from `heldEnd` on.
  static bool writeBlock(const std::vector<T>& records, unsigned char* block, std::size_t heldEnd);

 private:
  // The view, with the mapping made first when the process has none;
  // true when the block existed before.
  bool openView(const char* securityText, const char* viewText, const char* sizeText);

  static HANDLE& mapping();
  static std::atomic<long>& instances();
  unsigned char* view = nullptr;
  // Past this the block holds only zeros, as the last read found it.
  std::size_t heldEnd_ = kBlockSize;
};

// The table with its lock and the two settings.
struct AllocationInShm : public MMFedData<StorageAllocation> {
  AllocationInShm();
  ~AllocationInShm() override;

  // Allocated bytes of the fresh record of the path's device, else 0.
  std::uint64_t getAllocatedSpace(const std::string& path);
  // Free bytes of the fresh record, with its total in `total`; 0 and total 0
  // for a stale record; 0 and `total` untouched without a record.
  std::uint64_t getDiskSpace(const std::string& path, std::uint64_t& total);
  // Adds to a fresh record; else starts a new sample with this allocation.
  void updateAllocation(const std::string& path, std::uint64_t allocation, std::uint64_t freeSpace,
                        std::uint64_t totalSpace);
  // Replaces an existing record by a sample without allocations.
  void resetAllocation(const std::string& path, std::uint64_t freeSpace, std::uint64_t totalSpace);

  unsigned getLockTimeout() const { return lockTimeout; }
  unsigned getCacheLifetime() const { return cacheLifetime; }

  static constexpr unsigned kDefaultLockTimeout = 60;
  static constexpr unsigned kDefaultCacheLifetime = 300;

 private:
  class Guard;
  bool lock();
  void release();
  bool isFresh(const StorageAllocation& record, const isotime& now) const;
  // The record of the device in StorageAllocation::records, or null.
  static StorageAllocation* find(const std::string& device);
  static void traceUnderEstimate(const StorageAllocation& record, std::uint64_t freeSpace);

  HANDLE mutex = nullptr;
  unsigned lockTimeout = kDefaultLockTimeout;
  unsigned cacheLifetime = kDefaultCacheLifetime;
};
