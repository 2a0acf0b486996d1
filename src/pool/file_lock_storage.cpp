/*
 * Keeps the lock records of cooperating processes in one file and makes sure only one of them
 * changes it at a time. The usual round is open, which takes the storage access and loads the
 * records, then a decision by the caller on those records, then update, which writes them back and
 * gives the access up. Between the two calls the access stays held, so a caller that decides to
 * write nothing has to release it itself. Two byte locks on the same handle carry this: byte 0 for
 * the access and a far marker byte that shows the file is in use. Failed file calls are raised
 * with the OS error and the file name.
 */
#include "pool/file_lock_storage.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "foundation/checked_cast.h"
#include "foundation/error.h"
#include "foundation/log_call.h"
#include "platform/change_notification.h"
#include "platform/last_error.h"
#include "platform/win_time.h"
#include "storage_io/file_services.h"
#include "storage_locations/task_storage_descriptor.h"

namespace Pool {
namespace Locking {
namespace {

constexpr int kModule = 54;
constexpr int kError = 4099;
constexpr int kWarning = 4098;
constexpr int kSystemModule = 1;
// A table file is read whole; none comes near this.
constexpr std::size_t kLargestTable = 0x40000000;
// Writes to the table signal through the last-write flag; the file-name flag adds files being
// created, renamed or deleted.
constexpr DWORD kWatched = FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_FILE_NAME;

std::string joined(const std::string& folder, const std::string& name) {
  // "E:\T" and "E:\T\" with "Locks" both give "E:\T\Locks".
  if (!folder.empty() && folder.back() == '\\') return folder + name;
  return folder + "\\" + name;
}

bool isOpen(const FileServicesHandle& handle) {
  const HANDLE h = static_cast<HANDLE>(handle);
  // A failed CreateFile gives INVALID_HANDLE_VALUE, not null, so both values have to count as
  // closed.
  return h != nullptr && h != INVALID_HANDLE_VALUE;
}

// Splits a 64-bit offset into the two halves that OVERLAPPED wants: the marker's
// 0x4000000000000000 becomes Offset 0 and OffsetHigh 0x40000000.
OVERLAPPED at(unsigned long long offset) {
  OVERLAPPED position = {};
  position.Offset = static_cast<DWORD>(offset);
  position.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return position;
}

}  // namespace

const std::string FileLockStorage::STORAGE_DIRECTORY_NAME = "Locks";
const std::string FileLockStorage::STORAGE_FILE_NAME = "data.locks";

FileLockStorage::FileLockStorage(const DataObjects::TaskDataObject& task, const std::string& secondaryLocation) {
  DataObjects::TaskDataObject described = task;
  FileServices services;
  folderPath = joined(TaskStorageDescriptor::getSynchFilesStorageLocation(described), STORAGE_DIRECTORY_NAME);
  // The outer folder has to be made first, as CreateDirectory makes only the last level of a path.
  services.__CreateDirectory(folderPath.c_str(), nullptr);  // an existing folder is fine; open reports the rest
  const std::string location = locationNamePart(secondaryLocation);
  // Without a secondary location the file lies directly in "Locks"; with one it gets a folder, and
  // so a lock table, of its own.
  if (!location.empty()) {
    folderPath = joined(folderPath, location);
    services.__CreateDirectory(folderPath.c_str(), nullptr);
  }
  filePath = joined(folderPath, STORAGE_FILE_NAME);
}

FileLockStorage::~FileLockStorage() {
  try {
    doUnlockStorageAccess();
  } catch (const std::exception& error) {
    log_show(kSystemModule, kError, "Error in Pool::Locking::FileLockStorage::~FileLockStorage: %s", error.what());
  } catch (...) {
    log_show(kSystemModule, kError, "Unknown error in Pool::Locking::FileLockStorage::~FileLockStorage");
  }
  // Closing gives up the byte locks, the marker's too.
  if (isOpen(file)) FileServices().__CloseHandle(file);
  if (changeNotification != INVALID_HANDLE_VALUE && !FindCloseChangeNotification(changeNotification)) {
    log_show(kModule, kWarning,
             "Could not close directory change notification while destroying file-based lock storage, OS error %d "
             "(complete file name '%s')",
             static_cast<int>(GetLastError()), filePath.c_str());
  }
}

// `format` must take the error number first and the file name second, since the arguments are
// passed in that order.
void FileLockStorage::raise(const char* format, DWORD error) const {
  throw VaultUtilities::Error(kModule, kError,
                              VaultUtilities::formatMessage(format, static_cast<int>(error), filePath.c_str()));
}

void FileLockStorage::open() {
  FileServices services;
  // A second open keeps the handle, and with it the byte locks that belong to it.
  if (!isOpen(file)) {
    file = services.__CreateFile(filePath.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, FileServicesHandle());
    if (!isOpen(file)) {
      const DWORD error = GetLastError();
      // The marker lock belongs to a handle, so with none open it has to be taken anew next time.
      markerHeld = false;
      raise("Could not open lock storage on filesystem (OS error %d), file name: '%s'", error);
    }
  }
  // Renewed before the table is read, so that a write made after the reading is sure to signal. A
  // write during the wait for the access signals too, which costs the caller only a needless look.
  if (changeNotification != INVALID_HANDLE_VALUE) FindCloseChangeNotification(changeNotification);
  changeNotification = FindFirstChangeNotificationA(folderPath.c_str(), FALSE, kWatched);
  if (changeNotification == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    throw VaultUtilities::Error(kModule, kError,
                                VaultUtilities::formatMessage("Could not create directory change notification (OS "
                                                              "error %d) for '%s'",
                                                              static_cast<int>(error), folderPath.c_str()));
  }
  lockStorageAccess(INFINITE);
  try {
    if (!markerHeld) holdMarker();
    readRecords();
  } catch (...) {
    // A failed open must not keep the access, or every other process would wait for it without
    // end. On success it stays held when this method returns.
    reset();
    unlockStorageAccess();
    throw;
  }
}

void FileLockStorage::holdMarker() {
  FileServices services;
  OVERLAPPED marker = at(kMarkerOffset);
  // The try does not wait: if it fails, the table is left as it is.
  if (services.__LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &marker)) {
    // No other object has the file open: its table was left by ended ones.
    const bool emptied = services.__SetFilePointer(file, 0, nullptr, FILE_BEGIN) == 0 && services.__SetEndOfFile(file);
    const DWORD error = GetLastError();
    // The exclusive hold would keep others from their shared one, so it is given up in either
    // case. The error was saved before, as unlocking may overwrite it. Nobody slips in before the
    // shared lock below, because openers need the storage access first.
    services.__UnlockFileEx(file, 0, 1, 0, &marker);
    if (!emptied) raise("Could not open lock storage on filesystem (OS error %d), file name: '%s'", error);
  }
  marker = at(kMarkerOffset);
  // Every other hold of the marker is shared, and exclusive tries happen
  // under the storage access that this object holds: this never waits.
  if (!services.__LockFileEx(file, LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &marker)) {
    raise("Could not open lock storage on filesystem (OS error %d), file name: '%s'", GetLastError());
  }
  markerHeld = true;
}

void FileLockStorage::update() { writeRecords(); }

// Despite the name, the records in memory and in the file stay as they are.
void FileLockStorage::clearAllLocks() { unlockStorageAccess(); }

bool FileLockStorage::lockStorageAccess(DWORD milliseconds) {
  // Holds do not nest: after two calls, one unlock gives the access up.
  if (accessHeld) return true;
  FileServices services;
  OVERLAPPED first = at(0);
  if (milliseconds == INFINITE) {
    if (!services.__LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &first)) {
      raise("Could not lock file based lock storage (OS error %d), file '%s'", GetLastError());
    }
    accessHeld = true;
    return true;
  }
  // A tenth of the limit: 1000 ms gives pauses of 100 ms, while 5 ms would give 0 and is raised to
  // 1.
  const DWORD pause = std::max<DWORD>(milliseconds / 10, 1);
  ULONGLONG waited = 0;
  for (;;) {
    first = at(0);
    if (services.__LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &first)) {
      accessHeld = true;
      return true;
    }
    const DWORD error = GetLastError();
    // A lock violation means somebody else holds the byte and is worth another try; other errors
    // would not go away by waiting.
    if (error != ERROR_LOCK_VIOLATION) raise("Could not lock file based lock storage (OS error %d), file '%s'", error);
    // Checked after the try, so a limit of 0 still tries once.
    if (waited >= milliseconds) return false;
    const ULONGLONG start = GetTickCount64();
    Sleep(pause);
    // Measured rather than added up from `pause`, as Sleep can take longer than asked.
    waited += GetTickCount64() - start;
  }
}

