/*
 * Keeps the batch log of a process or a thread: finds a free file name, opens the file, goes on in
 * a new one when it has grown too large, counts messages by severity, and renames or moves the
 * file on close. Work goes to the current handle, which is the thread's private one if it is set
 * and the process-wide default otherwise. Opening stores name, base name, mode and size limit in
 * the handle, and roll-over and close later work from these fields. Functions holding the handle's
 * mutex call others that lock it again, so the mutex must allow that on one thread.
 */
#include "logging/batutil.h"

#include <signal.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <stdexcept>

#include "config/config_accessor_factory.h"
#include "foundation/error.h"
#include "foundation/logical_names.h"
#include "foundation/os_services.h"
#include "foundation/os_time.h"
#include "foundation/settings.h"
#include "jobs/child_process_information_request.h"
#include "jobs/object_name_part.h"
#include "jobs/progress_mgr.h"
#include "logging/log_factory.h"
#include "logging/log_failure_report.h"
#include "logging/log_show.h"
#include "logging/message_catalog.h"
#include "logging/progress.h"
#include "media/directory_chain.h"
#include "platform/file_types.h"
#include "platform/process.h"
#include "storage_io/file_services.h"

const char* const batch_log::kNoticeLine = "Tarnex Software Keldmoor vault server libraries";
const char* const batch_log::kProductVersion = "1.0.0";

