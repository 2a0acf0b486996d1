#pragma once
// What /proc tells about a process: its name, parent, start, processor
// times, memory, threads, open descriptors and I/O, in place of the
// performance data Windows keeps per process.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/win_types.h"

namespace platform {

struct ProcessFacts {
  DWORD processId = 0;
  DWORD parentProcessId = 0;
  std::string name;                // the program's file name (its command name when the file is not readable)
  std::uint64_t startTicks = 0;    // clock ticks from boot to the process's start
  std::uint64_t elapsedTicks = 0;  // clock ticks since the process started
  std::uint64_t userTicks = 0;     // processor time in user mode
  std::uint64_t kernelTicks = 0;   // processor time in kernel mode
  std::int32_t nice = 0;
  std::uint64_t virtualBytes = 0;
  std::uint64_t virtualBytesPeak = 0;
  std::uint64_t workingSet = 0;  // resident
  std::uint64_t workingSetPeak = 0;
  std::uint64_t workingSetPrivate = 0;  // resident anonymous memory
  std::uint64_t privateBytes = 0;       // anonymous memory, resident or swapped
  std::uint32_t threadCount = 0;
  std::uint32_t handleCount = 0;  // open descriptors; 0 when they cannot be listed
  bool ioKnown = false;           // the I/O counters below were readable
  std::uint64_t readBytes = 0;
  std::uint64_t writeBytes = 0;
  std::uint64_t readOperations = 0;
  std::uint64_t writeOperations = 0;
};

// False when there is no such process (or it is not readable).
bool read_process_facts(DWORD process_id, ProcessFacts& facts);
// The name alone, as read_process_facts gives it, from only the files it
// needs (for log lines that name a process).
bool read_process_name(DWORD process_id, std::string& name);

// The process's start in clock ticks since boot: with the process id it
// names one process for the whole time the machine runs, where the id
// alone is reused. False when there is no such process.
bool process_start_ticks(DWORD process_id, std::uint64_t& ticks);

// The ids of the running processes, in place of EnumProcesses; false with
// errno set when /proc cannot be listed whole.
bool process_ids(std::vector<DWORD>& ids);
// The arguments a process runs with (/proc/<pid>/cmdline), its program's
// as given first; false when there is no such process or it has none (a
// process that has ended but not yet been waited for).
bool process_arguments(DWORD process_id, std::vector<std::string>& arguments);
// The real and effective user ids of a process (its "Uid:" status line):
// who started it and whose rights it has; false when there is no such
// process.
bool process_user_ids(DWORD process_id, uid_t& real, uid_t& effective);
// The files mapped into a process, in place of its modules: the program
// first, then each mapped file once, in address order; false when the
// process's maps cannot be read.
bool process_modules(DWORD process_id, std::vector<std::string>& modules);

// Clock ticks per second (sysconf(_SC_CLK_TCK)).
std::uint64_t clock_ticks_per_second();

// The texts of /proc, read apart from the files (tests and fuzzing feed
// them directly). A stat text gives the command name (between the first
// '(' and the last ')', so it may hold blanks, parentheses and line ends)
// and the fields after it, field 3 of proc(5) first; false when it is no
// stat text of at least 24 fields.
bool parse_proc_stat(const std::string& text, std::string& command, std::vector<std::string>& fields);
// The number of a "Name:  value" line of a status or io text, times 1024
// when it is followed by "kB"; 0 when the text has no such line.
std::uint64_t proc_status_value(const std::string& text, const char* name);

}  // namespace platform
