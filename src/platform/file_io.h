#pragma once
// The POSIX calls through which the platform layer changes files: writes,
// flushes, truncation and names. One seam, so that tests can cut the machine's
// power (platform/power_loss.h) or fail a flush or read in any store built on
// it. Each returns what the POSIX call returns, with errno set.
//
// Off, the seam costs one relaxed atomic load per call.

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <string>

namespace platform {
namespace io {

int open(const char* path, int flags, mode_t mode = 0);
ssize_t read(int fd, void* buffer, std::size_t size);
ssize_t write(int fd, const void* data, std::size_t size);
ssize_t pwrite(int fd, const void* data, std::size_t size, off_t offset);
int ftruncate(int fd, off_t length);
// fsync of a file or, given a directory's descriptor, of its names.
int fsync(int fd);
// fdatasync: the file's contents (and its size), not its times.
int sync_data(int fd);
// syncfs of the file system holding `fd`: every file and name on it is on
// disk. One call in place of a flush per file for trees of many files.
int sync_file_system(int fd);
// fstatat: the times as the file system stamps them (the power-loss layer
// may stamp them as a coarser or another clock does).
int stat_at(int dirfd, const char* name, struct stat* st, int flags);
// getdents64: the next entries of the folder open as `dir` into `buffer`
// (struct dirent64 records); 0 at its end, -1 with errno where the listing
// fails. Unlike readdir, an ENOENT the file system answers part-way is
// given to the caller, not read as the end. The power-loss layer refuses
// entry by entry, so it can cut a listing after any of them.
long read_entries(int dir, void* buffer, std::size_t size);
// The type (statfs f_type) of the file system holding `fd`; -1 with errno
// set. The power-loss layer may answer as a FUSE file system does.
long file_system_type(int fd);
int rename(const char* from, const char* to);
// rename that fails with EEXIST when `to` exists. Where the file system has
// neither RENAME_NOREPLACE nor hard links (exFAT through FUSE answers
// EINVAL, then EPERM), `to` is looked at and, when free, renamed to
// plainly: the caller holds a lock that keeps every other maker of `to`
// out meanwhile (the folder's create lock, a set's SyncSetLock).
int rename_no_replace(const char* from, const char* to);
int unlink(const char* path);
// unlinkat and renameat2 on names of folders open as descriptors (which a
// caller reached without following links, where a path could be led
// elsewhere). The power-loss layer sees a file's removal and every rename
// as the same calls on the folders' paths; a folder's removal, as rmdir,
// it takes as durable.
int unlink_at(int dir, const char* name, int flags);
int rename_at(int from_dir, const char* from, int to_dir, const char* to, unsigned flags = 0);
// openat, seen as open of the folder's path.
int open_at(int dir, const char* name, int flags, mode_t mode = 0);

// Writes all of `size` bytes (retrying short writes); false with errno set
// (ENOSPC when the disk takes nothing more).
bool write_all(int fd, const void* data, std::size_t size);

// fsync of the file or directory at `path`; false with errno set.
bool sync_path(const std::string& path);
// fdatasync of the file at `path`; false with errno set.
bool sync_file_data(const std::string& path);
// fsync of the file at `path` (no link followed): its contents, its times
// and, where a file system carries only a file's own flush to the disk
// (FUSE), the names that lead to it; false with errno set.
bool sync_file_whole(const std::string& path);
// fsync of the directory `dir` (its names); false with errno set.
bool sync_folder(const std::string& dir);

}  // namespace io
}  // namespace platform
