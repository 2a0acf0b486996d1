#pragma once
// Process-level services of the vault's jobs and tools: starting a program
// as a new process, and the task texts for messages about a task.

#include <cstdint>
#include <string>

#include "database/job_calls.h"
#include "platform/win_types.h"

// What sys_spawn leaves for a caller that wants the new process: the first
// word is -1 until a start succeeds; the process handle stays open for the
// caller, who closes it.
struct __procinfo {
  std::int32_t state;
  HANDLE process;
};

// Starts the command line (logical names translated; Windows quoting, never
// a shell). 1 when started, with the process id through `processId`; 0 after
// logging the system error. `input`, `output` and `error` are not used.
int sys_spawn(const char* commandLine, unsigned int* processId, const char* input, const char* output,
              const char* error, __procinfo* information);

// Whether the process may debug (trace) other processes: the debug
// privilege enabled, which on Linux is holding CAP_SYS_PTRACE.
bool obtainDebugPriv();

// Whether the account, or every account, holds the right (such as
// "SeServiceLogonRight") on this computer. `domain` null, empty, "." or this
// computer's name; another domain, an unknown account or any other failure
// is logged and false.
bool sys_check_single_user_priv(const char* account, const char* right, const char* domain);

// Whether `password` is the password of the local account `user` (`domain`
// null, empty, "." or this computer); any failure is false.
bool sys_authorize_sspi(const char* domain, const char* user, const char* password);

// The reason a task of this working status is not processed ("disabled
// task" ...), and the id of its warning message; empty and 0 for a status
// that has none.
std::string getTaskDisableString(std::uint32_t workingStatus);
int getTaskDisableCode(std::uint32_t workingStatus);
