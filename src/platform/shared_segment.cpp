#include "platform/shared_segment.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/environment.h"
#include "platform/fnv_hash.h"
#include "platform/folder_listing.h"
#include "platform/futex.h"
#include "platform/last_error.h"
#include "platform/process.h"
#include "platform/robust_mutex.h"
#include "platform/shared_access.h"

namespace platform {
namespace {

constexpr std::uint32_t kLayoutMagic = 0x564b4f33;  // "VKO3"
// Opens every entry's name: an entry of another layout has another name.
constexpr char kLayoutTag[] = "L3.";
constexpr unsigned kMaxHolders = 256;
constexpr std::size_t kPage = 4096;
// Longest entry name we make; longer names keep a prefix and a hash.
constexpr std::size_t kMaxEntryName = 240;
// How long a close waits for its entry's holder table. Past it (a process
// stopped inside), its place stays recorded until this process has ended,
// when the next opener or look over the entries clears it.
constexpr std::chrono::seconds kCloseWait{1};

// A process holding handles; its pid as its own PID namespace numbers it.
struct Holder {
  std::int32_t pid;
  std::uint32_t handles;
  std::uint64_t start_time;
  std::uint64_t namespaces;
};

// In shared memory: every process maps it with the same binary layout. All
// but the lock, the holder table and `deleted` is written before the entry
// has a name.
struct SegmentHeader {
  std::uint32_t magic;  // kLayoutMagic
  std::uint32_t kind;
  std::uint64_t payload_size;
  std::uint32_t deleted;
  std::uint32_t reserved;
  RobustLock meta;  // guards deleted and holders
  Holder holders[kMaxHolders];
};

constexpr std::size_t kPayloadOffset = (sizeof(SegmentHeader) + kPage - 1) / kPage * kPage;

std::size_t round_page(std::uint64_t size) { return static_cast<std::size_t>((size + kPage - 1) / kPage * kPage); }

// The size of an entry with `payload` bytes; 0 where no file can be so large.
std::uint64_t entry_size(std::uint64_t payload) {
  constexpr std::uint64_t kMost = (std::uint64_t{1} << 62) - kPayloadOffset;
  return payload > kMost ? 0 : kPayloadOffset + round_page(payload ? payload : 1);
}

bool fail(DWORD error) {
  SetLastError(error);
  return false;
}

std::shared_ptr<SharedSegment> fail_null(DWORD error) {
  SetLastError(error);
  return nullptr;
}

thread_local DWORD t_refused = 0;
thread_local std::string t_reason;

void set_reason(DWORD error, const std::string& reason) {
  t_refused = error;
  t_reason = reason;
}

// Fails with `error`, naming what failed (`what`: "the named object's entry
// /run/vault-ipc/x") and why.
bool refuse(DWORD error, const std::string& what, const std::string& why) {
  set_reason(error, what + " " + why);
  return fail(error);
}

std::string entry_text(const std::string& path) { return "the named object's entry " + path; }

std::function<void(const char*)>& step_hook() {
  static auto* hook = new std::function<void(const char*)>();  // outlives static destructors
  return *hook;
}

// This process as its holder slot records it (read again after a fork).
const TaskStamp& own_holder_stamp() {
  static std::atomic<std::int32_t> cached_pid{0};
  static TaskStamp cached;
  static std::mutex guard;
  const std::int32_t pid = ::getpid();
  if (cached_pid.load(std::memory_order_acquire) != pid) {
    std::lock_guard<std::mutex> lock(guard);
    if (cached_pid.load(std::memory_order_relaxed) != pid) {
      cached = own_process_stamp();
      cached_pid.store(pid, std::memory_order_release);
    }
  }
  return cached;
}

bool is_own(const Holder& h) {
  const TaskStamp& me = own_holder_stamp();
  return h.pid == static_cast<std::int32_t>(me.process) && h.namespaces == me.namespaces && h.start_time == me.start;
}

// False when `deadline` passed while a thread not known gone held it.
bool lock_meta(SegmentHeader* header, Deadline deadline = Deadline::max()) {
  const int rc = lock_robust_mutex(&header->meta, deadline);
  // A holder died inside this short section: the sweep below repairs the table.
  if (rc == EOWNERDEAD) ::pthread_mutex_consistent(&header->meta.mutex);
  return rc != ETIMEDOUT;
}

void unlock_meta(SegmentHeader* header) { unlock_robust_mutex(&header->meta); }

// Clears the slots of processes known to have ended; returns the slots in use.
unsigned sweep_holders(SegmentHeader* header) {
  unsigned used = 0;
  for (Holder& h : header->holders) {
    if (h.pid == 0) continue;
    TaskStamp holder;
    holder.process = static_cast<std::uint32_t>(h.pid);
    holder.namespaces = h.namespaces;
    holder.start = h.start_time;
    if (!is_own(h) && known_gone(holder)) {
      h = Holder{0, 0, 0, 0};
      continue;
    }
    ++used;
  }
  return used;
}

bool add_holder(SegmentHeader* header) {
  Holder* free_slot = nullptr;
  for (Holder& h : header->holders) {
    if (h.pid != 0 && is_own(h)) {
      ++h.handles;
      return true;
    }
    if (h.pid == 0 && !free_slot) free_slot = &h;
  }
  if (!free_slot) return false;
  const TaskStamp& me = own_holder_stamp();
  *free_slot = Holder{static_cast<std::int32_t>(me.process), 1, me.start, me.namespaces};
  return true;
}

// Why a table with no free slot is full: its holders of other PID
// namespaces, which no process here can judge, named.
std::string full_table(const SegmentHeader* header) {
  const std::uint64_t mine = own_holder_stamp().namespaces;
  unsigned others = 0;
  std::string named;
  for (const Holder& h : header->holders) {
    if (h.pid == 0 || h.namespaces == mine) continue;
    if (++others <= 4) {
      char one[64];
      std::snprintf(one, sizeof one, "%sprocess %d of PID namespace %llu", named.empty() ? "" : ", ", h.pid,
                    static_cast<unsigned long long>(h.namespaces >> 32));
      named += one;
    }
  }
  if (others == 0)
    return "is held by as many live processes as its holder table has room for (" + std::to_string(kMaxHolders) + ")";
  return "has no room left in its holder table: " + std::to_string(others) + " of its " + std::to_string(kMaxHolders) +
         " holders are processes of other PID namespaces (" + named + (others > 4 ? ", ..." : "") +
         "), which cannot be judged gone from here; the vault's processes of one prefix share one PID namespace";
}

// Unlinks the name `name` of `folder` while it still names the file open as
// `fd` (a later maker's entry at the name is left alone). Under that file's
// table lock, with its removal mark set. 0 (a name already gone counts as
// done), or the error that refused the removal.
int unlink_marked(int folder, const std::string& name, int fd) {
  struct stat named;
  struct stat open_one;
  if (::fstatat(folder, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : errno;
  if (::fstat(fd, &open_one) != 0) return errno;
  if (named.st_dev != open_one.st_dev || named.st_ino != open_one.st_ino) return 0;
  return ::unlinkat(folder, name.c_str(), 0) == 0 || errno == ENOENT ? 0 : errno;
}

// Removes the entry `name` of `folder`, open as `fd`, under its table lock:
// marked deleted first, so that whoever opened it already moves on to the
// next entry at the name, then unlinked. Whoever finds the mark while the
// name still names the entry (its remover was killed in between, or may not
// remove it) finishes the unlink under the same lock. 0, or the unlink's error.
int remove_entry(SegmentHeader* header, int folder, const std::string& name, int fd) {
  header->deleted = 1;
  if (step_hook()) step_hook()("marked");
  return unlink_marked(folder, name, fd);
}

// The folder of the entries, open for as long as the process runs (threads
// may still use an earlier one's descriptor).
struct Folder {
  std::string path;
  int fd;
  dev_t device;
  ino_t inode;
  uid_t owner;
};

std::string folder_text(const std::string& path) { return "the named objects' folder " + path; }

// How to have the folder `path` made for a vault that runs as another
// account than root, and kept while its processes run.
std::string make_it_hint(const std::string& path) {
  const char* group = std::getenv("VAULT_IPC_GROUP");
  std::string hint =
      "; where the vault runs as another account than root, have the folder made for it at boot: a "
      "tmpfiles.d line such as 'd " +
      path + " 0770 root " + (group && *group ? group : "<VAULT_IPC_GROUP>") + " -'";
  // systemd makes a unit's runtime folders in /run only.
  const std::string run = "/run/";
  if (path.size() > run.size() && path.compare(0, run.size(), run) == 0) {
    hint += ", or RuntimeDirectory=" + path.substr(run.size()) +
            " with RuntimeDirectoryMode=0770, RuntimeDirectoryPreserve=yes and Group=" +
            (group && *group ? std::string(group) : std::string("<VAULT_IPC_GROUP>")) +
            " in each vault service's unit";
  }
  return hint;
}

// Opens the folder `path` by descriptors from "/", made where missing, each
// folder on the way opened without following links and checked: no account
// but root and the vault's may rename or replace it. -1 with the last error
// and the reason set.
int open_folder(const std::string& path) {
  const auto make = [](int parent, const char* name, std::string& why) {
    // Owner-only until settled: nothing it inherits grants anything meanwhile.
    if (::mkdirat(parent, name, 0700) != 0) {
      const int error = errno;
      if (error == EEXIST) return 0;
      why = "could not be made: " + errno_text(error);
      return error;
    }
    // Its group and mode its own, whatever the umask and the folder above
    // hand down; 0770 only for the vault's group.
    const int below = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int error = below < 0 ? errno : settle_shared(below, 0770, false);
    if (below >= 0) ::close(below);
    if (error == 0) return 0;
    ::unlinkat(parent, name, AT_REMOVEDIR);  // the next open makes it again
    why = "could not be given its group and mode: " + errno_text(error);
    return error;
  };
  FolderWalk walk;
  const int fd = walk_to_folder(path, "VAULT_IPC_DIR", make_it_hint(path), false, false, make, walk);
  if (fd >= 0) return fd;
  DWORD code = ERROR_ACCESS_DENIED;
  if (walk.stop == FolderWalk::Stop::BadPath) code = ERROR_BAD_PATHNAME;
  if (walk.stop == FolderWalk::Stop::Failed) code = win_error_from_errno(walk.error, ErrnoContext::Directory);
  refuse(code, folder_text(path), walk.why);
  return -1;
}

// The folder of the entries as VAULT_IPC_DIR names it, checked; null with
// the last error and the reason set. Once open, the path must go on naming
// that folder: where it was renamed away, or removed and made again, opens
// are refused until the process is restarted, for an entry made in another
// folder would give a second holder of what this process may hold.
const Folder* entry_folder() {
  static std::atomic<const Folder*> current{nullptr};
  static std::mutex* opening = new std::mutex();
  const std::string path = ipc_dir();
  const Folder* folder = current.load(std::memory_order_acquire);
  if (!folder || folder->path != path) {
    std::lock_guard<std::mutex> lock(*opening);
    folder = current.load(std::memory_order_relaxed);
    if (!folder || folder->path != path) {
      const int fd = open_folder(path);
      if (fd < 0) return nullptr;
      struct stat st;
      if (::fstat(fd, &st) != 0) st = {};
      folder = new Folder{path, fd, st.st_dev, st.st_ino, st.st_uid};
      current.store(folder, std::memory_order_release);
    }
  }
  // The descriptor keeps the inode in use: no new folder is given its number.
  struct stat named;
  if (::stat(path.c_str(), &named) != 0 || named.st_dev != folder->device || named.st_ino != folder->inode) {
    refuse(ERROR_ACCESS_DENIED, folder_text(path),
           "no longer names the folder this process has in use (renamed away, or removed and made again, since it "
           "was opened): restart the vault's processes; a folder that systemd makes for a unit (RuntimeDirectory=) "
           "must be kept while any of them runs: RuntimeDirectoryPreserve=yes in each vault service's unit");
    return nullptr;
  }
  const std::string why = unsafe_folder(folder->fd, named, FolderRole::Entries);
  if (why.empty()) return folder;
  refuse(ERROR_ACCESS_DENIED, folder_text(path), why + ": only the vault's accounts may write it");
  return nullptr;
}

// Removes the entry `name` of `folder` when every holder it records has
// gone. One that is no whole entry of this layout is left alone.
void sweep_entry(int folder, const std::string& name) {
  const int fd = ::openat(folder, name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st;
  void* base = MAP_FAILED;
  std::uint64_t size = 0;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) >= kPayloadOffset) {
    size = static_cast<std::uint64_t>(st.st_size);
    base = ::mmap(nullptr, kPayloadOffset, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  }
  if (base != MAP_FAILED) {
    SegmentHeader* header = static_cast<SegmentHeader*>(base);
    const std::uint64_t total = entry_size(header->payload_size);
    // A live thread inside the table's section is a user of the entry: it is
    // passed over rather than waited for, so no start-up waits on another process.
    if (header->magic == kLayoutMagic && total != 0 && total <= size &&
        lock_meta(header, std::chrono::steady_clock::now() + kRobustOwnerCheck)) {
      // A removal refused here is reported by the open of that name.
      if (header->deleted) {
        unlink_marked(folder, name, fd);  // its remover was killed before the unlink
      } else if (sweep_holders(header) == 0) {
        remove_entry(header, folder, name, fd);
      }
      unlock_meta(header);
    }
    ::munmap(base, kPayloadOffset);
  }
  ::close(fd);
}

// Once per process, at its first named object: entries whose holders were
// all killed before they closed them would otherwise stay for ever, since a
// fresh name is never opened again. Windows removes an object with its last
// holder; this catches up on it.
void sweep_abandoned_entries(const Folder& folder) {
  static std::atomic<std::int32_t> swept_by{0};
  const std::int32_t pid = ::getpid();
  if (swept_by.exchange(pid) == pid) return;  // a forked child sweeps again
  const std::string lead = ipc_prefix() + kLayoutTag;
  FolderListing listing(folder.fd);
  std::vector<std::string> names;
  while (const dirent* entry = listing.next()) {
    if (std::strncmp(entry->d_name, lead.c_str(), lead.size()) == 0) names.push_back(entry->d_name);
  }
  if (listing.error() != 0) return;  // nothing is swept from a listing cut short
  for (const std::string& name : names) sweep_entry(folder.fd, name);
}

// What an entry that is not a regular file is.
const char* file_kind(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "no file";
}

// Refuses the entry `path` that could not be opened (`error`): what is at
// the name, where it is no file the vault can open.
std::shared_ptr<SharedSegment> refuse_unopened(int error, int folder, const std::string& name,
                                               const std::string& path) {
  struct stat st;
  if (error == EACCES || error == EPERM) {
    refuse(ERROR_ACCESS_DENIED, entry_text(path), "may not be opened by this account");
  } else if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) {
    refuse(ERROR_INVALID_HANDLE, entry_text(path), std::string("is ") + file_kind(st.st_mode) + ", not a named object");
  } else {
    refuse(win_error_from_errno(error, ErrnoContext::Object), entry_text(path),
           "could not be opened: " + errno_text(error));
  }
  return nullptr;
}

}  // namespace

std::string named_object_reason(DWORD error) { return error != 0 && error == t_refused ? t_reason : std::string(); }

std::string named_object_reason_text(DWORD error) {
  const std::string reason = named_object_reason(error);
  return reason.empty() ? reason : ": " + reason;
}

bool init_shared_robust_mutex(pthread_mutex_t* mutex) {
  pthread_mutexattr_t attr;
  ::pthread_mutexattr_init(&attr);
  ::pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  ::pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  int rc = ::pthread_mutex_init(mutex, &attr);
  ::pthread_mutexattr_destroy(&attr);
  return rc == 0;
}

namespace {

// The entry's name in its folder for a Windows object name.
bool entry_name(const std::string& windows_name, std::string& out) {
  std::string name = windows_name;
  for (const char* ns : {"Global\\", "Local\\"}) {
    std::size_t n = std::strlen(ns);
    if (name.size() >= n && strncasecmp(name.c_str(), ns, n) == 0) {
      name.erase(0, n);
      break;
    }
  }
  if (name.empty()) return fail(ERROR_INVALID_NAME);
  if (name.find('\\') != std::string::npos) return fail(ERROR_PATH_NOT_FOUND);
  if (windows_name.size() > MAX_PATH) return fail(ERROR_FILENAME_EXCED_RANGE);
  std::string encoded;
  static const char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : name) {
    bool plain =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (plain) {
      encoded += static_cast<char>(c);
    } else {
      encoded += '%';
      encoded += kHex[c >> 4];
      encoded += kHex[c & 15];
    }
  }
  std::string prefix = ipc_prefix();
  if (prefix.find('/') != std::string::npos) return fail(ERROR_INVALID_NAME);
  out = prefix + kLayoutTag + encoded;
  if (out.size() > kMaxEntryName) {
    char hash[20];
    std::snprintf(hash, sizeof(hash), "~%016llx", static_cast<unsigned long long>(fnv1a(name)));
    out = out.substr(0, kMaxEntryName - 17) + hash;
  }
  return true;
}

}  // namespace

void set_segment_step_hook(const std::function<void(const char* step)>& hook) { step_hook() = hook; }

bool SharedSegment::entry_path(const std::string& windows_name, std::string& out) {
  std::string name;
  if (!entry_name(windows_name, name)) return false;
  out = ipc_dir() + "/" + name;
  return true;
}

std::uint64_t SharedSegment::payload_offset() const { return entry_.empty() ? 0 : kPayloadOffset; }

std::shared_ptr<SharedSegment> SharedSegment::open(const char* name, ObjectKind kind, bool create,
                                                   std::uint64_t payload_size, const std::function<void(void*)>& init,
                                                   bool& existed, Deadline deadline,
                                                   const std::function<void(void*)>& unmade) {
  existed = false;
  std::shared_ptr<SharedSegment> segment(new SharedSegment);
  if (!name || !*name) {
    if (!create) return fail_null(ERROR_INVALID_PARAMETER);
    int fd = ::memfd_create("vault-object", MFD_CLOEXEC);
    if (fd < 0) return fail_null(win_error_from_errno(errno, ErrnoContext::Object));
    segment->fd_ = fd;
    segment->mapped_size_ = round_page(payload_size ? payload_size : 1);
    if (::ftruncate(fd, static_cast<off_t>(payload_size)) != 0) {
      return fail_null(win_error_from_errno(errno, ErrnoContext::Object));
    }
    void* base = ::mmap(nullptr, segment->mapped_size_, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (base == MAP_FAILED) return fail_null(ERROR_NOT_ENOUGH_MEMORY);
    segment->base_ = segment->payload_ = base;
    segment->payload_size_ = payload_size;
    if (init) init(base);
    return segment;
  }

  set_reason(0, std::string());
  std::string entry;
  if (!entry_name(name, entry)) return nullptr;
  const Folder* folder = entry_folder();
  if (!folder) return nullptr;
  sweep_abandoned_entries(*folder);
  segment->entry_ = entry;
  segment->path_ = folder->path + "/" + entry;
  segment->folder_ = folder->fd;
  segment->pid_ = ::getpid();

  constexpr int kAttempts = 1000;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    const int fd = ::openat(folder->fd, entry.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    Step step = Step::Failed;
    if (fd >= 0) {
      step = segment->join(fd, kind, deadline, folder->owner);
      existed = true;
    } else if (errno != ENOENT) {
      return refuse_unopened(errno, folder->fd, entry, segment->path_);
    } else if (!create) {
      return fail_null(ERROR_FILE_NOT_FOUND);
    } else {
      step = segment->make(kind, payload_size, init, unmade);
      existed = false;
    }
    if (step == Step::Done) return segment;
    if (step == Step::Failed) return nullptr;
  }
  refuse(ERROR_BUSY, entry_text(segment->path_),
         "could not be opened: it was removed or made again by other processes at each of " +
             std::to_string(kAttempts) + " attempts");
  return nullptr;
}

SharedSegment::Step SharedSegment::failed(DWORD error) {
  SetLastError(error);
  return Step::Failed;
}

SharedSegment::Step SharedSegment::make(ObjectKind kind, std::uint64_t payload_size,
                                        const std::function<void(void*)>& init,
                                        const std::function<void(void*)>& unmade) {
  const std::uint64_t total = entry_size(payload_size);
  if (total == 0) return failed(ERROR_NOT_ENOUGH_MEMORY);
  const int fd = ::openat(folder_, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0660);
  if (fd < 0) {
    const int error = errno;
    refuse(win_error_from_errno(error, ErrnoContext::Object), entry_text(path_),
           "could not be made in its folder: " + errno_text(error));
    return Step::Failed;
  }
  // Its group, mode and ACL its own before it has a name, whatever the
  // folder hands down (a default ACL, a setgid bit, the maker's group).
  if (const int error = settle_shared(fd, 0660, true); error != 0) {
    ::close(fd);
    refuse(win_error_from_errno(error, ErrnoContext::Object), entry_text(path_),
           "could not be given its group and mode: " + errno_text(error));
    return Step::Failed;
  }
  // Every page reserved now: a full file system fails here, not at a later touch.
  const int reserved = ::posix_fallocate(fd, 0, static_cast<off_t>(total));
  void* base = reserved == 0 ? ::mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) : MAP_FAILED;
  if (base == MAP_FAILED) {
    ::close(fd);
    if (reserved == 0) return failed(ERROR_NOT_ENOUGH_MEMORY);
    refuse(win_error_from_errno(reserved, ErrnoContext::Object), entry_text(path_),
           "could not be made: its " + std::to_string(total) + " bytes could not be reserved (" + errno_text(reserved) +
               ")");
    return Step::Failed;
  }
  fd_ = fd;
  base_ = base;
  mapped_size_ = static_cast<std::size_t>(total);
  SegmentHeader* header = static_cast<SegmentHeader*>(base);
  header->kind = static_cast<std::uint32_t>(kind);
  header->payload_size = payload_size;
  if (!init_robust_lock(&header->meta)) {
    release();
    return failed(ERROR_NOT_ENOUGH_MEMORY);
  }
  if (init) init(static_cast<char*>(base) + kPayloadOffset);
  add_holder(header);  // no other process sees it yet
  header->magic = kLayoutMagic;
  if (step_hook()) step_hook()("made");
  if (link_at_name(fd, folder_, entry_) != 0) {
    const int error = errno;
    if (init && unmade) unmade(static_cast<char*>(base) + kPayloadOffset);
    release();
    if (error == EEXIST) return Step::Again;  // another maker's came first: that one is opened
    refuse(win_error_from_errno(error, ErrnoContext::Object), entry_text(path_),
           "could not be linked at its name: " + errno_text(error));
    return Step::Failed;
  }
  if (step_hook()) step_hook()("linked");
  payload_ = static_cast<char*>(base) + kPayloadOffset;
  payload_size_ = payload_size;
  return Step::Done;
}

SharedSegment::Step SharedSegment::join(int fd, ObjectKind kind, Deadline deadline, uid_t folder_owner) {
  fd_ = fd;
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    const int error = errno;
    release();
    refuse(win_error_from_errno(error, ErrnoContext::Object), entry_text(path_),
           "could not be looked at: " + errno_text(error));
    return Step::Failed;
  }
  if (!S_ISREG(st.st_mode)) {
    release();
    refuse(ERROR_INVALID_HANDLE, entry_text(path_),
           std::string("is ") + file_kind(st.st_mode) + ", not a named object");
    return Step::Failed;
  }
  // Whoever may write it may take its locks from their holders.
  if (const std::string why = foreign_access(fd, st, folder_owner, Reach::Write); !why.empty()) {
    release();
    refuse(ERROR_ACCESS_DENIED, entry_text(path_), why + ": only root, its maker and the vault's group may");
    return Step::Failed;
  }
  const std::uint64_t file_size = static_cast<std::uint64_t>(st.st_size);
  if (file_size < kPayloadOffset) {
    release();
    refuse(ERROR_INVALID_DATA, entry_text(path_),
           "is cut short: " + std::to_string(file_size) + " bytes, less than its header's " +
               std::to_string(kPayloadOffset));
    return Step::Failed;
  }
  // The whole file at once: the sizes its header names are checked against it before use.
  void* base = ::mmap(nullptr, file_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (base == MAP_FAILED) {
    const int error = errno;
    release();
    refuse(ERROR_NOT_ENOUGH_MEMORY, entry_text(path_),
           "could not be mapped whole (" + std::to_string(file_size) + " bytes): " + errno_text(error));
    return Step::Failed;
  }
  base_ = base;
  mapped_size_ = static_cast<std::size_t>(file_size);
  const SegmentHeader* seen = static_cast<const SegmentHeader*>(base);
  const std::uint64_t size = seen->payload_size;
  const std::uint64_t total = entry_size(size);
  if (seen->magic != kLayoutMagic || total == 0 || total > file_size) {
    const bool marked = seen->magic == kLayoutMagic;
    release();
    refuse(ERROR_INVALID_DATA, entry_text(path_),
           !marked ? std::string("has no header of this build's layout")
                   : "is damaged: its header names " + std::to_string(size) + " bytes, more than its " +
                         std::to_string(file_size) + " hold");
    return Step::Failed;
  }
  if (seen->kind != static_cast<std::uint32_t>(kind)) {
    release();
    return failed(ERROR_INVALID_HANDLE);
  }
  SegmentHeader* header = static_cast<SegmentHeader*>(base_);
  if (!lock_meta(header, deadline)) {
    release();
    refuse(ERROR_TIMEOUT, entry_text(path_),
           "could not be opened in time: another process has held its holder table all along (stopped inside it?)");
    return Step::Failed;
  }
  if (header->deleted || sweep_holders(header) == 0) {
    // Its last holder removed it after we opened the descriptor, or was
    // killed between the mark and the unlink, or every holder died without
    // closing it (stale, and Windows would have removed it with them):
    // finished here, and made afresh.
    const int error = header->deleted ? unlink_marked(folder_, entry_, fd) : remove_entry(header, folder_, entry_, fd);
    unlock_meta(header);
    release();
    if (error == 0) return Step::Again;
    // Tried again, it would fail again: the name stays refused until a
    // process that may remove the entry opens it.
    refuse(win_error_from_errno(error, ErrnoContext::Object), entry_text(path_),
           "is left to be removed by its last holder, and this process may not remove it either (" + errno_text(error) +
               "): the next open by root, or by an account that may write the folder, removes it");
    return Step::Failed;
  }
  if (!add_holder(header)) {
    const std::string why = full_table(header);
    unlock_meta(header);
    release();
    refuse(ERROR_TOO_MANY_OPEN_FILES, entry_text(path_), why);
    return Step::Failed;
  }
  unlock_meta(header);
  payload_ = static_cast<char*>(base_) + kPayloadOffset;
  payload_size_ = size;
  return Step::Done;
}

void SharedSegment::release() {
  if (base_) ::munmap(base_, mapped_size_);
  if (fd_ >= 0) ::close(fd_);
  base_ = nullptr;
  payload_ = nullptr;
  fd_ = -1;
}

SharedSegment::Mapping SharedSegment::close_keeping_mapping() {
  drop_holder();
  const Mapping mapping{base_, mapped_size_};
  base_ = nullptr;  // not unmapped by release
  release();
  return mapping;
}

RobustLock* SharedSegment::meta_lock() const {
  return entry_.empty() || !base_ ? nullptr : &static_cast<SegmentHeader*>(base_)->meta;
}

unsigned SharedSegment::holder_count() const {
  if (entry_.empty() || !base_) return 0;
  SegmentHeader* header = static_cast<SegmentHeader*>(base_);
  lock_meta(header);
  unsigned count = 0;
  for (const Holder& h : header->holders) count += h.pid != 0 ? 1 : 0;
  unlock_meta(header);
  return count;
}

SharedSegment::~SharedSegment() {
  drop_holder();
  release();
}

void SharedSegment::drop_holder() {
  if (!entry_.empty() && payload_) {
    SegmentHeader* header = static_cast<SegmentHeader*>(base_);
    if (lock_meta(header, std::chrono::steady_clock::now() + kCloseWait)) {
      for (Holder& h : header->holders) {
        if (h.pid == pid_ && h.pid == ::getpid() && is_own(h)) {
          if (--h.handles == 0) h = Holder{0, 0, 0, 0};
          break;
        }
      }
      // A refused unlink leaves the entry marked: the next opener finishes
      // it, or is refused naming it.
      if (sweep_holders(header) == 0) remove_entry(header, folder_, entry_, fd_);
      unlock_meta(header);
    }
  }
  payload_ = nullptr;
}

}  // namespace platform
