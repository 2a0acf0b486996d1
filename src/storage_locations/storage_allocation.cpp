/*
 * Serialises the per-device records into shared memory and answers queries on them. An operation
 * of AllocationInShm takes the mutex through Guard, reads the whole block into
 * StorageAllocation::records and looks up the device; the two updating operations then write the
 * whole table back. The vector is refilled at each read, so its content counts only while the lock
 * is held. When the lock cannot be had, queries return 0 and updates do nothing, while a failing
 * mapping or an unreadable block throws, with Guard giving the mutex back on the way out.
 */
#include "storage_locations/storage_allocation.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <locale>
#include <stdexcept>

#include "foundation/error.h"
#include "foundation/file_name.h"
#include "foundation/nt_security_info.h"
#include "foundation/os_time.h"
#include "foundation/settings.h"
#include "logging/log_show.h"
#include "platform/coding.h"
#include "platform/file_mapping.h"
#include "platform/file_types.h"
#include "platform/handle_table.h"
#include "platform/last_error.h"
#include "platform/sync_objects.h"

namespace {

constexpr int kModule = 1;
constexpr int kInformation = 4097;
constexpr int kWarning = 4098;
constexpr int kError = 4099;
constexpr int kTrace = 16385;
// The block starts with a 4-byte record count, which leaves 65536 - 4 = 65532 bytes for the
// records themselves.
constexpr unsigned kRecordSpace = MMFedData<StorageAllocation>::kBlockSize - 4;

std::string upper(const std::string& text) {
  const auto& letters = std::use_facet<std::ctype<char>>(std::locale());
  std::string out(text);
  letters.toupper(&out[0], &out[0] + out.size());
  return out;
}

// Whether `text` in upper case is `key`.
bool upperEquals(const std::string& text, const std::string& key, const std::ctype<char>& letters) {
  if (text.size() != key.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (letters.toupper(text[i]) != key[i]) return false;
  }
  return true;
}

int lastError() { return static_cast<int>(GetLastError()); }

}  // namespace

const std::string StorageAllocation::appName = "StrgAlloc";
std::vector<StorageAllocation> StorageAllocation::records;

bool StorageAllocation::write(unsigned char* buffer, unsigned available, unsigned& written) const {
  written = 0;
  // For the device "C:" this is 2 + 45 = 47 bytes: 4 for the length, 3 for the name with its zero,
  // 24 for the three figures and 16 for the time.
  const unsigned needed = size();
  if (available < needed) {
    log_show(kModule, kWarning, "StorageAllocation::write: available memory (%d) is less than required (%d).",
             static_cast<int>(available), static_cast<int>(needed));
    return false;
  }
  // The stored length includes the terminating zero, so a valid record never has length 0; read()
  // relies on that to tell a record from cleared memory.
  const std::uint32_t n = static_cast<std::uint32_t>(device.size()) + 1;
  coding::put_le32(buffer, n);
  std::memcpy(buffer + 4, device.c_str(), n);
  // The offsets move with the name: for "C:" n is 3, so the figures start at 7, 15 and 23 and the
  // time at 31. A change here must be matched in read().
  coding::put_le64(buffer + 4 + n, allocated);
  coding::put_le64(buffer + 12 + n, freeSpace);
  coding::put_le64(buffer + 20 + n, totalSpace);
  unsigned char time[16];
  isotimeToBytes(sampled, time);
  std::memcpy(buffer + 28 + n, time, sizeof time);
  written = needed;
  return true;
}

