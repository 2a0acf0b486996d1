#pragma once
// One pass over a folder's entries that tells its end from a failure.
// readdir answers null for both, and reads an ENOENT the file system answers
// part-way (a FUSE server's) as the end; a listing that failed part-way read
// as the folder's end makes whatever was not yet listed "not there", and a
// copy, a sweep, a count or a removal decided from it loses or keeps the
// wrong files. Entries are read with getdents64 through the seam
// (platform/file_io.h), so a test can fail a listing as a FUSE server or a
// damaged block does. ENOENT ends the listing only where the folder is no
// longer linked (removed while listed); elsewhere it fails it, with EIO.
//
// Not thread-safe; one listing is read by one thread.

#include <dirent.h>

#include <memory>
#include <string>
#include <vector>

namespace platform {

class FolderListing {
 public:
  // Opens the folder at the POSIX path `path` (a link to it followed).
  explicit FolderListing(const std::string& path);
  // Lists the folder open as `dir`, through a descriptor of its own:
  // `dir` stays the caller's.
  explicit FolderListing(int dir);
  ~FolderListing();
  FolderListing(const FolderListing&) = delete;
  FolderListing& operator=(const FolderListing&) = delete;

  // The next entry ("." and ".." among them), or null at the end and where
  // the folder could not be opened or read: error() tells which.
  const dirent* next();
  // 0 while the listing holds (and at its end), else the errno with which
  // the folder could not be opened or read on.
  int error() const { return error_; }
  // The listed folder's descriptor, for calls relative to it; -1 where it
  // could not be opened.
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  int error_ = 0;
  bool ended_ = false;
  std::unique_ptr<char[]> entries_;  // what the last read gave
  long got_ = 0;
  long at_ = 0;
};

// Whether `name` is "." or "..".
bool is_dot_entry(const char* name);

// The names in the folder `path` (or open as `dir`) but "." and "..", in
// listing order; false with errno set where the folder could not be opened
// or listed to its end.
bool list_folder(const std::string& path, std::vector<std::string>& names);
bool list_folder(int dir, std::vector<std::string>& names);

}  // namespace platform
