#pragma once
// The records of maintenance runs in a host process. The jobs of one run
// share a global tag: GlobalLogInfo holds the run's global log, totals, job
// count, NeedPif tag and its stop and cancel events (the events are in
// maintenance_events.cpp); TaskLogInfo one task's log and job count.
// The registry that makes and closes them is GlobalLogInfoMgr
// (global_log_info_mgr.h). A record's own lock guards its counts.

#include <array>
#include <cstdint>
#include <list>
#include <string>

#include <boost/shared_ptr.hpp>
#include <boost/thread/recursive_mutex.hpp>

#include "jobs/log_execution_summary.h"
#include "logging/log_file_handle.h"
#include "platform/win_types.h"
#include "vault_protocol/totals.h"

class VProgress;

// The log file name of a run (task id 0: "<name> McG") or of one of its
// tasks ("<name> Mc<id>"); "/mc:" tags give their name before the first
// ":" with the first "-" as a blank. Characters a base name may not hold
// become "_" and ".." becomes "__", so any tag names a file inside the
// logs folder.
std::string maintenanceLogName(const std::string& globalTag, unsigned taskId);
// The command of a tag in failure reports: "/mc:Abc-Def Ghi:1" gives
// "Abc/Def/Ghi"; other tags stand as they are.
std::string maintenanceCommandText(const std::string& globalTag);
// The opening lines of a new maintenance log, into the thread's log.
void writeMaintenanceLogHeader(const std::string& header1, const std::string& header2);

class GlobalLogInfo {
 public:
  enum WaitResult { StopSignalled = 0, QueueManagerStopping = 1, TimedOut = 2 };
  enum WaitReason { WaitForJobs = 0, ChildCountCheck = 1 };

  explicit GlobalLogInfo(const std::string& globalTag);
  ~GlobalLogInfo();
  GlobalLogInfo(const GlobalLogInfo&) = delete;
  GlobalLogInfo& operator=(const GlobalLogInfo&) = delete;

  // Job size and statistics 0; totals 0, 1, 3 and 4 labelled and 0.
  void reset();

  LogFileHandlePtr getLogFileHandle();
  void setLogFileHandle(LogFileHandlePtr handle);
  std::string getCommandLine();
  void setCommandLine(const std::string& commandLine);
  std::string getNeedPifTag();
  void setNeedPifTag(const std::string& needPifTag);

  void incJobSize();
  // VaultUtilities::Error (76, 4100) at 0, which stays 0.
  unsigned decJobSize();
  unsigned getJobSize();
  // Stores the first four values; missing ones are stored as 0.
  void setStatistics(const std::list<std::uint32_t>& values);
  // The four values stored last.
  std::array<std::uint32_t, 4> getStatistics();
  void dumpInfo();
  // Releases the run's NeedPif semaphore once; a missing one is only logged,
  // a failed release raises std::runtime_error.
  void notifyNeedPifJobFinished();

  // The run's stop event, "Global\MaintenanceJobStopEvent_<thread id>".
  void createStopEvent();
  void signalStopEvent();
  // Waits for the stop event or the queue manager's; a WaitForJobs wait
  // writes its line every "MaintenanceUpdateLogInterval" minutes until one
  // is set, a ChildCountCheck wait lasts one interval. A set stop event
  // marks `progress` cancelled when one is given.
  WaitResult waitForStopEvent(boost::shared_ptr<VProgress> progress, WaitReason reason);

  // The run's cancel event, "Global\GlobalMaintenanceStopEvent_<tag>".
  void createCancelEvent();
  // Sets it and cancels the tag's other threads.
  void signalCancelEvent();
  void resetCancelEvent();
  // Raises "operation received CANCEL request." while the event is set.
  void checkForCancelEvent();

 private:
  friend class GlobalLogInfoMgr;

  WaitResult doWaitForStopEvent(std::uint32_t count, HANDLE* handles, WaitReason reason);

  LogExecutionSummary m_summary;
  VTotals m_totals;
  VTotals m_hostTotals;
  std::string m_globalTag;
  std::string m_needPifTag;
  LogFileHandlePtr m_logFileHandle;
  boost::recursive_mutex m_lock;
  HANDLE m_stopEvent = nullptr;
  HANDLE m_cancelEvent = nullptr;
  std::uint32_t m_jobSize = 0;
  std::uint32_t m_statistics[4] = {};
  std::string m_commandLine;
};

class TaskLogInfo {
 public:
  TaskLogInfo();
  ~TaskLogInfo();
  TaskLogInfo(const TaskLogInfo&) = delete;
  TaskLogInfo& operator=(const TaskLogInfo&) = delete;

  LogFileHandlePtr getLogFileHandle();
  void setLogFileHandle(LogFileHandlePtr handle);
  void increaseJobSize();
  // VaultUtilities::Error (76, 4100) at 0, which stays 0.
  unsigned decreaseJobSize();
  unsigned getJobSize();

 private:
  friend class GlobalLogInfoMgr;

  LogExecutionSummary m_summary;
  VTotals m_totals;
  LogFileHandlePtr m_logFileHandle;
  std::uint32_t m_jobSize = 1;
  boost::recursive_mutex m_lock;
};
