#include "pool/task_transaction.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/predicate.hpp>

#include "database/local_settings.h"
#include "formats/change_stamp.h"
#include "formats/file_flushes.h"
#include "formats/folder_flushes.h"
#include "formats/left_working_copies.h"
#include "formats/mount_files.h"
#include "formats/sync_set_lock.h"
#include "formats/synch_set.h"
#include "formats/task_folder.h"
#include "foundation/error.h"
#include "foundation/log_call.h"
#include "foundation/logical_names.h"
#include "platform/clock_watch.h"
#include "platform/file_io.h"
#include "platform/folder_mark.h"
#include "platform/last_error.h"
#include "platform/path_map.h"
#include "storage_io/file_base.h"
#include "storage_io/file_services.h"
#include "storage_io/file_services_auto_handle.h"
#include "storage_io/file_services_error.h"
#include "storage_io/path_helpers.h"
#include "storage_locations/task_storage_descriptor.h"

namespace Pool {

namespace {

constexpr int kPoolModule = 54;
constexpr int kGeneralModule = 1;
constexpr int kInformation = 4097;
constexpr int kWarning = 4098;
constexpr int kError = 4099;
constexpr int kFatal = 4100;
constexpr int kTrace1 = 16385;
constexpr int kTrace3 = 16387;

[[noreturn]] void raise(const std::string& text) { throw std::runtime_error(text); }

// Where ids are drawn from: see TaskTransaction::drawIdsFrom.
std::function<std::uint32_t()>& idSource() {
  static std::function<std::uint32_t()> source;
  return source;
}

// 32 bits of the kernel's random numbers: unlike a tick count, they start
// no run again at a boot and never come round to an earlier one.
std::uint32_t randomId() {
  std::uint32_t id = 0;
  unsigned char* bytes = reinterpret_cast<unsigned char*>(&id);
  std::size_t got = 0;
  while (got < sizeof id) {
    const ssize_t n = ::getrandom(bytes + got, sizeof id - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) raise(VaultUtilities::formatMessage("Failed to draw a Task transaction id: err = %d", errno));
    got += static_cast<std::size_t>(n);
  }
  return id;
}

std::string idText(std::uint32_t id) {
  char text[16];
  std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(id));
  return text;
}

// Ids drawn at most for one transaction: a folder whose marks cannot be
// probed reads every id as held.
constexpr int kMostIdDraws = 8;

std::string logDirectoryOf(DataObjects::TaskDataObject task, const std::string& directory) {
  return directory.empty() ? TaskStorageDescriptor::getSynchFilesStorageLocation(task) : directory;
}

// The deletes of `records` are on disk before the log that records them
// goes: a delete flushes no folder by itself.
void flushFoldersOfDeletes(const std::vector<TransactionRecord>& records) {
  FolderFlushes folders;
  for (const TransactionRecord& record : records) {
    if (record.type() == TransactionRecord::DELETE) folders.add(record.orgFileName());
  }
  folders.flush();
}

// The time now on the clock that local file systems stamp changes with
// (the coarse wall clock), at their own granularity: see
// FileFlushes::addFilesChangedIn.
timespec changeClockNow() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return now;
}

// Every working copy the log will rename is on disk, contents and name,
// before the log is: a log durable before what it names is played back over
// copies that a power cut took. A writer may leave its copies unflushed (an
// engine does): those are flushed here, each once, and their folders; a
// copy its writer made durable is flushed again only where its folder's
// flush could not carry its name to the disk. What the writer changed
// beside its copies since the start goes with them: an engine appends
// blocks in place to a pool file, or writes a new pool file beside its
// index, and commits only the index's copy, whose set then names safesets
// held there. Nothing else is flushed: a flush of a whole file system
// would wait for all that anyone has written there, unless the change is
// so large that one flush of it costs less.
void flushWorkingCopies(const std::vector<TransactionRecord>& records, const std::set<std::string>& durable,
                        const ChangedSince& since) {
  FileFlushes copies;
  std::set<std::string> folders;
  std::set<std::string> passOver;
  for (const TransactionRecord& record : records) {
    if (record.type() != TransactionRecord::RENAME) continue;
    const std::string temporary = record.tmpFileName();
    folders.insert(temporary.substr(0, temporary.find_last_of("\\/") + 1));
    if (durable.count(temporary) == 0) {
      copies.add(temporary);
      continue;
    }
    copies.addNamed(temporary);
    std::string posix;
    if (platform::to_posix_path(temporary, posix)) passOver.insert(posix);
  }
  for (const std::string& folder : folders) {
    if (!folder.empty()) copies.addFilesChangedIn(folder, since, passOver);
  }
  copies.flushMany();
}

