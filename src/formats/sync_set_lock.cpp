#include "formats/sync_set_lock.h"

#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include <boost/algorithm/string/split.hpp>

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

// The folder as the platform finds it: every letter-case spelling of one
// folder gives the one stored spelling (names not there yet stay as
// written). Text the platform cannot map stays as given.
std::string resolvedSpelling(const std::string& directory) {
  platform::WindowsPath parsed;
  std::string posix;
  bool exists = false;
  const DWORD error = GetLastError();
  const bool mapped =
      platform::parse_windows_path(directory, parsed) && platform::to_posix_path(directory, posix, exists);
  SetLastError(error);
  if (!mapped) return directory;
  std::vector<std::string> parts;
  boost::algorithm::split(parts, posix, [](char c) { return c == '/'; });
  const std::size_t levels = parsed.components.size();
  const std::size_t root = parsed.kind == platform::WindowsPath::Kind::Unc ? 2 : 0;
  if (parts.size() < levels + root) return directory;
  std::copy(parts.end() - static_cast<std::ptrdiff_t>(levels), parts.end(), parsed.components.begin());
  if (root != 0) {
    parsed.server = parts[parts.size() - levels - 2];
    parsed.share = parts[parts.size() - levels - 1];
  }
  return parsed.to_windows();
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
