#include "platform/handle_table.h"

#include "platform/file_api.h"

#include <atomic>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/last_error.h"

namespace platform {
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

// Handles removed so far. Handle values are never reused, so a handle a
// thread found is found again without the table's lock while none was
// removed: each thread keeps its last few, the objects held weakly, so a
// CloseHandle still ends an object at once.
std::atomic<std::uint64_t> g_removals{0};

struct CachedHandle {
  std::uintptr_t value = 0;
  std::uint64_t removals = 0;
  std::weak_ptr<HandleObject> object;
};
constexpr std::size_t kCachedHandles = 8;
// Initial-exec, as the thread's ids: the general model's look-up would cost
// about as much as what the cache saves.
__attribute__((tls_model("initial-exec"))) thread_local CachedHandle t_cached[kCachedHandles];

CachedHandle& cache_slot(std::uintptr_t value) { return t_cached[(value >> 2) % kCachedHandles]; }

}  // namespace

HandleObject::~HandleObject() = default;

void SetLastErrorInvalidHandle() { SetLastError(ERROR_INVALID_HANDLE); }

HANDLE insert_handle(std::shared_ptr<HandleObject> object) {
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  std::uintptr_t value = t.next;
  t.next += 4;  // multiples of four, as Windows hands them out
  t.objects.emplace(value, std::move(object));
  return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<HandleObject> find_handle(HANDLE handle) {
  const std::uintptr_t value = reinterpret_cast<std::uintptr_t>(handle);
  CachedHandle& slot = cache_slot(value);
  if (value != 0 && slot.value == value && slot.removals == g_removals.load(std::memory_order_acquire)) {
    if (std::shared_ptr<HandleObject> object = slot.object.lock()) return object;
  }
  Table& t = table();
  std::shared_ptr<HandleObject> found;
  std::uint64_t removals = 0;
  {
    std::lock_guard<std::mutex> lock(t.mutex);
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
  slot.object = found;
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
    g_removals.fetch_add(1, std::memory_order_release);
  }
  return true;
}

std::size_t open_handle_count() {
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  return t.objects.size();
}

HANDLE current_process_pseudo_handle() { return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1)); }
HANDLE current_thread_pseudo_handle() { return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-2)); }

DWORD HandleObject::wait_one(Deadline deadline) {
  std::atomic<std::uint32_t>* word = wake_word();
  std::atomic<std::uint32_t>* sleepers = sleeper_count();
  for (;;) {
    std::uint32_t seen = word ? word->load() : 0;
    switch (try_acquire()) {
      case WaitOutcome::Acquired: return WAIT_OBJECT_0;
      case WaitOutcome::Abandoned: return WAIT_ABANDONED_0;
      case WaitOutcome::NotReady: break;
    }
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
  if (options & DUPLICATE_CLOSE_SOURCE) platform::remove_handle(source);
  return TRUE;
}
