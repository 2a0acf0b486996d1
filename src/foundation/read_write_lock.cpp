#include "foundation/read_write_lock.h"

#include <algorithm>
#include <atomic>
#include <bitset>
#include <stdexcept>

#include "foundation/error.h"
#include "foundation/log_call.h"
#include "foundation/nt_security_info.h"
#include "platform/file_mapping.h"
#include "platform/futex.h"
#include "platform/last_error.h"
#include "platform/process.h"
#include "platform/shared_segment.h"
#include "platform/sync_objects.h"

namespace {

constexpr int kModule = 1;
constexpr int kWarning = 4098;
constexpr int kTrace = 16385;
// How often a waiter looks for holders that have ended.
constexpr auto kRecoverySlice = std::chrono::milliseconds(100);

// The message of `format`, with what is wrong with the named object's entry
// where that refused it.
std::runtime_error osError(const char* format, const std::string& name = std::string()) {
  const DWORD error = GetLastError();
  const int code = static_cast<int>(error);
  return std::runtime_error((name.empty() ? VaultUtilities::formatMessage(format, code)
                                          : VaultUtilities::formatMessage(format, name.c_str(), code)) +
                            platform::named_object_reason_text(error));
}

// The word: units held in bits 0-6, writers waiting in 7-18, waiters asleep
// in 19-31, and a version in 32-63 that every change bumps, so that a
// recount never writes over a change it did not see.
using Word = std::uint64_t;
constexpr Word kUnitOne = 1;
constexpr Word kWriterOne = Word(1) << 7;
constexpr Word kVersionOne = Word(1) << 32;

std::int32_t held(Word word) { return static_cast<std::int32_t>(word & 0x7f); }
std::int32_t writers(Word word) { return static_cast<std::int32_t>((word >> 7) & 0xfff); }
std::int32_t sleepers(Word word) { return static_cast<std::int32_t>((word >> 19) & 0x1fff); }
struct Count {
  int shift;
  Word mask;
};
constexpr Count kWriterCount{7, 0xfff};
constexpr Count kSleeperCount{19, 0x1fff};
Word withCounts(Word word, std::int32_t units, std::int32_t writing, std::int32_t sleeping) {
  return ((word & ~Word(0xffffffff)) + kVersionOne) | Word(units) | Word(writing) << 7 | Word(sleeping) << 19;
}

// One process's share of the word's counts. Claimed and freed under the
// mutex; counted by its own process without it.
struct HolderEntry {
  std::atomic<std::int32_t> pid;
  std::atomic<std::int32_t> units;
  std::atomic<std::int32_t> writers;
  std::atomic<std::int32_t> sleepers;
  std::int32_t objects;     // this process's lock objects of the name
  std::int32_t reserved;
  std::uint64_t startTime;  // tells the process from a later one with its id
  std::uint64_t namespaces;  // whose ids these are (platform::TaskStamp)
  char pad[24];              // one cache line each: processes do not share lines
};
static_assert(sizeof(HolderEntry) == 64, "one entry per cache line");

constexpr int kEntries = 256;
struct LockState {
  std::atomic<Word> word;
  std::atomic<std::uint32_t> wake;      // bumped to wake the waiters asleep
  std::atomic<std::uint32_t> untracked;  // processes using the lock without an entry
  char pad[48];
  HolderEntry entries[kEntries];
};

// Only a holder known gone gives back its counts: one of another PID
// namespace, whose id means another process here, is never judged.
bool ended(const HolderEntry& entry) {
  platform::TaskStamp holder;
  holder.process = static_cast<std::uint32_t>(entry.pid.load());
  holder.namespaces = entry.namespaces;
  holder.start = entry.startTime;
  return platform::known_gone(holder);
}

}  // namespace

