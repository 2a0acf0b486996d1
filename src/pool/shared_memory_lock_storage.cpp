/*
 * Keeps a table of lock records in a named shared mapping, with a second mapping, the companion,
 * through which writes pass. open takes the storage lock and brings the records into memory;
 * update writes them back, signals and releases the lock. A write builds its image in the
 * companion, marks it, copies it into the table and clears the mark; if the writer ends in
 * between, the next reader or writer finds the mark and completes the copy. A change count in the
 * companion tells a process whether its records in memory still match the table.
 */
#include "pool/shared_memory_lock_storage.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "foundation/error.h"
#include "foundation/log_call.h"
#include "foundation/nt_security_info.h"
#include "foundation/settings.h"
#include "platform/file_mapping.h"
#include "platform/last_error.h"
#include "platform/sync_objects.h"
#include "platform/thread_liveness.h"

namespace Pool {
namespace Locking {
namespace {

constexpr int kSystemModule = 1;
constexpr int kSystemWarning = 4098;
constexpr DWORD kMappingAccess = 0x10000000;  // GENERIC_ALL
constexpr std::uint32_t kPending = 1;
// A u32 mark (kPending while an image waits to be copied, else 0) and the u32 image length; the
// image starts behind them.
constexpr std::size_t kPendingHeader = 8;
// The companion's last 16 bytes: u32 the view's used length, u32 0, u64
// the change count.
constexpr std::size_t kCountBytes = 16;

int lastError() { return static_cast<int>(GetLastError()); }

[[noreturn]] void fail(const std::string& text) { throw std::runtime_error(text); }

// Stores that must reach the shared pages before the next one is made.
void publish() { std::atomic_thread_fence(std::memory_order_seq_cst); }

}  // namespace

SharedMemoryLockStorage::SharedMemoryLockStorage(const DataObjects::TaskDataObject& task,
                                                 const std::string& secondaryLocation) {
  const std::string suffix = objectNameSuffix(task, secondaryLocation);
  // Both names share one suffix, so objects for the same task and location meet at the same pair.
  // "Global\" makes them visible across Windows sessions.
  mappingName = "Global\\SharedMem:" + suffix;
  pendingName = "Global\\SharedMem+" + suffix;
  setObjectNames(task, secondaryLocation);
  unsigned size = 0;
  sys_getconfignum("LockStorageSharedMemoryFileSize", &size, 0x20000);
  mappingSize = std::min<std::uint32_t>(std::max<std::uint32_t>(size, kMinimumViewSize), kMaximumMappingSize);
}

SharedMemoryLockStorage::~SharedMemoryLockStorage() { destroyStorage(); }

// Returns with the storage lock held; update or unlockStorageAccess gives it up. The cache is
// judged only under that lock, since until then another process could still change the table.
void SharedMemoryLockStorage::open() {
  clearChangeNote();
  written = false;
  lockStorageAccess(INFINITE);
  if (cacheCurrent()) return;
  reset();
  try {
    readRecords();
  } catch (...) {
    // A table that cannot be read is not left locked for everybody.
    reset();
    unlockStorageAccess();
    throw;
  }
}

// Needs the lock taken by open. The table is complete before the event is set, and the lock goes
// last.
void SharedMemoryLockStorage::update() {
  writeRecords();
  setLockChangedEvent();
  updateStep("signalled");
  unlockStorageAccess();
}

void SharedMemoryLockStorage::clearAllLocks() { destroyStorage(); }

void SharedMemoryLockStorage::unlockStorageAccess() {
  // Records may have been altered in memory without being written, so only a hold that wrote them
  // keeps its cache.
  if (storageMutex && !written) cached = false;
  written = false;
  LockStorage::unlockStorageAccess();
}

void SharedMemoryLockStorage::createStorage() {
  if (mapping) return;
  VNTSecurityInfo security(SECURITY_WORLD_SID_AUTHORITY, 1, SECURITY_WORLD_RID, 0, 0, kMappingAccess);
  if (!security.IsValid()) {
    fail(VaultUtilities::formatMessage(
        "SharedMemoryLockStorage::writeRecords: Failed to create proper security attributes. OS error: %d",
        lastError()));
  }
  HANDLE table = CreateFileMappingA(INVALID_HANDLE_VALUE, security.GetSecurityAttributes(), PAGE_READWRITE, 0,
                                    mappingSize, mappingName.c_str());
  if (!table) {
    fail(VaultUtilities::formatMessage("Smls: Failed to create mapped file %s. OS error: %d", mappingName.c_str(),
                                       lastError()));
  }
  // Room for the largest table plus header and trailer: for 0x20000 that is 131072 + 8 + 16 =
  // 131096 bytes.
  HANDLE pending = CreateFileMappingA(INVALID_HANDLE_VALUE, security.GetSecurityAttributes(), PAGE_READWRITE, 0,
                                      mappingSize + kPendingHeader + kCountBytes, pendingName.c_str());
  if (!pending) {
    // Saved first, because CloseHandle may replace the last error.
    const int error = lastError();
    CloseHandle(table);
    fail(VaultUtilities::formatMessage("Smls: Failed to create mapped file %s. OS error: %d", pendingName.c_str(),
                                       error));
  }
  // Both stay mapped while the table is held: a view made and dropped on
  // every read and write costs more than the table's work. An existing
  // mapping keeps the size its maker gave it.
  const std::uint64_t tableBytes = platform::file_mapping_size(table);
  const std::uint64_t pendingBytes = platform::file_mapping_size(pending);
  auto* tableBase = static_cast<unsigned char*>(MapViewOfFile(table, FILE_MAP_ALL_ACCESS, 0, 0, 0));
  auto* pendingBase = tableBase ? static_cast<unsigned char*>(MapViewOfFile(pending, FILE_MAP_ALL_ACCESS, 0, 0, 0))
                                : nullptr;
  if (!pendingBase) {
    const int error = lastError();
    if (tableBase) UnmapViewOfFile(tableBase);
    CloseHandle(pending);
    CloseHandle(table);
    fail(VaultUtilities::formatMessage(
        "SharedMemoryLockStorage::readRecords - Failed to create view of the mapped file (1). OS error: %d", error));
  }
  // The members are set only after both mappings and both views exist, so a failure leaves
  // `mapping` null and the next call starts again.
  mapping = table;
  pendingMapping = pending;
  tableView = tableBase;
  tableViewBytes = tableBytes;
  pendingView = pendingBase;
  pendingViewBytes = pendingBytes;
}

// Can run repeatedly, as each pointer is cleared after its release. Nothing is written into the
// table; the shared memory lives on while another process holds it open.
void SharedMemoryLockStorage::destroyStorage() {
  cached = false;
  checked = false;
  if (pendingView) UnmapViewOfFile(pendingView);
  if (tableView) UnmapViewOfFile(tableView);
  pendingView = nullptr;
  tableView = nullptr;
  if (pendingMapping) CloseHandle(pendingMapping);
  if (mapping) CloseHandle(mapping);
  pendingMapping = nullptr;
  mapping = nullptr;
}

// A view holds its size as u32, the record count as u32 and the records from byte 8 on. Each
// record is read against the bytes still left. On a throw `out` keeps those read so far, so the
// caller has to clear it.
void SharedMemoryLockStorage::decodeView(const void* view, std::size_t length,
                                         std::list<std::unique_ptr<LockRecord>>& out) {
  if (length < 8) fail("Lock storage read: Not enough memory.");
  const auto* bytes = static_cast<const unsigned char*>(view);
  const std::uint32_t count = coding::get_le32(bytes + 4);
  std::size_t at = 8;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::unique_ptr<LockRecord> record;
    std::size_t used = 0;
    if (!LockRecord::read(bytes + at, length - at, used, record)) fail("Lock storage read: Not enough memory.");
    at += used;
    out.push_back(std::move(record));
  }
}

void SharedMemoryLockStorage::readRecords() {
  createStorage();
  finishPendingCopy();
  const std::uint32_t viewSize = coding::get_le32(tableView);
  // A newly made mapping is all zeros: size 0 is raised to the minimum, the count is 0 and the
  // table reads as empty.
  const std::size_t length = std::max<std::size_t>(viewSize, minimumViewSize);
  if (length > tableViewBytes) {
    fail(VaultUtilities::formatMessage(
        "SharedMemoryLockStorage::readRecords - Failed to create view of the mapped file (2). OS error: %d",
        static_cast<int>(ERROR_ACCESS_DENIED)));
  }
  cached = false;
  checked = false;
  try {
    decodeView(tableView, length, records);
  } catch (...) {
    reset();
    throw;
  }
  recordsChanged();
  offsets.clear();
  // There is one offset more than there are records, the last being the end. Records of 40 and 60
  // bytes give 8, 48, 108.
  std::uint32_t at = 8;
  for (const auto& record : records) {
    offsets.push_back(at);
    at += static_cast<std::uint32_t>(record->size());
  }
  offsets.push_back(at);
  // Taken only now, because finishPendingCopy may have raised it.
  knownCount = changeCount();
  cached = true;
}

// Found from the end of the mapping as it really is, not from this object's mappingSize, so that
// processes with different size settings read the same bytes.
std::uint64_t SharedMemoryLockStorage::changeCount() const {
  if (pendingViewBytes < kPendingHeader + kCountBytes) return 0;
  std::uint64_t count = 0;
  std::memcpy(&count, pendingView + pendingViewBytes - 8, 8);
  return count;
}

void SharedMemoryLockStorage::raiseChangeCount() {
  if (pendingViewBytes < kPendingHeader + kCountBytes) return;
  // A plain read, add and write back, so the storage lock must be held.
  const std::uint64_t count = changeCount() + 1;
  std::memcpy(pendingView + pendingViewBytes - 8, &count, 8);
  publish();
}

// The offsets must also match the records in number, which shows up a record added or removed in
// memory.
bool SharedMemoryLockStorage::cacheCurrent() const {
  return cached && mapping && storageMutex && offsets.size() == records.size() + 1 && changeCount() == knownCount;
}

void SharedMemoryLockStorage::writeRecords() {
  // Records before the noted change stand as they were read or written,
  // and were found alive then: while no holder the watch knows has ended
  // since, only the changed ones are checked and written.
  // The records may have changed since open: only the count and the kept
  // offsets are checked here.
  const bool partial = changeNoted && cached && mapping && storageMutex && !offsets.empty() &&
                       changeCount() == knownCount;
  std::size_t start = partial ? std::min({changeStart, offsets.size() - 1, records.size()}) : 0;
  // Stays false if anything below throws; the next open then reads the table anew.
  cached = false;
  platform::ThreadLiveness& liveness = platform::ThreadLiveness::shared();
  liveness.refresh();
  const std::uint64_t watch = liveness.changes();
  // Checking from `start` on is enough only if no holder ended during the last write's check or
  // since; otherwise all records are checked, even in a partial write.
  const std::size_t from = partial && checked && watch == livenessSeen ? start : 0;
  start = std::min(start, removeEndedRecords(from));
  checked = liveness.changes() == watch;
  livenessSeen = watch;
  clearChangeNote();
  updateStep("removed");
  createStorage();
  // Raised before the first byte is written: should this process end midway, the others' caches
  // are already out of date.
  raiseChangeCount();
  // Clears a mark left by another writer; otherwise it would vouch for the image while writeImage
  // is still building it.
  finishPendingCopy();
  writeImage(partial ? start : 0);
  knownCount = changeCount();
  cached = true;
  written = true;
}

void SharedMemoryLockStorage::writeImage(std::size_t start) {
  if (start == 0) offsets.assign(1, 8);
  // Keeps the offsets up to the first record to write. With 8, 48, 108 and start 1, the 40-byte
  // record stands and writing begins at byte 48.
  offsets.resize(start + 1);
  auto first = recordAt(start);
  std::size_t needed = offsets[start];
  for (auto it = first; it != records.end(); ++it) needed += (*it)->size();
  const std::size_t viewSize = std::max<std::size_t>(needed, minimumViewSize);
  if (mappingSize < viewSize) {
    offsets.clear();
    fail(VaultUtilities::formatMessage(
        "Lock storage create: Not enough memory. (Required %ld bytes, available %ld bytes)",
        static_cast<long>(viewSize), static_cast<long>(mappingSize)));
  }
  // An existing mapping may be smaller than this object's setting, so the real sizes are tested as
  // well.
  if (kPendingHeader + needed + kCountBytes > pendingViewBytes || viewSize > tableViewBytes) {
    offsets.clear();
    fail(VaultUtilities::formatMessage(
        "Lock storage create: Not enough memory. (Required %ld bytes, available %ld bytes)",
        static_cast<long>(viewSize), static_cast<long>(tableViewBytes)));
  }

  // The image goes into the companion first: the header, then the records
  // from `start` on after those that stand.
  unsigned char* image = pendingView + kPendingHeader;
  coding::put_le32(image, static_cast<std::uint32_t>(viewSize));
  coding::put_le32(image + 4, static_cast<std::uint32_t>(records.size()));
  std::size_t at = offsets[start];
  const std::size_t half = at + (needed - at) / 2;
  bool halfStep = false;
  for (auto it = first; it != records.end(); ++it) {
    std::size_t used = 0;
    if (!(*it)->write(image + at, needed - at, used)) {
      offsets.clear();
      fail("Lock storage write: Not enough memory.");
    }
    at += used;
    offsets.push_back(static_cast<std::uint32_t>(at));
    if (!halfStep && at >= half) {
      halfStep = true;
      updateStep("pending-half");
    }
  }
  if (!halfStep) updateStep("pending-half");
  coding::put_le32(pendingView + 4, static_cast<std::uint32_t>(needed));
  publish();
  updateStep("pending");
  // The mark goes up last: length and image must be in the shared pages before it, or
  // finishPendingCopy could copy an unfinished image.
  coding::put_le32(pendingView, kPending);
  publish();
  updateStep("marked");
  copyIntoView(start == 0 ? 0 : offsets[start], needed);
}

std::uint32_t SharedMemoryLockStorage::usedLength() const {
  // Past the used length the view holds zeros: only that much needs zeroing
  // before a shorter table. Unknown, the whole view counts.
  const std::uint32_t used = coding::get_le32(pendingView + pendingViewBytes - kCountBytes);
  // A new mapping holds 0 here, less than the 8-byte header, and so counts as unknown.
  if (used >= 8 && used <= tableViewBytes) return used;
  return static_cast<std::uint32_t>(tableViewBytes);
}

void SharedMemoryLockStorage::copyIntoView(std::size_t from, std::size_t needed) {
  // The view differs from the companion's image only in its header and
  // from `from` on; what lay past the new end becomes zeros.
  const unsigned char* image = pendingView + kPendingHeader;
  unsigned char* table = tableView;
  const std::uint32_t oldLength = usedLength();
  if (oldLength > needed) std::memset(table + needed, 0, oldLength - needed);
  updateStep("zeroed");
  std::memcpy(table, image, 8);
  from = std::max<std::size_t>(from, 8);
  // With `from` 48 and `needed` 108, half is 78: bytes 48 to 77 go first, then 78 to 107. With
  // `from` equal to `needed`, as when only the last records went, nothing but the header is
  // copied.
  const std::size_t half = from + (needed - from) / 2;
  std::memcpy(table + from, image + from, half - from);
  updateStep("copy-half");
  std::memcpy(table + half, image + half, needed - half);
  publish();
  updateStep("copied");
  // Length first, mark last: a process that ends before the mark is cleared leaves it for the next
  // one's finishPendingCopy.
  coding::put_le32(pendingView + pendingViewBytes - kCountBytes, static_cast<std::uint32_t>(needed));
  publish();
  coding::put_le32(pendingView, 0);
  publish();
  updateStep("unmarked");
}

// Completes a copy that its writer did not finish; without a mark it changes nothing. The
// companion does not say where that write began, so the whole image is copied.
void SharedMemoryLockStorage::finishPendingCopy() {
  const std::uint64_t pendingSize = pendingViewBytes;
  const std::uint64_t tableSize = tableViewBytes;
  if (pendingSize < kPendingHeader) return;
  unsigned char* pending = pendingView;
  if (coding::get_le32(pending) != kPending) return;
  const std::uint32_t length = coding::get_le32(pending + 4);
  const std::uint32_t viewSize = length >= 4 ? coding::get_le32(pending + kPendingHeader) : 0;
  if (pendingSize < kPendingHeader + kCountBytes) return;
  // Whoever finishes or drops another's write changes the table for all.
  raiseChangeCount();
  if (length < 8 || length > pendingSize - kPendingHeader - kCountBytes || viewSize < length ||
      viewSize > tableSize) {
    // Only this code writes the companion: a mark without a whole image
    // was never set. Dropped rather than copied.
    log_show(kSystemModule, kSystemWarning, "Lock storage %s: pending table of %u bytes ignored", mappingName.c_str(),
             static_cast<unsigned>(length));
    coding::put_le32(pending, 0);
    return;
  }
  unsigned char* table = tableView;
  std::memset(table, 0, viewSize);
  updateStep("zeroed");
  const std::size_t half = length / 2;
  std::memcpy(table, pending + kPendingHeader, half);
  updateStep("copy-half");
  std::memcpy(table + half, pending + kPendingHeader + half, length - half);
  publish();
  updateStep("copied");
  coding::put_le32(pending + pendingSize - kCountBytes, length);
  publish();
  // Last again: the copy only reads the image, so if this process ends too, the next can repeat it
  // from the start.
  coding::put_le32(pending, 0);
  publish();
  updateStep("unmarked");
}

}  // namespace Locking
}  // namespace Pool
