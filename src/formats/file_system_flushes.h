#pragma once
// FileSystemFlushes: the file systems holding the folders a change wrote
// into, each flushed once (syncfs), so that what a record is about to vouch
// for is on disk before it: every file and name on a file system, however
// it was written (a pool engine's files too). Folders of one disk cost one
// flush; files spread over several disks are flushed on each.

#include <sys/types.h>

#include <map>
#include <string>
#include <utility>

class FileSystemFlushes {
 public:
  // Notes the file system holding the folder `directory` (a Windows path;
  // logical names are translated). A folder outside the local file systems
  // (another provider's, which keeps its files durable itself) is not
  // noted; one that cannot be looked at raises std::runtime_error.
  void add(const std::string& directory);
  // Flushes each noted file system once, forgetting each that was flushed.
  // Raises std::runtime_error naming a folder of the first that failed.
  void flush();
  bool empty() const { return systems_.empty(); }

 private:
  // Device -> a folder noted on it: its POSIX path and its Windows path.
  std::map<dev_t, std::pair<std::string, std::string>> systems_;
};