bool StorageAllocation::read(const unsigned char* buffer, unsigned available, unsigned& used) {
  used = 0;
  unsigned at = 0;
  // Each field is checked against what is left, so a count or length from
  // the block never leads a read past its end.
  auto fails = [&](unsigned needed, int step) {
    // `at` moves on only after a check has passed, so it never exceeds `available` and the
    // unsigned subtraction cannot wrap.
    if (available - at >= needed) return false;
    const char* text = step == 2   ? "StorageAllocation::read: invalid size (2):  %d != %d  ,  read = %d"
                       : step == 4 ? "StorageAllocation::read: invalid size (4):  %d != %d  ,  read = %d"
                       : step == 5 ? "StorageAllocation::read: invalid size (5):  %d != %d  ,  read = %d"
                                   : "StorageAllocation::read: invalid size (6):  %d != %d  ,  read = %d";
    log_show(kModule, kError, text, static_cast<int>(needed), static_cast<int>(available - at), static_cast<int>(at));
    return true;
  };
  if (fails(4, 2)) return false;
  const std::uint32_t n = coding::get_le32(buffer);
  at = 4;
  if (fails(n, 4)) return false;
  if (n == 0) {
    // Not even the terminating zero: no record.
    log_show(kModule, kError, "Internal error. Failed to read storage record.");
    return false;
  }
  // The fields are gathered in a local record and copied to *this at the end, so a failed read
  // leaves the object as it was.
  StorageAllocation record;
  const char* name = reinterpret_cast<const char*>(buffer + at);
  // At most n - 1 bytes are taken, because the last one is the terminator's place whatever it
  // holds. An earlier zero ends the name sooner, but `at` still advances by the full n.
  record.device.assign(name, strnlen(name, n - 1));
  at += n;
  if (fails(8, 4)) return false;
  record.allocated = coding::get_le64(buffer + at);
  at += 8;
  if (fails(16, 5)) return false;
  record.freeSpace = coding::get_le64(buffer + at);
  record.totalSpace = coding::get_le64(buffer + at + 8);
  at += 16;
  if (fails(16, 6)) return false;
  unsigned char time[16];
  std::memcpy(time, buffer + at, sizeof time);
  record.sampled = isotimeFromBytes(time);
  at += 16;
  *this = record;
  used = at;
  return true;
}

template <typename T>
HANDLE& MMFedData<T>::mapping() {
  // A static inside the function gives one handle per T for the whole process, which all instances
  // share.
  static HANDLE handle = nullptr;
  return handle;
}

template <typename T>
std::atomic<long>& MMFedData<T>::instances() {
  static std::atomic<long> count{0};
  return count;
}

template <typename T>
MMFedData<T>::MMFedData() {
  // Counted here and discounted in the destructor, so that the last instance to go knows it must
  // close the shared handle.
  ++instances();
}

template <typename T>
MMFedData<T>::~MMFedData() {
  try {
    // The decrement and the test are one atomic step, so only one instance can see the count reach
    // 0. It unmaps its own view first and then closes the handle; the others unmap their view and
    // leave the handle open.
    if (--instances() == 0) {
      if (view && !UnmapViewOfFile(view)) throw std::runtime_error(VaultUtilities::formatMessage("UnmapViewOfFile failed (%d)", lastError()));
      view = nullptr;
      if (mapping()) {
        HANDLE handle = mapping();
        // Cleared before closing, so a failed CloseHandle does not leave the old handle behind for
        // an instance made later.
        mapping() = nullptr;
        if (!CloseHandle(handle)) throw std::runtime_error(VaultUtilities::formatMessage("CloseHandle failed (%d)", lastError()));
      }
    } else if (view) {
      UnmapViewOfFile(view);
    }
  } catch (const std::exception& error) {
    log_show(kModule, kError, "Error in MMFedData<struct StorageAllocation>::~MMFedData: %s", error.what());
  } catch (...) {
    log_show(kModule, kError, "Unknown error in MMFedData<struct StorageAllocation>::~MMFedData");
  }
}

