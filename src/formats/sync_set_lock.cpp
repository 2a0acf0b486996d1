#include "formats/sync_set_lock.h"

#include <atomic>
#include <cstdint>
#include <stdexcept>

#include "config/global_setting_helper_adapter.h"
#include "platform/handle_table.h"
#include "platform/last_error.h"
#include "platform/path_map.h"
#include "platform/sync_objects.h"
#include "storage_io/path_helpers.h"

namespace {

constexpr std::uint32_t kDefaultTimeout = 120000;
constexpr std::int64_t kUnread = -1;

// The first value stored wins, whichever thread read it.
std::atomic<std::int64_t> lockTimeout{kUnread};

DWORD timeout() {
  std::int64_t known = lockTimeout.load();
  if (known != kUnread) return static_cast<DWORD>(known);
  std::uint32_t value = kDefaultTimeout;
  CGlobalSettingHelperAdapter<CRegFactoryRetriever>()->getGlobalSetting("InternalSyncLockTimeout", value,
                                                                        kDefaultTimeout);
  lockTimeout.compare_exchange_strong(known, value);
  return static_cast<DWORD>(lockTimeout.load());
}

// The folder as the platform resolves it: every spelling of one folder
// (letter case, long form, a link or share leading into it) gives the one
// stored spelling (names not there yet stay as written). Text the platform
// cannot map stays as given.
std::string resolvedSpelling(const std::string& directory) {
  std::string resolved;
  const DWORD error = GetLastError();
  const bool mapped = platform::resolved_windows_path(directory, resolved);
  SetLastError(error);
  return mapped ? resolved : directory;
}

}  // namespace

std::string SyncSetLock::mutexName(const std::string& directory) {
  std::string name = resolvedSpelling(directory);
  AddTrailingSlash(name);
  for (char& c : name) {
    if (c == '$' || c == '/' || c == ':' || c == '\\') c = '_';
  }
  return "Global\\" + name;
}

SyncSetLock::SyncSetLock(const std::string& directory) : mutex_(nullptr) {
  const DWORD wait = timeout();
  mutex_ = CreateMutexA(nullptr, FALSE, mutexName(directory).c_str());
  if (!mutex_) throw std::runtime_error("Could not create sync file lock");
  const DWORD result = WaitForSingleObject(mutex_, wait);
  if (result == WAIT_OBJECT_0 || result == WAIT_ABANDONED_0) return;
  CloseHandle(mutex_);
  // A failed wait holds nothing: going on would let two writers in.
  if (result == WAIT_TIMEOUT) throw std::runtime_error("Could not obtain sync file lock: timeout");
  throw std::runtime_error("Could not obtain sync file lock: wait failed");
}

SyncSetLock::~SyncSetLock() {
  ReleaseMutex(mutex_);
  CloseHandle(mutex_);
}
