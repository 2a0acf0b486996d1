#pragma once
// Win32 mutexes, events and semaphores, named ("Global\X") or not, shared
// between processes, and the waits for them.
//
// A mutex is a robust process-shared pthread mutex: it is recursive for its
// owning thread, and when the owning thread or process dies the next waiter
// gets it with WAIT_ABANDONED_0. Events and semaphores keep their state in
// atomics beside a futex word that every change bumps, so waiters in any
// process sleep on it; a wait for several objects sleeps on all their words
// at once (slicing the sleep where an object can change silently).
//
// The security attributes the callers pass are not applied: every named
// object is created with mode 0660 for the vault's account and group, not
// for everyone, in a folder only the vault's accounts may write
// (shared_segment.h). An open waits for another process that holds the
// name's holder table as long as that process holds it (a process stopped
// inside it holds it until it runs again); open_mutex has a deadline.

#include <memory>
#include <vector>

#include "platform/futex.h"
#include "platform/handle_table.h"
#include "platform/win_time.h"  // Sleep
#include "platform/win_types.h"

constexpr DWORD MAXIMUM_WAIT_OBJECTS = 64;
constexpr DWORD SYNCHRONIZE = 0x00100000;
constexpr DWORD MUTEX_ALL_ACCESS = 0x001F0001;
constexpr DWORD EVENT_ALL_ACCESS = 0x001F0003;
constexpr DWORD EVENT_MODIFY_STATE = 0x0002;
constexpr DWORD SEMAPHORE_ALL_ACCESS = 0x001F0003;
constexpr DWORD SEMAPHORE_MODIFY_STATE = 0x0002;

HANDLE CreateMutexA(SECURITY_ATTRIBUTES* attributes, BOOL initial_owner, const char* name);
HANDLE OpenMutexA(DWORD desired_access, BOOL inherit, const char* name);
BOOL ReleaseMutex(HANDLE mutex);

HANDLE CreateEventA(SECURITY_ATTRIBUTES* attributes, BOOL manual_reset, BOOL initial_state, const char* name);
HANDLE OpenEventA(DWORD desired_access, BOOL inherit, const char* name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);

HANDLE CreateSemaphoreA(SECURITY_ATTRIBUTES* attributes, LONG initial_count, LONG maximum_count, const char* name);
HANDLE OpenSemaphoreA(DWORD desired_access, BOOL inherit, const char* name);
BOOL ReleaseSemaphore(HANDLE semaphore, LONG release_count, LONG* previous_count);

// WAIT_OBJECT_0, WAIT_ABANDONED_0 (a mutex whose owner died), WAIT_TIMEOUT,
// or WAIT_FAILED with the last error set.
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);

// Wait for any (the lowest-numbered signalled object wins: WAIT_OBJECT_0 + i
// or WAIT_ABANDONED_0 + i) or for all of `count` objects. Wait-all takes the
// objects one after another once all are signalled and gives back what it
// took when one is snatched meanwhile, so it never holds a part of them.
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL wait_all, DWORD milliseconds);

namespace platform {

// CreateMutexA (`create`; never taken at once) or OpenMutexA, that gives up
// at `deadline` where another process holds the name's holder table: null
// with ERROR_TIMEOUT, named_object_reason naming the entry.
HANDLE open_mutex(const char* name, bool create, Deadline deadline);

// One pass of a wait for any (or all) of `objects` without sleeping: what
// WaitForMultipleObjects would return now, or WAIT_TIMEOUT when it would
// sleep. Other waits over the handle table (sockets beside events) build on it.
DWORD try_wait_objects(const std::vector<std::shared_ptr<HandleObject>>& objects, bool wait_all);

// A mutex or semaphore held by its object, for locks taken so often that
// the handle table's look-up shows: the same operations as through the
// handle, which stays open beside it.
class SyncRef {
 public:
  SyncRef() = default;
  // Empty (false) when `handle` is not a mutex or semaphore.
  explicit SyncRef(HANDLE handle);
  explicit operator bool() const { return kind_ != Kind::None; }

  DWORD wait(DWORD milliseconds);  // as WaitForSingleObject
  bool release_mutex();            // as ReleaseMutex
  bool release_semaphore(LONG release_count);  // as ReleaseSemaphore

 private:
  enum class Kind { None, Mutex, Semaphore };
  std::shared_ptr<HandleObject> object_;
  Kind kind_ = Kind::None;
};

}  // namespace platform
