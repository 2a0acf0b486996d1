#pragma once
// The locks creators of names take on a folder, shared by every process
// under one VAULT_ROOT: one byte of the file "run/folder-locks" for each
// folder (chosen by its identity), locked as an open-file-description lock,
// so that a process that dies lets go of its own. Threads of one process
// take turns on the byte first. Two calls where opening the folder and
// locking it took three.

#include <sys/types.h>

#include <cstdint>
#include <memory>

namespace platform {

class FolderLockFile {
 public:
  // Locks the folder `device`/`inode`; false, holding nothing, where the
  // lock file cannot be had (the caller then locks the folder itself).
  bool lock(dev_t device, ino_t inode);
  void unlock();
  bool held() const { return table_ != nullptr; }

 private:
  struct Table;
  static std::shared_ptr<Table> current_table();

  std::shared_ptr<Table> table_;  // kept while held: the root may change meanwhile
  std::int64_t byte_ = 0;
};

}  // namespace platform
