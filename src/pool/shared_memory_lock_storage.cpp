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

namespace Pool {
namespace Locking {
namespace {

constexpr int kSystemModule = 1;
constexpr int kSystemWarning = 4098;
constexpr DWORD kMappingAccess = 0x10000000;  // GENERIC_ALL
constexpr std::uint32_t kPending = 1;
constexpr std::size_t kPendingHeader = 8;

int lastError() { return static_cast<int>(GetLastError()); }

[[noreturn]] void fail(const std::string& text) { throw std::runtime_error(text); }

// A mapping opened by name for one read or write, closed on every exit.
class OpenedMapping {
 public:
  OpenedMapping(const std::string& name, const char* failure) {
    handle = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, name.c_str());
    if (!handle) fail(VaultUtilities::formatMessage(failure, name.c_str(), lastError()));
  }
  ~OpenedMapping() { CloseHandle(handle); }
  OpenedMapping(const OpenedMapping&) = delete;
  OpenedMapping& operator=(const OpenedMapping&) = delete;
  HANDLE handle;
};

// A view unmapped on every exit.
class View {
 public:
  View(HANDLE mapping, std::size_t bytes, const char* failure) {
    base = static_cast<unsigned char*>(MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, bytes));
    if (!base) fail(VaultUtilities::formatMessage(failure, lastError()));
  }
  ~View() { UnmapViewOfFile(base); }
  View(const View&) = delete;
  View& operator=(const View&) = delete;
  unsigned char* base;
};

// Stores that must reach the shared pages before the next one is made.
void publish() { std::atomic_thread_fence(std::memory_order_seq_cst); }

}  // namespace

SharedMemoryLockStorage::SharedMemoryLockStorage(const DataObjects::TaskDataObject& task,
                                                 const std::string& secondaryLocation) {
  const std::string suffix = objectNameSuffix(task, secondaryLocation);
  mappingName = "Global\\SharedMem:" + suffix;
  pendingName = "Global\\SharedMem+" + suffix;
  setObjectNames(task, secondaryLocation);
  unsigned size = 0;
  sys_getconfignum("LockStorageSharedMemoryFileSize", &size, 0x20000);
  mappingSize = std::min<std::uint32_t>(std::max<std::uint32_t>(size, kMinimumViewSize), kMaximumMappingSize);
}

SharedMemoryLockStorage::~SharedMemoryLockStorage() { destroyStorage(); }

void SharedMemoryLockStorage::open() {
  reset();
  lockStorageAccess(INFINITE);
  try {
    readRecords();
  } catch (...) {
    // A table that cannot be read is not left locked for everybody.
    reset();
    unlockStorageAccess();
    throw;
  }
}

void SharedMemoryLockStorage::update() {
  writeRecords();
  setLockChangedEvent();
  updateStep("signalled");
  unlockStorageAccess();
}

void SharedMemoryLockStorage::clearAllLocks() { destroyStorage(); }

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
  HANDLE pending = CreateFileMappingA(INVALID_HANDLE_VALUE, security.GetSecurityAttributes(), PAGE_READWRITE, 0,
                                      mappingSize + kPendingHeader, pendingName.c_str());
  if (!pending) {
    const int error = lastError();
    CloseHandle(table);
    fail(VaultUtilities::formatMessage("Smls: Failed to create mapped file %s. OS error: %d", pendingName.c_str(),
                                       error));
  }
  mapping = table;
  pendingMapping = pending;
}

void SharedMemoryLockStorage::destroyStorage() {
  if (pendingMapping) CloseHandle(pendingMapping);
  if (mapping) CloseHandle(mapping);
  pendingMapping = nullptr;
  mapping = nullptr;
}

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
  OpenedMapping opened(mappingName, "Smls: Failed to open mapped file %s for reading. OS error: %d");
  View first(opened.handle, minimumViewSize,
             "SharedMemoryLockStorage::readRecords - Failed to create view of the mapped file (1). OS error: %d");
  const std::uint32_t viewSize = coding::get_le32(first.base);
  try {
    if (viewSize <= minimumViewSize) {
      decodeView(first.base, minimumViewSize, records);
      return;
    }
    View whole(opened.handle, viewSize,
               "SharedMemoryLockStorage::readRecords - Failed to create view of the mapped file (2). OS error: %d");
    decodeView(whole.base, viewSize, records);
  } catch (...) {
    reset();
    throw;
  }
}

