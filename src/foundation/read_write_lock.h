#pragma once
// A reader/writer lock that processes share by name: the semaphore
// "Global\RdWrLockSemaphore_<name>" holds 50 units (one per reader, all 50
// for a writer) and the mutex "Global\RdWrLockMutex_<name>" is held while
// units are collected, so a writer drains the readers without new ones
// getting in.
//
// Units held by a process that ends without giving them back are
// recovered: every process records the units it holds in a table of holders
// beside the semaphore ("Global\RdWrLockHolders_<name>", guarded by the
// mutex "Global\RdWrLockHoldersMutex_<name>"). A waiter that finds the
// collecting mutex abandoned, or that waits for units while the table names
// a holder that has ended, recounts: the semaphore is set back to 50 less
// the units of the living holders.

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

  // With the collecting mutex held: waits up to `deadlineTicks` for a unit.
  bool takeUnit(std::uint64_t deadlineTicks);
  void giveBack(std::int32_t units);
  // Takes the collecting mutex; recounts when its holder had ended.
  bool lockCollecting(DWORD timeout);

  std::string lockName;
  HANDLE semaphore = nullptr;
  HANDLE mutex = nullptr;
  // The same objects without the handle table, for the hot paths.
  platform::SyncRef semaphoreRef;
  platform::SyncRef mutexRef;
  std::unique_ptr<Holders> holders;
};
