#pragma once
// The process's table of HANDLE values. Every kernel object a HANDLE names
// (mutexes, events, semaphores, file mappings, processes, files, ...) is a
// HandleObject held by shared_ptr: CloseHandle drops the table's reference,
// and a call in progress on another thread keeps the object alive until it
// returns. Other layers plug in their own kinds by deriving from
// HandleObject and registering instances with insert_handle.

#include <atomic>
#include <cstdint>
#include <memory>
#include <typeinfo>

#include "platform/futex.h"
#include "platform/win_types.h"

namespace platform {

// What a non-blocking attempt on a waitable object gave.
enum class WaitOutcome { Acquired, Abandoned, NotReady };

class HandleObject {
 public:
  virtual ~HandleObject();

  // --- waiting (WaitForSingleObject / WaitForMultipleObjects) ---
  // Objects that can be waited for return true and implement try_acquire.
  virtual bool waitable() const { return false; }
  // Takes the object when it is signalled (consuming an auto-reset event or
  // a semaphore unit, owning a mutex); never blocks.
  virtual WaitOutcome try_acquire() { return WaitOutcome::NotReady; }
  // Whether try_acquire would succeed now, without taking anything.
  virtual bool ready() { return false; }
  // Gives back what a successful try_acquire took (wait-all that could not
  // take every object).
  virtual void undo_acquire() {}
  // A word that changes whenever the object may have become signalled, so a
  // waiter can sleep on it; null when the object can only be polled.
  virtual std::atomic<std::uint32_t>* wake_word() { return nullptr; }
  // Count of sleepers on wake_word (signallers skip the wake-up when 0).
  virtual std::atomic<std::uint32_t>* sleeper_count() { return nullptr; }
  // True when the object can become signalled without its wake word
  // changing (an owner that died, a process that ended): sleeps are sliced.
  virtual bool needs_polling() const { return false; }
  // A single-object wait; the default sleeps on wake_word.
  virtual DWORD wait_one(Deadline deadline);

  // --- other layers ---
  // The descriptor behind a file handle (CreateFileMapping of a file); -1 otherwise.
  virtual int native_fd() const { return -1; }
};

void SetLastErrorInvalidHandle();

// Registers `object` and returns its new handle (never null or INVALID_HANDLE_VALUE).
HANDLE insert_handle(std::shared_ptr<HandleObject> object);

// The object of `handle`, or null with the last error ERROR_INVALID_HANDLE.
std::shared_ptr<HandleObject> find_handle(HANDLE handle);

// The object of `handle` when it is a T, else null with ERROR_INVALID_HANDLE.
template <class T>
std::shared_ptr<T> find_handle_as(HANDLE handle) {
  std::shared_ptr<T> object = std::dynamic_pointer_cast<T>(find_handle(handle));
  if (!object) SetLastErrorInvalidHandle();
  return object;
}

namespace detail {

// Handles removed so far. Handle values are never reused, so a handle
// found while none was removed since is found again without the table's
// lock: each thread keeps its last few. A cached entry holds its object
// weakly, so a CloseHandle still ends the object at once.
extern std::atomic<std::uint64_t> g_removals;

struct CachedHandle {
  std::uintptr_t value = 0;
  std::uint64_t removals = 0;
  HandleObject* object = nullptr;  // alive while `removals` is current
  const std::type_info* type = nullptr;  // null: not to be borrowed
  std::weak_ptr<HandleObject> weak;
};
constexpr std::size_t kCachedHandles = 8;
inline std::size_t slot_of(std::uintptr_t value) { return (value >> 2) % kCachedHandles; }

// One per thread, never freed: a record goes back to the pool when its
// thread ends. Reached through a plain pointer, since a thread_local with a
// destructor costs a TLS look-up on every access.
struct ThreadHandles {
  std::atomic<HandleObject*> borrowed{nullptr};  // the object of an open borrow
  std::atomic<bool> in_use{true};
  ThreadHandles* next = nullptr;
  CachedHandle cached[kCachedHandles];
};
// Initial-exec: the library is linked, not loaded late.
extern __thread ThreadHandles* t_handles __attribute__((tls_model("initial-exec")));

// A borrow publishes its object and then looks at g_removals; a removal
// bumps g_removals and then looks at the published objects. The removal
// pays for the fence on every thread's behalf with the kernel's expedited
// memory barrier, so a borrow is plain stores and loads. Without that
// barrier the cache records no type and nothing is borrowed.
extern std::atomic<bool> g_asymmetric;

}  // namespace detail

// A look-up for a short use on the calling thread that never blocks: the
// object is not destroyed before the borrow ends, and no reference count is
// touched (a mutex's wait and release are otherwise mostly that). Empty
// when the handle is not among the thread's recent ones or the thread has a
// borrow open: find_handle then.
class BorrowedHandle {
 public:
  explicit BorrowedHandle(HANDLE handle) {
    const std::uintptr_t value = reinterpret_cast<std::uintptr_t>(handle);
    detail::ThreadHandles* handles = detail::t_handles;
    if (!handles || value == 0) return;
    const detail::CachedHandle& slot = handles->cached[detail::slot_of(value)];
    if (slot.value != value || handles->borrowed.load(std::memory_order_relaxed)) return;
    handles->borrowed.store(slot.object, std::memory_order_relaxed);
    std::atomic_signal_fence(std::memory_order_seq_cst);  // the removal's barrier does the rest
    if (slot.removals != detail::g_removals.load(std::memory_order_acquire)) {
      handles->borrowed.store(nullptr, std::memory_order_release);
      return;
    }
    borrowed_ = &handles->borrowed;
    object_ = slot.object;
    type_ = slot.type;
  }
  ~BorrowedHandle() {
    if (borrowed_) borrowed_->store(nullptr, std::memory_order_release);
  }
  BorrowedHandle(const BorrowedHandle&) = delete;
  BorrowedHandle& operator=(const BorrowedHandle&) = delete;

  // The object when its dynamic type is exactly T (one comparison, where a
  // dynamic cast walks the type's bases), else null.
  template <class T>
  T* get_exactly() const {
    return type_ == &typeid(T) ? static_cast<T*>(object_) : nullptr;
  }

 private:
  std::atomic<HandleObject*>* borrowed_ = nullptr;
  HandleObject* object_ = nullptr;
  const std::type_info* type_ = nullptr;
};

// Removes `handle` from the table; the object is destroyed with its last
// reference. False with ERROR_INVALID_HANDLE for an unknown handle.
bool remove_handle(HANDLE handle);

// Number of open handles (tests look for leaks with it).
std::size_t open_handle_count();

// The pseudo-handles of GetCurrentProcess and GetCurrentThread.
HANDLE current_process_pseudo_handle();
HANDLE current_thread_pseudo_handle();

}  // namespace platform

// Closes any handle of the table; the pseudo-handles close as a no-op.
BOOL CloseHandle(HANDLE handle);

// Another handle of the same object in this process (source and target
// process must both be GetCurrentProcess()).
constexpr DWORD DUPLICATE_CLOSE_SOURCE = 0x1;
constexpr DWORD DUPLICATE_SAME_ACCESS = 0x2;
BOOL DuplicateHandle(HANDLE source_process, HANDLE source, HANDLE target_process, HANDLE* target,
                     DWORD desired_access, BOOL inherit, DWORD options);
