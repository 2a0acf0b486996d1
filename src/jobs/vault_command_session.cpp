/*
 * Runs the life of one command session, either alone in its process or as one of several jobs in a
 * DLL run. Jobs of a run find each other by a tag, under which GlobalLogInfoMgr holds a shared
 * record with the job count, the log and the stop and cancel events. setMaintenanceLogHandle joins
 * a run and decides whether this session owns it; after that the session can register, connect its
 * progress and write logs. endSession makes the owner wait for the other jobs, while each other
 * job takes itself off the count.
 */
#include "jobs/vault_command_session.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <vector>

#include <boost/algorithm/string/predicate.hpp>

#include "database/db_interface_manager.h"
#include "database/db_module_provider.h"
#include "database/storage_policy_data_object.h"
#include "database/task_data_object.h"
#include "foundation/error.h"
#include "foundation/mini_dumper.h"
#include "foundation/os_time.h"
#include "foundation/rtl_setup.h"
#include "foundation/settings.h"
#include "jobs/global_log_info_mgr.h"
#include "jobs/progress_mgr.h"
#include "logging/batutil.h"
#include "logging/log_show.h"
#include "logging/progress.h"
#include "platform/command_line.h"
#include "platform/process.h"
#include "storage_locations/task_storage_descriptor.h"
#include "vault_protocol/register_process.h"

namespace {

// One flag for the whole process. The constructor, the destructor and most methods read it afresh,
// so it must be set before the first session and not change while one lives. Relaxed order is
// enough as long as no other data is handed over through it.
std::atomic<bool> m_bDllRun{false};

constexpr int kModule = 1;
constexpr int kQmgr = 53;
// Passed to registerProcess to keep the operation code the session already has.
constexpr DIVA::DIVAProgramOperationCodes kKeepOpCode = static_cast<DIVA::DIVAProgramOperationCodes>(255);

// A numbered setting, at least 1: both serve as a divisor or a counter
// decreased before it is tested, where 0 would divide by zero or wrap.
unsigned atLeastOne(const char* name, unsigned defaultValue) {
  unsigned value = defaultValue;
  sys_getconfignum(name, &value, defaultValue);
  return std::max(value, 1u);
}

// The tag's record; raises (module 53) naming the operation when it is missing.
boost::shared_ptr<GlobalLogInfo> requireRecord(const char* operation, const std::string& tag) {
  boost::shared_ptr<GlobalLogInfo> record = GlobalLogInfoMgr::instance()->getGlobalLogInfo(tag);
  if (!record)
    throw VaultUtilities::Error(kQmgr, 4099, "VaultCommandSession::%s: global log info doesn't exist for tag %s",
                                operation, tag.c_str());
  return record;
}

void logSubmitResult(int result) { log_show(nullptr, kModule, result ? 4267 : 4268, std::string()); }

}  // namespace

void VaultCommandSession::setDllRun(bool dllRun) { m_bDllRun.store(dllRun, std::memory_order_relaxed); }

bool VaultCommandSession::isDllRun() { return m_bDllRun.load(std::memory_order_relaxed); }

// An empty result means the global logs folder is used. Failures are logged and not passed on, so
// a missing location does not stop the command. "Error(2)" marks a failure here, "Error(1)" one
// while the task was being looked up by id.
std::string VaultCommandSession::getTaskLogLocation(const DataObjects::TaskDataObject& task) {
  if (task.id == 0) return std::string();
  try {
    DataObjects::TaskDataObject record = task;
    return TaskStorageDescriptor::getNextFileLocation(record, DataObjects::StoragePolicyDataObject::LogFileType, true);
  } catch (const std::exception& e) {
    log_show(kModule, 4098, "Log file will be kept in the global logs folder. Error(2): %s", e.what());
  } catch (...) {
    log_show(kModule, 4098, "Log file will be kept in the global logs folder. Error(2): %s", "unknown error");
  }
  return std::string();
}

