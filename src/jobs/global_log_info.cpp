/*
 * Holds what a maintenance run and its tasks remember while they work, and turns a run's tag into
 * a log file name or a command text. A run's record is labelled and zeroed on construction, then
 * counted up and down by its jobs; a count-down that gives 0 marks the last job. Counts and
 * statistics change under the record's own recursive lock. When a run ends, the waiting side is
 * told through a named semaphore that must already exist.
 */
#include "jobs/global_log_info.h"

#include <cstdio>
#include <exception>
#include <stdexcept>

#include "foundation/error.h"
#include "foundation/iso_time.h"
#include "logging/log_show.h"
#include "platform/handle_table.h"
#include "platform/last_error.h"
#include "platform/sync_objects.h"

namespace {

constexpr int kQolt = 1;
constexpr int kJmgr = 76;

// The run's totals: index and label (each 27 characters); index 2 is not used.
const struct {
  // The slot in the run's VTotals. GlobalLogInfoMgr raises 0 for a closed task, then 1 or 3 by its
  // result, and adds the run log's errors and failures to 4.
  int index;
  const char* label;
} kRunTotals[] = {
    {0, "Total # of tasks processed "},
    {1, "# of successful tasks      "},
    {3, "# of tasks with error(s)   "},
    {4, "# of errors in failed tasks"},
};

bool startsWithMc(const std::string& tag) {
  if (tag.size() < 4) return false;
  const char* prefix = "/mc:";
  for (int i = 0; i < 4; ++i) {
    // Only the tag is lowered, so the prefix must stay in lower case; "/MC:" matches too. The cast
    // keeps bytes above 127 from reaching tolower as negative values, which it does not accept.
    if (std::tolower(static_cast<unsigned char>(tag[i])) != prefix[i]) return false;
  }
  return true;
}

// A "/mc:" tag's name: the text after the prefix, cut at its first ":".
std::string mcName(const std::string& tag) {
  const std::string rest = tag.substr(4);
  return rest.substr(0, rest.find(':'));
}

}  // namespace

// "/mc:Abc-Def Ghi:1" with task 7 gives "Abc Def Ghi Mc7"; a plain tag "/x:1" with task 0 gives
// "_x_1 McG".
std::string maintenanceLogName(const std::string& globalTag, unsigned taskId) {
  std::string name = globalTag;
  if (startsWithMc(globalTag)) {
    name = mcName(globalTag);
    const std::size_t dash = name.find('-');
    if (dash != std::string::npos) name[dash] = ' ';
  }
  name += " Mc" + (taskId == 0 ? std::string("G") : std::to_string(taskId));
  // The tag comes from outside: whatever it holds, the name stays one file
  // name inside the logs folder.
  for (char& c : name) {
    if (static_cast<unsigned char>(c) < 0x20 || std::string("\\/:*?\"<>|").find(c) != std::string::npos) c = '_';
  }
  // The search resumes where it replaced, so a run of dots is taken in pairs: "a...b" becomes
  // "a__.b".
  for (std::size_t at = name.find(".."); at != std::string::npos; at = name.find("..", at)) name.replace(at, 2, "__");
  return name;
}

std::string maintenanceCommandText(const std::string& globalTag) {
  if (!startsWithMc(globalTag)) return globalTag;
  std::string text = mcName(globalTag);
  for (char& c : text) {
    if (c == '-' || c == ' ') c = '/';
  }
  return text;
}

// Writes to the calling thread's current log, so openMaintenanceLog makes the new log private
// before it calls this. The "%s" formats keep a percent sign in a header from being read as a
// format.
void writeMaintenanceLogHeader(const std::string& header1, const std::string& header2) {
  if (!header1.empty()) log_show(kJmgr, 4097, "%s", header1.c_str());
  if (!header2.empty()) log_show(kJmgr, 4097, "%s", header2.c_str());
  log_show(kJmgr, 4127, "%s", localTimeText().c_str());
  log_show(kJmgr, 4097, "%s", "");
}

GlobalLogInfo::GlobalLogInfo(const std::string& globalTag) : m_globalTag(globalTag) { reset(); }

GlobalLogInfo::~GlobalLogInfo() {
  // An exception leaving a destructor would end the process, so errors are logged and go no
  // further. The events are null until they are created.
  try {
    if (m_stopEvent) CloseHandle(m_stopEvent);
    if (m_cancelEvent) CloseHandle(m_cancelEvent);
    m_logFileHandle.reset();
  } catch (const std::exception& e) {
    log_show(kQolt, 4099, "Error in GlobalLogInfo::~GlobalLogInfo: %s", e.what());
  } catch (...) {
    log_show(kQolt, 4099, "Unknown error in GlobalLogInfo::~GlobalLogInfo");
  }
}

void GlobalLogInfo::reset() {
  boost::recursive_mutex::scoped_lock lock(m_lock);
  m_jobSize = 0;
  for (std::uint32_t& value : m_statistics) value = 0;
  for (const auto& total : kRunTotals) {
    m_totals.RemoveTotal(total.index);
    m_totals.InitTotal(total.index, total.label, 0, VBigInt(0));
  }
}

