#include "platform/folder_mark.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>

#include "platform/case_blind.h"
#include "platform/environment.h"
#include "platform/fnv_hash.h"
#include "platform/last_error.h"
#include "platform/path_map.h"
#include "platform/shared_access.h"

namespace platform {

namespace {

constexpr char kMarksName[] = "folder-marks";
constexpr int kKeyBits = 32;
constexpr int kFolderBits = 30;  // the offset stays below 2^62, the lock file's use byte

thread_local std::string t_reason;

// The vault's lock file of marks, made on first use, or -1 with the last
// error set. Only the vault's accounts reach it (shared_access.h: it and
// its folder writable by root, their maker and the vault's group alone); a
// file that other accounts could write, or a folder they could write, is
// not used: a mark there would be anyone's to take.
int openMarks() {
  const int fd = open_shared_file(vault_root() + "/run", kMarksName);
  if (fd < 0) {
    t_reason = shared_file_reason();
    SetLastError(win_error_from_errno(errno));
  }
  return fd;
}

// File systems (statfs types, linux/magic.h) whose inode numbers stay
// with a folder for its life: ext2, ext3 and ext4, xfs, btrfs, tmpfs,
// ramfs, f2fs, zfs. Elsewhere one may change once the kernel drops its
// caches (FUSE without stable numbers, as exFAT through FUSE; FAT and exFAT
// in the kernel), or on a copy-up (overlayfs), or as a server sees fit.
constexpr long kKeepsInodeNumbers[] = {0xEF53, 0x58465342, 0x9123683E, 0x01021994, 0x858458F6, 0xF2F52010, 0x2FC12FC1};

// What tells the folder at the POSIX path `posix` (found as `seen`) apart
// on its device for as long as it lives: its inode number where its file
// system keeps it (as every build before reads it there), else its one
// spelling, links resolved and letter case folded as the path look-ups
// fold it. False with the last error set where that cannot be read.
bool identityOf(const std::string& posix, const struct stat& seen, std::uint64_t& identity) {
  struct statfs system;
  if (::statfs(posix.c_str(), &system) != 0) {
    set_last_error_for_path(errno, posix);
    return false;
  }
  const long type = static_cast<long>(system.f_type);
  if (std::find(std::begin(kKeepsInodeNumbers), std::end(kKeepsInodeNumbers), type) != std::end(kKeepsInodeNumbers)) {
    identity = static_cast<std::uint64_t>(seen.st_ino);
    return true;
  }
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(posix.c_str(), nullptr), &std::free);
  if (!resolved) {
    set_last_error_for_path(errno, posix);
    return false;
  }
  identity = fnv1a(fold_case(resolved.get()));
  return true;
}

// The byte of `key` on the folder at the Windows path `folder`, chosen by
// its device and identity (one folder under any of its spellings and
// links); false with the last error set when the folder cannot be found.
// Two folders sharing a range only make a leftover wait for the next sweep.
bool byteOf(const std::string& folder, std::uint32_t key, short type, struct flock& range) {
  std::string posix;
  if (!to_posix_path(folder, posix)) return false;
  struct stat seen;
  if (::stat(posix.c_str(), &seen) != 0) {
    set_last_error_for_path(errno, posix);
    return false;
  }
  std::uint64_t identity = 0;
  if (!identityOf(posix, seen, identity)) return false;
  const std::uint64_t mixed =
      (identity * 0x9E3779B97F4A7C15ULL) ^ (static_cast<std::uint64_t>(seen.st_dev) * 0xC2B2AE3D27D4EB4FULL);
  const std::uint64_t folderRange = mixed >> (64 - kFolderBits);
  std::memset(&range, 0, sizeof range);
  range.l_type = type;
  range.l_whence = SEEK_SET;
  range.l_start = static_cast<off_t>((folderRange << kKeyBits) | key);
  range.l_len = 1;
  return true;
}

}  // namespace

FolderMark::~FolderMark() { release(); }

FolderMark::FolderMark(FolderMark&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

FolderMark& FolderMark::operator=(FolderMark&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

void FolderMark::release() {
  // Closing the description drops its lock.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool FolderMark::hold(const std::string& folder, std::uint32_t key) {
  release();
  t_reason.clear();
  struct flock range;
  if (!byteOf(folder, key, F_RDLCK, range)) return false;
  const int fd = openMarks();
  if (fd < 0) return false;
  int rc;
  while ((rc = ::fcntl(fd, F_OFD_SETLK, &range)) != 0 && errno == EINTR) {
  }
  if (rc != 0) {
    const int err = errno;
    ::close(fd);
    t_reason = "the mark could not be had in " + vault_root() + "/run/" + kMarksName + ": " + errno_text(err);
    SetLastError(win_error_from_errno(err));
    return false;
  }
  fd_ = fd;
  return true;
}

bool FolderMark::held(const std::string& folder, std::uint32_t key) {
  struct flock range;
  if (!byteOf(folder, key, F_WRLCK, range)) return true;
  const int fd = openMarks();
  if (fd < 0) return true;
  // A write lock conflicts with every holder's read lock.
  const bool told = ::fcntl(fd, F_OFD_GETLK, &range) == 0;
  ::close(fd);
  return !told || range.l_type != F_UNLCK;
}

std::string FolderMark::reason() { return t_reason; }

}  // namespace platform