void SharedMemoryLockStorage::writeRecords() {
  removeCompletedProcesses();
  updateStep("removed");
  createStorage();
  finishPendingCopy();
  OpenedMapping opened(mappingName, "Smls: Failed to open mapped file %s for writing. OS error: %d");
  const std::size_t needed = 8 + getRecordsSize();
  const std::size_t viewSize = std::max<std::size_t>(needed, minimumViewSize);
  if (mappingSize < viewSize) {
    fail(VaultUtilities::formatMessage(
        "Lock storage create: Not enough memory. (Required %ld bytes, available %ld bytes)",
        static_cast<long>(viewSize), static_cast<long>(mappingSize)));
  }

  // The image: the view up to the end of the last record.
  std::vector<unsigned char> image(needed);
  coding::put_le32(image.data(), static_cast<std::uint32_t>(viewSize));
  coding::put_le32(image.data() + 4, static_cast<std::uint32_t>(records.size()));
  std::size_t at = 8;
  for (const auto& record : records) {
    std::size_t used = 0;
    if (!record->write(image.data() + at, image.size() - at, used)) fail("Lock storage write: Not enough memory.");
    at += used;
  }

  {
    View pending(pendingMapping, kPendingHeader + image.size(),
                 "SharedMemoryLockStorage::writeRecords - Failed to create view of the mapped file. OS error: %d");
    const std::size_t half = image.size() / 2;
    std::memcpy(pending.base + kPendingHeader, image.data(), half);
    updateStep("pending-half");
    std::memcpy(pending.base + kPendingHeader + half, image.data() + half, image.size() - half);
    coding::put_le32(pending.base + 4, static_cast<std::uint32_t>(image.size()));
    publish();
    updateStep("pending");
    coding::put_le32(pending.base, kPending);
    publish();
    updateStep("marked");
  }
  finishPendingCopy();
}

void SharedMemoryLockStorage::finishPendingCopy() {
  const std::uint64_t pendingSize = platform::file_mapping_size(pendingMapping);
  const std::uint64_t tableSize = platform::file_mapping_size(mapping);
  if (pendingSize < kPendingHeader) return;
  View pending(pendingMapping, 0,
               "SharedMemoryLockStorage::writeRecords - Failed to create view of the mapped file. OS error: %d");
  if (coding::get_le32(pending.base) != kPending) return;
  const std::uint32_t length = coding::get_le32(pending.base + 4);
  const std::uint32_t viewSize = length >= 4 ? coding::get_le32(pending.base + kPendingHeader) : 0;
  if (length < 8 || length > pendingSize - kPendingHeader || viewSize < length || viewSize > tableSize) {
    // Only this code writes the companion: a mark without a whole image
    // was never set. Dropped rather than copied.
    log_show(kSystemModule, kSystemWarning, "Lock storage %s: pending table of %u bytes ignored", mappingName.c_str(),
             static_cast<unsigned>(length));
    coding::put_le32(pending.base, 0);
    return;
  }
  {
    View table(mapping, viewSize,
               "SharedMemoryLockStorage::writeRecords - Failed to create view of the mapped file. OS error: %d");
    std::memset(table.base, 0, viewSize);
    updateStep("zeroed");
    const std::size_t half = length / 2;
    std::memcpy(table.base, pending.base + kPendingHeader, half);
    updateStep("copy-half");
    std::memcpy(table.base + half, pending.base + kPendingHeader + half, length - half);
    publish();
    updateStep("copied");
  }
  coding::put_le32(pending.base, 0);
  publish();
  updateStep("unmarked");
}

}  // namespace Locking
}  // namespace Pool
