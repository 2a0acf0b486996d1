/*
 * Turns a program, its arguments and a queue name into a command line and hands it to the queue
 * manager. sys_submit is the common way in: it calls an installed submitter if there is one, else
 * submit, which looks up the queue's id, builds the command and sends it by RPC or through the
 * direct calls. The maintenance and clean-up functions choose queue and arguments and end in
 * sys_submit. The submitter is shared under a mutex, while the direct calls are copied at the
 * start of a submission.
 */
#include "jobs/job_submission.h"

#include <cctype>
#include <exception>
#include <locale>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "database/task_data_object.h"
#include "foundation/guid_gen.h"
#include "foundation/settings.h"
#include "logging/batutil.h"
#include "logging/log_show.h"
#include "platform/command_line.h"
#include "platform/handle_table.h"
#include "platform/process.h"
#include "platform/sync_objects.h"
#include "storage_locations/storage_locations.h"
#include "storage_locations/vault_config.h"

namespace {

constexpr int kModule = 1;
constexpr std::uint32_t kSuccess = QmInterface::QmInterface::SUCCESS;

DirectSubmitCall g_directSubmit = nullptr;
DirectListQueuesCall g_directListQueues = nullptr;

std::mutex submitterMutex;
// Returns the shared object itself, so submitterMutex must be held for as long as the reference is
// used.
JobSubmitter& installedSubmitter() {
  static JobSubmitter submitter;
  return submitter;
}

// Programs that can publish their process information when asked to.
const char* const kPifPrograms[] = {"QoMigrat", "QoUpdate", "SecondaryOp"};

bool startsWithNoCase(const std::string& text, const std::string& prefix) {
  const std::locale locale;
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::toupper(text[i], locale) != std::toupper(prefix[i], locale)) return false;
  }
  return true;
}

// The bound is written as a sum because a difference of unsigned sizes would wrap when the part is
// longer than the text. An empty part is found at once.
bool containsNoCase(const std::string& text, const std::string& part) {
  for (std::size_t at = 0; at + part.size() <= text.size(); ++at) {
    if (startsWithNoCase(text.substr(at), part)) return true;
  }
  return false;
}

bool equalNoCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// The queue manager splits the command line by the Windows rules: an
// argument that would not come back whole there is quoted.
std::string commandArgument(const std::string& argument) {
  // An empty argument has to become a pair of quotes or it would vanish from the line. One such as
  // "tail\" needs none: its backslash stands before no quote.
  if (argument.empty() || argument.find_first_of(" \t\"") != std::string::npos)
    return platform::quote_command_line_argument(argument);
  return argument;
}

// Restores the thread's private log file on every way out of a direct submission.
class PrivateLogOff {
 public:
  explicit PrivateLogOff(bool active) : active_(active) {
    // Setting an empty handle turns the private log off and returns the one in force, which is
    // kept for the destructor.
    if (active_) kept_ = batutil_SetPrivateLogFileHandle(LogFileHandlePtr());
  }
  ~PrivateLogOff() {
    // If the thread had no private log, there is nothing to put back.
    if (active_ && kept_) batutil_SetPrivateLogFileHandle(kept_);
  }
  PrivateLogOff(const PrivateLogOff&) = delete;
  PrivateLogOff& operator=(const PrivateLogOff&) = delete;

 private:
  bool active_;
  LogFileHandlePtr kept_;
};

