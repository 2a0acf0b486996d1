#include "formats/task_row_lock.h"

#include <cctype>
#include <cstdio>
#include <stdexcept>

#include "config/global_setting_helper_adapter.h"
#include "formats/task_folder.h"
#include "foundation/error.h"
#include "platform/fnv_hash.h"
#include "platform/handle_table.h"
#include "platform/last_error.h"
#include "platform/sync_objects.h"

namespace Pool {
namespace {

constexpr std::uint32_t kDefaultTimeout = 120000;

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
  char hash[17];
  std::snprintf(hash, sizeof hash, "%016llx", static_cast<unsigned long long>(platform::fnv1a(name)));
  take("Global\\TaskRows_" + std::to_string(computerId) + "_" + hash, computer_);
  try {
    take("Global\\TaskRow_" + bareTaskGuid(taskGuid), guid_);
  } catch (...) {
    release();
    throw;
  }
}

TaskRowLock::~TaskRowLock() { release(); }

void TaskRowLock::take(const std::string& name, HANDLE& mutex) {
  HANDLE made = CreateMutexA(nullptr, FALSE, name.c_str());
  if (!made) {
    throw std::runtime_error(VaultUtilities::formatMessage("Failed to create Mutex %s. (%d)", name.c_str(),
                                                           static_cast<int>(GetLastError())));
  }
  const DWORD limit = timeout();
  const DWORD waited = WaitForSingleObject(made, limit);
  if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED_0) {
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
  mutex = made;
}

void TaskRowLock::release() {
  for (HANDLE* mutex : {&guid_, &computer_}) {
    if (!*mutex) continue;
    ReleaseMutex(*mutex);
    CloseHandle(*mutex);
    *mutex = nullptr;
  }
}

}  // namespace Pool
