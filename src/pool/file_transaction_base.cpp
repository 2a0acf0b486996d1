/*
 * Ends a file transaction either way: commit deletes the backup files, rollback moves them back
 * over the originals. Both work from backups_, which pairs a file's path with its backup's path,
 * the latter empty for a file the transaction created. status_ decides what is still allowed, and
 * an object destroyed while BEGUN rolls back. When either ending fails, the task is marked suspect
 * and the caller gets false.
 */
#include "pool/file_transaction_base.h"

#include <stdexcept>

#include "database/local_settings.h"
#include "formats/folder_flushes.h"
#include "foundation/error.h"
#include "foundation/guid_gen.h"
#include "foundation/log_call.h"
#include "storage_io/file_base.h"

namespace Pool {

namespace {

constexpr int kPoolModule = 54;
constexpr int kGeneralModule = 1;
constexpr int kInformation = 4097;
constexpr int kError = 4099;
constexpr int kFatal = 4100;
constexpr int kTrace3 = 16387;

// Runs `body`, logging what it raises as "<headline> <task>: <text>".
template <typename Body>
void logFailures(const char* headline, const std::string& task, Body body) {
  // Nothing gets out of here, so callers set their result to false beforehand and change it only
  // inside `body`.
  try {
    body();
  } catch (const std::exception& error) {
    log_show(kPoolModule, kFatal, "%s %s: %s", headline, task.c_str(), error.what());
  } catch (...) {
    log_show(kPoolModule, kFatal, "%s %s", headline, task.c_str());
  }
}

void markSuspect(const DataObjects::TaskDataObject& task, const char* reason) {
  // A failure to mark the task is only logged, so commit and rollback still return their answer.
  logFailures("Failed to disable the Task", task.toLogString(),
              [&] { LocalSettings::markTaskAsSuspect(task, reason, true); });
}

// Flushes the folders of deleted files; false, logged, when one failed.
bool flushed(FolderFlushes& folders, const DataObjects::TaskDataObject& task) {
  bool ok = false;
  logFailures("Failed to flush transaction files for Task", task.toLogString(), [&] {
    folders.flush();
    ok = true;
  });
  return ok;
}

}  // namespace

FileTransactionBase::FileTransactionBase(const DataObjects::TaskDataObject& task)
    : task_(task), transactionId_(GUIDGen::getGUID()) {}

FileTransactionBase::~FileTransactionBase() {
  try {
    if (status_ == BEGUN) rollback();
  } catch (const std::exception& error) {
    log_show(kGeneralModule, kError, "Error in Pool::FileTransactionBase::~FileTransactionBase: %s", error.what());
  } catch (...) {
    log_show(kGeneralModule, kError, "%s", "Unknown error in Pool::FileTransactionBase::~FileTransactionBase");
  }
}

bool FileTransactionBase::commit() {
  const std::string task = task_.toLogString();
  log_show(kPoolModule, kTrace3, "Committing transaction for Task %s", task.c_str());
  bool result = false;
  logFailures("Failed to Commit transaction for Task", task, [&] {
    if (status_ != BEGUN) {
      // Caught by logFailures, so the caller sees false and the task is marked suspect; a second
      // commit of the same transaction ends this way.
      throw std::runtime_error(VaultUtilities::formatMessage("Invalid transaction status: %d", status_));
    }
    result = cleanBackupFiles();
    // Set even when some backups could not be deleted: others may be gone by then, so a rollback
    // is no longer possible.
    status_ = COMMITTED;
  });
  if (!result) markSuspect(task_, "Failed to Commit transaction");
  return result;
}

bool FileTransactionBase::rollback() {
  const std::string task = task_.toLogString();
  log_show(kPoolModule, kTrace3, "Rolling back transaction for Task %s", task.c_str());
  if (status_ == COMMITTED) {
    // Its backups are gone: a restore could only delete the files it created.
    log_show(kPoolModule, kError, "Cannot roll back transaction for Task %s: it was committed", task.c_str());
    return false;
  }
  const bool ok = restoreBackupFiles();
  // Set after a failed restore too, which keeps the destructor from starting another one.
  status_ = ROLLED_BACK;
  if (!ok) markSuspect(task_, "Failed to rollback changes");
  return ok;
}

bool FileTransactionBase::cleanBackupFiles() {
  bool ok = true;
  FolderFlushes folders;
  for (const auto& entry : backups_) {
    if (entry.second.empty()) continue;
    // A failed delete is remembered but does not stop the loop, so the remaining backups are still
    // removed.
    if (!FileBase::deleteFile(entry.second.c_str())) ok = false;
    folders.add(entry.second);
  }
  // The flush stands first because && would skip it after a failed delete.
  return flushed(folders, task_) && ok;
}

bool FileTransactionBase::restoreBackupFiles() {
  FolderFlushes created;
  for (const auto& entry : backups_) {
    // No backup means the file did not exist before, so undoing it means deleting it.
    if (entry.second.empty()) {
      log_show(kPoolModule, kInformation, "* rolling back (deleting) file '%s'", entry.first.c_str());
      FileBase::deleteFile(entry.first.c_str());
      created.add(entry.first);
      continue;
    }
    log_show(kPoolModule, kInformation, "* rolling back file '%s' to  '%s'", entry.second.c_str(), entry.first.c_str());
    // Stops at the first failed move. With three files and the second failing, the first is
    // restored and the third keeps its backup, since cleanBackupFiles is not reached.
    if (!FileBase::renameFile(entry.second.c_str(), entry.first.c_str())) return false;
  }
  // The renames went through write-through moves; the deletes are made
  // durable here, before the rollback answers.
  const bool cleaned = cleanBackupFiles();
  // The cleaning result is kept in a variable so that the folders of deleted files are flushed
  // even when cleaning failed.
  return flushed(created, task_) && cleaned;
}

}  // namespace Pool