class ReadWriteLock::Holders {
 public:
  explicit Holders(const std::string& name) : lockName(name) {
    std::string mutexName = VaultUtilities::formatMessage("Global\\RdWrLockHoldersMutex_%s", name.c_str());
    tableMutex = CreateMutexA(nullptr, FALSE, mutexName.c_str());
    if (!tableMutex) throw osError("Could not create the holder table mutex %s, OS error %d", mutexName);
    tableLock = platform::SyncRef(tableMutex);
    std::string stateName = VaultUtilities::formatMessage("Global\\RdWrLockState_%s", name.c_str());
    mapping =
        CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(LockState), stateName.c_str());
    void* view = mapping ? MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, sizeof(LockState)) : nullptr;
    if (!view) {
      std::runtime_error error = osError("Could not create the lock state %s, OS error %d", stateName);
      if (mapping) CloseHandle(mapping);
      CloseHandle(tableMutex);
      throw error;
    }
    state = static_cast<LockState*>(view);
  }

  ~Holders() {
    if (ownerPid == static_cast<std::int32_t>(GetCurrentProcessId())) leave();
    UnmapViewOfFile(state);
    CloseHandle(mapping);
    CloseHandle(tableMutex);
  }

  // Holds the mutex for a scope. A holder that ended inside it can only
  // have left an entry half-claimed, and a claim writes the id last.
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

  bool tryRead() {
    HolderEntry* mine = entry();
    if (mine) mine->units.fetch_add(1);
    Word word = state->word.load();
    while (held(word) < kUnits && writers(word) == 0) {
      if (state->word.compare_exchange_weak(word, word + kUnitOne + kVersionOne)) return true;
    }
    if (mine) mine->units.fetch_sub(1);
    return false;
  }

  // A writer that announced itself waiting (`waiting`) stops waiting as it
  // takes the units; one that did not queues behind those that did.
  bool tryWrite(bool waiting) {
    HolderEntry* mine = entry();
    if (mine) mine->units.fetch_add(kUnits);
    Word word = state->word.load();
    while (held(word) == 0 && (waiting || writers(word) == 0)) {
      const Word next = word + kUnits * kUnitOne + kVersionOne - (waiting ? kWriterOne : 0);
      if (state->word.compare_exchange_weak(word, next)) {
        if (waiting && mine) mine->writers.fetch_sub(1);
        return true;
      }
    }
    if (mine) mine->units.fetch_sub(kUnits);
    return false;
  }

  void release(std::int32_t units) {
    Word word = state->word.load();
    Word next;
    do {
      // Only a recount that counted wrongly leaves fewer than we hold.
      next = held(word) >= units ? word - units * kUnitOne + kVersionOne
                                 : withCounts(word, 0, writers(word), sleepers(word));
    } while (!state->word.compare_exchange_weak(word, next));
    if (HolderEntry* mine = entry()) mine->units.fetch_sub(units);
    if (held(word) < units) {
      log_show(kModule, kWarning, "Reader/writer lock %s: %d units given back were not held", lockName.c_str(),
               static_cast<int>(units - held(word)));
    }
    if (sleepers(word) != 0) wakeAll();
  }

  // Announces or withdraws a writer waiting: readers stay out meanwhile.
  void countWriter(int change) { countIn(&HolderEntry::writers, kWriterCount, change); }

  // Sleeps until the word changes or `until`; false when it timed out.
  template <class Blocked>
  bool sleep(platform::Deadline until, Blocked blocked) {
    countIn(&HolderEntry::sleepers, kSleeperCount, 1);
    // Read after announcing: a release that did not see us asleep left the word changed.
    const std::uint32_t seen = state->wake.load();
    bool woken = true;
    if (blocked(state->word.load())) woken = platform::futex_wait(&state->wake, seen, until);
    countIn(&HolderEntry::sleepers, kSleeperCount, -1);
    return woken;
  }

  // When a process with an entry has ended: cuts each count of the word to
  // what the living entries hold and frees the entries of the ended.
  // True when it recounted.
  bool recountWhenEnded() {
    Guard guard(*this);
    return recount();
  }

  // A process's death reaches a robust mutex before the process is seen ended.
  void recountOnceEnded() {
    for (int i = 0; i < 200 && !recountWhenEnded(); ++i) Sleep(1);
  }

 private:
  // This process's entry; claimed on first use here and again in a forked child.
  HolderEntry* entry() {
    if (ownerPid != static_cast<std::int32_t>(GetCurrentProcessId())) claim();
    return ownEntry;
  }

  void claim() {
    const platform::TaskStamp self = platform::own_process_stamp();
    const std::int32_t pid = static_cast<std::int32_t>(self.process);
    const std::uint64_t startTime = self.start;
    Guard guard(*this);
    ownerPid = pid;
    ownEntry = nullptr;
    HolderEntry* free = nullptr;
    for (int round = 0; round < 2 && !ownEntry && !free; ++round) {
      // A full table first gives back the entries of ended processes.
      if (round == 1 && !recount()) break;
      for (HolderEntry& entry : state->entries) {
        if (entry.pid.load() == pid && entry.startTime == startTime && entry.namespaces == self.namespaces) {
          ownEntry = &entry;
          break;
        }
        if (!free && entry.pid.load() == 0) free = &entry;
      }
    }
    if (!ownEntry && free) {
      free->units.store(0);
      free->writers.store(0);
      free->sleepers.store(0);
      free->objects = 0;
      free->startTime = startTime;
      free->namespaces = self.namespaces;
      free->pid.store(pid);  // the id last: a half-claimed entry stays free
      ownEntry = free;
    }
    if (ownEntry) {
      ++ownEntry->objects;
    } else {
      state->untracked.fetch_add(1);
      log_show(kModule, kWarning, "Reader/writer lock %s: no holder entry left; ended holders are not recovered",
               lockName.c_str());
    }
  }

  void leave() {
    Guard guard(*this);
    if (!ownEntry) {
      state->untracked.fetch_sub(1);
    } else if (--ownEntry->objects <= 0 && ownEntry->units.load() == 0 && ownEntry->writers.load() == 0 &&
               ownEntry->sleepers.load() == 0) {
      ownEntry->pid.store(0);
    }
  }

  // Under the mutex, so no entry is claimed or freed meanwhile.
  bool recount() {
    std::bitset<kEntries> gone;
    for (int i = 0; i < kEntries; ++i) {
      if (state->entries[i].pid.load() != 0 && ended(state->entries[i])) gone.set(static_cast<std::size_t>(i));
    }
    if (gone.none()) return false;
    if (state->untracked.load() != 0) {
      // Some living process counts nowhere: what it holds cannot be told apart.
      log_show(kModule, kWarning, "Reader/writer lock %s: holders ended, but %d processes use it untracked",
               lockName.c_str(), static_cast<int>(state->untracked.load()));
      return false;
    }
    Word word = state->word.load();
    Word next;
    do {
      std::int32_t units = 0, writing = 0, sleeping = 0;
      for (int i = 0; i < kEntries; ++i) {
        const HolderEntry& entry = state->entries[i];
        if (gone.test(static_cast<std::size_t>(i)) || entry.pid.load() == 0) continue;
        units += std::max(entry.units.load(), 0);
        writing += std::max(entry.writers.load(), 0);
        sleeping += std::max(entry.sleepers.load(), 0);
      }
      next = withCounts(word, std::min(held(word), units), std::min(writers(word), writing),
                        std::min(sleepers(word), sleeping));
    } while (!state->word.compare_exchange_weak(word, next));
    for (int i = 0; i < kEntries; ++i) {
      if (gone.test(static_cast<std::size_t>(i))) state->entries[i].pid.store(0);
    }
    if (held(next) < held(word)) {
      log_show(kModule, kWarning, "Reader/writer lock %s: %d units of ended processes given back", lockName.c_str(),
               static_cast<int>(held(word) - held(next)));
    }
    wakeAll();
    return true;
  }

  // Raises our entry before the word, lowers it after: a living process
  // never counts less in its entry than in the word.
  void countIn(std::atomic<std::int32_t> HolderEntry::*field, Count count, int change) {
    HolderEntry* mine = entry();
    if (mine && change > 0) (mine->*field).fetch_add(change);
    const Word one = Word(1) << count.shift;
    Word word = state->word.load();
    Word next;
    do {
      next = word + kVersionOne;
      if (change > 0) {
        next += one;
      } else if (((word >> count.shift) & count.mask) != 0) {  // a recount may have cut it already
        next -= one;
      }
    } while (!state->word.compare_exchange_weak(word, next));
    if (mine && change < 0) (mine->*field).fetch_add(change);
  }

  void wakeAll() {
    state->wake.fetch_add(1);
    platform::futex_wake_all(&state->wake);
  }

  std::string lockName;
  HANDLE tableMutex = nullptr;
  platform::SyncRef tableLock;
  HANDLE mapping = nullptr;
  LockState* state = nullptr;
  std::int32_t ownerPid = 0;
  HolderEntry* ownEntry = nullptr;
};

