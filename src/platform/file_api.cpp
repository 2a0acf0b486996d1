#include "platform/file_api.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/creation_mode.h"
#include "platform/file_attributes.h"
#include "platform/file_io.h"
#include "platform/last_error.h"
#include "platform/live_objects.h"
#include "platform/path_map.h"
#include "platform/share_lock.h"
#include "platform/tape_api.h"
#include "platform/volume_api.h"
#include "platform/volume_io.h"
#include "platform/write_back_queue.h"

namespace platform {
namespace {

// One byte-range lock as the caller asked for it, and as it is held.
struct LockedRange {
  ULONGLONG offset;
  ULONGLONG length;
  bool exclusive;
  std::int64_t start;  // the held range, cut below the reserved bytes
  std::int64_t end;
};

struct FileHandle {
  int fd = -1;
  unsigned access = 0;  // kShareRead, kShareWrite, kShareDelete
  bool append_only = false;
  bool directory = false;
  bool delete_on_close = false;
  std::string posix_path;
  std::mutex mutex;             // guards what follows
  bool name_unflushed = false;  // created by this open, its folder not flushed since
  std::int64_t position = 0;
  // After an append the position is where it ended: asked of the descriptor
  // only when someone needs it, not once per line of a log.
  bool position_after_append = false;
  std::vector<LockedRange> locks;

