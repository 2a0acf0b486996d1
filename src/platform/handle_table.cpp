#include "platform/handle_table.h"

#include "platform/file_api.h"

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
  Table& t = table();
  {
    std::lock_guard<std::mutex> lock(t.mutex);
    auto it = t.objects.find(reinterpret_cast<std::uintptr_t>(handle));
    if (it != t.objects.end()) return it->second;
  }
  SetLastError(ERROR_INVALID_HANDLE);
  return nullptr;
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
