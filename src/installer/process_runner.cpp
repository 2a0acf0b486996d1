#include "installer/process_runner.h"

#include "installer/loggable.h"
#include "installer/unexpected_error.h"
#include "platform/handle_table.h"
#include "platform/last_error.h"
#include "platform/process.h"
#include "platform/sync_objects.h"

namespace Corvell {

int ProcessRunner::RunProcess(const std::string& commandLine, const std::string& lineToLog, bool /*showWindow*/) {
  logger().printMessage("Running the process : '%s'", lineToLog.c_str());
  HANDLE process = platform::start_command_line(commandLine);
  if (!process) throw unexpected_error("Could not launch process " + lineToLog, GetLastError());
  if (WaitForSingleObject(process, INFINITE) != WAIT_OBJECT_0) {
    const DWORD error = GetLastError();
    CloseHandle(process);
    throw unexpected_error("Could not determine if the child process completed", error);
  }
  DWORD code = 0;
  if (!GetExitCodeProcess(process, &code)) {
    const DWORD error = GetLastError();
    CloseHandle(process);
    throw unexpected_error("Could not determine exit code of the child process", error);
  }
  CloseHandle(process);
  return static_cast<int>(code);
}

}  // namespace Corvell
