#pragma once
// Crash dumps. A program that registers one MiniDumper gets, when a fault
// ends it, a dump file "<app>-<pid>-<time>.dmp" in the folder of the
// setting "DumpPath": the signal, the fault and instruction addresses, the
// registers, the faulting thread's backtrace and the process's memory map,
// as text. The same writer dumps a running process on demand (makeMyDump).
//
// The dump is written inside the fatal-signal handler, so it only makes
// async-signal-safe calls: everything it needs from the settings and the
// file-name layer ("DumpPath" turned into a directory, "DumpMode", the
// application name) is prepared before the crash, when the dumper is
// registered and whenever refreshSettings runs. After the dump the process
// ends by its signal; it does not carry on.
// Declared here for the crash handlers of foundation and storage_io;
// logging/mini_dumper.cpp defines it.

#include <string>

#include "platform/structured_exception.h"

class MiniDumper {
 public:
  // Registers this dumper: `appName` names the dump files (null:
  // "Application"; empty: the program's file name), the filter becomes the
  // process's unhandled-exception filter, and the settings are read.
  explicit MiniDumper(const char* appName);
  // Changes nothing: the registered dumper stays registered.
  ~MiniDumper();
  MiniDumper(const MiniDumper&) = delete;
  MiniDumper& operator=(const MiniDumper&) = delete;

  static MiniDumper* instance() { return instance_; }

  void enabled(bool on);
  // Whether a fault writes a dump (switched by enabled).
  static bool isEnabled();

  // The unhandled-exception filter; runs inside the signal handler. 1 when
  // a dump was written or dumping is off, 0 otherwise.
  static LONG TopLevelFilter(EXCEPTION_POINTERS* pointers);

  // Writes a dump of the running process without exception information
  // (re-reading the settings first); true when the dump was written.
  bool makeMyDump();

  // Reads "DumpPath" and "DumpMode" again for the next dump from the
  // filter. Not for signal handlers.
  static void refreshSettings();

  // The registered dumper, null until one is constructed.
  static MiniDumper* instance_;
};