// The renames of `records` carried out are on disk before anything that
// follows them (the deletes, the log's removal): where a folder's flush
// keeps nothing (FUSE, network), by each renamed file's own flush; the
// moves flushed their folders elsewhere.
void flushRenamed(const std::vector<TransactionRecord>& records) {
  FileFlushes renamed;
  for (const TransactionRecord& record : records) {
    if (record.type() == TransactionRecord::RENAME) renamed.addNamed(record.orgFileName());
  }
  renamed.flush();
}

// The last name of `path`.
std::string nameOf(const std::string& path) { return path.substr(path.find_last_of("\\/") + 1); }

// The file names the records name, working copies and originals.
std::vector<std::string> namesIn(const std::vector<TransactionRecord>& records) {
  std::vector<std::string> names;
  for (const TransactionRecord& record : records) {
    names.push_back(nameOf(record.orgFileName()));
    if (record.type() == TransactionRecord::RENAME) names.push_back(nameOf(record.tmpFileName()));
  }
  return names;
}

// The names of the files `records` renames over, by their folders (each
// with its trailing backslash, letter case aside).
std::map<std::string, std::set<std::string>> originalsByFolder(const std::vector<TransactionRecord>& records) {
  std::map<std::string, std::set<std::string>> folders;
  std::map<std::string, std::string> spelled;  // a folder's spelling by its lower case
  for (const TransactionRecord& record : records) {
    if (record.type() != TransactionRecord::RENAME) continue;
    const std::string original = record.orgFileName();
    const std::string name = nameOf(original);
    const std::string folder = original.substr(0, original.size() - name.size());
    if (folder.empty() || name.empty()) continue;
    const std::string& as = spelled.emplace(boost::algorithm::to_lower_copy(folder), folder).first->second;
    folders[as].insert(name);
  }
  return folders;
}

// The folder at the Windows path `folder`, by its identity; false when it
// is not there. One that cannot be looked at raises FileServicesError with
// the look's error: it is neither the folder sought nor absent.
bool identityOf(const std::string& folder, struct stat& seen) {
  std::string posix;
  bool found = false;
  if (!platform::to_posix_path(folder, posix, found)) {
    const DWORD error = GetLastError();
    if (!platform::look_failed(error)) return false;
    throw FileServicesError(folder, error, std::string("Cannot look at the folder"));
  }
  if (!found) return false;
  if (platform::io::stat_at(AT_FDCWD, posix.c_str(), &seen, 0) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  throw FileServicesError(folder, platform::win_error_from_errno(errno), std::string("Cannot look at the folder"));
}

// Copies `original` into its working copy `temporary` (which must not
// exist) through the file services, telling which side failed: reading the
// original (UnreadableOriginal: it is damaged, as a bad block makes it) or
// making and writing the copy (a full disk). No partial copy stays.
void copyOriginal(const std::string& fileName, const std::string& original, const std::string& temporary) {
  constexpr DWORD kPiece = 1u << 20;
  FileServices services;
  std::string from;
  std::string to;
  sys_trans(from, original);
  sys_trans(to, temporary);
  const auto failed = [&fileName](DWORD error) {
    raise(VaultUtilities::formatMessage("Failed to backup file %s to start the Task transaction. err = %d",
                                        fileName.c_str(), static_cast<int>(error)));
  };
  FileServicesAutoHandle in(services.__CreateFile(from.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                                  FILE_FLAG_SEQUENTIAL_SCAN, FileServicesHandle()));
  if (static_cast<HANDLE>(in) == INVALID_HANDLE_VALUE) failed(GetLastError());
  FileServicesAutoHandle out(services.__CreateFile(to.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                                   FILE_ATTRIBUTE_NORMAL, FileServicesHandle()));
  if (static_cast<HANDLE>(out) == INVALID_HANDLE_VALUE) failed(GetLastError());
  std::unique_ptr<char[]> buffer(new char[kPiece]);
  DWORD error = ERROR_SUCCESS;
  bool unreadable = false;
  for (;;) {
    DWORD got = 0;
    if (!services.__ReadFile(in, buffer.get(), kPiece, &got, nullptr)) {
      error = GetLastError();
      unreadable = true;
      break;
    }
    if (got == 0) break;
    DWORD put = 0;
    if (!services.__WriteFile(out, buffer.get(), got, &put, nullptr) || put != got) {
      error = put != got && GetLastError() == ERROR_SUCCESS ? ERROR_DISK_FULL : GetLastError();
      break;
    }
  }
  in.close();
  if (!services.__CloseHandle(out.get()) && error == ERROR_SUCCESS) error = GetLastError();
  if (error == ERROR_SUCCESS) return;
  FileBase::deleteFile(to.c_str());
  if (!unreadable) failed(error);
  throw UnreadableOriginal(VaultUtilities::formatMessage(
      "Failed to read file %s to start the Task transaction. err = %d", original.c_str(), static_cast<int>(error)));
}

// A file the log names that cannot be looked at or read now, for a reason
// of the moment (too many open files, access refused): neither damage nor
// a file other than the log records. The playback is refused whole and
// marks nothing; the next one reads the file again.
class ReadableLater : public std::runtime_error {
 public:
  explicit ReadableLater(const FileServicesError& error)
      : std::runtime_error(fileErrorCause(error.getLastError())), file(error.getFileName()) {}
  std::string file;
};

// `look()`, a failure of the moment raised as ReadableLater.
template <typename Look>
auto passingAside(Look look) -> decltype(look()) {
  try {
    return look();
  } catch (const FileServicesError& error) {
    if (isPassingFileError(error.getLastError())) throw ReadableLater(error);
    throw;
  }
}

}  // namespace