std::string VaultCommandSession::getTaskLogLocation(unsigned taskId) {
  if (taskId == 0) return std::string();
  DataObjects::TaskDataObject task;
  try {
    DatabaseInterfaces::DbInterfaceManager manager;
    // Raised only to reach the handler below, so a missing task and a database error end the same
    // way.
    if (!manager.administratorInterface()->selectTaskByID(taskId, task))
      throw std::runtime_error("task " + std::to_string(taskId) + " not found");
  } catch (const std::exception& e) {
    log_show(kModule, 4098, "Log file will be kept in the global logs folder. Error(1): %s", e.what());
    return std::string();
  } catch (...) {
    log_show(kModule, 4098, "Log file will be kept in the global logs folder. Error(1): %s", "unknown error");
    return std::string();
  }
  return getTaskLogLocation(task);
}

// In a DLL run the session sets up only its own log and remembers its thread; the dump, runtime
// and database set-up is done only when it runs alone. The thread id is later part of the
// registration.
VaultCommandSession::VaultCommandSession(const std::string& programName, DIVA::DIVAProgramOperationCodes opCode)
    : m_opCode(opCode) {
  if (isDllRun()) {
    m_privateLogHandle.reset(new LogFileHandle());
    batutil_SetPrivateLogFileHandle(m_privateLogHandle);
    m_threadId = GetCurrentThreadId();
  } else {
    m_miniDumper.reset(new MiniDumper(programName.c_str()));
    m_rtlSetup.reset(new RtlSetup());
    m_dbInitializer.reset(new DatabaseInterfaces::CDBInitializer());
  }
}

// Nothing may escape from here, since an exception leaving a destructor ends the program.
// endSession is not called from here, so a session with a tag must call it itself or its job stays
// in the run's count.
VaultCommandSession::~VaultCommandSession() {
  try {
    if (isDllRun())
      m_privateLogHandle.reset();
    else
      DatabaseInterfaces::CDBModuleProvider::FlushDLLCache();
    unregisterProcess();
  } catch (const std::exception& e) {
    log_show(kModule, 4099, "Error in VaultCommandSession::~VaultCommandSession: %s", e.what());
  } catch (...) {
    log_show(kModule, 4099, "%s", "Unknown error in VaultCommandSession::~VaultCommandSession");
  }
}

void VaultCommandSession::setMaintenanceLogHandle(unsigned taskId, const std::string& globalTag,
                                                  const std::string& commandLine, const std::string& header1,
                                                  const std::string& header2) {
  // An empty tag keeps the tag and task id of an earlier call.
  if (!globalTag.empty()) {
    m_taskId = taskId;
    m_globalTag = globalTag;
  }
  if (!isDllRun() || m_globalTag.empty()) return;

  GlobalLogInfoMgr* mgr = GlobalLogInfoMgr::instance();
  mgr->createGlobalLogInfoAndFile(m_globalTag, m_taskId, header1, header2);
  boost::shared_ptr<GlobalLogInfo> record = requireRecord("setMaintenanceLogHandle", m_globalTag);
  // A count of 1 means no other job has joined under this tag, so this session becomes the owner.
  // The count must be read after the record is created above.
  m_bGlobalOwner = record->getJobSize() == 1;
  m_globalLogHandle = record->getLogFileHandle();
  // Only the owner creates the events and stores the command line, which resubmitTaskJob later
  // reads back through getTopCommand.
  if (m_bGlobalOwner) {
    record->createStopEvent();
    record->createCancelEvent();
    record->setCommandLine(commandLine);
  }
  if (m_taskId != 0) {
    boost::shared_ptr<TaskLogInfo> task = mgr->setTaskLogInfo(m_taskId, m_globalTag, header1, header2);
    m_taskLogHandle = task ? task->getLogFileHandle() : LogFileHandlePtr();
    batutil_SetPrivateLogFileHandle(m_taskLogHandle);
    // When the run has no log of its own, the owner's task log takes that place in the shared
    // record.
    if (m_bGlobalOwner && !m_globalLogHandle) record->setLogFileHandle(m_taskLogHandle);
    // A second job of a task whose log is also the run's log writes it once.
    if (m_globalLogHandle && m_globalLogHandle == m_taskLogHandle) m_globalLogHandle.reset();
  } else {
    batutil_SetPrivateLogFileHandle(m_globalLogHandle);
  }
}

