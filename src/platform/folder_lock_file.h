#pragma once
// The locks creators of names take on a folder, shared by every process
// under one VAULT_ROOT: a range of the file "run/folder-locks" for each
// folder (chosen by its identity), locked as open-file-description locks,
// so that a process that dies lets go of its own. A name's lock is one byte
// of its folder's range (chosen by the name's key), so creators of
// different names do not wait for each other, and the folder's lock, the
// whole range, waits for every name's. Threads of one process take turns
// first. Two calls where opening the folder and locking it took three.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

namespace platform {

class FolderLockFile {
 public:
  // Locks the folder `device`/`inode`, or with `key` only that name of it,
  // waiting without bound for another process that holds it (only the
  // vault's accounts can, each for one create or rename);
  // false with errno set, holding nothing, where the lock file cannot be had
  // (shared_file_reason says why) or the lock fails. A lock file that could
  // not be had is tried again at the next call.
  bool lock(dev_t device, ino_t inode, const std::string* key = nullptr);
  void unlock();
  bool held() const { return table_ != nullptr; }

 private:
  struct Table;
  static std::shared_ptr<Table> current_table();

  void release_turns();

  std::shared_ptr<Table> table_;  // kept while held: the root may change meanwhile
  std::int64_t start_ = 0;
  std::int64_t length_ = 0;
  std::size_t folder_stripe_ = 0;
  int name_stripe_ = -1;  // -1: the whole folder
};

}  // namespace platform