LogFileHandlePtr GlobalLogInfo::getLogFileHandle() { return m_logFileHandle; }
void GlobalLogInfo::setLogFileHandle(LogFileHandlePtr handle) { m_logFileHandle = handle; }
std::string GlobalLogInfo::getCommandLine() { return m_commandLine; }
void GlobalLogInfo::setCommandLine(const std::string& commandLine) { m_commandLine = commandLine; }
std::string GlobalLogInfo::getNeedPifTag() { return m_needPifTag; }
void GlobalLogInfo::setNeedPifTag(const std::string& needPifTag) { m_needPifTag = needPifTag; }

void GlobalLogInfo::incJobSize() {
  boost::recursive_mutex::scoped_lock lock(m_lock);
  ++m_jobSize;
  log_show(kJmgr, 16385, "Job Size++: %d", static_cast<int>(m_jobSize));
}

unsigned GlobalLogInfo::decJobSize() {
  boost::recursive_mutex::scoped_lock lock(m_lock);
  // Checked before the step, since the unsigned count would wrap from 0 to 4294967295.
  if (m_jobSize == 0) throw VaultUtilities::Error(kJmgr, 4100, "Try to decrease the size of jobs less or equal than 0");
  --m_jobSize;
  log_show(kJmgr, 16385, "Job Size--: %d", static_cast<int>(m_jobSize));
  return m_jobSize;
}

unsigned GlobalLogInfo::getJobSize() {
  boost::recursive_mutex::scoped_lock lock(m_lock);
  return m_jobSize;
}

void GlobalLogInfo::setStatistics(const std::list<std::uint32_t>& values) {
  boost::recursive_mutex::scoped_lock lock(m_lock);
  auto value = values.begin();
  // The end test comes before the read: {5, 6} is stored as 5, 6, 0, 0, and a fifth value is
  // ignored.
  for (std::uint32_t& statistic : m_statistics) statistic = value == values.end() ? 0 : *value++;
}

std::array<std::uint32_t, 4> GlobalLogInfo::getStatistics() {
  boost::recursive_mutex::scoped_lock lock(m_lock);
  return {m_statistics[0], m_statistics[1], m_statistics[2], m_statistics[3]};
}

void GlobalLogInfo::dumpInfo() {
  boost::recursive_mutex::scoped_lock lock(m_lock);
  std::printf("GlobalLogInfo JobSize: %u\n", static_cast<unsigned>(m_jobSize));
  std::fflush(stdout);
}

void GlobalLogInfo::notifyNeedPifJobFinished() {
  if (m_needPifTag.empty()) return;
  const std::string name = "Global\\NEEDPIF_EVENT_" + m_needPifTag;
  // Opens but never creates the semaphore; the "Global\" prefix makes it reachable across Windows
  // sessions.
  HANDLE semaphore = OpenSemaphoreA(SEMAPHORE_ALL_ACCESS, FALSE, name.c_str());
  if (!semaphore) {
    const DWORD error = GetLastError();
    log_show(kJmgr, 4097, "NeedPif semaphore [%s] not found. LastError: %d", name.c_str(), static_cast<int>(error));
    return;
  }
  log_show(kJmgr, 4097, "Signalling NeedPif event [%s]", name.c_str());
  const BOOL released = ReleaseSemaphore(semaphore, 1, nullptr);
  // Read before CloseHandle, which may overwrite the thread's last error; the handle is closed
  // before the throw so it does not leak.
  const DWORD error = GetLastError();
  CloseHandle(semaphore);
  if (!released)
    throw std::runtime_error(VaultUtilities::formatMessage(
        "Failed to increment the NeedPif semaphore [%s]. LastError: %d", name.c_str(), static_cast<int>(error)));
}

TaskLogInfo::TaskLogInfo() = default;

TaskLogInfo::~TaskLogInfo() {
  try {
    m_logFileHandle.reset();
  } catch (const std::exception& e) {
    log_show(kQolt, 4099, "Error in TaskLogInfo::~TaskLogInfo: %s", e.what());
  } catch (...) {
    log_show(kQolt, 4099, "Unknown error in TaskLogInfo::~TaskLogInfo");
  }
}

LogFileHandlePtr TaskLogInfo::getLogFileHandle() { return m_logFileHandle; }
void TaskLogInfo::setLogFileHandle(LogFileHandlePtr handle) { m_logFileHandle = handle; }

void TaskLogInfo::increaseJobSize() {
  boost::recursive_mutex::scoped_lock lock(m_lock);
  // The count starts at 1 for the job that caused the record, so this is called from the second
  // job on.
  ++m_jobSize;
}

unsigned TaskLogInfo::decreaseJobSize() {
  boost::recursive_mutex::scoped_lock lock(m_lock);
  if (m_jobSize == 0) throw VaultUtilities::Error(kJmgr, 4100, "Attempting to decrease the number of jobs to below 0");
  return --m_jobSize;
}

unsigned TaskLogInfo::getJobSize() {
  boost::recursive_mutex::scoped_lock lock(m_lock);
  return m_jobSize;
}
