/*
 * Waits for the mutex in the constructor and releases it in the destructor, so the lock lasts as
 * long as the object.
 */
#include "jobs/lock_mutex.h"

#include <stdexcept>

#include "foundation/error.h"
#include "logging/log_show.h"
#include "platform/last_error.h"
#include "platform/sync_objects.h"

LockMutex::LockMutex(HANDLE mutex, DWORD timeoutMs) : mutex_(nullptr) {
  if (!mutex) return;
  switch (WaitForSingleObject(mutex, timeoutMs)) {
    case WAIT_OBJECT_0:
    case WAIT_ABANDONED_0:
      // Set only after the wait succeeded, so the destructor never releases a mutex it did not
      // get.
      mutex_ = mutex;
      return;
    case WAIT_TIMEOUT:
      throw std::runtime_error("Timeout when waiting for access to the mutex.");
    default:
      throw std::runtime_error(VaultUtilities::formatMessage("Failed to wait for access to the mutex (%d)",
                                                             static_cast<int>(GetLastError())));
  }
}

LockMutex::~LockMutex() {
  // An exception leaving a destructor would end the program, so errors are logged instead.
  try {
    if (mutex_ && !ReleaseMutex(mutex_)) {
      log_show(1, 4098, "Failed to release mutex object.(%d)", static_cast<int>(GetLastError()));
    }
  } catch (const std::exception& e) {
    log_show(1, 4099, "Error in LockMutex::~LockMutex: %s", e.what());
  } catch (...) {
    log_show(1, 4099, "%s", "Unknown error in LockMutex::~LockMutex");
  }
}
