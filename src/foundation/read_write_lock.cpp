#include "foundation/read_write_lock.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "foundation/error.h"
#include "foundation/nt_security_info.h"
#include "logging/log_show.h"
#include "platform/file_mapping.h"
#include "platform/last_error.h"
#include "platform/process.h"
#include "platform/shared_segment.h"
#include "platform/sync_objects.h"
#include "platform/win_time.h"

namespace {

constexpr int kModule = 1;
constexpr int kWarning = 4098;
constexpr int kTrace = 16385;
// How often a waiter for units looks for holders that have ended.
constexpr ULONGLONG kRecoverySliceMs = 100;
constexpr ULONGLONG kNoDeadline = std::numeric_limits<ULONGLONG>::max();

ULONGLONG deadlineAfter(DWORD timeout) { return timeout == INFINITE ? kNoDeadline : GetTickCount64() + timeout; }

std::runtime_error osError(const char* format, const std::string& name = std::string()) {
  const int code = static_cast<int>(GetLastError());
  return std::runtime_error(name.empty() ? VaultUtilities::formatMessage(format, code)
                                         : VaultUtilities::formatMessage(format, name.c_str(), code));
}

// One process's units. Entries are claimed and changed only under the
// table's mutex; a process that ended keeps its entry until a recount.
struct HolderEntry {
  std::int32_t pid;
  std::int32_t units;
  std::uint64_t startTime;  // tells the process from a later one with its id
};

// More entries than units: an entry without units is freed at once.
constexpr int kEntries = 64;
struct HolderTable {
  HolderEntry entries[kEntries];
};

struct Identity {
  std::int32_t pid = 0;
  std::uint64_t startTime = 0;
};

bool ended(const HolderEntry& entry) {
  return !platform::process_alive(entry.pid, entry.startTime) ||
         !platform::is_process_alive(static_cast<DWORD>(entry.pid));
}

}  // namespace

