/*
 * Lists the files of a task, its archives and its online pools for a caller to walk, and repairs
 * what an interrupted snapshot left behind. The synchronisation files are copied beside the
 * originals, and the copies are locked and listed; release() unlocks and deletes them. The cleaner
 * does its work in its destructor: it searches the task's and the pools' directories for copies
 * still there, puts each back over its live file unless that file is newer or already equal, and
 * then deletes it. Both sides recognise a copy by its name alone, so the name built in processFile
 * and the test in namesCachedCopy must change together.
 */
#include "pool/online_task_snapshot.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>

#include <boost/make_shared.hpp>

#include "database/db_interface_manager.h"
#include "formats/synch_set.h"
#include "foundation/error.h"
#include "foundation/file_name.h"
#include "foundation/log_call.h"
#include "platform/atomic_file.h"
#include "platform/coding.h"
#include "platform/process.h"
#include "pool/online_pool_storage_descriptor.h"
#include "pool/pool_factory.h"
#include "pool/pool_log_ids.h"
#include "pool/task_files_enumerator.h"
#include "storage_io/file_base.h"
#include "storage_io/file_error.h"
#include "storage_io/file_services.h"
#include "storage_io/index_file_base.h"
#include "storage_io/path_helpers.h"
#include "storage_locations/task_storage_descriptor.h"

