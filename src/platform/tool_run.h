#pragma once
// Running a system tool whose own words matter: what it writes is kept, so
// that a failure can be reported with the tool's reason (initdb's "No space
// left on device", systemctl's "Failed to connect to bus"). The tool starts
// from an argument vector, never through a shell, with /dev/null as its
// input and no descriptor of ours but its output. The run ends when the
// tool ends, even while a process it left behind still holds its output.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "platform/account_ids.h"

namespace platform {

// The most kept of each stream: its end, where tools give their reason, in
// whole lines (a line the cut would split is dropped whole, so that a
// secret it holds is never kept in part, where no mask could know it).
constexpr std::size_t kToolOutputLimit = 64 * 1024;

struct ToolRun {
  bool ended = false;  // false when its end could not be waited for
  int exit_code = -1;  // as GetExitCodeProcess reports it (128 + a signal)
  std::string output;  // standard output, and standard error when merged
  std::string errors;  // standard error when kept apart
  bool cut = false;    // the start of a stream was dropped
  bool stopped = false;  // killed at its time limit, with its process group
  // Its end could not be taken within kToolEndGrace of its end or its kill,
  // since a tracer holds it: the run fails as at its limit, and a later
  // run reaps it (reap_later, process.h).
  bool held = false;
  pid_t tracer = 0;  // the process that traced it then, where one did
};

// How long a tool's end is waited for once it ended or was killed: a
// process is reaped at once unless a tracer holds its end.
constexpr std::chrono::milliseconds kToolEndGrace{2000};

// What a run is held to beyond its arguments.
struct ToolTerms {
  // The longest the tool may run, from before it is started; none when
  // zero. At the limit the tool's whole process group is killed, and the
  // run says so (`stopped`), also where it had not yet reached exec.
  std::chrono::milliseconds time_limit{0};
  // This process's variables that a tool run as an account is meant to
  // read (a setting of the caller's that the tool obeys), passed when set.
  std::vector<std::string> passed;
};

// Runs `argv` (argv[0] found as start_process finds it) and waits for its
// end. False with the last error set when it could not be started.
// Given an account, the tool runs as that account (its groups, group and
// user ids, from "/"), so that it can reach only what the account could:
// root never runs a tool on what another account can change. Once it runs,
// the account may trace it and read what it holds, so it takes nothing of
// this process's with it: it has a session of its own (no controlling
// terminal to type into), a new session keyring, and an environment made
// for it: the account's HOME, USER, LOGNAME and SHELL, a fixed PATH, this
// process's locale (LANG, LANGUAGE, LC_*) and the variables `terms` passes.
// Run as root, the tool has this process's environment and session.
// No wait on what the account may hold is unbounded: the launch and the
// tool end at the time limit, and its end is taken within kToolEndGrace.
bool run_tool(const std::vector<std::string>& argv, bool merge_errors, ToolRun& run, const AccountIds* as = nullptr,
              const ToolTerms& terms = ToolTerms());

// For tests: a tool run as an account stops itself (SIGSTOP) once it has
// the account's ids, just before exec, as the account may stop it there.
void stop_tools_before_exec(bool stop);

// Text of a tool as log lines: split at line ends, empty lines dropped,
// control characters shown as \xNN so that none can start a line of its own.
std::vector<std::string> printable_lines(const std::string& text);

}  // namespace platform
