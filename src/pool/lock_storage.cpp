/*
 * Guards a shared lock table with a named mutex, announces changes through a named event and looks
 * after the records in memory; reading and storing the table is left to the derived forms. Both
 * object names must be set before the first access or event request, since each object is created
 * from its name then and its handle kept until destruction. storageMutex is set only while the
 * access is held, whereas mutexHandle stays between accesses. Dropping a record raises the
 * generation, so that indexes kept over the records are built again.
 */
#include "pool/lock_storage.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <mutex>
#include <stdexcept>

#include "foundation/error.h"
#include "foundation/log_call.h"
#include "foundation/nt_security_info.h"
#include "platform/last_error.h"
#include "platform/process.h"
#include "platform/sync_objects.h"
#include "platform/thread_liveness.h"

namespace Pool {
namespace Locking {
namespace {

constexpr int kModule = 54;
constexpr int kError = 4099;
constexpr int kSystemModule = 1;
constexpr int kSystemWarning = 4098;

int lastError() { return static_cast<int>(GetLastError()); }

std::mutex& hookMutex() {
  static std::mutex mutex;
  return mutex;
}

std::function<void(const char*)>& hookSlot() {
  static std::function<void(const char*)> hook;
  return hook;
}

// Whether a hook is set: without one a step costs no lock.
std::atomic<bool> g_hookSet{false};

}  // namespace

const std::string LockStorage::RESERVED_PATH_SYMBOLS = "\\/:*?\"<>|";

bool LockStorage::isInvalidChar(char c) { return c != '\0' && RESERVED_PATH_SYMBOLS.find(c) != std::string::npos; }

std::string LockStorage::locationNamePart(const std::string& secondaryLocation) {
  std::string part = secondaryLocation;
  for (char& c : part) {
    if (isInvalidChar(c)) c = '@';
  }
  return part;
}

std::string LockStorage::objectNameSuffix(const DataObjects::TaskDataObject& task,
                                          const std::string& secondaryLocation) {
  std::string suffix = task.guid + locationNamePart(secondaryLocation);
  // toupper is undefined for negative values other than EOF, and a plain char above 0x7F may be
  // negative.
  for (char& c : suffix) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return suffix;
}

void LockStorage::setObjectNames(const DataObjects::TaskDataObject& task, const std::string& secondaryLocation) {
  const std::string suffix = objectNameSuffix(task, secondaryLocation);
  eventName = eventNamePrefix + "_" + suffix;
  mutexName = mutexNamePrefix + "_" + suffix;
}

LockStorage::~LockStorage() {
  try {
    // The derived part is already gone here, so the call names this class's own version.
    LockStorage::doUnlockStorageAccess();
  } catch (const std::exception& error) {
    log_show(kSystemModule, kError, "Error in Pool::Locking::LockStorage::~LockStorage: %s", error.what());
  } catch (...) {
    log_show(kSystemModule, kError, "Unknown error in Pool::Locking::LockStorage::~LockStorage");
  }
  records.clear();
  if (changeEvent) CloseHandle(changeEvent);
  if (mutexHandle) CloseHandle(mutexHandle);
}

bool LockStorage::lockStorageAccess(DWORD milliseconds) {
  // A mutex counts the waits of its owner: returning early keeps that at one wait, which one
  // ReleaseMutex undoes.
  if (storageMutex) return true;
  if (!mutexHandle) {
    VNTSecurityInfo security(SECURITY_WORLD_SID_AUTHORITY, 1, SECURITY_WORLD_RID, 0, 0, MUTEX_ALL_ACCESS);
    if (!security.IsValid()) {
      throw std::runtime_error(VaultUtilities::formatMessage(
          "Failed to create proper security attributes for mutex. OS error: %d", lastError()));
    }
    // Made without initial ownership and then waited for: a new mutex taken
    // at creation could be taken by an opener in between as well.
    mutexHandle = CreateMutexA(security.GetSecurityAttributes(), FALSE, mutexName.c_str());
    if (!mutexHandle)
      throw std::runtime_error(VaultUtilities::formatMessage("Failed to create mutex. OS error: %d", lastError()));
  }
  const DWORD result = WaitForSingleObject(mutexHandle, milliseconds);
  // An abandoned mutex belonged to a thread that ended without releasing it. The wait still gives
  // this thread ownership, so it counts as success and needs the same release.
  if (result == WAIT_OBJECT_0 || result == WAIT_ABANDONED_0) {
    storageMutex = mutexHandle;
    return true;
  }
  if (result == WAIT_TIMEOUT) return false;
  throw std::runtime_error(VaultUtilities::formatMessage(
      "LockStorage: Failed to obtain the lock file access. res(%d), OS error: %d", static_cast<int>(result),
      lastError()));
}

void LockStorage::unlockStorageAccess() { doUnlockStorageAccess(); }

void LockStorage::doUnlockStorageAccess() {
  if (!storageMutex) return;
  HANDLE mutex = storageMutex;
  // Cleared before the release, so a further call returns early. The thread that waited must be
  // the one to release, as Windows ties a mutex to its owner.
  storageMutex = nullptr;
  ReleaseMutex(mutex);
}

HANDLE LockStorage::getChangedEvent() {
  if (changeEvent) return changeEvent;
  VNTSecurityInfo security(SECURITY_WORLD_SID_AUTHORITY, 1, SECURITY_WORLD_RID, 0, 0, EVENT_ALL_ACCESS);
  if (!security.IsValid()) {
    throw std::runtime_error(VaultUtilities::formatMessage(
        "Failed to create proper security attributes for mutex. OS error: %d", lastError()));
  }
  // Auto-reset and not signalled at first: a signal lets one waiter through and is then cleared,
  // or stays until a waiter comes.
  changeEvent = CreateEventA(security.GetSecurityAttributes(), FALSE, FALSE, eventName.c_str());
  if (!changeEvent) {
    throw std::runtime_error(
        VaultUtilities::formatMessage("Failed to get lock event object. OS error: %d", lastError()));
  }
  return changeEvent;
}

void LockStorage::setLockChangedEvent() {
  // The table is written by now: a missing wake-up must not keep the access.
  try {
    // Making the event may raise; that and a refused SetEvent both end in the warning below.
    if (SetEvent(getChangedEvent())) return;
  } catch (const std::exception&) {
  }
  log_show(kSystemModule, kSystemWarning, "Could not set lock changed event, OS error: %d", lastError());
}

std::size_t LockStorage::removeCompletedProcesses(std::size_t from) {
  platform::ThreadLiveness::shared().refresh();
  return removeEndedRecords(from);
}

std::size_t LockStorage::removeEndedRecords(std::size_t from) {
  // One process-wide watch of the holders met: a check of a known holder
  // costs no system call.
  platform::ThreadLiveness& liveness = platform::ThreadLiveness::shared();
  std::size_t index = std::min(from, records.size());
  std::size_t first = records.size();
  auto it = recordAt(index);
  while (it != records.end()) {
    if (liveness.alive((*it)->processId, (*it)->threadId)) {
      ++it;
      ++index;
      continue;
    }
    // `index` does not move on an erase, as the next record takes that place. With four records of
    // which the second and fourth have ended, drops happen at 1 and then at 2, and the result is
    // 1.
    first = std::min(first, index);
    it = records.erase(it);
    recordsChanged();
  }
  // When only the last of three records goes, the result is 2, the new count, just as a result
  // without drops equals the count; the generation tells the two apart.
  return std::min(first, records.size());
}

std::list<std::unique_ptr<LockRecord>>::iterator LockStorage::recordAt(std::size_t index) {
  const std::size_t count = records.size();
  index = std::min(index, count);
  // Of 10 records, index 8 is reached by two steps back from the end and index 5 by five from the
  // start; index 10 gives end().
  if (index <= count / 2) return std::next(records.begin(), static_cast<std::ptrdiff_t>(index));
  return std::prev(records.end(), static_cast<std::ptrdiff_t>(count - index));
}

void LockStorage::changedFrom(std::size_t index) {
  // The lowest index wins: notes of 5, 2 and 7 leave 2. An old changeStart is ignored unless
  // changeNoted is set.
  changeStart = changeNoted ? std::min(changeStart, index) : index;
  changeNoted = true;
}

std::size_t LockStorage::getRecordsSize() const {
  std::size_t total = 0;
  for (const auto& record : records) total += record->size();
  return total;
}

void LockStorage::setUpdateStepHook(const std::function<void(const char* step)>& hook) {
  std::lock_guard<std::mutex> lock(hookMutex());
  hookSlot() = hook;
  g_hookSet.store(static_cast<bool>(hook));
}

void LockStorage::updateStep(const char* step) {
  if (!g_hookSet.load()) return;
  std::function<void(const char*)> hook;
  {
    // The hook is copied under the lock and called outside it, so it may itself replace or remove
    // the hook without a deadlock. The copy is empty if the hook was removed after the flag was
    // read.
    std::lock_guard<std::mutex> lock(hookMutex());
    hook = hookSlot();
  }
  if (hook) hook(step);
}

LockStorage::ScopedLock::ScopedLock(LockStorage& lockStorage, DWORD milliseconds) : storage(lockStorage) {
  // A throw here leaves the object unbuilt, so its destructor does not run and releases nothing.
  // What lockStorageAccess itself raises passes through unchanged.
  if (!storage.lockStorageAccess(milliseconds)) {
    throw VaultUtilities::Error(kModule, kError, std::string("Could not obtain scoped lock for locking storage"));
  }
}

LockStorage::ScopedLock::~ScopedLock() {
  try {
    storage.unlockStorageAccess();
  } catch (const std::exception& error) {
    log_show(kSystemModule, kError, "Error in Pool::Locking::LockStorage::ScopedLock::~ScopedLock: %s", error.what());
  } catch (...) {
    log_show(kSystemModule, kError, "Unknown error in Pool::Locking::LockStorage::ScopedLock::~ScopedLock");
  }
}

}  // namespace Locking
}  // namespace Pool
