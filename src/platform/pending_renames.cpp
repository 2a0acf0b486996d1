#include "platform/pending_renames.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <string>
#include <vector>

#include "platform/file_attributes.h"
#include "platform/file_io.h"
#include "platform/file_system.h"
#include "platform/flush_reach.h"
#include "platform/handle_table.h"
#include "platform/last_error.h"
#include "platform/path_map.h"
#include "platform/registry.h"
#include "platform/sync_objects.h"
#include "platform/unique_fd.h"
#include "platform/vault_folder.h"
#include "platform/volume_api.h"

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

bool failed(DWORD error, std::string& why) {
  why = win_error_text(error);
  return false;
}

// A name an entry acts on, reached by descriptors: root replays what any
// account that may write the value recorded, so no link on the way is
// followed that another account could have made (platform/vault_folder.h),
// and the name itself is acted on as it is, a link as a link.
struct Place {
  UniqueFd folder;
  std::string name;
  struct stat seen = {};
  bool there = false;
};

bool reach(const std::string& windowsPath, Place& place, std::string& why) {
  WindowsPath parsed;
  std::string posix;
  bool exists = false;
  if (!parse_windows_path(windowsPath, parsed) || !to_posix_path(parsed, posix, exists, nullptr))
    return failed(GetLastError(), why);
  if (parsed.components.empty()) return failed(ERROR_ACCESS_DENIED, why);  // a drive's or share's root
  const std::string::size_type slash = posix.find_last_of('/');
  place.name = posix.substr(slash + 1);
  place.folder.reset(open_walked_folder(slash == 0 ? "/" : posix.substr(0, slash), 0, false, why));
  if (place.folder.get() < 0) {
    if (errno != EACCES) why = win_error_text(win_error_from_errno(errno));
    return false;
  }
  place.there = ::fstatat(place.folder.get(), place.name.c_str(), &place.seen, AT_SYMLINK_NOFOLLOW) == 0;
  if (!place.there && errno != ENOENT) return failed(win_error_from_errno(errno), why);
  return true;
}

bool readOnly(const Place& place) {
  if (!S_ISREG(place.seen.st_mode)) return false;
  const UniqueFd fd(open_in_folder(place.folder.get(), place.name.c_str(), O_RDONLY));
  FileFacts facts;
  return fd.get() >= 0 && file_facts(fd.get(), facts) && (facts.attributes & FILE_ATTRIBUTE_READONLY);
}

// A deletion: a file, a link or an empty folder, whatever its attributes.
bool removeEntry(const std::string& windowsPath, std::string& why) {
  if (is_write_protected(windowsPath.c_str())) return failed(ERROR_WRITE_PROTECT, why);
  Place place;
  if (!reach(windowsPath, place, why)) return false;
  if (!place.there) return true;
  // A folder goes as RemoveDirectoryA's rmdir does, past the power-loss
  // layer, which keeps files.
  const bool folder = S_ISDIR(place.seen.st_mode);
  const int rc = folder ? ::unlinkat(place.folder.get(), place.name.c_str(), AT_REMOVEDIR)
                        : io::unlink_at(place.folder.get(), place.name.c_str(), 0);
  if (rc != 0 && errno != ENOENT) return failed(win_error_from_errno(errno), why);
  return io::fsync(place.folder.get()) == 0 || failed(win_error_from_errno(errno), why);
}

// A rename as MoveFileExA with MOVEFILE_WRITE_THROUGH makes it: a file
// replaces only a file, and only with `replace`.
bool moveEntry(const PendingRename& entry, std::string& why) {
  Place from, to;
  if (!reach(entry.from, from, why) || !reach(entry.to, to, why)) return false;
  if (!from.there) return failed(ERROR_FILE_NOT_FOUND, why);
  const bool same = to.there && from.seen.st_dev == to.seen.st_dev && from.seen.st_ino == to.seen.st_ino;
  if (to.there && !same) {
    if (!entry.replace) return failed(ERROR_ALREADY_EXISTS, why);
    if (S_ISDIR(to.seen.st_mode) || !S_ISREG(from.seen.st_mode) || readOnly(to))
      return failed(ERROR_ACCESS_DENIED, why);
  }
  const unsigned flags = to.there ? 0 : RENAME_NOREPLACE;
  if (io::rename_at(from.folder.get(), from.name.c_str(), to.folder.get(), to.name.c_str(), flags) != 0) {
    const int error = errno;
    if (error == EEXIST || error == ENOTEMPTY) return failed(ERROR_ALREADY_EXISTS, why);
    if (error == EXDEV) return failed(ERROR_NOT_SAME_DEVICE, why);
    return failed(error == ENOENT ? ERROR_PATH_NOT_FOUND : win_error_from_errno(error), why);
  }
  // Durable before it is struck: both folders, and the file itself where
  // a folder's flush reaches no disk.
  bool synced = io::fsync(to.folder.get()) == 0 && io::fsync(from.folder.get()) == 0;
  if (synced && !FlushReach::of(to.folder.get()).wholeFlushes) {
    const UniqueFd moved(::openat(to.folder.get(), to.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    synced = moved.get() < 0 ? errno == ELOOP : io::fsync(moved.get()) == 0;
  }
  return synced || failed(win_error_from_errno(errno), why);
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
    return removeEntry(entry.from, why) ? Outcome::kDone : Outcome::kFailed;
  }
  if (!sourceThere) {
    if (target > 0) return Outcome::kDone;  // done by a replay that was cut short
    why = "the source is gone";
    return Outcome::kFailed;
  }
  return moveEntry(entry, why) ? Outcome::kDone : Outcome::kFailed;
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