namespace {

// The default handle lives for the whole process: lines logged from static
// destructors still find it.
const LogFileHandlePtr& defaultHandle() {
  // Initialization of the static runs once, even when several threads arrive here together.
  static const LogFileHandlePtr* handle = new LogFileHandlePtr(new LogFileHandle);
  return *handle;
}

// The private handle of each thread. The slot is a plain pointer, so it can
// be read at any time during thread exit; the reaper frees it and leaves it
// null when the thread ends.
thread_local LogFileHandlePtr* t_private = nullptr;
// Empties the slot before deleting it, so code run by the handle's destruction that asks for the
// current handle gets the default one, not an object being destroyed.
struct PrivateSlotReaper {
  ~PrivateSlotReaper() {
    LogFileHandlePtr* slot = t_private;
    t_private = nullptr;
    delete slot;
  }
};
// A thread is sure to run this destructor only if it has used the variable, which is why
// batutil_SetPrivateLogFileHandle names it.
thread_local PrivateSlotReaper t_reaper;

// A missing slot and a slot with an empty pointer both mean the default handle. Callers declare
// the returned copy before their lock, so the mutex is released before the handle can go away.
LogFileHandlePtr currentHandle(bool* isPrivate = nullptr) {
  const bool hasPrivate = t_private && *t_private;
  if (isPrivate) *isPrivate = hasPrivate;
  return hasPrivate ? *t_private : defaultHandle();
}

// A name part from the caller: no separators, drive colons, ".." or control characters.
bool isPlainNamePart(const std::string& text) {
  // Two dots are refused anywhere, so "a..b" fails as well; an empty text passes.
  if (text.find("..") != std::string::npos) return false;
  // Unsigned, because a byte above 0x7F could be negative as a plain char and would then count as
  // a control character.
  for (unsigned char c : text) {
    if (c < 0x20 || c == '\\' || c == '/' || c == ':') return false;
  }
  return true;
}

std::string translated(const std::string& path) {
  std::string out;
  sys_trans(out, path);
  return out;
}

// Creates every missing level of a Windows directory (logical names allowed).
void createDirectory(const std::string& directory) {
  std::string path = translated(directory);
  if (path.empty() || path.back() != '\\') path += '\\';
  dsk_credir(nullptr, path.c_str(), 0, nullptr, nullptr, 0);
}

std::string withoutTrailingBackslash(std::string text) {
  if (!text.empty() && text.back() == '\\') text.pop_back();
  return text;
}

void setProgressLogFile(LogFileHandle& handle, const std::string& path) {
  try {
    if (boost::shared_ptr<VProgress> record = handle.getProgress(false)) record->SetLogFile(path);
  } catch (...) {
    // A monitor's view of the name is no reason to fail the log.
  }
}

// Shows the new name in the progress record, unless a roll-over finds the
// record showing another log than this handle's.
void showOpenedName(LogFileHandle& handle, bool isPrivate, const std::string& name) {
  // Must run before the caller stores the new name: during a roll-over logFileName_ still holds
  // the old name, and the comparison below needs it to tell whether the record was showing this
  // log.
  try {
    boost::shared_ptr<VProgress> record = handle.getProgress(isPrivate);
    if (!record) return;
    std::string shown;
    record->GetLogFile(shown);
    if (!handle.rollingOver_ || shown == handle.logFileName_) record->SetLogFile(name);
  } catch (...) {
  }
}

// Gives "-time-guid" when the process was handed a valid GUID, otherwise "-time-process-thread"
// with both ids in hex of at least four digits: process 0x1A2B and thread 0xC end in "-1A2B-000C".
std::string checkedSuffix() {
  const std::string guid = ChildProcessInformationRequest::getGuid();
  char buffer[48];
  if (!guid.empty() && jobs::isValidObjectNamePart(guid, false)) return "-" + getTimeStampString() + "-" + guid;
  std::snprintf(buffer, sizeof buffer, "-%04X-%04X", static_cast<unsigned>(GetCurrentProcessId()),
                static_cast<unsigned>(GetCurrentThreadId()));
  return "-" + getTimeStampString() + buffer;
}

// A free name: one that does not exist yet, waiting a second for the next time stamp.
std::string freeLogFileName(const char* directory, const char* baseName) {
  FileServices files;
  // The name is rebuilt on each pass because only its time stamp changes: if the file for 4F05A968
  // exists, the pass after the sleep tries 4F05A969. The loop has no limit on its tries.
  for (;;) {
    std::string name = batch_log::buildLogFileName(directory, baseName);
    if (!files.__PathFileExists(translated(name).c_str())) return name;
    sys_sleep(1);
  }
}

std::uint32_t flagsForRealTime() {
  unsigned int realTime = 0;
  sys_getconfignum("RealTimeLogging", &realTime, 0);
  return realTime ? (FILE_FLAG_WRITE_THROUGH | FILE_ATTRIBUTE_NORMAL) : FILE_ATTRIBUTE_NORMAL;
}

// Writes four lines through log_show, so the new logger must already be installed in the current
// handle.
void writeBanner() {
  log_show(nullptr, 1, 4273, std::string(batch_log::kNoticeLine));
  log_show(nullptr, 1, 4315, std::string(batch_log::kProductVersion));
  char node[16] = {};
  sys_getnodename(node, 15);
  log_show(1, 4097, "Vault: %s", node);
  log_show(1, 4097, "Process: %d, thread = %d", static_cast<int>(GetCurrentProcessId()),
           static_cast<int>(GetCurrentThreadId()));
}

// The caller holds the handle's lock. A log opened by path has limit 0 and is left alone here.
// Failures are reported and not raised, so a caller that only wanted to count a line is not
// stopped.
void rollOver(LogFileHandle& handle) {
  if (handle.rollingOver_ || handle.logFileName_.empty() || handle.rollOverKB_ == 0 || handle.baseName_.empty() ||
      !handle.log_) {
    return;
  }
  try {
    // In 64 bits: a limit of 2 GB or more must not wrap to a negative one
    // and roll the file over on every line.
    const std::int64_t limit = static_cast<std::int64_t>(handle.rollOverKB_) * 1024;
    // A limit of 20 KB is 20480 bytes: a file of exactly that size stays, one of 20481 rolls over.
    // Since the line is already written by now, the old file ends past the limit.
    if (handle.log_->tell() <= limit) return;
    // Opening the next file logs a banner, and its lines can lead back here through the
    // statistics; the flag makes such a nested call return at once.
    handle.rollingOver_ = true;
    handle.log_->writeString("... Continued in next log file\n", 'I');
    handle.log_.reset();
    // The parts are copied now because batutil_LogOpen overwrites the handle's name.
    // "C:\logs\a.LOG" splits into "C:\logs" and "a.LOG"; without a backslash the directory is
    // empty and the next file gets a bare name too.
    const std::size_t slash = handle.logFileName_.rfind('\\');
    const std::string oldName = slash == std::string::npos ? handle.logFileName_ : handle.logFileName_.substr(slash + 1);
    const std::string directory = slash == std::string::npos ? std::string() : handle.logFileName_.substr(0, slash);
    const std::string baseName = handle.baseName_;
    batutil_LogOpen(directory.c_str(), baseName.c_str(), handle.openMode_, handle.rollOverKB_);
    // batutil_LogOpen installs its logger in the calling thread's current handle, so this handle
    // has one again only if it is that handle.
    if (!handle.log_) {
      throw std::runtime_error("plogFileHandle->log_ is null after log roll over. Previous Log File=" + oldName);
    }
    handle.log_->writeString("... Continued from previous log file: " + oldName + "\n", 'I');
    handle.log_->flush();
    handle.rollingOver_ = false;
  } catch (...) {
    // Without this reset a single failure would switch roll-over off for the rest of the handle's
    // life.
    handle.rollingOver_ = false;
    logging_detail::reportLoggingFailure("Failed to Roll Log File");
  }
}

// The common part of the three closes: close the file, let `finish` rename
// it, release the logger in every case.
template <class Finish>
void closeLog(Finish finish) {
  // Without a logger nothing happens, not even the rename. `finish` runs after the file is closed
  // but before the logger is released, because renaming goes through the logger. An exception from
  // either step still reaches the caller.
  LogFileHandlePtr handle = currentHandle();
  LogFileLock lock(handle->mutex_);
  if (!handle->log_) return;
  try {
    handle->log_->close();
    finish(*handle);
  } catch (...) {
    handle->log_.reset();
    throw;
  }
  handle->log_.reset();
}

// The progress record and the handle take the new name only after the rename has succeeded;
// otherwise both keep the old one.
void renameTo(LogFileHandle& handle, const std::string& newPath) {
  if (handle.logFileName_.empty()) return;
  if (handle.log_->rename(newPath, handle.logFileName_) > 0) {
    setProgressLogFile(handle, newPath);
    handle.logFileName_ = newPath;
  }
}

// The file name from `position` on, put into `directory`.
std::string intoDirectory(const std::string& directory, const std::string& name, std::size_t position) {
  // With directory "C:\logs\old\", name "C:\logs\moved-1.LOG" and position 8 the result is
  // "C:\logs\old\moved-1.LOG". The directory is created first so that the rename has somewhere to
  // go.
  const std::string target = withoutTrailingBackslash(directory);
  createDirectory(target);
  return target + "\\" + name.substr(position);
}

// Once set it stays set, so only the first interrupt of the process is passed on. The type is one
// that a signal handler may write.
volatile sig_atomic_t g_interruptSeen = 0;

void onConsoleInterrupt(int) {
  if (g_interruptSeen) return;
  // Set before the call, so a second signal arriving during it returns at once.
  g_interruptSeen = 1;
  msg_setConsoleInterrupt();
}

void installConsoleHandler() {
  struct sigaction action {};
  action.sa_handler = &onConsoleInterrupt;
  sigemptyset(&action.sa_mask);
  // System calls cut short by the signal are restarted where the system supports it, instead of
  // failing with EINTR.
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);   // Ctrl+C
  sigaction(SIGQUIT, &action, nullptr);  // Ctrl+Break
}

