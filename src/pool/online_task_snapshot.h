#pragma once
// Pool::OnlineTaskSnapshot: a fixed view of a task's online files while
// backups go on. The synchronisation files are copied to cached copies
// ("<file>.vba-cached.<thread id>") held open for reading with read sharing
// only, so no vault process (the file services' share modes bind those,
// not other programs) can change them while the snapshot lives; the
// snapshot lists them, the task's ".sec" and log files, each online pool's
// files as the engine's pool snapshot names them, and apart the task's
// archive files. Destroying it deletes the cached copies.
//
// Pool::OnlineTaskSnapshotCleaner puts cached copies left behind back in
// place of their live files, keeping each replaced one as "<file>.vba-bak";
// a synchronisation file saved since its copy was made (a higher journal
// number) holds acknowledged safesets and stays, its copy deleted.

#include <list>
#include <string>
#include <vector>

#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>

#include "database/task_data_object.h"
#include "pool/pool_engine_objects.h"
#include "storage_io/file_services_handle.h"

namespace Pool {

class OnlineTaskSnapshot : boost::noncopyable {
 public:
  static const char* const TEMP_EXTENSION;  // ".vba-cached"

  OnlineTaskSnapshot(const DataObjects::TaskDataObject& task, bool take);
  virtual ~OnlineTaskSnapshot();

  void makeSnapshot();
  // The task files, then each pool snapshot's files in pool order.
  bool getFirst(std::string& file);
  bool getNext(std::string& file);
  // The archive files; the same cursor as getFirst's, so the two walks do
  // not interleave (a getNext after getFirstArchive answers false).
  bool getFirstArchive(std::string& file);
  bool getNextArchive(std::string& file);

 protected:
  static bool isCachedFile(const std::string& path);
  // Copies directory\name to its cached copy and holds that open; nothing
  // when the file is missing; `errorText` raised when the copy fails.
  void processFile(const std::string& directory, const std::string& name, const std::string& errorText);

 private:
  void snapshotTaskFiles();
  void generateTempSyncList();
  void snapshotLogFiles();
  void snapshotArchive();
  void snapshotPoolsData();
  void release();

  DataObjects::TaskDataObject task_;
  std::list<std::string> taskFiles_;
  std::list<std::string> archiveFiles_;
  std::vector<FileServicesHandle> locks_;
  std::vector<boost::shared_ptr<PoolSnapshot>> poolSnapshots_;
  const std::list<std::string>* walking_ = nullptr;  // the list the cursor is in
  std::list<std::string>::const_iterator listCursor_;
  PoolSnapshot::const_iterator poolCursor_;
  std::size_t currentPool_ = 0;
};

class OnlineTaskSnapshotCleaner : boost::noncopyable {
 public:
  static const char* const BAK_EXTENSION;  // ".vba-bak"

  explicit OnlineTaskSnapshotCleaner(const DataObjects::TaskDataObject& task);
  // Does the work; logs every failure, raises none.
  virtual ~OnlineTaskSnapshotCleaner();

 private:
  DataObjects::TaskDataObject task_;
};

}  // namespace Pool
