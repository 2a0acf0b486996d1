/*
 * Turns a safeset number or a whole task into a series of locks on one shared manager. The set is
 * loaded first unless the caller passes it in; the chain of bases is then walked by one template,
 * which gets the actual locking as a callable, so the timed and the unlimited variants share the
 * walk. A refusal stops the series at once, and nothing here gives back the locks taken before it:
 * they last as the manager decides, at the latest until its last holder goes.
 */
#include "pool/safeset_utility_lock.h"

#include <string>

#include "foundation/log_call.h"
#include "storage_locations/task_storage_descriptor.h"

namespace Pool {
namespace Locking {
namespace {

constexpr int kModule = 54;
constexpr int kSystemModule = 1;
constexpr int kError = 4099;
constexpr int kTrace = 16385;
constexpr int kVerbose = 16387;

const VSynchEntry* entryOf(const VSynchSet& set, std::uint32_t number) {
  const auto found = set.FindEntryIterator(number);
  return found != set.end() ? found->second : nullptr;
}

}  // namespace

SafesetUtilityLock::SafesetUtilityLock(const DataObjects::TaskDataObject& task)
    : manager_(new AutoUnlockManager(task, "")) {
  log_show(kModule, kVerbose, "SafesetUtilityLock:ctor: %s", task.guid.c_str());
}

SafesetUtilityLock::SafesetUtilityLock(const boost::shared_ptr<AutoUnlockManager>& manager) : manager_(manager) {
  log_show(kModule, kVerbose, "SafesetUtilityLock:ctor: %s", manager_->getTask().guid.c_str());
}

SafesetUtilityLock::SafesetUtilityLock(const SafesetUtilityLock& other) : manager_(other.manager_) {
  log_show(kModule, kVerbose, "SafesetUtilityLock:ctor: %s", manager_->getTask().guid.c_str());
}

// An exception leaving a destructor would end the process, so whatever is thrown here is logged
// and dropped.
SafesetUtilityLock::~SafesetUtilityLock() {
  try {
    log_show(kModule, kVerbose, "SafesetUtilityLock:dtor: %s", manager_->getTask().guid.c_str());
    // Let go by hand so that the release runs inside the try block; left to member destruction, it
    // would run after it.
    manager_.reset();
  } catch (const std::exception& error) {
    log_show(kSystemModule, kError, "Error in Pool::Locking::SafesetUtilityLock::~SafesetUtilityLock: %s",
             error.what());
  } catch (...) {
    log_show(kSystemModule, kError, "Unknown error in Pool::Locking::SafesetUtilityLock::~SafesetUtilityLock");
  }
}

bool SafesetUtilityLock::doLock(AutoUnlockManager& manager, const LockObject& lock, LockWithInterrupt how,
                                DWORD milliseconds) {
  return manager.lockAs(how, lock, milliseconds);
}

bool SafesetUtilityLock::getSynchSet(const DataObjects::TaskDataObject& task, VSynchSet& set) {
  try {
    // The location call gets a copy, so the caller's task stays as it was.
    DataObjects::TaskDataObject copy = task;
    if (set.Open(TaskStorageDescriptor::getSynchFilesStorageLocation(copy), task, false) <= 0) return false;
    set.Close(false, nullptr);
    return true;
  } catch (...) {
    // Every exception becomes false, so a caller cannot tell a missing set from a damaged one.
    return false;
  }
}

const VSynchEntry* SafesetUtilityLock::baseOf(const VSynchSet& set, const VSynchEntry& entry) {
  const std::uint32_t base = entry.synchcmp;
  if (base == 0) return nullptr;
  if (const VSynchEntry* exact = entryOf(set, base)) return exact;
  // The nearest lower number that has an entry, down to 1.
  for (auto it = set.rbegin(); it != set.rend(); ++it) {
    // With entries 1 and 3, where 3 names base 2, the scan from the top passes 3 and returns 1.
    if (it->first < base && it->first >= 1) return it->second;
  }
  return nullptr;
}

template <class Lock>
bool SafesetUtilityLock::lockChain(const VSynchSet& set, const VSynchEntry* entry, Lock lock) {
  // A damaged set whose bases loop must not keep this going: a chain visits
  // each entry once at most.
  for (std::uint32_t steps = set.NumEntries(); entry && steps > 0; --steps) {
    if (!lock(SafesetLock(entry->synchnum, READ_LOCK))) return false;
    const VSynchEntry* next = baseOf(set, *entry);
    // Numbers must fall along a chain. A base that is not lower than its entry ends the walk, and
    // the locks taken so far count as success.
    if (next && next->synchnum >= entry->synchnum) break;
    entry = next;
  }
  return true;
}

bool SafesetUtilityLock::lockAllTaskSafesets(LockMode mode, LockWithInterrupt how, DWORD milliseconds) {
  const std::string& guid = manager_->getTask().guid;
  log_show(kModule, kVerbose, "SafesetUtilityLock:lockAllTaskSafesets: attempt to lock: %s", guid.c_str());
  VSynchSet set;
  if (!getSynchSet(manager_->getTask(), set)) return false;
  for (auto it = set.begin(); it != set.end(); ++it) {
    if (!doLock(*manager_, SafesetLock(it->second->synchnum, mode), how, milliseconds)) return false;
  }
  log_show(kModule, kVerbose, "SafesetUtilityLock:lockAllTaskSafesets: locked: %s", guid.c_str());
  return true;
}

bool SafesetUtilityLock::lockFullRead(std::uint32_t number, DWORD milliseconds, LockWithInterrupt how) {
  const DataObjects::TaskDataObject task = manager_->getTask();
  VSynchSet set;
  if (!getSynchSet(task, set)) return false;
  if (set.NumEntries() == 0) {
    log_show(kModule, kTrace, "No safeset entries in synch.dat for task %s", task.name.c_str());
    return false;
  }
  // A missing number is a failure here, whereas lockDependantWriteReferencedRead takes it as
  // nothing to lock.
  const VSynchEntry* entry = entryOf(set, number);
  if (!entry) {
    log_show(kModule, kTrace, "Safeset entry #%d doesn't exist in synch.dat for task %s", static_cast<int>(number),
             task.name.c_str());
    return false;
  }
  return lockChain(set, entry,
                   [&](const SafesetLock& lock) { return doLock(*manager_, lock, how, milliseconds); });
}

bool SafesetUtilityLock::lockDependantWriteReferencedRead(std::uint32_t number) {
  VSynchSet set;
  if (!getSynchSet(manager_->getTask(), set)) return false;
  return lockDependantWriteReferencedRead(set, number);
}

bool SafesetUtilityLock::lockDependantWriteReferencedRead(const VSynchSet& set, std::uint32_t number) {
  const auto found = set.FindEntryIterator(number);
  if (found == set.end()) return true;
  // The neighbour by number, not a search for entries whose base is `number`. In the chain 1, 2,
  // 3, asking for 2 write-locks 3 and then read-locks 2 and 1.
  const auto next = std::next(found);
  if (next != set.end() && next->second->synchcmp != 0) {
    if (!manager_->lock(SafesetLock(next->second->synchnum, WRITE_LOCK))) return false;
  }
  return lockChain(set, found->second, [&](const SafesetLock& lock) { return manager_->lock(lock); });
}

}  // namespace Locking
}  // namespace Pool