bool VaultCommandSession::registerProcess(std::string processName, int taskId,
                                          DIVA::DIVAProgramOperationCodes opCode, bool flag) {
  // The caller's flag counts only in a run with a tag; otherwise 1 is passed whatever it was.
  const bool passed = (isDllRun() && !m_globalTag.empty()) ? flag : true;
  if (opCode != kKeepOpCode) m_opCode = opCode;
  const int result = RegisterProcess(m_opCode, processName.c_str(), taskId, 0, m_threadId, m_sessionGuid,
                                     passed ? 1 : 0, static_cast<DIVA::DIVAProgramMiscCodes>(0));
  // Name and task id are kept only on success, because unregisterProcess has to repeat them. A new
  // operation code stays even after a failure.
  if (result == 0) return false;
  m_bRegistered = true;
  m_taskId = static_cast<std::uint32_t>(taskId);
  m_registeredName = processName;
  return true;
}

// Does nothing when the session is not registered, so it may be called again. After a failure the
// session still counts as registered, and the destructor makes another attempt.
bool VaultCommandSession::unregisterProcess() {
  if (!m_bRegistered) return true;
  const int result = RegisterProcess(m_opCode, m_registeredName.c_str(), static_cast<int>(m_taskId), 1, m_threadId,
                                     m_sessionGuid, 1, static_cast<DIVA::DIVAProgramMiscCodes>(0));
  if (result == 0) return false;
  m_bRegistered = false;
  return true;
}

// Progress is optional: a standard exception is logged, the half-made connection is dropped and
// the command goes on. A session with a thread id needs its GUID set before this call.
void VaultCommandSession::initProgress() {
  try {
    if (m_threadId != 0 && m_sessionGuid.empty())
      throw std::runtime_error("initProgress: Session GUID not set and threadId != 0");
    m_progress.reset(new VProgress());
    ProgressMgr::Instance().Startup(m_progress, GetCurrentProcessId(), m_threadId, m_sessionGuid);
    // Other jobs of a run do not attach their progress to a log; getProgress gives them the
    // progress of the run's log instead.
    if (isOwner() || (isDllRun() && m_globalTag.empty())) {
      LogFileHandlePtr handle = getLogFileHandle();
      if (!handle) throw std::runtime_error("initProgress: LogFileHandle not set");
      handle->setProgress(m_progress);
    }
  } catch (const std::exception& e) {
    m_progress.reset();
    log_show(kModule, 4098, "Failed to create a progress connection. Continue without progress updates... Error=%s",
             e.what());
  }
}

// A job that is not the owner uses the run's progress while there is one, and falls back to its
// own, which may be empty.
boost::shared_ptr<VProgress> VaultCommandSession::getProgress() {
  if (isDllRun() && !isOwner() && !m_globalTag.empty()) {
    LogFileHandlePtr runLog = GlobalLogInfoMgr::instance()->getLogFileHandle(m_globalTag);
    if (runLog) {
      boost::shared_ptr<VProgress> shared = runLog->getProgress(true);
      if (shared) return shared;
    }
  }
  return m_progress;
}

// The order is the run's log for its owner, then the task's log, then in a DLL run the private
// one. Outside a DLL run the result can be empty.
LogFileHandlePtr VaultCommandSession::getLogFileHandle() {
  LogFileHandlePtr handle = (isOwner() && m_globalLogHandle) ? m_globalLogHandle : m_taskLogHandle;
  if (!handle && isDllRun()) handle = m_privateLogHandle;
  return handle;
}

void VaultCommandSession::logMaintenance(int module, int id, const std::string& text) {
  // The handle is empty when the run's log is also the task's log, so the text is not written
  // there twice.
  if (!m_globalLogHandle || !logCheckTraceLevel(id)) return;
  LogFileHandlePtr runLog = GlobalLogInfoMgr::instance()->getLogFileHandle(m_globalTag);
  if (!GlobalLogInfoMgr::instance()->globalLogInfoExist(m_globalTag)) {
    log_show(kModule, 4098, "Failed to write to global log file. Global log info doesn't exist for tag %s",
             m_globalTag.c_str());
    return;
  }
  // The run's log takes the place of the current one for a single message. The handler swallows
  // every exception so that the line restoring the previous log is always reached.
  LogFileHandlePtr previous = batutil_SetPrivateLogFileHandle(runLog);
  try {
    // The text goes through "%s", so percent signs in it are not taken as format codes.
    log_show(module, id, "%s", text.c_str());
  } catch (...) {
  }
  batutil_SetPrivateLogFileHandle(previous);
}