  ~FileHandle() {
    if (fd >= 0) ::close(fd);
  }
};

LiveObjects<FileHandle>& live_files() {
  static LiveObjects<FileHandle>* files = new LiveObjects<FileHandle>();  // outlives static destructors
  return *files;
}

std::int64_t position_of(FileHandle& h) {
  if (h.position_after_append) {
    const off_t end = ::lseek(h.fd, 0, SEEK_CUR);
    if (end >= 0) h.position = end;
    h.position_after_append = false;
  }
  return h.position;
}

void set_position(FileHandle& h, std::int64_t position) {
  h.position = position;
  h.position_after_append = false;
}

BOOL fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

BOOL fail_errno(int err) {
  set_last_error_from_errno(err);
  return FALSE;
}

std::shared_ptr<FileHandle> find_file(HANDLE file) {
  std::shared_ptr<FileHandle> h = live_files().find(file);
  if (!h) SetLastError(ERROR_INVALID_HANDLE);
  return h;
}

// The data access an access mask asks for, as share bits.
unsigned data_access(DWORD access) {
  unsigned bits = 0;
  if (access & (GENERIC_READ | GENERIC_ALL | GENERIC_EXECUTE | MAXIMUM_ALLOWED | FILE_READ_DATA | FILE_EXECUTE)) {
    bits |= kShareRead;
  }
  if (access & (GENERIC_WRITE | GENERIC_ALL | MAXIMUM_ALLOWED | FILE_WRITE_DATA | FILE_APPEND_DATA)) {
    bits |= kShareWrite;
  }
  if (access & (DELETE | GENERIC_ALL)) bits |= kShareDelete;
  return bits;
}

std::int64_t clamp_end(ULONGLONG offset, ULONGLONG length) {
  ULONGLONG limit = static_cast<ULONGLONG>(kReservedLockOffset);
  if (offset >= limit) return kReservedLockOffset;
  return static_cast<std::int64_t>(length >= limit - offset ? limit : offset + length);
}

// Whether a read (or write) of [start, start + length) meets another handle's
// lock, or for a write also a shared lock of this handle. Called under h.mutex.
bool meets_lock(FileHandle& h, std::int64_t start, ULONGLONG length, bool write) {
  if (length == 0 || start >= kReservedLockOffset) return false;
  std::int64_t end = clamp_end(static_cast<ULONGLONG>(start), length);
  if (write) {
    for (const LockedRange& own : h.locks) {
      if (!own.exclusive && own.start < end && start < own.end) return true;
    }
  }
  struct flock fl = {};
  fl.l_type = write ? F_WRLCK : F_RDLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = start;
  fl.l_len = end - start;
  if (::fcntl(h.fd, F_OFD_GETLK, &fl) != 0) return false;
  return fl.l_type != F_UNLCK;
}

bool set_posix_lock(int fd, short type, std::int64_t start, std::int64_t end, bool wait) {
  if (end <= start) return true;  // an empty range holds nothing
  struct flock fl = {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = start;
  fl.l_len = end - start;
  int rc;
  while ((rc = ::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl)) != 0 && errno == EINTR) {
  }
  return rc == 0;
}

int open_flags_for(DWORD flags) {
  int open_flags = O_CLOEXEC;
  if (flags & FILE_FLAG_WRITE_THROUGH) open_flags |= O_DSYNC;
  if (flags & FILE_FLAG_OPEN_REPARSE_POINT) open_flags |= O_NOFOLLOW;
  return open_flags;
}

// Opens the existing or new file; the descriptor is read-write where the
// system allows, so that exclusive byte-range locks work for readers too.
int open_descriptor(const std::string& path, int extra, bool needs_write, mode_t mode = 0666) {
  int fd = io::open(path.c_str(), O_RDWR | extra, mode);
  if (fd < 0 && !needs_write && (errno == EACCES || errno == EROFS || errno == ETXTBSY || errno == EPERM)) {
    fd = io::open(path.c_str(), O_RDONLY | extra, mode);
  }
  return fd;
}

// The creation mode of this thread's files (creation_mode.h).
struct CreationMode {
  bool set = false;
  mode_t mode = 0;
  long group = -1;
};
thread_local CreationMode t_creation;

// The mode and group asked for a new file. It was created owner-only: the
// group changes first, so nobody else can open it meanwhile (an open made
// then would read what is written later). A group we may not give leaves
// the group's bits out rather than open the file to our own group.
bool apply_creation_mode(int fd) {
  mode_t mode = t_creation.mode & 07777;
  struct stat st;
  if (::fstat(fd, &st) != 0) return false;
  if (t_creation.group != -1 && static_cast<gid_t>(t_creation.group) != st.st_gid &&
      ::fchown(fd, static_cast<uid_t>(-1), static_cast<gid_t>(t_creation.group)) != 0) {
    if (errno != EPERM) return false;
    mode &= ~static_cast<mode_t>(070);
  }
  return ::fchmod(fd, mode) == 0;
}

// 0 when `path` names the file open on `fd`; ENOENT when it names nothing,
// ESTALE when it names another file.
int names_file(const std::string& path, int fd) {
  struct stat by_name, by_fd;
  if (::stat(path.c_str(), &by_name) != 0) return errno == ENOENT ? ENOENT : ESTALE;
  if (::fstat(fd, &by_fd) != 0) return ESTALE;
  return by_name.st_dev == by_fd.st_dev && by_name.st_ino == by_fd.st_ino ? 0 : ESTALE;
}

HANDLE fail_handle(DWORD error) {
  SetLastError(error);
  return INVALID_HANDLE_VALUE;
}

HANDLE fail_handle_for_path(int err, const std::string& posix) {
  set_last_error_for_path(err, posix);
  return INVALID_HANDLE_VALUE;
}

BOOL move_pointer(FileHandle& h, std::int64_t distance, DWORD method, std::int64_t& result) {
  std::int64_t base = 0;
  if (method == FILE_CURRENT) {
    base = position_of(h);
  } else if (method == FILE_END) {
    struct stat st;
    if (::fstat(h.fd, &st) != 0) return fail_errno(errno);
    base = st.st_size;
  } else if (method != FILE_BEGIN) {
    return fail(ERROR_INVALID_PARAMETER);
  }
  if ((distance > 0 && base > INT64_MAX - distance)) return fail(ERROR_INVALID_PARAMETER);
  std::int64_t target = base + distance;
  if (target < 0) return fail(ERROR_NEGATIVE_SEEK);
  result = target;
  return TRUE;
}

BOOL lock_range(HANDLE file, ULONGLONG offset, ULONGLONG length, bool exclusive, bool wait) {
  std::shared_ptr<FileHandle> h = find_file(file);
  if (!h) return FALSE;
  if (h->directory || !(h->access & (kShareRead | kShareWrite))) return fail(ERROR_ACCESS_DENIED);
  LockedRange range = {offset, length, exclusive, 0, 0};
  range.start =
      offset >= static_cast<ULONGLONG>(kReservedLockOffset) ? kReservedLockOffset : static_cast<std::int64_t>(offset);
  range.end = clamp_end(offset, length);
  {
    std::lock_guard<std::mutex> lock(h->mutex);
    for (const LockedRange& own : h->locks) {
      if ((own.exclusive || exclusive) && own.start < range.end && range.start < own.end) {
        return fail(ERROR_LOCK_VIOLATION);
      }
    }
  }
  // A blocking wait must not hold the handle's mutex: another thread may unlock.
  if (!set_posix_lock(h->fd, exclusive ? F_WRLCK : F_RDLCK, range.start, range.end, wait)) {
    int err = errno;
    if (err == EAGAIN || err == EACCES || err == EDEADLK) return fail(ERROR_LOCK_VIOLATION);
    return fail(err == EBADF ? ERROR_ACCESS_DENIED : win_error_from_errno(err));
  }
  std::lock_guard<std::mutex> lock(h->mutex);
  h->locks.push_back(range);
  return TRUE;
}

BOOL unlock_range(HANDLE file, ULONGLONG offset, ULONGLONG length) {
  std::shared_ptr<FileHandle> h = find_file(file);
  if (!h) return FALSE;
  std::lock_guard<std::mutex> lock(h->mutex);
  auto it = std::find_if(h->locks.begin(), h->locks.end(),
                         [&](const LockedRange& r) { return r.offset == offset && r.length == length; });
  if (it == h->locks.end()) return fail(ERROR_NOT_LOCKED);
  LockedRange gone = *it;
  h->locks.erase(it);
  set_posix_lock(h->fd, F_UNLCK, gone.start, gone.end, false);
  // POSIX merged overlapping locks of this handle: take back what others still cover.
  for (const LockedRange& other : h->locks) {
    std::int64_t start = std::max(other.start, gone.start);
    std::int64_t end = std::min(other.end, gone.end);
    if (start < end) set_posix_lock(h->fd, other.exclusive ? F_WRLCK : F_RDLCK, start, end, false);
  }
  return TRUE;
}

// A write through an append handle: one write(2) on the O_APPEND descriptor,
// so the kernel puts it at the end as the file is at that moment.
BOOL append(FileHandle& h, const void* buffer, DWORD bytes, DWORD* bytes_written) {
  ssize_t n;
  while ((n = io::write(h.fd, buffer, bytes)) < 0 && errno == EINTR) {
  }
  if (n < 0) return fail_errno(errno);
  if (bytes_written) *bytes_written = static_cast<DWORD>(n);
  h.position_after_append = true;
  // A short append is the disk filling up.
  if (static_cast<DWORD>(n) != bytes) return fail(ERROR_DISK_FULL);
  return TRUE;
}

ULONGLONG join(DWORD low, DWORD high) { return (static_cast<ULONGLONG>(high) << 32) | low; }

}  // namespace

ScopedCreationMode::ScopedCreationMode(mode_t mode, long group)
    : savedMode_(t_creation.mode), savedGroup_(t_creation.group), savedSet_(t_creation.set) {
  t_creation = {true, mode, group};
}

ScopedCreationMode::~ScopedCreationMode() { t_creation = {savedSet_, savedMode_, savedGroup_}; }

bool file_mode_of(const char* file_name, mode_t& mode, long& group) {
  std::string posix;
  if (!file_name || !to_posix_path(file_name, posix)) {
    errno = ENOENT;
    return false;
  }
  struct stat st;
  if (::stat(posix.c_str(), &st) != 0) return false;
  mode = st.st_mode & 07777;
  group = static_cast<long>(st.st_gid);
  return true;
}

bool is_file_handle(HANDLE handle) { return live_files().contains(handle); }

int file_descriptor(HANDLE handle) {
  std::shared_ptr<FileHandle> h = live_files().find(handle);
  return h ? h->fd : -1;
}

constexpr off_t kInlineWriteBackBytes = 8 << 20;

void file_start_write_back(HANDLE handle) {
  std::shared_ptr<FileHandle> h = live_files().find(handle);
  if (!h || h->directory || !(h->access & kShareWrite)) return;
  // A small file cannot fill the disk's queue: its write-back is started
  // here, without the cost of a thread.
  struct stat st;
  if (::fstat(h->fd, &st) == 0 && st.st_size < kInlineWriteBackBytes) {
    ::sync_file_range(h->fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    return;
  }
  const int fd = h->fd;
  WriteBackQueue::start(std::move(h), fd);
}

FileAppender FileAppender::of(HANDLE handle) {
  FileAppender appender;
  std::shared_ptr<FileHandle> h = live_files().find(handle);
  if (h && h->append_only && !h->directory && (h->access & kShareWrite)) appender.file_ = h;
  return appender;
}

BOOL FileAppender::append(const void* buffer, DWORD bytes, DWORD* bytes_written) {
  if (bytes_written) *bytes_written = 0;
  if (!file_) return fail(ERROR_INVALID_HANDLE);
  if (!buffer && bytes) return fail(ERROR_NOACCESS);
  FileHandle& h = *static_cast<FileHandle*>(file_.get());
  std::lock_guard<std::mutex> lock(h.mutex);
  return platform::append(h, buffer, bytes, bytes_written);
}

BOOL file_close(HANDLE handle) {
  std::shared_ptr<FileHandle> h = live_files().remove(handle);
  if (!h) return fail(ERROR_INVALID_HANDLE);
  // A write-back started for it keeps the descriptor, and with it the
  // handle's locks and share marks, until it is done.
  WriteBackQueue::wait(h.get());
  if (h->delete_on_close) {
    // Only the file this handle opened: the name may have moved on.
    struct stat by_fd, by_name;
    if (::fstat(h->fd, &by_fd) == 0 && ::stat(h->posix_path.c_str(), &by_name) == 0 && by_fd.st_dev == by_name.st_dev &&
        by_fd.st_ino == by_name.st_ino) {
      ::unlink(h->posix_path.c_str());
    }
  }
  return TRUE;  // the descriptor closes with the last reference
}

}  // namespace platform

using platform::FileHandle;
using platform::kShareDelete;
using platform::kShareRead;
using platform::kShareWrite;

HANDLE CreateFileA(const char* file_name, DWORD desired_access, DWORD share_mode, LPSECURITY_ATTRIBUTES,
                   DWORD creation_disposition, DWORD flags_and_attributes, HANDLE) {
  using namespace platform;
  if (!file_name) return fail_handle(ERROR_PATH_NOT_FOUND);
  HANDLE volume;
  if (open_volume_device(file_name, creation_disposition, volume)) return volume;
  if (open_tape_device(file_name, creation_disposition, volume)) return volume;
  if (creation_disposition < CREATE_NEW || creation_disposition > TRUNCATE_EXISTING) {
    return fail_handle(ERROR_INVALID_PARAMETER);
  }
  unsigned access = data_access(desired_access);
  bool delete_on_close = (flags_and_attributes & FILE_FLAG_DELETE_ON_CLOSE) != 0;
  if (delete_on_close) access |= kShareDelete;
  bool truncating = creation_disposition == CREATE_ALWAYS || creation_disposition == TRUNCATE_EXISTING;
  const bool creates = creation_disposition != OPEN_EXISTING && creation_disposition != TRUNCATE_EXISTING;
  if (creation_disposition == TRUNCATE_EXISTING && !(access & kShareWrite)) {
    return fail_handle(ERROR_INVALID_PARAMETER);
  }
  std::string posix;
  bool exists = false;
  // A name to be new is looked for only under its folder's lock, below. Its
  // folder as written is found by the look that lock takes; only one not
  // there as written is looked for without regard to case.
  const bool written = creation_disposition == CREATE_NEW && written_path_of_new(file_name, posix);
  if (!written && (creation_disposition == CREATE_NEW ? !to_posix_path_of_new(file_name, posix)
                                                      : !to_posix_path(file_name, posix, exists))) {
    return INVALID_HANDLE_VALUE;
  }
  if ((creates || truncating || (access & kShareWrite)) && is_write_protected(file_name)) {
    if (written && !to_posix_path_of_new(file_name, posix)) return INVALID_HANDLE_VALUE;  // a missing folder first
    return fail_handle(ERROR_WRITE_PROTECT);
  }
  std::optional<FolderCreateLock> create_lock;
  if (written) {
    create_lock.emplace(posix);
    if (!create_lock->held()) {
      create_lock.reset();
      if (!to_posix_path_of_new(file_name, posix)) return INVALID_HANDLE_VALUE;
    }
  }
  bool twin_checked = false;  // under the lock held

  const bool append_only = (desired_access & FILE_APPEND_DATA) &&
                           !(desired_access & (GENERIC_WRITE | GENERIC_ALL | MAXIMUM_ALLOWED | FILE_WRITE_DATA));
  // Appends land at the end of the file as it is at each write, whoever else appends.
  int base_flags = open_flags_for(flags_and_attributes) | (append_only ? O_APPEND : 0);
  bool needs_write = (access & kShareWrite) != 0 || truncating;
  bool existed = false;
  std::optional<FolderChange> change;
  std::shared_ptr<FileHandle> handle;
  for (int round = 0; !handle; ++round) {
    int fd = -1;
    for (int attempt = 0; fd < 0; ++attempt) {
      if (creation_disposition == OPEN_EXISTING || creation_disposition == TRUNCATE_EXISTING) {
        existed = true;
        fd = open_descriptor(posix, base_flags, needs_write);
      } else {
        bool make = true;
        if (exists && !create_lock) {
          // Opened as found; made again only under the folder's lock below.
          existed = true;
          fd = open_descriptor(posix, base_flags, needs_write);
          make = fd < 0 && errno == ENOENT;
        }
        if (make) {
          if (!twin_checked) {
            // Every new name is looked up again under the folder's lock, as a
            // twin in another case may have been made meanwhile. Held only
            // until the name is made, so that creators in one folder wait little.
            if (!create_lock) create_lock.emplace(posix);
            if (create_lock->find_twin(posix) < 0) return fail_handle_for_path(errno, posix);
            change.emplace(posix);
            twin_checked = true;
          }
          existed = false;
          const mode_t create_mode = t_creation.set ? (t_creation.mode & 0700) : 0666;
          fd = open_descriptor(posix, base_flags | O_CREAT | O_EXCL, needs_write, create_mode);
          if (fd < 0 && errno == EEXIST) {
            if (creation_disposition == CREATE_NEW) return fail_handle(ERROR_FILE_EXISTS);
            existed = true;
            fd = open_descriptor(posix, base_flags, needs_write);
            if (fd < 0 && errno == ENOENT && attempt < 8) continue;  // removed meanwhile: create again
          }
        }
      }
      if (fd >= 0) break;
      int err = errno;
      if (err == EISDIR) {
        // A directory opens only with backup semantics, and then only as it is.
        if (!(flags_and_attributes & FILE_FLAG_BACKUP_SEMANTICS) || truncating) {
          return fail_handle(ERROR_ACCESS_DENIED);
        }
        fd = ::open(posix.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0) break;
        err = errno;
      }
      return fail_handle_for_path(err, posix);
    }
    create_lock.reset();  // the name is there: a twin's creator finds it from now on
    twin_checked = false;

    if (!existed && t_creation.set && !apply_creation_mode(fd)) {
      const int err = errno;
      ::close(fd);
      ::unlink(posix.c_str());
      return fail_handle_for_path(err, posix);
    }
    handle = std::make_shared<FileHandle>();
    handle->fd = fd;
    handle->posix_path = posix;
    handle->delete_on_close = delete_on_close;
    handle->append_only = append_only;
    handle->name_unflushed = !existed;

    // A file this open made (O_EXCL) is a plain file.
    struct stat st;
    if (existed && ::fstat(fd, &st) != 0) return fail_handle_for_path(errno, posix);
    handle->directory = existed && S_ISDIR(st.st_mode);
    if (handle->directory) {
      if (!(flags_and_attributes & FILE_FLAG_BACKUP_SEMANTICS) || truncating) return fail_handle(ERROR_ACCESS_DENIED);
      handle->access = access & kShareRead;
    } else {
      handle->access = access;
      if (existed && (access & (kShareWrite | kShareDelete) || truncating)) {
        FileFacts facts;
        if (file_facts(fd, facts) && (facts.attributes & FILE_ATTRIBUTE_READONLY)) {
          return fail_handle(ERROR_ACCESS_DENIED);
        }
      }
      if (access) {
        std::unique_ptr<ShareGate> gate(new ShareGate(fd));
        if (!gate->held()) {
          // A file this open made goes again, or its name would refuse the next create.
          if (!existed && names_file(posix, fd) == 0) ::unlink(posix.c_str());
          return fail_handle(ERROR_SHARING_VIOLATION);
        }
        // The name may have been deleted or given to another file while we
        // waited for the gate: what we opened is then not the file of that name.
        // For a file just made, the folder's reports may tell that nothing went.
        const int named = !existed && change && change->untouched() ? 0 : names_file(posix, fd);
        if (named != 0) {
          gate.reset();  // before the descriptor closes
          if (named == ENOENT && !creates) return fail_handle(ERROR_FILE_NOT_FOUND);
          // A name replaced again and again (a saver in a loop) is only a
          // race to lose for a while; give up only when it never settles.
          if (round >= 1000) return fail_handle(ERROR_SHARING_VIOLATION);
          if (round >= 16) std::this_thread::yield();
          handle.reset();
          continue;
        }
        const ShareTake taken = take_share(fd, access, share_mode & kShareAll);
        if (taken == kShareRefused) return fail_handle(ERROR_SHARING_VIOLATION);
        if (taken == kShareFailed) return fail_handle(win_error_from_errno(errno));
        // Under the gate, so a rename over the name cannot slip in between.
        if (truncating && existed && io::ftruncate(fd, 0) != 0) return fail_handle(win_error_from_errno(errno));
      } else if (truncating && existed && io::ftruncate(fd, 0) != 0) {
        return fail_handle(win_error_from_errno(errno));
      }
      DWORD attributes = flags_and_attributes & kSettableAttributes;
      if (creation_disposition == CREATE_ALWAYS && existed) {
        store_attributes(fd, attributes | FILE_ATTRIBUTE_ARCHIVE);
      } else if (!existed && (attributes & ~FILE_ATTRIBUTE_ARCHIVE)) {
        store_attributes(fd, attributes | FILE_ATTRIBUTE_ARCHIVE);
      }
      if (flags_and_attributes & FILE_FLAG_SEQUENTIAL_SCAN) ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
      if (flags_and_attributes & FILE_FLAG_RANDOM_ACCESS) ::posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
    }
  }
  if (change && !existed) change->added();
  bool reports_existing = existed && (creation_disposition == OPEN_ALWAYS || creation_disposition == CREATE_ALWAYS);
  SetLastError(reports_existing ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return live_files().add(std::move(handle));
}

BOOL ReadFile(HANDLE file, void* buffer, DWORD bytes_to_read, DWORD* bytes_read, LPOVERLAPPED overlapped) {
  using namespace platform;
  if (bytes_read) *bytes_read = 0;
  // A file first: one look-up of the handle for the common case.
  std::shared_ptr<FileHandle> h = live_files().find(file);
  BOOL tape_result;
  if (!h && tape_read(file, buffer, bytes_to_read, bytes_read, tape_result)) return tape_result;
  if (!h) return fail(ERROR_INVALID_HANDLE);
  if (h->directory) return fail(ERROR_INVALID_FUNCTION);
  if (!(h->access & kShareRead)) return fail(ERROR_ACCESS_DENIED);
  if (!buffer && bytes_to_read) return fail(ERROR_NOACCESS);
  std::lock_guard<std::mutex> lock(h->mutex);
  std::int64_t start =
      overlapped ? static_cast<std::int64_t>(join(overlapped->Offset, overlapped->OffsetHigh) & 0x7FFFFFFFFFFFFFFFULL)
                 : position_of(*h);
  if (meets_lock(*h, start, bytes_to_read, false)) return fail(ERROR_LOCK_VIOLATION);
  char* out = static_cast<char*>(buffer);
  DWORD done = 0;
  while (done < bytes_to_read) {
    ssize_t n = ::pread(h->fd, out + done, bytes_to_read - done, start + done);
    if (n < 0) {
      if (errno == EINTR) continue;
      set_position(*h, start + done);
      if (bytes_read) *bytes_read = done;
      return fail_errno(errno);
    }
    if (n == 0) break;
    done += static_cast<DWORD>(n);
  }
  set_position(*h, start + done);
  if (bytes_read) *bytes_read = done;
  if (overlapped && done == 0 && bytes_to_read > 0) return fail(ERROR_HANDLE_EOF);
  return TRUE;
}

BOOL WriteFile(HANDLE file, const void* buffer, DWORD bytes_to_write, DWORD* bytes_written, LPOVERLAPPED overlapped) {
  using namespace platform;
  if (bytes_written) *bytes_written = 0;
  // A file first: one look-up of the handle for the common case.
  std::shared_ptr<FileHandle> h = live_files().find(file);
  BOOL tape_result;
  if (!h && tape_write(file, buffer, bytes_to_write, bytes_written, tape_result)) return tape_result;
  if (!h) return fail(ERROR_INVALID_HANDLE);
  if (h->directory || !(h->access & kShareWrite)) return fail(ERROR_ACCESS_DENIED);
  if (!buffer && bytes_to_write) return fail(ERROR_NOACCESS);
  std::lock_guard<std::mutex> lock(h->mutex);
  if (h->append_only) return append(*h, buffer, bytes_to_write, bytes_written);
  std::int64_t start = position_of(*h);
  if (overlapped)
    start = static_cast<std::int64_t>(join(overlapped->Offset, overlapped->OffsetHigh) & 0x7FFFFFFFFFFFFFFFULL);
  if (meets_lock(*h, start, bytes_to_write, true)) return fail(ERROR_LOCK_VIOLATION);
  const char* in = static_cast<const char*>(buffer);
  DWORD done = 0;
  while (done < bytes_to_write) {
    ssize_t n = io::pwrite(h->fd, in + done, bytes_to_write - done, start + done);
    if (n < 0) {
      if (errno == EINTR) continue;
      set_position(*h, start + done);
      if (bytes_written) *bytes_written = done;
      return fail_errno(errno);
    }
    done += static_cast<DWORD>(n);
  }
  set_position(*h, start + done);
  if (bytes_written) *bytes_written = done;
  return TRUE;
}

DWORD SetFilePointer(HANDLE file, LONG distance_to_move, LONG* distance_to_move_high, DWORD move_method) {
  using namespace platform;
  std::shared_ptr<FileHandle> h = find_file(file);
  if (!h) return INVALID_SET_FILE_POINTER;
  std::int64_t distance = distance_to_move_high
                              ? static_cast<std::int64_t>(join(static_cast<DWORD>(distance_to_move),
                                                               static_cast<DWORD>(*distance_to_move_high)))
                              : distance_to_move;
  std::lock_guard<std::mutex> lock(h->mutex);
  std::int64_t target = 0;
  if (!move_pointer(*h, distance, move_method, target)) return INVALID_SET_FILE_POINTER;
  if (!distance_to_move_high && target > 0xFFFFFFFELL) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_SET_FILE_POINTER;
  }
  set_position(*h, target);
  if (distance_to_move_high) *distance_to_move_high = static_cast<LONG>(target >> 32);
  SetLastError(ERROR_SUCCESS);  // callers tell a low part of 0xFFFFFFFF from a failure by this
  return static_cast<DWORD>(target);
}

BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER distance_to_move, LARGE_INTEGER* new_file_pointer, DWORD move_method) {
  using namespace platform;
  std::shared_ptr<FileHandle> h = find_file(file);
  if (!h) return FALSE;
  std::lock_guard<std::mutex> lock(h->mutex);
  std::int64_t target = 0;
  if (!move_pointer(*h, distance_to_move.QuadPart, move_method, target)) return FALSE;
  set_position(*h, target);
  if (new_file_pointer) new_file_pointer->QuadPart = target;
  return TRUE;
}

