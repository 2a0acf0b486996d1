/*
 * Carries out Win32 file-name calls on a POSIX file system: attributes, delete, move, copy,
 * folders, temporary names, free space and path queries. Typically a call maps its Windows name
 * with map_name, works on the POSIX path and turns errno into a last error through fail or
 * fail_for_path. Deletes and moves of regular files also pass a share test in NameHold, whose gate
 * is held until the name has changed. A move across devices is built from the public copy, move
 * and delete calls. Free-space figures may come from a per-volume override file instead of the
 * volume.
 */
#include "platform/file_system.h"
#include "platform/pending_renames.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>

#include "platform/atomic_file.h"
#include "platform/bstr.h"
#include "platform/environment.h"
#include "platform/file_api.h"
#include "platform/file_attributes.h"
#include "platform/file_io.h"
#include "platform/folder_listing.h"
#include "platform/last_error.h"
#include "platform/path_map.h"
#include "platform/share_lock.h"
#include "platform/unique_fd.h"
#include "platform/vault_folder.h"
#include "platform/volume_api.h"

namespace platform {
namespace {

BOOL fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

BOOL fail_for_path(int err, const std::string& posix, ErrnoContext context = ErrnoContext::File) {
  set_last_error_for_path(err, posix, context);
  return FALSE;
}

// Maps a Windows name; false with the last error set. `seen` as to_posix_path gives it.
bool map_name(const char* text, std::string& posix, WindowsPath* parsed = nullptr, struct stat* seen = nullptr) {
  if (!text) return fail(ERROR_INVALID_PARAMETER);
  WindowsPath path;
  bool exists = false;
  // `exists` is dropped: a name that is not there still maps, and the caller's own system call
  // finds out.
  if (!parse_windows_path(text, path) || !to_posix_path(path, posix, exists, seen)) return false;
  if (parsed) *parsed = std::move(path);
  return true;
}

// A file opened to test and hold its share state while its name changes.
class NameHold {
 public:
  NameHold() = default;
  NameHold(const NameHold&) = delete;
  NameHold& operator=(const NameHold&) = delete;
  ~NameHold() { release(); }
  void release() {
    // The gate was built on fd_, so it goes before the descriptor is closed.
    gate_.reset();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Meant for an empty hold: fd_ is overwritten without closing what it held. O_NONBLOCK keeps the
  // open from waiting should the name have become a FIFO since the caller's lstat.
  bool open(const std::string& posix) {
    fd_ = ::open(posix.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    return fd_ >= 0;
  }
  // False where another holds the gate past its bound (see ShareGate).
  bool take_gate() {
    gate_.reset(new ShareGate(fd_));
    return gate_->held();
  }
  // Whether every open of the file shares it for deleting.
  bool deletable() const { return share_compatible(fd_, kShareDelete, kShareAll); }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::unique_ptr<ShareGate> gate_;
};

// Two gates are always taken in inode order, so two renames cannot wait on each other.
bool take_gates(NameHold& a, const struct stat& sa, NameHold& b, const struct stat& sb) {
  // Device first, then inode: for inodes 20 and 7 on one device, the file with 7 is gated first
  // whichever argument it is. If the first gate fails, the second is not tried.
  bool a_first = sa.st_dev != sb.st_dev ? sa.st_dev < sb.st_dev : sa.st_ino < sb.st_ino;
  return (a_first ? a : b).take_gate() && (a_first ? b : a).take_gate();
}

bool read_only(const std::string& posix) {
  FileFacts facts;
  return file_facts(posix, facts) && (facts.attributes & FILE_ATTRIBUTE_READONLY);
}

// "/a/b" gives "/a"; "/a", and a name without a slash, give "/".
std::string parent_of(const std::string& posix) {
  std::string::size_type slash = posix.find_last_of('/');
  return slash == std::string::npos || slash == 0 ? "/" : posix.substr(0, slash);
}

// Copies from the current position of `from` to its end. The kernel copy is tried first, up to 1
// GiB a call; as both offsets are null it moves the descriptors' own positions, so if it gives up
// part-way the read and write loop carries on from the same byte.
BOOL copy_data(int from, int to) {
  for (;;) {
    ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, 1 << 30, 0);
    if (n == 0) return TRUE;
    if (n > 0) continue;
    if (errno == EINTR) continue;
    // These four mean the kernel cannot copy between this pair of files; another error, such as a
    // full disk, would meet the plain loop as well and ends the copy.
    if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) {
      set_last_error_from_errno(errno);
      return FALSE;
    }
    break;  // fall back to plain reads and writes
  }
  std::unique_ptr<char[]> buffer(new char[1 << 16]);
  for (;;) {
    ssize_t n = ::read(from, buffer.get(), 1 << 16);
    if (n == 0) return TRUE;
    if (n < 0) {
      if (errno == EINTR) continue;
      set_last_error_from_errno(errno);
      return FALSE;
    }
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(to, buffer.get() + done, static_cast<std::size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        set_last_error_from_errno(errno);
        return FALSE;
      }
      done += w;
    }
  }
}

// --- free-space overrides: $VAULT_ROOT/diskspace/<volume key> holds "free total".

std::string volume_key(const WindowsPath& path) {
  // Drive C gives "drive_c"; share Data on server nas.one gives "unc_nas%2Eone_data". Lower case
  // makes the key the same whatever the case of the volume's name, and since slashes and dots are
  // escaped, the key is one plain file name.
  std::string key = path.kind == WindowsPath::Kind::Drive ? std::string("drive_") + path.drive
                                                          : "unc_" + path.server + "_" + path.share;
  std::string out;
  for (char c : key) {
    unsigned char u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || c == '_' || c == '-') {
      out += static_cast<char>(std::tolower(u));
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", u);
      out += hex;
    }
  }
  return out;
}

