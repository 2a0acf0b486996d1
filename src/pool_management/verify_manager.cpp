/*
 * Prepares a task for verification and checks its files one at a time. verifyTask opens the
 * synchronisation set read-only, which shows that it can be read and which format it has. For the
 * newer format it then restores a missing file of the pair and hands back both paths, and in
 * either case it reads the pool GUIDs from the database. verifyTaskFile takes a single path and
 * sorts the failures by type, so that a damaged file can be told from other trouble. Nothing is
 * kept between calls; results travel in the caller's two vectors and failures as exceptions.
 */
#include "pool_management/verify_manager.h"

#include <cstdint>
#include <stdexcept>

#include "config/global_setting_helper_adapter.h"
#include "database/db_interface_manager.h"
#include "database/job_calls.h"
#include "database/pool_data_object.h"
#include "formats/synch_set.h"
#include "foundation/error.h"
#include "logging/log_show.h"
#include "logging/progress.h"
#include "pool/auto_unlock_manager.h"
#include "pool/lock_object.h"
#include "pool/pool_error.h"
#include "pool_management/log_ids.h"
#include "pool_management/pelmark_exception.h"
#include "storage_io/file_error.h"
#include "storage_io/index_file_base.h"
#include "storage_io/volume_helpers.h"
#include "storage_locations/task_storage_descriptor.h"

