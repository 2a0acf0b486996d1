#pragma once
// The one reporting call of the system: a numbered message (module number,
// message id, one argument) through the trace gate to the calling thread's
// log. Logging never raises to its caller.

#include <string>

struct LogOpenHandle;

// Log options passed as the first argument; null means the default route,
// and the pointer value 1 the thread's log with the caller's letter counted.
struct logopt {
  int discard = 0;                 // format and count, write nowhere
  int reserved1 = 0;
  int reserved2 = 0;
  int reserved3 = 0;
  LogOpenHandle* destination = nullptr;  // lines go to this log_open log
  std::string reservedText;
  std::string collected;           // the last collected line
  bool collect = false;            // put the line into `collected` instead of writing it
  bool bare = false;               // write without code, letter and number
};

// The value of the "thread's log, caller's letter" options pointer.
inline logopt* const LOGOPT_THREAD_LOG = reinterpret_cast<logopt*>(1);

int log_show(logopt* options, int module, int id, const void* argument, const std::string& severity);
int log_showEx(logopt* options, int module, int id, const void* argument);
int log_show(logopt* options, int module, int id, const std::string& text);
int log_show(logopt* options, int module, int id, unsigned long long value);
int log_show(int module, int id, const char* format, ...) __attribute__((format(printf, 3, 4)));
int log_show(const std::string& logFile, int module, int id, const std::string& text);

int log_sys(logopt* options, int module, int id, unsigned error);

// The trace gate: true when message `id` may be logged.
bool logCheckTraceLevel(int id);

// Writers to the calling thread's log: a line behind the time and thread
// prefix (standard output when the thread's log has no logger), and a raw
// text (dropped when there is no logger). They never raise.
void log_writeLine(const std::string& text, char severity);
void log_writeRaw(const std::string& text, char severity);