// The overrides' folder, reached by descriptors: a link on the way that
// another account could have made is refused, never followed.
int override_folder(bool make) {
  // Returns a descriptor, or a negative value with the reason in errno; the text in `why` is
  // dropped.
  std::string why;
  return open_vault_folder("diskspace", 0770, make, why);
}

bool read_override(const WindowsPath& path, ULONGLONG& free_bytes, ULONGLONG& total_bytes) {
  // Most machines have no override folder: looked for before the walk from
  // "/", which is kept only for a folder found. A folder that is missing
  // by its path gives the answer its walk would.
  struct stat st;
  if (::lstat((vault_root() + "/diskspace").c_str(), &st) != 0 && errno == ENOENT) return false;
  const UniqueFd dir(override_folder(false));
  const UniqueFd fd(dir.get() < 0 ? -1 : open_in_folder(dir.get(), volume_key(path).c_str(), O_RDONLY));
  char text[64];
  // One byte is kept for the terminator. Two 20-digit numbers, a space and a newline take 42
  // bytes, so a whole override fits.
  const ssize_t got = fd.get() < 0 ? -1 : ::read(fd.get(), text, sizeof text - 1);
  if (got <= 0) return false;
  text[got] = '\0';
  unsigned long long free_read = 0, total_read = 0;
  // Both numbers or nothing: the outputs are written only after this check, so a caller's values
  // survive a damaged file.
  if (std::sscanf(text, "%llu %llu", &free_read, &total_read) != 2) return false;
  free_bytes = free_read;
  total_bytes = total_read;
  return true;
}

// --- known folders

struct KnownFolder {
  int csidl;
  const char* path;  // "%u" stands for the account's profile name
};

const KnownFolder kKnownFolders[] = {
    {CSIDL_PERSONAL, "C:\\Users\\%u\\Documents"},
    {CSIDL_APPDATA, "C:\\Users\\%u\\AppData\\Roaming"},
    {CSIDL_LOCAL_APPDATA, "C:\\Users\\%u\\AppData\\Local"},
    {CSIDL_COMMON_APPDATA, "C:\\ProgramData"},
    {CSIDL_WINDOWS, "C:\\Windows"},
    {CSIDL_SYSTEM, "C:\\Windows\\System32"},
    {CSIDL_PROGRAM_FILES, "C:\\Program Files"},
    {CSIDL_PROFILE, "C:\\Users\\%u"},
    {CSIDL_PROGRAM_FILES_COMMON, "C:\\Program Files\\Common Files"},
    {CSIDL_COMMON_DOCUMENTS, "C:\\Users\\Public\\Documents"},
};

std::string account_name() {
  struct passwd pw;
  struct passwd* found = nullptr;
  char buffer[1024];
  if (::getpwuid_r(::geteuid(), &pw, buffer, sizeof buffer, &found) == 0 && found && found->pw_name[0]) {
    // Copied into a string here, since pw_name points into the local buffer. An entry too large
    // for 1024 bytes makes the lookup fail and gives the fallback name.
    return found->pw_name;
  }
  return "vault";
}

// The Win32 length rule: the text's length without its terminator when it was copied, the size
// needed with it when it was not. For "C:\Temp", 7 characters, a buffer of 8 returns 7, and one of
// 7 stays untouched and returns 8.
DWORD copy_out(const std::string& text, DWORD buffer_length, char* buffer) {
  if (!buffer || buffer_length <= text.size()) return static_cast<DWORD>(text.size() + 1);
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  return static_cast<DWORD>(text.size());
}

}  // namespace

bool set_disk_space_override(const std::string& root, ULONGLONG free_bytes, ULONGLONG total_bytes) {
  WindowsPath path;
  if (!parse_windows_path(root, path)) return false;
  const UniqueFd dir(override_folder(true));
  if (dir.get() < 0) return fail(win_error_from_errno(errno));
  const std::string text = std::to_string(free_bytes) + ' ' + std::to_string(total_bytes) + '\n';
  if (!replace_file_at(dir.get(), volume_key(path), text, 0660)) return fail(win_error_from_errno(errno));
  return true;
}

bool clear_disk_space_override(const std::string& root) {
  WindowsPath path;
  if (!parse_windows_path(root, path)) return false;
  const UniqueFd dir(override_folder(false));
  // No folder means no override, so there is nothing to clear and the call succeeds, as it does
  // below for a missing file.
  if (dir.get() < 0) return errno == ENOENT ? true : fail(win_error_from_errno(errno));
  // A link in its place goes as a link.
  if (::unlinkat(dir.get(), volume_key(path).c_str(), 0) != 0 && errno != ENOENT)
    return fail(win_error_from_errno(errno));
  return true;
}

