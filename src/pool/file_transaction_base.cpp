#include "pool/file_transaction_base.h"

#include <stdexcept>

#include "database/local_settings.h"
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
  try {
    body();
  } catch (const std::exception& error) {
    log_show(kPoolModule, kFatal, "%s %s: %s", headline, task.c_str(), error.what());
  } catch (...) {
    log_show(kPoolModule, kFatal, "%s %s", headline, task.c_str());
  }
}

void markSuspect(const DataObjects::TaskDataObject& task, const char* reason) {
  logFailures("Failed to disable the Task", task.toLogString(),
              [&] { LocalSettings::markTaskAsSuspect(task, reason, true); });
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
      throw std::runtime_error(VaultUtilities::formatMessage("Invalid transaction status: %d", status_));
    }
    result = cleanBackupFiles();
    status_ = COMMITTED;
  });
  if (!result) markSuspect(task_, "Failed to Commit transaction");
  return result;
}

bool FileTransactionBase::rollback() {
  log_show(kPoolModule, kTrace3, "Rolling back transaction for Task %s", task_.toLogString().c_str());
  const bool ok = restoreBackupFiles();
  status_ = ROLLED_BACK;
  if (!ok) markSuspect(task_, "Failed to rollback changes");
  return ok;
}

bool FileTransactionBase::cleanBackupFiles() {
  bool ok = true;
  for (const auto& entry : backups_) {
    if (!entry.second.empty() && !FileBase::deleteFile(entry.second.c_str())) ok = false;
  }
  return ok;
}

bool FileTransactionBase::restoreBackupFiles() {
  for (const auto& entry : backups_) {
    if (entry.second.empty()) {
      log_show(kPoolModule, kInformation, "* rolling back (deleting) file '%s'", entry.first.c_str());
      FileBase::deleteFile(entry.first.c_str());
      continue;
    }
    log_show(kPoolModule, kInformation, "* rolling back file '%s' to  '%s'", entry.second.c_str(), entry.first.c_str());
    if (!FileBase::renameFile(entry.second.c_str(), entry.first.c_str())) return false;
  }
  return cleanBackupFiles();
}

}  // namespace Pool
