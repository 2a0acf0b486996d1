#pragma once
// Pool::Locking::LockManager: how one thread takes and releases pool locks
// on one task (or one task's secondary location) against every thread of
// every vault process. The task's lock table (lock_storage.h) is read under
// its storage access, the request is decided by the conflict rules
// (lock_conflict.h), and the table is written back, which wakes waiters.
//
// A request that meets a lock of another live thread first gives up every
// lock of its own thread, then waits for the table to change, the holder
// thread to end, an interrupt or a stop handle, and then takes its whole
// set again: no thread ever waits while holding locks, so no two threads
// wait for each other. One time budget serves a whole request, retries
// included (0xFFFFFFFF: no limit).
//
// A manager belongs to the thread that made it (or received it by a
// transfer); lock, unlock and transfer calls come from that thread. An
// unlock or destruction from another thread ends the process with exit
// code 13 while "PoolLockManagerExits" is above 0 (the default 1).

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "database/task_data_object.h"
#include "platform/win_types.h"
#include "pool/held_lock_index.h"
#include "pool/lock_object.h"
#include "pool/lock_record.h"
#include "pool/lock_storage.h"

namespace Pool {
namespace Locking {

class LockManager {
 public:
  enum DumpMode { LOCK_REQUEST = 0, UNLOCK_REQUEST = 1, DUMP_PROCESS_LOCKS = 2 };
  // The most handles one wait holds: the manager's own three at most, then
  // the stop handles (13 at most).
  static constexpr std::size_t MAX_HANDLES = 16;
  static constexpr DWORD INFINITE_TIMEOUT = 0xFFFFFFFF;

  typedef std::list<boost::shared_ptr<LockObject>> LockList;

  // Reads "PoolLockManagerExits" (once per process) and "PoolLockStorageMode"
  // (default 1; above 2 counts as 1). Needs no privilege: a liveness check
  // that is refused counts the thread as alive.
  LockManager();
  virtual ~LockManager();
  LockManager(const LockManager&) = delete;
  LockManager& operator=(const LockManager&) = delete;

  // Binds the manager to the task's table (again: rebinds): storage mode 1
  // the shared-memory table, 0 the file table, 2 raises "Pool system needs
  // shared memory storage lock.".
  void init(const DataObjects::TaskDataObject& task, const std::string& secondaryLocation);

  // Blocking requests; false when the time ran out or a stop handle ended
  // the wait (the thread may then have lost earlier locks it gave up to
  // wait). Pool::JobInterruptedException when the thread's maintenance
  // interrupt event ends the wait and its checker sees a stop.
  bool lock(const LockObject& request);
  bool lock(const LockObject& request, DWORD milliseconds);
  bool lockMultiple(const LockObject* const* locks, unsigned int count);
  bool lockMultiple(const LockObject* const* locks, unsigned int count, DWORD milliseconds);
  // One attempt; the table is unchanged on false.
  bool tryLock(const LockObject& request);
  // Never raise (errors are logged).
  void unlock(const LockObject& lock);
  void unlockMultiple(const LockObject* const* locks, unsigned int count);

  // Move the listed locks (and the manager) from the calling thread to
  // `threadId`, or from `threadId` to the calling thread. Errors are logged.
  void transferThreadOwnershipTo(DWORD threadId, const LockList& locks);
  void transferThreadOwnershipFrom(DWORD threadId, const LockList& locks);

  // Whether the table changed within `milliseconds`; false without a table.
  bool waitForLockUpdate(DWORD milliseconds);

  // Caller's handles that end a wait with false. addFirstStopHandle empties
  // the list first; a null handle is not added; a 14th raises
  // std::length_error.
  void addFirstStopHandle(HANDLE handle);
  void addNextStopHandle(HANDLE handle);

  // The table's records as last read (owned by the table). A caller may
  // change them until the manager's next call.
  std::list<LockRecord*> getRecords();
  // Reads the table now, for getRecords.
  void readLocks();
  void clearAllLocks();
  DWORD getDefaultTimeout() const { return defaultTimeout; }

