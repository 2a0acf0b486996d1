#pragma once
// LockStorage: the lock table of one task (and one secondary location) that
// every vault process shares, and the storage access that serialises its
// readers and writers. Two forms derive from it: SharedMemoryLockStorage
// (a named mapping, the default) and FileLockStorage ("data.locks").
//
// A table object belongs to one thread (its lock manager's). `open` makes
// `records` the stored table, `update` stores `records` (after dropping
// records of ended processes and threads) and wakes waiting threads.
//
// Records name processes and threads by id only, with no start time: a
// record whose ids a later process took blocks until that process ends too.
// Nothing is lost by that, but a lock may be held longer than its owner.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>

#include <boost/noncopyable.hpp>

#include "database/task_data_object.h"
#include "platform/win_types.h"
#include "pool/lock_record.h"

namespace Pool {
namespace Locking {

struct LockStorage : private boost::noncopyable {
  // The characters a location name may not bring into an object or folder
  // name: \ / : * ? " < > |, each replaced by '@'.
  static const std::string RESERVED_PATH_SYMBOLS;
  static bool isInvalidChar(char c);
  // The location name with every reserved character replaced by '@'.
  static std::string locationNamePart(const std::string& secondaryLocation);

  virtual ~LockStorage();

  virtual void open() = 0;
  virtual void update() = 0;
  virtual void clearAllLocks() = 0;
  // True when the access is held on return (already held counts);
  // 0xFFFFFFFF waits without limit.
  virtual bool lockStorageAccess(DWORD milliseconds);
  // Releases the access; nothing when it is not held.
  virtual void unlockStorageAccess();
  // What a waiting lock manager adds to its wait list.
  virtual HANDLE getChangedEvent();

  // Holds the storage access for a scope and releases it at the end, also
  // when it was held before.
  class ScopedLock : private boost::noncopyable {
   public:
    // VaultUtilities::Error (54, 4099) "Could not obtain scoped lock for
    // locking storage" when the access is refused.
    ScopedLock(LockStorage& storage, DWORD milliseconds);
    ~ScopedLock();

   private:
    LockStorage& storage;
  };

  // Test seam: called at each step of an update with the step's name
  // (see the two forms); tests kill the process from here. An empty
  // function removes the hook.
  static void setUpdateStepHook(const std::function<void(const char* step)>& hook);

  // The lock manager's note, between open and update, that it changed the
  // record at `index` (or added one there) and none before it: an update
  // may then leave the records before the first noted one as they stand.
  // Without a note an update checks and rewrites every record.
  void changedFrom(std::size_t index);

  std::list<std::unique_ptr<LockRecord>> records;  // in table order

  // Grows with every change the storage makes to `records` (a read, a drop
  // of ended threads' records). Whoever else changes `records` other than
  // through its lock manager calls recordsChanged(): indexes kept over the
  // records (the lock manager's) are built again when the count moved.
  std::uint64_t recordsGeneration() const { return generation; }
  void recordsChanged() { ++generation; }

 protected:
  LockStorage() = default;
  // The task's GUID and the location part, in one case: named objects are
  // case-sensitive where the folders and files they stand for are not, and
  // two spellings of one location must meet in one table.
  static std::string objectNameSuffix(const DataObjects::TaskDataObject& task, const std::string& secondaryLocation);
  // Names the storage mutex and change event after the task and location.
  void setObjectNames(const DataObjects::TaskDataObject& task, const std::string& secondaryLocation);

  void reset() {
    records.clear();
    recordsChanged();
  }
  // The record at `index` (at most the number of records), walked to from
  // the nearer end.
  std::list<std::unique_ptr<LockRecord>>::iterator recordAt(std::size_t index);
  // Drops the records of processes or threads that have ended. A check
  // that is refused counts as alive: no lock is dropped on a guess.
  // From the record at `from` on; the index of the first one dropped, or
  // the number of records when none was.
  std::size_t removeCompletedProcesses(std::size_t from = 0);
  // The same, for a caller that has just refreshed the holders' watch.
  std::size_t removeEndedRecords(std::size_t from);
  // The encoded size of all records.
  std::size_t getRecordsSize() const;
  // Signals the change event; a failure is logged and ignored.
  void setLockChangedEvent();
  virtual void doUnlockStorageAccess();
  static void updateStep(const char* step);

  void clearChangeNote() { changeNoted = false; }

  std::uint64_t generation = 0;
  bool changeNoted = false;
  std::size_t changeStart = 0;  // with changeNoted
  HANDLE changeEvent = nullptr;
  std::string eventNamePrefix = "Global\\StorageEvent";
  std::string eventName;
  HANDLE storageMutex = nullptr;  // held while not null
  // The named mutex, opened on first use and kept until destruction: opening
  // a named object on every access would cost more than the access.
  HANDLE mutexHandle = nullptr;

  std::string mutexNamePrefix = "Global\\StorageLock";
  std::string mutexName;
};

}  // namespace Locking
}  // namespace Pool
