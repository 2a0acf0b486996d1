#pragma once
// Log lines from inside a fatal-signal handler, where the logging call may
// not run (it allocates and takes locks the crashed thread may hold): the
// catalog's generic message (4097 information, 4098 warning, 4099 error,
// 4100 fatal) of a module, formatted by hand and written to standard error
// in one write(2). Async-signal-safe.
// Declared here for the crash handlers; logging/signal_log.cpp defines it.

// "CODE-L-000N text" and a line end.
void log_signalLine(int module, int id, const char* text);