// ProgressMgr asks the thread's private log for the thread's record.
boost::shared_ptr<VProgress> threadProgress() {
  bool isPrivate = false;
  LogFileHandlePtr handle = currentHandle(&isPrivate);
  return isPrivate ? handle->getProgress(true) : boost::shared_ptr<VProgress>();
}

// One counter of the current handle, read under its lock.
std::uint32_t currentCount(std::uint32_t LogFileHandle::*counter) {
  LogFileHandlePtr handle = currentHandle();
  LogFileLock lock(handle->mutex_);
  return (*handle).*counter;
}

// The variable exists for its initializer, which registers the lookup during static initialization
// without anyone having to call a setup function.
[[maybe_unused]] const bool g_lookupInstalled = [] {
  ProgressMgr::setThreadProgressLookup(&threadProgress);
  return true;
}();

}  // namespace

// A null directory counts as an empty one and gives a bare file name. Two calls on one thread
// within the same second return the same name; freeLogFileName deals with that.
std::string batch_log::buildLogFileName(const char* directory, const char* baseName) {
  std::string name = directory ? directory : "";
  if (!name.empty() && name.back() != '\\') name += '\\';
  name += baseName ? baseName : "";
  name += checkedSuffix();
  name += ".LOG";
  return name;
}

LogFileHandlePtr batutil_GetLogFileHandle(bool& isPrivate) { return currentHandle(&isPrivate); }