// Returns 1 when the queue manager took the job and 0 for everything else; exceptions are logged
// here and do not reach the caller. The job's id is not passed on.
int submit(const char* queue, const char* program, SubmitPriority priority, int argumentCount,
           const char* const* arguments) {
  // Both pointers are copied once, so a change made meanwhile cannot switch the mode halfway
  // through a submission.
  const DirectSubmitCall directSubmit = g_directSubmit;
  const DirectListQueuesCall directListQueues = g_directListQueues;
  const bool direct = directSubmit && directListQueues;
  std::unique_ptr<QmInterface::QmInterface> qm;
  try {
    // Declared inside the try block so that it is destroyed before a handler runs: the failure
    // lines below already go to the restored private log.
    PrivateLogOff privateLogOff(direct);
    if (!direct) {
      qm.reset(new (std::nothrow) QmInterface::QmInterface);
      if (!qm) throw std::runtime_error("failed to create QmInterface::QmInterface()");
      if (qm->connect() != kSuccess) return 0;
    }
    const std::string queueName = queue && *queue ? queue : "QO_BATCH";
    std::list<QmInterface::QueueParams> queues;
    if ((direct ? directListQueues(&queues) : qm->listQueues(queues)) != kSuccess) return 0;
    const QmInterface::QueueParams* match = nullptr;
    for (const auto& entry : queues) {
      if (equalNoCase(entry.name, queueName)) {
        // Points into the local list, which therefore must stay unchanged until the id has been
        // copied.
        match = &entry;
        break;
      }
    }
    if (!match) return 0;

    QmInterface::QueueJobRequest request;
    request.queueId = match->id;
    const std::string programText = program ? program : "";
    // The program may carry its own arguments: "qopoolop cleanup task 17" gives "qopoolop".
    // Without a blank, find returns npos and substr takes the whole text.
    const std::string programName = programText.substr(0, programText.find(' '));
    bool needsPif = false;
    // Compares the beginning of the text, so "SecondaryOpX" counts as well, while a program given
    // with a leading path does not.
    for (const char* name : kPifPrograms) needsPif = needsPif || startsWithNoCase(programText, name);

    std::string command = programText;
    for (int i = 0; i < argumentCount; ++i) {
      // Null entries are skipped. The program text is not quoted, since it may already hold
      // arguments.
      if (arguments[i]) command += ' ' + commandArgument(arguments[i]);
    }
    command = VaultConfigInfo::getCommandExecution(programName, command);
    // Checked on the command that getCommandExecution returned, so a switch already present, in
    // whatever case, is not added twice.
    if (needsPif && !containsNoCase(command, "/needpif:")) {
      unsigned useNeedPif = 0;
      sys_getconfignum("UseNeedPIF", &useNeedPif, 0);
      if (useNeedPif) {
        const std::string guid = GUIDGen::getGUID();
        command += " /needpif:" + guid;
        log_show(kModule, 4097, "Expecting process information: %s", guid.c_str());
      }
    }
    request.command = command;
    // Priorities outside 1 to 3 are sent as 0: 7 and -1 both become 0.
    request.priority = priority >= 1 && priority <= 3 ? static_cast<std::uint32_t>(priority) : 0;
    request.processId = GetCurrentProcessId();
    request.threadId = GetCurrentThreadId();
    log_show(kModule, 16387,
             direct ? "Submitting command \"%s\" directly to queue %d with priority %d"
                    : "Submitting command \"%s\" to queue %d with priority %d",
             command.c_str(), static_cast<int>(request.queueId), static_cast<int>(request.priority));
    std::uint64_t jobId = 0;
    return (direct ? directSubmit(&request, &jobId) : qm->submitJob(request, jobId)) == kSuccess ? 1 : 0;
  } catch (const std::exception& e) {
    log_show(kModule, 4099, "Failed to submit command to the queue. %s", e.what());
  } catch (...) {
    log_show(kModule, 4099, "Failed to submit command to the queue.");
  }
  return 0;
}

}  // namespace

int sys_submit(const char* queue, const char* program, const char* /*reserved1*/, const char* /*reserved2*/,
               SubmitPriority priority, int argumentCount, const char* const* arguments) {
  // The submitter is copied under the lock and called after it is released, so it may itself call
  // sys_submit or setJobSubmitter without a deadlock.
  JobSubmitter submitter;
  {
    std::lock_guard<std::mutex> lock(submitterMutex);
    submitter = installedSubmitter();
  }
  if (submitter) return submitter(queue, program, priority, argumentCount, arguments);
  return submit(queue, program, priority, argumentCount, arguments);
}

