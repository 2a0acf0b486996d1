#pragma once
// Pool::Locking::AutoUnlockManager: a lock manager for one task and location
// that binds itself to the task's lock table on first use, remembers every
// lock it took and gives them all back, last taken first, when it is
// destroyed: its user holds the task's locks for exactly the manager's life.
// Its `...WithInterruptEvent` forms first raise an interrupt request for the
// task (kept until the manager ends), so that operations on the task in
// other threads and processes stop and free their locks.
//
// ClearAlllockManager and TaskInformationLock are its forms for the task's
// online table; they bind to it on destruction if nothing bound them before.
// Every manager is made, used and destroyed by one thread (lock_manager.h).

#include <list>
#include <memory>
#include <string>

#include "database/task_data_object.h"
#include "pool/interrupt_request.h"
#include "pool/lock_manager.h"

namespace Pool {
namespace Locking {

// How callers that choose ask for a lock: 0 wait (`lock` with a time-out),
// 1 raise the interrupt request, then wait (`lockWithInterruptEvent`), any
// other value one attempt (`tryLock`).
enum LockWithInterrupt : int { LOCK_WAIT = 0, LOCK_WITH_INTERRUPT = 1, LOCK_TRY = 2 };

class AutoUnlockManager : public LockManager {
 public:
  // Opens nothing.
  AutoUnlockManager(const DataObjects::TaskDataObject& task, const std::string& secondaryLocation);
  ~AutoUnlockManager() override;

  // Bind when needed, then as the base; a granted lock is remembered.
  bool lock(const LockObject& request);
  bool lock(const LockObject& request, DWORD milliseconds);
  bool tryLock(const LockObject& request);
  bool lockMultiple(const LockObject* const* locks, unsigned int count);
  bool lockMultiple(const LockObject* const* locks, unsigned int count, DWORD milliseconds);
  bool lockWithInterruptEvent(const LockObject& request);
  bool lockWithInterruptEvent(const LockObject& request, DWORD milliseconds);
  bool lockMultipleWithInterruptEvent(const LockObject* const* locks, unsigned int count);
  bool lockMultipleWithInterruptEvent(const LockObject* const* locks, unsigned int count, DWORD milliseconds);
  // One of `lock`, `lockWithInterruptEvent` and `tryLock` as `how` says.
  bool lockAs(LockWithInterrupt how, const LockObject& request, DWORD milliseconds);

  // As the base; each given lock is forgotten once (the first equal one).
  void unlock(const LockObject& lock);
  void unlockMultiple(const LockObject* const* locks, unsigned int count);

  // The interrupt request goes with the locks.
  void transferThreadOwnershipTo(DWORD threadId, const LockList& locks);
  void transferThreadOwnershipFrom(DWORD threadId, const LockList& locks);

  // Whether a live thread (this one too) holds a safeset APPEND_LOCK in the
  // table as last read; reads nothing itself.
  bool hasAppendLocks();
  void dumpLocks() { dumpLockState("Current"); }
  DataObjects::TaskDataObject getTask() const { return task_; }
  void setSleepTimeForTest(DWORD milliseconds) { setTestSleep(milliseconds); }

 protected:
  void add(const LockObject& lock);
  void addMultiple(const LockObject* const* locks, unsigned int count);
  void remove(const LockObject& lock);
  void removeMultiple(const LockObject* const* locks, unsigned int count);
  // Gives back every lock taken, last first, then lets go of the table.
  void AutoUnlock();
  void bind();

 private:
  InterruptRequest interruptRequest_;
  std::list<std::unique_ptr<LockObject>> taken_;
  DataObjects::TaskDataObject task_;
  std::string location_;
};

class ClearAlllockManager : public AutoUnlockManager {
 public:
  explicit ClearAlllockManager(const DataObjects::TaskDataObject& task);
  ~ClearAlllockManager() override;
};

// Takes no lock when made: its user locks through the manager's calls.
class TaskInformationLock : public ClearAlllockManager {
 public:
  TaskInformationLock(const DataObjects::TaskDataObject& task, LockMode mode);
  TaskInformationLock(const DataObjects::TaskDataObject& task, LockMode mode, LockWithInterrupt how,
                      DWORD milliseconds);
  ~TaskInformationLock() override = default;
};

}  // namespace Locking
}  // namespace Pool
