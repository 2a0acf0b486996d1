#include "formats/sync_set_lock.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <stdexcept>
#include <string>

#include "config/global_setting_helper_adapter.h"
#include "foundation/printable_text.h"
#include "platform/fnv_hash.h"
#include "platform/handle_table.h"
#include "platform/last_error.h"
#include "platform/path_map.h"
#include "platform/shared_segment.h"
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

constexpr int kMaxRounds = 8;

// The folder as the caller named it, as a log line may show it.
std::string folderText(const std::string& directory) {
  return "folder \"" + VaultUtilities::printableText(directory) + "\"";
}

std::string errorText(DWORD error) {
  const char* text = platform::win_error_text(error);
  return "error " + std::to_string(error) + (text ? std::string(", ") + text : std::string());
}

std::function<void(const char*)>& stepHook() {
  static auto* hook = new std::function<void(const char*)>();  // outlives static destructors
  return *hook;
}

void step(const char* name) {
  if (stepHook()) stepHook()(name);
}

// The names the locks of this thread hold, once for each time taken.
std::vector<std::string>& threadNames() {
  thread_local std::vector<std::string> names;
  return names;
}

bool threadHolds(const std::string& name) {
  const std::vector<std::string>& held = threadNames();
  return std::find(held.begin(), held.end(), name) != held.end();
}

// "Global\SyncSet_<device>_<inode>" and the names below that folder; past
// the length of an object name those go as a hash (two places that meet
// there only share a lock).
std::string stepName(const platform::PlaceStep& step) {
  char text[64];
  std::snprintf(text, sizeof(text), "Global\\SyncSet_%llx_%llx", static_cast<unsigned long long>(step.device),
                static_cast<unsigned long long>(step.inode));
  const std::string identity = text;
  std::string below;
  for (const std::string& name : step.below) below += "/" + name;
  if (identity.size() + below.size() <= MAX_PATH) return identity + below;
  std::snprintf(text, sizeof(text), "|%016llx", static_cast<unsigned long long>(platform::fnv1a(below)));
  return identity + text;
}

// The names of `directory`; `there` tells whether the last is the folder's
// own, as opposed to that of a folder above it that is there.
std::vector<std::string> namesOf(const std::string& directory, bool& there) {
  std::vector<platform::PlaceStep> steps;
  const DWORD error = GetLastError();
  const bool mapped = platform::place_steps(directory, steps);
  SetLastError(error);
  there = true;
  if (!mapped) {
    // Text the platform cannot map, as written.
    std::string name = directory;
    AddTrailingSlash(name);
    for (char& c : name) {
      if (c == '$' || c == '/' || c == ':' || c == '\\') c = '_';
    }
    return {"Global\\" + name};
  }
  there = steps.back().below.empty();
  std::vector<std::string> names;
  for (const platform::PlaceStep& step : steps) names.push_back(stepName(step));
  return names;
}

}  // namespace

std::vector<std::string> SyncSetLock::mutexNames(const std::string& directory) {
  bool there = false;
  return namesOf(directory, there);
}

std::string SyncSetLock::mutexName(const std::string& directory) { return mutexNames(directory).back(); }

void SyncSetLock::setStepHook(const std::function<void(const char* step)>& hook) { stepHook() = hook; }

SyncSetLock::SyncSetLock(const std::string& directory)
    : directory_(directory), wait_(timeout()), start_(std::chrono::steady_clock::now()) {
  bool there = false;
  std::vector<std::string> names = namesOf(directory, there);
  step("named");
  // Every locker takes its names from the farthest above down, so that two
  // lockers of one folder never wait for each other's.
  for (int round = 1;; ++round) {
    // The names above are there only while a locker that named the folder
    // before it was made holds or waits for one of them. Where this thread
    // holds a name of the folder already, those above it were taken then;
    // waiting for them now, holding one below, could wait for ever.
    std::size_t first = 0;
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (threadHolds(names[i])) first = i;
    }
    for (std::size_t i = first; i + 1 < names.size(); ++i) {
      if (holds(names[i])) continue;
      HANDLE mutex = platform::open_mutex(names[i].c_str(), false, deadline());
      if (mutex) {
        take(mutex, names[i]);
      } else if (GetLastError() != ERROR_FILE_NOT_FOUND) {
        failToCreate(GetLastError());
      }
    }
    const std::string own = names.back();
    if (!holds(own)) {
      HANDLE mutex = platform::open_mutex(own.c_str(), true, deadline());
      if (!mutex) failToCreate(GetLastError());
      take(mutex, own);
    }
    if (there) return;
    // A folder made since it was named is taken by its own name too, which
    // is what a locker that names it now takes.
    names = namesOf(directory, there);
    if (names.back() == own) return;
    // Folders made and removed again and again under it hold it no longer.
    if (round == kMaxRounds) {
      fail("Could not obtain sync file lock of " + folderText(directory) +
           ": folders on its path were made or removed " + std::to_string(kMaxRounds) +
           " times while it was being locked");
    }
    step("made meanwhile");
  }
}

bool SyncSetLock::holds(const std::string& name) const {
  return std::find(names_.begin(), names_.end(), name) != names_.end();
}

DWORD SyncSetLock::left() const {
  if (wait_ == INFINITE) return INFINITE;
  const auto spent =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_).count();
  return spent >= wait_ ? 0 : wait_ - static_cast<DWORD>(spent);
}

platform::Deadline SyncSetLock::deadline() const {
  return wait_ == INFINITE ? platform::Deadline::max() : start_ + std::chrono::milliseconds(wait_);
}

void SyncSetLock::take(HANDLE mutex, const std::string& name) {
  const DWORD result = WaitForSingleObject(mutex, left());
  if (result == WAIT_OBJECT_0 || result == WAIT_ABANDONED_0) {
    mutexes_.push_back(mutex);
    names_.push_back(name);
    threadNames().push_back(name);
    return;
  }
  const DWORD error = GetLastError();
  CloseHandle(mutex);
  // A failed wait holds nothing: going on would let two writers in.
  if (result == WAIT_TIMEOUT) failTimedOut(std::string());
  fail("Could not obtain sync file lock of " + folderText(directory_) + ": the wait failed, " + errorText(error));
}

void SyncSetLock::failTimedOut(const std::string& reason) {
  fail("Could not obtain sync file lock: timeout after " + std::to_string(wait_) +
       " ms (InternalSyncLockTimeout) while another thread or process held the lock of " + folderText(directory_) +
       reason);
}

void SyncSetLock::failToCreate(DWORD error) {
  // What is wrong with the name's entry, where that refused it.
  const std::string reason = platform::named_object_reason_text(error);
  if (error == ERROR_TIMEOUT) failTimedOut(reason);
  fail("Could not create sync file lock of " + folderText(directory_) + ": " + errorText(error) + reason);
}

void SyncSetLock::fail(const std::string& what) {
  release();
  throw std::runtime_error(what);
}

SyncSetLock::~SyncSetLock() { release(); }

void SyncSetLock::release() {
  std::vector<std::string>& held = threadNames();
  for (std::size_t i = mutexes_.size(); i-- > 0;) {
    ReleaseMutex(mutexes_[i]);
    CloseHandle(mutexes_[i]);
    const auto it = std::find(held.rbegin(), held.rend(), names_[i]);
    if (it != held.rend()) held.erase(std::next(it).base());
  }
  mutexes_.clear();
  names_.clear();
}
