#pragma once
// ProcessRunner: runs a command line (split by the Windows rules, never
// through a shell) and waits for its end.

#include <string>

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
  // that works in what that account owns runs as it, never as root.
  // Logged as "Running the process as '<account>' : '<lineToLog>'".
  static int RunProcessAs(const std::string& account, const std::string& commandLine, const std::string& lineToLog);
};

}  // namespace Corvell
