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