void append_utf8(std::string& out, std::uint32_t c) {
  // Surrogates and values past the Unicode range have no UTF-8 form and become U+FFFD, the
  // replacement character.
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    // U+00E9 becomes C3 A9: the top bits go in the lead byte, six in each byte that follows.
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    // U+20AC becomes E2 82 AC.
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    // U+1F600 becomes F0 9F 98 80.
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string utf8_from_utf16(const WCHAR* text) {
  if (!text) return std::string();
  return utf8_from_utf16(text, std::char_traits<WCHAR>::length(text));
}

}  // namespace platform

using namespace platform;

DWORD GetFileAttributesA(const char* file_name) {
  std::string posix;
  if (!map_name(file_name, posix)) return INVALID_FILE_ATTRIBUTES;
  FileFacts facts;
  if (!file_facts(posix, facts)) {
    fail_for_path(errno, posix);
    return INVALID_FILE_ATTRIBUTES;
  }
  return facts.attributes;
}

BOOL GetFileAttributesExA(const char* file_name, GET_FILEEX_INFO_LEVELS info_level, void* file_information) {
  if (info_level != GetFileExInfoStandard || !file_information) return fail(ERROR_INVALID_PARAMETER);
  std::string posix;
  if (!map_name(file_name, posix)) return FALSE;
  FileFacts facts;
  if (!file_facts(posix, facts)) return fail_for_path(errno, posix);
  WIN32_FILE_ATTRIBUTE_DATA* data = static_cast<WIN32_FILE_ATTRIBUTE_DATA*>(file_information);
  copy_facts(facts, *data);
  return TRUE;
}

BOOL SetFileAttributesA(const char* file_name, DWORD file_attributes) {
  std::string posix;
  if (!map_name(file_name, posix)) return FALSE;
  struct stat st;
  if (::stat(posix.c_str(), &st) != 0) return fail_for_path(errno, posix);
  if (!store_attributes(posix, file_attributes & kSettableAttributes)) return fail_for_path(errno, posix);
  return TRUE;
}

BOOL DeleteFileA(const char* file_name) {
  std::string posix;
  if (!map_name(file_name, posix)) return FALSE;
  struct stat st;
  // lstat, so a link is judged and removed as itself, not as what it names.
  if (::lstat(posix.c_str(), &st) != 0) return fail_for_path(errno, posix);
  if (S_ISDIR(st.st_mode)) return fail(ERROR_ACCESS_DENIED);
  if (is_write_protected(file_name)) return fail(ERROR_WRITE_PROTECT);
  // Declared out here so that the gate outlives the unlink: released earlier, the answer of the
  // share test might no longer hold when the name goes.
  NameHold hold;
  if (S_ISREG(st.st_mode)) {
    if (read_only(posix)) return fail(ERROR_ACCESS_DENIED);
    if (!hold.open(posix)) return fail_for_path(errno, posix);
    if (!hold.take_gate() || !hold.deletable()) return fail(ERROR_SHARING_VIOLATION);
  }
  // Made before the name goes, told only once it has gone; the other changes below keep the same
  // order.
  FolderChange change(posix);
  if (io::unlink(posix.c_str()) != 0) return fail_for_path(errno, posix);
  change.removed();
  return TRUE;
}

BOOL MoveFileA(const char* existing_file_name, const char* new_file_name) {
  // Without MOVEFILE_REPLACE_EXISTING an existing target fails; a file moved to another device is
  // copied and then deleted.
  return MoveFileExA(existing_file_name, new_file_name, MOVEFILE_COPY_ALLOWED);
}

namespace {

// Made under the folder's create lock, so that no twin in another case is
// made meanwhile; one that is there fails it with EEXIST, `posix` naming it.
int make_directory(std::string& posix) {
  FolderCreateLock lock(posix);
  // A negative answer is a failure with errno set; a positive one means the name exists in some
  // spelling, now stored in `posix`.
  const int twin = lock.find_twin(posix);
  if (twin < 0) return -1;
  if (twin > 0) {
    errno = EEXIST;
    return -1;
  }
  FolderChange change(posix);
  if (::mkdir(posix.c_str(), 0777) != 0) return -1;
  change.added();
  return 0;
}

// A name that came or went between a rename's first look and its lock is
// looked at again this many times.
constexpr int kMoveTries = 8;

// `tries` counts the restarts so far. The public call starts at 0, so with kMoveTries at 8 the
// ninth look is the last.
BOOL move_file(const char* existing_file_name, const char* new_file_name, DWORD flags, int tries);

}  // namespace

BOOL MoveFileExA(const char* existing_file_name, const char* new_file_name, DWORD flags) {
  return move_file(existing_file_name, new_file_name, flags, 0);
}