class ReadWriteLock::Holders {
 public:
  explicit Holders(const std::string& name) {
    std::string mutexName = VaultUtilities::formatMessage("Global\\RdWrLockHoldersMutex_%s", name.c_str());
    std::string tableName = VaultUtilities::formatMessage("Global\\RdWrLockHolders_%s", name.c_str());
    tableMutex = CreateMutexA(nullptr, FALSE, mutexName.c_str());
    if (!tableMutex) throw osError("Could not create the holder table mutex %s, OS error %d", mutexName);
    mapping =
        CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(HolderTable), tableName.c_str());
    void* view = mapping ? MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, sizeof(HolderTable)) : nullptr;
    if (!view) {
      std::runtime_error error = osError("Could not create the holder table %s, OS error %d", tableName);
      if (mapping) CloseHandle(mapping);
      CloseHandle(tableMutex);
      throw error;
    }
    table = static_cast<HolderTable*>(view);
    tableLock = platform::SyncRef(tableMutex);
  }

  ~Holders() {
    UnmapViewOfFile(table);
    CloseHandle(mapping);
    CloseHandle(tableMutex);
  }

  // Holds the table's mutex for a scope. A holder that ended inside it can
  // only have left its own entry half-changed, and that entry is its own.
  class Guard {
   public:
    explicit Guard(Holders& holders) : mutex(holders.tableLock) {
      DWORD result = mutex.wait(INFINITE);
      held = result == WAIT_OBJECT_0 || result == WAIT_ABANDONED_0;
    }
    ~Guard() {
      if (held) mutex.release_mutex();
    }
    bool held;

   private:
    platform::SyncRef& mutex;
  };

  // Adds `units` (negative: removes) to this process's entry; under a Guard.
  void record(std::int32_t units) {
    const Identity& me = self();
    HolderEntry* mine = nullptr;
    HolderEntry* free = nullptr;
    // This process's entry is most often where it was last time.
    HolderEntry& last = table->entries[lastEntry];
    if (last.pid == me.pid && last.startTime == me.startTime) {
      mine = &last;
    } else {
      for (HolderEntry& entry : table->entries) {
        if (entry.pid == me.pid && entry.startTime == me.startTime) mine = &entry;
        if (!free && entry.pid == 0) free = &entry;
      }
    }
    if (!mine) {
      if (units <= 0 || !free) return;
      mine = free;
      mine->units = 0;
      mine->startTime = me.startTime;  // the id last: a half-claimed entry stays free
      mine->pid = me.pid;
    }
    lastEntry = static_cast<int>(mine - table->entries);
    mine->units += units;
    if (mine->units <= 0) mine->pid = 0;
  }

  bool anyEnded() const {
    for (const HolderEntry& entry : table->entries) {
      if (entry.pid != 0 && ended(entry)) return true;
    }
    return false;
  }

  // Forgets the entries of ended processes; the units the living hold.
  std::int32_t livingUnits() {
    std::int32_t units = 0;
    for (HolderEntry& entry : table->entries) {
      if (entry.pid == 0) continue;
      if (ended(entry)) {
        entry.pid = 0;
      } else {
        units += std::max(entry.units, 0);
      }
    }
    return units;
  }

 private:
  // A forked child finds its own.
  static const Identity& self() {
    thread_local Identity identity;
    const std::int32_t pid = static_cast<std::int32_t>(GetCurrentProcessId());
    if (identity.pid != pid) {
      identity.pid = pid;
      identity.startTime = platform::process_start_time(pid);
    }
    return identity;
  }

  HANDLE tableMutex = nullptr;
  platform::SyncRef tableLock;
  HANDLE mapping = nullptr;
  HolderTable* table = nullptr;
  int lastEntry = 0;  // under the table's mutex

 public:
  // With the collecting mutex held, so that no unit is being taken: sets
  // the semaphore back to what the living holders leave free. With
  // `onlyWhenEnded`, only when some holder has ended. True when it recounted.
  bool recount(platform::SyncRef& semaphore, const std::string& lockName, bool onlyWhenEnded) {
    Guard guard(*this);
    if (onlyWhenEnded && !anyEnded()) return false;
    const std::int32_t living = livingUnits();
    const std::int32_t free = semaphore.take_units(ReadWriteLock::kUnits);
    // Never fewer than were free: a table that is wrong must not lose units.
    const std::int32_t restore = std::max(ReadWriteLock::kUnits - living, free);
    if (restore > 0) semaphore.release_semaphore(restore);
    if (restore > free) {
      log_show(kModule, kWarning, "Reader/writer lock %s: %d units of ended processes given back", lockName.c_str(),
               static_cast<int>(restore - free));
    }
    return true;
  }
};

ReadWriteLock::ReadWriteLock(const std::string& name) : lockName(name) {
  semaphore = createSemaphore(VaultUtilities::formatMessage("Global\\RdWrLockSemaphore_%s", name.c_str()).c_str());
  try {
    mutex = createMutex(VaultUtilities::formatMessage("Global\\RdWrLockMutex_%s", name.c_str()).c_str());
    holders.reset(new Holders(name));
    semaphoreRef = platform::SyncRef(semaphore);
    mutexRef = platform::SyncRef(mutex);
  } catch (...) {
    closeHandles();
    throw;
  }
}

ReadWriteLock::~ReadWriteLock() {
  holders.reset();
  closeHandles();
}

void ReadWriteLock::closeHandles() {
  if (mutex) CloseHandle(mutex);
  if (semaphore) CloseHandle(semaphore);
  mutex = semaphore = nullptr;
}

HANDLE ReadWriteLock::createSemaphore(const char* name) {
  VNTSecurityInfo security(SECURITY_WORLD_SID_AUTHORITY, 1, SECURITY_WORLD_RID, 0, 0, SEMAPHORE_ALL_ACCESS);
  if (!security.IsValid()) throw std::runtime_error("Could not create valid semaphore security attributes");
  HANDLE handle = CreateSemaphoreA(security.GetSecurityAttributes(), kUnits, kUnits, name);
  if (!handle) throw osError("Could not create semaphore for reader/writer lock, OS error %d");
  if (semaphore && semaphore != handle) CloseHandle(semaphore);
  return handle;
}

