#pragma once
// Windows attributes and times of files on POSIX paths. The bits Linux has
// no place for (read-only, hidden, system, archive, ...) and a creation time
// set through SetFileTime live in the extended attribute "user.vault.attr",
// which moves with a rename. Read-only is enforced by the file calls
// themselves, since the service may run as root, for whom the mode bits
// mean nothing. A file without the attribute counts as FILE_ATTRIBUTE_ARCHIVE,
// as a new file on Windows does; a directory as FILE_ATTRIBUTE_DIRECTORY.

#include <sys/types.h>

#include <string>

#include "platform/file_types.h"

namespace platform {

struct FileFacts {
  DWORD attributes = 0;
  ULONGLONG size = 0;
  FILETIME creation = {0, 0};
  FILETIME last_access = {0, 0};
  FILETIME last_write = {0, 0};
  dev_t device = 0;
  ino_t inode = 0;
  bool directory() const { return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0; }
};

// The facts of a path (symbolic links followed) or of an open descriptor;
// false with errno set.
bool file_facts(const std::string& posix_path, FileFacts& out);
bool file_facts(int fd, FileFacts& out);

// Stores the attribute bits Windows lets callers set (directory and normal
// are implied); false with errno set.
bool store_attributes(const std::string& posix_path, DWORD attributes);
bool store_attributes(int fd, DWORD attributes);

// Stores the creation time of an open file; false with errno set.
bool store_creation_time(int fd, const FILETIME& creation);

// The bits of a CreateFileA or SetFileAttributesA argument that are kept.
constexpr DWORD kSettableAttributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                      FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_OFFLINE |
                                      FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

// Fills the attribute, time and size fields that WIN32_FIND_DATAA and
// WIN32_FILE_ATTRIBUTE_DATA share.
template <typename Record>
void copy_facts(const FileFacts& facts, Record& out) {
  out.dwFileAttributes = facts.attributes;
  out.ftCreationTime = facts.creation;
  out.ftLastAccessTime = facts.last_access;
  out.ftLastWriteTime = facts.last_write;
  out.nFileSizeHigh = static_cast<DWORD>(facts.size >> 32);
  out.nFileSizeLow = static_cast<DWORD>(facts.size);
}

// FILETIME <-> struct timespec.
FILETIME filetime_from_timespec(long long seconds, long nanoseconds);
void timespec_from_filetime(const FILETIME& ft, long long& seconds, long& nanoseconds);

}  // namespace platform
