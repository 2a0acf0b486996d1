#include "platform/pending_renames.h"

#include <sys/stat.h>
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <string>
#include <vector>

#include "platform/file_io.h"
#include "platform/file_system.h"
#include "platform/handle_table.h"
#include "platform/last_error.h"
#include "platform/path_map.h"
#include "platform/registry.h"
#include "platform/sync_objects.h"

namespace platform {

const char* const kSessionManagerKey = "SYSTEM\\CurrentControlSet\\Control\\Session Manager";
const char* const kPendingRenamesValue = "PendingFileRenameOperations";

namespace {

const char kNtPrefix[] = "\\??\\";
const char kLockName[] = "Global\\VaultPendingFileRenameOperations";

std::string withoutPrefix(std::string text) {
  if (text.compare(0, 4, kNtPrefix) == 0) text.erase(0, 4);
  return text;
}

// Held while the value is read and written back, by every process.
class ValueLock {
 public:
  ValueLock() : mutex_(CreateMutexA(nullptr, FALSE, kLockName)) {
    if (mutex_) {
      const DWORD waited = WaitForSingleObject(mutex_, INFINITE);
      held_ = waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED_0;
    }
  }
  ~ValueLock() {
    if (held_) ReleaseMutex(mutex_);
    if (mutex_) CloseHandle(mutex_);
  }
  bool held() const { return held_; }

 private:
  HANDLE mutex_;
  bool held_ = false;
};

class SessionKey {
 public:
  SessionKey() {
    error_ = RegCreateKeyExA(HKEY_LOCAL_MACHINE, kSessionManagerKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                             KEY_READ | KEY_WRITE, nullptr, &key_, nullptr);
  }
  ~SessionKey() {
    if (key_) RegCloseKey(key_);
  }
  LONG error() const { return error_; }