void FileLockStorage::unlockStorageAccess() { doUnlockStorageAccess(); }

void FileLockStorage::doUnlockStorageAccess() {
  if (!accessHeld) return;
  // Cleared before the call, so an unlock that fails and raises is not tried again by the
  // destructor.
  accessHeld = false;
  OVERLAPPED first = at(0);
  if (!FileServices().__UnlockFileEx(file, 0, 1, 0, &first)) {
    raise("Could not unlock file based lock storage (OS error %d), file '%s'", GetLastError());
  }
}

// The handle stays this object's own; the next open closes it and makes another, so callers should
// ask again after each open.
HANDLE FileLockStorage::getChangedEvent() { return changeNotification; }

void FileLockStorage::decodeFile(const void* bytes, std::size_t length, const std::string& path,
                                 std::list<std::unique_ptr<LockRecord>>& out) {
  if (length == 0) return;  // a new file: no table yet
  coding::ByteReader in(bytes, length);
  std::uint32_t count = 0;
  // Fails when fewer than 4 bytes are there. No OS call failed in that case, so the end-of-file
  // code is put into the message.
  if (!in.try_le(&count)) {
    throw VaultUtilities::Error(
        kModule, kError,
        VaultUtilities::formatMessage(
            "Could not read value for number of records from file based lock storage (OS error %d), file '%s'",
            static_cast<int>(ERROR_HANDLE_EOF), path.c_str()));
  }
  // The records share one reader, so each starts where the one before ended. If one raises, those
  // already decoded remain in `out`, which is why readRecords clears the list.
  for (std::uint32_t i = 0; i < count; ++i) out.push_back(LockRecord::read(LockFileFields(in)));
}

