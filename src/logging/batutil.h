#pragma once
// Batch log files: the log of a batch program, or of a command running on a
// host thread. Each thread logs to its current handle: its private handle
// when one is set, else the process's default handle, shared by every such
// thread (one file, one set of counters). Every function that reads or
// changes a handle holds that handle's lock for the whole call.
//
// A log opened by directory and base name gets a unique, time-stamped name
//   <directory>\<base>-<time>-<pid>-<tid>.LOG   (ids: upper-case hex, 4+ digits)
//   <directory>\<base>-<time>-<GUID>.LOG        (after "/needpif:<GUID>")
// with the time in seconds since 1970 as 8+ upper-case hex digits, starts
// with a banner and rolls over to a new file once it grows past its size.
// Declared here for the log calls; jobs/batutil.cpp defines them, beside the
// job progress the batch log follows.

#include <cstdint>
#include <string>

#include "logging/log_file_handle.h"

// Handles.
LogFileHandlePtr batutil_GetLogFileHandle(bool& isPrivate);
LogFileHandlePtr batutil_DupCurLogFileHandle();
// The current handle as batutil_DupCurLogFileHandle gives it, without a
// reference taken on the default handle, which lives as long as the
// process: every thread's line would fight over its count. A private
// handle is held in `keep` for as long as the caller uses the result.
LogFileHandle& batutil_CurrentLogFileHandle(LogFileHandlePtr& keep);
// The current handle when it has a logger, else the default handle.
LogFileHandlePtr batutil_GetLogStream();
// The current handle when its logger is `logger`, else the default handle.
LogFileHandlePtr batutil_GetLogStream(const boost::shared_ptr<Loggers::ILog>& logger);
// Makes `handle` the thread's private handle (empty: none) and returns the previous one.
LogFileHandlePtr batutil_SetPrivateLogFileHandle(const LogFileHandlePtr& handle);
LogFileHandlePtr batutil_RemovePrivateLogFileHandle();
// Replaces the current handle's logger.
void batutil_SetLogStream(const boost::shared_ptr<Loggers::ILog>& logger);

// Opens a new, uniquely named log with its banner. A name that exists
// already waits a second and takes the next time. A roll-over size below 20
// KB but not 0 is raised to 20; 0 never rolls over. The logger's open
// errors pass to the caller, and the handle then keeps its previous log.
void batutil_LogOpen(const char* directory, const char* baseName, int openMode, std::int32_t rollOverKB);
// Opens `path` as it is: no banner, no roll-over, written through.
void batutil_LogOpen(const std::string& path, int openMode);
// Closes the log; with a new base name renames the file (the base name is
// replaced in its name), with a directory as well moves it there.
void batutil_LogClose(const char* newBaseName, const char* directory);
void batutil_LogCloseAndRename(const std::string& newPath);
// Closes the log and moves it into `directory` (made when missing) under its own name.
void batutil_LogCloseAndMove(const std::string& directory);

// Frames a batch program. Handles "/needpif:<GUID>" (posts this process's
// ids to the submitter; log names carry the GUID from then on) and
// "/regconfig:0" (settings from the shared-memory copy); with
// `installHandler` the first Ctrl+C (SIGINT) or Ctrl+Break (SIGQUIT)
// requests cancel instead of ending the process. Never raises.
void batutil_HousePrep(int argc, char** argv, int installHandler);
void batutil_HouseKeep();

// Writes printf-formatted text (at most 2,047 characters) to the log
// without prefix and without counting. The length, -1 when cut, 0 when
// there is no log.
int batutil_fprintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
void batutil_FlushLog();
// Counts one line of letter E, F, I or W (others count nothing) and rolls
// the file over when it has grown past its size.
void batutil_UpdateLogStatistics(char severity);
// The same for `handle`, which a caller already holds as the thread's
// current one, with its lock taken.
void batutil_UpdateLogStatistics(LogFileHandle& handle, char severity);
std::uint32_t batutil_getLogErrors();
std::uint32_t batutil_getLogFailures();
std::uint32_t batutil_getLogWarnings();
std::string batutil_GetLogName();
void batutil_UpdateProgressLogFile();
// `text` becomes the program followed by "/" and each argument after the first.
void batutil_SetErrorInformation(std::string& text, const char* program, int argc, char** argv);

namespace batch_log {

// The name a log opened now would get (untranslated), before the existence check.
std::string buildLogFileName(const char* directory, const char* baseName);

// The product texts of the banner.
extern const char* const kNoticeLine;
extern const char* const kProductVersion;

}  // namespace batch_log
