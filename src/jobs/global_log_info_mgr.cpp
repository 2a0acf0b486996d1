/*
 * Keeps the process's table of maintenance runs by tag and of tasks by task id and tag, and
 * carries each through opening, counting and closing its log. A run's record must exist before
 * increaseJobSize, which makes the task record that setTaskLogInfo then gives a log.
 * decreaseJobSize closes a task's log with its last job; the run's log waits for a separate
 * closeLog call. For a run with a NeedPif tag, closing leaves a status in a second table with its
 * own lock, where it outlives the records until the tag is read as a whole or expires.
 */
#include "jobs/global_log_info_mgr.h"

#include <exception>
#include <stdexcept>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/make_shared.hpp>

#include "foundation/error.h"
#include "foundation/iso_time.h"
#include "foundation/logical_names.h"
#include "foundation/os_time.h"
#include "jobs/process_services.h"
#include "jobs/vault_command_session.h"
#include "logging/batutil.h"
#include "logging/log_show.h"

namespace {

constexpr int kQolt = 1;
constexpr int kQmgr = 53;
constexpr int kPool = 54;
constexpr int kJmgr = 76;

const std::string kRule(105, '=');

// Makes `log` the thread's private log for the lines `write` writes.
template <typename Write>
void writeInto(const LogFileHandlePtr& log, Write write) {
  // The previous log comes back on both paths; otherwise the thread's later lines would land in
  // the wrong log.
  const LogFileHandlePtr previous = batutil_SetPrivateLogFileHandle(log);
  try {
    write();
  } catch (...) {
    batutil_SetPrivateLogFileHandle(previous);
    throw;
  }
  batutil_SetPrivateLogFileHandle(previous);
}

struct LogState {
  std::string path;  // as built, logical name kept
  std::uint32_t errors = 0;
  std::uint32_t failures = 0;
};

LogState stateOf(LogFileHandle& log) {
  // Copied under the log's own lock, so path and counts belong together and the lock is free again
  // before anything is written to the log.
  LogFileLock lock(log.mutex_);
  return {log.logFileName_, log.errorCount_, log.failureCount_};
}

// Opens a new maintenance log as the thread's private log; `previous` gets
// the private log it replaces, which stays when the new one cannot be opened.
LogFileHandlePtr openMaintenanceLog(const std::string& name, const std::string& header1, const std::string& header2,
                                    LogFileHandlePtr& previous) {
  log_show(kQmgr, 16385, "Creating maintenance log file: %s", name.c_str());
  LogFileHandlePtr handle = boost::make_shared<LogFileHandle>();
  // The handle becomes private before the open because batutil_LogOpen is given no handle and the
  // header goes to the thread's log. On success it stays private; the caller decides whether to
  // put `previous` back.
  previous = batutil_SetPrivateLogFileHandle(handle);
  try {
    batutil_LogOpen("QO_LOGS:", name.c_str(), 0, 0);
    writeMaintenanceLogHeader(header1, header2);
  } catch (...) {
    batutil_SetPrivateLogFileHandle(previous);
    throw;
  }
  return handle;
}

// UTC now in whole seconds, from the clock the time functions use.
boost::posix_time::ptime utcNow() {
  SYSTEMTIME now;
  os_time::source().getSystemTime(&now);
  return boost::posix_time::ptime(boost::gregorian::date(now.wYear, now.wMonth, now.wDay),
                                  boost::posix_time::time_duration(now.wHour, now.wMinute, now.wSecond));
}

}  // namespace

GlobalLogInfoMgr* GlobalLogInfoMgr::instance() {
  // Made once, thread-safely, on first use.
  struct Registry : GlobalLogInfoMgr {};
  static Registry registry;
  return &registry;
}

bool GlobalLogInfoMgr::globalLogInfoExist(const std::string& globalTag) {
  boost::recursive_mutex::scoped_lock lock(m_logInfoLock);
  return m_globalLogInfos.count(globalTag) != 0;
}

boost::shared_ptr<GlobalLogInfo> GlobalLogInfoMgr::getGlobalLogInfo(const std::string& globalTag) {
  boost::recursive_mutex::scoped_lock lock(m_logInfoLock);
  const auto found = m_globalLogInfos.find(globalTag);
  return found == m_globalLogInfos.end() ? boost::shared_ptr<GlobalLogInfo>() : found->second;
}

LogFileHandlePtr GlobalLogInfoMgr::getLogFileHandle(const std::string& globalTag) {
  boost::recursive_mutex::scoped_lock lock(m_logInfoLock);
  const auto found = m_globalLogInfos.find(globalTag);
  return found == m_globalLogInfos.end() ? LogFileHandlePtr() : found->second->getLogFileHandle();
}