namespace Pool {
namespace {

using namespace LogIds;

constexpr int kExtensionPart = 9;

bool fileExists(const std::string& path) { return FileServices().__PathFileExists(path.c_str()) != FALSE; }

std::vector<DataObjects::PoolDataObject> onlinePoolsOf(const DataObjects::TaskDataObject& task) {
  std::vector<DataObjects::PoolDataObject> pools, online;
  DatabaseInterfaces::DbInterfaceManager manager;
  manager.administratorInterface()->getTaskPools(task.id, pools);
  for (const DataObjects::PoolDataObject& pool : pools) {
    // Pools with the flag set are left out, for the snapshot and the cleaner alike.
    if (!pool.poolFlag) online.push_back(pool);
  }
  return online;
}

std::string upper(std::string text) {
  // The cast to unsigned char is needed because toupper is undefined for negative values, which
  // plain char can hold.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// "<file>.vba-cached.<thread id>": a non-zero number after the last dot,
// the extension (any case) before it.
bool namesCachedCopy(const std::string& path) {
  // In "main.vba-cached.1234" the last dot is at 15 and the extension has 11 characters, so the
  // text compared starts at 4.
  const std::string::size_type dot = path.rfind('.');
  if (dot == std::string::npos) return false;
  if (std::atoi(path.c_str() + dot + 1) == 0) return false;
  const std::string extension = upper(OnlineTaskSnapshot::TEMP_EXTENSION);
  // Without this check the unsigned subtraction below would wrap for a short path.
  if (dot < extension.size()) return false;
  return upper(path.substr(dot - extension.size(), extension.size())) == extension;
}

// `from` copied over `to` so that `to` is whole, old or new, whatever
// happens: a private temporary beside it, flushed, renamed over it durably.
bool copyWhole(const std::string& from, const std::string& to) {
  FileServices files;
  const std::string temporary = platform::temporary_beside(to);
  bool done = files.__CopyFile(from.c_str(), temporary.c_str(), FALSE) != FALSE;
  if (done) {
    // The copy is opened again just to get a handle to flush. The flush must come before the
    // rename, or a crash could leave the final name on data that never reached the disk.
    FileServicesHandle handle = files.__CreateFile(temporary.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                                   OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, FileServicesHandle());
    done = static_cast<void*>(handle) != INVALID_HANDLE_VALUE;
    if (done) {
      done = files.__FlushFileBuffers(handle) != FALSE;
      // The close stands first in the condition, so the handle is closed even when the flush
      // failed.
      done = files.__CloseHandle(handle) != FALSE && done;
    }
  }
  done = done &&
         files.__MoveFileEx(temporary.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != FALSE;
  // Reached on failure at any step. The target has not been touched by then, as the rename is the
  // last step.
  if (!done) files.__DeleteFile(temporary.c_str());
  return done;
}

// Whether the two files hold the same bytes; false when either cannot be read.
bool sameContent(const std::string& a, const std::string& b) {
  FileServices files;
  FileServicesHandle first = files.__CreateFile(a.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                                FILE_ATTRIBUTE_NORMAL, FileServicesHandle());
  if (static_cast<void*>(first) == INVALID_HANDLE_VALUE) return false;
  FileServicesHandle second = files.__CreateFile(b.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                                 FILE_ATTRIBUTE_NORMAL, FileServicesHandle());
  bool same = static_cast<void*>(second) != INVALID_HANDLE_VALUE;
  std::vector<char> left(1 << 16), right(1 << 16);
  // Compares blocks of 64 KiB. Files of different length show up as unequal counts: with 70000 and
  // 65536 bytes the second round reads 4464 and 0. When both give 0 together, the files ended
  // together and are equal.
  while (same) {
    DWORD got = 0, gotRight = 0;
    same = files.__ReadFile(first, left.data(), static_cast<DWORD>(left.size()), &got, nullptr) &&
           files.__ReadFile(second, right.data(), static_cast<DWORD>(right.size()), &gotRight, nullptr) &&
           got == gotRight && std::equal(left.begin(), left.begin() + got, right.begin());
    if (got == 0) break;
  }
  if (static_cast<void*>(second) != INVALID_HANDLE_VALUE) files.__CloseHandle(second);
  files.__CloseHandle(first);
  return same;
}

// Without a backslash rfind gives npos, and npos + 1 is 0, so the whole path is taken as the name.
bool isSynchFile(const std::string& path) { return VSynchSet::isSetFileName(path.substr(path.rfind('\\') + 1)); }

// The journal number of a whole current-format synchronisation file, 0 for
// anything else (missing, damaged, old format), as the set's loader counts.
std::uint32_t journalOf(const std::string& path) {
  // The journal number follows the task id's 40 bytes in the task area.
  constexpr std::size_t kJournalInTaskArea = 40;
  try {
    IndexFileBase file;
    file.open(path.c_str(), FileBase::MODE_READ, FileBase::HINT_SEQUENTIAL);
    file.verifyWithoutFileName(true);  // the copy's name is not the stored one
    if (file.header().version < 2) return 0;
    return coding::get_le32(file.header().taskArea + kJournalInTaskArea);
  } catch (const FileError&) {
    return 0;
  }
}

// For a synchronisation file the higher journal number wins: live 7 against a copy's 5 keeps the
// live file, while 5 against 5 puts the copy back if the bytes differ. A damaged live file counts
// as 0, so it cannot pass for newer. Other files have no such number and are judged by content
// alone.
void restoreCachedFile(const std::string& cached) {
  // The caller has already matched the name, so the extension is there; cutting at it turns
  // "x.vba-cached.12" into "x".
  const std::string::size_type at = upper(cached).rfind(upper(OnlineTaskSnapshot::TEMP_EXTENSION));
  const std::string live = cached.substr(0, at);
  // A set saved since the snapshot holds safesets its copy lacks: the live
  // file stays. A live file that already holds the cached bytes was put
  // back by a cleaner that stopped before deleting the copy: its backup
  // stays as is.
  const bool savedSince = isSynchFile(live) && journalOf(live) > journalOf(cached);
  if (!savedSince && !sameContent(cached, live)) {
    // The backup comes first: if it fails, the live file has not been touched and the cached copy
    // remains for another run.
    if (fileExists(live) && !copyWhole(live, live + OnlineTaskSnapshotCleaner::BAK_EXTENSION)) {
      throw std::runtime_error("");
    }
    if (!copyWhole(cached, live)) throw std::runtime_error("");
  }
  // Deleting comes last, since until the live file is whole the copy may be the one good version.
  FileBase::deleteFile(cached.c_str());
}

// Restores every cached copy below `directory`, depth first; a temporary
// that a killed cleaner left is removed.
void walk(std::string directory) {
  AddTrailingSlash(directory);
  FileServices files;
  // Entries are gathered before any is handled, because restoring adds and removes files in the
  // directory being listed. Leaving out "." and ".." keeps the recursion from running in circles.
  std::vector<WIN32_FIND_DATAA> entries;
  forEachMatch(directory + "*", FindExInfoStandard, [&entries](const WIN32_FIND_DATAA& found) {
    const std::string name = found.cFileName;
    if (name != "." && name != "..") entries.push_back(found);
    return true;
  });
  for (const WIN32_FIND_DATAA& entry : entries) {
    const std::string path = directory + entry.cFileName;
    if (IsDir(entry.dwFileAttributes)) {
      // A linked directory may lead back up the tree: not followed.
      if (!(entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) walk(path);
    } else if (namesCachedCopy(path)) {
      restoreCachedFile(path);
    } else if (platform::left_by_dead_writer(entry.cFileName)) {
      files.__DeleteFile(path.c_str());
    }
  }
}

}  // namespace

const char* const OnlineTaskSnapshot::TEMP_EXTENSION = ".vba-cached";
const char* const OnlineTaskSnapshotCleaner::BAK_EXTENSION = ".vba-bak";

OnlineTaskSnapshot::OnlineTaskSnapshot(const DataObjects::TaskDataObject& task, bool take) : task_(task) {
  if (take) makeSnapshot();
}

OnlineTaskSnapshot::~OnlineTaskSnapshot() { release(); }

void OnlineTaskSnapshot::release() {
  try {
    FileServices files;
    // The locks share reading but not deletion, so they have to be closed before the copies can be
    // deleted.
    for (FileServicesHandle& lock : locks_) files.__CloseHandle(lock);
    locks_.clear();
    for (const std::string& file : taskFiles_) {
      // The list mixes live files with copies; the name test keeps the live ones from being
      // deleted.
      if (isCachedFile(file)) sys_delete(file.c_str());
    }
  } catch (const std::exception& error) {
    log_show(kSystemModule, kError, "Error in Pool::OnlineTaskSnapshot::~OnlineTaskSnapshot: %s", error.what());
  } catch (...) {
    log_show(kSystemModule, kError, "Unknown error in Pool::OnlineTaskSnapshot::~OnlineTaskSnapshot");
  }
  poolSnapshots_.clear();
}

void OnlineTaskSnapshot::makeSnapshot() {
  log_show(kSystemModule, kInfo, "Generating task %s snapshot", task_.toLogString().c_str());
  snapshotTaskFiles();
  snapshotLogFiles();
  snapshotArchive();
  snapshotPoolsData();
}

void OnlineTaskSnapshot::snapshotTaskFiles() {
  // Runs first, so the copies stand at the head of the list, before the files found by the
  // pattern.
  generateTempSyncList();
  TaskFilesEnumerator files;
  files.open(&task_, std::string("*.sec"));
  VFileName file;
  while (files.getNext(file)) taskFiles_.push_back(file.GetPath());
}

void OnlineTaskSnapshot::generateTempSyncList() {
  DataObjects::TaskDataObject task = task_;
  const std::string directory = TaskStorageDescriptor::getSynchFilesStorageLocation(task);
  // A missing main or mirror file is skipped; an error is raised when an existing one cannot be
  // copied or locked.
  processFile(directory, VSynchSet::MAIN_FILE_NAME, "Could not make a backup copy of main synch file");
  processFile(directory, VSynchSet::MIRROR_FILE_NAME, "Could not make a backup copy of mirror synch file");
}

void OnlineTaskSnapshot::snapshotLogFiles() {
  TaskFilesEnumerator files;
  files.open(&task_, ENUM_LOG);
  VFileName file;
  while (files.getNext(file)) taskFiles_.push_back(file.GetPath());
}

void OnlineTaskSnapshot::snapshotArchive() {
  VSynchSet set(VSynchSet::ExcludePartialEntries, true, DataObjects::ReplicationDirection(0));
  set.Open(task_, false);
  for (const auto& numbered : set) {
    const VSynchEntry& entry = *numbered.second;
    // Entries whose file is not on disk are passed over without an error.
    if (!entry.IsArchive() || !fileExists(entry.location.GetPath())) continue;
    archiveFiles_.push_back(entry.location.GetPath());
    VFileName continuation = entry.location;
    // The entry's own file is part one, so continuations start at "S02", then "S03", up to the
    // first that does not exist; parts after a gap are not listed.
    for (int part = 2;; ++part) {
      continuation.SetPart(kExtensionPart, VaultUtilities::formatMessage("S%02d", part).c_str());
      if (!fileExists(continuation.GetPath())) break;
      archiveFiles_.push_back(continuation.GetPath());
    }
  }
  set.Close(false, nullptr);
}

void OnlineTaskSnapshot::snapshotPoolsData() {
  for (const DataObjects::PoolDataObject& pool : onlinePoolsOf(task_)) {
    log_show(kSystemModule, kInfo, "Generating Pool {%s} snapshot", pool.poolGuid.c_str());
    boost::shared_ptr<PoolStorageDescriptor> descriptor = boost::make_shared<OnlinePoolStorageDescriptor>(pool, task_);
    // The pool's version picks the factory, and so the kind of snapshot that lists its files.
    boost::shared_ptr<PoolFactory> factory = PoolFactory::getPoolFactory(static_cast<PoolVersion>(pool.poolVersion));
    poolSnapshots_.push_back(factory->createPoolSnapshot(task_.guid, descriptor));
  }
}

void OnlineTaskSnapshot::processFile(const std::string& directory, const std::string& name,
                                     const std::string& errorText) {
  std::string path = directory;
  AddTrailingSlash(path);
  path += name;
  if (!fileExists(path)) return;
  // The thread id keeps copies made by different threads apart, and it is the non-zero number
  // namesCachedCopy looks for.
  const std::string cached = path + TEMP_EXTENSION + "." + std::to_string(GetCurrentThreadId());
  FileServices files;
  // The last argument lets the copy replace an older one of the same name.
  if (!files.__CopyFile(path.c_str(), cached.c_str(), FALSE)) throw std::runtime_error(errorText);
  // Held until release(): others may read the copy, but not write or delete it.
  FileServicesHandle lock = files.__CreateFile(cached.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                               FILE_ATTRIBUTE_NORMAL, FileServicesHandle());
  if (static_cast<void*>(lock) == INVALID_HANDLE_VALUE) {
    throw std::runtime_error(VaultUtilities::formatMessage("Could not lock cached VBA file '%s'", cached.c_str()));
  }
  locks_.push_back(lock);
  taskFiles_.push_back(cached);
}

bool OnlineTaskSnapshot::getFirst(std::string& file) {
  // Both walks share one cursor, and walking_ tells which list it is in. Starting an archive walk
  // therefore ends this one: getNext then returns false until getFirst is called again.
  walking_ = &taskFiles_;
  listCursor_ = taskFiles_.begin();
  currentPool_ = 0;
  if (!poolSnapshots_.empty()) poolCursor_ = poolSnapshots_[0]->begin();
  return getNext(file);
}

bool OnlineTaskSnapshot::getNext(std::string& file) {
  if (walking_ != &taskFiles_) return false;
  if (listCursor_ != taskFiles_.end()) {
    file = *listCursor_++;
    return true;
  }
  // A loop, not a single test, so pools without files are stepped over.
  while (currentPool_ < poolSnapshots_.size()) {
    if (poolCursor_ != poolSnapshots_[currentPool_]->end()) {
      file = *poolCursor_++;
      return true;
    }
    // The cursor moves on only if another pool follows. After the last one currentPool_ equals the
    // count, and further calls keep returning false.
    if (++currentPool_ < poolSnapshots_.size()) poolCursor_ = poolSnapshots_[currentPool_]->begin();
  }
  return false;
}

bool OnlineTaskSnapshot::getFirstArchive(std::string& file) {
  walking_ = &archiveFiles_;
  listCursor_ = archiveFiles_.begin();
  return getNextArchive(file);
}

bool OnlineTaskSnapshot::getNextArchive(std::string& file) {
  // The list check comes first, because the cursor may be compared only with the end of the list
  // it belongs to.
  if (walking_ != &archiveFiles_ || listCursor_ == archiveFiles_.end()) return false;
  file = *listCursor_++;
  return true;
}

bool OnlineTaskSnapshot::isCachedFile(const std::string& path) { return namesCachedCopy(path); }

OnlineTaskSnapshotCleaner::OnlineTaskSnapshotCleaner(const DataObjects::TaskDataObject& task) : task_(task) {}

// An exception from any step is logged here and ends the cleaning, so the directories and pools
// still to come are not visited in this run.
OnlineTaskSnapshotCleaner::~OnlineTaskSnapshotCleaner() {
  try {
    walk(TaskStorageDescriptor::getSynchFilesStorageLocation(task_));
    for (const DataObjects::PoolDataObject& pool : onlinePoolsOf(task_)) {
      log_show(kSystemModule, kInfo, "Cleaning Pool {%s} snapshot", pool.poolGuid.c_str());
      OnlinePoolStorageDescriptor descriptor(pool, task_);
      // This call may do more than look up: if the pool has no such index location yet, one is
      // chosen and written to the database.
      walk(descriptor.getPoolIndexLocation(0, 0));
      walk(descriptor.getPoolIndexLocation(1, 0));
    }
  } catch (const std::exception& error) {
    log_show(kSystemModule, kError, "Error in Pool::OnlineTaskSnapshotCleaner::~OnlineTaskSnapshotCleaner: %s",
             error.what());
  } catch (...) {
    log_show(kSystemModule, kError, "Unknown error in Pool::OnlineTaskSnapshotCleaner::~OnlineTaskSnapshotCleaner");
  }
}

}  // namespace Pool