void FileLockStorage::readRecords() {
  reset();
  FileServices services;
  // Earlier reads and writes on this handle have moved the file pointer.
  if (services.__SetFilePointer(file, 0, nullptr, FILE_BEGIN) != 0) {
    raise("Could not set file pointer while reading records in file based lock storage (OS error %d), file '%s'",
          GetLastError());
  }
  LARGE_INTEGER size = {};
  if (!services.__GetFileSizeEx(file, &size)) {
    raise("Could not read value for number of records from file based lock storage (OS error %d), file '%s'",
          GetLastError());
  }
  std::vector<unsigned char> bytes(static_cast<std::size_t>(std::min<long long>(size.QuadPart, kLargestTable)));
  std::size_t got = 0;
  // A read may bring fewer bytes than asked. If the file ends early, only the first `got` bytes
  // are decoded.
  while (got < bytes.size()) {
    DWORD moved = 0;
    if (!services.__ReadFile(file, bytes.data() + got, static_cast<DWORD>(bytes.size() - got), &moved, nullptr)) {
      raise("Could not read value for number of records from file based lock storage (OS error %d), file '%s'",
            GetLastError());
    }
    if (moved == 0) break;
    got += moved;
  }
  try {
    decodeFile(bytes.data(), got, filePath, records);
  } catch (...) {
    reset();
    throw;
  }
  recordsChanged();
  removeCompletedProcesses();
}

void FileLockStorage::writeRecords() {
  // Must come before the count and the size are taken, so that both describe the same list.
  removeCompletedProcesses();
  // When open's hold is still there this does not wait, and the end of the scope gives the access
  // up, after the flush.
  ScopedLock access(*this, INFINITE);
  const std::uint32_t count = checkedCast<std::uint32_t>(records.size(), 88, "LockStorageInFile");
  // 4 bytes for the count, then the records: two of 40 and 60 bytes need 104.
  std::vector<unsigned char> bytes(4 + getRecordsSize());
  coding::put_le32(bytes.data(), count);
  std::size_t used = 4;
  for (const auto& record : records) {
    std::size_t written = 0;
    record->write(bytes.data() + used, bytes.size() - used, written);
    used += written;
  }
  FileServices services;
  updateStep("write");
  // One positioned write: a reader never meets half a table, and a writer
  // killed before or after it leaves the old or the new one.
  OVERLAPPED start = at(0);
  DWORD written = 0;
  const BOOL wrote = services.__WriteFile(file, bytes.data(), CHECKED_CAST(DWORD, bytes.size()), &written, &start);
  if (!wrote || written != bytes.size()) {
    // A short write that reports success leaves no OS error, so disk full is given instead.
    raise("Could not write number of records into file based lock storage (OS error %d), file '%s'",
          wrote ? ERROR_HANDLE_DISK_FULL : GetLastError());
  }
  updateStep("flush");
  if (!services.__FlushFileBuffers(file)) {
    raise("Could not flush buffers for file based locks storage (OS error %d), file '%s'", GetLastError());
  }
  updateStep("written");
}

}  // namespace Locking
}  // namespace Pool