namespace {

BOOL move_file(const char* existing_file_name, const char* new_file_name, DWORD flags, int tries) {
  if (flags & MOVEFILE_DELAY_UNTIL_REBOOT) {
    // Recorded for vault_pending_renames, which replays the list at start-up.
    std::string from, to;
    if (!existing_file_name || !full_windows_path(existing_file_name, from)) return fail(ERROR_INVALID_PARAMETER);
    // Only a delayed move may go without a target: a null or empty one leaves `to` empty in the
    // record.
    if (new_file_name && *new_file_name && !full_windows_path(new_file_name, to)) return fail(ERROR_INVALID_PARAMETER);
    return schedule_pending_rename(from, to, (flags & MOVEFILE_REPLACE_EXISTING) != 0) ? TRUE : FALSE;
  }
  if (!new_file_name) return fail(ERROR_INVALID_PARAMETER);
  std::string from, to;
  WindowsPath from_path, to_path;
  if (!map_name(existing_file_name, from, &from_path) || !map_name(new_file_name, to, &to_path)) return FALSE;
  if (from_path.components.empty() || to_path.components.empty()) return fail(ERROR_ACCESS_DENIED);
  struct stat from_st, to_st;
  if (::lstat(from.c_str(), &from_st) != 0) return fail_for_path(errno, from);
  bool is_file = S_ISREG(from_st.st_mode);
  bool target_exists = ::lstat(to.c_str(), &to_st) == 0;
  // A target that cannot be looked at (a damaged inode: EIO, EBADMSG) is no
  // free name: taken for one, the twin check below finds it listed and
  // answers a sharing violation, which callers retry for minutes.
  if (!target_exists && errno != ENOENT && errno != ENOTDIR) return fail_for_path(errno, to);

  if (target_exists && from_st.st_dev == to_st.st_dev && from_st.st_ino == to_st.st_ino) {
    // The same file: at most a change of case of the last name.
    std::string written = parent_of(to) + "/" + to_path.components.back();
    // `written` is built from the name as the caller typed it, since `to` may carry the spelling
    // already on disk. Moving report.txt to Report.txt goes on; moving it to report.txt has
    // nothing to do.
    if (written == from) return TRUE;
    // Under the lock a create of a twin takes: the name must still be this
    // file's, and no other spelling of it may have been made meanwhile.
    FolderCreateLock lock(written);
    std::string stored = written;
    struct stat now;
    if (::lstat(from.c_str(), &now) != 0) return fail_for_path(errno, from);
    if (now.st_dev != from_st.st_dev || now.st_ino != from_st.st_ino) return fail(ERROR_ALREADY_EXISTS);
    const int twin = lock.find_twin(stored);
    if (twin < 0) return fail_for_path(errno, stored);
    // find_twin puts the spelling it found in `stored`. Finding the source itself is expected;
    // finding anything else, a second hard link for one, means the new name is taken.
    if (twin > 0 && stored != from) return fail(ERROR_ALREADY_EXISTS);
    FolderChange removal(from), addition(written);
    if (::rename(from.c_str(), written.c_str()) != 0) return fail_for_path(errno, written);
    removal.moved_to(addition);
    return TRUE;
  }
  bool replace = (flags & MOVEFILE_REPLACE_EXISTING) != 0;
  if (target_exists) {
    if (!replace) return fail(ERROR_ALREADY_EXISTS);
    // Only a regular file may replace, and only something that is not a directory.
    if (S_ISDIR(to_st.st_mode) || !is_file) return fail(ERROR_ACCESS_DENIED);
    if (read_only(to)) return fail(ERROR_ACCESS_DENIED);
  }

  // Only regular files are share-tested; a directory or link moves without a gate. Unless released
  // for a restart or a copy, both holds live to the end of the function, so the gates cover the
  // rename.
  NameHold source, target;
  if (is_file) {
    if (!source.open(from)) return fail_for_path(errno, from);
    if (target_exists && S_ISREG(to_st.st_mode)) {
      if (!target.open(to)) return fail_for_path(errno, to);
      if (!take_gates(source, from_st, target, to_st)) return fail(ERROR_SHARING_VIOLATION);
      if (!target.deletable()) return fail(ERROR_ACCESS_DENIED);
    } else if (!source.take_gate()) {
      return fail(ERROR_SHARING_VIOLATION);
    }
    if (!source.deletable()) return fail(ERROR_SHARING_VIOLATION);
  }
  // The new name is made under the lock a create takes; one that came or
  // went in any case since the look above is looked at again.
  std::optional<FolderCreateLock> lock;
  lock.emplace(to);
  std::string stored = to;
  const int twin = lock->find_twin(stored);
  if (twin < 0) return fail_for_path(errno, to);
  // The locked look must agree with the first one: the name is there or not as before, and in the
  // same spelling. If not, the checks above were made on stale facts.
  if ((twin > 0) != target_exists || stored != to) {
    if (!replace && !target_exists) return fail(ERROR_ALREADY_EXISTS);
    if (tries >= kMoveTries) return fail(ERROR_SHARING_VIOLATION);
    // The restart takes the lock and both gates afresh, so it must not find them held by this
    // call.
    lock.reset();
    source.release();
    target.release();
    return move_file(existing_file_name, new_file_name, flags, tries + 1);
  }
  const bool write_through = (flags & MOVEFILE_WRITE_THROUGH) != 0;
  FolderChange removal(from), addition(to);
  // Write-through: not done until the names are on disk; a failed folder flush undoes the move.
  bool moved = write_through ? rename_durably(from, to, replace)
                             : (replace ? io::rename(from.c_str(), to.c_str())
                                        : io::rename_no_replace(from.c_str(), to.c_str())) == 0;
  if (moved) {
    removal.moved_to(addition);
  } else {
    int err = errno;
    if (err == EEXIST || err == ENOTEMPTY) return fail(ERROR_ALREADY_EXISTS);
    if (err == EXDEV) {
      // Only a regular file is copied across devices; a directory would need its whole tree
      // copied, and fails instead.
      if (!(flags & MOVEFILE_COPY_ALLOWED) || !is_file) return fail(ERROR_NOT_SAME_DEVICE);
      lock.reset();      // the copy makes its names itself
      source.release();  // the copy opens the files itself
      target.release();
      // Copy beside the destination first and rename over it, so a copy that
      // fails half-way (a full disk) leaves the old destination whole.
      static std::atomic<unsigned> counter{0};
      // Process number and counter keep the names of concurrent moves apart: the first
      // cross-device move to D:\b.txt in process 4242 stages in D:\b.txt.~mv4242_0, in the
      // destination's own folder.
      const std::string staging =
          std::string(new_file_name) + ".~mv" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
      std::string staged;
      if (!CopyFileA(existing_file_name, staging.c_str(), TRUE) ||
          (write_through && (!map_name(staging.c_str(), staged) || !io::sync_path(staged)))) {
        // `staged` is still empty if the copy failed, so the last error counts; once it is mapped,
        // the failure is the sync's, in errno.
        DWORD error = staged.empty() ? GetLastError() : win_error_from_errno(errno);
        DeleteFileA(staging.c_str());
        return fail(error);
      }
      // MOVEFILE_COPY_ALLOWED is left out, so another EXDEV ends in an error instead of staging a
      // copy of the copy.
      if (!MoveFileExA(staging.c_str(), new_file_name,
                       (replace ? MOVEFILE_REPLACE_EXISTING : 0) | (flags & MOVEFILE_WRITE_THROUGH))) {
        DWORD error = GetLastError();
        DeleteFileA(staging.c_str());
        return fail(error);
      }
      // The source goes last, when the new file is whole under its final name. If it cannot go, a
      // new destination is taken back, so the file does not end up in both places.
      if (!DeleteFileA(existing_file_name)) {
        DWORD error = GetLastError();
        if (!replace) DeleteFileA(new_file_name);  // a replaced destination is kept: it is a whole copy
        return fail(error);
      }
      return TRUE;
    }
    // The source was there at the first look, so ENOENT is read as a missing folder on the way to
    // the target.
    if (err == ENOENT) return fail(ERROR_PATH_NOT_FOUND);
    return fail(win_error_from_errno(err));
  }
  return TRUE;
}

}  // namespace

