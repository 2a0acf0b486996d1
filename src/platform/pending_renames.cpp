#include "platform/pending_renames.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "platform/atomic_file.h"
#include "platform/environment.h"
#include "platform/file_attributes.h"
#include "platform/file_io.h"
#include "platform/file_system.h"
#include "platform/flush_reach.h"
#include "platform/folder_listing.h"
#include "platform/handle_table.h"
#include "platform/last_error.h"
#include "platform/path_map.h"
#include "platform/registry.h"
#include "platform/registry_store.h"
#include "platform/root_only_path.h"
#include "platform/shared_access.h"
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
  // `create`: a scheduler's, which makes the key where missing; a reader
  // opens it only, and reads a missing key as no value.
  explicit SessionKey(bool create) {
    error_ = create ? RegCreateKeyExA(HKEY_LOCAL_MACHINE, kSessionManagerKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                                      KEY_READ | KEY_WRITE, nullptr, &key_, nullptr)
                    : RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSessionManagerKey, 0, KEY_READ | KEY_WRITE, &key_);
    if (!create && error_ == ERROR_FILE_NOT_FOUND) error_ = ERROR_SUCCESS;
  }
  ~SessionKey() {
    if (key_) RegCloseKey(key_);
  }
  SessionKey(const SessionKey&) = delete;
  SessionKey& operator=(const SessionKey&) = delete;
  LONG error() const { return error_; }
  HKEY get() const { return key_; }

  LONG read(std::vector<PendingRename>& out) const {
    out.clear();
    if (!key_) return ERROR_SUCCESS;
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
    if (!key_) return entries.empty() ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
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

std::string quoted(const std::string& path) { return "'" + path + "'"; }

// Who besides root could have written the file or folder `path` names, or
// led its name elsewhere, as a class's registration is judged; empty
// where only root could.
std::string writersOf(const std::string& path) {
  RootWalk walk;
  UniqueFd fd;
  // EAGAIN: a name on the way changed while it was looked at.
  for (int tries = 0; tries < 10 && fd.get() < 0; ++tries) {
    fd.reset(open_from_root(path, true, walk, O_PATH));
    if (fd.get() < 0 && errno != EAGAIN) break;
  }
  if (fd.get() < 0) return quoted(path) + " could not be opened: " + errno_text(errno);
  return walk.untrusted;
}

// Why root does not take the value's entries as its own: another account
// could have written its file. Empty where only root could, or where
// there is no value.
std::string storeRefusal(const SessionKey& key) {
  std::string file;
  if (!key.get() || registry_value_file(key.get(), kPendingRenamesValue, file) != ERROR_SUCCESS) return std::string();
  const std::string writers = writersOf(file);
  if (writers.empty()) return writers;
  return quoted(file) + " is not carried out by root: " + writers +
         " (root carries out only entries that only root could have recorded)";
}

// Whether the store gives root a place for the value that only root may
// change: the value's file where it is there, else the store's folder, or
// $VAULT_ROOT where that is missing too (root then makes them its own).
bool storeIsRootsAlone() {
  const SessionKey key(false);
  std::string file;
  if (key.error() != ERROR_SUCCESS) return false;
  if (key.get() && registry_value_file(key.get(), kPendingRenamesValue, file) == ERROR_SUCCESS)
    return writersOf(file).empty();
  for (const std::string& folder : {vault_root() + "/registry", vault_root()}) {
    RootWalk walk;
    const UniqueFd fd(open_from_root(folder, Links::Trusted, walk, O_PATH | O_DIRECTORY));
    if (fd.get() >= 0) return walk.untrusted.empty();
    if (errno != ENOENT) return false;
  }
  return true;
}

// Whether the store's folder is one that another account may change (or
// lead elsewhere): there root writes nothing, and takes no lock that
// another account may hold.
bool storeFolderShared() {
  RootWalk walk;
  const UniqueFd fd(open_from_root(vault_root() + "/registry", Links::Trusted, walk, O_PATH | O_DIRECTORY));
  if (fd.get() < 0) return errno != ENOENT;
  return !walk.untrusted.empty();
}

// Root's own list, where the store gives it no place only root may change
// (a $VAULT_ROOT the vault's group may write): the file kPlaceFile in the
// folder kPlaceName of $VAULT_ROOT, reached by descriptors without
// following another account's link, root's and opened by no one else, so
// that what it holds only root can have written, and its lock only root
// can hold. Another folder of root's alone swapped in holds only what root
// wrote there.
const char kPlaceName[] = "pending-renames";
const char kPlaceFile[] = "renames";
const char kPlaceHeader[] = "vault pending renames\n";
constexpr off_t kMostPlaceBytes = off_t{64} << 20;

std::string rootsAloneRefusal(const std::string& path, const struct stat& st, bool folder) {
  if (folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode))
    return quoted(path) + (folder ? " is no folder" : " is no plain file");
  if (st.st_uid != 0 || (st.st_mode & 077) != 0) {
    return quoted(path) + " is not root's alone (owner " + std::to_string(st.st_uid) + ", mode " +
           std::to_string((st.st_mode >> 6) & 7) + std::to_string((st.st_mode >> 3) & 7) +
           std::to_string(st.st_mode & 7) + "): remove it while no vault process runs";
  }
  return std::string();
}