template <typename T>
bool MMFedData<T>::openView(const char* securityText, const char* viewText, const char* sizeText) {
  // Stays true when the process already holds the mapping: the block then existed before this
  // call, and its content has to be read.
  bool existed = true;
  if (!mapping()) {
    VNTSecurityInfo security(SECURITY_WORLD_SID_AUTHORITY, 1, SECURITY_WORLD_RID, 0, 0, GENERIC_ALL);
    if (!security.IsValid()) throw std::runtime_error(VaultUtilities::formatMessage(securityText, lastError()));
    const std::string name = mappingName();
    // INVALID_HANDLE_VALUE asks for memory backed by the paging file rather than by a file on
    // disk. If the name already exists, the call returns a handle to that block and its size
    // argument has no effect, hence the size check further down.
    HANDLE handle = CreateFileMappingA(INVALID_HANDLE_VALUE, security.GetSecurityAttributes(), PAGE_READWRITE, 0,
                                       kBlockSize, name.c_str());
    if (!handle) {
      throw std::runtime_error(
          VaultUtilities::formatMessage("Sms: Failed to create mapped file %s.(%d)", name.c_str(), lastError()));
    }
    // Success also sets the last error, and that is the only sign of whether the block is new. It
    // has to be read before another system call overwrites it.
    existed = GetLastError() == ERROR_ALREADY_EXISTS;
    mapping() = handle;
  }
  if (!view) {
    // A length of 0 maps everything from the offset to the end of the mapping.
    view = static_cast<unsigned char*>(MapViewOfFile(mapping(), FILE_MAP_ALL_ACCESS, 0, 0, 0));
    if (!view) throw std::runtime_error(VaultUtilities::formatMessage(viewText, lastError()));
  }
  // A block of another size (made elsewhere under the name) is not ours to read.
  const std::uint64_t regionSize = platform::file_mapping_size(mapping());
  if (regionSize != kBlockSize) {
    log_show(kModule, kInformation, "RegionSize = %d", static_cast<int>(regionSize));
    throw std::runtime_error(
        VaultUtilities::formatMessage(sizeText, static_cast<int>(regionSize), static_cast<int>(kBlockSize)));
  }
  return existed;
}

template <typename T>
bool MMFedData<T>::readBlock(const unsigned char* block, std::vector<T>& out) {
  out.clear();
  const std::uint32_t count = coding::get_le32(block);
  unsigned at = 4;
  unsigned left = kRecordSpace;
  // The count comes from the block, but a wrong one cannot keep the loop going: a record takes at
  // least 45 bytes, so after at most 1456 of them the next read fails for lack of space.
  for (std::uint32_t i = 0; i < count; ++i) {
    T record;
    unsigned used = 0;
    if (!record.read(block + at, left, used)) {
      // One bad record discards those already read, so the caller gets the whole table or an empty
      // one.
      out.clear();
      return false;
    }
    out.push_back(record);
    at += used;
    left -= used;
  }
  return true;
}

template <typename T>
bool MMFedData<T>::writeBlock(const std::vector<T>& records, unsigned char* block) {
  // Nothing is known of what the block held before, so everything past the records is cleared.
  return writeBlock(records, block, kBlockSize);
}

template <typename T>
bool MMFedData<T>::writeBlock(const std::vector<T>& records, unsigned char* block, std::size_t heldEnd) {
  // The full count is written before it is known whether all records fit. After a partial write
  // the count is therefore higher than the number of records present.
  coding::put_le32(block, static_cast<std::uint32_t>(records.size()));
  unsigned at = 4;
  unsigned left = kRecordSpace;
  bool whole = true;
  for (const T& record : records) {
    unsigned written = 0;
    if (!record.write(block + at, left, written)) {
      whole = false;
      break;
    }
    at += written;
    left -= written;
  }
  // The records fill the block up to `at`: only what lay beyond is cleared.
  if (heldEnd > at) std::memset(block + at, 0, std::min<std::size_t>(heldEnd, kBlockSize) - at);
  return whole;
}

template <typename T>
void MMFedData<T>::readRecords() {
  // Emptied before anything can throw, so a failed read does not leave figures from an earlier one
  // in the vector.
  T::records.clear();
  const bool existed = openView("SharedMemoryStorage::readAllocationRecords: Failed to create proper security "
                                "attributes. LastError: %d",
                                "Sms: Failed to create view of the mapped file.(%d)",
                                "MMFedData readRecords: invalid size detected:  %d != %d");
  // Assumes the worst until the read has succeeded: if it throws, the next write clears the whole
  // rest of the block.
  heldEnd_ = kBlockSize;
  // A block made just now is empty.
  if (existed && !readBlock(view, T::records)) {
    throw std::runtime_error("MMFedData read: failed to read from shared memory.");
  }
  // What was read is all the block holds: every write clears what lies past its records.
  heldEnd_ = 4;
  // Adds up the serialised sizes behind the 4-byte count; a single record for "C:" gives 4 + 47 =
  // 51.
  for (const T& record : T::records) heldEnd_ += record.size();
}

