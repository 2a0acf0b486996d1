/*
 * Maps HANDLE values to shared objects under one mutex, with a small cache per thread in front
 * that needs no lock. A look-up tries the thread's slot, valid while g_removals still equals the
 * count stored there, then the locked map, and refills the slot. Removal keeps a fixed order:
 * erase the entry, bump g_removals, issue a barrier, wait until no other thread has the object
 * published as borrowed, and then drop the table's reference. Thread records form a list that only
 * grows, so it is walked without a lock.
 */
#include "platform/handle_table.h"

#include "platform/file_api.h"

#include <linux/membarrier.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <typeinfo>
#include <unordered_map>
#include <vector>

#include "platform/last_error.h"

namespace platform {

namespace detail {
std::atomic<std::uint64_t> g_removals{0};
std::atomic<bool> g_asymmetric{false};
// Null until the thread's first find_handle; until then a BorrowedHandle comes out empty.
__thread ThreadHandles* t_handles = nullptr;
}  // namespace detail

namespace {

struct Table {
  std::mutex mutex;
  std::unordered_map<std::uintptr_t, std::shared_ptr<HandleObject>> objects;
  std::uintptr_t next = 0x1000;  // values never reused within a process
};

Table& table() {
  static Table* instance = new Table;  // outlives static destructors that close handles
  return *instance;
}

using detail::CachedHandle;
using detail::g_asymmetric;
using detail::g_removals;
using detail::kCachedHandles;
using detail::t_handles;
using detail::ThreadHandles;

std::atomic<ThreadHandles*> g_threads{nullptr};
pthread_key_t g_thread_end_key;

bool membarrier(int command) { return ::syscall(SYS_membarrier, command, 0, 0) == 0; }

// Runs as the pthread key's destructor. in_use is cleared last, with release order, so the next
// thread to claim the record finds it emptied; t_handles is reset so that a look-up from a later
// destructor attaches again.
void thread_ended(void* record) {
  auto* handles = static_cast<ThreadHandles*>(record);
  for (CachedHandle& slot : handles->cached) slot = CachedHandle{};
  handles->borrowed.store(nullptr);
  if (t_handles == handles) t_handles = nullptr;
  handles->in_use.store(false, std::memory_order_release);
}

void forked_child() {
  // The other threads are not in this process: nothing of theirs is borrowed.
  for (ThreadHandles* h = g_threads.load(); h; h = h->next) {
    if (h == t_handles) continue;
    h->borrowed.store(nullptr);
    h->in_use.store(false);
  }
  // The registration belongs to the parent's address space; without it
  // nothing cached may be borrowed.
  if (g_asymmetric.load() && !membarrier(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED)) {
    g_asymmetric.store(false);
    for (ThreadHandles* h = g_threads.load(); h; h = h->next) {
      // With no type, get_exactly gives null, so no cached entry can be used through a borrow.
      for (CachedHandle& slot : h->cached) slot.type = nullptr;
    }
  }
}

ThreadHandles* attach_thread() {
  static const bool set_up = [] {
    ::pthread_key_create(&g_thread_end_key, thread_ended);
    ::pthread_atfork(nullptr, nullptr, forked_child);
    g_asymmetric.store(membarrier(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED));
    return true;
  }();
  (void)set_up;
  ThreadHandles* handles = nullptr;
  for (ThreadHandles* h = g_threads.load(std::memory_order_acquire); h && !handles; h = h->next) {
    // Reset for each record, because a failed exchange writes the value it found into it.
    bool free = false;
    if (h->in_use.compare_exchange_strong(free, true)) handles = h;
  }
  if (!handles) {
    handles = new ThreadHandles;
    handles->next = g_threads.load();
    while (!g_threads.compare_exchange_weak(handles->next, handles)) {
    }
  }
  t_handles = handles;
  ::pthread_setspecific(g_thread_end_key, handles);
  return handles;
}

ThreadHandles& thread_handles() { return t_handles ? *t_handles : *attach_thread(); }

CachedHandle& cache_slot(ThreadHandles& handles, std::uintptr_t value) { return handles.cached[detail::slot_of(value)]; }

// Waits until no other thread has `object` borrowed; a borrow never blocks,
// so this is short.
void wait_until_unborrowed(const HandleObject* object) {
  ThreadHandles* head = g_threads.load(std::memory_order_acquire);
  if (!head) return;  // nobody ever looked a handle up
  if (!g_asymmetric.load(std::memory_order_relaxed)) {
    std::atomic_thread_fence(std::memory_order_seq_cst);
  } else if (!membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED) &&
             !(membarrier(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED) && membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED))) {
    membarrier(MEMBARRIER_CMD_GLOBAL);
  }
  const ThreadHandles* self = t_handles;
  for (ThreadHandles* h = head; h; h = h->next) {
    // A thread that closes a handle while it holds a borrow of the object would otherwise wait for
    // itself.
    if (h == self) continue;
    while (h->borrowed.load(std::memory_order_acquire) == object) std::this_thread::yield();
  }
}

}  // namespace

HandleObject::~HandleObject() = default;

void SetLastErrorInvalidHandle() { SetLastError(ERROR_INVALID_HANDLE); }