void VaultCommandSession::logMaintenance(int module, int id, const char* format, ...) {
  char buffer[8192];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  // Building a string here selects the other overload. Text beyond 8191 characters has been cut
  // off by vsnprintf.
  logMaintenance(module, id, std::string(buffer));
}

// Only a job that is not the owner asks the record about a cancel request; the owner is on the
// side that signals it, in submitCancelJobAndWait.
void VaultCommandSession::checkCancelEvent() {
  if (!isDllRun() || m_globalTag.empty() || isOwner()) {
    log_show(kModule, 16385, "%s", "Not checking global cancel request...");
    return;
  }
  log_show(kModule, 16385, "Checking global cancel request for %s", m_globalTag.c_str());
  requireRecord("checkCancelEvent", m_globalTag)->checkForCancelEvent();
}

void VaultCommandSession::resetCancelEvent() {
  if (!isDllRun() || m_globalTag.empty() || !isOwner()) return;
  requireRecord("resetCancelEvent", m_globalTag)->resetCancelEvent();
}

// Slows down the session that starts the child jobs, recognised by its tag and a task id of 0.
// Call it once per child, since each call moves m_childIndex on. It returns when work may go on
// and raises EndSessionRequestException when a wait ended for another reason than its time running
// out.
void VaultCommandSession::waitIfTooManyChildJobs() {
  if (!isDllRun() || m_globalTag.empty() || m_taskId != 0) return;
  ++m_childIndex;
  boost::shared_ptr<GlobalLogInfo> record = requireRecord("waitIfTooManyChildJobs", m_globalTag);
  // Takes back the extra count that the previous call left behind. It is held between calls on
  // purpose, and endSession removes the last one.
  if (m_bCountedWhileWaiting) {
    m_bCountedWhileWaiting = false;
    record->decJobSize();
  }
  GlobalLogInfo::WaitResult result = GlobalLogInfo::TimedOut;
  bool first = true;
  for (;;) {
    const unsigned current = record->getJobSize();
    // Read again in each round, so a changed limit takes effect during the wait.
    unsigned max = 500;
    sys_getconfignum("MaintenanceAllTasksMaxChildren", &max, 500);
    if (current > max) {
      // Counted once more while waiting, so no child's end signals the stop.
      if (!m_bCountedWhileWaiting) {
        m_bCountedWhileWaiting = true;
        // The owner and this extra count make 2, so a child that ends finds more than 1 left and
        // endSession does not signal the stop event.
        record->incJobSize();
      }
      log_show(kModule, 4097,
               "Waiting for child jobs to decrease... Current Child Jobs = %u Max Child Jobs = %u Current Index = %u",
               current, max, m_childIndex);
      result = record->waitForStopEvent(getProgress(), GlobalLogInfo::ChildCountCheck);
      first = false;
      // A timeout only leads to a new look at the count; the wait goes on until the count is no
      // longer above the limit.
      if (result == GlobalLogInfo::TimedOut) continue;
      break;
    }
    // Below the limit there is still one short wait at every nth child, at 10, 20, 30 and so on
    // with the default. It is left out if this call has already waited.
    if (first && m_childIndex % atLeastOne("MaintenanceAllTasksWaitEveryNthTask", 10) == 0) {
      m_bCountedWhileWaiting = true;
      record->incJobSize();
      log_show(kModule, 4097, "Waiting... Current Child Jobs = %u Max Child Jobs = %u Current Index = %u", current,
               max, m_childIndex);
      result = record->waitForStopEvent(getProgress(), GlobalLogInfo::ChildCountCheck);
    }
    break;
  }
  // The result starts as TimedOut, so a call that never waited passes as well.
  if (result != GlobalLogInfo::TimedOut) throw EndSessionRequestException();
}

