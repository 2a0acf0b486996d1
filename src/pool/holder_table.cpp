/*
 * Keeps a table of counting processes in named shared memory and works out which entries still
 * belong to a live one. open maps the table, claim or own hands out an entry, the holder raises
 * its count, and others adds up what the rest hold. The process field decides whether an entry is
 * taken: assign writes it last and free clears it first, so readers without the lock skip an entry
 * in the making.
 */
#include "pool/holder_table.h"

#include <stdexcept>

#include "foundation/error.h"
#include "platform/file_mapping.h"
#include "platform/handle_table.h"
#include "platform/last_error.h"
#include "platform/process.h"
#include "platform/sync_objects.h"

namespace Pool {

namespace {

// The calling process's stamp, read once per process (a forked child reads its own).
const platform::TaskStamp& ownStamp() {
  thread_local platform::TaskStamp stamp;
  // Kept per thread, so no lock guards it; a fork changes the process id and so brings a new read.
  if (stamp.process != GetCurrentProcessId()) stamp = platform::own_process_stamp();
  return stamp;
}

}  // namespace

bool HolderTable::open(const std::string& name, std::uint32_t entries, const std::string& mutexName) {
  close();
  const DWORD bytes = static_cast<DWORD>(sizeof(Entry) * entries);
  // A new table starts zeroed: every entry free.
  mapping_ = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, bytes, name.c_str());
  void* view = mapping_ ? MapViewOfFile(mapping_, FILE_MAP_WRITE, 0, 0, bytes) : nullptr;
  if (view && !mutexName.empty()) mutex_ = CreateMutexA(nullptr, FALSE, mutexName.c_str());
  if (!view || (!mutexName.empty() && !mutex_)) {
    // Read before the calls below can replace it. The view is not in entries_ yet, so close would
    // not unmap it.
    const DWORD error = GetLastError();
    if (view) UnmapViewOfFile(view);
    close();
    SetLastError(error);
    return false;
  }
  entries_ = static_cast<Entry*>(view);
  size_ = entries;
  return true;
}

HolderTable::~HolderTable() { close(); }

// Copes with a table opened in part. Entries of this process are not freed here and stay in the
// shared memory while others map it.
void HolderTable::close() {
  if (entries_) UnmapViewOfFile(entries_);
  if (mapping_) CloseHandle(mapping_);
  if (mutex_) CloseHandle(mutex_);
  entries_ = nullptr;
  mapping_ = mutex_ = nullptr;
  size_ = 0;
}

HolderTable::Lock::Lock(HolderTable& table) : mutex_(nullptr) {
  if (!table.mutex_) return;
  const DWORD result = WaitForSingleObject(table.mutex_, INFINITE);
  if (result != WAIT_OBJECT_0 && result != WAIT_ABANDONED_0) {
    throw std::runtime_error(
        VaultUtilities::formatMessage("Could not lock a holder table (Error #%d)", static_cast<int>(GetLastError())));
  }
  // The handle is borrowed, so the table has to stay open until the scope ends.
  mutex_ = table.mutex_;
}

HolderTable::Lock::~Lock() {
  if (mutex_) ReleaseMutex(mutex_);
}

HolderTable::Entry* HolderTable::claim(DWORD thread) {
  for (std::uint32_t i = 0; i < size_; ++i) {
    Entry& entry = entries_[i];
    // Taken while its process lives and counts something.
    if (entry.process.load() != 0 && entry.count.load() > 0 && alive(entry)) continue;
    assign(entry, thread);
    // The count is still 0, so the next claim may hand out the same entry unless the caller raises
    // it under the lock.
    return &entry;
  }
  return nullptr;
}

void HolderTable::assign(Entry& entry, DWORD thread) {
  entry.process.store(0);
  entry.thread.store(thread);
  entry.startTicks.store(ownStamp().start);
  entry.namespaces.store(ownStamp().namespaces);
  entry.count.store(0);
  entry.process.store(GetCurrentProcessId());  // last: a half-made entry stays free
}

bool HolderTable::isOwn(const Entry& entry) {
  return entry.process.load() == GetCurrentProcessId() && entry.startTicks.load() == ownStamp().start &&
         entry.namespaces.load() == ownStamp().namespaces;
}

HolderTable::Entry* HolderTable::own() {
  for (std::uint32_t i = 0; i < size_; ++i) {
    // An entry found here keeps its count and thread, unlike a claimed one, which starts at 0.
    if (isOwn(entries_[i])) return &entries_[i];
  }
  return claim(GetCurrentThreadId());
}

void HolderTable::free(Entry* entry) {
  if (!entry) return;
  entry->process.store(0);
  entry->count.store(0);
}

// A holder not known gone (of another PID namespace, hidden by /proc) counts.
bool HolderTable::alive(const Entry& entry) {
  platform::TaskStamp holder;
  holder.process = entry.process.load();
  holder.namespaces = entry.namespaces.load();
  holder.start = entry.startTicks.load();
  return holder.process != 0 && !platform::known_gone(holder);
}

HolderTable::Others HolderTable::others(const Entry* except) const {
  Others found;
  for (std::uint32_t i = 0; i < size_; ++i) {
    const Entry& entry = entries_[i];
    // For live entries counting 2, 0 and 3 the answer is two entries and a count of 5.
    if (&entry == except || entry.process.load() == 0 || entry.count.load() <= 0 || !alive(entry)) continue;
    ++found.entries;
    found.count += entry.count.load();
  }
  return found;
}

}  // namespace Pool