TaskTransaction::TaskTransaction(const DataObjects::TaskDataObject& task, const std::string& directory)
    : task_(task),
      logDirectory_(logDirectoryOf(task, directory)),
      marks_(new std::map<std::string, platform::FolderMark>),
      handedOut_(new std::set<std::string>),
      clock_(new platform::ClockWatch),
      begun_(changeClockNow()) {
  log_.reset(new TransactionLog(logDirectory_, TransactionLog::DEFAULT_TRANSACTION_LOG_NAME));
  const std::uint32_t id = drawId();
  id_ = idText(id);
  log_->transactionId(id_);
  // Copies its writer names itself lie in the set's folder too.
  markFolder(logDirectory_, false);
  // The start in the stamps its file system gives what changes after it;
  // under the mark, so that no sweep takes the marker for a leftover.
  const auto stamp = ChangeStamp::take(logDirectory_, startMarkerName(id));
  if (stamp) stamps_.push_back(*stamp);
}

void TaskTransaction::drawIdsFrom(std::function<std::uint32_t()> source) { idSource() = std::move(source); }

std::uint32_t TaskTransaction::drawId() const {
  struct stat folder;
  // A folder not made yet holds nothing of any id. One that cannot be
  // looked at cannot be checked: nothing can be written there either, and
  // no copy found under the id is ever taken for this one's (getTempFile).
  bool there = false;
  try {
    there = identityOf(logDirectory_, folder);
  } catch (const FileServicesError& error) {
    log_show(kPoolModule, kWarning, "%s: %s", logDirectory_.c_str(), error.what());
  }
  std::string location = logDirectory_;
  AddTrailingSlash(location);
  const TransactionLog::Remnants pending = there ? log_->remnants() : TransactionLog::Remnants();
  std::uint32_t id = 0;
  for (int draw = 0; draw < kMostIdDraws; ++draw) {
    id = idSource() ? idSource()() : randomId();
    if (!there || !idInUse(location, id, pending)) return id;
  }
  // Still no copy is adopted: see getTempFile.
  log_show(kPoolModule, kWarning, "Every Task transaction id drawn is in use in '%s'; %s is taken", location.c_str(),
           idText(id).c_str());
  return id;
}

bool TaskTransaction::idInUse(const std::string& location, std::uint32_t id,
                              const TransactionLog::Remnants& pending) const {
  const std::string text = idText(id);
  // A working copy at any stage, a start marker, or anything else named so.
  if (!filesMatching(location + "*" + text + "*", false).empty()) return true;
  // A live transaction of that id, whose copies may not be made yet.
  if (platform::FolderMark::held(location, id)) return true;
  // A pending log, read as far as it can be, naming a copy of that id
  // anywhere: a pool file's beside its original.
  if (boost::algorithm::iequals(pending.id, text)) return true;
  return std::any_of(pending.renames.begin(), pending.renames.end(), [&text](const TransactionRecord& record) {
    return boost::algorithm::iends_with(record.tmpFileName(), text);
  });
}

TaskTransaction::TaskTransaction(const TaskTransaction& other) = default;
TaskTransaction& TaskTransaction::operator=(const TaskTransaction& other) = default;

TaskTransaction::~TaskTransaction() {
  try {
    if (status_ == IN_PROGRESS && !task_.standalone) {
      LocalSettings::markTaskAsSuspect(task_, "Task transaction aborted", true);
    }
  } catch (const std::exception& error) {
    log_show(kGeneralModule, kError, "Error in Pool::TaskTransaction::~TaskTransaction: %s", error.what());
  } catch (...) {
    log_show(kGeneralModule, kError, "%s", "Unknown error in Pool::TaskTransaction::~TaskTransaction");
  }
}