BOOL CopyFileA(const char* existing_file_name, const char* new_file_name, BOOL fail_if_exists) {
  if (!existing_file_name || !new_file_name) return fail(ERROR_INVALID_PARAMETER);
  HANDLE from = CreateFileA(existing_file_name, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (from == INVALID_HANDLE_VALUE) return FALSE;
  FileFacts facts;
  file_facts(file_descriptor(from), facts);
  // The copy keeps the settable attributes of the source and is marked as not yet archived.
  DWORD attributes = (facts.attributes & kSettableAttributes) | FILE_ATTRIBUTE_ARCHIVE;
  HANDLE to = CreateFileA(new_file_name, GENERIC_WRITE, 0, nullptr, fail_if_exists ? CREATE_NEW : CREATE_ALWAYS,
                          attributes, nullptr);
  if (to == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    file_close(from);
    return fail(error);
  }
  BOOL copied = copy_data(file_descriptor(from), file_descriptor(to));
  // Read at once: SetFileTime and the closes may replace it. It is used only if the copy failed.
  DWORD error = GetLastError();
  // After the data, as each write would move the last-write time. Null leaves the creation time
  // alone.
  if (copied) SetFileTime(to, nullptr, &facts.last_access, &facts.last_write);
  file_close(from);
  file_close(to);
  if (!copied) {
    // A partial copy is not left behind.
    std::string posix;
    if (map_name(new_file_name, posix)) ::unlink(posix.c_str());
    return fail(error);
  }
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL CreateDirectoryA(const char* path_name, LPSECURITY_ATTRIBUTES) {
  std::string posix;
  WindowsPath path;
  if (!map_name(path_name, posix, &path)) return FALSE;
  if (path.components.empty()) return fail(ERROR_ALREADY_EXISTS);
  if (is_write_protected(path_name)) return fail(ERROR_WRITE_PROTECT);
  if (make_directory(posix) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return fail(ERROR_PATH_NOT_FOUND);
    return fail(win_error_from_errno(errno, ErrnoContext::Directory));
  }
  return TRUE;
}

BOOL CreateDirectoryW(const WCHAR* path_name, LPSECURITY_ATTRIBUTES security_attributes) {
  if (!path_name) return fail(ERROR_INVALID_PARAMETER);
  return CreateDirectoryA(utf8_from_utf16(path_name).c_str(), security_attributes);
}

BOOL RemoveDirectoryA(const char* path_name) {
  std::string posix;
  WindowsPath path;
  if (!map_name(path_name, posix, &path)) return FALSE;
  if (path.components.empty()) return fail(ERROR_ACCESS_DENIED);
  if (is_write_protected(path_name)) return fail(ERROR_WRITE_PROTECT);
  struct stat st;
  if (::lstat(posix.c_str(), &st) != 0) return fail_for_path(errno, posix);
  struct stat target;
  if (S_ISLNK(st.st_mode) && ::stat(posix.c_str(), &target) == 0 && S_ISDIR(target.st_mode)) {
    // A link to a directory goes as a link does; what it names stays.
    if (::unlink(posix.c_str()) != 0) return fail_for_path(errno, posix);
    return TRUE;
  }
  if (!S_ISDIR(st.st_mode)) return fail(ERROR_DIRECTORY);
  if (read_only(posix)) return fail(ERROR_ACCESS_DENIED);
  FolderChange change(posix);
  if (::rmdir(posix.c_str()) != 0) {
    // POSIX lets rmdir report a full directory with either code.
    if (errno == ENOTEMPTY || errno == EEXIST) return fail(ERROR_DIR_NOT_EMPTY);
    return fail_for_path(errno, posix, ErrnoContext::Directory);
  }
  change.removed();
  return TRUE;
}

// Makes the user's own folder under C:\Temp if needed and returns a length by the same rule as
// copy_out. For user 1000 the text is C:\Temp\vault-1000\, 19 characters, so a buffer of 20 is the
// smallest that is filled.
DWORD GetTempPathA(DWORD buffer_length, char* buffer) {
  std::string drive;
  if (!to_posix_path("C:\\", drive)) return 0;
  std::string name = "vault-" + std::to_string(::getuid());
  std::string parent = drive + "/Temp";
  if (::mkdir(parent.c_str(), 01777) != 0 && errno != EEXIST) return fail_for_path(errno, parent);
  std::string posix = parent + "/" + name;
  if (::mkdir(posix.c_str(), 0700) != 0 && errno != EEXIST) return fail_for_path(errno, posix);
  struct stat st;
  // A directory someone else made or opened up is not ours to write secrets into.
  if (::lstat(posix.c_str(), &st) != 0) return fail_for_path(errno, posix);
  // Mode 0700 & 077 is 0 and passes; 0750 & 077 is 050 and fails. A link fails the directory test,
  // because lstat reports the link itself.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0) return fail(ERROR_ACCESS_DENIED);
  std::string windows = "C:\\Temp\\" + name + "\\";
  if (!buffer || buffer_length <= windows.size()) return static_cast<DWORD>(windows.size() + 1);
  std::memcpy(buffer, windows.c_str(), windows.size() + 1);
  return static_cast<DWORD>(windows.size());
}

// With a `unique` other than 0 only the name is made, with no look whether it is free; with 0 a
// new empty file is created to claim the name, and left for the caller to delete.
UINT GetTempFileNameA(const char* path_name, const char* prefix_string, UINT unique, char* temp_file_name) {
  if (!path_name || !temp_file_name) return fail(ERROR_INVALID_PARAMETER);
  std::string posix;
  struct stat st;
  if (!map_name(path_name, posix) || ::stat(posix.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return fail(ERROR_DIRECTORY);
  }
  std::string base = path_name;
  if (!base.empty() && base.back() != '\\' && base.back() != '/') base += '\\';
  if (prefix_string) base += std::string(prefix_string).substr(0, 3);
  // Four digits and .TMP add 8 characters. A base of 251 gives 259, which with the terminator
  // fills MAX_PATH exactly; 252 is refused.
  if (base.size() + 8 >= MAX_PATH) return fail(ERROR_BUFFER_OVERFLOW);
  auto name_for = [&](UINT number) {
    char digits[8];
    // Only the low 16 bits reach the name: 0x12345 with base C:\t\abc gives C:\t\abc2345.TMP.
    std::snprintf(digits, sizeof digits, "%04X", number & 0xFFFFu);
    return base + digits + ".TMP";
  };
  if (unique != 0) {
    std::string name = name_for(unique);
    std::memcpy(temp_file_name, name.c_str(), name.size() + 1);
    return unique;
  }
  // Numbers run on from a random start, shared by the threads of the process.
  static std::atomic<UINT> next_number{static_cast<UINT>(std::random_device()())};
  for (UINT tries = 0; tries < 0xFFFFu; ++tries) {
    UINT number = next_number.fetch_add(1) & 0xFFFFu;
    // 0 is the failure result, so it cannot be given out as a number.
    if (number == 0) continue;
    std::string name = name_for(number);
    HANDLE file = CreateFileA(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
      // CREATE_NEW makes test and creation one step: a name taken by another process only moves
      // the loop on.
      if (GetLastError() == ERROR_FILE_EXISTS || GetLastError() == ERROR_ACCESS_DENIED) continue;
      return 0;
    }
    file_close(file);
    std::memcpy(temp_file_name, name.c_str(), name.size() + 1);
    SetLastError(ERROR_SUCCESS);
    return number;
  }
  return fail(ERROR_FILE_EXISTS);
}

BOOL GetDiskFreeSpaceExA(const char* directory_name, ULARGE_INTEGER* free_bytes_available_to_caller,
                         ULARGE_INTEGER* total_number_of_bytes, ULARGE_INTEGER* total_number_of_free_bytes) {
  std::string posix;
  WindowsPath path;
  std::string name = directory_name ? directory_name : current_directory();
  if (!map_name(name.c_str(), posix, &path)) return FALSE;
  struct stat st;
  if (::stat(posix.c_str(), &st) != 0) return fail(ERROR_PATH_NOT_FOUND);
  if (!S_ISDIR(st.st_mode)) return fail(ERROR_DIRECTORY);
  ULONGLONG available = 0, total = 0, total_free = 0;
  // An override has one free figure, so it serves both for the caller and for the volume; the
  // directory must still exist.
  if (read_override(path, available, total)) {
    total_free = available;
  } else {
    struct statvfs vfs;
    if (::statvfs(posix.c_str(), &vfs) != 0) return fail(win_error_from_errno(errno));
    // f_bavail leaves out blocks kept for the superuser, f_bfree counts them. Widening first keeps
    // the product from overflowing a narrower type.
    available = static_cast<ULONGLONG>(vfs.f_bavail) * vfs.f_frsize;
    total = static_cast<ULONGLONG>(vfs.f_blocks) * vfs.f_frsize;
    total_free = static_cast<ULONGLONG>(vfs.f_bfree) * vfs.f_frsize;
  }
  if (free_bytes_available_to_caller) free_bytes_available_to_caller->QuadPart = available;
  if (total_number_of_bytes) total_number_of_bytes->QuadPart = total;
  if (total_number_of_free_bytes) total_number_of_free_bytes->QuadPart = total_free;
  return TRUE;
}

BOOL GetDiskFreeSpaceA(const char* root_path_name, DWORD* sectors_per_cluster, DWORD* bytes_per_sector,
                       DWORD* number_of_free_clusters, DWORD* total_number_of_clusters) {
  constexpr DWORD kSector = 512;
  constexpr DWORD kSectorsPerCluster = 8;
  // Sizes are reported in fixed 4096-byte clusters, whatever the volume uses.
  constexpr ULONGLONG kCluster = kSector * kSectorsPerCluster;
  ULARGE_INTEGER total, total_free;
  if (!GetDiskFreeSpaceExA(root_path_name, nullptr, &total, &total_free)) return FALSE;
  auto clusters = [](ULONGLONG bytes) {
    // 10 GiB is 2621440 clusters. Counts past 32 bits, from about 16 TiB, stay at the largest
    // DWORD instead of wrapping.
    return static_cast<DWORD>(std::min<ULONGLONG>(bytes / kCluster, 0xFFFFFFFFu));
  };
  if (sectors_per_cluster) *sectors_per_cluster = kSectorsPerCluster;
  if (bytes_per_sector) *bytes_per_sector = kSector;
  if (number_of_free_clusters) *number_of_free_clusters = clusters(total_free.QuadPart);
  if (total_number_of_clusters) *total_number_of_clusters = clusters(total.QuadPart);
  return TRUE;
}

DWORD GetCurrentDirectoryA(DWORD buffer_length, char* buffer) {
  return copy_out(current_directory(), buffer_length, buffer);
}

BOOL SetCurrentDirectoryA(const char* path_name) {
  if (!path_name) return fail(ERROR_INVALID_PARAMETER);
  return set_current_directory(path_name) ? TRUE : FALSE;
}

DWORD GetFullPathNameA(const char* file_name, DWORD buffer_length, char* buffer, char** file_part) {
  if (file_part) *file_part = nullptr;
  if (!file_name) return fail(ERROR_INVALID_PARAMETER);
  std::string full;
  if (!full_windows_path(file_name, full)) return 0;
  std::size_t n = std::strlen(file_name);
  bool trailing = n > 0 && (file_name[n - 1] == '\\' || file_name[n - 1] == '/');
  if (trailing && full.back() != '\\') full += '\\';
  DWORD result = copy_out(full, buffer_length, buffer);
  // `result` equals the length only when the text was copied; otherwise `buffer` may be null or
  // unfilled and file_part stays null. In C:\a\b.txt the last backslash is at 4, so the part
  // starts at buffer + 5.
  if (result == full.size() && file_part && full.back() != '\\') {
    *file_part = buffer + full.find_last_of('\\') + 1;
  }
  return result;
}

// An entry that cannot be looked at also answers FALSE; the last error tells why.
BOOL PathFileExistsA(const char* path) { return GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES; }

BOOL PathIsDirectoryA(const char* path) {
  // Only the kind of the entry counts: the stored attributes are not read.
  std::string posix;
  struct stat st;
  if (!map_name(path, posix, nullptr, &st)) return FALSE;
  // What the mapping saw answers unless it is a link, which is followed.
  if ((st.st_mode == 0 || S_ISLNK(st.st_mode)) && ::stat(posix.c_str(), &st) != 0) return fail_for_path(errno, posix);
  if (!S_ISDIR(st.st_mode)) return FALSE;
  // Nonzero but not TRUE: callers must not compare it with 1.
  return static_cast<BOOL>(FILE_ATTRIBUTE_DIRECTORY);
}

BOOL PathIsDirectoryEmptyA(const char* path) {
  std::string posix;
  if (!map_name(path, posix)) return FALSE;
  FolderListing listing(posix);
  while (const dirent* entry = listing.next()) {
    if (!is_dot_entry(entry->d_name)) {
      SetLastError(ERROR_DIR_NOT_EMPTY);
      return FALSE;
    }
  }
  // A listing that fails says neither: the folder may hold anything.
  if (listing.error() != 0) return fail_for_path(listing.error(), posix, ErrnoContext::Directory);
  return TRUE;
}

int PathGetDriveNumberA(const char* path) {
  // An empty string stops at the first test, before path[1] is read. "d:\x" gives 3.
  if (!path || !std::isalpha(static_cast<unsigned char>(path[0])) || path[1] != ':') return -1;
  return std::tolower(static_cast<unsigned char>(path[0])) - 'a';
}

BOOL PathIsUNCA(const char* path) {
  if (!path) return FALSE;
  // Tested first, because \\?\C:\x also starts with two backslashes but is no share;
  // \\?\UNC\server\share is.
  if (std::strncmp(path, "\\\\?\\", 4) == 0) return strncasecmp(path + 4, "UNC\\", 4) == 0;
  return path[0] == '\\' && path[1] == '\\';
}

int SHCreateDirectoryExA(HWND, const char* path, const SECURITY_ATTRIBUTES*) {
  auto result = [](DWORD error) {
    SetLastError(error);
    return static_cast<int>(error);
  };
  bool rooted =
      path &&
      ((std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' && (path[2] == '\\' || path[2] == '/')) ||
       (path[0] == '\\' && path[1] == '\\'));
  if (!rooted) return result(ERROR_BAD_PATHNAME);
  WindowsPath full;
  std::string posix;
  if (!map_name(path, posix, &full)) return result(GetLastError());
  struct stat st;
  if (::stat(posix.c_str(), &st) == 0) return result(S_ISDIR(st.st_mode) ? ERROR_ALREADY_EXISTS : ERROR_FILE_EXISTS);
  WindowsPath prefix = full;
  // Makes the levels from the top: for C:\a\b\c it tries C:\a, C:\a\b and then C:\a\b\c. The root
  // has no component and is not tried.
  for (std::size_t i = 1; i <= full.components.size(); ++i) {
    prefix.components.assign(full.components.begin(), full.components.begin() + static_cast<std::ptrdiff_t>(i));
    if (!to_posix_path(prefix.to_windows(), posix)) return result(GetLastError());
    if (make_directory(posix) == 0) continue;
    // A level that was there before, or that another process has just made, is passed over; a file
    // in its place ends the walk.
    if (errno == EEXIST && ::stat(posix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return result(errno == EEXIST || errno == ENOTDIR ? ERROR_PATH_NOT_FOUND
                                                      : win_error_from_errno(errno, ErrnoContext::Directory));
  }
  return result(ERROR_SUCCESS);
}

HRESULT SHGetFolderPathA(HWND window, int folder, HANDLE, DWORD, char* path) {
  if (!path) return E_INVALIDARG;
  int id = folder & ~CSIDL_FLAG_CREATE;
  const KnownFolder* known = nullptr;
  for (const KnownFolder& entry : kKnownFolders) {
    if (entry.csidl == id) known = &entry;
  }
  if (!known) return E_INVALIDARG;
  std::string text = known->path;
  std::string::size_type mark = text.find("%u");
  if (mark != std::string::npos) text.replace(mark, 2, account_name());
  // Callers pass a buffer of MAX_PATH with no length, so text and terminator must fit in that.
  if (text.size() >= MAX_PATH) return E_INVALIDARG;
  if (folder & CSIDL_FLAG_CREATE) {
    int created = SHCreateDirectoryExA(window, text.c_str(), nullptr);
    if (created != ERROR_SUCCESS && created != static_cast<int>(ERROR_ALREADY_EXISTS)) {
      // A Win32 code wrapped as an HRESULT: ERROR_PATH_NOT_FOUND, 3, becomes 0x80070003.
      return static_cast<HRESULT>(0x80070000u | static_cast<DWORD>(created));
    }
  }
  std::memcpy(path, text.c_str(), text.size() + 1);
  return S_OK;
}

BOOL SHGetSpecialFolderPathA(HWND window, char* path, int folder, BOOL create) {
  return SHGetFolderPathA(window, folder | (create ? CSIDL_FLAG_CREATE : 0), nullptr, 0, path) == S_OK;
}