int sys_submitMaintenance(const char* program, const char* reserved1, const char* reserved2,
                          SubmitPriority priority, int argumentCount, const char* const* arguments,
                          int maintenanceTaskId) {
  {
    // If the event cannot be opened, the queue manager counts as not stopping and the submission
    // goes on.
    HANDLE stopEvent = OpenEventA(EVENT_ALL_ACCESS, TRUE, "Global\\qoqueuemanager_stopservice_event");
    if (stopEvent) {
      // A timeout of 0 asks for the state without waiting. The handle is closed before the throw,
      // which would otherwise skip it.
      const bool stopping = WaitForSingleObject(stopEvent, 0) == WAIT_OBJECT_0;
      CloseHandle(stopEvent);
      if (stopping)
        throw std::runtime_error(
            "sys_submitMaintenance: not submitting maintenance event because QManager is exiting.");
    }
  }
  if (maintenanceTaskId == 0)
    return sys_submit("QO_MAINTENANCE", program, reserved1, reserved2, priority, argumentCount, arguments);
  // Copied because two entries are appended and the caller's array is constant. A negative count
  // is treated as 0.
  std::vector<const char*> withTask(arguments, arguments + (argumentCount > 0 ? argumentCount : 0));
  // The vector holds a pointer into this string, so it must live until sys_submit has returned.
  const std::string taskId = std::to_string(maintenanceTaskId);
  withTask.push_back("QO_MAINTENANCE_TASK_ID");
  withTask.push_back(taskId.c_str());
  return sys_submit("QO_MAINTENANCE", program, reserved1, reserved2, priority, static_cast<int>(withTask.size()),
                    withTask.data());
}

void sys_submitTaskCleanupJob(const DataObjects::TaskDataObject& task) {
  const std::string taskText = task.toLogString();
  unsigned submitCleanup = 1;
  sys_getconfignum("SubmitTaskCleanup", &submitCleanup, 1);
  if (!submitCleanup) {
    log_show(kModule, 4097, "Not performing task cleanup for '%s' as per user request...", taskText.c_str());
    return;
  }
  const std::string taskId = std::to_string(task.id);
  // For task 17 the command becomes "QOPOOLOP CLEANUP task 17"; the maintenance way below adds the
  // task id a second time as its own pair of arguments.
  const char* const arguments[] = {"CLEANUP", "task", taskId.c_str()};
  int result;
  if (StorageGroupsLocations::StorageLocations::isVaultOutOfStorage()) {
    log_show(kModule, 4097, "Submitting task cleanup job to regular queue for '%s'", taskText.c_str());
    result = sys_submit("QO_BATCH", "QOPOOLOP", "", nullptr, SUBMIT_PRIORITY_LOW, 3, arguments);
  } else {
    log_show(kModule, 4097, "Submitting task cleanup job to maintenance queue for '%s'", taskText.c_str());
    result = sys_submitMaintenance("QOPOOLOP", "", nullptr, SUBMIT_PRIORITY_LOW, 3, arguments,
                                   static_cast<int>(task.id));
  }
  // The result goes no further than this line: callers are not told whether the submission worked.
  log_show(nullptr, kModule, result ? 4267 : 4268, std::string());
}

// Two null pointers bring back submission over RPC.
void set_direct_QueueManager_calls(DirectSubmitCall submit, DirectListQueuesCall listQueues) {
  g_directSubmit = submit;
  g_directListQueues = listQueues;
}

JobSubmitter setJobSubmitter(const JobSubmitter& submitter) {
  std::lock_guard<std::mutex> lock(submitterMutex);
  // Reading the old submitter and storing the new one under one lock makes sure the value returned
  // is the one replaced, so a caller can put it back later.
  JobSubmitter previous = installedSubmitter();
  installedSubmitter() = submitter;
  return previous;
}