template <typename T>
void MMFedData<T>::writeRecords() {
  openView("SharedMemoryStorage::writeRecords: Failed to create proper security attributes. LastError: %d",
           "Sms: Failed to create view of the mapped file. (%d)",
           "MMFedData writeRecords: invalid size detected:  %d != %d");
  // The mark is good for one write only. Once the lock is released another process may store a
  // longer table, so a second write without a read in between must clear up to the end of the
  // block.
  const std::size_t heldEnd = heldEnd_;
  heldEnd_ = kBlockSize;  // known again at the next read
  if (!writeBlock(T::records, view, heldEnd)) {
    throw std::runtime_error("MMFedData write: failed to write to shared memory.");
  }
}

template class MMFedData<StorageAllocation>;

// Holds the table's mutex for one operation, released on every exit.
class AllocationInShm::Guard {
 public:
  // lock() runs while the members are initialised, and its result decides whether the destructor
  // releases. A mutex that was not obtained must not be released.
  explicit Guard(AllocationInShm& table) : table_(table), held_(table.lock()) {}
  ~Guard() {
    if (held_) table_.release();
  }
  bool held() const { return held_; }

 private:
  AllocationInShm& table_;
  bool held_;
};

AllocationInShm::AllocationInShm() {
  VNTSecurityInfo security(SECURITY_WORLD_SID_AUTHORITY, 1, SECURITY_WORLD_RID, 0, 0, MUTEX_ALL_ACCESS);
  // Without valid security attributes no mutex is made and nothing is thrown. lock() then fails
  // each time, so queries return 0 and updates are skipped.
  if (security.IsValid()) {
    const std::string name =
        VaultUtilities::formatMessage("Global\\AllocationInShmMutex_%s", StorageAllocation::appName.c_str());
    // FALSE means that the creator does not own the mutex at first. When another process has
    // already created the name, this returns a handle to the same mutex.
    mutex = CreateMutexA(security.GetSecurityAttributes(), FALSE, name.c_str());
    if (!mutex) {
      throw VaultUtilities::Error(kModule, kError, "Could not create mutex for disk space allocator access, OS error %d",
                                  lastError());
    }
  }
  unsigned value = kDefaultLockTimeout;
  sys_getconfignum("TimeoutForStorageAllocationInformation", &value, kDefaultLockTimeout);
  // Both bounds are allowed: 10 and 110 are kept, while 5 or 200 is logged and replaced by 60.
  if (value < 10 || value > 110) {
    log_show(kModule, kInformation,
             "Timeout for storage allocation information access %d sec. is invalid. Using default value of %d sec.",
             static_cast<int>(value), static_cast<int>(kDefaultLockTimeout));
    value = kDefaultLockTimeout;
  }
  lockTimeout = value;
  // Taken as it is, without a range check; a lifetime of 0 makes every sample stale at once.
  sys_getconfignum("TimeoutForDiskSizeCacheInformation", &cacheLifetime, kDefaultCacheLifetime);
}

AllocationInShm::~AllocationInShm() {
  if (mutex) CloseHandle(mutex);
}

bool AllocationInShm::lock() {
  bool held = false;
  if (mutex) {
    // The setting is in seconds and the wait in milliseconds, so the upper bound of 110 becomes
    // 110000. An abandoned mutex also passes to the waiter, and has to be released like any other.
    const DWORD result = WaitForSingleObject(mutex, lockTimeout * 1000);
    // A holder that died left the table whole: it is rewritten in one piece
    // under the lock, and every reader checks what it reads.
    held = result == WAIT_OBJECT_0 || result == WAIT_ABANDONED_0;
  }
  if (!held) {
    log_show(kModule, kWarning,
             "Storage allocation information could not be locked within %u sec.; the operating system's disk "
             "figures are used.",
             lockTimeout);
  }
  return held;
}

void AllocationInShm::release() { ReleaseMutex(mutex); }

bool AllocationInShm::isFresh(const StorageAllocation& record, const isotime& now) const {
  // A sample dated after now (clock set back) is stale.
  if (dat_compare(&record.sampled, &now) > 0) return false;
  // The limit itself is already stale: with a lifetime of 300, a sample 299 seconds old is fresh
  // and one of 300 is not.
  return dat_seconds(&record.sampled, &now) < cacheLifetime;
}

