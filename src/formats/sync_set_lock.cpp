#include "formats/sync_set_lock.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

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

std::uint64_t fnv1a(const std::string& text) {
  std::uint64_t hash = 1469598103934665603ULL;
  for (unsigned char c : text) {
    hash = (hash ^ c) * 1099511628211ULL;
  }
  return hash;
}

// "Global\SyncSet_<device>_<inode>" and the names below the folder; past the
// length of an object name those go as a hash (two places that meet there
// only share a lock).
std::string stepName(const platform::PlaceStep& step) {
  char text[64];
  std::snprintf(text, sizeof(text), "Global\\SyncSet_%llx_%llx", static_cast<unsigned long long>(step.device),
                static_cast<unsigned long long>(step.inode));
  const std::string identity = text;
  std::string below;
  for (const std::string& name : step.below) below += "/" + name;
  if (identity.size() + below.size() <= MAX_PATH) return identity + below;
  std::snprintf(text, sizeof(text), "|%016llx", static_cast<unsigned long long>(fnv1a(below)));
  return identity + text;
}

// The name of text the platform cannot map, as written.
std::string writtenName(const std::string& directory) {
  std::string name = directory;
  AddTrailingSlash(name);
  for (char& c : name) {
    if (c == '$' || c == '/' || c == ':' || c == '\\') c = '_';
  }
  return "Global\\" + name;
}

// What is left of `wait` milliseconds started at `start`.
DWORD remaining(DWORD wait, std::chrono::steady_clock::time_point start) {
  if (wait == INFINITE) return INFINITE;
  const auto spent =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  return spent >= wait ? 0 : wait - static_cast<DWORD>(spent);
}

}  // namespace

std::vector<std::string> SyncSetLock::mutexNames(const std::string& directory) {
  std::vector<platform::PlaceStep> steps;
  const DWORD error = GetLastError();
  const bool mapped = platform::place_steps(directory, steps);
  SetLastError(error);
  if (!mapped) return {writtenName(directory)};
  std::vector<std::string> names;
  for (const platform::PlaceStep& step : steps) names.push_back(stepName(step));
  return names;
}

std::string SyncSetLock::mutexName(const std::string& directory) { return mutexNames(directory).back(); }

SyncSetLock::SyncSetLock(const std::string& directory) {
  const DWORD wait = timeout();
  const auto start = std::chrono::steady_clock::now();
  // Taken in one order by every locker (farthest above first), so that two
  // lockers of one folder never hold a part each.
  for (const std::string& name : mutexNames(directory)) {
    HANDLE mutex = CreateMutexA(nullptr, FALSE, name.c_str());
    if (!mutex) {
      release();
      throw std::runtime_error("Could not create sync file lock");
    }
    const DWORD result = WaitForSingleObject(mutex, remaining(wait, start));
    if (result == WAIT_OBJECT_0 || result == WAIT_ABANDONED_0) {
      mutexes_.push_back(mutex);
      continue;
    }
    CloseHandle(mutex);
    release();
    // A failed wait holds nothing: going on would let two writers in.
    if (result == WAIT_TIMEOUT) throw std::runtime_error("Could not obtain sync file lock: timeout");
    throw std::runtime_error("Could not obtain sync file lock: wait failed");
  }
}

SyncSetLock::~SyncSetLock() { release(); }

void SyncSetLock::release() {
  for (auto it = mutexes_.rbegin(); it != mutexes_.rend(); ++it) {
    ReleaseMutex(*it);
    CloseHandle(*it);
  }
  mutexes_.clear();
}