std::string TaskTransaction::getTempFile(const std::string& directory, const std::string& fileName, bool copyExisting) {
  std::string folder = directory;
  if (!folder.empty()) AddTrailingSlash(folder);
  // Never cut: a cut name could equal the file's own, be shared by two
  // files of one transaction, or outlive a day and be taken for the next.
  const std::string temporary = fileName + id_;
  const std::string temporaryPath = folder + temporary;
  const std::string originalPath = folder + fileName;
  const std::string key = boost::algorithm::to_lower_copy(temporaryPath);
  // Looked for whether or not it is to be copied: a copy the writer makes
  // itself would be written over another's (two sets sharing a pool's
  // folder under one id), whose commit then fails.
  const bool there = fileExist(temporaryPath);
  if (there && handedOut_->count(key) == 0) {
    // Another transaction's, under an id that came round again: loaded or
    // written over, it would be committed over what was saved since.
    raise(VaultUtilities::formatMessage(
        "Failed to start the Task transaction: the working copy %s is there already, and was not made by this "
        "transaction; it is kept",
        temporaryPath.c_str()));
  }
  if (copyExisting && !there && fileExist(originalPath)) {
    // Before the copy: a sweep that sees the copy sees the mark.
    markFolder(folder, true);
    copyOriginal(fileName, originalPath, temporaryPath);
  } else {
    // Where the writer makes the copy itself; a folder not made yet has no
    // copy to keep, and the commit marks what it sweeps.
    markFolder(folder, false);
  }
  handedOut_->insert(key);
  return temporary;
}

bool TaskTransaction::markFolder(const std::string& folder, bool required) {
  if (folder.empty()) return false;
  std::string key = folder;
  AddTrailingSlash(key);
  if (marks_->count(key) != 0) return true;
  platform::FolderMark mark;
  if (!mark.hold(key, static_cast<std::uint32_t>(std::stoul(id_, nullptr, 16)))) {
    if (!required) return false;
    const std::string reason = platform::FolderMark::reason();
    raise(VaultUtilities::formatMessage("Failed to mark the folder %s for the Task transaction. err = %d%s%s",
                                        key.c_str(), static_cast<int>(GetLastError()), reason.empty() ? "" : ": ",
                                        reason.c_str()));
  }
  marks_->emplace(key, std::move(mark));
  return true;
}

void TaskTransaction::recordRename(const std::string& temporaryPath, const std::string& originalPath) {
  recordRename(calcFileCRC(temporaryPath), temporaryPath, 0, originalPath);
}

void TaskTransaction::recordRename(std::uint64_t temporaryCrc, const std::string& temporaryPath,
                                   std::uint64_t originalCrc, const std::string& originalPath) {
  log_show(kPoolModule, kTrace1, "Add record to rename %s to %s", temporaryPath.c_str(), originalPath.c_str());
  log_->addRecord(TransactionRecord(TransactionRecord::RENAME, temporaryCrc, temporaryPath, originalCrc, originalPath));
}

void TaskTransaction::recordDurableRename(std::uint64_t temporaryCrc, const std::string& temporaryPath,
                                          std::uint64_t originalCrc, const std::string& originalPath) {
  recordRename(temporaryCrc, temporaryPath, originalCrc, originalPath);
  durable_.insert(temporaryPath);
}

void TaskTransaction::recordDelete(const std::string& path) { recordDelete(path, calcFileCRC(path)); }

void TaskTransaction::recordDelete(const std::string& path, std::uint64_t crc) {
  log_show(kPoolModule, kTrace1, "Add record to delete %s", path.c_str());
  log_->addRecord(TransactionRecord(TransactionRecord::DELETE, crc, path));
}

void TaskTransaction::begin() {
  log_show(kPoolModule, kTrace1, "Beginning Task transaction {%s} for Task %s", id_.c_str(),
           task_.toLogString().c_str());
  status_ = IN_PROGRESS;
}

void TaskTransaction::saveLog() {
  begin();
  if (!log_->save()) return;
  // The log's own name must be durable before the first rename: renames in
  // other folders do not flush this one.
  FolderFlushes folder;
  folder.add(log_->getPath());
  folder.flush();
}

void TaskTransaction::loadLog() { log_->load(); }

// A name that cannot be looked at raises: no copy, rename or delete
// follows a "no" that was not one.
bool TaskTransaction::fileExist(const std::string& path) { return FileBase::isThere(path); }

std::uint64_t TaskTransaction::calcFileCRC(const std::string& path) {
  if (!fileExist(path)) return 0;
  try {
    SetLastError(ERROR_SUCCESS);
    return FileBase::getFullFileCRC(path);
  } catch (const std::exception& error) {
    DWORD code = GetLastError();
    // The open's own error, which reporting a failed open may overwrite: a
    // passing one is no damage (see playback).
    FileServices services;
    std::string name;
    sys_trans(name, path);
    FileServicesAutoHandle probe(services.__CreateFile(name.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, FileServicesHandle()));
    if (static_cast<HANDLE>(probe) == INVALID_HANDLE_VALUE) code = GetLastError();
    throw FileServicesError(path, code, std::string(error.what()));
  }
}

