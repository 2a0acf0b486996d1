#pragma once
// Pool::Locking::SafesetUtilityLock: sets of safeset locks over a task's
// chains of safesets, taken through one shared auto-unlock manager, so they
// all go together when the last holder of the manager goes. An entry of the
// task's synchronisation set names the safeset it was made against
// (`synchcmp`, 0 for none); reading a safeset needs its chain of bases,
// changing one needs the safesets built on it kept away.
//
// Copies share the manager; like it, they belong to one thread.

#include <cstdint>

#include <boost/shared_ptr.hpp>

#include "database/task_data_object.h"
#include "formats/synch_set.h"
#include "platform/win_types.h"
#include "pool/auto_unlock_manager.h"

namespace Pool {
namespace Locking {

class SafesetUtilityLock {
 public:
  // A new manager for the task's online table.
  explicit SafesetUtilityLock(const DataObjects::TaskDataObject& task);
  // The locks join those the caller holds through `manager`.
  explicit SafesetUtilityLock(const boost::shared_ptr<AutoUnlockManager>& manager);
  SafesetUtilityLock(const SafesetUtilityLock& other);
  SafesetUtilityLock& operator=(const SafesetUtilityLock&) = delete;
  ~SafesetUtilityLock();

  // A `mode` lock on every safeset of the task, in ascending number; false
  // at the first that is not granted (those taken stay) or when the set
  // cannot be loaded. A set without entries gives true.
  bool lockAllTaskSafesets(LockMode mode, LockWithInterrupt how, DWORD milliseconds);
  // Read locks on safeset `number` and its chain of bases; false when the
  // set cannot be loaded, has no entry for `number`, or a lock is refused.
  bool lockFullRead(std::uint32_t number, DWORD milliseconds, LockWithInterrupt how);
  // A write lock on the safeset after `number` when it is built on another,
  // then read locks on `number` and its chain of bases (waiting without
  // limit); true for a set without an entry for `number`.
  bool lockDependantWriteReferencedRead(std::uint32_t number);
  bool lockDependantWriteReferencedRead(const VSynchSet& set, std::uint32_t number);

  // Loads the task's set from its synchronisation-file folder and closes
  // the files again, its entries kept; false when that fails.
  static bool getSynchSet(const DataObjects::TaskDataObject& task, VSynchSet& set);

  const boost::shared_ptr<AutoUnlockManager>& getManager() const { return manager_; }

 protected:
  // 0 lock, 1 lockWithInterruptEvent, any other value tryLock.
  static bool doLock(AutoUnlockManager& manager, const LockObject& lock, LockWithInterrupt how, DWORD milliseconds);

 private:
  // The next entry of `entry`'s chain of bases, or null where it ends.
  static const VSynchEntry* baseOf(const VSynchSet& set, const VSynchEntry& entry);
  // Read-locks `entry` and its chain through `lock`; false at a refusal.
  template <class Lock>
  static bool lockChain(const VSynchSet& set, const VSynchEntry* entry, Lock lock);

  boost::shared_ptr<AutoUnlockManager> manager_;
};

}  // namespace Locking
}  // namespace Pool
