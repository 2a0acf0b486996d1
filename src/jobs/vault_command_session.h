#pragma once
// VaultCommandSession: the session of one maintenance or administration
// command, kept from its start to its end. In a process of its own it sets
// up crash dumps, the run-time guards and the database library cache; on a
// thread of a host it joins the maintenance run of its global tag (logs,
// job counts, stop and cancel events). Either way it registers with the
// local vault service and publishes its progress.

#include <cstdint>
#include <exception>
#include <string>

#include <boost/shared_ptr.hpp>

#include "jobs/job_submission.h"
#include "logging/log_file_handle.h"
#include "vault_protocol/diva_procedures.h"

namespace DataObjects {
class TaskDataObject;
}
namespace DatabaseInterfaces {
class CDBInitializer;
}
class MiniDumper;
class RtlSetup;
class VProgress;

// Raised when the run is told to stop while its owner throttles.
class EndSessionRequestException : public std::exception {
 public:
  const char* what() const noexcept override { return "End session request detected..."; }
};

class VaultCommandSession {
 public:
  VaultCommandSession(const std::string& programName, DIVA::DIVAProgramOperationCodes opCode);
  VaultCommandSession(const VaultCommandSession&) = default;
  VaultCommandSession& operator=(const VaultCommandSession&) = default;
  virtual ~VaultCommandSession();

  // True when command sessions run on threads of a host process, false
  // (the default) when each command is a program of its own. Set once by
  // the host before it builds sessions.
  static void setDllRun(bool dllRun);
  static bool isDllRun();

  // The folder for the task's log files on a location chosen for log files
  // (connected), or empty: for task id 0, and when the task cannot be read
  // (warning "Error(1)") or its location found (warning "Error(2)"). Never
  // raises.
  static std::string getTaskLogLocation(const DataObjects::TaskDataObject& task);
  static std::string getTaskLogLocation(unsigned taskId);

  // Binds the session to its run: an empty tag keeps the earlier tag and
  // task id. In a host the first job of the tag owns the global log and the
  // run's events; a task id opens the task log.
  virtual void setMaintenanceLogHandle(unsigned taskId, const std::string& globalTag, const std::string& commandLine,
                                       const std::string& header1, const std::string& header2);

  // Operation code 255 keeps the session's code. A session of a run passes
  // `flag` on, every other session passes true.
  bool registerProcess(std::string processName, int taskId, DIVA::DIVAProgramOperationCodes opCode, bool flag);
  bool unregisterProcess();

  // Never raises: a failure is logged and the session goes on without progress.
  void initProgress();
  boost::shared_ptr<VProgress> getProgress();
  LogFileHandlePtr getLogFileHandle();

  // A line in the run's global log; nothing without one.
  void logMaintenance(int module, int id, const std::string& text);
  // Formatted into at most 8192 characters, cut beyond.
  void logMaintenance(int module, int id, const char* format, ...) __attribute__((format(printf, 4, 5)));

  // A child of a run: raises "operation received CANCEL request." once the
  // run is cancelled.
  void checkCancelEvent();
  void resetCancelEvent();
  // The owner, before each child job: waits while the run has too many
  // jobs and once every n-th call; EndSessionRequestException on a stop.
  void waitIfTooManyChildJobs();
  // Cancels the task's jobs and submits the run's command again for it.
  bool resubmitTaskJob(int taskId);
  // Counts the job down; the owner waits for the children and closes the run.
  void endSession();

  std::string getNeedpifTag();
  bool isMaintenanceSession() const;
  std::string getGlobalTag() const { return m_globalTag; }
  std::uint32_t getThreadId() const { return m_threadId; }
  std::string getProgramErrorInfo() const { return m_programErrorInfo; }
  void setProgramErrorInfo(std::string info) { m_programErrorInfo = std::move(info); }

 protected:
  virtual std::string getTopCommand();
  virtual int sysSubmitMaintenance(const char* program, const char* reserved1, const char* reserved2,
                                   SubmitPriority priority, int argumentCount, const char* const* arguments,
                                   int taskId);

 private:
  void submitCancelJobAndWait();
  bool isOwner() const { return m_bGlobalOwner; }

  std::string m_globalTag;
  boost::shared_ptr<RtlSetup> m_rtlSetup;
  boost::shared_ptr<DatabaseInterfaces::CDBInitializer> m_dbInitializer;
  boost::shared_ptr<MiniDumper> m_miniDumper;
  std::uint32_t m_threadId = 0;
  LogFileHandlePtr m_taskLogHandle;
  LogFileHandlePtr m_privateLogHandle;
  boost::shared_ptr<VProgress> m_progress;
  LogFileHandlePtr m_globalLogHandle;
  bool m_bRegistered = false;
  std::string m_programErrorInfo;
  std::string m_sessionGuid;
  DIVA::DIVAProgramOperationCodes m_opCode;
  std::string m_registeredName;
  std::uint32_t m_taskId = 0;
  bool m_bGlobalOwner = false;
  std::uint32_t m_childIndex = 0;
  bool m_bCountedWhileWaiting = false;
};
