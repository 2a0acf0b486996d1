#pragma once
// The lock interface and its two kinds: a lock for the threads of one
// process and a named mutex that processes share; OS::AutoLock holds either
// for the life of a scope.

#include <pthread.h>

#include <atomic>
#include <mutex>
#include <string>

#include "platform/sync_objects.h"
#include "platform/win_types.h"

namespace OS {

class Lockable {
 public:
  // Takes the lock, giving up after `timeout` milliseconds (INFINITE: never).
  virtual bool lock(unsigned int timeout) = 0;
  // Takes the lock without time-out; false only when it could not be taken.
  virtual bool lock() = 0;
  virtual bool unlock() = 0;

 protected:
  // Implementations are destroyed through their own type.
  ~Lockable() = default;
};

namespace Traits {
struct CriticalSection {};
struct NamedMutex {};
}  // namespace Traits

template <class Kind>
class LockableImpl;

template <class Kind>
class NamedLockableImpl;

// Recursive for its owning thread, as a critical section is.
template <>
class LockableImpl<Traits::CriticalSection> : public Lockable {
 public:
  LockableImpl() = default;
  ~LockableImpl() = default;
  LockableImpl(const LockableImpl&) = delete;
  LockableImpl& operator=(const LockableImpl&) = delete;

  // A waiter takes the lock as soon as it is free, up to the time-out.
  bool lock(unsigned int timeout) override;
  bool lock() override;
  bool unlock() override;

 private:
  // Recursion counted here, not by a recursive pthread mutex: the owner is
  // told by its thread's id, read without a system call.
  bool owned() const { return owner.load(std::memory_order_relaxed) == pthread_self(); }

  std::timed_mutex mutex;
  std::atomic<pthread_t> owner{0};
  unsigned depth = 0;  // by the owner only
};

// A mutex shared by every process that opens the same name (pass a
// "Global\" name to share it). A holder that ended while holding it leaves
// it abandoned: the next waiter gets it, as a successful lock.
template <>
class NamedLockableImpl<Traits::NamedMutex> : public Lockable {
 public:
  // Throws std::runtime_error "Failed to create Mutex %s. (%d)".
  explicit NamedLockableImpl(const std::string& name);
  // Closes the handle; a held mutex is not released.
  ~NamedLockableImpl();
  NamedLockableImpl(const NamedLockableImpl&) = delete;
  NamedLockableImpl& operator=(const NamedLockableImpl&) = delete;

  bool lock(unsigned int timeout) override;
  bool lock() override;
  bool unlock() override;

 private:
  std::string name;
  HANDLE handle;
  platform::SyncRef mutex;  // the handle's object, without the handle table
};

class AutoLock {
 public:
  explicit AutoLock(Lockable* lockable);
  AutoLock(Lockable* lockable, unsigned int timeout);
  // Unlocks when the lock was taken; never throws.
  ~AutoLock();
  AutoLock(const AutoLock&) = delete;
  AutoLock& operator=(const AutoLock&) = delete;

  // Callers that gave a time-out check this before touching what the lock guards.
  bool isLocked() const { return locked; }

 private:
  bool locked;
  Lockable* lockable;
};

}  // namespace OS