void VaultCommandSession::submitCancelJobAndWait() {
  boost::shared_ptr<GlobalLogInfo> record = requireRecord("submitCancelJobAndWait", m_globalTag);
  // The event reaches jobs that are already running; the CANCEL request that follows is for those
  // still pending.
  record->signalCancelEvent();

  log_show(kModule, 4097, "%s", "Submitting CANCEL request to catch any possible pending jobs...");
  const char* arguments[] = {"CANCEL", m_globalTag.c_str()};
  logSubmitResult(sysSubmitMaintenance("EXEC_COMMAND", "", nullptr, SUBMIT_PRIORITY_LOW, 2, arguments, 0));

  unsigned counter = atLeastOne("QMCancelWaitSeconds", 3600);
  unsigned jobs = record->getJobSize();
  // The count includes this session, so 1 means nobody else is left.
  if (jobs <= 1) {
    log_show(kModule, 4097, "%s", "No running jobs to wait for...");
    return;
  }
  log_show(kModule, 4097, "Waiting for %u job(s) to finish...", jobs - 1);
  for (;;) {
    // Counted down before each sleep, so a setting of 3600 gives at most 3599 sleeps and a setting
    // of 1 gives none.
    if (--counter == 0) break;
    os_time::source().sleep(1000);
    // Fetched again in each round; if the record has gone meanwhile, this raises.
    record = requireRecord("submitCancelJobAndWait: loop", m_globalTag);
    jobs = record->getJobSize();
    if (jobs <= 1) break;
  }
  if (counter == 0 && jobs > 1) log_show(kModule, 4099, "%u job(s) remaining.", jobs);
}

// Cancels the task's jobs and then submits the run's command again for this one task. With task 7,
// "CMD * /a" becomes "CMD 7 /a /MC-ShowInJobMon", and a command that does not mention the task
// gets its id added.
bool VaultCommandSession::resubmitTaskJob(int taskId) {
  if (!isDllRun() || m_globalTag.empty()) return false;
  // Raises when the record is missing, and so comes before anything is cancelled.
  const std::string command = getTopCommand();
  const std::string taskText = std::to_string(taskId);
  const std::string taskArgument = "taskid=" + taskText;

  log_show(kModule, 4097, "%s", "Cancelling all jobs for the task before retrying...");
  const char* cancelArguments[] = {"CANCEL", m_globalTag.c_str(), taskArgument.c_str()};
  const int cancelled = sysSubmitMaintenance("EXEC_COMMAND", "", nullptr, SUBMIT_PRIORITY_LOW, 3, cancelArguments, 0);
  logSubmitResult(cancelled);
  // Without a successful CANCEL, the old jobs and the new one could work on the same task
  // together.
  if (!cancelled) {
    log_show(kModule, 4099, "%s", "Will not re-submit maintenance command due to failure of CANCEL request...");
    return false;
  }

  // Split as job submission quoted it, so an argument with blanks stays one.
  std::vector<std::string> words = platform::split_command_line(command);
  words.erase(std::remove(words.begin(), words.end(), std::string()), words.end());
  // Makes words[0], the program name, valid even for an empty command.
  if (words.empty()) words.push_back(std::string());
  std::vector<std::string> newArguments;
  bool taskPresent = false;
  for (std::size_t i = 1; i < words.size(); ++i) {
    if (words[i] == "*") {
      newArguments.push_back(taskText);
      taskPresent = true;
    } else {
      newArguments.push_back(words[i]);
      if (boost::algorithm::iequals(words[i], taskText)) taskPresent = true;
    }
  }
  if (!taskPresent) newArguments.push_back(taskText);
  newArguments.push_back("/MC-ShowInJobMon");

  std::vector<const char*> pointers;
  // The pointers refer to strings inside newArguments, so they are taken only after its last
  // push_back; a vector that grows may move its strings.
  for (const std::string& argument : newArguments) pointers.push_back(argument.c_str());
  log_show(kModule, 4097, "Re-submit maintenance command '%s'...", command.c_str());
  const int result = sysSubmitMaintenance(words[0].c_str(), "", nullptr, SUBMIT_PRIORITY_LOW,
                                          static_cast<int>(pointers.size()), pointers.data(), taskId);
  logSubmitResult(result);
  return result != 0;
}

