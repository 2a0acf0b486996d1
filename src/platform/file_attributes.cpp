/*
 * Windows attribute bits and creation times are kept for Linux files as a small record in one
 * extended attribute and merged with what statx reports. The path and descriptor forms share
 * helpers, in which a descriptor of -1 selects the path. Storing reads the old record, changes one
 * part and writes the whole back, so that setting the bits keeps a stored creation time and the
 * reverse.
 */
#include "platform/file_attributes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstring>

namespace platform {
namespace {

const char kAttributeName[] = "user.vault.attr";

// The stored record: attribute bits (4 bytes, little-endian), then an
// optional creation time (8 bytes, little-endian, FILETIME ticks).
struct Stored {
  bool present = false;
  DWORD attributes = 0;
  bool has_creation = false;
  ULONGLONG creation = 0;
};

// A negative n, as a failed getxattr returns, counts as too short, so the record comes back with
// present false. From 4 to 11 bytes yield the bits alone.
Stored decode(const unsigned char* bytes, ssize_t n) {
  Stored stored;
  if (n < 4) return stored;
  stored.present = true;
  // The cast precedes the shift so that the top byte is not shifted into the sign of an int. The
  // bytes 03 00 00 00 give 3, read-only and hidden.
  for (int i = 0; i < 4; ++i) stored.attributes |= static_cast<DWORD>(bytes[i]) << (8 * i);
  if (n >= 12) {
    stored.has_creation = true;
    for (int i = 0; i < 8; ++i) stored.creation |= static_cast<ULONGLONG>(bytes[4 + i]) << (8 * i);
  }
  return stored;
}

// Returns the bytes used, 4 or 12, and that length alone tells decode whether a creation time
// follows. The buffer must hold 12.
std::size_t encode(const Stored& stored, unsigned char* bytes) {
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<unsigned char>(stored.attributes >> (8 * i));
  if (!stored.has_creation) return 4;
  for (int i = 0; i < 8; ++i) bytes[4 + i] = static_cast<unsigned char>(stored.creation >> (8 * i));
  return 12;
}

// Reads through a path or a descriptor (fd < 0: the path).
Stored read_stored(const char* path, int fd) {
  unsigned char bytes[16];
  ssize_t n = fd >= 0 ? ::fgetxattr(fd, kAttributeName, bytes, sizeof bytes)
                      : ::getxattr(path, kAttributeName, bytes, sizeof bytes);
  return decode(bytes, n);
}

bool write_stored(const char* path, int fd, const Stored& stored) {
  unsigned char bytes[16];
  std::size_t n = encode(stored, bytes);
  return (fd >= 0 ? ::fsetxattr(fd, kAttributeName, bytes, n, 0) : ::setxattr(path, kAttributeName, bytes, n, 0)) == 0;
}

bool facts_from(const char* path, int fd, FileFacts& out) {
  struct statx sx;
  // With AT_EMPTY_PATH the empty name means the descriptor itself, so path may be null here.
  int rc = fd >= 0 ? ::statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &sx)
                   : ::statx(AT_FDCWD, path, 0, STATX_BASIC_STATS | STATX_BTIME, &sx);
  if (rc != 0) return false;
  bool directory = S_ISDIR(sx.stx_mode);
  Stored stored = read_stored(path, fd);
  DWORD attributes =
      stored.present ? (stored.attributes & kSettableAttributes) : (directory ? 0 : FILE_ATTRIBUTE_ARCHIVE);
  if (directory) attributes |= FILE_ATTRIBUTE_DIRECTORY;
  // FILE_ATTRIBUTE_NORMAL is only valid alone, so it appears just when no other bit is set: a file
  // stored with 0 reads as normal, a hidden directory as 0x12.
  out.attributes = attributes ? attributes : FILE_ATTRIBUTE_NORMAL;
  out.size = directory ? 0 : sx.stx_size;
  out.last_access = filetime_from_timespec(sx.stx_atime.tv_sec, sx.stx_atime.tv_nsec);
  out.last_write = filetime_from_timespec(sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec);
  // A stored creation time wins over the file system's birth time, which Linux offers no call to
  // set. The mask tells whether stx_btime was filled in at all.
  if (stored.has_creation) {
    out.creation = u64_to_filetime(stored.creation);
  } else if (sx.stx_mask & STATX_BTIME) {
    out.creation = filetime_from_timespec(sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec);
  } else {
    out.creation = out.last_write;
  }
  out.device = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  out.inode = sx.stx_ino;
  return true;
}

bool store_bits(const char* path, int fd, DWORD attributes) {
  Stored stored = read_stored(path, fd);
  stored.present = true;
  stored.attributes = attributes & kSettableAttributes;
  if (write_stored(path, fd, stored)) return true;
  // Without extended attributes only the plain state can be kept (as nothing).
  if ((errno == ENOTSUP || errno == EOPNOTSUPP) && stored.attributes == 0 && !stored.has_creation) return true;
  return false;
}

}  // namespace

bool file_facts(const std::string& posix_path, FileFacts& out) { return facts_from(posix_path.c_str(), -1, out); }
bool file_facts(int fd, FileFacts& out) { return facts_from(nullptr, fd, out); }

bool store_attributes(const std::string& posix_path, DWORD attributes) {
  return store_bits(posix_path.c_str(), -1, attributes);
}
bool store_attributes(int fd, DWORD attributes) { return store_bits(nullptr, fd, attributes); }

bool store_creation_time(int fd, const FILETIME& creation) {
  Stored stored = read_stored(nullptr, fd);
  // A record cannot hold a time without bits, so the default that facts_from would report is
  // written out; otherwise a file would lose its archive bit by gaining a creation time.
  if (!stored.present) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return false;
    stored.present = true;
    stored.attributes = S_ISDIR(st.st_mode) ? 0 : FILE_ATTRIBUTE_ARCHIVE;
  }
  stored.has_creation = true;
  stored.creation = filetime_to_u64(creation);
  return write_stored(nullptr, fd, stored);
}

FILETIME filetime_from_timespec(long long seconds, long nanoseconds) {
  long long ticks = seconds * 10000000LL + nanoseconds / 100;
  return u64_to_filetime(static_cast<ULONGLONG>(ticks + static_cast<long long>(kFileTimeUnixEpoch)));
}

void timespec_from_filetime(const FILETIME& ft, long long& seconds, long& nanoseconds) {
  long long ticks = static_cast<long long>(filetime_to_u64(ft)) - static_cast<long long>(kFileTimeUnixEpoch);
  seconds = ticks / 10000000LL;
  long long rest = ticks % 10000000LL;
  // Division truncates toward zero, but nanoseconds must not be negative. One tick before 1970
  // gives seconds 0 and rest -1, corrected to -1 second and 999999900 nanoseconds.
  if (rest < 0) {
    rest += 10000000LL;
    --seconds;
  }
  nanoseconds = static_cast<long>(rest * 100);
}

}  // namespace platform
