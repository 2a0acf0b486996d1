#pragma once
// Pool::HolderTable: a small table in named shared memory of the processes
// (and threads) that hold one of the pool library's cross-process marks.
// Named kernel objects only count handles, and a killed process never
// gives back what it counted in a semaphore or never signals an event; the
// table says who holds what, so that a holder that ended can be told from a
// live one and left out. An entry names its process by id, start and PID
// namespace (`platform::TaskStamp`), so a later process with the same id is
// not taken for it, and one is left out only when known gone
// (`platform::known_gone`): never one of another namespace.
//
// Claims and frees run under a lock the caller holds (a named robust mutex
// of the table, or another mutex that guards every claim); counts may change
// without it. One object is used by one thread at a time.

#include <atomic>
#include <cstdint>
#include <string>

#include "platform/win_types.h"

namespace Pool {

class HolderTable {
 public:
  struct Entry {
    std::atomic<std::uint32_t> process;  // 0: free
    std::atomic<std::uint32_t> thread;
    std::atomic<std::uint64_t> startTicks;
    std::atomic<std::int32_t> count;
    std::uint32_t reserved;
    std::atomic<std::uint64_t> namespaces;  // whose ids these are (platform::TaskStamp)
  };

  // Creates or opens the table `name` of `entries` entries and, when
  // `mutexName` is given, its robust mutex. False with the last error set.
  bool open(const std::string& name, std::uint32_t entries, const std::string& mutexName = std::string());
  HolderTable() = default;
  ~HolderTable();
  HolderTable(const HolderTable&) = delete;
  HolderTable& operator=(const HolderTable&) = delete;

  // Holds the table's mutex for a scope; an abandoned mutex (its holder
  // died) counts as taken: every step under it leaves the table whole.
  class Lock {
   public:
    explicit Lock(HolderTable& table);
    ~Lock();
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    HANDLE mutex_;
  };

  // Under the lock: an entry for the calling process and `thread` with the
  // count 0, taken from the free entries, those that count nothing and those
  // of ended processes; null when every entry counts for a live process.
  // Whoever holds an entry keeps its count above 0 while it needs it.
  Entry* claim(DWORD thread);
  // Under the lock: the calling process's entry, claimed when it has none.
  Entry* own();
  // Under the lock.
  void free(Entry* entry);
  // Under the lock: makes `entry` the calling process's and `thread`'s with
  // the count 0, whoever had it.
  static void assign(Entry& entry, DWORD thread);
  // The entry at `index` (below the table's size).
  Entry& at(std::uint32_t index) { return entries_[index]; }
  // Whether `entry` is the calling process's.
  static bool isOwn(const Entry& entry);

  // Whether the process of a taken entry still runs (a zombie has ended).
  static bool alive(const Entry& entry);

  // The live entries other than `except` that count something: how many,
  // and the sum of their counts.
  struct Others {
    std::uint32_t entries = 0;
    std::int64_t count = 0;
  };
  Others others(const Entry* except) const;

  bool isOpen() const { return entries_ != nullptr; }

 private:
  void close();

  HANDLE mapping_ = nullptr;
  HANDLE mutex_ = nullptr;
  Entry* entries_ = nullptr;
  std::uint32_t size_ = 0;
};

}  // namespace Pool