namespace Pelmark {

namespace {

using namespace log_ids;

constexpr std::uint64_t kHeaderSize = 512;

// Milliseconds to wait for the pool system lock: a host's maintenance
// thread waits less than a program of its own.
DWORD optimizeLockTimeout() {
  const bool inHost = VaultCommandSession::isDllRun();
  // The defaults are 30 seconds in a host and 5 minutes otherwise. The setting name below changes
  // with them, so the two cases are configured separately.
  std::uint32_t timeout = inHost ? 30000u : 300000u;
  CGlobalSettingHelperAdapter<CRegFactoryRetriever>()->getGlobalSetting(
      inHost ? "MaintenanceOptimizeLockTimeout" : "OptimizeLockTimeout", timeout, timeout);
  return timeout;
}

// Open raises its own failures; the verification names the step instead.
bool opened(VSynchSet& set, const DataObjects::TaskDataObject& task, bool forUpdate) {
  try {
    // A result below 1 and an exception both become false, which leaves the callers a single
    // failure case. The exception's own text survives only in the log.
    return set.Open(task, forUpdate) >= 1;
  } catch (const std::exception& e) {
    log_show(kPoolModule, kWarning, "%s", e.what());
    return false;
  }
}

// Both synchronisation files in `location` (with its trailing backslash),
// a missing one written again from the other.
void ensureSynchFiles(const DataObjects::TaskDataObject& task, const std::string& location,
                      const std::string& hierarchy) {
  const char kUnavailable[] = "Synch Files are not avaiable for task";
  // With an empty location the checks below would look for the bare file names in the current
  // directory.
  if (location.empty()) throw std::runtime_error(kUnavailable);
  const bool main = qo_FileExists(nullptr, (location + VSynchSet::MAIN_FILE_NAME).c_str());
  const bool mirror = qo_FileExists(nullptr, (location + VSynchSet::MIRROR_FILE_NAME).c_str());
  // With neither file there is nothing to rebuild from.
  if (!main && !mirror) throw std::runtime_error(kUnavailable);
  // The usual case ends here, without waiting for the pool system lock.
  if (main && mirror) return;
  log_show(kSynchModule, kWarning, "One of the Synch Files is missing for task '%s', Will re-create it...",
           hierarchy.c_str());
  // No pool operation of any process changes the task's files meanwhile.
  Pool::Locking::AutoUnlockManager locks(task, std::string());
  if (!locks.lock(Pool::Locking::PoolSystemLock(Pool::Locking::WRITE_LOCK), optimizeLockTimeout())) {
    throw std::runtime_error("Failed to obtain lock for re-creating missing synch file.");
  }
  VSynchSet set(VSynchSet::IncludePartialEntries, true);
  if (!opened(set, task, true)) {
    throw std::runtime_error("Failed to open synch file for re-creating missing synch file.");
  }
  set.Close(true, nullptr);
}

}  // namespace

void VerifyManager::verifyTask(const boost::shared_ptr<VaultCommandSession>& session,
                               const DataObjects::TaskDataObject& task, std::vector<std::string>& taskFiles,
                               std::vector<std::string>& poolGuids) {
  try {
    const std::string hierarchy = getTaskHierarchy(static_cast<int>(task.id));
    const std::string checking = "Checking task " + hierarchy;
    session->logMaintenance(kPoolModule, kInformation, checking);
    const boost::shared_ptr<VProgress> progress = session->getProgress();
    if (progress) progress->SetStatusMsg(checking, 0);

    bool oldFormat;
    {
      VSynchSet set(VSynchSet::ExcludePartialEntries, true);
      // This open comes before the check for a missing file, so re-creation is reached only if the
      // set opens with what is there. The set is closed before ensureSynchFiles opens the files
      // for update.
      if (!opened(set, task, false)) throw std::runtime_error("Failed to open synch file.");
      oldFormat = set.isOldFileFormat();
      set.Close(false, nullptr);
    }
    // An old-format set adds no paths, but its pools are still listed below.
    if (oldFormat) {
      log_show(kPoolModule, kInformation, "Task %s Synch files verification will be skipped due to old files format",
               task.toLogString().c_str());
    } else {
      DataObjects::TaskDataObject located(task);
      std::string location = TaskStorageDescriptor::getSynchFilesStorageLocation(located);
      // The file names are appended directly, so "D:\Sync" has to become "D:\Sync\" first. An
      // empty location stays empty, which lets ensureSynchFiles refuse it.
      if (!location.empty() && location.back() != '\\') location += '\\';
      ensureSynchFiles(task, location, hierarchy);
      taskFiles.push_back(location + VSynchSet::MAIN_FILE_NAME);
      taskFiles.push_back(location + VSynchSet::MIRROR_FILE_NAME);
    }

    std::vector<DataObjects::PoolDataObject> pools;
    {
      DatabaseInterfaces::DbInterfaceManager manager;
      manager.administratorInterface()->getTaskPools(task.id, pools);
    }
    // No pools at all is an error, while a task whose pools all have poolFlag set passes and adds
    // no GUID. By now taskFiles may already hold its two paths, so a caller must not use the
    // vectors after an exception.
    if (pools.empty()) {
      throw std::runtime_error(
          VaultUtilities::formatMessage("pool not found for task (from database): %s", task.guid.c_str()));
    }
    for (const DataObjects::PoolDataObject& pool : pools) {
      if (!pool.poolFlag) poolGuids.push_back(pool.poolGuid);
    }
  } catch (const std::exception& e) {
    log_show(kPoolModule, kError, "Failed to verify task %u: %s", task.id, e.what());
    session->logMaintenance(kPoolModule, kError, "Failed to verify task: %s", e.what());
    // The original exception type is dropped here and only its text goes on.
    throw PelmarkException(e.what());
  }
}

void VerifyManager::verifyTaskFile(const boost::shared_ptr<VaultCommandSession>& session,
                                   const DataObjects::TaskDataObject& task, const std::string& path) {
  log_show(kPoolModule, kInformation, "Verifying task \"%s\" file \"%s\"", task.name.c_str(), path.c_str());
  try {
    IndexFileBase file;
    file.open(path.c_str(), FileBase::MODE_READ, FileBase::HINT_SEQUENTIAL);
    // A file of 511 bytes stops here, while one of 512 goes on to the header check. The error
    // thrown here passes through the PoolError handler below, which logs it and rethrows it
    // unchanged.
    if (file.getPhysicalSize() < kHeaderSize) {
      throw Pool::DisableTaskWritersError(task.guid, "%s: File size is smaller than header size", path.c_str());
    }
    file.verify(true);
    file.close(false);
  } catch (const FileError& e) {
    session->logMaintenance(kPoolModule, kError, "Failed to verify task (%u) file: %s", task.id, e.what());
    // An exception thrown inside a handler is not caught by the handlers beside it, so this one
    // goes straight to the caller.
    throw Pool::DisableTaskWritersError(task.guid, "File Invalid:  %s, error: %s", path.c_str(), e.what());
  } catch (const Pool::PoolError& e) {
    session->logMaintenance(kPoolModule, kError, "Failed to verify task (%u) file: %s", task.id, e.what());
    // A bare throw keeps the exact type of the pool error, which the caller's handling depends on.
    throw;
  } catch (const std::exception& e) {
    log_show(kPoolModule, kError, "Failed to verify task file: %s", e.what());
    session->logMaintenance(kPoolModule, kError, "Failed to verify task (%u) file: %s", task.id, e.what());
    log_show(kPoolModule, kInformation, "File Invalid:  %s", path.c_str());
    throw PelmarkException(e.what());
  }
}

}  // namespace Pelmark
