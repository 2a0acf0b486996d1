/*
 * Takes, waits for and gives back locks that threads of several processes record in one table. A
 * request opens the table, asks an index of its records for conflicts with living threads, and
 * then either adds the lock in memory or gives up the thread's locks, releases the table and
 * waits. After a wait that ended with a change, the wanted and the earlier held locks are tried
 * again as one set. Two flags link the steps: `changed` asks for a write, `restart` for another
 * round. init must bind a table first, and changes must be written before the access is released.
 */
#include "pool/lock_manager.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <stdexcept>

#include "foundation/error.h"
#include "foundation/log_call.h"
#include "foundation/os_time.h"
#include "foundation/settings.h"
#include "logging/log_show.h"
#include "platform/case_blind.h"
#include "platform/last_error.h"
#include "platform/process.h"
#include "platform/process_facts.h"
#include "platform/sync_objects.h"
#include "platform/thread_liveness.h"
#include "pool/file_lock_storage.h"
#include "pool/lock_conflict.h"
#include "pool/pool_op_interrupt_checker.h"
#include "pool/shared_memory_lock_storage.h"

namespace Pool {
namespace Locking {
namespace {

constexpr int kModule = 54;
constexpr int kInfo = 4097;
constexpr int kWarning = 4098;
constexpr int kError = 4099;
constexpr int kFatal = 4100;
constexpr int kSystemModule = 1;
constexpr int kTraceClear = 16386;
constexpr int kTraceVerbose = 16387;
// Leaves room for the three handles waitForResources may add itself: table event, holder thread
// and interrupt. 16 - 3 gives 13, so a full stop list still fits in one wait.
constexpr unsigned kMaxStopHandles = LockManager::MAX_HANDLES - 3;
// A wait on the shared-memory table's auto-reset change event can lose its
// wake-up to another waiter that then waits on; each slice ends with a look
// at the table, so such a waiter goes on all the same.
constexpr DWORD kRecheckMilliseconds = 50;

std::once_flag g_exitsRead;
std::int32_t g_exits = 1;
std::once_flag g_tryConflictsRead;
std::int32_t g_tryConflicts = 1;
std::atomic<bool> g_verbose{false};

// call_once fixes the value for the life of the process, so a later change of the setting has no
// effect. Callers test for above 0; a setting too big for int32 turns negative in the cast and so
// counts as off.
std::int32_t exitsOnWrongThread() {
  std::call_once(g_exitsRead, [] {
    unsigned value = 1;
    sys_getconfignum("PoolLockManagerExits", &value, 1);
    g_exits = static_cast<std::int32_t>(value);
  });
  return g_exits;
}

bool logTryConflicts() {
  std::call_once(g_tryConflictsRead, [] {
    unsigned value = 1;
    sys_getconfignum("LogTryLockConflicts", &value, 1);
    g_tryConflicts = static_cast<std::int32_t>(value);
  });
  return g_tryConflicts > 0;
}

// Relaxed order is enough: the flag guards no other data, and a late view of it only changes what
// is logged.
bool verbose() { return g_verbose.load(std::memory_order_relaxed); }

// The logs hold the reason; then the process ends at once.
[[noreturn]] void endProcess() {
  // _exit runs no destructors or exit handlers, so log lines still buffered would be lost without
  // this flush.
  log_flush();
  ::_exit(13);
}

// The base name of the process's program less ".EXE", `unknown` when unreadable.
std::string processName(DWORD process, const std::string& unknown = "??") {
  std::string name;
  if (!platform::read_process_name(process, name) || name.empty()) return unknown;
  const std::size_t slash = name.find_last_of('/');
  if (slash != std::string::npos) name.erase(0, slash + 1);
  // "/opt/tools/Agent.EXE" is cut to "Agent.EXE" above and to "Agent" here. A name that is just
  // ".EXE" stays, since it must be longer than four characters to be shortened.
  if (name.size() > 4 && platform::equal_nocase(name.substr(name.size() - 4), ".EXE"))
    name.erase(name.size() - 4);
  return name;
}

std::string joinLocks(const std::list<std::unique_ptr<LockObject>>& locks) {
  std::string text;
  for (const auto& lock : locks) {
    if (!text.empty()) text += ", ";
    text += lock->toString();
  }
  return text;
}

constexpr char kUnknown[] = "Unknown exception";
constexpr char kNoTable[] = "LockManager: no lock table (init was not called)";

// Runs a request on `storage`: an error is logged, the storage access
// released, and the error raised again.
template <class Body>
auto underAccess(LockStorage* storage, Body body) -> decltype(body()) {
  // Stands outside the try block: without a table there is no access to release, and the handler
  // would call through a null pointer.
  if (!storage) throw std::logic_error(kNoTable);
  try {
    return body();
  } catch (const std::exception& error) {
    log_show(kModule, kError, "%s", error.what());
    // May run when the access is already free, for instance when the interrupt check raises after
    // waitForResources has released it. A storage class must therefore accept a release without a
    // matching open.
    storage->unlockStorageAccess();
    throw;
  } catch (...) {
    log_show(kModule, kError, "%s", kUnknown);
    storage->unlockStorageAccess();
    throw;
  }
}

}  // namespace

// The constructing thread becomes the owner that checkOwner and the destructor compare with, until
// a transfer names another.
LockManager::LockManager() : ownerThreadId(GetCurrentThreadId()) {
  exitsOnWrongThread();
  unsigned mode = 1;
  sys_getconfignum("PoolLockStorageMode", &mode, 1);
  // Modes 0, 1 and 2 are kept, and 5, for example, becomes 1. Mode 2 passes here and is refused
  // later by init.
  storageMode = mode > 2 ? 1 : mode;
  const bool shown = logCheckTraceLevel(kTraceVerbose);
  if (shown) log_show(kModule, kTraceVerbose, "Lock verbose logging is enabled");
  // The flag is shared by the whole process, so the manager constructed last decides the verbosity
  // of all the others too.
  g_verbose.store(shown, std::memory_order_relaxed);
}

// Nothing may leave a destructor, as an escaping exception would terminate the process; errors are
// therefore logged and dropped. With the exit setting at 0 or below, a wrong thread is logged and
// the clean-up goes on.
LockManager::~LockManager() {
  try {
    log_show(kSystemModule, kTraceClear, "Clearing the lock manager...");
    const DWORD caller = GetCurrentThreadId();
    if (caller != ownerThreadId) {
      log_show(kSystemModule, kError, "Lock manager was created in thread %u but destructor is from %u!",
               static_cast<unsigned>(ownerThreadId), static_cast<unsigned>(caller));
      if (exitsOnWrongThread() > 0) endProcess();
    }
    requestedLocks.clear();
    storage.reset();
  } catch (const std::exception& error) {
    log_show(kSystemModule, kError, "Error in Pool::Locking::LockManager::~LockManager: %s", error.what());
  } catch (...) {
    log_show(kSystemModule, kError, "Unknown error in Pool::Locking::LockManager::~LockManager");
  }
}

void LockManager::init(const DataObjects::TaskDataObject& taskRecord, const std::string& location) {
  if (storageMode == 2) throw std::runtime_error("Pool system needs shared memory storage lock.");
  // The index keeps list iterators into the old table's records, so it is emptied before that
  // table is destroyed.
  heldIndex.clear();
  storage.reset();
  if (storageMode == 1) {
    storage = std::make_unique<SharedMemoryLockStorage>(taskRecord, location);
  } else {
    storage = std::make_unique<FileLockStorage>(taskRecord, location);
  }
  // Set after the storage has been constructed: when that raises, the manager has no table and
  // still names the earlier task.
  task = taskRecord;
  secondaryLocation = location;
}

// --- identity and liveness ---

DWORD LockManager::getLockContextThreadId() const {
  // 0 stands for "no transfer yet". After a transfer the receiving thread's id is used, whichever
  // thread makes the call.
  return lockContextThreadId != 0 ? lockContextThreadId : GetCurrentThreadId();
}

bool LockManager::isThreadAlive(DWORD process, DWORD thread) {
  // Quietly, the process-wide watch answers for a holder met before
  // without a system call; verbose, each step is asked and logged.
  if (!verbose()) return platform::ThreadLiveness::shared().alive(process, thread);
  HANDLE processHandle = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_INFORMATION, FALSE, process);
  if (!processHandle) {
    log_show(kSystemModule, kInfo, "Failed to get process information for pid = %u. Error=%u",
             static_cast<unsigned>(process), static_cast<unsigned>(GetLastError()));
    return false;
  }
  DWORD code = 0;
  BOOL read = GetExitCodeProcess(processHandle, &code);
  // Saved before CloseHandle, which may overwrite the thread's last error.
  DWORD error = GetLastError();
  CloseHandle(processHandle);
  if (!read) {
    log_show(kSystemModule, kInfo, "Failed to get process %u state. Error Code: %u", static_cast<unsigned>(process),
             static_cast<unsigned>(error));
    return false;
  }
  // An exit code other than STILL_ACTIVE settles the answer: a process that has ended has no
  // running threads, so the thread is not opened.
  if (code != STILL_ACTIVE) {
    log_show(kSystemModule, kInfo, "\tProcess %u has terminated with exit code: %u", static_cast<unsigned>(process),
             static_cast<unsigned>(code));
    return false;
  }
  log_show(kSystemModule, kInfo, "\tProcess %u is still active.", static_cast<unsigned>(process));
  HANDLE threadHandle = OpenThread(SYNCHRONIZE | THREAD_QUERY_INFORMATION, FALSE, thread);
  // Thread ids are reused by the system. A thread that opens but belongs to another process is a
  // newcomer with the old number, so the holder itself is gone.
  if (!threadHandle || GetProcessIdOfThread(threadHandle) != process) {
    log_show(kSystemModule, kInfo, "Failed to get thread information for tid = %u. Error=%u",
             static_cast<unsigned>(thread), static_cast<unsigned>(GetLastError()));
    if (threadHandle) CloseHandle(threadHandle);
    return false;
  }
  read = GetExitCodeThread(threadHandle, &code);
  error = GetLastError();
  CloseHandle(threadHandle);
  if (!read) {
    log_show(kSystemModule, kInfo, "Failed to get thread %u state. Error Code: %u", static_cast<unsigned>(thread),
             static_cast<unsigned>(error));
    return false;
  }
  if (code != STILL_ACTIVE) {
    log_show(kSystemModule, kInfo, "\tThread %u has terminated with exit code: %u", static_cast<unsigned>(thread),
             static_cast<unsigned>(code));
    return false;
  }
  log_show(kSystemModule, kInfo, "\tThread %u is still active.", static_cast<unsigned>(thread));
  return true;
}

void LockManager::refreshLiveness() { platform::ThreadLiveness::shared().refresh(); }

// Returns for the owner; otherwise it ends the process or raises. It is reached through
// unlockImpl, so a lock request from a wrong thread meets it when it has to wait, while
// unlockMultiple catches the error and logs it, leaving the locks in place.
void LockManager::checkOwner(const char* what) {
  const DWORD caller = GetCurrentThreadId();
  if (caller == ownerThreadId) return;
  const std::string text = VaultUtilities::formatMessage("Lock manager was created in thread %u but %s request is from %u!",
                                                         static_cast<unsigned>(ownerThreadId), what,
                                                         static_cast<unsigned>(caller));
  if (exitsOnWrongThread() > 0) {
    log_show(kSystemModule, kError, "%s", text.c_str());
    endProcess();
  }
  throw std::runtime_error(text);
}

// --- the decision ---

bool LockManager::lockConflict(const LockObject& requested, const LockObject& held) {
  return locksConflict(requested, held);
}

// Needs a bound table. The reference is to the one index member, so a later call for another
// thread, or after a table change, may replace what an earlier caller is still looking at.
HeldLockIndex& LockManager::heldLocks(DWORD thread) {
  const DWORD process = GetCurrentProcessId();
  if (!heldIndex.current(*storage, process, thread)) heldIndex.build(*storage, process, thread);
  return heldIndex;
}

// `found` is written on true alone. Locks of ended threads are passed over, not removed: their
// records stay in the table.
bool LockManager::findLiveConflict(const LockObject& request, HeldLockIndex::Held& found) {
  const LockRecord* ended = nullptr;
  bool refreshed = false;
  for (const HeldLockIndex::Held& held : heldLocks(getLockContextThreadId()).conflicts(request)) {
    // Conflicts come in table order, so the locks of one record follow each other. An ended holder
    // with three conflicting locks is asked about once, and the other two are skipped here.
    if (held.record == ended) continue;
    // The watch is brought up to date only when a holder is to be asked.
    if (!refreshed) refreshLiveness();
    refreshed = true;
    if (isThreadAlive(held.record->processId, held.record->threadId)) {
      found = held;
      return true;
    }
    ended = held.record;
  }
  return false;
}

// Adds to the thread's first record when it has one, so repeated grants gather in one record; the
// end iterator asks for a new one. No conflict is checked here, that is the caller's part.
void LockManager::recordNewLock(const LockObject& lock) {
  const auto& own = heldLocks(getLockContextThreadId()).own();
  if (own.empty()) {
    recordNewLockAt(lock, storage->records.end(), storage->records.size());
  } else {
    recordNewLockAt(lock, own.front().record, own.front().position);
  }
}

void LockManager::recordNewLockAt(const LockObject& lock, std::list<std::unique_ptr<LockRecord>>::iterator own,
                                  std::size_t index) {
  // Names the first position, counted from 0, whose content will differ. With four records, a new
  // one reports 4, and a lock added to the third reports 2.
  storage->changedFrom(index);
  if (own != storage->records.end()) {
    (*own)->locks.push_back(LockObject::copy(lock));
    return;
  }
  const DWORD process = GetCurrentProcessId();
  // The record is filed under the context thread, which after a transfer is the receiver and not
  // necessarily the caller.
  const DWORD thread = getLockContextThreadId();
  // Asked before the append, while the index can still be compared with the table it was built
  // from. An index that matched is extended by the one new record below; otherwise the next
  // heldLocks call builds it again.
  const bool indexed = heldIndex.current(*storage, process, thread);
  auto record = std::make_unique<LockRecord>(process, thread);
  record->locks.push_back(LockObject::copy(lock));
  storage->records.push_back(std::move(record));
  if (indexed) heldIndex.ownAppended(std::prev(storage->records.end()), storage->records.size() - 1);
}

// `started` must be the moment at which `remaining` was right. With 200 left and a start at 1000,
// a call at 1130 leaves 70 and one at 1250 leaves 0, as the comparison keeps the unsigned
// subtraction from wrapping.
void LockManager::deduct(DWORD& remaining, unsigned long long started) const {
  if (remaining == INFINITE_TIMEOUT) return;
  const unsigned long long elapsed = getTickCount64() - started;
  remaining = elapsed >= remaining ? 0 : static_cast<DWORD>(remaining - elapsed);
}

std::string LockManager::recordLine(const std::string& name, DWORD process, DWORD thread,
                                    const std::string& locks) const {
  if (name.empty())
    return VaultUtilities::formatMessage("\t\t(Unknown) (%u, %u): %s", static_cast<unsigned>(process),
                                         static_cast<unsigned>(thread), locks.c_str());
  return VaultUtilities::formatMessage("\t\t%s (%u, %u): %s", name.c_str(), static_cast<unsigned>(process),
                                       static_cast<unsigned>(thread), locks.c_str());
}

void LockManager::logConflict(const char* what, const LockObject& request, const LockObject& held,
                              const LockRecord& holder) {
  // A holder in this same process is logged as a warning, one in another process as plain
  // information.
  const int id = holder.processId == GetCurrentProcessId() ? kWarning : kInfo;
  log_show(kModule, id, "Resource conflict %s. %s", request.toString().c_str(), what);
  log_show(kModule, id, "\tCurrent lock %s is held by:   Process: %u (%s),  Thread: %u", held.toString().c_str(),
           static_cast<unsigned>(holder.processId), processName(holder.processId).c_str(),
           static_cast<unsigned>(holder.threadId));
}

// Expects the table open. On true, and on a failed try, the access is still held; after a wait it
// has been released. False with `restart` set means "try the whole set again", false without it
// means the request is over.
bool LockManager::lockImpl(const LockObject& request, DWORD& remaining, bool tryOnly) {
  const unsigned long long started = getTickCount64();
  changed = false;
  restart = false;
  HeldLockIndex::Held conflict{};
  if (findLiveConflict(request, conflict)) {
    if (tryOnly) {
      if (logConflicts && logTryConflicts())
        logConflict("Failed to lock...", request, *conflict.lock, *conflict.record);
      deduct(remaining, started);
      return false;
    }
    waitForResources(request, *conflict.lock, *conflict.record, remaining, started);
    return false;
  }
  // The grant exists in memory alone until the caller runs writeWhenChanged; other processes
  // cannot see it before that.
  recordNewLock(request);
  changed = true;
  deduct(remaining, started);
  return true;
}

void LockManager::waitForResources(const LockObject& request, const LockObject& held, const LockRecord& holder,
                                   DWORD& remaining, unsigned long long started) {
  // The holder's record may go with the update below.
  const std::unique_ptr<LockObject> heldCopy = LockObject::copy(held);
  // Carries the ids without the holder's locks, which is all that the log line and OpenThread
  // below need.
  LockRecord holderCopy(holder.processId, holder.threadId);

  // Null gives up every lock of this thread. The write must follow while the access is still held,
  // or others would go on seeing locks that their owner no longer counts on.
  unlockImpl(nullptr);
  if (changed) {
    storage->update();
    changed = false;
  }
  // The holder needs this access to take its lock out of the table, so waiting without releasing
  // it would block both sides.
  storage->unlockStorageAccess();

  if (testSleep != 0) {
    log_show(kModule, kWarning, "!!!! LockManager::lockImpl waiting for %u milliseconds for automated tests !!!!",
             static_cast<unsigned>(testSleep));
    os_time::source().sleep(testSleep);
  }
  if (logConflicts) logConflict("Waiting for resources to be freed ...", request, *heldCopy, holderCopy);

  PoolOpInterruptChecker checker(task);
  HANDLE holderThread = OpenThread(SYNCHRONIZE | THREAD_QUERY_INFORMATION, FALSE, holderCopy.threadId);
  // The id now belongs to a thread of another process, so the holder has ended. With the handle
  // null the wait is skipped and the preset result leads straight to a restart.
  if (holderThread && GetProcessIdOfThread(holderThread) != holderCopy.processId) {
    CloseHandle(holderThread);
    holderThread = nullptr;
  }
  DWORD result = WAIT_OBJECT_0 + 1;  // a holder that cannot be opened has ended
  bool interruptAdded = false;
  if (holderThread) {
    // The order fixes the result codes read below: 0 is the table event, 1 the holder thread, 2
    // the interrupt if there is one, and the stop handles follow.
    addFirstHandle(storage->getChangedEvent());
    addNextHandle(holderThread);
    HANDLE interrupt = checker.getEvent();
    if (interrupt && interrupt != INVALID_HANDLE_VALUE) {
      addNextHandle(interrupt);
      // Without an interrupt handle, index 2 is the first stop handle. The flag keeps the two
      // apart when the result is read.
      interruptAdded = true;
    }
    for (;;) {
      // A copy, because deduct takes off the whole time since `started`. Applied to `remaining` on
      // each pass, it would count the earlier slices again.
      DWORD left = remaining;
      deduct(left, started);
      const DWORD slice = std::min(left, kRecheckMilliseconds);
      result = WaitForMultipleObjects(getHandleCount(), getHandleList(), FALSE, slice);
      // A timeout is final when the slice used up the budget. With 120 ms the slices are about 50,
      // 50 and 20, and the third equals what is left. A budget of 0 still looks at the handles
      // once.
      if (result != WAIT_TIMEOUT || slice == left) break;
      // A look at the table: go on when the request would now be granted.
      storage->open();
      HeldLockIndex::Held blocker{};
      const bool blocked = findLiveConflict(request, blocker);
      // Nothing is granted during this look. Another thread may get in after the release, so
      // lockAll decides again under its own opening.
      storage->unlockStorageAccess();
      localHandles[0] = storage->getChangedEvent();  // the file table renews it on open
      if (!blocked) {
        DWORD code = 0;
        // Both values lead to a restart; the test only picks which of the two log lines below is
        // written.
        const bool holderEnded = GetExitCodeThread(holderThread, &code) && code != STILL_ACTIVE;
        result = holderEnded ? WAIT_OBJECT_0 + 1 : WAIT_OBJECT_0;
        break;
      }
    }
    CloseHandle(holderThread);
  }
  // Counted before the list is emptied, as the range test below needs the number. The emptying
  // drops the holder's handle, which is closed by now and must not enter a later wait.
  const DWORD locals = getLocalHandleCount();
  localHandles.clear();

  if (result == WAIT_OBJECT_0) {
    if (logConflicts) log_show(kModule, kInfo, "Lock changed. Continuing ...");
    restart = true;
  } else if (result == WAIT_OBJECT_0 + 1 || result == WAIT_ABANDONED_0 + 1) {
    log_show(kModule, kInfo, "Resources freed. Continuing ...");
    restart = true;
  } else if (interruptAdded && (result == WAIT_OBJECT_0 + 2 || result == WAIT_ABANDONED_0 + 2)) {
    // When check returns without raising, `restart` stays false and the request ends with false.
    checker.check();
  } else if (result == WAIT_TIMEOUT) {
    log_show(kModule, kInfo, "Timed-out waiting for resources to be freed...");
  } else if (result < WAIT_OBJECT_0 + locals || (result >= WAIT_ABANDONED_0 && result < WAIT_ABANDONED_0 + locals)) {
    throw std::runtime_error("LockManager::lockImpl(): Error waiting for resources to be freed!");
  } else {
    // The number is the place in the whole wait list: with table event, holder and interrupt in
    // front, the first stop handle appears as #3.
    log_show(kModule, kInfo, "Received external stop request #%d while waiting for resources to be freed...",
             static_cast<int>(result));
  }
  // Charges everything since lockImpl began, the test sleep included, so the next round starts
  // with what is really left.
  deduct(remaining, started);
}

// --- requests ---

void LockManager::addLock(const LockObject& lock) { requestedLocks.push_back(LockObject::copy(lock)); }

// The list may hold equal locks, since beginRequest adds without looking for duplicates; one call
// takes away the first of them.
void LockManager::removeLock(const LockObject* lock) {
  if (!lock) {
    requestedLocks.clear();
    return;
  }
  for (auto it = requestedLocks.begin(); it != requestedLocks.end(); ++it) {
    if (**it == *lock) {
      requestedLocks.erase(it);
      return;
    }
  }
}

// Must run while the access is held. An update wakes the waiters, so an unchanged table is not
// written.
void LockManager::writeWhenChanged() {
  if (!changed) return;
  storage->update();
  changed = false;
}

// Entered with `restart` set and the access released by the wait; with `restart` clear it would
// return true without asking for anything. Suppose A is granted and B conflicts: the wait gives A
// up again, and the next round asks for A and B anew from the same shrinking budget. A timeout
// leaves the loop with false.
bool LockManager::lockAll(DWORD& remaining) {
  bool result = true;
  while (restart) {
    restart = false;
    storage->open();
    result = true;
    for (auto it = requestedLocks.begin(); result && it != requestedLocks.end(); ++it) {
      result = lockImpl(**it, remaining, false);
      // A lock taken before a wait was given up by it: the whole set again.
      if (restart) break;
    }
    if (restart) continue;
    // One write covers the whole set, so other processes see all the new locks or none of them.
    writeWhenChanged();
  }
  return result;
}

bool LockManager::lock(const LockObject& request) { return lock(request, defaultTimeout); }

bool LockManager::lock(const LockObject& request, DWORD milliseconds) {
  return underAccess(storage.get(), [&] {
    DWORD remaining = milliseconds;
    const LockObject* one = &request;
    // Also notes the locks the thread already holds, because a wait inside lockImpl gives those up
    // too and lockAll must win them back.
    beginRequest(&one, 1);
    if (verbose()) {
      dumpLockState("Current");
      dumpRequest(&request, LOCK_REQUEST);
    }
    bool result = lockImpl(request, remaining, false);
    writeWhenChanged();
    // After a wait the write above found nothing to do, and the request itself is still not
    // granted; lockAll takes it together with the earlier locks.
    if (restart) result = lockAll(remaining);
    if (verbose()) dumpLockState("New");
    storage->unlockStorageAccess();
    return result;
  });
}

// The pointers in `locks` must not be null, as each is dereferenced. The table stays open for the
// caller.
void LockManager::beginRequest(const LockObject* const* locks, unsigned int count) {
  removeLock(nullptr);
  for (unsigned int i = 0; i < count; ++i) addLock(*locks[i]);
  storage->open();
  // Read after the opening, so the held locks are those of the table as it stands now.
  for (const HeldLockIndex::Own& own : heldLocks(getLockContextThreadId()).own()) {
    for (auto& held : (*own.record)->locks) addLock(*held);
  }
}

bool LockManager::lockMultiple(const LockObject* const* locks, unsigned int count) {
  return lockMultiple(locks, count, defaultTimeout);
}

bool LockManager::lockMultiple(const LockObject* const* locks, unsigned int count, DWORD milliseconds) {
  return underAccess(storage.get(), [&] {
    DWORD remaining = milliseconds;
    beginRequest(locks, count);
    if (verbose()) {
      dumpLockState("Current");
      dumpRequestMultiple(locks, count, LOCK_REQUEST);
    }
    bool result = true;
    // Stops at the first lock that is not granted. If the third of three has to wait, the two
    // before it are given up with the rest, so a failed request leaves no part of the set behind.
    for (unsigned int i = 0; i < count && result && !restart; ++i) result = lockImpl(*locks[i], remaining, false);
    if (changed && !restart) {
      writeWhenChanged();
    } else if (restart) {
      // The first conflict has been logged by now, and the retries would repeat it every round.
      // Both ways out switch logging on again, or later requests would stay silent.
      logConflicts = false;
      try {
        result = lockAll(remaining);
      } catch (...) {
        logConflicts = true;
        throw;
      }
      logConflicts = true;
      if (result) log_show(kModule, kInfo, "Acquired all necessary locks. Continuing...");
    }
    if (verbose()) dumpLockState("New");
    storage->unlockStorageAccess();
    return result;
  });
}

bool LockManager::tryLock(const LockObject& request) {
  return underAccess(storage.get(), [&] {
    storage->open();
    if (verbose()) {
      dumpLockState("Current");
      dumpRequest(&request, LOCK_REQUEST);
    }
    // The budget plays no part here: with tryOnly set, lockImpl returns before any wait. For the
    // same reason beginRequest is not needed, since no held lock is given up.
    DWORD remaining = 0;
    const bool result = lockImpl(request, remaining, true);
    if (verbose()) dumpLockState("New");
    writeWhenChanged();
    storage->unlockStorageAccess();
    return result;
  });
}

void LockManager::unlock(const LockObject& lock) {
  const LockObject* one = &lock;
  unlockMultiple(&one, 1);
}

// A null entry releases every lock of the thread. Errors end here, so a caller cannot tell from
// the call that a release failed; the log is the one sign of it.
void LockManager::unlockMultiple(const LockObject* const* locks, unsigned int count) {
  try {
    // Raised inside the try block, so a missing table is logged like other errors; the handlers
    // therefore test `storage` before using it.
    if (!storage) throw std::logic_error(kNoTable);
    storage->open();
    if (verbose()) {
      dumpLockState("Current");
      if (count == 1) {
        dumpRequest(locks[0], UNLOCK_REQUEST);
      } else {
        dumpRequestMultiple(locks, count, UNLOCK_REQUEST);
      }
    }
    changed = false;
    for (unsigned int i = 0; i < count; ++i) unlockImpl(locks[i]);
    if (verbose()) dumpLockState("New");
    writeWhenChanged();
    storage->unlockStorageAccess();
  } catch (const std::exception& error) {
    log_show(kModule, kError, "%s", error.what());
    if (storage) storage->unlockStorageAccess();
  } catch (...) {
    log_show(kModule, kError, "%s", kUnknown);
    if (storage) storage->unlockStorageAccess();
  }
}

void LockManager::unlockImpl(const LockObject* lock) {
  checkOwner("unlock");
  // checkOwner has just shown that the caller is the owner, so the current thread's id is the
  // right one to look up.
  HeldLockIndex& index = heldLocks(GetCurrentThreadId());
  for (std::size_t n = 0; n < index.own().size();) {
    // A copy, because ownErased below changes the list this entry comes from.
    const HeldLockIndex::Own own = index.own()[n];
    LockRecord& record = **own.record;
    storage->changedFrom(own.position);
    if (lock) {
      for (auto held = record.locks.begin(); held != record.locks.end(); ++held) {
        if (**held == *lock) {
          record.locks.erase(held);
          // The erase has made `held` invalid, so the loop must end here. Of several equal locks
          // one goes per call.
          break;
        }
      }
    } else {
      record.locks.clear();
    }
    // Set as soon as the thread has a record, even when `lock` was not in it; such an unlock still
    // writes the table.
    changed = true;
    // A record without locks is taken out. The entries behind it move up, so `n` stays: with two
    // own records, after the first is erased the second is found at 0.
    if (record.locks.empty()) {
      storage->records.erase(own.record);
      index.ownErased(n);
    } else {
      ++n;
    }
    // A single lock is looked for in the thread's first record, the one recordNewLock adds to;
    // null goes on through all of them.
    if (lock) break;
  }
}

// --- transfers ---

void LockManager::transferThreadOwnershipTo(DWORD threadId, const LockList& locks) {
  transfer(GetCurrentThreadId(), threadId, locks);
}

void LockManager::transferThreadOwnershipFrom(DWORD threadId, const LockList& locks) {
  transfer(threadId, GetCurrentThreadId(), locks);
}

// Serves both directions: the giving thread must be the present owner, and a receiver that already
// is the owner is a no-op. Both tests come before the table is opened, so a refused transfer
// changes nothing.
void LockManager::transfer(DWORD from, DWORD to, const LockList& locks) {
  if (to == ownerThreadId) {
    log_show(kModule, kInfo, "Lock ownership transfer: the ownership has already been obtained by thread %u",
             static_cast<unsigned>(to));
    return;
  }
  if (from != ownerThreadId) {
    log_show(kModule, kError, "Invalid Lock ownership transfer: created by %u thread, destination thread %u",
             static_cast<unsigned>(ownerThreadId), static_cast<unsigned>(to));
    return;
  }
  try {
    if (!storage) throw std::logic_error(kNoTable);
    // The locks are copied before the table is opened, and null pointers are left out, so the
    // loops below can dereference every entry.
    std::list<std::unique_ptr<LockObject>> moving;
    for (const auto& lock : locks) {
      if (lock) moving.push_back(LockObject::copy(*lock));
    }
    storage->open();
    // Must come before recordNewLock, which files the locks under the context thread. The manager
    // changes hands even when none of the listed locks is found.
    ownerThreadId = to;
    lockContextThreadId = to;
    const DWORD process = GetCurrentProcessId();
    bool moved = false;
    auto& records = storage->records;
    for (auto lock = moving.begin(); lock != moving.end();) {
      bool found = false;
      std::size_t index = 0;
      for (auto it = records.begin(); it != records.end() && !found; ++it, ++index) {
        LockRecord& record = **it;
        if (record.processId != process || record.threadId != from) continue;
        for (auto held = record.locks.begin(); held != record.locks.end(); ++held) {
          if (**held == **lock) {
            storage->changedFrom(index);
            record.locks.erase(held);
            found = true;
            break;
          }
        }
        // `it` is invalid after this erase; the break that follows leaves the loop before it would
        // be advanced.
        if (found && record.locks.empty()) records.erase(it);
        if (found) break;
      }
      moved = moved || found;
      // A lock the giver does not hold is dropped. From A, B and C with B not held, A and C
      // remain, so the receiver gains nothing the giver did not have.
      lock = found ? std::next(lock) : moving.erase(lock);
    }
    // Records were erased here without telling the index, unlike in unlockImpl, so the table is
    // marked as changed before recordNewLock looks up the receiver's records.
    if (moved) storage->recordsChanged();
    if (verbose()) dumpLockState("Current");
    // No conflict check is needed: the access has been held since the locks were taken off, so no
    // other thread could claim them in between.
    for (const auto& lock : moving) {
      recordNewLock(*lock);
      if (verbose()) dumpRequest(lock.get(), LOCK_REQUEST);
    }
    if (verbose()) dumpLockState("New");
    if (moved || changed) {
      storage->update();
      changed = false;
    }
    storage->unlockStorageAccess();
  } catch (const std::exception& error) {
    log_show(kModule, kFatal, "Transfer Thread Ownership error: %s", error.what());
    if (storage) storage->unlockStorageAccess();
  } catch (...) {
    log_show(kModule, kFatal, "Transfer Thread Ownership error: Unknown exception");
    if (storage) storage->unlockStorageAccess();
  }
}

// --- waits and handles ---

bool LockManager::waitForLockUpdate(DWORD milliseconds) {
  if (!storage) return false;
  localHandles.clear();
  HANDLE event = storage->getChangedEvent();
  if (event && event != INVALID_HANDLE_VALUE) addFirstHandle(event);
  const DWORD count = getHandleCount();
  // WaitForMultipleObjects fails for a count of 0, so having no handles is treated as a timeout at
  // once.
  const DWORD result = count == 0 ? WAIT_TIMEOUT : WaitForMultipleObjects(count, getHandleList(), FALSE, milliseconds);
  localHandles.clear();
  // With the table's event in first place, 0 means a change; a stop handle comes later in the list
  // and gives false. The table is not read here, which is left to readLocks.
  return result == WAIT_OBJECT_0 || result == WAIT_ABANDONED_0;
}

// Passing null simply empties the list, as addNextStopHandle ignores it.
void LockManager::addFirstStopHandle(HANDLE handle) {
  stopHandles.clear();
  addNextStopHandle(handle);
}

void LockManager::addNextStopHandle(HANDLE handle) {
  // Tested before the limit, so a null handle does not raise even when the list is full.
  if (!handle) return;
  if (stopHandles.size() >= kMaxStopHandles)
    throw std::length_error("LockManager: no more than 13 stop handles");
  stopHandles.push_back(handle);
}

void LockManager::addFirstHandle(HANDLE handle) {
  localHandles.clear();
  addNextHandle(handle);
}

void LockManager::addNextHandle(HANDLE handle) {
  // A skipped null takes no place, so handles added later move up by one. Code that reads a wait
  // result by index has to know which handles went in.
  if (handle) localHandles.push_back(handle);
}

// The manager's own handles come first, so their indexes do not depend on how many stop handles
// there are. The returned array is a member and is overwritten by the next call.
HANDLE* LockManager::getHandleList() {
  DWORD n = 0;
  for (HANDLE handle : localHandles) waitList[n++] = handle;
  for (HANDLE handle : stopHandles) {
    if (n == MAX_HANDLES) break;
    waitList[n++] = handle;
  }
  return waitList;
}

DWORD LockManager::getHandleCount() const {
  // The cap matches the cut in getHandleList, so the count does not exceed the places filled: 3
  // own and 13 stop handles give exactly 16.
  return static_cast<DWORD>(std::min<std::size_t>(localHandles.size() + stopHandles.size(), MAX_HANDLES));
}

// --- the table as read ---

std::list<LockRecord*> LockManager::getRecords() {
  std::list<LockRecord*> out;
  if (storage) {
    for (auto& record : storage->records) out.push_back(record.get());
    // The caller may edit the records through these pointers, so indexes built from them can no
    // longer be relied on.
    storage->recordsChanged();
  }
  return out;
}

void LockManager::readLocks() {
  if (!storage) throw std::logic_error(kNoTable);
  storage->open();
  // The records stay in memory after the release, so getRecords shows a snapshot that other
  // processes may already have moved past.
  storage->unlockStorageAccess();
}

void LockManager::clearAllLocks() {
  if (storage) storage->clearAllLocks();
}

// --- dumps ---

void LockManager::dumpLockState(const std::string& title) {
  log_show(kModule, kInfo, "%s", "");
  log_show(kModule, kInfo, "%s lock state for Task %s , GUID %s, secondaryLocation %s", title.c_str(),
           task.name.c_str(), task.guid.c_str(), secondaryLocation.c_str());
  if (!storage || storage->records.empty()) {
    log_show(kModule, kInfo, "\tNo locks.");
  } else {
    for (auto& record : storage->records) {
      const std::string name = processName(record->processId, std::string());
      log_show(kModule, kInfo, "%s",
               recordLine(name, record->processId, record->threadId, joinLocks(record->locks)).c_str());
    }
  }
  log_show(kModule, kInfo, "%s", "");
}

namespace {
// Both arrays are indexed by DumpMode, so their order must follow the values 0, 1 and 2 of the
// enumeration.
const char* const kSingleTitles[] = {"Lock request:", "Unlock request:", "Dump process locks:"};
const char* const kMultipleTitles[] = {"Multiple lock request:", "Multiple unlock request:", "Dump process locks:"};
}  // namespace

void LockManager::dumpRequest(const LockObject* lock, DumpMode mode) {
  // A value outside the enumeration, such as 7, falls back to the last title, which keeps the
  // index inside the array.
  const int index = mode >= LOCK_REQUEST && mode <= DUMP_PROCESS_LOCKS ? mode : DUMP_PROCESS_LOCKS;
  log_show(kModule, kInfo, "%s Task %s , GUID %s, secondaryLocation %s", kSingleTitles[index], task.name.c_str(),
           task.guid.c_str(), secondaryLocation.c_str());
  const DWORD process = GetCurrentProcessId();
  log_show(kModule, kInfo, "%s",
           recordLine(processName(process), process, getLockContextThreadId(),
                      lock ? lock->toString() : std::string("(all locks)"))
               .c_str());
}

void LockManager::dumpRequestMultiple(const LockObject* const* locks, unsigned int count, DumpMode mode) {
  const int index = mode >= LOCK_REQUEST && mode <= DUMP_PROCESS_LOCKS ? mode : DUMP_PROCESS_LOCKS;
  log_show(kModule, kInfo, "%s", "");
  log_show(kModule, kInfo, "%s Task %s , GUID %s, secondaryLocation %s", kMultipleTitles[index], task.name.c_str(),
           task.guid.c_str(), secondaryLocation.c_str());
  std::string text;
  for (unsigned int i = 0; i < count; ++i) {
    if (!text.empty()) text += ", ";
    // A null entry stands for all locks, the same meaning unlockImpl gives it.
    text += locks[i] ? locks[i]->toString() : std::string("(all locks)");
  }
  const DWORD process = GetCurrentProcessId();
  log_show(kModule, kInfo, "%s", recordLine(processName(process), process, getLockContextThreadId(), text).c_str());
  log_show(kModule, kInfo, "%s", "");
}

}  // namespace Locking
}  // namespace Pool