  // Log the table and a request (module 54, 4097).
  void dumpLockState(const std::string& title);
  void dumpRequest(const LockObject* lock, DumpMode mode);
  void dumpRequestMultiple(const LockObject* const* locks, unsigned int count, DumpMode mode);

  // Test seam: the sleep before each wait ("!!!!" line); 0 for none.
  void setTestSleep(DWORD milliseconds) { testSleep = milliseconds; }

 protected:
  // One decision step under the storage access; `remaining` is reduced by
  // the time taken (0xFFFFFFFF stays).
  bool lockImpl(const LockObject& request, DWORD& remaining, bool tryOnly);
  // Removes `lock` (the first equal one) or, for null, every lock of the
  // calling thread from the table in memory.
  void unlockImpl(const LockObject* lock);
  bool lockConflict(const LockObject& requested, const LockObject& held);
  void recordNewLock(const LockObject& lock);
  // Adds `lock` to the record `own` at `index` (the first of the thread), or
  // in a new record at the end when `own` is the end.
  void recordNewLockAt(const LockObject& lock, std::list<std::unique_ptr<LockRecord>>::iterator own,
                       std::size_t index);
  void addLock(const LockObject& lock);
  // Null empties the requested locks.
  void removeLock(const LockObject* lock);
  DWORD getLockContextThreadId() const;
  HANDLE* getHandleList();
  DWORD getHandleCount() const;
  DWORD getLocalHandleCount() const { return static_cast<DWORD>(localHandles.size()); }
  void addFirstHandle(HANDLE handle);
  void addNextHandle(HANDLE handle);

  bool hasStorage() const { return storage != nullptr; }
  LockStorage& getStorage() { return *storage; }
  const DataObjects::TaskDataObject& getManagerTask() const { return task; }
  // The task and location the dumps name before init binds a table.
  void setManagerTask(const DataObjects::TaskDataObject& taskRecord, const std::string& location) {
    task = taskRecord;
    secondaryLocation = location;
  }
  const std::string& getSecondaryLocation() const { return secondaryLocation; }
  // Whether thread `thread` of process `process` runs (verbose: logged),
  // as of the last refreshLiveness for a thread met before.
  bool isThreadAlive(DWORD process, DWORD thread);
  void refreshLiveness();

  bool changed = false;
  bool restart = false;
  bool logConflicts = true;

 private:
  // The blocking wait of lockImpl after a conflict with `held` of `holder`.
  void waitForResources(const LockObject& request, const LockObject& held, const LockRecord& holder,
                        DWORD& remaining, unsigned long long started);
  void logConflict(const char* what, const LockObject& request, const LockObject& held, const LockRecord& holder);
  // The index of the table's records as thread `thread` of this process
  // sees them, built again when the records changed.
  HeldLockIndex& heldLocks(DWORD thread);
  // The first lock of another thread that conflicts with `request` and
  // whose thread runs, in table order. Liveness is asked only of records
  // that stand in the way, once each.
  bool findLiveConflict(const LockObject& request, HeldLockIndex::Held& found);
  void transfer(DWORD from, DWORD to, const LockList& locks);
  void deduct(DWORD& remaining, unsigned long long started) const;
  bool lockAll(DWORD& remaining);
  // Opens the table; the requested locks become `locks` followed by those
  // the thread holds.
  void beginRequest(const LockObject* const* locks, unsigned int count);
  void checkOwner(const char* what);
  void writeWhenChanged();
  std::string recordLine(const std::string& name, DWORD process, DWORD thread, const std::string& locks) const;

  std::unique_ptr<LockStorage> storage;
  HeldLockIndex heldIndex;
  unsigned int storageMode = 1;
  DWORD defaultTimeout = INFINITE_TIMEOUT;
  std::list<std::unique_ptr<LockObject>> requestedLocks;
  DataObjects::TaskDataObject task;
  std::string secondaryLocation;
  HANDLE waitList[MAX_HANDLES] = {};
  std::vector<HANDLE> stopHandles;
  std::vector<HANDLE> localHandles;
  DWORD lockContextThreadId = 0;
  DWORD ownerThreadId = 0;
  DWORD testSleep = 0;
};

}  // namespace Locking
}  // namespace Pool
