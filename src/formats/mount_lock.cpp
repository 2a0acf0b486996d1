#include "formats/mount_lock.h"

#include <cctype>
#include <stdexcept>

#include "foundation/error.h"
#include "platform/handle_table.h"
#include "platform/last_error.h"
#include "platform/sync_objects.h"

namespace Pool {

MountLock::MountLock(const std::string& taskGuid) {
  std::string key = taskGuid.size() == 38 ? taskGuid.substr(1, 36) : taskGuid;
  for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::string name = "Global\\TaskMount_" + key;
  mutex_ = CreateMutexA(nullptr, FALSE, name.c_str());
  if (!mutex_) {
    throw std::runtime_error(VaultUtilities::formatMessage("Failed to create Mutex %s. (%d)", name.c_str(),
                                                           static_cast<int>(GetLastError())));
  }
  const DWORD waited = WaitForSingleObject(mutex_, 0);
  if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED_0) {
    CloseHandle(mutex_);
    throw std::runtime_error("Task " + taskGuid + " is being mounted by another process");
  }
}

MountLock::~MountLock() {
  ReleaseMutex(mutex_);
  CloseHandle(mutex_);
}

bool MountLock::heldElsewhere(const std::string& taskGuid) {
  try {
    MountLock probe(taskGuid);
    return false;
  } catch (const std::runtime_error&) {
    return true;
  }
}

}  // namespace Pool