// A second call for a tag keeps the record and its first NeedPif tag and only switches the thread
// to the run's log. A new record has no log until createGlobalLogInfoAndFile opens one.
void GlobalLogInfoMgr::createGlobalLogInfo(const std::string& globalTag, const std::string& needPifTag) {
  boost::recursive_mutex::scoped_lock lock(m_logInfoLock);
  const auto found = m_globalLogInfos.find(globalTag);
  if (found != m_globalLogInfos.end()) {
    batutil_SetPrivateLogFileHandle(found->second->getLogFileHandle());
    return;
  }
  boost::shared_ptr<GlobalLogInfo> record = boost::make_shared<GlobalLogInfo>(globalTag);
  record->setNeedPifTag(needPifTag);
  m_globalLogInfos[globalTag] = record;
}

// The caller holds the log-info lock. The log is opened before the record is entered, so a failed
// open adds no new run. The new log is still the thread's private log on return, and the result is
// the one to put back.
LogFileHandlePtr GlobalLogInfoMgr::createLog(boost::shared_ptr<GlobalLogInfo> record, const std::string& globalTag,
                                             const std::string& header1, const std::string& header2) {
  LogFileHandlePtr previous;
  record->setLogFileHandle(openMaintenanceLog(maintenanceLogName(globalTag, 0), header1, header2, previous));
  m_globalLogInfos[globalTag] = record;
  record->m_summary.MarkStartTime();
  return previous;
}

void GlobalLogInfoMgr::createGlobalLogInfoAndFile(const std::string& globalTag, unsigned taskId,
                                                  const std::string& header1, const std::string& header2) {
  if (taskId != 0) return;
  boost::recursive_mutex::scoped_lock lock(m_logInfoLock);
  const auto found = m_globalLogInfos.find(globalTag);
  // Reusing the record keeps the NeedPif tag and job count that createGlobalLogInfo and
  // increaseJobSize gave it.
  boost::shared_ptr<GlobalLogInfo> record =
      found != m_globalLogInfos.end() ? found->second : boost::make_shared<GlobalLogInfo>(globalTag);
  batutil_SetPrivateLogFileHandle(createLog(record, globalTag, header1, header2));
}

void GlobalLogInfoMgr::increaseJobSize(const std::string& globalTag, int taskId) {
  boost::recursive_mutex::scoped_lock lock(m_logInfoLock);
  const auto found = m_globalLogInfos.find(globalTag);
  if (found == m_globalLogInfos.end()) {
    log_show(kJmgr, 4099, "GlobalLogInfoMgr::increaseJobSize: global log info doesn't exist for tag %s",
             globalTag.c_str());
    return;
  }
  found->second->incJobSize();
  if (taskId == 0) return;
  const auto key = std::make_pair(static_cast<unsigned>(taskId), globalTag);
  const auto task = m_taskLogInfos.find(key);
  // A new task record already counts one job, so only a found one is increased: three calls for
  // task 7 leave 3.
  if (task == m_taskLogInfos.end())
    m_taskLogInfos[key] = boost::make_shared<TaskLogInfo>();
  else
    task->second->increaseJobSize();
}

boost::shared_ptr<TaskLogInfo> GlobalLogInfoMgr::getTaskLogInfo(unsigned taskId, const std::string& globalTag) {
  boost::recursive_mutex::scoped_lock lock(m_logInfoLock);
  const auto found = m_taskLogInfos.find(std::make_pair(taskId, globalTag));
  if (found == m_taskLogInfos.end())
    throw VaultUtilities::Error(kJmgr, 4099,
                                "GlobalLogInfoMgr::getTaskLogInfo: task log info doesn't exist for task Id:%d, tag %s",
                                static_cast<int>(taskId), globalTag.c_str());
  return found->second;
}

boost::shared_ptr<TaskLogInfo> GlobalLogInfoMgr::setTaskLogInfo(unsigned taskId, const std::string& globalTag,
                                                                 const std::string& header1,
                                                                 const std::string& header2) {
  boost::recursive_mutex::scoped_lock lock(m_logInfoLock);
  // Takes the log-info lock again, which works because it is recursive. It raises for a task that
  // increaseJobSize has not entered.
  boost::shared_ptr<TaskLogInfo> task = getTaskLogInfo(taskId, globalTag);
  if (!task->getLogFileHandle()) {
    LogFileHandlePtr dropped;
    task->setLogFileHandle(openMaintenanceLog(maintenanceLogName(globalTag, taskId), header1, header2, dropped));
    task->m_summary.MarkStartTime();
  }
  return task;
}

