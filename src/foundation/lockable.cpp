/*
 * Implements a recursive in-process lock on a timed mutex, a named mutex on the platform's wait
 * calls, and a guard that pairs lock with unlock. The in-process lock keeps its owner's thread id
 * and a depth, and touches the mutex only for the first lock and the last unlock.
 */
#include "foundation/lockable.h"

#include <chrono>
#include <exception>
#include <stdexcept>

#include "foundation/error.h"
#include "foundation/log_call.h"
#include "foundation/nt_security_info.h"
#include "platform/last_error.h"
#include "platform/sync_objects.h"

namespace OS {

namespace {

constexpr int kModule = 1;
constexpr int kWarning = 4098;
constexpr int kError = 4099;

}  // namespace

bool LockableImpl<Traits::CriticalSection>::lock(unsigned int timeout) {
  // INFINITE taken as a count of milliseconds would run out after about 49.7 days, so it goes to
  // the untimed wait.
  if (timeout == INFINITE) return lock();
  // The owner must not reach the mutex: locking a std::timed_mutex again from its holder is
  // undefined.
  if (owned()) {
    ++depth;
    return true;
  }
  bool taken = timeout == 0 ? mutex.try_lock() : mutex.try_lock_for(std::chrono::milliseconds(timeout));
  if (!taken) return false;
  // Relaxed order is enough: a thread finds its own id here only if it stored it itself, and the
  // mutex orders the accesses to depth.
  owner.store(pthread_self(), std::memory_order_relaxed);
  depth = 1;
  return true;
}

bool LockableImpl<Traits::CriticalSection>::lock() {
  if (owned()) {
    ++depth;
    return true;
  }
  mutex.lock();
  owner.store(pthread_self(), std::memory_order_relaxed);
  depth = 1;
  return true;
}

// As a critical section, only its owner releases it.
bool LockableImpl<Traits::CriticalSection>::unlock() {
  if (!owned()) return false;
  if (--depth == 0) {
    // Cleared while the mutex is still held; after the unlock this store could wipe out the id of
    // the next owner.
    owner.store(0, std::memory_order_relaxed);
    mutex.unlock();
  }
  return true;
}

NamedLockableImpl<Traits::NamedMutex>::NamedLockableImpl(const std::string& mutexName) : name(mutexName) {
  VNTSecurityInfo security(SECURITY_WORLD_SID_AUTHORITY, 1, SECURITY_WORLD_RID, 0, 0, MUTEX_ALL_ACCESS);
  handle = CreateMutexA(security.IsValid() ? security.GetSecurityAttributes() : nullptr, FALSE, name.c_str());
  // A throw here skips the destructor, so CloseHandle is not called on the null handle.
  if (!handle) {
    throw std::runtime_error(VaultUtilities::formatMessage("Failed to create Mutex %s. (%d)", name.c_str(),
                                                           static_cast<int>(GetLastError())));
  }
  mutex = platform::SyncRef(handle);
}

NamedLockableImpl<Traits::NamedMutex>::~NamedLockableImpl() { CloseHandle(handle); }

bool NamedLockableImpl<Traits::NamedMutex>::lock(unsigned int timeout) {
  switch (mutex.wait(timeout)) {
    case WAIT_OBJECT_0:
      return true;
    case WAIT_ABANDONED_0:
      // What it guards may be half-changed; the new owner decides.
      log_show(kModule, kWarning, "Mutex %s was abandoned by a holder that ended", name.c_str());
      return true;
    default:
      return false;
  }
}

// A failed wait (a closed handle, a broken object) is not success.
bool NamedLockableImpl<Traits::NamedMutex>::lock() { return lock(INFINITE); }

bool NamedLockableImpl<Traits::NamedMutex>::unlock() { return mutex.release_mutex(); }

// Members are initialised in declaration order, so locked comes first and must use the parameter:
// the member lockable is not set yet.
AutoLock::AutoLock(Lockable* target) : locked(target->lock()), lockable(target) {}

AutoLock::AutoLock(Lockable* target, unsigned int timeout) : locked(target->lock(timeout)), lockable(target) {}

AutoLock::~AutoLock() {
  try {
    if (locked) locked = !lockable->unlock();
  } catch (const std::exception& e) {
    log_show(kModule, kError, "Error in OS::AutoLock::~AutoLock: %s", e.what());
  } catch (...) {
    log_show(kModule, kError, "Unknown error in OS::AutoLock::~AutoLock");
  }
}

}  // namespace OS