void TaskTransaction::commit() {
  const std::string task = task_.toLogString();
  log_show(kPoolModule, kTrace3, "Committing transaction for Task %s", task.c_str());
  bool logged = false;
  try {
    SyncSetLock lock(logDirectory_);
    try {
      requireTaskInVault("committed");
      std::vector<TransactionRecord> recorded;
      log_->getRecords(recorded);
      // Its own copies are never a cut's leftovers, however they were
      // named: its records are passed over, and the copies bearing its id
      // are marked first; where no mark can be had, nothing is swept.
      if (markFolder(logDirectory_, false)) {
        const std::vector<std::string> names = namesIn(recorded);
        // Nothing commits over a transaction whose log went before its
        // renames were done: its way out would rename over this one's.
        const std::string gone = removeLeftWorkingCopies(logDirectory_, names);
        if (!gone.empty()) raise(gone);
        // Earlier transactions' copies of the files it replaces, in each
        // folder it holds its mark on.
        for (const auto& folder : originalsByFolder(recorded)) {
          if (markFolder(folder.first, false)) removeLeftCopiesOf(logDirectory_, folder.first, folder.second, names);
        }
      }
      ChangedSince since;
      since.kernel = begun_;
      since.stamps = stamps_;
      since.everything = clock_->wasSet();
      flushWorkingCopies(recorded, durable_, since);
      saveLog();
      if (status_ != IN_PROGRESS)
        raise(VaultUtilities::formatMessage("Invalid transaction status: %d", static_cast<int>(status_)));
    } catch (...) {
      dropUnsaved();
      throw;
    }
    logged = true;
    std::vector<TransactionRecord> records;
    log_->getRecords(records);
    renameDataThenSet(records);
    for (const TransactionRecord& record : records) takeAction(record, TransactionRecord::DELETE);
    flushFoldersOfDeletes(records);
    status_ = COMMITTED;
    log_->clear();
    durable_.clear();
  } catch (const std::exception& error) {
    // Past its durable log a commit is no longer undone: the log stays,
    // and the playback an opening submits finishes it.
    const std::string text =
        logged ? VaultUtilities::formatMessage(
                     "%s; its log stays in '%s': the transaction is completed at the set's next opening", error.what(),
                     logDirectory_.c_str())
               : std::string(error.what());
    if (status_ != COMMITTED) {
      log_show(kPoolModule, kFatal, "Failed to Commit transaction for Task %s: %s", task.c_str(), text.c_str());
    }
    if (logged) raise(text);
    throw;
  } catch (...) {
    if (status_ != COMMITTED) log_show(kPoolModule, kFatal, "Failed to Commit transaction for Task %s", task.c_str());
    throw;
  }
}

void TaskTransaction::requireTaskInVault(const char* refused) const {
  if (!isTaskSynchFolder(task_, logDirectory_) || vaultHoldsTask(task_)) return;
  raise(VaultUtilities::formatMessage(
      "Task '%s' (%s, #%u) is no longer in the vault: its transaction in '%s' is not %s", task_.name.c_str(),
      task_.guid.c_str(), static_cast<unsigned>(task_.id), logDirectory_.c_str(), refused));
}

void TaskTransaction::dropUnsaved() {
  // A log on disk is another transaction's, or ours that could not be
  // removed: playback or cleanup decides what becomes of the files. So
  // does one that cannot be looked at.
  try {
    if (log_->exists()) return;
  } catch (const std::exception& error) {
    // The commit's own error is the one raised.
    log_show(kPoolModule, kWarning, "%s", error.what());
    return;
  }
  std::vector<TransactionRecord> records;
  log_->getRecords(records);
  FolderFlushes folders;
  for (const TransactionRecord& record : records) {
    if (record.type() != TransactionRecord::RENAME) continue;
    FileBase::deleteFile(record.tmpFileName().c_str());
    folders.add(record.tmpFileName());
  }
  try {
    folders.flush();
  } catch (const std::exception& error) {
    // The commit's own error is the one raised.
    log_show(kPoolModule, kWarning, "%s", error.what());
  }
  log_->clear();
  durable_.clear();
  status_ = NOT_STARTED;
}

void TaskTransaction::takeAction(const TransactionRecord& record, TransactionRecord::Type type) {
  if (record.type() != type) return;
  switch (type) {
    case TransactionRecord::RENAME:
      renameFile(record.tmpFileName(), record.orgFileName());
      break;
    case TransactionRecord::DELETE:
      deleteFile(record.orgFileName());
      break;
    default:
      log_show(kPoolModule, kError,
               "Unknown type %d detected in transaction for task %s. Temporary File = %s Original File = %s",
               static_cast<int>(type), task_.toLogString().c_str(), record.tmpFileName().c_str(),
               record.orgFileName().c_str());
  }
}

