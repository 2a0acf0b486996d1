/*
 * Locks go through the LockManager base, while taken_ keeps a copy of each one granted. A locking
 * call binds to the task's table, asks the base and makes its note only after a grant, so a
 * refused or timed-out request leaves nothing to give back. Unlocking calls the base first and
 * drops the note afterwards. The interrupt forms raise their request and then take the same path
 * as the plain ones. Whatever is still noted at destruction is released there.
 */
#include "pool/auto_unlock_manager.h"

#include "foundation/log_call.h"
#include "platform/process.h"

namespace Pool {
namespace Locking {
namespace {

constexpr int kSystemModule = 1;
constexpr int kError = 4099;
constexpr int kTraceClear = 16386;

}  // namespace

AutoUnlockManager::AutoUnlockManager(const DataObjects::TaskDataObject& task, const std::string& secondaryLocation)
    : interruptRequest_(task), task_(task), location_(secondaryLocation) {
  // Named from the start, so that a dump before the first lock says whose table it is.
  setManagerTask(task, secondaryLocation);
}

// An exception must not leave a destructor, or the process ends, so failures are only logged.
// interruptRequest_ is a member and is destroyed after this body, so the request still stands
// while the locks are being released.
AutoUnlockManager::~AutoUnlockManager() {
  try {
    log_show(kSystemModule, kTraceClear, "Clearing the auto unlock manager...");
    AutoUnlock();
  } catch (const std::exception& error) {
    log_show(kSystemModule, kError, "Error in Pool::Locking::AutoUnlockManager::~AutoUnlockManager: %s",
             error.what());
  } catch (...) {
    log_show(kSystemModule, kError, "Unknown error in Pool::Locking::AutoUnlockManager::~AutoUnlockManager");
  }
}

// Locks taken as A, B, C are released as C, B, A. A manager that never bound has no storage to
// clear, hence the test, and a second call finds taken_ empty.
void AutoUnlockManager::AutoUnlock() {
  for (auto it = taken_.rbegin(); it != taken_.rend(); ++it) LockManager::unlock(**it);
  taken_.clear();
  if (hasStorage()) getStorage().clearAllLocks();
}

void AutoUnlockManager::bind() {
  if (!hasStorage()) init(task_, location_);
}

// The list owns a copy, so the caller's request object may go away while the lock is still held.
void AutoUnlockManager::add(const LockObject& lock) { taken_.push_back(LockObject::copy(lock)); }

void AutoUnlockManager::addMultiple(const LockObject* const* locks, unsigned int count) {
  for (unsigned int i = 0; i < count; ++i) add(*locks[i]);
}

// A lock taken twice has two entries, and one call drops only the first, so the other is still
// released at the end. The return must follow the erase, which makes the iterator invalid. A lock
// that was never noted is ignored.
void AutoUnlockManager::remove(const LockObject& lock) {
  for (auto it = taken_.begin(); it != taken_.end(); ++it) {
    if (**it == lock) {
      taken_.erase(it);
      return;
    }
  }
}

void AutoUnlockManager::removeMultiple(const LockObject* const* locks, unsigned int count) {
  for (unsigned int i = 0; i < count; ++i) remove(*locks[i]);
}

bool AutoUnlockManager::lock(const LockObject& request) { return lock(request, getDefaultTimeout()); }

bool AutoUnlockManager::lock(const LockObject& request, DWORD milliseconds) {
  bind();
  if (!LockManager::lock(request, milliseconds)) return false;
  add(request);
  return true;
}

bool AutoUnlockManager::tryLock(const LockObject& request) {
  bind();
  if (!LockManager::tryLock(request)) return false;
  add(request);
  return true;
}

bool AutoUnlockManager::lockMultiple(const LockObject* const* locks, unsigned int count) {
  return lockMultiple(locks, count, getDefaultTimeout());
}

bool AutoUnlockManager::lockMultiple(const LockObject* const* locks, unsigned int count, DWORD milliseconds) {
  bind();
  if (!LockManager::lockMultiple(locks, count, milliseconds)) return false;
  addMultiple(locks, count);
  return true;
}

bool AutoUnlockManager::lockWithInterruptEvent(const LockObject& request) {
  return lockWithInterruptEvent(request, getDefaultTimeout());
}

// The request goes up before the wait starts, so that holders can give way during it. If the wait
// times out, the result is false and the request stays raised.
bool AutoUnlockManager::lockWithInterruptEvent(const LockObject& request, DWORD milliseconds) {
  interruptRequest_.SetInterrupt();
  return lock(request, milliseconds);
}

bool AutoUnlockManager::lockMultipleWithInterruptEvent(const LockObject* const* locks, unsigned int count) {
  return lockMultipleWithInterruptEvent(locks, count, getDefaultTimeout());
}

bool AutoUnlockManager::lockMultipleWithInterruptEvent(const LockObject* const* locks, unsigned int count,
                                                       DWORD milliseconds) {
  interruptRequest_.SetInterrupt();
  return lockMultiple(locks, count, milliseconds);
}

// The time-out plays no part in the default case, which does not wait.
bool AutoUnlockManager::lockAs(LockWithInterrupt how, const LockObject& request, DWORD milliseconds) {
  switch (how) {
    case LOCK_WAIT:
      return lock(request, milliseconds);
    case LOCK_WITH_INTERRUPT:
      return lockWithInterruptEvent(request, milliseconds);
    default:
      return tryLock(request);
  }
}

// Binding first lets a manager that has taken nothing yet reach the table. If the base call
// throws, the note remains and the destructor tries the release again.
void AutoUnlockManager::unlock(const LockObject& lock) {
  bind();
  LockManager::unlock(lock);
  remove(lock);
}

void AutoUnlockManager::unlockMultiple(const LockObject* const* locks, unsigned int count) {
  bind();
  LockManager::unlockMultiple(locks, count);
  removeMultiple(locks, count);
}

void AutoUnlockManager::transferThreadOwnershipTo(DWORD threadId, const LockList& locks) {
  interruptRequest_.setInterruptRequestOwner(threadId);
  LockManager::transferThreadOwnershipTo(threadId, locks);
}

// Called by the receiving thread, which becomes the owner of the interrupt request unless the
// locks were its own already. taken_ is unchanged, so this manager still releases them at its end.
void AutoUnlockManager::transferThreadOwnershipFrom(DWORD threadId, const LockList& locks) {
  const DWORD caller = GetCurrentThreadId();
  if (threadId != caller) interruptRequest_.setInterruptRequestOwner(caller);
  LockManager::transferThreadOwnershipFrom(threadId, locks);
}

// Type and mode must meet in one lock: a safeset lock in another mode beside an APPEND_LOCK of
// another type does not count. A matching record whose thread is dead is passed over and the
// search goes on.
bool AutoUnlockManager::hasAppendLocks() {
  refreshLiveness();
  for (LockRecord* record : getRecords()) {
    bool appends = false;
    for (const auto& lock : record->locks) {
      appends = appends || (lock->getType() == SAFESET_LOCK && lock->getMode() == APPEND_LOCK);
    }
    if (appends && isThreadAlive(record->processId, record->threadId)) return true;
  }
  return false;
}

ClearAlllockManager::ClearAlllockManager(const DataObjects::TaskDataObject& task) : AutoUnlockManager(task, "") {}

// Binding here, before the base destructor runs, gives AutoUnlock() a storage to clear even if no
// lock was ever taken. If binding fails, the base finds no storage and skips the clearing.
ClearAlllockManager::~ClearAlllockManager() {
  try {
    bind();
  } catch (const std::exception& error) {
    log_show(kSystemModule, kError, "Error in Pool::Locking::ClearAlllockManager::~ClearAlllockManager: %s",
             error.what());
  } catch (...) {
    log_show(kSystemModule, kError, "Unknown error in Pool::Locking::ClearAlllockManager::~ClearAlllockManager");
  }
}

TaskInformationLock::TaskInformationLock(const DataObjects::TaskDataObject& task, LockMode)
    : ClearAlllockManager(task) {}

TaskInformationLock::TaskInformationLock(const DataObjects::TaskDataObject& task, LockMode, LockWithInterrupt, DWORD)
    : ClearAlllockManager(task) {}

}  // namespace Locking
}  // namespace Pool