unsigned GlobalLogInfoMgr::decreaseJobSize(const std::string& globalTag, int taskId) {
  boost::recursive_mutex::scoped_lock lock(m_logInfoLock);
  const auto found = m_globalLogInfos.find(globalTag);
  if (found == m_globalLogInfos.end()) {
    log_show(kJmgr, 4099, "GlobalLogInfoMgr::decreaseJobSize: global log info doesn't exist for tag %s",
             globalTag.c_str());
    // Not 0, which would tell the caller that the run's last job is done.
    return 1;
  }
  const boost::shared_ptr<GlobalLogInfo> record = found->second;
  if (taskId != 0) {
    const boost::shared_ptr<TaskLogInfo> task = getTaskLogInfo(static_cast<unsigned>(taskId), globalTag);
    // The task's log is closed while this job still counts in the run. With run size 2 and task
    // size 1, the task closes and the result is 1.
    if (task->decreaseJobSize() == 0) closeTaskLog(record, task, globalTag, static_cast<unsigned>(taskId));
  }
  return record->decJobSize();
}

// Runs under the log-info lock held by decreaseJobSize. Errors while closing are logged rather
// than raised, so the task record is still removed and the run still counted down.
void GlobalLogInfoMgr::closeTaskLog(const boost::shared_ptr<GlobalLogInfo>& record,
                                    const boost::shared_ptr<TaskLogInfo>& task, const std::string& globalTag,
                                    unsigned taskId) {
  const LogFileHandlePtr globalLog = record->getLogFileHandle();
  // Counted even for a task without a log; totals 1 and 3 need one.
  record->m_totals.IncrementTotal(0);
  try {
    const LogFileHandlePtr log = task->getLogFileHandle();
    if (log) {
      const LogState state = stateOf(*log);
      // 2 errors and no failure read as "completed with errors", 1 failure as "failed"; both raise
      // total 3.
      const bool failed = state.errors + state.failures > 0;
      if (failed) {
        writeInto(globalLog, [&] {
          log_show(kJmgr, 4099, "Maintenance job %s for task %d.", state.failures ? "failed" : "completed with errors",
                   static_cast<int>(taskId));
        });
      }
      record->m_totals.IncrementTotal(failed ? 3 : 1);
      // From here the closing lines, totals and summary go into the task's log; writeInto leaves
      // it only for single lines.
      batutil_SetPrivateLogFileHandle(log);
      log_show(kQmgr, 16385, "Closing maintenance Task log file: %s", state.path.c_str());
      const std::string folder = VaultCommandSession::getTaskLogLocation(taskId);
      if (folder.empty()) {
        writeInto(globalLog, [&] {
          log_show(kQolt, 4098, "Log file for task %d will be kept in the global logs folder.",
                   static_cast<int>(taskId));
        });
      }
      // "QO_LOGS:Abc Mc7" gives "Abc Mc7". Without a separator npos + 1 wraps to 0 and the whole
      // path is kept.
      const std::string fileName = state.path.substr(state.path.find_last_of("\\:") + 1);
      std::string command, report;
      if (failed) {
        command = maintenanceCommandText(globalTag);
        report = "Maintenance job failed.\nCommand = " + command + "\nTask = " + getTaskHierarchy(static_cast<int>(taskId)) +
                 "\nLog File = " + folder + fileName;
      }
      task->m_totals.PrintTotals(kPool, nullptr);
      task->m_summary.Log(kQolt, log->getProgress(false), command, report);
      // Comes after the totals and summary, which need the log open, and before the status, so a
      // move that raises records no status.
      task->m_summary.CloseAndMove(folder);
      // A log left in the logs folder is named by its whole path, so the
      // status names a file that exists.
      const char* separator = !folder.empty() && folder.back() == '\\' ? "" : "\\";
      updateJobStatus(record->getNeedPifTag(), globalTag, taskId, record->getCommandLine(),
                      folder.empty() ? state.path : folder + separator + fileName);
    }
  } catch (const std::exception& e) {
    log_show(kJmgr, 4099, "Failed to close task log file for task %d. Error: %s", static_cast<int>(taskId), e.what());
    // Repeated in the run's log, as the thread's log may be the task's, whose closing just failed.
    writeInto(globalLog, [&] {
      log_show(kJmgr, 4099, "Failed to close task log file for task %d. Error: %s", static_cast<int>(taskId),
               e.what());
    });
  } catch (...) {
    log_show(kJmgr, 4099, "Failed to close task log file for task %d.", static_cast<int>(taskId));
    writeInto(globalLog,
              [&] { log_show(kJmgr, 4099, "Failed to close task log file for task %d.", static_cast<int>(taskId)); });
  }
  batutil_RemovePrivateLogFileHandle();
  // The next increaseJobSize for this task starts a new record with count 1 and no log.
  m_taskLogInfos.erase(std::make_pair(taskId, globalTag));
}

