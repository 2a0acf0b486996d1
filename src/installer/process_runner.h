#pragma once
// ProcessRunner: runs a command line (split by the Windows rules, never
// through a shell) and waits for its end.

#include <string>
#include <vector>

namespace Corvell {

class ProcessRunner {
 public:
  // Logs "Running the process : '<lineToLog>'" (the caller's line, which
  // masks secrets), runs `commandLine` and answers its exit code. What the
  // program writes (standard output and error, from /dev/null as input) is
  // logged after it ends, line by line, each argument that the line to log
  // hides shown as "********". A launch failure raises "Could not launch
  // process <lineToLog>": the line to log, never the raw command.
  // `showWindow` has no meaning here.
  static int RunProcess(const std::string& commandLine, const std::string& lineToLog, bool showWindow = false);
  // The same, the program run as `account` (its ids and groups): a tool
  // that works in what that account owns runs as it, never as root, with
  // an environment of its own (the account's names, the locale, and of this
  // process's variables only the `passed` ones, where set).
  // Logged as "Running the process as '<account>' : '<lineToLog>'".
  // It may run for the setting "ToolTimeLimit" (seconds; 600 where unset
  // or 0), counted from before its start; at that limit it is killed with
  // its process group, and the call raises ERROR_TIMEOUT naming the
  // program, the line to log, the time waited and the setting's key. So it
  // does where its end cannot be taken shortly after it ended or was
  // killed (the account traces it), naming the tracer.
  static int RunProcessAs(const std::string& account, const std::string& commandLine, const std::string& lineToLog,
                          const std::vector<std::string>& passed = {});
};

}  // namespace Corvell