HANDLE insert_handle(std::shared_ptr<HandleObject> object) {
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  // Values run 0x1000, 0x1004 and so on. slot_of drops the two low zero bits, so neighbours land
  // in different cache slots, while 0x1020 shares slot 0 with 0x1000.
  std::uintptr_t value = t.next;
  t.next += 4;  // multiples of four, as Windows hands them out
  t.objects.emplace(value, std::move(object));
  return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<HandleObject> find_handle(HANDLE handle) {
  const std::uintptr_t value = reinterpret_cast<std::uintptr_t>(handle);
  CachedHandle& slot = cache_slot(thread_handles(), value);
  // An empty slot has value 0, which a null handle would match.
  if (value != 0 && slot.value == value && slot.removals == g_removals.load(std::memory_order_acquire)) {
    if (std::shared_ptr<HandleObject> object = slot.weak.lock()) return object;
  }
  Table& t = table();
  std::shared_ptr<HandleObject> found;
  std::uint64_t removals = 0;
  {
    std::lock_guard<std::mutex> lock(t.mutex);
    // Read under the lock that remove_handle holds when it bumps the count, so the stamp and the
    // entry found belong to the same state of the map. Read later, it could mark a handle removed
    // in between as current.
    removals = g_removals.load(std::memory_order_relaxed);
    auto it = t.objects.find(value);
    if (it != t.objects.end()) found = it->second;
  }
  if (!found) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  slot.value = value;
  slot.removals = removals;
  slot.object = found.get();
  const HandleObject& object = *found;
  // typeid of a reference gives the dynamic type, which get_exactly compares by address.
  slot.type = g_asymmetric.load(std::memory_order_relaxed) ? &typeid(object) : nullptr;
  slot.weak = found;
  return found;
}

bool remove_handle(HANDLE handle) {
  std::shared_ptr<HandleObject> victim;  // destroyed outside the table's lock
  Table& t = table();
  {
    std::lock_guard<std::mutex> lock(t.mutex);
    auto it = t.objects.find(reinterpret_cast<std::uintptr_t>(handle));
    if (it == t.objects.end()) {
      SetLastError(ERROR_INVALID_HANDLE);
      return false;
    }
    victim = std::move(it->second);
    t.objects.erase(it);
    // Bumped before the borrows are looked at: a borrower that publishes its object afterwards
    // sees the new count and backs off, and one that published earlier is seen by the wait below.
    g_removals.fetch_add(1);
  }
  // victim still owns the table's reference here and releases it on return, after the last borrow
  // has ended.
  wait_until_unborrowed(victim.get());
  return true;
}

std::size_t open_handle_count() {
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  return t.objects.size();
}

// -1 and -2 are not multiples of four, so no table value equals them.
HANDLE current_process_pseudo_handle() { return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1)); }
HANDLE current_thread_pseudo_handle() { return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-2)); }

DWORD HandleObject::wait_one(Deadline deadline) {
  std::atomic<std::uint32_t>* word = wake_word();
  std::atomic<std::uint32_t>* sleepers = sleeper_count();
  for (;;) {
    // Read before try_acquire, so a signal that comes after a failed attempt has already changed
    // the word and the sleep ends at once.
    std::uint32_t seen = word ? word->load() : 0;
    switch (try_acquire()) {
      case WaitOutcome::Acquired: return WAIT_OBJECT_0;
      case WaitOutcome::Abandoned: return WAIT_ABANDONED_0;
      case WaitOutcome::NotReady: break;
    }
    // Checked after an attempt, so a zero timeout still takes an object that is signalled.
    if (std::chrono::steady_clock::now() >= deadline) return WAIT_TIMEOUT;
    Deadline until = deadline;
    if (needs_polling() || !word) {
      Deadline slice = std::chrono::steady_clock::now() + std::chrono::milliseconds(5);
      if (slice < until) until = slice;
    }
    if (word) {
      if (sleepers) sleepers->fetch_add(1);
      // Re-check after announcing the sleep: a signaller that saw no sleeper
      // changed the word before we read it again.
      if (word->load() == seen && !ready()) futex_wait(word, seen, until);
      if (sleepers) sleepers->fetch_sub(1);
    } else {
      // A count of 0 takes futex_wait_any to its 2 ms sleep, so objects without a wake word are
      // polled at that pace and not every 5 ms.
      futex_wait_any(nullptr, nullptr, 0, until);
    }
  }
}

}  // namespace platform

BOOL CloseHandle(HANDLE handle) {
  if (handle == platform::current_process_pseudo_handle() || handle == platform::current_thread_pseudo_handle()) {
    return TRUE;
  }
  // File handles live in the file layer's own table.
  if (platform::is_file_handle(handle)) return platform::file_close(handle);
  return platform::remove_handle(handle) ? TRUE : FALSE;
}

BOOL DuplicateHandle(HANDLE source_process, HANDLE source, HANDLE target_process, HANDLE* target,
                     DWORD /*desired_access*/, BOOL /*inherit*/, DWORD options) {
  if (source_process != platform::current_process_pseudo_handle() ||
      target_process != platform::current_process_pseudo_handle() || !target) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::shared_ptr<platform::HandleObject> object = platform::find_handle(source);
  if (!object) return FALSE;
  *target = platform::insert_handle(std::move(object));
  // The source goes last, so the object has an entry in the table throughout.
  if (options & DUPLICATE_CLOSE_SOURCE) platform::remove_handle(source);
  return TRUE;
}
