#include "pool/task_transaction.h"

#include <cinttypes>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "database/local_settings.h"
#include "formats/file_flushes.h"
#include "formats/folder_flushes.h"
#include "formats/left_working_copies.h"
#include "formats/sync_set_lock.h"
#include "formats/task_folder.h"
#include "foundation/error.h"
#include "foundation/log_call.h"
#include "platform/folder_mark.h"
#include "platform/last_error.h"
#include "platform/win_time.h"
#include "storage_io/file_base.h"
#include "storage_io/file_services.h"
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

std::string transactionId() {
  char text[16];
  std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(GetTickCount()));
  return text;
}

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

// Every working copy the log will rename is on disk, contents and name,
// before the log is: a log durable before what it names is played back over
// copies that a power cut took. A writer may leave its copies unflushed (an
// engine does): those are flushed here, each once, and their folders; a
// copy its writer made durable is not flushed again. Only what the log
// names is flushed: a flush of a whole file system would wait for all that
// anyone has written there.
void flushWorkingCopies(const std::vector<TransactionRecord>& records, const std::set<std::string>& durable) {
  FileFlushes copies;
  for (const TransactionRecord& record : records) {
    if (record.type() == TransactionRecord::RENAME && durable.count(record.tmpFileName()) == 0) {
      copies.add(record.tmpFileName());
    }
  }
  copies.flush();
}

}  // namespace

TaskTransaction::TaskTransaction(const DataObjects::TaskDataObject& task, const std::string& directory)
    : id_(transactionId()),
      task_(task),
      logDirectory_(logDirectoryOf(task, directory)),
      marks_(new std::map<std::string, platform::FolderMark>) {
  log_.reset(new TransactionLog(logDirectory_, TransactionLog::DEFAULT_TRANSACTION_LOG_NAME));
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
  markFolder(folder);
  if (copyExisting && !fileExist(temporaryPath) && fileExist(originalPath)) {
    if (!FileServices().__CopyFile(originalPath.c_str(), temporaryPath.c_str(), TRUE)) {
      raise(VaultUtilities::formatMessage("Failed to backup file %s to start the Task transaction. err = %d",
                                          fileName.c_str(), static_cast<int>(GetLastError())));
    }
  }
  return temporary;
}

void TaskTransaction::markFolder(const std::string& folder) {
  // Before the first copy: a sweep that sees the copy sees the mark.
  if (folder.empty() || marks_->count(folder) != 0) return;
  platform::FolderMark mark;
  if (!mark.hold(folder, static_cast<std::uint32_t>(std::stoul(id_, nullptr, 16)))) {
    raise(VaultUtilities::formatMessage("Failed to mark the folder %s for the Task transaction. err = %d",
                                        folder.c_str(), static_cast<int>(GetLastError())));
  }
  marks_->emplace(folder, std::move(mark));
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

bool TaskTransaction::fileExist(const std::string& path) { return FileBase::exists(path); }

std::uint64_t TaskTransaction::calcFileCRC(const std::string& path) {
  if (!fileExist(path)) return 0;
  return FileBase::getFullFileCRC(path);
}

void TaskTransaction::commit() {
  const std::string task = task_.toLogString();
  log_show(kPoolModule, kTrace3, "Committing transaction for Task %s", task.c_str());
  bool logged = false;
  try {
    SyncSetLock lock(logDirectory_);
    try {
      requireTaskInVault("committed");
      removeLeftWorkingCopies(logDirectory_);
      std::vector<TransactionRecord> recorded;
      log_->getRecords(recorded);
      flushWorkingCopies(recorded, durable_);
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
    for (const TransactionRecord& record : records) takeAction(record, TransactionRecord::RENAME);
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
  // removed: playback or cleanup decides what becomes of the files.
  if (log_->exists()) return;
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
  begin();
  loadLog();
  std::vector<TransactionRecord> records;
  log_->getRecords(records);

  log_show(kPoolModule, kInformation, "%s", "");
  log_show(kPoolModule, kInformation, "%s", "Verifying CRC of transaction files");
  std::vector<TransactionRecord> renames;
  for (const TransactionRecord& record : records) verifyRecords(record, renames);

  log_show(kPoolModule, kInformation, "%s", "");
  log_show(kPoolModule, kInformation, "%s", "Renaming transaction files to commit the transaction");
  for (const TransactionRecord& record : renames) takeAction(record, TransactionRecord::RENAME);

  log_show(kPoolModule, kInformation, "%s", "");
  log_show(kPoolModule, kInformation, "%s", "Deleting transaction files after commit");
  for (const TransactionRecord& record : records) takeAction(record, TransactionRecord::DELETE);
  flushFoldersOfDeletes(records);

  status_ = COMMITTED;
  log_->clear();
  verbose_ = false;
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