ReadWriteLock::ReadWriteLock(const std::string& name) : lockName(name) {
  semaphore = createSemaphore(VaultUtilities::formatMessage("Global\\RdWrLockSemaphore_%s", name.c_str()).c_str());
  try {
    mutex = createMutex(VaultUtilities::formatMessage("Global\\RdWrLockMutex_%s", name.c_str()).c_str());
    holders.reset(new Holders(name));
    collecting = platform::SyncRef(mutex);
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

namespace {

// Tries, sleeps while blocked and looks for ended holders after every
// sleep that ran out, and once more at the deadline.
template <class Try, class Blocked, class Holders>
bool waitFor(Holders& holders, platform::Deadline deadline, Try attempt, Blocked blocked) {
  for (;;) {
    if (attempt()) return true;
    const platform::Deadline now = std::chrono::steady_clock::now();
    if (now >= deadline) return holders.recountWhenEnded() && attempt();
    const platform::Deadline until = deadline - now > kRecoverySlice ? now + kRecoverySlice : deadline;
    if (!holders.sleep(until, blocked)) holders.recountWhenEnded();
  }
}

}  // namespace

bool ReadWriteLock::acquireReader(DWORD timeout) {
  if (holders->tryRead()) return true;
  const bool taken = waitFor(
      *holders, platform::deadline_after(timeout), [this] { return holders->tryRead(); },
      [](Word word) { return held(word) >= kUnits || writers(word) != 0; });
  if (!taken) log_show(kModule, kTrace, "Could not get reader semaphore");
  return taken;
}

bool ReadWriteLock::acquireWriter(DWORD timeout) {
  if (holders->tryWrite(false)) return true;
  // One writer at a time collects, holding the mutex; the others wait for it.
  const platform::Deadline deadline = platform::deadline_after(timeout);
  switch (collecting.wait(timeout)) {
    case WAIT_OBJECT_0:
      break;
    case WAIT_ABANDONED_0:
      // The collector ended while waiting: its count goes once it is seen ended.
      holders->recountOnceEnded();
      break;
    default:
      return false;
  }
  // Waiting, the writer keeps new readers out so that the ones inside drain.
  holders->countWriter(1);
  const bool taken = waitFor(
      *holders, deadline, [this] { return holders->tryWrite(true); }, [](Word word) { return held(word) != 0; });
  if (!taken) holders->countWriter(-1);
  collecting.release_mutex();
  return taken;
}

void ReadWriteLock::releaseReader() { holders->release(1); }

void ReadWriteLock::releaseWriter() { holders->release(kUnits); }

ReadWriteLock::ScopedReadLock::ScopedReadLock(ReadWriteLock& target, DWORD timeout) : lock(&target) {
  if (!lock->acquireReader(timeout)) throw std::runtime_error("Failed to acquire read/write lock for read access");
}

ReadWriteLock::ScopedReadLock::~ScopedReadLock() { lock->releaseReader(); }

ReadWriteLock::ScopedWriteLock::ScopedWriteLock(ReadWriteLock& target, DWORD timeout) : lock(&target) {
  if (!lock->acquireWriter(timeout)) throw std::runtime_error("Failed to acquire read/write lock for write access");
}

ReadWriteLock::ScopedWriteLock::~ScopedWriteLock() { lock->releaseWriter(); }