void GlobalLogInfoMgr::closeLog(const std::string& globalTag, bool skipReport) {
  // Taken before the lock, so waiting for it does not shift the closing time.
  const std::string now = localTimeText();
  boost::recursive_mutex::scoped_lock lock(m_logInfoLock);
  const auto found = m_globalLogInfos.find(globalTag);
  if (found == m_globalLogInfos.end()) {
    log_show(kJmgr, 4099, "GlobalLogInfoMgr::closeLog: global log info doesn't exist for tag %s", globalTag.c_str());
    return;
  }
  const boost::shared_ptr<GlobalLogInfo> record = found->second;
  const LogFileHandlePtr log = record->getLogFileHandle();
  if (log && !skipReport) {
    const LogState state = stateOf(*log);
    // Added before the totals are printed: 2 errors and 1 failure raise total 4 by 3.
    record->m_totals.AddToTotal(4, VBigInt(state.errors + state.failures));
    batutil_SetPrivateLogFileHandle(log);
    log_show(kQmgr, 16385, "Closing maintenance log file: %s", state.path.c_str());
    log_show(kPool, 4097, "%s", "");
    record->m_hostTotals.PrintTotals(kPool, nullptr);
    log_show(kPool, 4097, "%s", kRule.c_str());
    record->m_totals.PrintTotals(kPool, nullptr);
    log_show(kPool, 4128, "%s", now.c_str());
    log_show(kPool, 4097, "%s", kRule.c_str());
    std::string command, report;
    if (state.errors + state.failures > 0) {
      std::string translated;
      // The report shows the path with the logical name translated; the status below keeps it as
      // built.
      sys_trans(translated, state.path);
      command = maintenanceCommandText(globalTag);
      report = "Maintenance job failed.\nCommand = " + command + "\nTask = *\nLog File = " + translated;
    }
    record->m_summary.Log(kQolt, log->getProgress(false), command, report);
    record->m_summary.Close(std::string(), std::string());
    record->m_summary.Reset();
    updateJobStatus(record->getNeedPifTag(), globalTag, 0, record->getCommandLine(), state.path);
  }
  try {
    // Released after the status is stored, so a woken waiter can already find it.
    record->notifyNeedPifJobFinished();
  } catch (...) {
    // A run whose semaphore could not be released still ends.
    m_globalLogInfos.erase(globalTag);
    throw;
  }
  m_globalLogInfos.erase(globalTag);
}

void GlobalLogInfoMgr::updateJobStatus(const std::string& needPifTag, const std::string& globalTag, unsigned taskId,
                                       const std::string& commandLine, const std::string& logFilePath) {
  if (needPifTag.empty()) return;
  boost::recursive_mutex::scoped_lock lock(m_jobStatusLock);
  JobStatusEntry& entry = m_jobStatus[globalTag];
  // One time for the whole tag: each new status renews the age of all its statuses.
  entry.updated = utcNow();
  QmInterface::JobStatus& status = entry.statuses[taskId];
  status.command = commandLine;
  status.taskId = taskId;
  status.logFile = logFilePath;
}

void GlobalLogInfoMgr::getJobStatus(unsigned taskId, const std::string& globalTag,
                                    std::list<QmInterface::JobStatus>& statuses) {
  boost::recursive_mutex::scoped_lock lock(m_jobStatusLock);
  JobStatusEntry& entry = m_jobStatus[globalTag];
  if (taskId != 0) {
    const auto found = entry.statuses.find(taskId);
    if (found == entry.statuses.end()) throw std::runtime_error("Job status not found");
    statuses.push_back(found->second);
    return;
  }
  // The map is ordered by task id, so the run's own status, id 0, comes first. Reading all
  // consumes the entry, while reading one task leaves it.
  for (const auto& status : entry.statuses) statuses.push_back(status.second);
  m_jobStatus.erase(globalTag);
}

void GlobalLogInfoMgr::expireOldJobStatus(const boost::posix_time::ptime& now, int maximumAgeSeconds) {
  boost::recursive_mutex::scoped_lock lock(m_jobStatusLock);
  for (auto entry = m_jobStatus.begin(); entry != m_jobStatus.end();) {
    // With a maximum of 60, an entry 60 seconds old stays and one of 61 goes; erase gives the next
    // entry, so only the other branch steps.
    if ((now - entry->second.updated).total_seconds() > maximumAgeSeconds)
      entry = m_jobStatus.erase(entry);
    else
      ++entry;
  }
}