LogFileHandlePtr batutil_DupCurLogFileHandle() { return currentHandle(); }

// The reference to a private handle is good only as long as `keep` lives. For the default handle
// `keep` is left as it was, since that handle is not deleted, so callers must use the returned
// reference and not `keep`.
LogFileHandle& batutil_CurrentLogFileHandle(LogFileHandlePtr& keep) {
  if (t_private && *t_private) {
    keep = *t_private;
    return *keep;
  }
  return *defaultHandle();
}

// A private handle counts only while it has a logger; otherwise output falls back to the default
// log. The lock is gone on return, so callers lock again and test log_ themselves.
LogFileHandlePtr batutil_GetLogStream() {
  LogFileHandlePtr handle = currentHandle();
  if (handle != defaultHandle()) {
    LogFileLock lock(handle->mutex_);
    if (handle->log_) return handle;
  }
  return defaultHandle();
}

LogFileHandlePtr batutil_GetLogStream(const boost::shared_ptr<Loggers::ILog>& logger) {
  LogFileHandlePtr handle = currentHandle();
  LogFileLock lock(handle->mutex_);
  return handle->log_ == logger ? handle : defaultHandle();
}

// Returns the handle that was set before, so the caller can put it back later; an empty pointer
// sends the thread back to the default handle.
LogFileHandlePtr batutil_SetPrivateLogFileHandle(const LogFileHandlePtr& handle) {
  (void)&t_reaper;  // makes the reaper live on this thread
  if (!t_private) t_private = new LogFileHandlePtr;
  LogFileHandlePtr previous = *t_private;
  *t_private = handle;
  return previous;
}

LogFileHandlePtr batutil_RemovePrivateLogFileHandle() { return batutil_SetPrivateLogFileHandle(LogFileHandlePtr()); }

// Swaps only the logger; name, limit and counters stay as they are.
void batutil_SetLogStream(const boost::shared_ptr<Loggers::ILog>& logger) {
  LogFileHandlePtr handle = currentHandle();
  LogFileLock lock(handle->mutex_);
  handle->log_ = logger;
}

void batutil_LogOpen(const char* directory, const char* baseName, int openMode, std::int32_t rollOverKB) {
  const std::string base = baseName ? baseName : "";
  if (!isPlainNamePart(base)) throw std::invalid_argument("Log file base name is not a plain name: " + base);
  bool isPrivate = false;
  LogFileHandlePtr handle = currentHandle(&isPrivate);
  LogFileLock lock(handle->mutex_);
  const std::string name = freeLogFileName(directory, base.c_str());
  const std::uint32_t flags = flagsForRealTime();
  // The logger stays local until openLog has succeeded. If that raises, the handle keeps its
  // previous logger and name, and logging goes on there.
  boost::shared_ptr<Loggers::ILog> logger = LogFactory::createLogger();
  logger->openLog(translated(name), flags, openMode);
  batutil_SetLogStream(logger);
  writeBanner();
  showOpenedName(*handle, isPrivate, name);
  handle->baseName_ = base;
  handle->logFileName_ = name;
  // 0 means no roll-over. Other values below 20, negative ones included, become 20: -5 and 19 both
  // give 20, while 25 stays 25.
  handle->rollOverKB_ = rollOverKB != 0 && rollOverKB < 20 ? 20 : rollOverKB;
  handle->openMode_ = openMode;
}