StorageAllocation* AllocationInShm::find(const std::string& device) {
  const auto& letters = std::use_facet<std::ctype<char>>(std::locale());
  const std::string key = upper(device);
  for (StorageAllocation& record : StorageAllocation::records) {
    // The pointer leads into the vector and is lost with the next readRecords() or push_back.
    if (upperEquals(record.device, key, letters)) return &record;
  }
  return nullptr;
}

void AllocationInShm::traceUnderEstimate(const StorageAllocation& record, std::uint64_t freeSpace) {
  // Compares the new free space with what the old sample led one to expect: with 1000 free and 30
  // handed out, 970 should remain, so a new figure of 800 is traced.
  if (freeSpace < record.freeSpace - record.allocated) {
    log_show(kModule, kTrace,
             "Storage Allocator is under-estimating allocations. Location=%s PrevAllocation=%llu PrevFreeSpace=%llu "
             "CurrentFreeSpace=%llu",
             record.device.c_str(), static_cast<unsigned long long>(record.allocated),
             static_cast<unsigned long long>(record.freeSpace), static_cast<unsigned long long>(freeSpace));
  }
}

namespace {
isotime utcNow() {
  isotime now;
  sys_sys2iso(&now, nullptr);
  return now;
}
}  // namespace

std::uint64_t AllocationInShm::getAllocatedSpace(const std::string& path) {
  Guard guard(*this);
  if (!guard.held()) return 0;
  const std::string device = VFileName::getDevice(path);
  readRecords();
  const StorageAllocation* record = find(device);
  // A missing record, a stale one and a failed lock all give 0; the caller cannot tell them apart.
  return record && isFresh(*record, utcNow()) ? record->allocated : 0;
}

std::uint64_t AllocationInShm::getDiskSpace(const std::string& path, std::uint64_t& total) {
  Guard guard(*this);
  if (!guard.held()) return 0;
  const std::string device = VFileName::getDevice(path);
  readRecords();
  const StorageAllocation* record = find(device);
  // Here, as after a failed lock, `total` keeps the caller's value; only a stale record sets it to
  // 0.
  if (!record) return 0;
  if (!isFresh(*record, utcNow())) {
    total = 0;
    return 0;
  }
  total = record->totalSpace;
  return record->freeSpace;
}

void AllocationInShm::updateAllocation(const std::string& path, std::uint64_t allocation, std::uint64_t freeSpace,
                                       std::uint64_t totalSpace) {
  // The lock spans the read, the change and the write. Released in between, it would let another
  // process's allocation be overwritten.
  Guard guard(*this);
  if (!guard.held()) return;
  const std::string device = VFileName::getDevice(path);
  readRecords();
  const isotime now = utcNow();
  StorageAllocation* record = find(device);
  if (!record) {
    StorageAllocation added;
    added.device = device;
    added.allocated = allocation;
    added.freeSpace = freeSpace;
    added.totalSpace = totalSpace;
    added.sampled = now;
    StorageAllocation::records.push_back(added);
  } else if (isFresh(*record, now)) {
    // Only the sum grows; the free and total space passed in are ignored and the sample keeps its
    // time. Allocations of 10 and then 20 give 30 against the first free figure, and further
    // updates do not prolong the record's life.
    record->allocated += allocation;
  } else {
    traceUnderEstimate(*record, freeSpace);
    record->allocated = allocation;
    record->freeSpace = freeSpace;
    record->totalSpace = totalSpace;
    record->sampled = now;
  }
  writeRecords();
}

void AllocationInShm::resetAllocation(const std::string& path, std::uint64_t freeSpace, std::uint64_t totalSpace) {
  Guard guard(*this);
  if (!guard.held()) return;
  const std::string device = VFileName::getDevice(path);
  readRecords();
  const isotime now = utcNow();
  // Unlike updateAllocation, this replaces a fresh sample too and adds no record for an unknown
  // device; the table is then written back unchanged.
  if (StorageAllocation* record = find(device)) {
    traceUnderEstimate(*record, freeSpace);
    record->allocated = 0;
    record->freeSpace = freeSpace;
    record->totalSpace = totalSpace;
    record->sampled = now;
  }
  writeRecords();
}
