/*
 * Takes two named mutexes, one for a task name under a computer and one for a GUID, and holds them
 * for the object's lifetime. The constructor works out both names and calls take for each in a
 * fixed order, so two lockers cannot each hold what the other waits for. take spends one time
 * limit on opening and waiting, and release undoes whatever was taken.
 */
#include "formats/task_row_lock.h"

#include <cctype>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "config/global_setting_helper_adapter.h"
#include "formats/task_folder.h"
#include "foundation/error.h"
#include "platform/fnv_hash.h"
#include "platform/futex.h"
#include "platform/handle_table.h"
#include "platform/last_error.h"
#include "platform/shared_segment.h"
#include "platform/sync_objects.h"

namespace Pool {
namespace {

constexpr std::uint32_t kDefaultTimeout = 120000;

// A setting equal to INFINITE makes take wait without end.
DWORD timeout() {
  std::uint32_t value = kDefaultTimeout;
  CGlobalSettingHelperAdapter<CRegFactoryRetriever>()->getGlobalSetting("InternalSyncLockTimeout", value,
                                                                        kDefaultTimeout);
  return static_cast<DWORD>(value);
}

}  // namespace

TaskRowLock::TaskRowLock(const std::string& taskGuid, std::uint32_t computerId, const std::string& taskName) {
  std::string name = taskName;
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Sixteen hexadecimal digits and the closing zero.
  char hash[17];
  std::snprintf(hash, sizeof hash, "%016llx", static_cast<unsigned long long>(platform::fnv1a(name)));
  take("Global\\TaskRows_" + std::to_string(computerId) + "_" + hash, computer_);
  try {
    take("Global\\TaskRow_" + bareTaskGuid(taskGuid), guid_);
  } catch (...) {
    // The destructor does not run for an object whose constructor throws, so the first mutex has
    // to be given back here.
    release();
    throw;
  }
}

TaskRowLock::~TaskRowLock() { release(); }

void TaskRowLock::take(const std::string& name, HANDLE& mutex) {
  // Read anew for each name, and each gets the full limit: with 120000 ms a constructor may take
  // up to about 240000 ms.
  const DWORD limit = timeout();
  const auto start = std::chrono::steady_clock::now();
  const platform::Deadline deadline =
      limit == INFINITE ? platform::Deadline::max() : start + std::chrono::milliseconds(limit);
  // A process stopped inside the name's holder table holds the open no
  // longer than the lock's wait.
  HANDLE made = platform::open_mutex(name.c_str(), true, deadline);
  if (!made) {
    const DWORD error = GetLastError();
    // What is wrong with the name's entry, where that refused it.
    const std::string reason = platform::named_object_reason_text(error);
    if (error == ERROR_TIMEOUT) {
      throw std::runtime_error(VaultUtilities::formatMessage(
          "Could not obtain the task row lock %s: timeout after %u ms (InternalSyncLockTimeout)%s", name.c_str(),
          static_cast<unsigned>(limit), reason.c_str()));
    }
    throw std::runtime_error(VaultUtilities::formatMessage("Failed to create Mutex %s. (%d)%s", name.c_str(),
                                                           static_cast<int>(error), reason.c_str()));
  }
  DWORD left = limit;
  if (limit != INFINITE) {
    const auto spent =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    // What the open used comes off the wait: 5000 ms of 120000 leave 115000. An open that used it
    // all leaves 0, where the subtraction would wrap to a huge wait; a free mutex is still
    // obtained with 0.
    left = spent >= limit ? 0 : limit - static_cast<DWORD>(spent);
  }
  const DWORD waited = WaitForSingleObject(made, left);
  // An abandoned mutex now belongs to this thread, its last holder having ended without releasing
  // it, so it counts as taken.
  if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED_0) {
    // Saved first, because CloseHandle may change the last error.
    const DWORD error = GetLastError();
    CloseHandle(made);
    if (waited == WAIT_TIMEOUT) {
      throw std::runtime_error(VaultUtilities::formatMessage(
          "Could not obtain the task row lock %s: timeout after %u ms (InternalSyncLockTimeout)", name.c_str(),
          static_cast<unsigned>(limit)));
    }
    throw std::runtime_error(VaultUtilities::formatMessage("Could not obtain the task row lock %s: error %u",
                                                           name.c_str(), static_cast<unsigned>(error)));
  }
  // Set only once the mutex is owned, so release never releases one that was merely opened.
  mutex = made;
}

void TaskRowLock::release() {
  // Last taken goes first. Empty handles are skipped and released ones cleared, so a constructor
  // that failed halfway is handled too.
  for (HANDLE* mutex : {&guid_, &computer_}) {
    if (!*mutex) continue;
    ReleaseMutex(*mutex);
    CloseHandle(*mutex);
    *mutex = nullptr;
  }
}

}  // namespace Pool