BOOL GetFileSizeEx(HANDLE file, LARGE_INTEGER* file_size) {
  using namespace platform;
  std::shared_ptr<FileHandle> h = find_file(file);
  if (!h) return FALSE;
  if (!file_size) return fail(ERROR_INVALID_PARAMETER);
  struct stat st;
  if (::fstat(h->fd, &st) != 0) return fail_errno(errno);
  file_size->QuadPart = h->directory ? 0 : st.st_size;
  return TRUE;
}

DWORD GetFileSize(HANDLE file, DWORD* file_size_high) {
  LARGE_INTEGER size;
  if (!GetFileSizeEx(file, &size)) return INVALID_FILE_SIZE;
  if (file_size_high) *file_size_high = static_cast<DWORD>(static_cast<ULONGLONG>(size.QuadPart) >> 32);
  SetLastError(ERROR_SUCCESS);  // as SetFilePointer: a low part of 0xFFFFFFFF is not a failure
  return static_cast<DWORD>(size.QuadPart);
}

BOOL SetEndOfFile(HANDLE file) {
  using namespace platform;
  std::shared_ptr<FileHandle> h = find_file(file);
  if (!h) return FALSE;
  if (h->directory || !(h->access & kShareWrite)) return fail(ERROR_ACCESS_DENIED);
  std::lock_guard<std::mutex> lock(h->mutex);
  struct stat st;
  if (::fstat(h->fd, &st) != 0) return fail_errno(errno);
  const std::int64_t end = position_of(*h);
  if (io::ftruncate(h->fd, end) != 0) return fail_errno(errno);
  // Windows gives the new end clusters; a hole would measure and place as nothing.
  if (end > st.st_size) {
    const DWORD error = volume_back_end_of(h->posix_path)->allocate({h->fd, h->posix_path}, st.st_size, end);
    if (error) {
      if (io::ftruncate(h->fd, st.st_size) != 0) return fail_errno(errno);
      return fail(error);
    }
  }
  return TRUE;
}

