#pragma once
// GlobalLogInfoMgr: the process-wide registry of maintenance runs. It opens
// and closes the runs' and tasks' logs under "QO_LOGS:", counts jobs up and
// down, keeps the job status table the host reads back and cancels a tag's
// worker threads through their named interrupt events.
//
// Locks, always taken in this order: the log-info lock, a record's own
// lock, the job-status lock. The tag-thread lock stands alone. Operations
// that write into a particular log make it the calling thread's private
// log first (batutil_SetPrivateLogFileHandle).

#include <cstdint>
#include <list>
#include <map>
#include <set>
#include <string>
#include <utility>

#include <boost/date_time/posix_time/ptime.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/recursive_mutex.hpp>

#include "jobs/global_log_info.h"
#include "jobs/qm_interface.h"

// The process's registry of runs; every thread of the host uses it.
class GlobalLogInfoMgr {
 public:
  // Made on the first call (thread-safe), destroyed at process exit.
  static GlobalLogInfoMgr* instance();

  bool globalLogInfoExist(const std::string& globalTag);
  // Null when the tag has no record. Shared, so a child still signalling a
  // run its owner has just closed does not reach a freed record.
  boost::shared_ptr<GlobalLogInfo> getGlobalLogInfo(const std::string& globalTag);
  LogFileHandlePtr getLogFileHandle(const std::string& globalTag);

  void createGlobalLogInfo(const std::string& globalTag, const std::string& needPifTag);
  // For task id 0 only: opens the run's global log (a new record when
  // needed); the thread's private log is left as it was.
  void createGlobalLogInfoAndFile(const std::string& globalTag, unsigned taskId, const std::string& header1,
                                  const std::string& header2);
  void increaseJobSize(const std::string& globalTag, int taskId);
  // VaultUtilities::Error (76, 4099) when the task has no record.
  boost::shared_ptr<TaskLogInfo> getTaskLogInfo(unsigned taskId, const std::string& globalTag);
  // Opens the task's log unless it is open; it becomes the thread's private log.
  boost::shared_ptr<TaskLogInfo> setTaskLogInfo(unsigned taskId, const std::string& globalTag,
                                                const std::string& header1, const std::string& header2);
  // Counts a job of the run (and of the task) down; the task's last job
  // closes its log. The run's job size afterwards; 1 without a record.
  unsigned decreaseJobSize(const std::string& globalTag, int taskId);
  // Closes the run's log with its totals and report (unless skipReport),
  // releases its NeedPif semaphore and removes the record.
  void closeLog(const std::string& globalTag, bool skipReport);

  // Appends the status of `taskId`, or with 0 every status of the tag in
  // task order (the tag's entry is then dropped); std::runtime_error "Job
  // status not found" for a task without one.
  void getJobStatus(unsigned taskId, const std::string& globalTag, std::list<QmInterface::JobStatus>& statuses);
  // Drops the entries updated more than `maximumAgeSeconds` before `now` (UTC).
  void expireOldJobStatus(const boost::posix_time::ptime& now, int maximumAgeSeconds);

  void addGlobalTagThreads(const std::string& globalTag, const std::uint32_t& threadId);
  void removeGlobalTagThreads(const std::string& globalTag, const std::uint32_t& threadId);
  // Interrupts the tag's threads but the caller's, waits up to
  // "MaintenanceInterruptRequestWaitSeconds" for their job-done events and,
  // unless keepSet, resets the interrupt events again.
  void cancelGlobalTag(const std::string& globalTag, bool keepSet);

 protected:
  GlobalLogInfoMgr() = default;
  ~GlobalLogInfoMgr() = default;

 private:
  struct JobStatusEntry {
    boost::posix_time::ptime updated;
    std::map<unsigned, QmInterface::JobStatus> statuses;
  };

  LogFileHandlePtr createLog(boost::shared_ptr<GlobalLogInfo> record, const std::string& globalTag,
                             const std::string& header1, const std::string& header2);
  void closeTaskLog(const boost::shared_ptr<GlobalLogInfo>& record, const boost::shared_ptr<TaskLogInfo>& task,
                    const std::string& globalTag, unsigned taskId);
  void updateJobStatus(const std::string& needPifTag, const std::string& globalTag, unsigned taskId,
                       const std::string& commandLine, const std::string& logFilePath);

  boost::recursive_mutex m_logInfoLock;
  std::map<std::string, boost::shared_ptr<GlobalLogInfo>> m_globalLogInfos;
  std::map<std::pair<unsigned, std::string>, boost::shared_ptr<TaskLogInfo>> m_taskLogInfos;
  boost::recursive_mutex m_tagThreadLock;
  std::map<std::string, std::set<std::uint32_t>> m_tagThreads;
  boost::recursive_mutex m_jobStatusLock;
  std::map<std::string, JobStatusEntry> m_jobStatus;
};

