/*
 * Decides whether a program may run for a task, by looking for a marker file in the task's storage
 * location, and changes the task's stored working status. The run checks come down to a program
 * name, read from the command line when the caller gives none, and the marker built from it blocks
 * that program. Status changes go through storeStatus, which updates the object's own task copy
 * and then the database; the log line follows. Marking a task as suspect can also start a
 * configured diagnostic command.
 */
#include "database/local_settings.h"

#include <strings.h>

#include <stdexcept>

#include "database/db_interface_manager.h"
#include "database/replication_state.h"
#include "foundation/error.h"
#include "foundation/file_name.h"
#include "foundation/guid_gen.h"
#include "foundation/log_call.h"
#include "foundation/logical_names.h"
#include "foundation/printable_text.h"
#include "foundation/settings.h"
#include "jobs/process_services.h"
#include "logging/batutil.h"
#include "platform/command_line.h"
#include "platform/process.h"
#include "storage_io/volume_helpers.h"
#include "storage_locations/task_storage_descriptor.h"

namespace {

constexpr int kModule = 1;
constexpr int kPoolModule = 54;

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string trimmed(const std::string& text) {
  std::string::size_type begin = 0;
  std::string::size_type end = text.size();
  while (begin < end && isBlank(text[begin])) ++begin;
  while (end > begin && isBlank(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

std::string afterLastBackslash(const std::string& text) {
  const std::string::size_type slash = text.rfind('\\');
  return slash == std::string::npos ? text : text.substr(slash + 1);
}

// Upper-casing comes first, so the ending is compared in one case only: "qopoolop" and
// "QoPoolOp.Exe" both give QOPOOLOP.EXE.config. The length test also keeps size() - 4 from
// wrapping below zero.
std::string markerName(const std::string& programName) {
  std::string name = programName;
  for (char& c : name) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  if (name.size() > 4 && name.compare(name.size() - 4, 4, ".EXE") != 0) name += ".EXE";
  return name + ".config";
}

}  // namespace

// A status needs an entry here before it can be described; getTaskStatusDescription throws for one
// that has none.
const std::map<std::uint32_t, std::string> LocalSettings::taskStatusDescMap_ = {
    {DataObjects::TaskDataObject::Disabled, "Disabled"},
    {DataObjects::TaskDataObject::Enabled, "Enabled"},
    {DataObjects::TaskDataObject::Suspect, "Suspect"},
};

// Cuts the bare program name out of a command line. Once a known directory is removed, the cut at
// the first blank comes before the last search for a backslash, so an argument with a path does no
// harm: qopoolop.exe D:\x\y gives qopoolop.exe.
std::string executableNameOf(const std::string& commandLine, const std::string& programDirectory) {
  std::string line = trimmed(commandLine);
  // The opening quote goes first, or the directory comparison would start one character off.
  if (!line.empty() && line[0] == '"') line.erase(0, 1);
  if (!programDirectory.empty() && line.size() >= programDirectory.size() &&
      strncasecmp(line.c_str(), programDirectory.c_str(), programDirectory.size()) == 0) {
    // The directory matched without regard to case is what goes.
    line.erase(0, programDirectory.size());
    // The rest of a quoted path still has its closing quote, as in qopoolop.exe" task 17, and it
    // would stay in the name.
    const std::string::size_type quote = line.find('"');
    if (quote != std::string::npos) line.erase(quote, 1);
  } else {
    // Keeps what stands before the closing quote, or the whole line when there is none. The line
    // "" x leaves nothing and ends as an empty name.
    line = line.substr(0, line.find('"'));
    if (line.empty()) return std::string();
    line = afterLastBackslash(line);
  }
  const std::string::size_type blank = line.find(' ');
  if (blank != std::string::npos) line.erase(blank);
  // Takes off a subfolder below the program directory, or the backslash left over when the
  // directory was given without its final one.
  return afterLastBackslash(line);
}

LocalSettings::LocalSettings(const DataObjects::TaskDataObject& task) : task_(task) {
  DataObjects::TaskDataObject located(task);
  location_ = TaskStorageDescriptor::getSynchFilesStorageLocation(located);
}

// An empty result means there is no program to check, which isRunnable answers with true. A task
// without a location therefore blocks nothing when the name is looked up here.
std::string LocalSettings::getExecutableName() {
  const char* commandLine = GetCommandLineA();
  if (!commandLine || location_.empty()) return std::string();
  char directory[MAX_PATH] = "";
  if (sys_getvar_v5("QO_PROG", directory, 0) < 0) directory[0] = '\0';
  return executableNameOf(commandLine, directory);
}

// markerPath is filled whether or not the file exists, so a caller can show where it looked.
bool LocalSettings::findSettingsFile(const std::string& programName, std::string& markerPath) {
  markerPath = location_;
  // A directory stored without its final backslash still holds the marker.
  if (!markerPath.empty() && markerPath.back() != '\\' && markerPath.back() != '/') markerPath += '\\';
  markerPath += markerName(programName);
  const bool found = qo_FileExists(nullptr, markerPath.c_str());
  log_show(kModule, 16386, "LocalSettings [%s found %d]", markerPath.c_str(), found ? 1 : 0);
  return found;
}

// The feature names play no part: a marker blocks the program as a whole.
bool LocalSettings::isRunnable(const std::string& programName, const std::vector<std::string>&) {
  if (programName.empty()) return true;
  std::string markerPath;
  return !findSettingsFile(programName, markerPath);
}

bool LocalSettings::isRunnable(const std::string& programName, const std::string&) {
  return isRunnable(programName, std::vector<std::string>());
}

bool LocalSettings::isRunnable(const std::string& feature) { return isRunnable(getExecutableName(), feature); }

bool LocalSettings::isRunnable(const std::vector<std::string>& features) {
  return isRunnable(getExecutableName(), features);
}

// setReplicated comes before the update, so what it changes in task_ goes out in the same write.
// Database errors pass to the caller.
void LocalSettings::storeStatus(std::uint32_t status) {
  task_.status = status;
  setReplicated(task_, false, static_cast<DataObjects::ReplicationDirection>(0));
  DatabaseInterfaces::DbInterfaceManager manager;
  manager.administratorInterface()->updateTask(task_);
}

// Logged as text: a percent sign in a name is written as it is.
void LocalSettings::logFeatures(bool enable, const std::string& features) {
  log_show(nullptr, kModule, 4097,
           std::string(enable ? "Enabled" : "Disabled") + " features [" + features + "] for Task " +
               getTaskHierarchy(static_cast<int>(task_.id)));
}

// The status belongs to the task, not to a feature: the names only reach the log. Storing comes
// first, so a failed update leaves no line claiming a change.
void LocalSettings::setFeatures(const std::string& features, bool enable) {
  storeStatus(enable ? DataObjects::TaskDataObject::Enabled : DataObjects::TaskDataObject::Disabled);
  logFeatures(enable, features);
}

void LocalSettings::setFeatures(const std::vector<std::string>& features, bool enable) {
  std::string text;
  for (const std::string& feature : features) text += feature + " ";
  storeStatus(enable ? DataObjects::TaskDataObject::Enabled : DataObjects::TaskDataObject::Disabled);
  logFeatures(enable, text);
}

// A WorkingStatus argument picks this overload over the bool one. The status is stored before it
// is described, so a value without a description is already written when the exception leaves.
void LocalSettings::setFeatures(const std::string&, DataObjects::TaskDataObject::WorkingStatus status) {
  storeStatus(status);
  const std::string line = "Task " + getTaskHierarchy(static_cast<int>(task_.id)) + " marked as " +
                           getTaskStatusDescription(status);
  if (status == DataObjects::TaskDataObject::Suspect) {
    log_show(nullptr, kModule, 4099, "Detected a problem, " + line);
  } else {
    log_show(nullptr, kModule, 4097, line);
  }
}

std::string LocalSettings::getTaskStatusDescription(std::uint32_t status) {
  auto found = taskStatusDescMap_.find(status);
  if (found == taskStatusDescMap_.end()) {
    throw std::runtime_error(
        VaultUtilities::formatMessage("Failed to get description for task status(%d)", static_cast<int>(status)));
  }
  return found->second;
}

std::string LocalSettings::getDisabledMessage() { return "This feature is disabled by local settings."; }

// Stores through a copy: the caller's object keeps its old status, so a second call with the same
// object stores again.
void LocalSettings::markTaskAsSuspect(const DataObjects::TaskDataObject& task, const std::string& reason,
                                      bool launch) {
  try {
    unsigned int disable = 1;
    // The default of 1 leaves marking on; with 0 the call ends without storing or logging.
    sys_getconfignum("DisableCorruptedTasks", &disable, 1);
    if (disable == 0) return;
    // The reason goes where the mark is seen, each time: a playback that is
    // pending reads apart from a damage a person must act on.
    const bool already = task.status == DataObjects::TaskDataObject::Suspect;
    if (!already) LocalSettings(task).storeStatus(DataObjects::TaskDataObject::Suspect);
    // printableText keeps the reason on one line: a newline in it is logged as \x0A.
    log_show(nullptr, kModule, 4099,
             "Detected a problem, Task " + getTaskHierarchy(static_cast<int>(task.id)) +
                 (already ? " is Suspect already: " : " marked as Suspect: ") + VaultUtilities::printableText(reason));
    // Runs only on the change to Suspect and after the store, so a failed update starts no
    // diagnostics.
    if (launch && !already) launchDiagnostics(task, reason);
  } catch (const std::exception& error) {
    log_show(kPoolModule, 4099, "Failed to mark the Task '%s' as suspect: %s", task.toLogString().c_str(),
             error.what());
  } catch (...) {
    log_show(kPoolModule, 4100, "Failed to mark the Task '%s' as suspect", task.toLogString().c_str());
  }
}

// A task with another status is left as it is, so a Disabled task is not switched on here.
void LocalSettings::enableSuspectTask(const DataObjects::TaskDataObject& task) {
  if (task.status != DataObjects::TaskDataObject::Suspect) return;
  try {
    LocalSettings settings(task);
    settings.setFeatures(std::string(), DataObjects::TaskDataObject::Enabled);
    log_show(kPoolModule, 4097, "Enable Suspect Task %s", task.toLogString().c_str());
  } catch (const std::exception& error) {
    log_show(kPoolModule, 4099, "Failed to enable the Task %s: %s", task.toLogString().c_str(), error.what());
  } catch (...) {
    log_show(kPoolModule, 4100, "Failed to enable the Task %s", task.toLogString().c_str());
  }
}

// Catches its own errors, so a failed start neither undoes the stored status nor is logged as a
// failure to mark the task.
void LocalSettings::launchDiagnostics(const DataObjects::TaskDataObject& task, const std::string& reason) {
  try {
    std::string command;
    sys_getconfigstr("SuspectDiagnosticCmd", command, "");
    if (command.empty()) return;
    log_show(kModule, 4097, "Submitting diagnostic command '%s' for task '%s'", command.c_str(),
             task.toLogString().c_str());
    // These are the ids of the calling process and thread, not of the one being started. Task 17
    // in process 300, thread 4, adds " task 17 pid 300 tid 4".
    command += VaultUtilities::formatMessage(" task %d pid %d tid %d", static_cast<int>(task.id),
                                             static_cast<int>(GetCurrentProcessId()),
                                             static_cast<int>(GetCurrentThreadId()));
    // Quoted by the Windows rules, so that a quote in an error text cannot
    // split the program's arguments.
    if (!reason.empty()) command += " error " + platform::quote_command_line_argument(reason, true);
    const std::string logName = batutil_GetLogName();
    if (!logName.empty()) {
      command += " logfile " + platform::quote_command_line_argument(VFileName(logName).GetPart(14), true);
    }
    unsigned int needPif = 0;
    sys_getconfignum("UseNeedPIF", &needPif, 0);
    if (needPif != 0) {
      const std::string guid = GUIDGen::getGUID();
      // The same guid goes into the argument and the log, so the two can be matched.
      command += " /needpif:" + guid;
      log_show(kModule, 4097, "Expecting process information: %s", guid.c_str());
    }
    unsigned int processId = 0;
    if (!sys_spawn(command.c_str(), &processId, nullptr, nullptr, nullptr, nullptr)) {
      throw VaultUtilities::Error(kModule, 4099, "Could not start process '%s'", command.c_str());
    }
  } catch (const std::exception& error) {
    log_show(kPoolModule, 4099, "Cannot start diagnostics for task '%s': %s", task.toLogString().c_str(),
             error.what());
  } catch (...) {
    log_show(kPoolModule, 4100, "Cannot start diagnostics for task");
  }
}