// Takes the path as given: no time stamp, no wait for a free name, no banner, and limit 0, which
// turns roll-over off.
void batutil_LogOpen(const std::string& path, int openMode) {
  bool isPrivate = false;
  LogFileHandlePtr handle = currentHandle(&isPrivate);
  LogFileLock lock(handle->mutex_);
  boost::shared_ptr<Loggers::ILog> logger = LogFactory::createLogger();
  logger->openLog(translated(path), FILE_FLAG_WRITE_THROUGH | FILE_ATTRIBUTE_NORMAL, openMode);
  batutil_SetLogStream(logger);
  showOpenedName(*handle, isPrivate, path);
  handle->logFileName_ = path;
  handle->openMode_ = openMode;
  handle->rollOverKB_ = 0;
}

// Without a new base name the file is only closed and `directory` is ignored.
void batutil_LogClose(const char* newBaseName, const char* directory) {
  closeLog([&](LogFileHandle& handle) {
    if (!newBaseName) return;
    const std::string newBase = newBaseName;
    if (!isPlainNamePart(newBase)) {
      log_show(1, 4099, "Log file not renamed: the base name is not a plain name: %s", newBase.c_str());
      return;
    }
    // The last occurrence is taken so that a directory of the same name is not hit: in
    // "C:\logs\logs-1.LOG" the base name "logs" is found at 8, not at 3. An empty base name would
    // match at the end, so it is excluded.
    const std::size_t at = handle.baseName_.empty() ? std::string::npos : handle.logFileName_.rfind(handle.baseName_);
    if (at == std::string::npos) return;
    std::string newPath = handle.logFileName_;
    newPath.replace(at, handle.baseName_.size(), newBase);
    // An empty directory is taken as none: the file stays where it is.
    if (directory && *directory) newPath = intoDirectory(directory, newPath, at);
    renameTo(handle, newPath);
  });
}

void batutil_LogCloseAndRename(const std::string& newPath) {
  closeLog([&](LogFileHandle& handle) { renameTo(handle, newPath); });
}

void batutil_LogCloseAndMove(const std::string& directory) {
  closeLog([&](LogFileHandle& handle) {
    const std::size_t at = handle.baseName_.empty() ? std::string::npos : handle.logFileName_.rfind(handle.baseName_);
    if (at == std::string::npos || directory.empty()) return;  // an empty directory: close in place
    const std::string newPath = intoDirectory(directory, handle.logFileName_, at);
    if (handle.log_->rename(newPath, handle.logFileName_) == 1) {
      setProgressLogFile(handle, newPath);
      handle.logFileName_ = newPath;
    }
  });
}

// The inner handlers log what went wrong; the outer one also catches a failure of that logging.
void batutil_HousePrep(int argc, char** argv, int installHandler) {
  try {
    LogFileHandlePtr handle = currentHandle();
    LogFileLock lock(handle->mutex_);
    if (installHandler) installConsoleHandler();
    static const std::string kNeedPif = "/needpif:";
    static const std::string kRegConfig = "/regconfig:";
    try {
      std::string guid;
      for (int i = 0; argv && i < argc; ++i) {
        if (!argv[i]) continue;
        const std::string argument = argv[i];
        // The size test skips a bare switch with no value. If /needpif: is given more than once,
        // the last one counts.
        if (argument.size() > kNeedPif.size() && argument.compare(0, kNeedPif.size(), kNeedPif) == 0) {
          guid = argument.substr(kNeedPif.size());
        } else if (argument.size() > kRegConfig.size() && argument.compare(0, kRegConfig.size(), kRegConfig) == 0) {
          CConfigAccessorFactory::applyRegConfigSwitch(argument.substr(kRegConfig.size()));
        }
      }
      if (!guid.empty()) {
        // The request checks the name before it becomes part of object and log-file names.
        ChildProcessInformationRequest request(guid);
        if (request.write()) log_show(1, 4097, "Created process information: %s", guid.c_str());
      }
    } catch (const std::exception& error) {
      log_show(nullptr, 1, 4099, std::string(error.what()));
    } catch (...) {
      log_show(nullptr, 1, 4099, std::string("Failed to create progress information."));
    }
  } catch (...) {
    // Never raises.
  }
}