BOOL FlushFileBuffers(HANDLE file) {
  using namespace platform;
  std::shared_ptr<FileHandle> h = find_file(file);
  if (!h) return FALSE;
  if (!(h->access & kShareWrite)) return fail(ERROR_ACCESS_DENIED);
  if (io::fsync(h->fd) != 0) return fail_errno(errno);
  // A file this handle made is not durable until its name is: flush the folder once.
  std::lock_guard<std::mutex> lock(h->mutex);
  if (h->name_unflushed) {
    if (!io::sync_folder(h->posix_path.substr(0, h->posix_path.find_last_of('/')))) return fail_errno(errno);
    h->name_unflushed = false;
  }
  return TRUE;
}

DWORD GetFileType(HANDLE file) {
  if (!platform::find_file(file)) return FILE_TYPE_UNKNOWN;
  SetLastError(ERROR_SUCCESS);
  return FILE_TYPE_DISK;
}

BOOL LockFile(HANDLE file, DWORD offset_low, DWORD offset_high, DWORD bytes_low, DWORD bytes_high) {
  return platform::lock_range(file, platform::join(offset_low, offset_high), platform::join(bytes_low, bytes_high),
                              true, false);
}

BOOL UnlockFile(HANDLE file, DWORD offset_low, DWORD offset_high, DWORD bytes_low, DWORD bytes_high) {
  return platform::unlock_range(file, platform::join(offset_low, offset_high), platform::join(bytes_low, bytes_high));
}