void TaskTransaction::renameFile(const std::string& source, const std::string& destination) {
  if (source.empty() || destination.empty()) {
    raise(VaultUtilities::formatMessage(
        "source file %s or destination file %s is empty when renaming file in transaction", source.c_str(),
        destination.c_str()));
  }
  if (verbose_)
    log_show(kPoolModule, kInformation, "    Renaming file [%s] to [%s]", source.c_str(), destination.c_str());
  if (!FileBase::renameFile(source.c_str(), destination.c_str())) {
    raise(VaultUtilities::formatMessage("Failed to rename file [%s] to [%s] in transaction.. err = %d", source.c_str(),
                                        destination.c_str(), static_cast<int>(GetLastError())));
  }
}

void TaskTransaction::renameDataThenSet(const std::vector<TransactionRecord>& records) {
  std::vector<TransactionRecord> data;
  std::vector<TransactionRecord> set;
  for (const TransactionRecord& record : records) {
    if (record.type() == TransactionRecord::RENAME) (isSetFile(record.orgFileName()) ? set : data).push_back(record);
  }
  for (const TransactionRecord& record : data) takeAction(record, TransactionRecord::RENAME);
  // On disk before the set that names them.
  flushRenamed(data);
  for (const TransactionRecord& record : set) takeAction(record, TransactionRecord::RENAME);
  flushRenamed(set);
}

bool TaskTransaction::copyAsRecorded(const TransactionRecord& record, bool* unread) {
  try {
    return passingAside([&] {
      return record.type() == TransactionRecord::RENAME && fileExist(record.tmpFileName()) &&
             calcFileCRC(record.tmpFileName()) == record.tmpFileCRC();
    });
  } catch (const ReadableLater&) {
    throw;
  } catch (const std::exception&) {
    // What cannot be read is not as recorded, and not known to differ.
    if (unread) *unread = true;
    return false;
  }
}

void TaskTransaction::deleteFile(const std::string& path) {
  if (verbose_) log_show(kPoolModule, kInformation, "    Deleting file [%s]", path.c_str());
  FileBase::deleteFile(path.c_str());
}

void TaskTransaction::playback() {
  const std::string task = task_.toLogString();
  log_show(kPoolModule, kInformation, "Playing back transaction log for Task %s", task.c_str());
  // Under the lock a save and a mount's roll-back take, from the check to
  // the last delete.
  SyncSetLock lock(logDirectory_);
  requireTaskInVault("played back");
  verbose_ = true;
  try {
    loadLog();
  } catch (const TransactionLogDamaged& damaged) {
    // A person must act, and the mark says why; a log that cannot be read
    // now marks nothing, and the next playback reads it.
    if (!task_.standalone) LocalSettings::markTaskAsSuspect(task_, damaged.what(), true);
    verbose_ = false;
    throw;
  } catch (...) {
    verbose_ = false;
    throw;
  }
  begin();
  std::vector<TransactionRecord> records;
  log_->getRecords(records);
  std::vector<TransactionRecord> renames;
  try {
    renames = verifyForPlayback(records);
  } catch (const ReadableLater& later) {
    // Nothing changed yet: nothing to mark, and the next playback reads
    // the file again.
    status_ = NOT_STARTED;
    verbose_ = false;
    raise(VaultUtilities::formatMessage(
        "The file %s, which the transaction log %s names, cannot be read now (%s): the log is kept, nothing is "
        "played back, and the next opening plays it back",
        later.file.c_str(), log_->getPath().c_str(), later.what()));
  }

  log_show(kPoolModule, kInformation, "%s", "");
  log_show(kPoolModule, kInformation, "%s", "Renaming transaction files to commit the transaction");
  renameDataThenSet(renames);

  log_show(kPoolModule, kInformation, "%s", "");
  log_show(kPoolModule, kInformation, "%s", "Deleting transaction files after commit");
  for (const TransactionRecord& record : records) takeAction(record, TransactionRecord::DELETE);
  flushFoldersOfDeletes(records);

  status_ = COMMITTED;
  log_->clear();
  verbose_ = false;
}