void batutil_HouseKeep() { batutil_LogClose(nullptr, nullptr); }

// Returns the length, -1 if the text did not fit or could not be formatted, and 0 without a log. A
// text of 2048 characters is written cut to 2047 and gives -1. A failed write is reported but does
// not change the result.
int batutil_fprintf(const char* format, ...) {
  char buffer[2048];
  va_list args;
  va_start(args, format);
  const int produced = std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  const int result = produced < 0 || produced >= static_cast<int>(sizeof buffer) ? -1 : produced;
  LogFileHandlePtr handle = batutil_GetLogStream();
  LogFileLock lock(handle->mutex_);
  if (!handle->log_) return 0;
  try {
    handle->log_->write(buffer, 'I');
  } catch (...) {
    logging_detail::reportLoggingFailure(std::string("Failed to fprintf log message: \"") + buffer + "\"");
  }
  return result;
}

void batutil_FlushLog() {
  LogFileHandlePtr handle = batutil_GetLogStream();
  LogFileLock lock(handle->mutex_);
  if (!handle->log_) return;
  try {
    handle->log_->flush();
  } catch (...) {
    // The caller goes on; the lost flush is reported, not passed over.
    logging_detail::reportLoggingFailure("Failed to flush log file");
  }
}

void batutil_UpdateLogStatistics(char severity) {
  LogFileHandlePtr handle = currentHandle();
  LogFileLock lock(handle->mutex_);
  batutil_UpdateLogStatistics(*handle, severity);
}

// Expects the caller to hold the handle's lock. Other letters are not counted, yet the size is
// still checked, since their lines make the file grow as well.
void batutil_UpdateLogStatistics(LogFileHandle& handle, char severity) {
  switch (severity) {
    case 'E':
      ++handle.errorCount_;
      break;
    case 'F':
      ++handle.failureCount_;
      break;
    case 'I':
      ++handle.infoCount_;
      break;
    case 'W':
      ++handle.warningCount_;
      break;
    default:
      break;
  }
  rollOver(handle);
}

std::uint32_t batutil_getLogErrors() { return currentCount(&LogFileHandle::errorCount_); }
std::uint32_t batutil_getLogFailures() { return currentCount(&LogFileHandle::failureCount_); }
std::uint32_t batutil_getLogWarnings() { return currentCount(&LogFileHandle::warningCount_); }

// The name outlives the close, so callers can still ask where the finished log is.
std::string batutil_GetLogName() {
  LogFileHandlePtr handle = currentHandle();
  LogFileLock lock(handle->mutex_);
  return handle->logFileName_;
}

void batutil_UpdateProgressLogFile() {
  LogFileHandlePtr handle = currentHandle();
  LogFileLock lock(handle->mutex_);
  boost::shared_ptr<VProgress> record = handle->getProgress(false);
  if (record && !handle->logFileName_.empty()) handle->setProgress(record);
}

// `program` stands in for argv[0], so the loop starts at 1: "qopoolop" with "verify" and "5" gives
// "qopoolop/verify/5". A null program leaves the text alone; a null argument adds an empty part.
void batutil_SetErrorInformation(std::string& text, const char* program, int argc, char** argv) {
  if (!program) return;
  text = program;
  for (int i = 1; argv && i < argc; ++i) {
    text += "/";
    text += argv[i] ? argv[i] : "";
  }
}