BOOL LockFileEx(HANDLE file, DWORD flags, DWORD reserved, DWORD bytes_low, DWORD bytes_high, LPOVERLAPPED overlapped) {
  if (reserved != 0 || !overlapped) return platform::fail(ERROR_INVALID_PARAMETER);
  return platform::lock_range(file, platform::join(overlapped->Offset, overlapped->OffsetHigh),
                              platform::join(bytes_low, bytes_high), (flags & LOCKFILE_EXCLUSIVE_LOCK) != 0,
                              (flags & LOCKFILE_FAIL_IMMEDIATELY) == 0);
}

BOOL UnlockFileEx(HANDLE file, DWORD reserved, DWORD bytes_low, DWORD bytes_high, LPOVERLAPPED overlapped) {
  if (reserved != 0 || !overlapped) return platform::fail(ERROR_INVALID_PARAMETER);
  return platform::unlock_range(file, platform::join(overlapped->Offset, overlapped->OffsetHigh),
                                platform::join(bytes_low, bytes_high));
}

BOOL GetFileTime(HANDLE file, FILETIME* creation_time, FILETIME* last_access_time, FILETIME* last_write_time) {
  using namespace platform;
  std::shared_ptr<FileHandle> h = find_file(file);
  if (!h) return FALSE;
  FileFacts facts;
  if (!file_facts(h->fd, facts)) return fail_errno(errno);
  if (creation_time) *creation_time = facts.creation;
  if (last_access_time) *last_access_time = facts.last_access;
  if (last_write_time) *last_write_time = facts.last_write;
  return TRUE;
}

BOOL SetFileTime(HANDLE file, const FILETIME* creation_time, const FILETIME* last_access_time,
                 const FILETIME* last_write_time) {
  using namespace platform;
  std::shared_ptr<FileHandle> h = find_file(file);
  if (!h) return FALSE;
  if (!(h->access & kShareWrite)) return fail(ERROR_ACCESS_DENIED);
  // A null or zero time leaves that time as it is.
  auto given = [](const FILETIME* ft) { return ft && (ft->dwLowDateTime || ft->dwHighDateTime); };
  struct timespec times[2];
  const FILETIME* sources[2] = {last_access_time, last_write_time};
  for (int i = 0; i < 2; ++i) {
    if (!given(sources[i])) {
      times[i].tv_sec = 0;
      times[i].tv_nsec = UTIME_OMIT;
      continue;
    }
    long long seconds;
    long nanoseconds;
    timespec_from_filetime(*sources[i], seconds, nanoseconds);
    times[i].tv_sec = static_cast<time_t>(seconds);
    times[i].tv_nsec = nanoseconds;
  }
  if (::futimens(h->fd, times) != 0) return fail_errno(errno);
  if (given(creation_time) && !store_creation_time(h->fd, *creation_time)) return fail_errno(errno);
  return TRUE;
}