class RootPlace {
 public:
  // Opens and locks the place; made where missing when `make`. error()
  // ERROR_FILE_NOT_FOUND where it is not there (and not made).
  explicit RootPlace(bool make) { open(make); }
  RootPlace(const RootPlace&) = delete;
  RootPlace& operator=(const RootPlace&) = delete;

  LONG error() const { return error_; }
  const std::string& why() const { return why_; }

  LONG read(std::vector<PendingRename>& out) {
    out.clear();
    const std::string path = path_ + "/" + kPlaceFile;
    const UniqueFd fd(::openat(folder_.get(), kPlaceFile, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0 && errno == ENOENT) return ERROR_SUCCESS;
    struct stat st;
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0)
      return fail(ERROR_ACCESS_DENIED, quoted(path) + " could not be opened: " + errno_text(errno));
    if (const std::string refused = rootsAloneRefusal(path, st, false); !refused.empty())
      return fail(ERROR_ACCESS_DENIED, refused);
    if (st.st_size > kMostPlaceBytes) return fail(ERROR_INVALID_DATA, quoted(path) + " is past its bound");
    std::string data(static_cast<std::size_t>(st.st_size) + 1, '\0');
    std::size_t got = 0;
    while (got < data.size()) {
      const ssize_t n = io::read(fd.get(), &data[got], data.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(ERROR_READ_FAULT, quoted(path) + " could not be read: " + errno_text(errno));
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    data.resize(got);
    const std::size_t header = sizeof kPlaceHeader - 1;
    if (got != static_cast<std::size_t>(st.st_size) || data.compare(0, header, kPlaceHeader) != 0)
      return fail(ERROR_INVALID_DATA, quoted(path) + " is not a list of pending renames");
    out = parse_pending_renames(reinterpret_cast<const unsigned char*>(data.data()) + header, got - header);
    return ERROR_SUCCESS;
  }

  LONG write(const std::vector<PendingRename>& entries) {
    // A writer killed on the way leaves its temporary (or the old list's
    // second name); only root writes here, so each is a dead root writer's.
    std::vector<std::string> names;
    if (list_folder(folder_.get(), names)) {
      for (const std::string& name : names) {
        if (left_by_dead_writer(name)) ::unlinkat(folder_.get(), name.c_str(), 0);
      }
    }
    bool written;
    if (entries.empty()) {
      written = (io::unlink_at(folder_.get(), kPlaceFile, 0) == 0 || errno == ENOENT) && io::fsync(folder_.get()) == 0;
    } else {
      written = replace_file_in(folder_.get(), kPlaceFile, kPlaceHeader + format_pending_renames(entries), 0600);
    }
    if (written) return ERROR_SUCCESS;
    return fail(static_cast<LONG>(win_error_from_errno(errno)),
                quoted(path_ + "/" + kPlaceFile) + " could not be written: " + errno_text(errno));
  }

 private:
  LONG open(bool make) {
    const std::string root = vault_root();
    path_ = root + "/" + kPlaceName;
    RootWalk walk;
    const UniqueFd vaultRoot(open_from_root(root, Links::Trusted, walk, O_RDONLY | O_DIRECTORY));
    if (vaultRoot.get() < 0) {
      const int error = errno;
      if (error == ENOENT && !make) return fail(ERROR_FILE_NOT_FOUND, std::string());
      return fail(ERROR_ACCESS_DENIED, walk.refused_link.empty()
                                           ? quoted(root) + " could not be opened: " + errno_text(error)
                                           : walk.refused_link);
    }
    // 0700 whatever $VAULT_ROOT hands down: a setgid group or a default
    // ACL's entries then get no right (the ACL's mask).
    if (make && ::mkdirat(vaultRoot.get(), kPlaceName, 0700) != 0 && errno != EEXIST)
      return fail(ERROR_ACCESS_DENIED, quoted(path_) + " could not be made: " + errno_text(errno));
    folder_.reset(::openat(vaultRoot.get(), kPlaceName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (folder_.get() < 0 && errno == ENOENT && !make) return fail(ERROR_FILE_NOT_FOUND, std::string());
    if (folder_.get() < 0 || ::fstat(folder_.get(), &st) != 0)
      return fail(ERROR_ACCESS_DENIED, quoted(path_) + " could not be opened: " + errno_text(errno));
    if (const std::string refused = rootsAloneRefusal(path_, st, true); !refused.empty())
      return fail(ERROR_ACCESS_DENIED, refused);
    int rc;
    while ((rc = ::flock(folder_.get(), LOCK_EX)) != 0 && errno == EINTR) {
    }
    if (rc != 0) return fail(ERROR_ACCESS_DENIED, quoted(path_) + " could not be locked: " + errno_text(errno));
    return ERROR_SUCCESS;
  }

  LONG fail(LONG error, const std::string& why) {
    error_ = error;
    why_ = why;
    return error;
  }

  std::string path_;
  UniqueFd folder_;
  LONG error_ = ERROR_SUCCESS;
  std::string why_;
};

// Where entries are kept: the registry value (as Windows keeps them, for
// every account), and root's own place.
enum class Source { kStore, kRootPlace };

// What a list is opened for: to be read, to take an entry (the list made
// where missing), or to be replayed.
enum class Use { kRead, kSchedule, kReplay };

// One list, locked while it is read and written back. Replaying as root, a
// value another account could have written is refused.
class LockedList {
 public:
  LockedList(Source source, Use use) : source_(source) {
    if (source == Source::kRootPlace) {
      place_.reset(new RootPlace(use == Use::kSchedule));
      error_ = place_->error() == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : place_->error();
      absent_ = place_->error() == ERROR_FILE_NOT_FOUND;
      why_ = place_->why();
      return;
    }
    const bool root = ::geteuid() == 0;
    // Root only reads a store others may write, and takes no lock of theirs.
    const bool shared = root && storeFolderShared();
    if (!shared) {
      lock_.reset(new ValueLock);
      if (!lock_->held()) {
        error_ = static_cast<LONG>(GetLastError());
        why_ = "the lock of " + std::string(kPendingRenamesValue) + " could not be taken: " + win_error_text(error_);
        return;
      }
    }
    // Judged under the lock, so that no scheduler replaces the value's
    // file meanwhile.
    if (use == Use::kSchedule && root && (shared || !storeIsRootsAlone())) {
      notRoots_ = true;
      return;
    }
    key_.reset(new SessionKey(use == Use::kSchedule));
    error_ = key_->error();
    if (error_ != ERROR_SUCCESS) {
      const std::string refusal = registry_refusal();
      why_ = "the registry store could not be opened: " + (refusal.empty() ? win_error_text(error_) : refusal);
      return;
    }
    if (use == Use::kReplay && ::geteuid() == 0) {
      why_ = storeRefusal(*key_);
      refused_ = !why_.empty();
      if (refused_) error_ = ERROR_ACCESS_DENIED;
    }
  }

  LONG error() const { return error_; }
  const std::string& why() const { return why_; }
  // Opened, but holding entries root does not take.
  bool refused() const { return refused_; }
  // Not opened: root schedules into a store that is not root's alone.
  bool notRoots() const { return notRoots_; }

  LONG read(std::vector<PendingRename>& out) {
    out.clear();
    if (absent_) return ERROR_SUCCESS;
    return settle(source_ == Source::kStore ? key_->read(out) : place_->read(out), "read");
  }
  LONG write(const std::vector<PendingRename>& entries) {
    return settle(source_ == Source::kStore ? key_->write(entries) : place_->write(entries), "written");
  }

 private:
  LONG settle(LONG rc, const char* step) {
    if (rc == ERROR_SUCCESS) return rc;
    why_ = source_ == Source::kRootPlace ? place_->why()
                                         : std::string(kPendingRenamesValue) + " could not be " + step + ": " +
                                               win_error_text(static_cast<DWORD>(rc));
    return rc;
  }

  Source source_;
  std::unique_ptr<ValueLock> lock_;
  std::unique_ptr<SessionKey> key_;
  std::unique_ptr<RootPlace> place_;
  LONG error_ = ERROR_SUCCESS;
  bool absent_ = false;
  bool refused_ = false;
  bool notRoots_ = false;
  std::string why_;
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
  std::unique_ptr<LockedList> list(new LockedList(Source::kStore, Use::kSchedule));
  // Root records where only root may write, so that the replay takes it.
  if (list->notRoots()) {
    list.reset();
    list.reset(new LockedList(Source::kRootPlace, Use::kSchedule));
  }
  std::vector<PendingRename> entries;
  LONG rc = list->error();
  if (rc == ERROR_SUCCESS) rc = list->read(entries);
  if (rc == ERROR_SUCCESS) {
    entries.push_back(PendingRename{from, to, replace && !to.empty()});
    rc = list->write(entries);
  }
  SetLastError(static_cast<DWORD>(rc));
  return rc == ERROR_SUCCESS;
}

std::vector<PendingRename> pending_renames() {
  std::vector<PendingRename> entries;
  for (const Source source : {Source::kStore, Source::kRootPlace}) {
    if (source == Source::kRootPlace && ::geteuid() != 0) break;
    LockedList list(source, Use::kRead);
    std::vector<PendingRename> more;
    if (list.error() == ERROR_SUCCESS && list.read(more) == ERROR_SUCCESS)
      entries.insert(entries.end(), more.begin(), more.end());
  }
  return entries;
}

namespace {

// Replays one list (see replay_pending_renames); `keptBefore` holds the
// entries kept of the lists before it, and gets this list's. False where
// the list could not be opened.
bool replayList(Source source, ReplayResult& result, std::vector<PendingRename>& keptBefore) {
  // Entries kept for the next replay, at the head of the list in order;
  // a later entry naming one of their paths waits behind them.
  std::vector<PendingRename> kept;
  bool first = true;
  for (;;) {
    std::vector<PendingRename> entries;
    {
      LockedList list(source, Use::kReplay);
      if (list.error() != ERROR_SUCCESS || list.read(entries) != ERROR_SUCCESS) {
        result.failures.push_back(list.why());
        if (!first) break;
        ++result.unread;
        return list.refused();
      }
    }
    first = false;
    if (entries.size() <= kept.size()) break;
    const PendingRename entry = entries[kept.size()];
    std::string why;
    const bool behind = touchesKept(entry, keptBefore) || touchesKept(entry, kept);
    const Outcome outcome = behind ? Outcome::kUnseen : carryOut(entry, why);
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
    LockedList list(source, Use::kReplay);
    if (list.error() != ERROR_SUCCESS || list.read(entries) != ERROR_SUCCESS) {
      result.failures.push_back(list.why());
      break;
    }
    if (entries.size() <= kept.size() || !(entries[kept.size()] == entry)) continue;
    if (outcome == Outcome::kUnseen) {
      kept.push_back(entry);
      continue;
    }
    entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(kept.size()));
    if (list.write(entries) != ERROR_SUCCESS) {
      result.failures.push_back("cannot strike the entry of " + entry.from + ": " + list.why());
      break;
    }
  }
  keptBefore.insert(keptBefore.end(), kept.begin(), kept.end());
  return true;
}

}  // namespace

ReplayResult replay_pending_renames() {
  ReplayResult result;
  std::vector<PendingRename> kept;
  const bool storeOpened = replayList(Source::kStore, result, kept);
  if (::geteuid() != 0) return result;
  // What keeps the store shut (a run without the vault's group) would fail
  // root's own entries too, and a failed entry is dropped: they wait.
  if (!storeOpened) {
    ++result.unread;
    result.failures.push_back("root's own list is kept for the next replay, which can open the registry store");
    return result;
  }
  replayList(Source::kRootPlace, result, kept);
  return result;
}

}  // namespace platform
