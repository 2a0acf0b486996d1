#pragma once
// Pool::FileTransactionBase: in-place changes to a task's files guarded by
// backup copies. The derived class begins (status 1), backs each file up
// before changing it and enters (file, backup) into the map, or (file, "")
// for a file it creates. Commit throws the backups away; rollback puts them
// back over the changed files (in key order) and deletes the created ones;
// a transaction destroyed while begun rolls back. A failure of either marks
// the task suspect. No log is kept on disk.

#include <map>
#include <string>

#include "database/task_data_object.h"

namespace Pool {

class FileTransactionBase {
 public:
  enum Status { CREATED = 0, BEGUN = 1, COMMITTED = 2, ROLLED_BACK = 3 };

  explicit FileTransactionBase(const DataObjects::TaskDataObject& task);
  FileTransactionBase(const FileTransactionBase&) = default;
  FileTransactionBase& operator=(const FileTransactionBase&) = default;
  virtual ~FileTransactionBase();

  // Never raises.
  bool commit();
  // Ends in status 3, except after a commit: a committed transaction is
  // not rolled back (false, nothing changed). True once every backup is
  // back and the created files are deleted, all on disk.
  bool rollback();

  int getStatus() const { return status_; }
  const std::string& getId() const { return transactionId_; }

 protected:
  // The derived class's own work (backing files up, changing them).
  virtual void execute() = 0;

  // Deletes every backup; true when every delete succeeded and is on disk.
  bool cleanBackupFiles();
  // Renames each backup over its file in key order, stopping at the first
  // failed rename; created files are deleted.
  bool restoreBackupFiles();

  std::map<std::string, std::string> backups_;
  DataObjects::TaskDataObject task_;
  int status_ = CREATED;
  std::string transactionId_;
};

}  // namespace Pool