HANDLE ReadWriteLock::createMutex(const char* name) {
  VNTSecurityInfo security(SECURITY_WORLD_SID_AUTHORITY, 1, SECURITY_WORLD_RID, 0, 0, MUTEX_ALL_ACCESS);
  if (!security.IsValid()) throw std::runtime_error("Could not create valid mutex security attributes");
  HANDLE handle = CreateMutexA(security.GetSecurityAttributes(), FALSE, name);
  if (!handle) throw osError("could not create mutex for reader/writer lock, OS error %d");
  if (mutex && mutex != handle) CloseHandle(mutex);
  return handle;
}

bool ReadWriteLock::lockCollecting(DWORD timeout) {
  switch (mutexRef.wait(timeout)) {
    case WAIT_OBJECT_0:
      return true;
    case WAIT_ABANDONED_0:
      // Its holder ended while collecting, maybe with units it had not
      // recorded: we own the mutex now and count again.
      holders->recount(semaphoreRef, lockName, false);
      return true;
    default:
      return false;
  }
}

bool ReadWriteLock::takeUnit(ULONGLONG deadline) {
  for (;;) {
    const ULONGLONG now = GetTickCount64();
    const DWORD wait = static_cast<DWORD>(deadline <= now ? 0 : std::min(deadline - now, kRecoverySliceMs));
    const DWORD result = semaphoreRef.wait(wait);
    if (result == WAIT_OBJECT_0) {
      Holders::Guard guard(*holders);
      holders->record(1);
      return true;
    }
    if (result != WAIT_TIMEOUT) return false;
    if (holders->recount(semaphoreRef, lockName, true)) continue;
    if (wait == 0 || GetTickCount64() >= deadline) return false;
  }
}

void ReadWriteLock::giveBack(std::int32_t units) {
  if (units <= 0) return;
  Holders::Guard guard(*holders);
  holders->record(-units);
  if (!semaphoreRef.release_semaphore(units)) {
    log_show(kModule, kWarning, "Reader/writer lock %s: could not give back %d units, OS error %d", lockName.c_str(),
             static_cast<int>(units), static_cast<int>(GetLastError()));
  }
}

bool ReadWriteLock::acquireReader(DWORD timeout) {
  if (!lockCollecting(timeout)) {
    log_show(kModule, kTrace, "Could not get mutex while acquiring a reader");
    return false;
  }
  // A free unit without the deadline's clock; else waits for one.
  bool taken = semaphoreRef.take_units(1) == 1;
  if (taken) {
    Holders::Guard guard(*holders);
    holders->record(1);
  } else {
    taken = takeUnit(deadlineAfter(timeout));
  }
  if (!taken) log_show(kModule, kTrace, "Could not get reader semaphore");
  mutexRef.release_mutex();
  return taken;
}

bool ReadWriteLock::acquireWriter(DWORD timeout) {
  if (!lockCollecting(timeout)) return false;
  // The free units at once, recorded together: nobody recounts while we
  // hold the collecting mutex, and if we end here the mutex is abandoned.
  std::int32_t taken = semaphoreRef.take_units(kUnits);
  if (taken > 0) {
    Holders::Guard guard(*holders);
    holders->record(taken);
  }
  while (taken < kUnits && takeUnit(deadlineAfter(timeout))) ++taken;
  if (taken < kUnits) giveBack(taken);
  mutexRef.release_mutex();
  return taken == kUnits;
}

void ReadWriteLock::releaseReader() { giveBack(1); }

void ReadWriteLock::releaseWriter() { giveBack(kUnits); }

ReadWriteLock::ScopedReadLock::ScopedReadLock(ReadWriteLock& target, DWORD timeout) : lock(&target) {
  if (!lock->acquireReader(timeout)) throw std::runtime_error("Failed to acquire read/write lock for read access");
}

ReadWriteLock::ScopedReadLock::~ScopedReadLock() { lock->releaseReader(); }

ReadWriteLock::ScopedWriteLock::ScopedWriteLock(ReadWriteLock& target, DWORD timeout) : lock(&target) {
  if (!lock->acquireWriter(timeout)) throw std::runtime_error("Failed to acquire read/write lock for write access");
}

ReadWriteLock::ScopedWriteLock::~ScopedWriteLock() { lock->releaseWriter(); }