  LONG read(std::vector<PendingRename>& out) const {
    out.clear();
    DWORD type = REG_NONE, size = 0;
    LONG rc = RegQueryValueExA(key_, kPendingRenamesValue, nullptr, &type, nullptr, &size);
    if (rc == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
    if (rc != ERROR_SUCCESS) return rc;
    std::string data(size, '\0');
    rc = RegQueryValueExA(key_, kPendingRenamesValue, nullptr, &type, reinterpret_cast<BYTE*>(&data[0]), &size);
    if (rc != ERROR_SUCCESS) return rc;
    out = parse_pending_renames(reinterpret_cast<const unsigned char*>(data.data()), size);
    return ERROR_SUCCESS;
  }

  LONG write(const std::vector<PendingRename>& entries) const {
    if (entries.empty()) {
      const LONG rc = RegDeleteValueA(key_, kPendingRenamesValue);
      return rc == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : rc;
    }
    const std::string data = format_pending_renames(entries);
    return RegSetValueExA(key_, kPendingRenamesValue, 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(data.data()),
                          static_cast<DWORD>(data.size()));
  }

 private:
  HKEY key_ = nullptr;
  LONG error_;
};

bool absoluteWindowsPath(const std::string& path) {
  if (path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' && path[2] == '\\') {
    return true;
  }
  return path.size() > 2 && path[0] == '\\' && path[1] == '\\' && path[2] != '\\' && path[2] != '?';
}

// 1 where `windowsPath` is there, 0 where it is not, -1 with the last error
// set where it cannot be looked at: no entry is done on that.
int presence(const std::string& windowsPath) {
  std::string posix;
  bool found = false;
  if (to_posix_path(windowsPath, posix, found)) return found ? 1 : 0;
  return look_failed(GetLastError()) ? -1 : 0;
}

// Flushes the folder that held `windowsPath`, so its removal is on disk.
bool syncParent(const std::string& windowsPath) {
  const std::string::size_type slash = windowsPath.find_last_of('\\');
  std::string posix;
  return slash != std::string::npos && to_posix_path(windowsPath.substr(0, slash), posix) && io::sync_folder(posix);
}

enum class Outcome { kDone, kFailed, kUnseen };

// Whether `a` and `b` name one path, as the path mapping folds letter case.
bool samePath(const std::string& a, const std::string& b) {
  return !a.empty() && a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

bool touchesKept(const PendingRename& entry, const std::vector<PendingRename>& kept) {
  for (const PendingRename& other : kept) {
    for (const std::string* mine : {&entry.from, &entry.to}) {
      if (samePath(*mine, other.from) || samePath(*mine, other.to)) return true;
    }
  }
  return false;
}

// One entry carried out and made durable; else the reason, and kUnseen
// where a name could not be looked at: nothing is known of it yet.
Outcome carryOut(const PendingRename& entry, std::string& why) {
  if (!absoluteWindowsPath(entry.from) || (!entry.to.empty() && !absoluteWindowsPath(entry.to))) {
    why = "not an absolute path";
    return Outcome::kFailed;
  }
  const int source = presence(entry.from);
  const int target = source == 0 && !entry.to.empty() ? presence(entry.to) : 0;
  if (source < 0 || target < 0) {
    why = win_error_text(GetLastError());
    return Outcome::kUnseen;
  }
  const bool sourceThere = source > 0;
  if (entry.to.empty()) {
    if (!sourceThere) return Outcome::kDone;
    const DWORD attributes = GetFileAttributesA(entry.from.c_str());
    const bool folder = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
    if (!folder) SetFileAttributesA(entry.from.c_str(), FILE_ATTRIBUTE_NORMAL);
    if (!(folder ? RemoveDirectoryA(entry.from.c_str()) : DeleteFileA(entry.from.c_str())) ||
        !syncParent(entry.from)) {
      why = win_error_text(GetLastError());
      return Outcome::kFailed;
    }
    return Outcome::kDone;
  }
  if (!sourceThere) {
    if (target > 0) return Outcome::kDone;  // done by a replay that was cut short
    why = "the source is gone";
    return Outcome::kFailed;
  }
  if (!MoveFileExA(entry.from.c_str(), entry.to.c_str(),
                   MOVEFILE_WRITE_THROUGH | (entry.replace ? MOVEFILE_REPLACE_EXISTING : 0))) {
    why = win_error_text(GetLastError());
    return Outcome::kFailed;
  }
  return Outcome::kDone;
}

}  // namespace

std::vector<PendingRename> parse_pending_renames(const unsigned char* data, std::size_t size) {
  std::vector<std::string> strings;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= size; ++i) {
    if (i < size && data[i] != 0) continue;
    if (i == size && i == start) break;
    strings.emplace_back(reinterpret_cast<const char*>(data) + start, i - start);
    start = i + 1;
  }
  // The list ends at its empty string; sources are never empty.
  std::vector<PendingRename> entries;
  for (std::size_t i = 0; i + 1 < strings.size(); i += 2) {
    if (strings[i].empty()) break;
    PendingRename entry;
    entry.from = withoutPrefix(strings[i]);
    if (entry.from.empty()) break;
    std::string to = strings[i + 1];
    if (!to.empty() && to[0] == '!') {
      entry.replace = true;
      to.erase(0, 1);
    }
    entry.to = withoutPrefix(to);
    entry.replace = entry.replace && !entry.to.empty();  // a deletion replaces nothing
    entries.push_back(entry);
  }
  return entries;
}

std::string format_pending_renames(const std::vector<PendingRename>& entries) {
  std::string data;
  for (const PendingRename& entry : entries) {
    data += kNtPrefix + entry.from;
    data += '\0';
    if (!entry.to.empty()) data += (entry.replace ? "!" : "") + std::string(kNtPrefix) + entry.to;
    data += '\0';
  }
  data += '\0';
  return data;
}

bool schedule_pending_rename(const std::string& from, const std::string& to, bool replace) {
  if (from.empty()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  ValueLock lock;
  if (!lock.held()) return false;
  SessionKey key;
  std::vector<PendingRename> entries;
  LONG rc = key.error();
  if (rc == ERROR_SUCCESS) rc = key.read(entries);
  if (rc == ERROR_SUCCESS) {
    entries.push_back(PendingRename{from, to, replace && !to.empty()});
    rc = key.write(entries);
  }
  SetLastError(static_cast<DWORD>(rc));
  return rc == ERROR_SUCCESS;
}

std::vector<PendingRename> pending_renames() {
  ValueLock lock;
  SessionKey key;
  std::vector<PendingRename> entries;
  if (key.error() == ERROR_SUCCESS) key.read(entries);
  return entries;
}

ReplayResult replay_pending_renames() {
  ReplayResult result;
  // Entries kept for the next replay, at the head of the value in order;
  // a later entry naming one of their paths waits behind them.
  std::vector<PendingRename> kept;
  for (;;) {
    std::vector<PendingRename> entries = pending_renames();
    if (entries.size() <= kept.size()) break;
    const PendingRename entry = entries[kept.size()];
    std::string why;
    const Outcome outcome = touchesKept(entry, kept) ? Outcome::kUnseen : carryOut(entry, why);
    const std::string shown = entry.from + (entry.to.empty() ? "" : " -> " + entry.to);
    if (outcome == Outcome::kDone) {
      ++result.done;
    } else {
      ++result.failed;
      result.failures.push_back(
          shown + ": " +
          (outcome == Outcome::kFailed
               ? why
               : (why.empty() ? std::string("behind an entry kept") : why) + "; kept for the next replay"));
    }
    // Struck off under the lock: what others appended meanwhile stays.
    ValueLock lock;
    SessionKey key;
    if (!lock.held() || key.error() != ERROR_SUCCESS || key.read(entries) != ERROR_SUCCESS) break;
    if (entries.size() <= kept.size() || !(entries[kept.size()] == entry)) continue;
    if (outcome == Outcome::kUnseen) {
      kept.push_back(entry);
      continue;
    }
    entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(kept.size()));
    if (key.write(entries) != ERROR_SUCCESS) {
      result.failures.push_back("cannot strike the entry of " + entry.from);
      break;
    }
  }
  return result;
}

}  // namespace platform
