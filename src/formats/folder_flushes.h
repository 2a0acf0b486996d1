#pragma once
// FolderFlushes: the folders of files a change deleted, each flushed once,
// so that the deletes are on disk before the call reports success or
// removes the log that records them. Renames go through write-through
// moves and need none of this; a delete flushes nothing by itself.

#include <cstdint>
#include <map>
#include <string>

// Maps the Windows path `windows` of what a flush is to reach: false where
// it names no local place (another provider's). Where a look on its way
// failed (a FUSE or network mount whose server is gone), which no flush may
// pass over, raises std::runtime_error "Failed to flush the <what> <windows>.
// err = <errno>".
bool mappedForFlush(const std::string& windows, std::string& posix, const char* what);

class FolderFlushes {
 public:
  // Notes the folder holding `path` (a Windows path; logical names are
  // translated). A folder outside the local file systems is not noted.
  void add(const std::string& path);
  // Flushes every noted folder once, forgetting each that was flushed.
  // Raises std::runtime_error naming the first folder that failed.
  void flush();
  // Forgets each noted folder that lies on the file system `device`, which
  // the caller flushed whole (syncfs): the names there are on disk.
  void forgetOn(std::uint64_t device);
  bool empty() const { return folders_.empty(); }

 private:
  std::map<std::string, std::string> folders_;  // POSIX path (one per folder) -> Windows path
};