std::vector<TransactionRecord> TaskTransaction::verifyForPlayback(const std::vector<TransactionRecord>& records) {
  log_show(kPoolModule, kInformation, "%s", "");
  log_show(kPoolModule, kInformation, "%s", "Verifying CRC of transaction files");
  std::vector<TransactionRecord> renames;
  std::vector<std::pair<TransactionRecord, std::string>> failed;
  for (const TransactionRecord& record : records) {
    try {
      passingAside([&] { verifyRecords(record, renames); });
    } catch (const ReadableLater&) {
      throw;
    } catch (const std::exception& error) {
      failed.emplace_back(record, error.what());
    }
  }
  // A set file that fails its own checks is replaced by its working copy
  // where that is as the log records it, however many of the set's files
  // are damaged: the copy holds what the commit wrote. One that is whole
  // but other than the log records (another set took the folder) is not.
  failed.erase(std::remove_if(failed.begin(), failed.end(),
                              [&](const std::pair<TransactionRecord, std::string>& failure) {
                                const TransactionRecord& record = failure.first;
                                if (!passingAside([&] { return isSetFile(record.orgFileName()); }) ||
                                    !copyAsRecorded(record) || !VSynchSet::isDamaged(record.orgFileName())) {
                                  return false;
                                }
                                log_show(kPoolModule, kWarning,
                                         "%s: %s is damaged, and is replaced by its working copy %s, which is as the "
                                         "log records it",
                                         failure.second.c_str(), record.orgFileName().c_str(),
                                         record.tmpFileName().c_str());
                                renames.push_back(record);
                                return true;
                              }),
               failed.end());
  const bool passedOver =
      failed.size() == 1 && passingAside([&] { return servedByPartner(failed.front().first, records); });
  if (!failed.empty() && !passedOver) {
    // Each file named: the one to put back as the log records it, or to
    // take away where its partner can serve: the working copy, unless it
    // is whole and its original is what differs.
    std::string text;
    for (const auto& failure : failed) {
      const TransactionRecord& record = failure.first;
      bool temporary = false;
      try {
        temporary = record.type() == TransactionRecord::RENAME &&
                    passingAside([&] { return fileExist(record.tmpFileName()); }) && !copyAsRecorded(record);
      } catch (const ReadableLater&) {
        throw;
      } catch (const std::exception&) {
        temporary = true;  // a copy that cannot be looked at
      }
      text += (text.empty() ? "" : "; ") + failure.second +
              VaultUtilities::formatMessage(" (%s is not as the log records it)",
                                            (temporary ? record.tmpFileName() : record.orgFileName()).c_str());
    }
    verbose_ = false;
    raise(text);
  }
  if (passedOver) {
    // The partner, whole, serves the set at its next opening. The copy that
    // was to replace the damaged file holds what the partner's copy holds:
    // where it is as the log records it, it replaces the damaged file, so
    // that both files are whole; otherwise it goes.
    const TransactionRecord& record = failed.front().first;
    bool unread = false;
    if (copyAsRecorded(record, &unread)) {
      log_show(kPoolModule, kWarning, "%s: %s is replaced by its working copy %s, which is as the log records it",
               failed.front().second.c_str(), record.orgFileName().c_str(), record.tmpFileName().c_str());
      renames.push_back(record);
    } else {
      log_show(kPoolModule, kWarning, "%s: %s is left as it is, and its partner serves the set",
               failed.front().second.c_str(), record.orgFileName().c_str());
      // Only a copy read and found other than recorded goes: one that
      // could not be read may be whole.
      if (unread) {
        log_show(kPoolModule, kWarning, "Its working copy %s could not be read, and is kept",
                 record.tmpFileName().c_str());
      } else if (passingAside([&] { return fileExist(record.tmpFileName()); })) {
        FileBase::deleteFile(record.tmpFileName().c_str());
        FolderFlushes folder;
        folder.add(record.tmpFileName());
        folder.flush();
      }
    }
  }
  return renames;
}

bool TaskTransaction::isSetFile(const std::string& path) const {
  const std::string name = nameOf(path);
  if (!VSynchSet::isSetFileName(name)) return false;
  struct stat folder;
  struct stat logFolder;
  // Both looked at: a folder that cannot be is no answer, and raises.
  const bool there = identityOf(path.substr(0, path.size() - name.size()), folder);
  const bool logThere = identityOf(logDirectory_, logFolder);
  return there && logThere && folder.st_dev == logFolder.st_dev && folder.st_ino == logFolder.st_ino;
}

bool TaskTransaction::servedByPartner(const TransactionRecord& record,
                                      const std::vector<TransactionRecord>& records) const {
  if (record.type() != TransactionRecord::RENAME || !isSetFile(record.orgFileName())) return false;
  const std::string original = record.orgFileName();
  const std::string name = nameOf(original);
  const std::string partner = original.substr(0, original.size() - name.size()) +
                              (boost::algorithm::iequals(name, VSynchSet::MAIN_FILE_NAME) ? VSynchSet::MIRROR_FILE_NAME
                                                                                          : VSynchSet::MAIN_FILE_NAME);
  // The partner's own rename passed its check (it is not the one that
  // failed), or it has none and lies there as it is.
  const bool renamed = std::any_of(records.begin(), records.end(), [this, &partner](const TransactionRecord& other) {
    return other.type() == TransactionRecord::RENAME && isSetFile(other.orgFileName()) &&
           boost::algorithm::iequals(nameOf(other.orgFileName()), nameOf(partner));
  });
  return renamed || passingAside([&partner] { return FileBase::isThere(partner); });
}

