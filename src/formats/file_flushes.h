#pragma once
// FileFlushes: files their writers left unflushed, each flushed once
// (its data), then each folder holding their names once, so that what a
// record is about to vouch for is on disk before it, and nothing else that
// shares their file system is waited for.

#include <map>
#include <string>

#include "formats/folder_flushes.h"

class FileFlushes {
 public:
  // Notes the file `path` (a Windows path; logical names are translated)
  // and its folder. A file outside the local file systems (another
  // provider's, which keeps its files durable itself) is not noted.
  void add(const std::string& path);
  // Notes every regular file directly in the folder `directory` (links
  // and what lies below are not followed) and the folder itself: for what
  // one writer put into a folder of its own, as an engine does into the
  // folders it was given. A folder that cannot be read raises.
  void addFilesIn(const std::string& directory);
  // Flushes each noted file, then each noted folder, forgetting each that
  // was flushed; a file no longer there is passed over. Raises
  // std::runtime_error naming the first that failed.
  void flush();
  bool empty() const { return files_.empty() && folders_.empty(); }

 private:
  std::map<std::string, std::string> files_;  // POSIX path (one per file) -> Windows path
  FolderFlushes folders_;
};
