#include "formats/mount_lock.h"

#include <cctype>
#include <stdexcept>

#include "foundation/error.h"
#include "platform/handle_table.h"
#include "platform/last_error.h"
#include "platform/shared_segment.h"
#include "platform/sync_objects.h"

namespace Pool {

namespace {

std::string mutexName(const std::string& taskGuid) {
  std::string key = taskGuid.size() == 38 ? taskGuid.substr(1, 36) : taskGuid;
  for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return "Global\\TaskMount_" + key;
}

// The mount mutex of `name`, made or opened; raises naming the error and its reason.
HANDLE openMutex(const std::string& name) {
  HANDLE mutex = CreateMutexA(nullptr, FALSE, name.c_str());
  if (!mutex) {
    const DWORD error = GetLastError();
    throw std::runtime_error(
        VaultUtilities::formatMessage("Failed to create Mutex %s. (%d)", name.c_str(), static_cast<int>(error)) +
        platform::named_object_reason_text(error));
  }
  return mutex;
}

// Takes `mutex` without waiting: false where another holds it; raises,
// having closed it, where the wait itself failed.
bool takeAtOnce(HANDLE mutex, const std::string& name) {
  const DWORD waited = WaitForSingleObject(mutex, 0);
  if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED_0) return true;
  const DWORD error = GetLastError();
  CloseHandle(mutex);
  if (waited == WAIT_TIMEOUT) return false;
  throw std::runtime_error(
      VaultUtilities::formatMessage("Failed to take Mutex %s. (%d)", name.c_str(), static_cast<int>(error)));
}

}  // namespace

MountLock::MountLock(const std::string& taskGuid) {
  const std::string name = mutexName(taskGuid);
  mutex_ = openMutex(name);
  if (!takeAtOnce(mutex_, name)) {
    mutex_ = nullptr;
    throw std::runtime_error("Task " + taskGuid + " is being mounted by another process");
  }
}

MountLock::~MountLock() {
  ReleaseMutex(mutex_);
  CloseHandle(mutex_);
}

bool MountLock::heldElsewhere(const std::string& taskGuid) {
  // Only a mutex that another holds is a mount under way; an open or a wait
  // that failed is no answer, and is raised with its reason.
  const std::string name = mutexName(taskGuid);
  HANDLE mutex = openMutex(name);
  if (!takeAtOnce(mutex, name)) return true;
  ReleaseMutex(mutex);
  CloseHandle(mutex);
  return false;
}

}  // namespace Pool