void TaskTransaction::cleanup() {
  verbose_ = true;
  loadLog();
  std::vector<TransactionRecord> records;
  log_->getRecords(records);
  log_show(kPoolModule, kInformation, "%s", "");
  log_show(kPoolModule, kInformation, "%s", "Cleaning up transaction files");
  FolderFlushes folders;
  for (const TransactionRecord& record : records) {
    if (record.type() != TransactionRecord::RENAME) continue;
    log_show(kPoolModule, kInformation, "    Cleaning up file [%s]", record.tmpFileName().c_str());
    FileBase::deleteFile(record.tmpFileName().c_str());
    folders.add(record.tmpFileName());
  }
  folders.flush();
  log_->clear();
  verbose_ = false;
}

void TaskTransaction::verifyRecords(const TransactionRecord& record, std::vector<TransactionRecord>& renames) {
  switch (record.type()) {
    case TransactionRecord::RENAME:
      verifyRenameRecord(record, renames);
      break;
    case TransactionRecord::DELETE:
      verifyDeleteRecord(record);
      break;
    default:
      log_show(kPoolModule, kError,
               "Unknown type %d detected on playing back transaction for task %s. Temporary File = %s Original "
               "File = %s",
               static_cast<int>(record.type()), task_.toLogString().c_str(), record.tmpFileName().c_str(),
               record.orgFileName().c_str());
  }
}

void TaskTransaction::verifyRenameRecord(const TransactionRecord& record, std::vector<TransactionRecord>& renames) {
  const std::string temporary = record.tmpFileName();
  const std::string original = record.orgFileName();
  if (verbose_) {
    log_show(kPoolModule, kInformation, "    Verifying file to be renamed. [%s] to [%s]", temporary.c_str(),
             original.c_str());
  }
  const auto crcMismatch = [&](std::uint64_t actual, const std::string& path) {
    raise(VaultUtilities::formatMessage(
        "Existing file CRC %llX for [%s] doesn't match previous temp CRC %llX in renaming verification",
        static_cast<unsigned long long>(actual), path.c_str(), static_cast<unsigned long long>(record.tmpFileCRC())));
  };
  const bool temporaryExists = fileExist(temporary);
  const bool originalExists = fileExist(original);
  if (!temporaryExists) {
    if (!originalExists) {
      raise(VaultUtilities::formatMessage(
          "Both temporary file [%s] and original file [%s] are missing in renaming verification", temporary.c_str(),
          original.c_str()));
    }
    // Renamed before the crash: the original now carries the new contents.
    const std::uint64_t crc = calcFileCRC(original);
    if (crc != record.tmpFileCRC()) crcMismatch(crc, original);
    return;
  }
  if (originalExists) {
    const std::uint64_t crc = calcFileCRC(temporary);
    // A recorded original CRC is what the original holds until the rename:
    // both files as the record states them is a rename still to do.
    const std::uint64_t originalCrc = record.orgFileCRC() == 0 ? 0 : calcFileCRC(original);
    if (crc == record.tmpFileCRC() && originalCrc == record.orgFileCRC()) {
      renames.push_back(record);
      return;
    }
    raise(VaultUtilities::formatMessage(
        "CRC mismatch: [%llX|%llX],[%llX|%llX] in renaming verification", static_cast<unsigned long long>(crc),
        static_cast<unsigned long long>(record.tmpFileCRC()), static_cast<unsigned long long>(originalCrc),
        static_cast<unsigned long long>(record.orgFileCRC())));
  }
  if (record.orgFileCRC() != 0) {
    log_show(kPoolModule, kWarning, "Original file [%s] is missing, continue on renaming verification ...",
             original.c_str());
  }
  const std::uint64_t crc = calcFileCRC(temporary);
  if (crc != record.tmpFileCRC()) crcMismatch(crc, temporary);
  renames.push_back(record);
}

void TaskTransaction::verifyDeleteRecord(const TransactionRecord& record) {
  const std::string original = record.orgFileName();
  if (verbose_) log_show(kPoolModule, kInformation, "    Verifying file to be deleted [%s]", original.c_str());
  if (!fileExist(original)) {
    log_show(kPoolModule, kInformation, "Original file [%s] had been deleted in deletion verification",
             original.c_str());
    return;
  }
  const std::uint64_t crc = calcFileCRC(original);
  if (crc != record.orgFileCRC()) {
    raise(VaultUtilities::formatMessage(
        "Detected CRC mismatch [Recorded:%llX,Actual:%llX] on original file [%s] in deletion verification",
        static_cast<unsigned long long>(record.orgFileCRC()), static_cast<unsigned long long>(crc), original.c_str()));
  }
}

SecondaryPoolTaskTransaction::SecondaryPoolTaskTransaction(const boost::shared_ptr<TaskTransaction>& transaction)
    : transaction_(transaction) {}

}  // namespace Pool
