#pragma once
// The reporting calls, declared below the logging layer so that the layers
// under it (foundation, storage_io, config) can report without naming it;
// logging/log_show.cpp defines them (see logging/log_show.h for the routes,
// the line format and the trace gate). They never raise to their caller.

#include <string>

// A log opened by log_open: its logger and name.
struct LogOpenHandle;

// Log options passed as the first argument; null means the default route,
// and the pointer value 1 the thread's log with the caller's letter counted.
struct logopt {
  int discard = 0;  // format and count, write nowhere
  int reserved1 = 0;
  int reserved2 = 0;
  int reserved3 = 0;
  LogOpenHandle* destination = nullptr;  // lines go to this log_open log
  std::string reservedText;
  std::string collected;  // the last collected line
  bool collect = false;   // put the line into `collected` instead of writing it
  bool bare = false;      // write without code, letter and number
};

// The value of the "thread's log, caller's letter" options pointer.
inline logopt* const LOGOPT_THREAD_LOG = reinterpret_cast<logopt*>(1);

int log_show(logopt* options, int module, int id, const void* argument, const std::string& severity);
int log_showEx(logopt* options, int module, int id, const void* argument);
int log_show(logopt* options, int module, int id, const std::string& text);
int log_show(logopt* options, int module, int id, unsigned long long value);
int log_show(int module, int id, const char* format, ...) __attribute__((format(printf, 3, 4)));
int log_show(const std::string& logFile, int module, int id, const std::string& text);

// The system's text of a Windows error code as the argument (one line,
// without a final full stop); with a module, looked up there first.
int log_sys(logopt* options, int module, int id, unsigned error);
int log_sys(logopt* options, int module, int id, unsigned error, const std::string& severity, void* moduleHandle);

// The trace gate: true when message `id` may be logged. Ids up to 16384
// always pass; trace ids from 16385 on pass up to 16384 + "LogTraceLevel".
// The setting is read on a thread's first call and every 50th call after
// it, when a second (of getTickCount64) has passed since the last read.
bool logCheckTraceLevel(int id);
