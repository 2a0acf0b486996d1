#pragma once
// The one reporting call of the system: a numbered message (module number,
// message id, one argument) through the trace gate to the calling thread's
// log (its batch log file, see batutil.h), to a log opened by log_open, or
// into the caller's record; its severity is counted in the thread's log.
// Every line starts with the local time and the thread id:
//   "Jan05 13:45:12.123 [1234] QOLT-I-0001 text"
// Logging never raises to its caller: failures of the log itself become
// messages of module 39, event-log entries under "Vault File Services", or
// the results 0 and -1.

#include <cstdint>
#include <string>

#include "foundation/log_call.h"

// Over int, so that any other value a caller passes is defined (the default form).
enum LoggingDateTimeFormat : int {
  LogDateTimeDefault = 0,      // "Jan05 13:45:12.123 [1234] " or, without sub-seconds, "Jan05 13:45 [1234] "
  LogDateTimeWithZone = 1,     // "05-Jan-2012 13:45:12.123 +01:00 [1234] "
};
// The line prefix: the local time and the calling thread's id. The settings
// "LoggingDateTimeFormat" (0) and "SubSecondLogging" (1) choose the form the
// logging calls use; they are read once per process.
std::string log_formatTimeAndThreadId(LoggingDateTimeFormat format, bool subSecond);

// Opens `path` (logical names allowed) through the configured logger with a
// mode of DefaultLogger ("r", "w", "a", "r+", "w+", "a+") and makes it the
// process's current log: lines of the null route of every thread go there
// while it is open. Null on failure (logged).
LogOpenHandle* log_open(const std::string& path, const char* mode);
// The same, the file logger opening the file with `flagsAndAttributes` too
// (FILE_FLAG_OPEN_REPARSE_POINT: a link in the log's place is refused).
LogOpenHandle* log_open(const std::string& path, const char* mode, std::uint32_t flagsAndAttributes);
LogOpenHandle* log_create(const std::string& path);
// Closes a log of log_open; with a non-zero number renames it, the number
// as eight decimal digits in place of its file name. `nameOut` (may be
// null) receives the final name. 0, or -1 when the close or rename failed.
int log_close(LogOpenHandle* handle, std::uint32_t number, std::string* nameOut);
// Writes `format` with its one argument (a string or a number, as the
// directive asks) and a line feed, without prefix. 1, 0 when a write failed.
int log_print(logopt* options, const char* format, const void* argument);
// The gate, then the formatted text through log_print.
int log_show_raw(int id, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Flushes the calling thread's log. Returns 1.
int log_flush();
// Counts of the calling thread's log.
std::uint32_t getLogErrors();
std::uint32_t getLogFailures();
std::uint32_t getLogWarnings();
// The current time in seconds since 1970: at least eight upper-case hex digits.
std::string getTimeStampString();

// Writers to the calling thread's log: a line behind the time and thread
// prefix (standard output when the thread's log has no logger), and a raw
// text (dropped when there is no logger). They never raise.
void log_writeLine(const std::string& text, char severity);
void log_writeRaw(const std::string& text, char severity);

namespace Loggers {
class ILog;
}
// One line to one logger; an E or F line also flushes the thread's log. A
// failure goes to the event log ("Failed to log message"); false then.
bool log_writeToLogger(Loggers::ILog& logger, const std::string& line, char severity);