void VaultCommandSession::endSession() {
  if (!isDllRun() || m_globalTag.empty()) return;
  GlobalLogInfoMgr* mgr = GlobalLogInfoMgr::instance();
  boost::shared_ptr<GlobalLogInfo> record = mgr->getGlobalLogInfo(m_globalTag);
  if (isOwner()) {
    // The extra count must go before the count is read. Otherwise, with all children gone, it
    // would still be 2 and the owner would wait with no child left to signal.
    if (m_bCountedWhileWaiting) {
      m_bCountedWhileWaiting = false;
      if (record) record->decJobSize();
    }
    if (record && record->getJobSize() > 1) {
      log_show(kModule, 4097, "Waiting for %u job(s) to finish for %s", record->getJobSize() - 1,
               m_globalTag.c_str());
      boost::shared_ptr<VProgress> progress = getProgress();
      const GlobalLogInfo::WaitResult result = record->waitForStopEvent(progress, GlobalLogInfo::WaitForJobs);
      // Remaining jobs are cancelled only if the user's progress was cancelled, and not when the
      // queue manager is stopping.
      if (result != GlobalLogInfo::QueueManagerStopping && progress && progress->IsCancelled() &&
          record->getJobSize() > 1)
        submitCancelJobAndWait();
    }
    if (m_progress) {
      LogFileHandlePtr handle = getLogFileHandle();
      if (handle) handle->setProgress(m_progress);
    }
    // The owner leaves the count only after its wait, and the log is closed last.
    mgr->decreaseJobSize(m_globalTag, static_cast<int>(m_taskId));
    mgr->closeLog(m_globalTag, !m_globalLogHandle);
    return;
  }
  // With an owner and two children the count is 3. The first child to end leaves 2 and stays
  // silent; the second leaves 1, the owner alone, and signals the stop event that the owner waits
  // for.
  const unsigned jobs = mgr->decreaseJobSize(m_globalTag, static_cast<int>(m_taskId));
  if (jobs <= 1) {
    log_show(kModule, 16385, "All jobs finished for:  %s", m_globalTag.c_str());
    // Looked up again after the count went down, as the record may be gone by now; that is only
    // logged.
    record = mgr->getGlobalLogInfo(m_globalTag);
    if (record)
      record->signalStopEvent();
    else
      log_show(kModule, 4098, "Not signalling stop event as globalLogInfo does not exist:  %s", m_globalTag.c_str());
  }
}

// Gives a ready argument, "/needpif:" followed by the record's tag, or an empty string when there
// is no run or no record.
std::string VaultCommandSession::getNeedpifTag() {
  if (!isDllRun() || m_globalTag.empty()) return std::string();
  boost::shared_ptr<GlobalLogInfo> record = GlobalLogInfoMgr::instance()->getGlobalLogInfo(m_globalTag);
  return record ? "/needpif:" + record->getNeedPifTag() : std::string();
}

bool VaultCommandSession::isMaintenanceSession() const { return isDllRun() && !m_globalTag.empty(); }

// Gives the command line the owner stored. Unlike getNeedpifTag, it raises when the record is
// missing.
std::string VaultCommandSession::getTopCommand() {
  boost::shared_ptr<GlobalLogInfo> record = GlobalLogInfoMgr::instance()->getGlobalLogInfo(m_globalTag);
  if (!record)
    throw VaultUtilities::Error(kQmgr, 4099, "VaultCommandSession::getTopCommand: Global log info doesn't exist for tag %s",
                                m_globalTag.c_str());
  return record->getCommandLine();
}

// Both CANCEL requests and the resubmission pass through here; their callers take a result other
// than 0 as success.
int VaultCommandSession::sysSubmitMaintenance(const char* program, const char* reserved1, const char* reserved2,
                                              SubmitPriority priority, int argumentCount,
                                              const char* const* arguments, int taskId) {
  return sys_submitMaintenance(program, reserved1, reserved2, priority, argumentCount, arguments, taskId);
}
