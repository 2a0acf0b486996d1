#pragma once
// A reader/writer lock that processes share by name. 50 units (one per
// reader, all 50 for a writer) are counted in one 64-bit word of the shared
// state "Global\RdWrLockState_<name>", beside the writers waiting, the
// waiters asleep and a version that every change bumps. An uncontended lock
// or unlock is one exchange on that word; waiters sleep on a futex beside
// it. A writer that has to wait first takes the mutex
// "Global\RdWrLockMutex_<name>" and holds it while the readers drain, new
// readers staying out meanwhile. The semaphore
// "Global\RdWrLockSemaphore_<name>" is created beside them for the name
// only: the word counts the units.
//
// Units held by a process that ends without giving them back are
// recovered: every process counts what it holds, and what it waits for, in
// its own entry of a table of holders in the same state, raising the count
// before it changes the word and lowering it after, so a living process
// never holds more than its entry says. A waiter that finds a holder ended
// recounts under "Global\RdWrLockHoldersMutex_<name>": each count of the
// word is cut to what the living entries hold, in one exchange that fails,
// and is done again, if the word changed meanwhile.

#include <cstdint>
#include <memory>
#include <string>

#include "platform/sync_objects.h"
#include "platform/win_types.h"

class ReadWriteLock {
 public:
  static constexpr std::int32_t kUnits = 50;

  // Creates or opens the named objects; throws std::runtime_error.
  explicit ReadWriteLock(const std::string& name);
  ~ReadWriteLock();
  ReadWriteLock(const ReadWriteLock&) = delete;
  ReadWriteLock& operator=(const ReadWriteLock&) = delete;

  class ScopedReadLock {
   public:
    // Takes one unit within `timeout` ms or throws std::runtime_error
    // "Failed to acquire read/write lock for read access".
    ScopedReadLock(ReadWriteLock& lock, DWORD timeout);
    ~ScopedReadLock();
    ScopedReadLock(const ScopedReadLock&) = delete;
    ScopedReadLock& operator=(const ScopedReadLock&) = delete;

   private:
    ReadWriteLock* lock;
  };

  class ScopedWriteLock {
   public:
    // Takes all units or throws "Failed to acquire read/write lock for write access".
    ScopedWriteLock(ReadWriteLock& lock, DWORD timeout);
    ~ScopedWriteLock();
    ScopedWriteLock(const ScopedWriteLock&) = delete;
    ScopedWriteLock& operator=(const ScopedWriteLock&) = delete;

   private:
    ReadWriteLock* lock;
  };

 private:
  class Holders;

  bool acquireReader(DWORD timeout);
  bool acquireWriter(DWORD timeout);
  void releaseReader();
  void releaseWriter();
  HANDLE createSemaphore(const char* name);
  HANDLE createMutex(const char* name);
  void closeHandles();

  std::string lockName;
  HANDLE semaphore = nullptr;
  HANDLE mutex = nullptr;
  std::unique_ptr<Holders> holders;
  platform::SyncRef collecting;  // `mutex` without the handle table
};
