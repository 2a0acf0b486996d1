#include "platform/shared_segment.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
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
#include <thread>
#include <vector>

#include "platform/environment.h"
#include "platform/event_log.h"
#include "platform/fnv_hash.h"
#include "platform/futex.h"
#include "platform/last_error.h"
#include "platform/process.h"
#include "platform/robust_mutex.h"

namespace platform {
namespace {

constexpr std::uint32_t kReadyMagic = 0x564b4f32;  // "VKO2"
constexpr unsigned kMaxHolders = 256;
constexpr std::size_t kPage = 4096;
// Longest POSIX name we make; longer names keep a prefix and a hash.
constexpr std::size_t kMaxPosixName = 240;

// A process holding handles; its pid as its own PID namespace numbers it.
struct Holder {
  std::int32_t pid;
  std::uint32_t handles;
  std::uint64_t start_time;
  std::uint64_t namespaces;
};

// In shared memory: every process maps it with the same binary layout.
struct SegmentHeader {
  std::atomic<std::uint32_t> ready;
  std::uint32_t kind;
  std::uint64_t payload_size;
  std::uint32_t deleted;
  std::uint32_t reserved;
  RobustLock meta;  // guards deleted and holders
  Holder holders[kMaxHolders];
};

constexpr std::size_t kPayloadOffset = (sizeof(SegmentHeader) + kPage - 1) / kPage * kPage;

std::size_t round_page(std::uint64_t size) { return static_cast<std::size_t>((size + kPage - 1) / kPage * kPage); }

bool fail(DWORD error) {
  SetLastError(error);
  return false;
}

std::shared_ptr<SharedSegment> fail_null(DWORD error) {
  SetLastError(error);
  return nullptr;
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

thread_local DWORD t_refused = 0;
thread_local std::string t_reason;

void set_reason(DWORD error, const std::string& reason) {
  t_refused = error;
  t_reason = reason;
}

void report_replaced(const std::string& entry, const std::string& why) {
  HANDLE source = RegisterEventSourceA(nullptr, "VaultObjects");
  if (!source) return;
  const std::string text = "Removed " + entry + ", " + why + ", to make the vault's own in its place";
  const char* strings[] = {text.c_str()};
  ReportEventA(source, EVENTLOG_WARNING_TYPE, 0, 1, nullptr, 1, 0, strings, nullptr);
  DeregisterEventSource(source);
}

// Why the entry open as `fd` is not the vault's own; empty when it is: a
// regular file made by root, by this process's account or by a member of
// the vault's group (VAULT_IPC_GROUP: only a member can give an entry that
// group, and members may write every entry of the vault anyway), that no
// other account may write. Judged before a byte of it is mapped or read;
// `st` gets what the descriptor's look found.
std::string foreign_entry(int fd, struct stat& st) {
  if (::fstat(fd, &st) != 0) return "which could not be looked at";
  char why[160];
  gid_t group = 0;
  const bool vaults_group = ipc_group_id(group) && group != 0 && st.st_gid == group;
  if (!S_ISREG(st.st_mode)) {
    std::snprintf(why, sizeof why, "which is not a shared memory object (mode %o)", static_cast<unsigned>(st.st_mode));
  } else if (st.st_uid != 0 && st.st_uid != ::geteuid() && !vaults_group) {
    std::snprintf(why, sizeof why, "which account %u made, neither root nor this process's account (%u)",
                  static_cast<unsigned>(st.st_uid), static_cast<unsigned>(::geteuid()));
  } else if ((st.st_mode & S_IWOTH) != 0) {
    std::snprintf(why, sizeof why, "which every account may write (mode %04o)",
                  static_cast<unsigned>(st.st_mode & 07777));
  } else {
    return std::string();
  }
  return why;
}

// Removes the entry `posix` when it is still the file open as `fd` and
// this process may (root, in the sticky /dev/shm); true when it did.
bool remove_foreign(const std::string& posix, int fd) {
  struct stat open_one;
  struct stat named;
  const int again = ::shm_open(posix.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0);
  if (again < 0) return false;
  const bool same = ::fstat(fd, &open_one) == 0 && ::fstat(again, &named) == 0 && open_one.st_dev == named.st_dev &&
                    open_one.st_ino == named.st_ino;
  ::close(again);
  return same && ::shm_unlink(posix.c_str()) == 0;
}

// Removes the entry `posix` when every holder it records has gone. One
// that is still being made (not ready) is left to its creator.
void sweep_entry(const std::string& posix) {
  const int fd = ::shm_open(posix.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0);
  if (fd < 0) return;
  struct stat st;
  void* base = MAP_FAILED;
  // Another account's entry is passed over unread: its header could name any lock.
  if (foreign_entry(fd, st).empty() && static_cast<std::size_t>(st.st_size) >= kPayloadOffset)
    base = ::mmap(nullptr, kPayloadOffset, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  if (base == MAP_FAILED) return;
  SegmentHeader* header = static_cast<SegmentHeader*>(base);
  // A live thread inside the table's section is a user of the entry: it is
  // passed over rather than waited for, so no start-up waits on another process.
  if (header->ready.load(std::memory_order_acquire) == kReadyMagic &&
      lock_meta(header, std::chrono::steady_clock::now() + kRobustOwnerCheck)) {
    if (!header->deleted && sweep_holders(header) == 0) {
      header->deleted = 1;
      ::shm_unlink(posix.c_str());
    }
    unlock_meta(header);
  }
  ::munmap(base, kPayloadOffset);
}

// Once per process, at its first named object: entries whose holders were
// all killed before they closed them would otherwise stay for ever, since a
// fresh name is never opened again. Windows removes an object with its last
// holder; this catches up on it.
void sweep_abandoned_entries() {
  static std::atomic<std::int32_t> swept_by{0};
  const std::int32_t pid = ::getpid();
  if (swept_by.exchange(pid) == pid) return;  // a forked child sweeps again
  const std::string prefix = ipc_prefix();
  // Without a prefix every entry of the machine would look like ours.
  if (prefix.empty()) return;
  DIR* listing = ::opendir("/dev/shm");
  if (!listing) return;
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(listing)) {
    if (std::strncmp(entry->d_name, prefix.c_str(), prefix.size()) == 0) names.push_back(entry->d_name);
  }
  ::closedir(listing);
  for (const std::string& name : names) sweep_entry("/" + name);
}

}  // namespace

std::string named_object_reason(DWORD error) { return error != 0 && error == t_refused ? t_reason : std::string(); }

bool ipc_group_id(gid_t& gid) {
  const char* group = std::getenv("VAULT_IPC_GROUP");
  if (!group || !*group) return false;
  char* end = nullptr;
  const unsigned long number = std::strtoul(group, &end, 10);
  if (*end == '\0') {
    gid = static_cast<gid_t>(number);
    return true;
  }
  const struct group* entry = ::getgrnam(group);
  if (!entry) return false;
  gid = entry->gr_gid;
  return true;
}

void apply_ipc_group(int fd) {
  gid_t gid = 0;
  if (!ipc_group_id(gid)) return;
  if (::fchown(fd, static_cast<uid_t>(-1), gid) != 0) {
    // Not a member of that group: the object keeps the process's group.
  }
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

bool SharedSegment::posix_name(const std::string& windows_name, std::string& out) {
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
  out = "/" + prefix + encoded;
  if (out.size() > kMaxPosixName) {
    char hash[20];
    std::snprintf(hash, sizeof(hash), "~%016llx", static_cast<unsigned long long>(fnv1a(name)));
    out = out.substr(0, kMaxPosixName - 17) + hash;
  }
  return true;
}

std::uint64_t SharedSegment::payload_offset() const { return posix_name_.empty() ? 0 : kPayloadOffset; }

std::shared_ptr<SharedSegment> SharedSegment::open(const char* name, ObjectKind kind, bool create,
                                                   std::uint64_t payload_size, const std::function<void(void*)>& init,
                                                   bool& existed) {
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
  std::string posix;
  if (!posix_name(name, posix)) return nullptr;
  sweep_abandoned_entries();
  segment->posix_name_ = posix;
  segment->pid_ = ::getpid();

  for (int attempt = 0; attempt < 1000; ++attempt) {
    bool created = false;
    int fd = -1;
    if (create) {
      fd = ::shm_open(posix.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0660);
      if (fd >= 0) {
        created = true;
      } else if (errno != EEXIST) {
        return fail_null(win_error_from_errno(errno, ErrnoContext::Object));
      }
    }
    if (!created) {
      fd = ::shm_open(posix.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0);
      if (fd < 0) {
        if (errno == ENOENT && create) continue;  // removed between our two calls
        const int opened = errno;
        const std::string entry = "/dev/shm" + posix;
        // A link is never the vault's: it goes where it may, as another account's entry does.
        if (opened == ELOOP && create && ::shm_unlink(posix.c_str()) == 0) {
          report_replaced(entry, "a symbolic link");
          continue;
        }
        const DWORD error =
            opened == ENOENT ? ERROR_FILE_NOT_FOUND : win_error_from_errno(opened, ErrnoContext::Object);
        if (opened == EACCES || opened == ELOOP) {
          set_reason(error, "the named object's entry " + entry +
                                (opened == ELOOP ? " is a symbolic link, not the vault's own"
                                                 : " may not be opened by this account"));
        }
        return fail_null(error);
      }
      struct stat seen;
      const std::string why = foreign_entry(fd, seen);
      if (!why.empty()) {
        // Not the vault's: nothing of it is read or waited for.
        const std::string entry = "/dev/shm" + posix;
        const bool removed = remove_foreign(posix, fd);
        ::close(fd);
        if (removed) {
          report_replaced(entry, why);
          if (create) continue;
          return fail_null(ERROR_FILE_NOT_FOUND);
        }
        set_reason(ERROR_ACCESS_DENIED, "the named object's entry " + entry + ", " + why +
                                            ", is not the vault's own and may not be removed by this account");
        return fail_null(ERROR_ACCESS_DENIED);
      }
    }
    segment->fd_ = fd;

    SegmentHeader* header = nullptr;
    std::uint64_t size = 0;
    if (created) {
      ::fchmod(fd, 0660);  // not narrowed by the umask
      apply_ipc_group(fd);
      size = payload_size;
      std::size_t total = kPayloadOffset + round_page(size ? size : 1);
      if (::ftruncate(fd, static_cast<off_t>(total)) != 0) {
        DWORD error = win_error_from_errno(errno, ErrnoContext::Object);
        ::shm_unlink(posix.c_str());
        return fail_null(error);
      }
      void* base = ::mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      if (base == MAP_FAILED) {
        ::shm_unlink(posix.c_str());
        return fail_null(ERROR_NOT_ENOUGH_MEMORY);
      }
      segment->base_ = base;
      segment->mapped_size_ = total;
      header = static_cast<SegmentHeader*>(base);
      header->kind = static_cast<std::uint32_t>(kind);
      header->payload_size = size;
      if (!init_robust_lock(&header->meta)) {
        ::shm_unlink(posix.c_str());
        return fail_null(ERROR_NOT_ENOUGH_MEMORY);
      }
      if (init) init(static_cast<char*>(base) + kPayloadOffset);
      add_holder(header);  // before it is ready: nobody may take it for abandoned
      header->ready.store(kReadyMagic, std::memory_order_release);
    } else {
      // The creator may still be setting it up.
      auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(2);
      for (;;) {
        struct stat st;
        if (::fstat(fd, &st) == 0 && static_cast<std::size_t>(st.st_size) >= kPayloadOffset) {
          if (!segment->base_) {
            void* base = ::mmap(nullptr, kPayloadOffset, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            if (base == MAP_FAILED) return fail_null(ERROR_NOT_ENOUGH_MEMORY);
            segment->base_ = base;
            segment->mapped_size_ = kPayloadOffset;
          }
          header = static_cast<SegmentHeader*>(segment->base_);
          if (header->ready.load(std::memory_order_acquire) == kReadyMagic) break;
        }
        if (std::chrono::steady_clock::now() > give_up) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      if (!header || header->ready.load(std::memory_order_acquire) != kReadyMagic) {
        // Its creator died half-way: the name is unusable, drop it and start again.
        segment->release();
        ::shm_unlink(posix.c_str());
        continue;
      }
      if (header->kind != static_cast<std::uint32_t>(kind)) {
        segment->release();
        return fail_null(ERROR_INVALID_HANDLE);
      }
      size = header->payload_size;
      std::size_t total = kPayloadOffset + round_page(size ? size : 1);
      ::munmap(segment->base_, segment->mapped_size_);
      segment->base_ = nullptr;
      void* base = ::mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      if (base == MAP_FAILED) {
        segment->release();
        return fail_null(ERROR_NOT_ENOUGH_MEMORY);
      }
      segment->base_ = base;
      segment->mapped_size_ = total;
      header = static_cast<SegmentHeader*>(base);
    }

    lock_meta(header);
    if (header->deleted) {
      // Its last holder removed it after we opened the descriptor.
      unlock_meta(header);
      segment->release();
      continue;
    }
    if (created) {
      unlock_meta(header);
    } else {
      if (sweep_holders(header) == 0) {
        // Every holder died without closing it: stale, and Windows would
        // have removed it with them. Drop it and start afresh.
        header->deleted = 1;
        ::shm_unlink(posix.c_str());
        unlock_meta(header);
        segment->release();
        continue;
      }
      bool added = add_holder(header);
      unlock_meta(header);
      if (!added) {
        segment->release();
        return fail_null(ERROR_TOO_MANY_OPEN_FILES);
      }
    }
    segment->payload_ = static_cast<char*>(segment->base_) + kPayloadOffset;
    segment->payload_size_ = size;
    existed = !created;
    return segment;
  }
  return fail_null(ERROR_BUSY);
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
  return posix_name_.empty() || !base_ ? nullptr : &static_cast<SegmentHeader*>(base_)->meta;
}

unsigned SharedSegment::holder_count() const {
  if (posix_name_.empty() || !base_) return 0;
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
  if (!posix_name_.empty() && payload_) {
    SegmentHeader* header = static_cast<SegmentHeader*>(base_);
    lock_meta(header);
    for (Holder& h : header->holders) {
      if (h.pid == pid_ && h.pid == ::getpid() && is_own(h)) {
        if (--h.handles == 0) h = Holder{0, 0, 0, 0};
        break;
      }
    }
    if (sweep_holders(header) == 0) {
      header->deleted = 1;
      ::shm_unlink(posix_name_.c_str());
    }
    unlock_meta(header);
  }
  payload_ = nullptr;
}

}  // namespace platform
